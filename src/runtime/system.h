// SYSTEM(n, m): the values the run time answers itself (casing, the callers' names, the precision's
// sign, the running program's name) and the gate request for every other number.
#pragma once
#include <cstdint>
#include "q4/sdata.h"

constexpr uint32_t GATE_SYSTEM = 0x03012101;
// The tape statements' gate codes (the second of each pair with ON ERROR pending).
constexpr uint32_t GATE_READT = 0x01013401, GATE_READT_ERR = 0x01013404;
constexpr uint32_t GATE_READTX = 0x01013403, GATE_READTX_ERR = 0x01013406;
constexpr uint32_t GATE_WRITET = 0x01013701, GATE_WRITET_ERR = 0x01013703;
constexpr uint32_t GATE_WRITETX = 0x01013706, GATE_WRITETX_ERR = 0x01013705;
constexpr uint32_t GATE_REWIND = 0x00013501, GATE_REWIND_ERR = 0x00013502;
constexpr uint32_t GATE_WEOF = 0x00013601, GATE_WEOF_ERR = 0x00013602;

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
int _P_readt(uint32_t code, sdata_t** target);
int _P_writet(uint32_t code, sdata_t* s);
int _P_rewind(uint32_t code);
int _P_weof(uint32_t code);

}  // extern "C"
