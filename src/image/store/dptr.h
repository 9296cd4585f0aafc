// D-pointers: the dictionary item that names a file (its first group, modulo and flags), as the
// machine maker writes it, the routines follow it and the check of a machine's files walks it.
// Plain text over the hashed files' records; nothing here reads a store.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/file_ref.h"

// A D-pointer: the dictionary item that names a file, attributes in this order.
namespace dptr {
enum attr { TYPE = 1, BASE = 2, MODULO = 3, FLAGS = 4 };
constexpr char kType = 'D';
constexpr char kFlagUpdates = 'U';  // the file permits updates (fr_mod::UPDATES)
constexpr char kFlagCase = 'C';     // ids are case-sensitive (fr_mod::CASE_SENSITIVE)
}
// Writes the D-pointer text of fr into out (at most cap bytes); returns its length, or -1.
int dptr_format(const file_ref* fr, uint8_t* out, size_t cap);
// Reads a D-pointer text; 0 and fr filled, or -1 when the text is not a D-pointer.
int dptr_parse(const uint8_t* text, size_t n, file_ref* fr);
