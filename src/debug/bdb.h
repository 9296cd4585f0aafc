// The symbolic debugger of BASIC programs: it stops a running program at a source line, steps it,
// evaluates breakpoints and traces on variables and shows and changes variables by their source
// names. The interpreter and the run time reach it only through the run time's hook rows
// (rt_hooks.debug_*), which bdb_install fills at the product's start-up. Like the system debugger it
// is entered only when the machine's configuration has "debugger on"; every entry and refusal is
// written to the error log.
#pragma once

extern "C" {

// Fills the run time's debugger hook rows; called once by the product's start-up.
void bdb_install(void);

// (Re)initialises the level's debugger state; switches the debugger on when the level's mode bits
// start every main program in it and the running module does not forbid it.
void _P_debug_init(void);
// Non-zero while the level is inside the debugger; records the running program as the one shown.
int _P_debug_entry(void);
// The per-line hook of the interpreter: the command loop's result (non-zero: the program ends).
int _P_debug_line(void);
// The hook of a subroutine's return.
void _P_debug_return(void);
// Line checks on or off for every program of the level.
void _debug_on(void);
void _debug_off(void);
// Refreshes the module records of the level's whole call stack.
void _debug_update(void);
// Enters the debugger: n = 0 the break key or the DEBUG statement, n > 0 run-time error n, n < 0 an
// unrecoverable state (logged; the level is wrapped up). The command loop's result.
int _debug_interrupt(int n);
// The host-program interface's entry: records the line its program record shows, then stops there.
int _CP_debug(int line);
// Frees the level's debugger state and everything it holds.
void _P_debug_cleanup(void);

}  // extern "C"
