// The host-program calls that the SQL engine makes beyond those the interface header declares
// (runtime/cp.h declares the others it uses).
#pragma once
#include "runtime/cp.h"

extern "C" {
// Calls a cataloged subroutine with count arguments, each the address of a CPSTR that receives the
// argument's final value.
}

// Length and text of a run-time string.
#define CPLEN(p) ((p)->l)
#define CPTEXT(p) ((p)->s)
