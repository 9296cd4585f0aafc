// Assembler macros shared by the monitor's glue (core.S, gate.S); included by the .S files only.
// Intel syntax throughout, as in every assembly file of the monitor and the host.
#pragma once
#include "q4/asm_offsets.h"

// The callee-saved registers of the native convention, pushed by a door into the monitor and popped
// in reverse by whichever path leaves it (a normal return or an exit that resets the stack).
.macro PUSH_CALLEE
        push rbp
        push rbx
        push r12
        push r13
        push r14
        push r15
.endm
.macro POP_CALLEE
        pop r15
        pop r14
        pop r13
        pop r12
        pop rbx
        pop rbp
.endm
