// The virtual code's doors to the write-back: the forced write of a group's frame (`flush_group`, a
// branch-table slot) and of the whole pool (`flush_mem`, a service). Both ask for a pass
// (writeback.cpp decides by the flush mode); a door only gathers what the virtual code holds
// (modified marks still on its registers) and moves along the group.
//
// flush_group: r9 is the address register naming the frame (attached first when it is not); the
// accumulator's low byte holds the options: kAtOnce writes at once whatever the machine's flush mode,
// kAlongGroup goes on to the next frame of the group. It returns normally when the caller is to call
// again (the register was moved to the next frame) and skips the 2-byte jump after the call when the
// group is done.
#include <cstdint>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "monitor/writeback/writeback.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"

using namespace mon;

extern "C" {
void r_flush_group(vregs* r);
void r_flush_mem(vregs* r);
}

namespace {

constexpr uint8_t kAtOnce = 0x80, kAlongGroup = 0x01;   // option bits of flush_group
constexpr int kFirstUserReg = 2, kRegCount = 16;         // R0 is the PCB, R1 the code

// A store through a register marks the register, not the buffer, until the register lets go: the
// marks of every register on this buffer go to the buffer now, or the write would miss them.
void gather_marks(buffer_header* h) {
    for (int n = kFirstUserReg; n < kRegCount; ++n) {
        addr_reg* a = reg(n);
        if (!(a->flags & q4::kRegAttached) || hdr(a->header) != h || !(a->flags & q4::kRegModified)) continue;
        h->modified = 1;
        a->flags &= uint8_t(~q4::kRegModified);
    }
}

// A frame fault restarts the instruction. The next frame of the group is brought in before anything
// is done, so that the move to it cannot fault: a restart after the write would find the register
// already on the next frame and go on along the group without returning to the caller.
void next_resident(addr_reg* a, uint32_t fwd_stored) {
    const uint32_t fid = ws(fwd_stored);
    if (!fid_legal(int32_t(fid))) abort_reg(abort_kind::err8, a);
    buffer_header* n = hash_lookup(fid);
    if (!n) ffault(fid);
    use_add(n, -1);
}

}  // namespace

void r_flush_group(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    if (!(a->flags & q4::kRegAttached)) attach(a);
    buffer_header* h = hdr(a->header);
    const uint8_t options = uint8_t(r->rdx);
    const uint32_t fwd = frame_of(h)->t.fwd;   // stored form, as the register's save slot holds it
    const bool along = (options & kAlongGroup) && fwd;
    if (along) next_resident(a, fwd);
    gather_marks(h);
    flush_buffer(h, options & kAtOnce);
    if (along) {
        place_by_slot(a, fwd, 0);
        return;
    }
    r->ret += vcode::kJmpShortLen;
}

void r_flush_mem(vregs*) { flush_mem(); }
