// The gate's way back to its native caller, in a file of its own: the monitor's routines that end a
// gate call need it, and a test that replaces the gate `tesk` with a stand-in links them without
// the real gate.

#include "monitor/asm_macros.h"

        .intel_syntax noprefix
        .text

// void cp_exit_to_caller(cp_context* ctx, int result): restores the native stack of the current gate
// call and the stack base of virtual code it found, puts the call's return address in place and
// returns the result to the native caller.
        .globl cp_exit_to_caller
        .type cp_exit_to_caller, @function
cp_exit_to_caller:
        mov rsp, [rdi + CTX_SP]
        // the stack base the call found (a nested call gives its caller's back)
        mov rax, [rsp - GATE_ARGS_SIZE + GATE_STACK_BASE]
        mov rcx, OFFSET gmpcb
        mov [rcx + MP_STACK_BASE], rax
        mov rax, [rdi + CTX_RET]
        mov [rsp + GATE_SAVED], rax
        movsxd rax, esi
        POP_CALLEE
        ret
        .size cp_exit_to_caller, . - cp_exit_to_caller

        .section .note.GNU-stack, "", @progbits
