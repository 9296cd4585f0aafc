// The fields the symbol-file writer names: generated rows (gen_sdb_fields.py) of name, base ('g' the
// machine's control block, 'l' the process's monitor block), offset and size.
#pragma once
#include <cstddef>

struct sdb_field {
    const char* name;
    char base;
    size_t offset;
    size_t size;
};
extern const sdb_field kSdbFields[];
extern const int kSdbFieldCount;
