// send_rr (branch slot 194): the character transfer between a queue and a chain of frames. The
// I/O control block (first operand) carries everything needed to resume: the instruction returns
// without its skip while the transfer goes on (a frame change, a partial write, an interrupted
// read) and the virtual code issues it again; it completes with the skip and the result in +2.
#include <cstdint>
#include <cstring>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/pxcall.h"
#include "monitor/queue/queue.h"
#include "monitor/regs.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/layout.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"

using namespace q4;

namespace {

enum : uint8_t { OP_ATTACH = 1, OP_DETACH = 2, OP_WRITE = 5, OP_READ = 7 };
constexpr uint8_t kEcho = 0x10;               // PIB status: echo what is read
// Ends a write whose count is negative. The mark itself is neither written nor counted.
constexpr uint8_t kSegmentMark = 0xFF;

#pragma pack(push, 1)
// Kept by the program between issues of the instruction, so its layout is fixed: packed, with the
// offsets asserted below.
struct iocb {
    uint8_t op;
    uint8_t unused1;
    int16_t state;         // 0 start, 1/2 running; the result on completion
    uint32_t id;           // queue id (native form)
    uint32_t unused8;
    uint32_t timeout;      // ws
    uint32_t count;        // ws bytes still to transfer; negative: to the segment mark
    uint32_t done;         // ws bytes transferred
    uint64_t unused18;
    // Stored by start() and used again by every resumed issue, which does not look the id up a
    // second time.
    uint64_t qcb;
};
#pragma pack(pop)
static_assert(offsetof(iocb, count) == 0x10 && offsetof(iocb, qcb) == 0x20);
Q4_AT(iocb, op, 0x00); Q4_AT(iocb, state, 0x02); Q4_AT(iocb, id, 0x04); Q4_AT(iocb, timeout, 0x0C);
Q4_AT(iocb, done, 0x14);

enum { DONE = 0, AGAIN = 1 };

// For a read or write the count is replaced by the bytes done, so a short transfer shows there
// even when the code is 0. Code 0 also puts the state back to "start", ready for a new request.
// The awake bit that a timed read cleared is set again here.
int complete(iocb* b, int code) {
    b->state = int16_t(code);
    if (b->op == OP_READ || b->op == OP_WRITE) mon::set_ws(b->count, mon::ws(b->done));
    if (PIB* p = mon::own_pib()) p->status |= kPibAwake;
    return DONE;
}

// The data register leaves its frame for the next of the chain (the end of the chain aborts).
int next_frame(iocb* b, addr_reg* io, addr_reg* d, bool read) {
    // Any state but 0 keeps the next issue from running start(), which would zero the bytes done.
    b->state = 2;
    io->flags |= kRegModified;
    const buffer_header* h = mon::hdr(d->header);
    if (mon::ws(mon::frame_of(const_cast<buffer_header*>(h))->t.fwd) == 0) mon::err5(d, read ? 0 : 2);
    mon::sfl(d, false);
    return AGAIN;
}

// Masking works only while the frame size is a power of two and frames are aligned to it.
int offset_of(uint64_t a) { return int(a & (kFrameSize - 1)); }

// The data register points at the last byte stored, so each character goes to the address after
// it. A count of zero or less completes at once.
int read_step(iocb* b, QCB* q, addr_reg* io, addr_reg* d) {
    PIB* p = mon::own_pib();
    if (p && int32_t(mon::ws(b->timeout)) >= 0) p->status &= uint8_t(~kPibAwake);
    const bool echo = p && (p->status & kEcho);
    const qdev_vec* v = qcb_vec(q);
    for (;;) {
        if (int32_t(mon::ws(b->count)) <= 0) return complete(b, 0);
        const uint64_t next = d->addr + 1;
        // Tested before the queue is read: a character already taken would have no place in this
        // frame and be lost.
        if (offset_of(next) >= kFrameData) return next_frame(b, io, d, true);
        q->timeout = b->timeout;
        const int c = v->readchar ? v->readchar(q, qcb_own()) : QE_NONE;
        // What the device leaves of the time-out is carried over into a resumed read.
        b->timeout = q->timeout;
        if (c == QE_INTR) return AGAIN;
        if (c == QE_NONE) return complete(b, 0);
        if (c < 0) return complete(b, c);
        *reinterpret_cast<uint8_t*>(next) = uint8_t(c);
        d->addr = next;
        d->flags |= kRegModified;
        mon::set_ws(b->count, mon::ws(b->count) - 1);
        mon::set_ws(b->done, mon::ws(b->done) + 1);
        // Control characters are not echoed, and the result of the echo is ignored.
        if (echo && c >= 0x20 && v->writebuf) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(next);
            v->writebuf(q, qcb_own(), &e, 1);
        }
    }
}

