// The host-system u-commands: host files and host processes held in BASIC variables. Each routine
// makes one call of the monitor's u-command routine (gate codes UCLOSE .. UWAITFOR) and stores what
// it answers; the host work itself belongs to the routine behind the gate.
//
// A host file variable is a FILE descriptor whose reference carries fr_ff::HOST_FILE and the host
// handle in its base word (fr_ff::HOST_CLOSE: close kind -1 rather than -2). A host process variable
// has the type df::HOSTPROC and the process value in i: the monitor's handle in the low 32 bits, the
// mode of UEXECUTE in the high 32 bits.
#pragma once
#include <cstdint>
#include "q4/descr.h"
#include "q4/sdata.h"

// Request codes of USYSTEM whose argument is passed as text; from USYSTEM_TEXT_FROM on, all are.
constexpr int USYSTEM_TEXT = 22, USYSTEM_TEXT_FROM = 200;
// The smallest result block of USYSTEM.
constexpr int USYSTEM_BLOCK = 2000;

extern "C" {

int _P_uclose(descr_t* v);
int _P_ucreate(sdata_t* name, int mode, descr_t* v);
int _P_udelete(sdata_t* name, int mode);
int _P_uerror(void);
// A failed start leaves the failure (a number of 0 or below) in the variable as an integer, never
// as a process.
void _P_uexecute(sdata_t* command, int mode, descr_t* v);
int _P_ulock(descr_t* v, int a, int b);
int _P_ulseek(descr_t* v, int offset, int origin);
void _P_umessageLine(int a, int b, int c, sdata_t* text);
void _P_umessageProc(descr_t* v, int a, int b, sdata_t* text);
int _P_uopen(sdata_t* name, int mode, int flags, descr_t* v);
int _P_uread(descr_t* v, int length, descr_t* target);
int _P_ureadline(descr_t* v, sdata_t* s, descr_t* target);
// The block is as long as the argument needs (at least USYSTEM_BLOCK bytes).
sdata_t* _P_usystem(int n, sdata_t* argument);
int _P_uwaitfor(descr_t* v, int times);
int _P_uwrite(descr_t* v, sdata_t* text);

}  // extern "C"
