// The run time of the statements that hand work to the command processor or leave the program:
// TCL, EXECUTE, CHAIN, ENTER, TCLREAD, PROCREAD and PROCWRITE, ASSIGNED, the Kolbase switch,
// FUNCTION and CLEAR. Each is one gate request
// with a fixed entry code; the commands run in the machine's virtual code.
#pragma once
#include <cstdint>
#include "q4/descr.h"
#include "q4/sdata.h"

// The monitor's answer to a command it cannot run at a new level: fatal error 211.
constexpr int GATE_NO_LEVEL = -30;

// EXECUTE selectors: which targets the first and second result addresses are.
enum : int { EXEC_NONE = 0, EXEC_RETURNING = 1, EXEC_CAPTURING = 2, EXEC_BOTH = 3 };

extern "C" {

void _P_tcl(sdata_t* command);
// The command's result text; the empty string when the monitor stored none.
sdata_t* _P_tcl_r(sdata_t* command);
// Runs the command with n's targets (EXEC_*); the monitor replaces the target blocks.
int _P_execute(sdata_t* command, sdata_t** first, sdata_t** second, int n);
void _P_chain(sdata_t* command);
// ENTER: fatal 217 inside a subroutine; on success this program ends (no return).
void _P_enter(sdata_t* name);
void _P_kolbase(void);
// TCLREAD: the sentence of the command that started the program, into *target (the monitor may
// replace the string). SENTENCE(): the same as a new string; the empty string when none is stored.
void _P_tclread(sdata_t** target);
sdata_t* _P_tclread_(void);
// PROCREAD into *target: 1 when the monitor answered 0 or more, else 0. PROCWRITE of s (not freed).
int _P_procread(sdata_t** target);
void _P_procwrite(sdata_t* s);
// ASSIGNED(): 1 when the variable's type word (without the named-COMMON bit) is set.
int _P_assigned_(const descr_t* d);
void _P_function(int n);
// CLEAR: every local variable of the running program becomes the integer 0, array elements one by
// one; with with_common also the level's unnamed COMMON.
void _P_clear(int with_common);
// The COMMON part of CLEAR alone: every variable of the level's unnamed COMMON set to 0.
void _P_clearcommon(void);

}  // extern "C"
