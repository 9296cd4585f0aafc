// Group locks: read, read-with-intent and update locks on a group of a hashed file, kept in the
// trailer of the group's first frame and remembered per process in its local lock table, so that a
// process's locks can be found and released by level, at its exit, or after it died.
//
// Invariants: the read count changes only by locked increment and decrement; the update and intent
// holders only under the group latch (0xFB0, taken by exchange and never waited for); header bit 2
// stays set while any group lock exists, which keeps the buffer out of replacement. No request waits.
//
// Turns: a refused read request leaves its line in the waiting-reader word (0xFAE), and a new update
// request is refused while it is there, so that writers who keep a group busy let a reader in as
// soon as the update holder lets go; every read unlock clears the word. A mark of a line that is
// gone, or one that stayed unchanged longer than a reader ever waits for its turn, is cleared.
#include <cstdint>
#include <cstring>
#include <time.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "monitor/lock_core.h"
#include "monitor/locks.h"
#include "monitor/pool.h"
#include "monitor/reclaim.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/lock_records.h"
#include "q4/mcb.h"
#include "q4/pib.h"

namespace mon {

namespace {

inline uint16_t ld16(uint16_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void st16(uint16_t* p, uint16_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline bool take_latch(uint16_t* p) { return latch_try(p); }

// The group-lock fields of a first frame's trailer.
struct glf {
    uint16_t* readers;    // 0xFA0
    uint8_t* upd_level;   // 0xFA3
    uint16_t* waiting;    // 0xFAE
    uint16_t* latch;      // 0xFB0
    uint16_t* updater;    // 0xFB2
    uint16_t* intent;     // 0xFB4
};
glf fields(buffer_header* h) {
    frame_trailer& t = frame_of(h)->t;
    return {&t.grp_readlocks, &t.upd_level, &t.grp_lock[0], &t.grp_lock[1], &t.grp_lock[2], &t.grp_lock[3]};
}

void set_grouped(buffer_header* h) { __atomic_fetch_or(&h->lockf, q4::kLockGroup, __ATOMIC_SEQ_CST); }
void clear_grouped(buffer_header* h) {
    __atomic_fetch_and(&h->lockf, uint8_t(~q4::kLockGroup), __ATOMIC_SEQ_CST);
}

// Takes a block from the free list, carving a new private buffer into blocks when the list is empty.
// The latch is held only for a few stores; it is taken over only from a holder that is gone.
void free_list_latch() {
    while (!take_latch(&mcb()->gl_free_latch)) usleep(1000);
}

gl_block* new_block() {
    MCB* m = mcb();
    free_list_latch();
    if (!m->gl_free) {
        buffer_header* h;
        for (;;) {
            int oc;
            h = buf_search(0, &oc);
            if (h) break;
            usleep(50000);   // no buffer at this moment: wait for one as the frame fault does
        }
        uint8_t* b = buf_of(h);
        std::memset(b, 0, q4::kFrameData);
        for (int i = 0; i < q4::kGlBlocksPerBuffer; ++i) {
            gl_block* k = reinterpret_cast<gl_block*>(b + i * sizeof(gl_block));
            k->next = i + 1 < q4::kGlBlocksPerBuffer ? uint64_t(k + 1) : 0;
        }
        m->gl_free = uint64_t(b);
    }
    gl_block* k = reinterpret_cast<gl_block*>(m->gl_free);
    m->gl_free = k->next;
    k->next = 0;
    st16(&m->gl_free_latch, 0);
    return k;
}

}  // namespace

PIB* pib_at(int index) {
    MCB* m = mcb();
    if (index < 0) return own_pib();
    if (index >= m->npibs || !m->pib_table) return nullptr;
    return reinterpret_cast<PIB*>(m->pib_table) + index;
}

// A process whose locks may be released by another: it has left its slot or no longer exists. A line
// kept for a gone process's transaction counts as gone for every word, latch and group lock; only its
// item locks stay, for the image to release (see release_target, reap_dead).
bool holder_gone(PIB* p) {
    if (!p || p == own_pib()) return false;
    const int32_t pid = __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE);
    return pid == 0 || pid == q4::kPidTxKept || line_process_gone(p);
}

bool line_kept(const PIB* p) { return p && __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE) == q4::kPidTxKept; }

// Lock holder words hold line + 1; a line whose process is gone is taken back whole, the locks of a
// line left without a process are released (the line held meanwhile: a log-on may take it at any time).
bool reap_line(uint16_t pnum) {
    if (pnum == 0) return false;
    PIB* p = pib_at(pnum - 1);
    if (!holder_gone(p)) return false;
    return line_reclaim(pnum - 1) || free_line_locks_release(pnum - 1);
}

// Releases the locks of every process that is gone and still holds some; true when there was one.
bool reap_dead() {
    MCB* m = mcb();
    bool any = lines_reclaim() > 0;
    // A line still gone is being taken back by another process, which releases its locks.
    for (int i = 0; i < m->npibs && m->pib_table; ++i) {
        PIB* p = reinterpret_cast<PIB*>(m->pib_table) + i;
        if ((p->gl_table || p->il_chain) && __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE) == 0)
            any |= free_line_locks_release(i);
    }
    return any;
}

