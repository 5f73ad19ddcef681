// The device ID and its model resolved as start-up resolves them, with no wait, no pin set-up
// and no log record: what a program that runs after the controller needs to know.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "modules/identity/device.h"
#include "modules/identity/device_hash.h"
#include "modules/identity/device_id_internal.h"
#include "modules/runtime/owners.h"
#include "modules/settings/settings.h"

namespace {

struct table_freer {
    void operator()(hash_table *t) const { hash_table_free(t); }
};
using table_ptr = std::unique_ptr<hash_table, table_freer>;
} // namespace

int device_id_read_now(char *buf, size_t size) {
    if (!buf || size < 2) return -1;
    buf[0] = '\0';
    std::string path = settings_install_path("Deviceld.txt");
    {
        core_file f(fopen(path.c_str(), "re"));
        if (f && fgets(buf, (int)size, f.get()) && buf[0] != '\0') return 0;
    }
    // As at start-up: a missing or empty file gives way to the newest backup.
    const char *backup = read_device_back_fail();
    if (!backup || !*backup) return -1;
    snprintf(buf, size, "%s", backup);
    return 0;
}

int32_t device_model_type(const char *id) {
    if (!id) return 0;
    size_t len = strlen(id);
    char code[5] = {0, 0, 0, 0, 0};
    for (size_t i = 2, n = 0; i < 6 && i < len; i++) code[n++] = id[i];
    table_ptr table(createHashTable(10));
    if (!table) return 0;
    hash_insert_init(table.get());
    int value = find(table.get(), code);
    for (const device_model_row *row = device_model_table; row->value != -1; row++)
        if (row->value == value) return row->type;
    return 0;
}
