// The routine convention between virtual code and the monitor: the registers a monitor routine sees,
// the assembly glue that enters and leaves virtual code (core.S, main.S), the saved contexts' lengths
// and the current flow's return address into virtual code.
#pragma once
#include <cstdint>
#include <cstring>
#include "q4/mpcb.h"
#include "monitor/vcode.h"

// Registers of virtual code as a monitor routine sees them: the stub that every table slot holds pushes
// them in this order, calls the routine with their address and pops them back (r8 then points at R8's
// block). `ret` is the return address into virtual code; a skip return adds 2 or 5 to it.
struct vregs {
    uint64_t rdx, r8, r9, r10, r11, rax, rcx, rsi, rdi;
    uint64_t ret;
};
typedef void (*mon_routine)(vregs* r);

extern "C" {
// Assembly glue (core.S).
[[noreturn]] void snu(void);                                   // dispatcher: resets rsp to the stack base
[[noreturn]] void mon_jump(uint64_t target, uint64_t stack);  // enter virtual code at target
[[noreturn]] void mon_exit(int result);                        // leave through mon_run's frame
int mon_run(void);                                             // run the process in the dispatcher
void mon_stub_table(void);                                     // first stub (see core.S)
[[noreturn]] void snu_c(void);
// Breakpoint stop with the signal context's registers (r8..rcx, rsp, the interrupted address).
[[noreturn]] void sstp_save(const uint64_t* regs);
// The main entry's frame (main.S): calls fn(arg) with the exit frame recorded; every exit path
// (fn's return, mon_exit from anywhere below) comes back here with the result.
int mon_enter(int (*fn)(void*), void* arg);
// The native registers rdi, rbp, rsp, rbx, rdx, rcx, rax, r8 .. r15 at the call, into out[15].
void mon_save_regs(uint64_t* out);
}

namespace mon {

constexpr uint16_t kHaltCtxLen = 0x78;  // saved-context length after a halt (15 registers)
constexpr uint16_t kSignalCtxLen = 0x80;  // after a signal (15 registers and the stack pointer)

// The current flow's return address into virtual code lies just below the stack base.
inline uint64_t* vret_slot() { return reinterpret_cast<uint64_t*>(gmpcb.stack_base - 8); }
// Offset of the current instruction: the 12-bit word 8 bytes before the return address. Code lies at
// any byte address, so the word is copied out rather than read in place (it may be at an odd one).
inline uint16_t instr_offset(uint64_t ret) {
    uint16_t w;
    std::memcpy(&w, reinterpret_cast<const void*>(ret - vcode::kOffsetWordBack), sizeof w);
    return w & 0xFFF;
}

}  // namespace mon
