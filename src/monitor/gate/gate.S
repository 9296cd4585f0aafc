// The gate `tesk`: the native door into the virtual machine's routines.
//
// int tesk(void* context, uint32_t code, ...): saves the callee-saved registers, points rbp at gmpcb and
// rbx at the MCB and hands the arguments to gate_c. A connect, a refused call and a call that cannot
// reach its routine return from gate_c at once. A function call and a disconnect run virtual code,
// which comes back through the resume service and cp_exit_to_caller (gate_exit.S).

#include "monitor/asm_macros.h"

        .intel_syntax noprefix
        .text

        .globl tesk
        .type tesk, @function
tesk:
        PUSH_CALLEE
        mov r10, rsp                    // the gate's stack pointer; the caller's return address above the saved registers
        sub rsp, GATE_ARGS_SIZE
        mov [rsp], rdx                  // arguments 0..3 that came in registers
        mov [rsp + 8], rcx
        mov [rsp + 16], r8
        mov [rsp + 24], r9
        mov rbp, OFFSET gmpcb
        mov rbx, [rbp + MP_MCB]
        mov rax, [rbp + MP_STACK_BASE]  // the stack base of the virtual code, given back at the exit
        mov [rsp + GATE_STACK_BASE], rax
        mov rdx, rsp
        lea rcx, [r10 + GATE_SAVED + 8] // arguments 4.. on the caller's stack, past its return address
        mov r8, r10
        call gate_c
        add rsp, GATE_ARGS_SIZE
        POP_CALLEE
        ret
        .size tesk, . - tesk

        .section .note.GNU-stack, "", @progbits
