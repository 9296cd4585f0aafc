// Process primitives: a jump record that keeps the callee-saved registers without a system call, and
// the atomic exchange and add on 32-bit words in shared memory.
        .text

// int _P_setjmp(int64_t rec[8]): rec = rsp after return, return address, rbp, rbx, r12..r15.
        .globl  _P_setjmp
        .type   _P_setjmp, @function
_P_setjmp:
        movq    (%rsp), %rax
        leaq    8(%rsp), %rcx
        movq    %rcx, 0(%rdi)
        movq    %rax, 8(%rdi)
        movq    %rbp, 16(%rdi)
        movq    %rbx, 24(%rdi)
        movq    %r12, 32(%rdi)
        movq    %r13, 40(%rdi)
        movq    %r14, 48(%rdi)
        movq    %r15, 56(%rdi)
        xorl    %eax, %eax
        ret
        .size   _P_setjmp, .-_P_setjmp

// void _P_longjmp(int64_t rec[8], int value): continues after the _P_setjmp call with value.
        .globl  _P_longjmp
        .type   _P_longjmp, @function
_P_longjmp:
        movl    %esi, %eax
        movq    16(%rdi), %rbp
        movq    24(%rdi), %rbx
        movq    32(%rdi), %r12
        movq    40(%rdi), %r13
        movq    48(%rdi), %r14
        movq    56(%rdi), %r15
        movq    0(%rdi), %rsp
        jmpq    *8(%rdi)
        .size   _P_longjmp, .-_P_longjmp

// int _P_tas_(int32_t *word): stores 1, returns the previous value (one exchange).
        .globl  _P_tas_
        .type   _P_tas_, @function
_P_tas_:
        movl    $1, %eax
        xchgl   %eax, (%rdi)
        ret
        .size   _P_tas_, .-_P_tas_

// int _P_fetch_add(int32_t *word, int value): adds value, returns the previous value.
        .globl  _P_fetch_add
        .type   _P_fetch_add, @function
_P_fetch_add:
        movl    %esi, %eax
        lock xaddl %eax, (%rdi)
        ret
        .size   _P_fetch_add, .-_P_fetch_add

        .section .note.GNU-stack,"",@progbits
