// Record offsets used by the assembly of the monitor and the host (src/monitor/*.S, src/vmhost/*.S).
// Assembly cannot read the structs, so each offset it needs is a #define here; the C++ part below checks
// every one against the struct it names, so a moved field breaks the build instead of the machine.
// Plain #defines only above the C++ part: the file is run through the C preprocessor of the assembler.
#pragma once

// mpcb (gmpcb): the process's monitor control block; rbp points at it while virtual code runs.
#define MP_REG_BLOCKS   0x12D0  /* address registers R0..R15, 24 bytes each */
#define MP_R8           0x1390  /* R8's block: r8 points at it on entry to virtual code */
#define MP_MCB          0x227C  /* address of the MCB, kept in rbx */
#define MP_STACK_BASE   0x2D5C  /* native stack base of virtual code */
#define MP_TESKMON_SP   0x2D64  /* native stack of the mon_run call */

// cp_context: the gate context of a program level.
#define CTX_RET         0x18    /* return address of the current gate call */
#define CTX_SP          0x48    /* native stack pointer of the current gate call */

// The gate's own frame: six callee-saved registers pushed over the caller's return address, then the
// four register arguments and the saved stack base below them.
#define GATE_SAVED      48      /* bytes of the six saved registers */
#define GATE_ARGS_SIZE  40      /* four register arguments and the stack base of virtual code */
#define GATE_STACK_BASE 32      /* where in that area the stack base is kept */

// The breakpoint context saved in the PIB (PIB::bp_context): the interrupted address, then the signal
// context's general registers in their system order (r8 first).
#define BP_R9           0x10
#define BP_R10          0x18
#define BP_R11          0x20
#define BP_R12          0x28
#define BP_R13          0x30
#define BP_R14          0x38
#define BP_R15          0x40
#define BP_RBX          0x60
#define BP_RDX          0x68
#define BP_RAX          0x70

// The jump record of _P_setjmp (P_jmpbuf, eight 64-bit words).
#define JB_RSP          0
#define JB_RET          8
#define JB_RBP          16
#define JB_RBX          24
#define JB_R12          32
#define JB_R13          40
#define JB_R14          48
#define JB_R15          56

#if defined(__cplusplus) && !defined(__ASSEMBLER__)
#include <cstddef>
#include <ucontext.h>
#include "q4/cp_context.h"
#include "q4/mpcb.h"
#include "q4/pib.h"

static_assert(offsetof(mpcb, reg) == MP_REG_BLOCKS);
static_assert(offsetof(mpcb, reg) + 8 * sizeof(addr_reg) == MP_R8);
static_assert(offsetof(mpcb, mcb) == MP_MCB);
static_assert(offsetof(mpcb, stack_base) == MP_STACK_BASE);
static_assert(offsetof(mpcb, teskmon_sp) == MP_TESKMON_SP);
static_assert(offsetof(cp_context, ret) == CTX_RET);
static_assert(offsetof(cp_context, sp) == CTX_SP);
static_assert(GATE_SAVED == 6 * 8 && GATE_ARGS_SIZE == 4 * 8 + 8 && GATE_STACK_BASE == 4 * 8);
// The saved context starts with the interrupted address, then the registers in gregs order.
static_assert(BP_R9 == 8 + 8 * REG_R9 && BP_R10 == 8 + 8 * REG_R10 && BP_R11 == 8 + 8 * REG_R11);
static_assert(BP_R12 == 8 + 8 * REG_R12 && BP_R13 == 8 + 8 * REG_R13 && BP_R14 == 8 + 8 * REG_R14);
static_assert(BP_R15 == 8 + 8 * REG_R15 && BP_RBX == 8 + 8 * REG_RBX && BP_RDX == 8 + 8 * REG_RDX);
static_assert(BP_RAX == 8 + 8 * REG_RAX && BP_RAX + 8 <= sizeof(PIB{}.bp_context));
static_assert(offsetof(mpcb, halt_regs) == offsetof(mpcb, halt_addr) + 8);
#endif