int write_step(iocb* b, QCB* q, addr_reg* io, addr_reg* d) {
    const qdev_vec* v = qcb_vec(q);
    const bool to_mark = int32_t(mon::ws(b->count)) < 0;
    for (;;) {
        if (!to_mark && mon::ws(b->count) == 0) return complete(b, 0);
        const uint64_t next = d->addr + 1;
        const int off = offset_of(next);
        if (off >= kFrameData) return next_frame(b, io, d, false);
        const uint8_t* from = reinterpret_cast<const uint8_t*>(next);
        // At most the rest of this frame goes out in one piece. With 4 bytes left and a count of
        // 10, 4 are written, the count drops to 6, and the next pass changes frame.
        int n = kFrameData - off;
        bool mark = false;
        if (to_mark) {
            const void* m = std::memchr(from, kSegmentMark, size_t(n));
            if (m) { n = int(static_cast<const uint8_t*>(m) - from); mark = true; }
        } else if (uint32_t(n) > mon::ws(b->count)) {
            n = int(mon::ws(b->count));
        }
        const uint8_t* p = from;
        // A device without writebuf takes everything: left is 0 and the bytes count as
        // transferred.
        const int left = n && v->writebuf ? v->writebuf(q, qcb_own(), &p, n) : 0;
        if (left < 0) return complete(b, left);
        const int taken = n - left;
        // Only what the device took is passed over: of 6 bytes with 2 left, the register and the
        // bytes done advance by 4, and the next issue begins at the fifth.
        d->addr += uint64_t(taken);
        if (!to_mark) mon::set_ws(b->count, mon::ws(b->count) - uint32_t(taken));
        mon::set_ws(b->done, mon::ws(b->done) + uint32_t(taken));
        if (left > 0) {
            b->state = 2;
            d->flags |= kRegModified;
            return AGAIN;
        }
        // Reached only when all bytes before the mark were taken; the register stays on the byte
        // before it.
        if (mark) return complete(b, 0);
    }
}

int start(iocb* b, QCB** out) {
    QCB* q;
    const int rc = qcb_getqcb(b->id, &q);
    if (rc < 0) return rc;
    if (!q) return QE_NOQUEUE;
    const QCB* own = qcb_own();
    // A queue that is not shared serves only its owner; a process without a queue of its own
    // matches only owner 0. Attaching is exempt, being left to qcb_attach.
    if (b->op != OP_ATTACH && qid_kind(q->id) != kQkShared && q->owner != (own ? own->id : 0)) return QE_OWNER;
    q->timeout = b->timeout;
    b->state = 1;
    b->qcb = reinterpret_cast<uint64_t>(q);
    b->done = 0;
    *out = q;
    return 0;
}

}  // namespace

extern "C" {

int send_rr(uint8_t* block, addr_reg* io, addr_reg* d) {
    iocb* b = reinterpret_cast<iocb*>(block);
    QCB* q = reinterpret_cast<QCB*>(b->qcb);
    if (b->state == 0) {
        const int rc = start(b, &q);
        if (rc < 0) return complete(b, rc);
    }
    if (!q) return complete(b, QE_NOQUEUE);
    q->iocb = reinterpret_cast<uint64_t>(block);
    switch (b->op) {
    case OP_ATTACH: {
        // The attach may hand back a different QCB, whose id then replaces the one the program
        // asked for.
        QCB* got = q;
        const int rc = qcb_attach(q, qcb_own(), nullptr, &got);
        if (rc >= 0) { b->id = got->id; b->qcb = reinterpret_cast<uint64_t>(got); }
        return complete(b, rc < 0 ? rc : 0);
    }
    case OP_DETACH: {
        const int rc = qcb_detach(q, qcb_own());
        return complete(b, rc < 0 ? rc : 0);
    }
    case OP_READ: return read_step(b, q, io, d);
    case OP_WRITE: return write_step(b, q, io, d);
    default: return complete(b, QE_NOFUNC);
    }
}

void r_send_rr(vregs* r) {
    addr_reg* io = reinterpret_cast<addr_reg*>(r->r9);
    addr_reg* d = reinterpret_cast<addr_reg*>(r->r8);
    if (send_rr(reinterpret_cast<uint8_t*>(io->addr), io, d) == DONE) {
        // Skipping the next instruction tells the virtual code that the transfer is complete;
        // otherwise it falls through and issues the block again.
        r->ret += vcode::kSkipLen;
        return;
    }
    // Done between two issues, when the block already holds the progress made.
    if (gmpcb.dsp[2]) {
        mon::dar();
        snu();
    }
}

}  // extern "C"
