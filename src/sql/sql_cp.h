// The host-program calls that the SQL engine makes beyond those the interface header declares
// (runtime/cp.h declares the others it uses).
#pragma once
#include "runtime/cp.h"

extern "C" {
CPSTR _CP_mkstrl(const char* s, int n);
CPSTR _CP_str_copy(CPSTR s);
int _CP_cat(CPSTR* out, CPSTR a, CPSTR b);
CPSTR _CP_is_(int n);
int _CP_dcount(int* count, CPSTR s, CPSTR delimiter);
int _CP_open(int* handle, CPSTR level, CPSTR name);
int _CP_close(int handle);
int _CP_free_fd(int* handle);
int _CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* flag);
int _CP_clearroot(int root);
int _CP_load(int* handle, CPSTR name);
// Calls a cataloged subroutine with count arguments, each the address of a CPSTR that receives the
// argument's final value.
int _CP_call(int* handle, CPSTR name, int count, ...);
int _CP_date(int* day);
int _CP_time(int* seconds);
}

// Length and text of a run-time string.
#define CPLEN(p) ((p)->l)
#define CPTEXT(p) ((p)->s)
