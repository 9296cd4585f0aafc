// Frame set-up instructions: an address register put on byte 0 of a frame whose FID the virtual
// code holds in memory (the 4 bytes at r8's native address plus rdx, in stored form; r9 the register).
// setup0 attaches as every register does (a missing frame is faulted in); setup0f is for a frame the
// caller will overwrite whole (a missing frame gets a cleared buffer without a disk read); setup0m
// reads ahead: a missing frame is read in one disk transfer together with the frames that follow it
// on its disk, through a private read-ahead area, and the process goes into batch mode.
//
// A buffer another process is reading is waited for as every attach waits (the pool's wait_busy):
// it is never handed to this frame while that read is in flight. A read-ahead never replaces a frame
// already in the pool; its buffers are placed, busy, before the transfer, so that nothing written
// meanwhile is overwritten by an older copy; and a transfer never runs past the disk's last FID or
// across a bad-track shift (the frames after it lie elsewhere in the file).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/pool.h"
#include "monitor/pxcall.h"
#include "monitor/regs.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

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

// The read-ahead area: whole frames and the buffers placed for them, kept between calls and grown
// when a longer transfer is asked for.
uint8_t* g_area;
buffer_header** g_placed;
int g_area_frames;

bool area_for(int n) {
    if (g_area_frames >= n) return true;
    std::free(g_area);
    std::free(g_placed);
    g_area = static_cast<uint8_t*>(std::malloc(size_t(n) * q4::kFrameSize));
    g_placed = static_cast<buffer_header**>(std::malloc(size_t(n) * sizeof(buffer_header*)));
    g_area_frames = g_area && g_placed ? n : 0;
    return g_area_frames != 0;
}

// The file offset of fid on disk d, in KB.
uint32_t kb_of(DCB* d, uint32_t fid) {
    disk_request q{};
    set_ws(q.fid, fid);
    q.dcb = uint64_t(d);
    fid_io(&q);
    return ws(q.kb_off);
}

// How many of the n frames from fid lie one after another in d's file, up to its last FID.
int contiguous(DCB* d, uint32_t fid, int n) {
    const uint32_t last = ws(d->last_fid);
    if (uint64_t(fid) + uint64_t(n) - 1 > last) n = int(last - fid + 1);
    const uint32_t kb0 = kb_of(d, fid);
    for (int i = 1; i < n; ++i)
        if (kb_of(d, fid + uint32_t(i)) != kb0 + uint32_t(i) * d->kb_per_frame) return i;
    return n;
}

// n frames from fid into the area in one transfer; false on a seek or read failure.
bool transfer(DCB* d, uint32_t fid, int n) {
    const int fd = gmpcb.rfd[d->fd_off / 4];
    const off_t off = off_t(kb_of(d, fid)) * 1024;
    const size_t want = size_t(n) * q4::kFrameSize;
    for (;;) {
        const ssize_t got = pread(fd, g_area, want, off);
        if (got == ssize_t(want)) return true;
        if (!(got < 0 && errno == EINTR)) return false;
    }
}

// Buffers for the frames after fid, placed (busy) before the transfer, so that no process changes
// one of them between the read and its copy: a frame already in the pool, or being placed by
// another process, keeps what it has (null); a few tries while no buffer is free, then the transfer
// ends there. The number of frames the transfer keeps.
int place_rest(uint32_t fid, int n) {
    for (int i = 1; i < n; ++i) {
        const uint32_t f = fid + uint32_t(i);
        g_placed[i] = nullptr;
        for (int tries = 0;; ++tries) {
            if (buffer_header* there = hash_lookup(f)) {
                use_add(there, -1);
                break;
            }
            int oc;
            if ((g_placed[i] = buf_search(f, &oc)) || oc == BS_OTHER) break;
            if (tries == 10) return i;
            usleep(10000);
        }
    }
    return n;
}

// The missing frame fid read with up to n - 1 frames after it; its buffer with the use count raised,
// or null when the ordinary frame fault is to bring it in (no area, no buffer, a failed transfer).
buffer_header* read_ahead(uint32_t fid, int n) {
    PIB* p = own_pib();
    MCB* m = mcb();
    if (!area_for(n)) return nullptr;
    DCB* d = find_disk(fid);
    int oc;
    buffer_header* h = d ? buf_search(fid, &oc) : nullptr;
    if (!h) return nullptr;
    g_placed[0] = h;
    n = place_rest(fid, contiguous(d, fid, n));
    p->status &= uint8_t(~q4::kPibReadDone);
    p->reading = uint64_t(h);
    set_ws(p->faults, ws(p->faults) + uint32_t(n));
    set_ws(d->reads, ws(d->reads) + uint32_t(n));
    const bool ok = transfer(d, fid, n);
    p->reading = 0;
    for (int i = n - 1; i >= 0; --i) {
        buffer_header* b = g_placed[i];
        if (!b) continue;
        if (!ok) {
            buf_give_back(b);
            continue;
        }
        if (i == 0) use_add(b, 1);   // ours before any other process may take the buffer
        else set_ws(m->buf_searches, ws(m->buf_searches) - 1);
        std::memcpy(frame_of(b), g_area + size_t(i) * q4::kFrameSize, q4::kFrameSize);
        frame_ready(i == 0 ? p : nullptr, b);
    }
    if (!ok) {
        p->status |= q4::kPibReadDone;
        return nullptr;
    }
    p->flags |= q4::kPibBatch;
    return h;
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
    if (!fid_legal(int32_t(fid))) abort_reg(abort_kind::err8, a);
    int rc;
    buffer_header* h = fresh_in(fid, &rc);
    if (!h) abort_reg(abort_kind::err8, a);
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
    if (!fid_legal(int32_t(fid))) abort_reg(abort_kind::err8, a);
    buffer_header* h = read_ahead(fid, blkio);
    if (!h) return attach(a);   // the ordinary fault reads it, or reports what went wrong
    attach_to(a, h);
}

}  // extern "C"
