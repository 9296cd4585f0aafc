// Doors of the monitor's main entry: the frame that every exit path returns through, and the capture
// of the native registers at a halt.
//
// int mon_enter(int (*fn)(void*), void* arg): saves the callee-saved registers, records the native
// stack in mpcb::teskmon_sp (the frame mon_exit returns through), places the stack base of virtual code
// below it and calls fn(arg). fn either returns its result, which leaves through mon_exit as well, or
// enters the dispatcher and leaves later through mon_exit from wherever the process halts.
//
// void mon_save_regs(uint64_t* out): stores rdi, rbp, rsp, rbx, rdx, rcx, rax, r8 .. r15 as they are at
// the call (rsp as the caller's, past the return address), the order of the halt's save area.

#include "monitor/asm_macros.h"

        .intel_syntax noprefix
        .text

        .globl mon_enter
        .type mon_enter, @function
mon_enter:
        PUSH_CALLEE
        sub rsp, 8
        mov rax, OFFSET gmpcb
        mov [rax + MP_TESKMON_SP], rsp
        lea rcx, [rsp - 64]
        and rcx, -16
        mov [rax + MP_STACK_BASE], rcx
        mov rax, rdi
        mov rdi, rsi
        call rax
        mov edi, eax
        jmp mon_exit
        .size mon_enter, . - mon_enter

        .globl mon_save_regs
        .type mon_save_regs, @function
mon_save_regs:
        mov [rdi], rdi
        mov [rdi + 8], rbp
        mov [rdi + 48], rax
        lea rax, [rsp + 8]
        mov [rdi + 16], rax
        mov [rdi + 24], rbx
        mov [rdi + 32], rdx
        mov [rdi + 40], rcx
        mov [rdi + 56], r8
        mov [rdi + 64], r9
        mov [rdi + 72], r10
        mov [rdi + 80], r11
        mov [rdi + 88], r12
        mov [rdi + 96], r13
        mov [rdi + 104], r14
        mov [rdi + 112], r15
        ret
        .size mon_save_regs, . - mon_save_regs

        .section .note.GNU-stack, "", @progbits
