// SYSTEM(n, m): the values the run time answers itself (casing, the callers' names, the precision's
// sign, the running program's name) and the gate request for every other number.
#pragma once
#include <cstdint>
#include "q4/sdata.h"

constexpr uint32_t GATE_SYSTEM = 0x03012101;

extern "C" {

// SYSTEM(n, m): a string, TMP unless the monitor left a constant.
sdata_t* _P_system_(int n, int m);
// The names of the running program's callers, nearest first, joined by value marks; empty in a
// program that nobody called.
sdata_t* _system_33(void);
// The running program's name; empty when none runs.
sdata_t* _system_45(void);

}  // extern "C"
