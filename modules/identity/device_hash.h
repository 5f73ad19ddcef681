// The model-code table: a small chained hash table from code text to table value.
#pragma once

struct hash_entry {
    const char *key; // not copied: the caller keeps it alive
    int value;
    hash_entry *next;
};

struct hash_table {
    hash_entry **buckets;
    int size;
};

// Bucket of a key: h = h * 32 + byte over the key's bytes (unsigned, modulo 2^32), mod size.
unsigned int hash(const char *key, int size);
// A table of `size` empty buckets, or null when memory is short (nothing stays allocated).
hash_table *createHashTable(int size);
// Puts the entry at the head of its bucket's chain; duplicates are not looked for.
// Returns 0, or -1 when memory is short (the table is unchanged).
int insert(hash_table *table, const char *key, int value);
// Value of the first entry with this key in its bucket's chain, or -1.
int find(const hash_table *table, const char *key);
// A model code and its value in the table.
struct model_code_value {
    const char *code;
    int value;
};
// Inserts the model codes in the order of their values: the model table's codes and the two
// unserved ones, 0201 (5) and 0301 (9).
void hash_insert_init(hash_table *table);
// Releases a table and its entries (the keys are not owned).
void hash_table_free(hash_table *table);
