// SYSTEM(n, m): the values the run time answers itself (casing, the callers' names, the precision's
// sign, the running program's name) and the gate request for every other number.
#pragma once
#include <cstdint>
#include "monitor/gate/gate_codes.h"
#include "q4/sdata.h"

extern "C" {

// SYSTEM(n, m): a string, TMP unless the monitor left a constant.
sdata_t* _P_system_(int n, int m);
// The names of the running program's callers, nearest first, joined by value marks; empty in a
// program that nobody called.
sdata_t* _system_33(void);
// The running program's name; empty when none runs.
sdata_t* _system_45(void);

// The tape statements: one gate call with the code the opcode chose (its ON ERROR form or not); each
// returns 1 when the monitor's answer is 0 or more, else 0. READT lets the monitor replace the string
// the target pointer names; WRITET frees a TMP string after the call.
int _P_readt(gate::code<gate::tape_readt_view> code, sdata_t** target);
int _P_writet(gate::code<gate::tape_writet_view> code, sdata_t* s);
int _P_rewind(gate::code<gate::tape_rewind_view> code);
int _P_weof(gate::code<gate::tape_weof_view> code);

}  // extern "C"