void gl_ins_local(PIB* p, buffer_header* h, uint8_t level, uint32_t stamp) {
    gl_block* last = nullptr;
    for (gl_block* k = reinterpret_cast<gl_block*>(p->gl_table); k; k = reinterpret_cast<gl_block*>(k->next)) {
        for (gl_slot& s : k->slot) {
            if (s.header) continue;
            set_ws(s.stamp, stamp);
            s.level = level;
            __atomic_store_n(&s.header, uint64_t(h), __ATOMIC_RELEASE);
            return;
        }
        last = k;
    }
    gl_block* k = new_block();
    k->slot[0].header = uint64_t(h);
    set_ws(k->slot[0].stamp, stamp);
    k->slot[0].level = level;
    if (last) __atomic_store_n(&last->next, uint64_t(k), __ATOMIC_RELEASE);
    else __atomic_store_n(&p->gl_table, uint64_t(k), __ATOMIC_RELEASE);
}

bool gl_rel_local(PIB* p, buffer_header* h, uint8_t level) {
    for (gl_block* k = reinterpret_cast<gl_block*>(p->gl_table); k; k = reinterpret_cast<gl_block*>(k->next))
        for (gl_slot& s : k->slot)
            if (s.header == uint64_t(h) && s.level == level) {
                __atomic_store_n(&s.header, uint64_t(0), __ATOMIC_RELEASE);
                return true;
            }
    return false;
}

