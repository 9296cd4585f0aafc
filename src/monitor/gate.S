# The gate `tesk`: the native door into the virtual machine's routines.
#
# int tesk(void* context, uint32_t code, ...): saves the callee-saved registers, points rbp at gmpcb and
# rbx at the MCB and hands the arguments to gate_c. A connect, a refused call and a call that cannot
# reach its routine return from gate_c at once. A function call and a disconnect run virtual code,
# which comes back through the resume service and cp_exit_to_caller below.

        .intel_syntax noprefix
        .text

        .globl tesk
        .type tesk, @function
tesk:
        push rbp
        push rbx
        push r12
        push r13
        push r14
        push r15
        mov r10, rsp                    # the gate's stack pointer; the caller's return address at +48
        sub rsp, 40
        mov [rsp], rdx                  # arguments 0..3 that came in registers
        mov [rsp + 8], rcx
        mov [rsp + 16], r8
        mov [rsp + 24], r9
        mov rbp, OFFSET gmpcb
        mov rbx, [rbp + 0x227C]
        mov rax, [rbp + 0x2D5C]         # the stack base of the virtual code, given back at the exit
        mov [rsp + 32], rax
        mov rdx, rsp
        lea rcx, [r10 + 56]             # arguments 4.. on the caller's stack
        mov r8, r10
        call gate_c
        add rsp, 40
        pop r15
        pop r14
        pop r13
        pop r12
        pop rbx
        pop rbp
        ret
        .size tesk, . - tesk

# void cp_exit_to_caller(cp_context* ctx, int result): restores the native stack of the current gate
# call and the stack base of virtual code it found, puts the call's return address in place and
# returns the result to the native caller.
        .globl cp_exit_to_caller
        .type cp_exit_to_caller, @function
cp_exit_to_caller:
        mov rsp, [rdi + 0x48]
        mov rax, [rsp - 8]              # the stack base the call found (a nested call gives its caller's back)
        mov rcx, OFFSET gmpcb
        mov [rcx + 0x2D5C], rax
        mov rax, [rdi + 0x18]
        mov [rsp + 48], rax
        movsxd rax, esi
        pop r15
        pop r14
        pop r13
        pop r12
        pop rbx
        pop rbp
        ret
        .size cp_exit_to_caller, . - cp_exit_to_caller

        .section .note.GNU-stack, "", @progbits
