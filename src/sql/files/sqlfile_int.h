// What the file layer's own files share (sqlfile.cpp, sqlwalk.cpp, sqllock.cpp) and no other file
// includes: the failure with an argument, whether a table's reads lock, and the group records'
// lengths.
#pragma once

#include <cstdint>

#include "sql/files/sqlfile.h"

namespace sqlfile_int {

// Fails with a message and its argument (the executor raises what the file layer fails with).
void fail(int message, const char* arg);

// Whether reads of the table's data level take the item lock: inside a transaction at isolation
// levels 2 and 3, except at level 2 for a table whose rows are locked when they are changed.
bool locking_reads(const TTeskFile* f);

// A length of the group records _CP_readgroup gives (4 bytes, little-endian).
inline uint32_t record_length(const char* p) {
    const unsigned char* u = (const unsigned char*)p;
    return (uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24;
}

}  // namespace sqlfile_int
