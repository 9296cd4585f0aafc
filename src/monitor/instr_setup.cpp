// Frame set-up instructions: an address register put on byte 0 of a frame whose FID the virtual
// code holds in memory (the 4 bytes at r8's native address plus rdx, in stored form; r9 the register).
// setup0 attaches as every register does (a missing frame is faulted in); setup0f is for a frame the
// caller will overwrite whole (a missing frame gets a cleared buffer without a disk read); setup0m
// reads ahead: a missing frame is brought in together with the frames that follow it on its disk.
//
// A buffer another process is reading is waited for as every attach waits (the pool's wait_busy):
// it is never handed to this frame while that read is in flight.
#include <cstring>
#include "monitor/monitor.h"

using namespace mon;

namespace {

addr_reg* areg(uint64_t block) { return reinterpret_cast<addr_reg*>(block); }

// The FID operand (stored form) into the register's save slot at displacement 0.
uint32_t fill_slot(const vregs* r, addr_reg* a) {
    uint32_t fid;
    std::memcpy(&fid, reinterpret_cast<const uint8_t*>(areg(r->r8)->addr + uint64_t(int64_t(int32_t(uint32_t(r->rdx))))), 4);
    reg_slot* s = slot_of(a);
    s->fid = fid;
    s->disp = 0;
    s->flags &= uint8_t(~(q4::kSlotTrapRan | q4::kSlotBefore));
    return fid;
}

// The register on byte 0 of the buffer, whose use count the caller raised.
void attach_to(addr_reg* a, buffer_header* h) {
    a->addr = h->buffer;
    a->header = uint64_t(h);
    a->flags = uint8_t((a->flags & ~q4::kRegModified) | q4::kRegAttached);
}

// The frames after fid on the same disk, up to n in all, brought into the pool; those already there
// are left as they are. A frame that cannot be read ends the read-ahead: the attach of the frame
// itself reports its own failure.
void read_ahead(uint32_t fid, int n) {
    DCB* d = find_disk(fid);
    for (int i = 1; i < n && d; ++i) {
        if (find_disk(fid + uint32_t(i)) != d) return;
        buffer_header* h = hash_lookup(fid + uint32_t(i));
        if (!h) {
            int rc;
            h = read_in(fid + uint32_t(i), &rc);
            if (!h) return;
        }
        use_add(h, -1);
    }
}

}  // namespace

extern "C" {

void r_setup0(vregs* r) {
    addr_reg* a = areg(r->r9);
    fill_slot(r, a);
    reattach(a);
}

void r_setup0f(vregs* r) {
    addr_reg* a = areg(r->r9);
    const uint32_t fid = ws(fill_slot(r, a));
    if (a->flags & q4::kRegAttached) leave(a);
    if (!fid_legal(int32_t(fid))) abort_reg(8, a);
    int rc;
    buffer_header* h = fresh_in(fid, &rc);
    if (!h) abort_reg(8, a);
    // The item-lock cache of a frame that was not read says nothing: the lock table is searched.
    frame_of(h)->t.ilock_incomplete = 1;
    attach_to(a, h);
}

// r11: the number of frames to read ahead (0: the machine's block-read count).
void r_setup0m(vregs* r) {
    addr_reg* a = areg(r->r9);
    uint32_t wanted;
    std::memcpy(&wanted, reinterpret_cast<const void*>(r->r11), 4);
    const uint32_t fid = ws(fill_slot(r, a));
    if (a->flags & q4::kRegAttached) leave(a);
    const int blkio = mcb()->blkio;
    if (blkio <= 1 || (wanted != 0 && wanted < uint32_t(blkio))) return attach(a);
    if (buffer_header* there = hash_lookup(fid)) {
        use_add(there, -1);
        return attach(a);
    }
    if (!fid_legal(int32_t(fid))) abort_reg(8, a);
    int rc;
    buffer_header* h = read_in(fid, &rc);
    if (!h) return attach(a);   // the ordinary fault reports what went wrong
    read_ahead(fid, blkio);
    attach_to(a, h);
}

}  // extern "C"
