// Owners of the locks whose bits name no holder: the memory locks and write holds the lock doors
// set on a buffer (recorded in the buffer header's owner words), and the machine-wide word-lock
// latch MCB::pib_lock (whose value is its holder's mark). A line whose process is gone gets them
// back through lock_holds_give_back; a live holder's are never touched.
//
// Contract: an owner word names one line only while that line alone set the bits it covers; a second
// line, or bits already set by a path that keeps no record (the debugger's traps, the log-on's and the
// key map's resident frames), turn it into kLockOwnerUnknown, which nothing takes back. A record
// counts only for the FID it was made for, so a buffer that holds another frame since has none.
#include <cstdint>
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/lock_core.h"
#include "monitor/locks.h"
#include "q4/buffer.h"
#include "q4/errlog_rec.h"
#include "q4/mcb.h"
#include "q4/pib.h"

namespace mon {

namespace {

// The record of the buffer's present frame: one made for an earlier frame is dropped first.
void record_for_frame(buffer_header* h) {
    const uint32_t fid = __atomic_load_n(&h->fid, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&h->owner_fid, __ATOMIC_ACQUIRE) == fid) return;
    __atomic_store_n(&h->mlock_owner, uint16_t(0), __ATOMIC_RELEASE);
    __atomic_store_n(&h->hold_owner, uint16_t(0), __ATOMIC_RELEASE);
    __atomic_store_n(&h->mlock_bits, uint8_t(0), __ATOMIC_RELEASE);
    __atomic_store_n(&h->owner_fid, fid, __ATOMIC_RELEASE);
}

// Names the caller in an owner word: a free word becomes its own, any other holder makes it shared.
void claim(uint16_t* w, bool bits_were_set) {
    const uint16_t me = latch_mark();
    uint16_t cur = 0;
    if (me == kLatchNoLine) {
        __atomic_store_n(w, q4::kLockOwnerUnknown, __ATOMIC_RELEASE);
        return;
    }
    if (!bits_were_set && __atomic_compare_exchange_n(w, &cur, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    cur = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if (cur != me) __atomic_store_n(w, q4::kLockOwnerUnknown, __ATOMIC_RELEASE);
}

bool recorded_for(const buffer_header* h) {
    return h->fid && __atomic_load_n(&h->owner_fid, __ATOMIC_ACQUIRE) == __atomic_load_n(&h->fid, __ATOMIC_ACQUIRE);
}

// The gone line's memory locks and write hold on one buffer. A hold ends as when the flushers are to
// write it: the frame keeps what the holder changed and is written later.
void give_back_holds(buffer_header* h, uint16_t mark) {
    if (!recorded_for(h)) return;
    uint16_t cur = mark;
    const uint8_t bits = __atomic_load_n(&h->mlock_bits, __ATOMIC_ACQUIRE);
    if (__atomic_compare_exchange_n(&h->mlock_owner, &cur, uint16_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        __atomic_fetch_and(&h->lockf, uint8_t(~bits), __ATOMIC_SEQ_CST);
        __atomic_fetch_and(&h->mlock_bits, uint8_t(~bits), __ATOMIC_SEQ_CST);
    }
    cur = mark;
    if (!__atomic_compare_exchange_n(&h->hold_owner, &cur, uint16_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    if (!(__atomic_load_n(&h->lockf, __ATOMIC_ACQUIRE) & q4::kLockWriteHold)) return;
    // No writer touches a held buffer: the state is settled before the bit lets them in.
    if (h->wstate == q4::kWriteStateHeld) {
        h->modified = 1;
        h->wstate = q4::kWriteStateNone;
    }
    __atomic_fetch_and(&h->lockf, uint8_t(~q4::kLockWriteHold), __ATOMIC_SEQ_CST);
}

}  // namespace

void mlock_record(buffer_header* h, uint8_t bits, uint8_t were_set) {
    record_for_frame(h);
    claim(&h->mlock_owner, (were_set & bits) != 0 && h->mlock_owner != latch_mark());
    __atomic_fetch_or(&h->mlock_bits, bits, __ATOMIC_SEQ_CST);
}

void mlock_unrecord(buffer_header* h, uint8_t bits) {
    if (!recorded_for(h)) return;
    const uint8_t left = __atomic_and_fetch(&h->mlock_bits, uint8_t(~bits), __ATOMIC_SEQ_CST);
    if (left == 0) __atomic_store_n(&h->mlock_owner, uint16_t(0), __ATOMIC_RELEASE);
}

void hold_record(buffer_header* h, bool was_set) {
    record_for_frame(h);
    claim(&h->hold_owner, was_set && h->hold_owner != latch_mark());
}

void hold_unrecord(buffer_header* h) {
    if (recorded_for(h)) __atomic_store_n(&h->hold_owner, uint16_t(0), __ATOMIC_RELEASE);
}

bool word_latch_try() {
    uint32_t* l = &mcb()->pib_lock;
    const uint32_t me = latch_mark();
    uint32_t cur = 0;
    if (__atomic_compare_exchange_n(l, &cur, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    // A path of this process cut short (an abort between take and give) left it: it is still ours.
    if (cur == me && me != kLatchNoLine) return true;
    if (cur == 0 || cur >= kLatchNoLine || !holder_gone(pib_at(int(cur) - 1))) return false;
    struct { int32_t pid; uint16_t pnum; } rec{pib_at(int(cur) - 1)->pid, uint16_t(me)};
    if (!__atomic_compare_exchange_n(l, &cur, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return false;
    logerr(q4::kLogBrokenLock, &rec, sizeof rec);
    return true;
}

void word_latch_free() { __atomic_store_n(&mcb()->pib_lock, uint32_t(0), __ATOMIC_RELEASE); }

}  // namespace mon

using namespace mon;

extern "C" int lock_holds_give_back(int pib) {
    MCB* m = mcb();
    if (pib < 0 || pib >= m->npibs || !m->pib_table) return -1;
    const uint16_t mark = (reinterpret_cast<PIB*>(m->pib_table) + pib)->pnum;
    if (mark == 0) return 0;
    uint32_t cur = mark;
    __atomic_compare_exchange_n(&m->pib_lock, &cur, uint32_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    const uint64_t n = ws(m->nheaders);
    for (uint64_t i = 0; i < n; ++i) give_back_holds(hdr(m->headers + i * sizeof(buffer_header)), mark);
    return 0;
}
