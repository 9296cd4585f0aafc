// Private to the host-program interface's files: how a _CP_ call reaches the monitor (through the
// typed senders of monitor/gate/gate_calls.h) and maps its result.
#pragma once
#include <cstdint>
#include "monitor/gate/gate_calls.h"
#include "runtime/cp.h"

// The gate context of the current level (read afresh: a gate call may change __level).
void* cp_gate_ctx();
// A monitor result: negative goes to _CP_errno and gives -1, else the result itself.
int cp_result(int r);
// Flags a string VAR unless it is STATIC.
void cp_flag(CPSTR s);
// Flags it and writes a NUL into the spare byte after the text.
void cp_terminate(CPSTR s);
// Rule 3 of the convention: release the old *out (unless STATIC or the result itself), store the
// result, flag it VAR unless STATIC.
void cp_store(CPSTR* out, CPSTR result);
// A handle in range whose entry is in use.
bool cp_handle_ok(int handle);
