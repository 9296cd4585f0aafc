// The BASIC decode loop (instr_dcd.cpp) and its opcode tables.
#pragma once
#include <cstdint>
#include "q4/buffer.h"

namespace mon {

void init_basic_ops();                               // the monitor opcodes' table (mpcb::basic_ops)
// Runs monitor opcodes from R6 until one goes to its virtual handler: the opcode, -1 a slice end.
int dcd_run();
bool dcd_translated_ok();                            // this process may use the translated table
bool xlat_dcd(uint64_t* table);                      // the translated table; false: incomplete
buffer_header* pool_buffer_of(uint64_t addr);        // the pool buffer holding addr, or null

}  // namespace mon
