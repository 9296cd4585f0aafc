// The terminal definitions a new machine gets: the account "DM" with its file DEVICES, whose
// dictionary holds per terminal type an item "<type>" (width, depth, description) and the compiled
// cursor-control program "io.<type>" that @(col, row) runs. Tool code of q4mkmachine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "image/store/hfile.h"

// A compiled cursor-control program in its stored form: the @-function codes (code n is the
// sequence of @(-n)), and the cursor program (its first byte the length of the result).
std::vector<uint8_t> mk_ccl_program(const std::vector<std::string>& codes, const std::vector<uint8_t>& cursor);

// The stored program of a type the maker knows ("vt100", "xterm"); empty for another.
std::vector<uint8_t> mk_terminal_program(const char* type);

// Writes the account DM, its file DEVICES and the definitions into the store; sys is the system
// dictionary, reg the registry of the machine's files. 0, or -1 with a message in err.
int mk_terminals(hf_store* s, const file_ref* sys, const file_ref* reg, char* err, size_t errn);
