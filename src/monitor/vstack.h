// The monitor-level BASIC value stack (instr_stack.cpp).
#pragma once
#include <cstdint>

namespace mon {

void pushn();                                        // the number in PCB +0x0A..+0x0F
void pushc();                                        // the one-character string in gmpcb +0x20
void pushp();                                        // the 64-bit value in PCB +0x7A8
void push_entry(const uint8_t* e);                   // a 10-byte entry at R3

}  // namespace mon
