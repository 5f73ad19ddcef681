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
// The topic texts, despite the "number" in their names.
const char *mqtt_topic_app2dev_number(void);
const char *mqtt_topic_dev2app_number(void);
const char *mqtt_topic_pure_number(void);
const char *mqtt_topic_ser2dev_number(void);
const char *program_version(void);

// The same identity without the start-up's waits, set-up and logging (for the rest program).
enum { DEVICE_ID_TEXT_MAX = 30 };
// The ID start-up would take now: the ID file's first line, or the newest backup's when the
// file is missing or empty; never waits. 0 with the text in buf, or -1 when there is none.
int device_id_read_now(char *buf, size_t size);
// The model type code (101 ... 401) an ID's model code names, or 0 when it names no served one.
int32_t device_model_type(const char *id);

// ID change with backup, and the rollback reader.
int device_changename_back(const char *date, const char *new_id);
char *read_device_back_fail(void);
