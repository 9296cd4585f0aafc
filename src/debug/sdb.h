// The system debugger: the monitor's own debugger of a process of the machine, reached from the
// monitor through its hook table (mon_up: entry, breakpoint trap, data-watch check, core dump,
// service 51). It talks to the process's debugger terminal (gmpcb ftty in and out) in one-line
// commands. It is entered only when the machine's configuration has "debugger on"; every entry, and
// every refused one, is written to the error log.
#pragma once
#include <cstdint>

extern "C" {
// Fills the monitor's hook rows; called once by the product's start-up.
void sdb_install(void);
// Enters the debugger with an entry reason (0 break key or request, 1 lock loop, 2 halt, 3 repeated
// break keys, 4 data watch, 5 breakpoint) and returns when it is left with "g".
void sdb_enter(int reason);
// 1 when this process's machine allows the debugger.
int sdb_allowed(void);
// Writes the core file of this process with a selection (as the command "d" takes it, ended by
// NUL or carriage return); 0 written, -1 not (the file exists or cannot be made, or a selection
// item failed). The core file is "yx.core" in the user temporary folder.
int sdb_write_core(const char* selection);
}
