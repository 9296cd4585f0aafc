// The system debugger's symbol file of this build (sdbsym_file.cpp) and the fields it names:
// generated rows (gen_sdb_fields.py) of name, base ('g' the machine's control block, 'l' the
// process's monitor block), offset and size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct sdb_field {
    const char* name;
    char base;
    size_t offset;
    size_t size;
};
extern const sdb_field kSdbFields[];
extern const int kSdbFieldCount;

// The whole symbol file, as the debugger reads it from the machine's library folder.
void sdb_sym_file(std::vector<uint8_t>* out);
