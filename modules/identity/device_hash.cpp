// The model-code table: a chained hash table from the four-character model code to its value.
#include "modules/identity/device_hash.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

void hash_insert_init(hash_table *table) {
    static const struct {
        const char *code;
        int value;
    } codes[] = {
        // clang-format off
        {"0101", 1}, {"0102", 2}, {"0103", 3}, {"0104", 4}, {"0201", 5},
        {"0202", 6}, {"0203", 7}, {"0206", 8}, {"0301", 9}, {"0401", 10},
        // clang-format on
    };
    for (const auto &c : codes) insert(table, c.code, c.value);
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
