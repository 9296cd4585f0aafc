// The host-program calls that the SQL engine makes beyond those the interface header declares
// (runtime/cp.h declares the others it uses).
#pragma once
#include "runtime/cp.h"

extern "C" {
int _CP_clearroot(int root);
int _CP_load(int* handle, CPSTR name);
// Calls a cataloged subroutine with count arguments, each the address of a CPSTR that receives the
// argument's final value.
int _CP_call(int* handle, CPSTR name, int count, ...);
}

// Length and text of a run-time string.
#define CPLEN(p) ((p)->l)
#define CPTEXT(p) ((p)->s)
