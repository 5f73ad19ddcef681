// Device identity: the device ID and topics, the version text, and the remote change of the ID
// with its backups.
#pragma once

#include <cstddef>
#include <cstdint>

// Identity and topics.
int device_id_file_init(void);
char *device_inspect(void);
char *device_id_function(void);
int device_mqtt_topic_init(void);
const char *mqtt_topic_app2dev_number(void);
const char *mqtt_topic_dev2app_number(void);
const char *mqtt_topic_pure_number(void);
const char *mqtt_topic_ser2dev_number(void);
const char *program_version(void);

// ID change with backup, and the rollback reader.
int device_changename_back(const char *date, const char *new_id);
char *read_device_back_fail(void);
