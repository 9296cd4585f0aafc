// The break key's routines (routines/break.cpp): whether a break that reached a running BASIC program goes
// to the symbolic debugger, and the break routine that serves it otherwise and that enters the
// system debugger on request.
#pragma once
#include <cstdint>
#include "monitor/gate/gate_codes.h"

namespace vr {

// (no operands): 0 when the symbolic debugger takes the break, 1 when the break routine serves it.
int r_break_ask(gate::break_ask_view v, int count, int op);
// (what): 0 the break key as the monitor serves it, 2 the system debugger on request (the symbolic
// debugger's "debug"); always 0.
int r_break_routine(gate::break_routine_view v, int count, int op);

// A break key the monitor posted while the process was inside it (a command run from a program's
// EXECUTE, a wait, a frame read) is handed to the running program as its pending break, as if the
// key had met the program outside the monitor: a BASIC level records it and serves it between
// statements (the symbolic debugger where it may be entered, else the break routine). A host
// program's level takes nothing here: its own handler calls back into the monitor.
void break_to_program();

}  // namespace vr
