// The registry of virtual routines: the C++ routines that stand behind the gate's function numbers.
// The entry table of the ABS holds native stubs that hand over to the registry through one reserved
// import-table slot; the database image registers its routines here.
#pragma once
#include <cstdint>

extern "C" {

// A virtual routine: args is the gate's argument block `cp_args` (one 64-bit slot per argument,
// exactly as the native caller passed it), count the number of arguments (0..16), op the operation.
// Its int result is returned by the gate to the native caller.
typedef int (*vroutine_fn)(const uint64_t* args, int count, int op);

// Registers fn for (function, op); op -1 registers it for every operation without a routine of its
// own. Function 1 is the disconnect. Returns 0, or -1 for a function number outside 1..255 or a
// function and operation that no gate code of gate_codes.tsv (monitor/gate/gate_codes.h) names.
int vroutine_register(int function, int op, vroutine_fn fn);

// The gate codes of the table (function calls and the disconnect) that have no routine yet: up to max
// of them into codes; returns how many there are.
int vroutine_gaps(uint32_t* codes, int max);

// The routine for (function, op), or null.
vroutine_fn vroutine_find(int function, int op);

// Registers fn as hand-over entry n (1..255): a routine that the image's stubs call outside a gate
// call (a process start, a log-on step). It is called with args = cp_args, count 0 and op = n; its
// result is left in the PCB's 32-bit operand (PCB::acc_lo) for the virtual code. Returns 0 or -1.
int vroutine_register_entry(int n, vroutine_fn fn);

// Hand-over entry n (1..255) as registered, or null: for a process of the machine that runs one
// outside the virtual code (the signaler's helper that puts back kept lines).
vroutine_fn vroutine_entry(int n);

// A function call through ctx made from inside a routine that a call through the same context is
// running (a routine asking for a service of its own level): runs the routine for code at once, with
// the call's count (0..16) arguments (the first four from regargs, the rest from stackargs), *result
// its result, and returns 1; 0 when the call is no such call and goes through the gate. gate_sp is
// the calling gate's stack address (records of routines left by a jump lie below it).
int vroutine_nested(const void* ctx, uint32_t code, const uint64_t* regargs, const uint64_t* stackargs, int count,
                    uintptr_t gate_sp, int* result);

// A connect or disconnect through ctx: no routine of that context is running any longer.
void vroutine_served_context_ends(const void* ctx);

// The hand-over itself, in the reserved import slot, called from virtual code with entry in edi:
// 0 runs the routine of the current gate call (or disconnect) and leaves its result in the context
// frame for the resume service; 1..255 runs hand-over entry n.
void vroutine_dispatch(int entry);

}

// The hand-over entry that puts back the transactions of the lines kept for processes that are gone
// (the image registers it; the signaler's helper runs it on a borrowed line).
constexpr int kVRoutineSettleKept = 6;

// The result of a gate function call whose function number has no routine (or whose argument count
// is above 16): an error to the caller; the session goes on.
constexpr int kVRoutineNone = -1;
