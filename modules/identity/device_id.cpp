// Device identity: the ID read at start-up (or the newest backup's), the model its code names,
// the four topic names built from it, and the software version text.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "modules/drivers/control.h"
#include "modules/identity/device.h"
#include "modules/identity/device_hash.h"
#include "modules/identity/device_id_internal.h"
#include "modules/logger/mylog.h"
#include "modules/logger/text_cut.h"
#include "modules/runtime/core.h"
#include "modules/runtime/owners.h"
#include "modules/settings/settings.h"

namespace {

// The ID is normally 14 characters; a longer one (up to the 39 bytes the backup reader can
// give) is carried whole, so the topic buffers have room for the longest ID a reader returns.
constexpr size_t k_id_max = 39;

char s_id_buffer[DEVICE_ID_READ_MAX + 1];
char *g_device_id = nullptr;
bool g_device_name_exists = false;
hash_table *s_model_table = nullptr; // built once, kept for the life of the process

char g_app2dev_topic[8 + k_id_max + 1];
char g_dev2app_topic[8 + k_id_max + 1];
char g_pure_topic[k_id_max + 1];
char g_ser2dev_topic[8 + k_id_max + 1];

char s_version_buffer[30];

const char k_zero_id[] = "00000000000000";
} // namespace

// Served table values: one row each, ended by the -1 row.
// clang-format off
const device_model_row device_model_table[] = {
    {1,  101, "使用大车，型号%s"},
    {2,  102, "使用小车，型号%s"},
    {3,  103, "使用挖掘机，型号%s"},
    {4,  104, "使用推土机，使用型号%s"},
    {6,  202, "使用型号%s"},
    {7,  203, "使用M1A2坦克，型号%s"},
    {8,  206, "使用水坦克，型号%s"},
    {10, 401, "使用型号%s"},
    {-1, 0,   nullptr},
};
// clang-format on

char *device_inspect(void) {
    std::string path = settings_install_path("Deviceld.txt");
    char *backup = read_device_back_fail();
    for (;;) {
        core_file f(fopen(path.c_str(), "re"));
        if (!f) {
            if (backup) return backup;
            my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
            delay_s(1);
            continue;
        }
        if (fgets(s_id_buffer, sizeof s_id_buffer, f.get())) {
            my_zlog_debug("读取到文件内容: %s", s_id_buffer);
            return s_id_buffer;
        }
        f.reset();
        // The file wins whenever it has content; an empty one asks the backup reader again.
        if (backup) return read_device_back_fail();
        my_zlog_debug("文件为空，等待中...");
        delay_s(1);
    }
}

int device_id_file_init(void) {
    g_device_id = device_inspect();
    return g_device_id ? 0 : 1;
}

char *device_id_function(void) { return g_device_id; }

int device_judg(int value, const char *code) {
    for (const device_model_row *row = device_model_table; row->value != -1; row++) {
        if (row->value != value) continue;
        device_init(row->type);
        my_zlog_info(row->message, code);
        return 0;
    }
    my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
    g_device_name_exists = true;
    return 0;
}

bool device_name_unlisted(void) { return g_device_name_exists; }

int device_mqtt_topic_init(void) {
    char *id = g_device_id ? g_device_id : const_cast<char *>("");
    size_t len = strlen(id);
    if (len > 14 && id[14] == '\n') {
        id[14] = '\0';
        len = 14;
    }
    if (len > 14) my_zlog_warn("设备ID长度超过14个字符，按原样使用: %s", id);

    char code[5] = {0, 0, 0, 0, 0};
    for (size_t i = 2, n = 0; i < 6 && i < len; i++) code[n++] = id[i];
    my_zlog_info("开始初始化了");

    if (!s_model_table) {
        s_model_table = createHashTable(10);
        if (s_model_table) hash_insert_init(s_model_table);
    }
    // Without the table no code can be resolved: the unlisted-model path applies.
    int value = -1;
    if (s_model_table) value = find(s_model_table, code);
    else my_zlog_error("内存分配失败");
    if (device_judg(value, code) == 0) my_zlog_info("判断成功了");
    delay_s(10);

    const char *topic_id = g_device_name_exists ? k_zero_id : id;
    snprintf(g_app2dev_topic, sizeof g_app2dev_topic, "app2dev/%s", topic_id);
    snprintf(g_dev2app_topic, sizeof g_dev2app_topic, "dev2app/%s", topic_id);
    snprintf(g_pure_topic, sizeof g_pure_topic, "%s", topic_id);
    snprintf(g_ser2dev_topic, sizeof g_ser2dev_topic, "ser2dev/%s", topic_id);
    my_zlog_info("1:%s,2:%s,3:%s,4:%s", g_app2dev_topic, g_dev2app_topic, g_pure_topic, g_ser2dev_topic);
    return 0;
}

const char *mqtt_topic_app2dev_number(void) { return g_app2dev_topic; }
const char *mqtt_topic_dev2app_number(void) { return g_dev2app_topic; }
const char *mqtt_topic_pure_number(void) { return g_pure_topic; }
const char *mqtt_topic_ser2dev_number(void) { return g_ser2dev_topic; }

const char *program_version(void) {
    std::string path = settings_install_path("version.conf");
    core_file f(fopen(path.c_str(), "re"));
    if (!f) {
        my_zlog_debug("版本文件无");
        return nullptr;
    }
    // Read a little further than the buffer holds, so that the cut can fall on a character
    // boundary.
    char line[2 * sizeof s_version_buffer];
    if (fgets(line, sizeof line, f.get())) {
        utf8_copy_cut(s_version_buffer, sizeof s_version_buffer, line);
        my_zlog_debug("读取到文件内容: %s", s_version_buffer);
        return s_version_buffer;
    }
    my_zlog_debug("文件为空，等待中...");
    return nullptr;
}

void device_identity_reset(void) {
    g_device_id = nullptr;
    g_device_name_exists = false;
    g_app2dev_topic[0] = g_dev2app_topic[0] = g_pure_topic[0] = g_ser2dev_topic[0] = '\0';
}
