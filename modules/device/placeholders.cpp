// Placeholders for the identity operations that are not written yet; each says so once.
#include <atomic>

#include "modules/device/device.h"
#include "modules/logger/mylog.h"

#define PLACEHOLDER_ONCE(name)                                             \
    do {                                                                   \
        static std::atomic<bool> said{false};                              \
        if (!said.exchange(true)) my_zlog_warn("placeholder: %s", name);   \
    } while (0)

int32_t g_errCodeValue = 0;
static char s_zero_id[] = "00000000000000";

int device_id_file_init(void) { PLACEHOLDER_ONCE("device_id_file_init"); return 0; }
char *device_inspect(void) { return s_zero_id; }
char *device_id_function(void) { return s_zero_id; }
int device_mqtt_topic_init(void) { PLACEHOLDER_ONCE("device_mqtt_topic_init"); return 0; }
const char *mqtt_topic_app2dev_number(void) { return "app2dev/00000000000000"; }
const char *mqtt_topic_dev2app_number(void) { return "dev2app/00000000000000"; }
const char *mqtt_topic_pure_number(void) { return "00000000000000"; }
const char *mqtt_topic_ser2dev_number(void) { return "ser2dev/00000000000000"; }
const char *program_version(void) { return nullptr; }
int device_changename_back(const char *, const char *) { PLACEHOLDER_ONCE("device_changename_back"); return -1; }
char *read_device_back_fail(void) { return nullptr; }
int request_date(void) { PLACEHOLDER_ONCE("request_date"); return 0; }
int analysis_request_json(const char *) { return 1; }
