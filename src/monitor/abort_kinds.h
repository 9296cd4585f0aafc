// The abort kinds and the entries that raise one (abort.cpp): what the levels below the aborts (the
// pool, the registers, the dispatcher) call, apart from the branches and tables of abort.h.
#pragma once
#include <cstdint>
#include "q4/pcb.h"
#include "monitor/vregs.h"

namespace mon {

// The abort codes stored in PCB byte 0, named after the routine that raises each; the subcode in
// PCB byte 1 is the register's number for err5, err6 and err8 and the wake-up reason for event4.
// A pending event other than those is raised with its own number (abort_of_event). Taken by
// abort_code and abort_reg so that no call site can hand a bare number.
enum class abort_kind : uint8_t {
    err0 = 0,     // an instruction or service rejects its operand; a trap that is no breakpoint
    err2 = 2,     // an end-of-chain trap or exception subroutine finds the return stack full
    event4 = 4,   // the wake-up event posted to the PIB (its reason becomes the subcode)
    err5 = 5,     // a register ran past the last frame of its chain, no trap routine set
    err6 = 6,     // a register ran before the first frame of its chain
    err7 = 7,     // an illegal branch-table slot, service number or device call; a fatal trap
    err8 = 8,     // an illegal FID in a register, branch or return; a target mode not positive
    err11 = 11,   // a subroutine call finds the return stack full, or a return finds it empty
    errf = 15,    // the debugger's breakpoint stop, step and trace
};

// A pending event (PIB event nibble, 1..15) raised as an abort of its own number.
constexpr abort_kind abort_of_event(uint8_t ev) { return abort_kind(ev & 0x0F); }

[[noreturn]] void abort_reg(abort_kind code, addr_reg* r);  // err5, err6, err8: naming a register
[[noreturn]] void abort_code(abort_kind code);
[[noreturn]] void err7(vregs* r);
[[noreturn]] void err5(addr_reg* r, int variant);   // 0 err5, 1 err5_src, 2 err5_nx

}  // namespace mon
