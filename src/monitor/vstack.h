// The monitor-level BASIC value stack (instr_stack.cpp).
#pragma once
#include <cstdint>

namespace mon {

void pushn();                                        // the number in PCB::acc_hi and acc_lo
void pushc();                                        // the one-character string in gmpcb.hf_byte
void pushp();                                        // the 64-bit value in PCB::hf_result
void push_entry(const uint8_t* e);                   // a 10-byte entry at R3

}  // namespace mon
