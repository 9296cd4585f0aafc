// Process primitives: a jump record that keeps the callee-saved registers without a system call, and
// the atomic exchange and add on 32-bit words in shared memory.

#include "q4/asm_offsets.h"

        .intel_syntax noprefix
        .text

// int _P_setjmp(int64_t rec[8]): rec = rsp after return, return address, rbp, rbx, r12..r15.
        .globl  _P_setjmp
        .type   _P_setjmp, @function
_P_setjmp:
        mov     rax, [rsp]
        lea     rcx, [rsp + 8]
        mov     [rdi + JB_RSP], rcx
        mov     [rdi + JB_RET], rax
        mov     [rdi + JB_RBP], rbp
        mov     [rdi + JB_RBX], rbx
        mov     [rdi + JB_R12], r12
        mov     [rdi + JB_R13], r13
        mov     [rdi + JB_R14], r14
        mov     [rdi + JB_R15], r15
        xor     eax, eax
        ret
        .size   _P_setjmp, . - _P_setjmp

// void _P_longjmp(int64_t rec[8], int value): continues after the _P_setjmp call with value.
        .globl  _P_longjmp
        .type   _P_longjmp, @function
_P_longjmp:
        mov     eax, esi
        mov     rbp, [rdi + JB_RBP]
        mov     rbx, [rdi + JB_RBX]
        mov     r12, [rdi + JB_R12]
        mov     r13, [rdi + JB_R13]
        mov     r14, [rdi + JB_R14]
        mov     r15, [rdi + JB_R15]
        mov     rsp, [rdi + JB_RSP]
        jmp     qword ptr [rdi + JB_RET]
        .size   _P_longjmp, . - _P_longjmp

// int _P_tas_(int32_t *word): stores 1, returns the previous value (one exchange).
        .globl  _P_tas_
        .type   _P_tas_, @function
_P_tas_:
        mov     eax, 1
        xchg    [rdi], eax
        ret
        .size   _P_tas_, . - _P_tas_

// int _P_fetch_add(int32_t *word, int value): adds value, returns the previous value.
        .globl  _P_fetch_add
        .type   _P_fetch_add, @function
_P_fetch_add:
        mov     eax, esi
        lock xadd [rdi], eax
        ret
        .size   _P_fetch_add, . - _P_fetch_add

        .section .note.GNU-stack, "", @progbits