// The group's update sequence (locks.h): odd and new from a grant of the update lock, even again at
// its release. Only the update holder stores it, so plain stores suffice; x86 keeps them in order with
// the holder's changes to the frames.
void seq_begin(buffer_header* h) {
    const uint16_t s = __atomic_load_n(&h->update_seq, __ATOMIC_RELAXED);
    __atomic_store_n(&h->update_seq, uint16_t(s + ((s & 1) ? 2 : 1)), __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
void seq_end(buffer_header* h) {
    const uint16_t s = __atomic_load_n(&h->update_seq, __ATOMIC_RELAXED);
    if (s & 1) __atomic_store_n(&h->update_seq, uint16_t(s + 1), __ATOMIC_RELEASE);
}
int update_granted(buffer_header* h, bool mark) {
    if (mark) seq_begin(h);
    return GL_GRANTED;
}

// A read lock (with or without intent) counted in the group: recorded in the own table.
int read_granted(buffer_header* h, int level, uint32_t stamp) {
    set_grouped(h);
    gl_ins_local(own_pib(), h, uint8_t(level & 0x0F), stamp);
    return GL_GRANTED;
}

// A refused reader asks for its turn: no new update lock is granted until a read unlock.
int reader_refused(const glf& g) {
    const uint16_t me = own_pib()->pnum;
    if (ld16(g.waiting) != me) st16(g.waiting, me);
    return GL_REFUSED;
}

int grp_lock_r(buffer_header* h, int level, uint32_t stamp) {
    glf g = fields(h);
    for (int pass = 0; pass < 2; ++pass) {
        const uint16_t u = ld16(g.updater);
        if (u) {
            if (pass == 0 && reap_line(u)) continue;
            return reader_refused(g);
        }
        __atomic_fetch_add(g.readers, uint16_t(1), __ATOMIC_SEQ_CST);
        if (ld16(g.updater)) {
            __atomic_fetch_sub(g.readers, uint16_t(1), __ATOMIC_SEQ_CST);
            return reader_refused(g);
        }
        return read_granted(h, level, stamp);
    }
    return GL_REFUSED;
}

// How long a reader's mark may stand unchanged before a writer takes it for a reader that went away:
// a waiting reader asks again within a few milliseconds and is let in at once.
constexpr uint64_t kReaderTurnNs = 20'000'000;

uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// The mark this process last saw standing in a group's waiting-reader word, and since when.
struct seen_mark {
    buffer_header* h;
    uint16_t who;
    uint64_t since;
};
seen_mark g_seen;

// How long a mark stands before a writer asks whether its reader's process still runs (a look at the
// process table, too dear for every request of a busy group): a reader's turn is over within it.
constexpr uint64_t kReaderAliveCheckNs = 1'000'000;

// Whether a reader waits for its turn on the group: a new update request then stands back.
bool reader_waiting(const glf& g, buffer_header* h, uint16_t me) {
    uint16_t w = ld16(g.waiting);
    if (w == 0 || w == me) {
        if (g_seen.h == h) g_seen = seen_mark{};
        return false;
    }
    const uint64_t now = now_ns();
    // A freed line is seen in its PIB at no cost; whether a live line's process still runs, only later.
    PIB* reader = pib_at(w - 1);
    const bool freed = !reader || __atomic_load_n(&reader->pid, __ATOMIC_ACQUIRE) == 0;
    if (!freed && (g_seen.h != h || g_seen.who != w)) {
        g_seen = seen_mark{h, w, now};
        return true;
    }
    const uint64_t stood = now - g_seen.since;
    if (!freed && (stood < kReaderAliveCheckNs || (stood < kReaderTurnNs && !holder_gone(reader)))) return true;
    __atomic_compare_exchange_n(g.waiting, &w, uint16_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    g_seen = seen_mark{};
    return false;
}

int grp_lock_ri(buffer_header* h, int level, uint32_t stamp) {
    glf g = fields(h);
    const uint16_t me = own_pib()->pnum;
    for (int pass = 0; pass < 2; ++pass) {
        if (!take_latch(g.latch)) return GL_REFUSED;
        const uint16_t u = ld16(g.updater), i = ld16(g.intent);
        if (u || i) {
            st16(g.latch, 0);
            if (pass == 0 && (reap_line(u) || (i != me && reap_line(i)))) continue;
            return GL_REFUSED;
        }
        st16(g.intent, me);
        __atomic_fetch_add(g.readers, uint16_t(1), __ATOMIC_SEQ_CST);
        st16(g.latch, 0);
        return read_granted(h, level, stamp);
    }
    return GL_REFUSED;
}

namespace {
// The update lock; mark: the grant makes the update sequence odd at once (otherwise the holder does,
// through gl_update_begins, before it changes a frame).
int update_lock(buffer_header* h, int level, uint32_t stamp, bool mark) {
    glf g = fields(h);
    PIB* p = own_pib();
    const uint16_t me = p->pnum;
    level &= 0x0F;
    if (!take_latch(g.latch)) return GL_REFUSED;
    const uint16_t u = ld16(g.updater);
    if (!u && reader_waiting(g, h, me)) {
        st16(g.latch, 0);
        return GL_REFUSED;
    }
    if (!u) {
        st16(g.updater, me);
        *g.upd_level = uint8_t(level);
        st16(g.latch, 0);
        gl_ins_local(p, h, uint8_t(level | q4::kGlUpdate), stamp);
        set_grouped(h);
    } else {
        st16(g.latch, 0);
        if (u != me || *g.upd_level != level) {
            // A holder that died leaves its update lock behind: release it, and ask again.
            if (u != me && reap_line(u)) return update_lock(h, level, stamp, mark);
            return GL_REFUSED;
        }
    }
    if (ld16(g.readers) == 0) return update_granted(h, mark);
    if (gl_rel_local(p, h, uint8_t(level)) &&
        __atomic_sub_fetch(g.readers, uint16_t(1), __ATOMIC_SEQ_CST) == 0)
        return update_granted(h, mark);
    // Readers remain; those of processes that are gone are released, the rest are waited for by the
    // caller's repeated request (the pending holder keeps new readers out meanwhile).
    if (reap_dead() && ld16(g.readers) == 0) return update_granted(h, mark);
    return GL_REFUSED;
}
}  // namespace

int grp_lock_u(buffer_header* h, int level, uint32_t stamp) { return update_lock(h, level, stamp, true); }

void grp_unlock_r(PIB* p, buffer_header* h, int level) {
    if (!gl_rel_local(p, h, uint8_t(level & 0x0F))) return;
    glf g = fields(h);
    uint16_t old = ld16(g.readers), now = 0;
    while (old != 0 && !__atomic_compare_exchange_n(g.readers, &old, uint16_t(old - 1), false,
                                                    __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {}
    if (old) now = uint16_t(old - 1);
    if (old == 0 || (ld16(g.updater) == 0 && now == 0)) clear_grouped(h);
    st16(g.waiting, 0);
    if (ld16(g.intent) == p->pnum) st16(g.intent, 0);
}

void grp_unlock_u(PIB* p, buffer_header* h, int level) {
    glf g = fields(h);
    if (!gl_rel_local(p, h, uint8_t((level & 0x0F) | q4::kGlUpdate)) || ld16(g.updater) != p->pnum) return;
    if (ld16(g.waiting) == 0 && ld16(g.readers) == 0) clear_grouped(h);
    *g.upd_level = 0;
    seq_end(h);
    st16(g.updater, 0);
}

// Releases every slot of the chain (detached from its PIB by the caller) and gives its blocks back.
void gl_release_chain(PIB* p, gl_block* first) {
    gl_block* last = nullptr;
    for (gl_block* k = first; k; k = reinterpret_cast<gl_block*>(k->next)) {
        for (gl_slot& s : k->slot) {
            if (!s.header) continue;
            buffer_header* h = hdr(s.header);
            glf g = fields(h);
            const uint8_t lv = s.level;
            if (lv & q4::kGlUpdate) {
                if (ld16(g.updater) == p->pnum) {
                    *g.upd_level = 0;
                    seq_end(h);
                    st16(g.updater, 0);
                }
            } else {
                uint16_t old = ld16(g.readers);
                while (old != 0 && !__atomic_compare_exchange_n(g.readers, &old, uint16_t(old - 1), false,
                                                                __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {}
                if (ld16(g.intent) == p->pnum) st16(g.intent, 0);
            }
            if (ld16(g.updater) == 0 && ld16(g.readers) == 0) clear_grouped(h);
            s.header = 0;
        }
        last = k;
    }
    if (!last) return;
    MCB* m = mcb();
    free_list_latch();
    last->next = m->gl_free;
    m->gl_free = uint64_t(first);
    st16(&m->gl_free_latch, 0);
}

}  // namespace mon

using namespace mon;

namespace {

// The group's first frame, resident with a use count held for the call; null when it cannot be read.
buffer_header* group_frame(uint32_t fid) {
    if (!fid_legal(int32_t(fid))) return nullptr;
    int rc;
    return read_in(fid, &rc);
}

typedef int (*grp_op)(buffer_header*, int, uint32_t);
int with_group(uint32_t fid, int level, grp_op op) {
    buffer_header* h = group_frame(fid);
    if (!h) return GL_NOFRAME;
    const int r = op(h, level, 0);
    use_add(h, -1);
    return r;
}

int unmarked_lock_u(buffer_header* h, int level, uint32_t stamp) { return update_lock(h, level, stamp, false); }
// Only the update holder moves the sequence; an update already marked keeps its odd value.
int own_update_begins(buffer_header* h, int, uint32_t) {
    if (ld16(fields(h).updater) == own_pib()->pnum && !(__atomic_load_n(&h->update_seq, __ATOMIC_RELAXED) & 1))
        seq_begin(h);
    return GL_GRANTED;
}

int own_unlock_r(buffer_header* h, int level, uint32_t) {
    grp_unlock_r(own_pib(), h, level);
    return GL_GRANTED;
}
int own_unlock_u(buffer_header* h, int level, uint32_t) {
    grp_unlock_u(own_pib(), h, level);
    return GL_GRANTED;
}

}  // namespace

extern "C" {

int gl_lock_r(uint32_t fid, int level) { return with_group(fid, level, grp_lock_r); }
int gl_lock_ri(uint32_t fid, int level) { return with_group(fid, level, grp_lock_ri); }
int gl_lock_u(uint32_t fid, int level) { return with_group(fid, level, grp_lock_u); }
int gl_lock_u_unmarked(uint32_t fid, int level) { return with_group(fid, level, unmarked_lock_u); }
void gl_update_begins(uint32_t fid) { with_group(fid, 0, own_update_begins); }

int gl_unlock_r(uint32_t fid, int level) { return with_group(fid, level, own_unlock_r); }
int gl_unlock_u(uint32_t fid, int level) { return with_group(fid, level, own_unlock_u); }

void gl_ask_turn(buffer_header* h) { reader_refused(fields(h)); }

void gl_turn_done(buffer_header* h) {
    uint16_t me = own_pib()->pnum;
    __atomic_compare_exchange_n(fields(h).waiting, &me, uint16_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

int gl_local_info(int pib, int n, gl_report* out) {
    PIB* p = pib_at(pib);
    if (!p) return 0;
    int seen = 0;
    for (gl_block* k = reinterpret_cast<gl_block*>(p->gl_table); k; k = reinterpret_cast<gl_block*>(k->next))
        for (gl_slot& s : k->slot) {
            if (!s.header) continue;
            if (n == 0) return 1;
            if (++seen != n) continue;
            buffer_header* h = hdr(s.header);
            glf g = fields(h);
            out->fid = ws(h->fid);
            out->stamp = ws(s.stamp);
            out->level = s.level & 0x0F;
            out->kind = !(s.level & q4::kGlUpdate) ? 0 : (ld16(g.readers) == 0 && ld16(g.waiting) == 0) ? 1 : 2;
            return 1;
        }
    return 0;
}

int lock_release_groups(int pib) {
    if (pib < 0) return -1;
    PIB* p = pib_at(pib);
    if (!p) return -1;
    gl_block* chain = reinterpret_cast<gl_block*>(__atomic_exchange_n(&p->gl_table, uint64_t(0), __ATOMIC_ACQ_REL));
    if (chain) gl_release_chain(p, chain);
    return 0;
}

int lock_release_process(int pib) {
    if (lock_release_groups(pib) < 0) return -1;
    il_release_all(pib_at(pib));
    return 0;
}

}  // extern "C"
