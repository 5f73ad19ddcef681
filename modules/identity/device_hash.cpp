// The model-code table: a chained hash table from the four-character model code to its value,
// holding the model table's codes and the two codes that name no served model.
#include "modules/identity/device_hash.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "modules/drivers/model_table.h"
#include "modules/logger/mylog.h"

unsigned int hash(const char *key, int size) {
    uint32_t h = 0;
    for (const unsigned char *p = (const unsigned char *)key; *p; p++) h = h * 32u + *p;
    return h % (uint32_t)size;
}

hash_table *createHashTable(int size) {
    if (size <= 0) return nullptr;
    hash_table *table = (hash_table *)malloc(sizeof *table);
    if (!table) return nullptr;
    table->buckets = (hash_entry **)calloc((size_t)size, sizeof *table->buckets);
    if (!table->buckets) {
        free(table);
        return nullptr;
    }
    table->size = size;
    return table;
}

int insert(hash_table *table, const char *key, int value) {
    hash_entry *entry = (hash_entry *)malloc(sizeof *entry);
    if (!entry) {
        my_zlog_error("内存分配失败");
        return -1;
    }
    unsigned int bucket = hash(key, table->size);
    entry->key = key;
    entry->value = value;
    entry->next = table->buckets[bucket];
    table->buckets[bucket] = entry;
    return 0;
}

int find(const hash_table *table, const char *key) {
    for (const hash_entry *e = table->buckets[hash(key, table->size)]; e; e = e->next)
        if (strcmp(e->key, key) == 0) return e->value;
    return -1;
}

// Codes the table holds that name no served model: they resolve as a code it does not hold.
// clang-format off
const model_code_value k_unserved_codes[] = {
    {"0201", 5},
    {"0301", 9},
};
// clang-format on

void hash_insert_init(hash_table *table) {
    // In the order of the values, the unserved codes among the model table's: the order of the
    // chains where two codes share a bucket.
    std::vector<model_code_value> codes(std::begin(k_unserved_codes), std::end(k_unserved_codes));
    for (size_t i = 0; const device_config *row = device_config_at(i); i++)
        codes.push_back({row->code, row->code_value});
    std::stable_sort(codes.begin(), codes.end(),
                     [](const model_code_value &a, const model_code_value &b) { return a.value < b.value; });
    for (const model_code_value &c : codes) insert(table, c.code, c.value);
}

void hash_table_free(hash_table *table) {
    if (!table) return;
    for (int i = 0; i < table->size; i++) {
        hash_entry *e = table->buckets[i];
        while (e) {
            hash_entry *next = e->next;
            free(e);
            e = next;
        }
    }
    free(table->buckets);
    free(table);
}
