// The shared buffer pool: the frame hash table with its lock-free lookup, the choice of a buffer to
// reuse, the frame fault, the age ring, busy buffers and the global buffer-pool lock.
#include <cerrno>
#include <csignal>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/sem.h>
#include <unistd.h>
#include "monitor/abort_kinds.h"
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/leave.h"
#include "monitor/pool.h"
#include "monitor/reap.h"
#include "monitor/regs.h"
#include "monitor/signaler.h"
#include "monitor/vregs.h"
#include "monitor/writeback/writeback.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/frame_hash.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/proc_alive.h"

namespace mon {

namespace {
constexpr int kMaxWalk = 1 << 16;   // a chain walk that runs longer met a chain being changed

inline uint16_t ld16(const uint16_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void inc16(uint16_t* p) { __atomic_fetch_add(p, uint16_t(1), __ATOMIC_SEQ_CST); }
inline void dec16(uint16_t* p) { __atomic_fetch_sub(p, uint16_t(1), __ATOMIC_SEQ_CST); }

uint16_t own_pnum() { PIB* p = own_pib(); return p ? p->pnum : 0; }

// One try for a hash entry's spin lock. The entry is named in the line's claim while the holder words
// are not yet stored, so that the lock of a process killed in between is still found to be its. The
// claim needs no fence of its own: the locked exchange after it orders it before the take.
bool spin_try(frame_hash_entry* e) {
    PIB* p = own_pib();
    if (p) __atomic_store_n(&p->spin_claim, uint64_t(e), __ATOMIC_RELAXED);
    const bool got = __atomic_exchange_n(&e->spin, uint16_t(1), __ATOMIC_ACQ_REL) == 0;
    if (got) {
        e->holder = gmpcb.pib;
        __atomic_store_n(&e->holder_pid, self_pid(), __ATOMIC_RELEASE);
    }
    if (p) __atomic_store_n(&p->spin_claim, uint64_t(0), __ATOMIC_RELEASE);
    return got;
}

// Sets a buffer's busy byte for this process (true) unless it is set already; the buffer is named in
// the line's claim until busy_pid is stored.
bool busy_try(buffer_header* h) {
    PIB* p = own_pib();
    if (p) __atomic_store_n(&p->busy_claim, uint64_t(h), __ATOMIC_RELAXED);
    const bool got = __atomic_fetch_or(&h->busy, uint8_t(1), __ATOMIC_SEQ_CST) == 0;
    if (got) __atomic_store_n(&h->busy_pid, self_pid(), __ATOMIC_RELEASE);
    if (p) __atomic_store_n(&p->busy_claim, uint64_t(0), __ATOMIC_RELEASE);
    return got;
}

// Takes the spin lock of a hash entry. A lock held by a process that no longer exists is broken (and
// logged as error 26); a lock held by this process itself is left over from a path that was cut short
// and is cleared at once. A live holder is always waited for.
void spin_take(frame_hash_entry* e) {
    for (int tries = 0;; ++tries) {
        if (spin_try(e)) return;
        int32_t hp = __atomic_load_n(&e->holder_pid, __ATOMIC_ACQUIRE);
        // A holder killed between taking the lock and naming itself is found by its line's claim.
        if (hp == 0 && tries % 20 == 19) reap_lines();
        if (hp != 0 && (hp == self_pid() || process_gone(hp))) {
            uint16_t me = own_pnum() ? own_pnum() : 0xFFFF, zero = 0;
            if (__atomic_compare_exchange_n(&e->breaker, &zero, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                if (__atomic_load_n(&e->holder_pid, __ATOMIC_ACQUIRE) == hp && e->breaker == me) {
                    struct { int32_t pid; uint16_t pnum; } rec{hp, me};
                    e->holder = 0;
                    __atomic_store_n(&e->holder_pid, 0, __ATOMIC_RELEASE);
                    // A change cut short leaves the counters apart; the lookups would take the
                    // locked path for ever.
                    __atomic_store_n(&e->chg_copy, __atomic_load_n(&e->chg, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
                    __atomic_store_n(&e->spin, uint16_t(0), __ATOMIC_RELEASE);
                    logerr(q4::kLogBrokenLock, &rec, sizeof rec);
                }
                __atomic_store_n(&e->breaker, uint16_t(0), __ATOMIC_RELEASE);
                continue;
            }
        }
        usleep(50000);
    }
}

void spin_release(frame_hash_entry* e) {
    e->holder = 0;
    __atomic_store_n(&e->holder_pid, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&e->spin, uint16_t(0), __ATOMIC_RELEASE);
}

// Removes h from the chain of e; the caller holds e's spin lock and brackets the change.
void unlink_locked(frame_hash_entry* e, buffer_header* h) {
    if (hdr(e->head) == h) {
        e->head = h->hnext;
        if (e->head) hdr(e->head)->bflags |= q4::kBufChainHead;
    } else {
        buffer_header* p = hdr(e->head);
        for (int n = 0; p && p->hnext != uint64_t(h) && n < kMaxWalk; ++n) p = hdr(p->hnext);
        if (p && p->hnext == uint64_t(h)) p->hnext = h->hnext;
    }
    h->hnext = 0;
    h->bflags &= uint8_t(~q4::kBufChainHead);
}

void link_locked(frame_hash_entry* e, buffer_header* h) {
    if (e->head) hdr(e->head)->bflags &= uint8_t(~q4::kBufChainHead);
    h->hnext = e->head;
    h->bflags |= q4::kBufChainHead;
    __atomic_store_n(&e->head, uint64_t(h), __ATOMIC_RELEASE);
}

buffer_header* locked_find(frame_hash_entry* e, uint32_t key) {
    buffer_header* found = nullptr;
    int n = 0;
    for (buffer_header* h = hdr(e->head); h && n < kMaxWalk; h = hdr(h->hnext), ++n)
        if (h->fid == key) { found = h; break; }
    return found;
}

// A search that found no buffer may have cleared references on its lap (a reader or writer of a
// long chain leaves every buffer referenced): a second lap finds those buffers free, with no wait.
bool g_references_cleared;

// Steps 3 and 4 of the buffer choice. With side effects (second chance, skip countdown) when scan.
bool qualifies(buffer_header* h, bool scan, uint32_t* countdown, uint32_t reload) {
    // The use count last: it is summed over the lines' ledger.
    if (h->exclude || __atomic_load_n(&h->busy, __ATOMIC_ACQUIRE) || use_count(h)) return false;
    if (h->modified | h->lockf | h->referenced | h->wstate) {
        if (h->wstate != q4::kWriteStateNone) return false;
        if (h->modified) {
            if (scan && *countdown > 0 && --*countdown == 0) {
                ws_inc(mcb()->modified_skips);
                *countdown = reload;
            }
            return false;
        }
        if (h->lockf && !h->referenced) return false;
        if (h->referenced) {
            if ((h->bflags & q4::kBufBatch) && !h->lockf) return true;
            if (scan) {
                h->referenced = 0;
                g_references_cleared = true;
            }
            return false;
        }
    }
    return true;
}

void batch_accounting(buffer_header* h) {
    MCB* m = mcb();
    PIB* p = own_pib();
    if (!(p->flags & q4::kPibBatch)) {
        if (m->activity) m->activity--;
        m->batch_budget = m->batch_budget0;
        if (--p->fault_countdown == 0) {
            p->flags |= q4::kPibBatch;
            h->bflags |= q4::kBufBatch;
            p->fault_countdown = int8_t(p->batch_trigger < 0 ? -p->batch_trigger : p->batch_trigger);
        }
        return;
    }
    if (p->batch_trigger == 0 || int32_t(ws(m->batch_budget)) <= 0) {
        p->flags &= uint8_t(~q4::kPibBatch);
        h->bflags &= uint8_t(~q4::kBufBatch);
        p->fault_countdown = int8_t(p->batch_trigger < 0 ? -p->batch_trigger : p->batch_trigger);
        return;
    }
    ws_inc(p->batch_faults);
    set_ws(m->batch_budget, ws(m->batch_budget) - 1);
    uint32_t delay = ws(m->batch_delay_us);
    if (!delay) return;
    bool wait = m->activity >= m->batch_threshold;
    if (p->batch_trigger < 0 && --p->fault_countdown <= 0) wait = true;
    if (!wait) return;
    uint16_t exempt = m->system_frame ? *reinterpret_cast<uint16_t*>(m->system_frame + 0x102) : 0;
    if (exempt != p->pnum) {
        usleep(delay);
        ws_inc(m->batch_delays);
    }
    p->fault_countdown = int8_t(p->batch_trigger < 0 ? -p->batch_trigger : p->batch_trigger);
}
}  // namespace

// Reads frame fid from disk d into h, the buffer placed for it (busy and in its chain). While the read
// runs the process's PIB (p, null outside a process) names the buffer, so that a process that dies
// mid-read leaves a trace. 0, or the failure code of boot_io.
int read_frame(PIB* p, buffer_header* h, uint32_t fid, DCB* d) {
    assert(h && d && __atomic_load_n(&h->busy, __ATOMIC_ACQUIRE));   // placed for the read: busy
    if (p) {
        p->status &= uint8_t(~q4::kPibReadDone);
        p->reading = uint64_t(h);
        ws_inc(p->faults);
    }
    disk_request* q = &gmpcb.req;
    set_ws(q->fid, fid);
    q->status = 0;
    q->dcb = uint64_t(d);
    q->buffer = h->buffer;
    q->header = uint64_t(h);
    q->direction = gmpcb.pib ? gmpcb.pib : 1;
    fid_io(q);
    ws_inc(d->reads);
    const int rc = boot_io(q);
    if (p) p->reading = 0;
    return rc;
}

// A frame fresh from disk: the group and item locks in its trailer belonged to processes of an earlier
// run, so they are cleared; then the buffer is let go to the other processes.
void frame_ready(PIB* p, buffer_header* h) {
    assert(h && __atomic_load_n(&h->busy, __ATOMIC_ACQUIRE));   // only the buffer's filler lets it go
    frame* f = frame_of(h);
    f->t.grp_readlocks = 0;
    f->t.reserved_fad = 0;
    for (auto& w : f->t.grp_lock) w = 0;
    f->t.ilock_incomplete = 1;
    h->referenced = 1;
    h->busy_pid = 0;
    __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
    if (p) p->status |= q4::kPibReadDone;
}

void write_amp() {
    int fd = gmpcb.ftty[1];
    if (fd >= 0) { ssize_t n = write(fd, "&", 1); (void)n; }
}

bool process_gone(int32_t pid) { return pid > 0 && !q4::pid_running(pid); }

namespace {
int32_t g_self_pid;
}
int32_t self_pid() {
    if (!g_self_pid) {
        static bool hooked = false;
        if (!hooked) hooked = pthread_atfork(nullptr, nullptr, [] { g_self_pid = 0; }) == 0;
        g_self_pid = int32_t(getpid());
    }
    return g_self_pid;
}

buffer_header* hash_find_pool_locked(uint32_t fid) {
    const uint32_t key = q4::hw_swap(fid);
    int n = 0;
    for (buffer_header* h = hdr(hash_entry(fid)->head); h && n < 4096; h = hdr(h->hnext), ++n)
        if (h->fid == key) return h;
    return nullptr;
}

frame_hash_entry* hash_entry(uint32_t fid) {
    MCB* m = mcb();
    return reinterpret_cast<frame_hash_entry*>(m->hash_table) + (fid & ws(m->hash_mask));
}

// The locked search of a lookup that met a chain being changed.
buffer_header* hash_lookup_locked(uint32_t fid) {
    assert(mcb()->hash_table);
    frame_hash_entry* e = hash_entry(fid);
    spin_take(e);
    buffer_header* f = locked_find(e, q4::hw_swap(fid));
    if (f) use_add(f, 1);
    spin_release(e);
    return f;
}

void buf_give_back(buffer_header* h) {
    assert(h);
    if (h->fid) {
        frame_hash_entry* e = hash_entry(ws(h->fid));
        spin_take(e);
        inc16(&e->chg);
        unlink_locked(e, h);
        h->fid = 0;
        inc16(&e->chg_copy);
        spin_release(e);
    }
    h->busy_pid = 0;
    __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
}

buffer_header* buf_search(uint32_t fid, int* outcome) {
    MCB* m = mcb();
    PIB* p = own_pib();
    const bool batch = p->flags & q4::kPibBatch;
    ws_inc(m->buf_searches);
    g_references_cleared = false;
    buffer_header* oldest = hdr(m->age_oldest);
    buffer_header* middle = hdr(m->age_middle);
    buffer_header* start = hdr(batch ? m->batch_hand : m->hand);
    if (!start || (batch && start == middle)) start = oldest;
    const uint32_t reload = ws(m->write_queue);
    uint32_t countdown = reload;
    set_ws(gmpcb.skip_countdown, countdown);
    const uint32_t limit = ws(m->ring_count) + 2;
    buffer_header* h = start;
    for (uint32_t steps = 0;; ++steps) {
        h = hdr(h->newer);
        if (batch && h == middle) h = oldest;
        if (h == start || steps > limit) {
            if (m->pause_state == 1) m->pause_state = 2;
            ws_inc(m->search_fails);
            *outcome = BS_NONE;
            return nullptr;
        }
        if (!qualifies(h, true, &countdown, reload)) continue;
        if (batch) h->bflags |= q4::kBufBatch; else h->bflags &= uint8_t(~q4::kBufBatch);
        (batch ? m->batch_hand : m->hand) = uint64_t(h);

        frame_hash_entry* oe = h->fid ? hash_entry(ws(h->fid)) : nullptr;
        if (oe) {
            if (!spin_try(oe)) continue;
            inc16(&oe->chg);
            if (!qualifies(h, false, nullptr, 0) || hash_entry(ws(h->fid)) != oe) {
                dec16(&oe->chg);
                spin_release(oe);
                ws_inc(m->lost_races);
                continue;
            }
        }
        if (!busy_try(h)) {
            if (oe) { dec16(&oe->chg); spin_release(oe); }
            ws_inc(m->lost_races);
            continue;
        }
        if (oe) {
            unlink_locked(oe, h);
            h->fid = 0;
            inc16(&oe->chg_copy);
            spin_release(oe);
        } else if (h->lockf || h->fid || use_count(h)) {
            h->busy_pid = 0;
            __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
            ws_inc(m->lost_races);
            continue;
        }
        if (fid == 0) {
            h->lockf |= q4::kLockPrivate;
            h->busy_pid = 0;
            __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
            *outcome = BS_OK;
            return h;
        }
        // Place the new FID: under its entry's lock the chain cannot change, so a frame read by
        // another process meanwhile is found here for certain.
        frame_hash_entry* e = hash_entry(fid);
        spin_take(e);
        if (locked_find(e, q4::hw_swap(fid))) {
            spin_release(e);
            ws_inc(m->found_by_other);
            h->busy_pid = 0;
            __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
            *outcome = BS_OTHER;
            return nullptr;
        }
        inc16(&e->chg);
        h->fid = q4::hw_swap(fid);
        link_locked(e, h);
        inc16(&e->chg_copy);
        spin_release(e);
        *outcome = BS_OK;
        return h;
    }
}

void ageq_top(buffer_header* h) {
    assert(h && h->newer && h->older);   // a buffer of the age ring
    MCB* m = mcb();
    if (uint64_t(h) == m->age_newest) return;
    if (uint64_t(h) == m->age_oldest) {
        m->age_oldest = h->newer;
        m->age_newest = uint64_t(h);
    } else {
        if (uint64_t(h) == m->age_middle) m->age_middle = h->newer;
        hdr(h->older)->newer = h->newer;
        hdr(h->newer)->older = h->older;
        buffer_header* n = hdr(m->age_newest);
        buffer_header* o = hdr(n->newer);   // the oldest follows the newest in the ring
        h->older = uint64_t(n);
        h->newer = uint64_t(o);
        n->newer = uint64_t(h);
        o->older = uint64_t(h);
        m->age_newest = uint64_t(h);
    }
    m->age_middle = hdr(m->age_middle)->newer;
}

void hash_link(buffer_header* h) {
    uint32_t fid = ws(gmpcb.fid_work);
    frame_hash_entry* e = hash_entry(fid);
    h->fid = q4::hw_swap(fid);
    link_locked(e, h);
}

int wait_busy(buffer_header* h) {
    assert(h);
    for (int tries = 0;; ++tries) {
        if (!__atomic_load_n(&h->busy, __ATOMIC_ACQUIRE)) return 0;
        // A busy buffer is taken over only when the process that set busy is gone (or is this one,
        // left over from a path that was cut short); a live holder is waited for however long.
        const int32_t bp = __atomic_load_n(&h->busy_pid, __ATOMIC_ACQUIRE);
        if (bp != 0 && (bp == self_pid() || process_gone(bp))) {
            // Its reader is gone: what the buffer holds is no frame of the FID it is labelled with,
            // so it leaves the chain (the next lookup reads the frame again) and goes back to the pool.
            // A writer's claim keeps its frame, to be written again.
            if (h->wstate != q4::kWriteStateNone || h->modified) {
                h->modified = 1;
                h->wstate = q4::kWriteStateNone;
                h->busy_pid = 0;
                __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
            } else {
                buf_give_back(h);
            }
            return 1;
        }
        if (bp == 0 && tries % 20 == 19) reap_lines();
        if (tries % 200 == 199) write_amp();
        end_if_asked();
        usleep(50000);
    }
}

void restart_point() {
    addr_reg* r1 = reg(1);
    if (!(r1->flags & q4::kRegAttached) || (gmpcb.dsp[1] & q4::kD1Reload)) return;
    uint16_t off = instr_offset(*vret_slot());
    pcb()->slot[1].disp = int16_t(off);
    r1->addr = (r1->addr & ~uint64_t(0xFFF)) | off;
}

// Every buffer is in use or modified: the flushers are asked to write, and this process runs a
// write-back pass itself, so that the wait ends without waiting for the next periodic flush; then a
// pause before the next search, unless the process's own pass completed and the round before did
// not skip its pause: the buffers it wrote are free now (a writer of a chain longer than the pool
// meets this every pool's worth of frames, and a pause each time cost it most of its time).
namespace {
// How long a frame fault waits for a free buffer before it gives up with "pool full".
constexpr int kPoolFullSeconds = 20;

// A wait for a free buffer: the deadline once it started, 0 while none runs.
struct pool_wait {
    time_t deadline = 0;
    int seconds = kPoolFullSeconds;
    bool unpaused = false;   // the last round searched again at once after its own pass
    // The process's own pass did not reach the disk (a full file system, a failing disk): no buffer
    // comes free by waiting, so the wait ends at once rather than hold its caller for its bound.
    bool unwritable = false;
};

void no_free_buffer(pool_wait* w) {
    end_if_asked();
    MCB* m = mcb();
    // Buffers pinned by processes that are gone come back first.
    if (reap_lines()) return;
    set_ws(m->bufs_available, 0);
    if (m->signaler_pid != 0 && ws(m->flush_request) == 0 && send_msg(20, 0, 0) == 0)
        set_ws(m->flush_request, uint32_t(time(nullptr)));
    const bool paused = m->pause_state != 0;
    const bool written = !paused && writeback_pass() == 0;
    w->unwritable = !paused && !written;
    w->unpaused = written && !w->unpaused;
    if (!w->unpaused) usleep(50000);
}

// Whether a search that found no buffer cleared references on its lap, so that another lap may find
// a buffer at once: one such lap between two waits (*lapped), so that processes that reference every
// buffer again meanwhile cannot keep a faulting process from its wait and its bound.
bool second_lap(bool* lapped) {
    const bool again = !*lapped && g_references_cleared;
    *lapped = again;
    return again;
}

// One more round of a wait for a free buffer: false once the wait has lasted past its bound, which is
// then logged as "pool full".
bool pool_wait_more(pool_wait* w, uint32_t fid) {
    const time_t now = time(nullptr);
    if (!w->deadline) w->deadline = now + w->seconds;
    if (now < w->deadline && !w->unwritable) {
        no_free_buffer(w);
        return true;
    }
    if (w->seconds < kPoolFullSeconds) return false;   // a caller that gives back and asks again
    struct { char text[12]; uint32_t fid; } rec{"pool full", fid};
    logerr(q4::kLogPoolFull, &rec, sizeof rec);
    return false;
}
}  // namespace

void ffault(uint32_t fid) {
    MCB* m = mcb();
    PIB* p = own_pib();
    buffer_header* h;
    pool_wait w;
    bool lapped = false;
    for (;;) {
        set_ws(gmpcb.search_fid, fid);
        int oc;
        h = buf_search(fid, &oc);
        if (oc == BS_OTHER) {
            restart_point();
            snu();
        }
        if (h) break;
        if (second_lap(&lapped)) continue;
        // No buffer came free for too long: the instruction fails as one whose frame cannot be had.
        // Not so the process's own control block at its dispatch: the abort needs that very frame,
        // and the process would fault on it again for ever (a full pool that no pass can write
        // held a log-on unanswered); the process ends instead.
        if (!pool_wait_more(&w, fid)) {
            if (gmpcb.dsp[1] & q4::kD1PcbAttach) halt(kHaltNoControlBlock);
            abort_code(abort_kind::err8);
        }
    }
    m->bufs_available = m->flush_period;
    DCB* d = find_disk(fid);
    if (!d) {
        buf_give_back(h);
        abort_code(abort_kind::err8);
    }
    const int rc = read_frame(p, h, fid, d);
    if (rc) {
        // The machine keeps a record of the failed transfer (disk, FID, direction) for whoever looks
        // after this process has gone; the read itself is fatal.
        tape::hd_err(&gmpcb.req, d);
        buf_give_back(h);
        io_fatal(&gmpcb.req, rc);
    }
    frame_ready(p, h);
    batch_accounting(h);
    if ((reg(0)->flags & q4::kRegAttached) && ((p->event & q4::kPibEventMask) || gmpcb.dsp[2]))
        dar();
    else
        restart_point();
    snu();
}


namespace {
void pool_lock_taken(MCB* m, mcb_sysSem& s) {
    __atomic_store_n(&m->pool_lock_pid, self_pid(), __ATOMIC_RELEASE);
    s.owner = gmpcb.pib;
}

// A waiter for the buffer-pool lock looks at its holder every second: a holder that is gone (or this
// very process, on a path cut short) has its lock broken. A holder not yet named (killed between the
// count and the pid) is broken only after it stays unnamed for 10 s.
void pool_lock_check(MCB* m, int* unnamed) {
    const int32_t hp = __atomic_load_n(&m->pool_lock_pid, __ATOMIC_ACQUIRE);
    if (hp != 0) {
        *unnamed = 0;
        if (hp == self_pid() || process_gone(hp)) pool_lock_break(hp);
        return;
    }
    if (__atomic_load_n(&m->syssem[3].count, __ATOMIC_ACQUIRE) < 0) { *unnamed = 0; return; }
    if (++*unnamed >= 10) {
        *unnamed = 0;
        pool_lock_break(0);
    }
}
}  // namespace

void pool_lock_break(int32_t holder) {
    MCB* m = mcb();
    int32_t cur = holder;
    if (!__atomic_compare_exchange_n(&m->pool_lock_pid, &cur, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    struct { int32_t pid; uint16_t pnum; } rec{holder, own_pnum()};
    logerr(q4::kLogBrokenLock, &rec, sizeof rec);
    enable_sem();
}

}  // namespace mon

using namespace mon;

extern "C" void disable_sem(void) {
    MCB* m = mcb();
    mcb_sysSem& s = m->syssem[3];
    int unnamed = 0;
    for (;;) {
        if (__atomic_add_fetch(&s.count, 1, __ATOMIC_SEQ_CST) == 0) { pool_lock_taken(m, s); return; }
        sembuf up{3, 1, SEM_UNDO};
        while (semop(m->semid, &up, 1) < 0 && errno == EINTR) {}
        s.waiting = 1;
        if (__atomic_add_fetch(&s.count, 1, __ATOMIC_SEQ_CST) == 0) { pool_lock_taken(m, s); return; }
        sembuf wait0{3, 0, 0};
        const timespec second{1, 0};
        while (semtimedop(m->semid, &wait0, 1, &second) < 0) {
            if (errno == EAGAIN) pool_lock_check(m, &unnamed);
            else if (errno != EINTR) break;
        }
        ws_inc(m->lock_waits);
    }
}

// The run-without-locking switch never skips this lock: its holder may be a live process in the
// middle of a change of the pool.
extern "C" void enable_sem(void) {
    MCB* m = mcb();
    mcb_sysSem& s = m->syssem[3];
    s.owner = 0;
    __atomic_store_n(&m->pool_lock_pid, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&s.count, -1, __ATOMIC_SEQ_CST);
    if (s.waiting) {
        s.waiting = 0;
        while (semctl(m->semid, 3, SETVAL, 0) < 0 && errno == EINTR) {}
    }
}

namespace mon {

namespace {

// read_in and fresh_in: a frame found in the pool is taken as it is; otherwise a buffer is placed for
// it and filled from disk, or cleared when the caller is about to overwrite the whole frame.
buffer_header* bring_in(uint32_t fid, int* rc, bool fresh, int seconds) {
    assert(rc);
    PIB* p = own_pib();
    *rc = 0;
    pool_wait w;
    bool lapped = false;
    if (seconds > 0 && seconds < kPoolFullSeconds) w.seconds = seconds;
    for (;;) {
        buffer_header* h = hash_lookup(fid);
        if (h) {
            if (!__atomic_load_n(&h->busy, __ATOMIC_ACQUIRE)) return h;
            use_add(h, -1);
            wait_busy(h);
            continue;
        }
        DCB* d = find_disk(fid);
        if (!d) { *rc = -1; return nullptr; }
        int oc;
        h = buf_search(fid, &oc);
        if (!h) {
            if (oc == BS_NONE && second_lap(&lapped)) continue;
            if (oc == BS_NONE && !pool_wait_more(&w, fid)) {
                *rc = kPoolFull;
                return nullptr;
            }
            continue;
        }
        const int r = fresh ? 0 : read_frame(p, h, fid, d);
        if (r) {
            buf_give_back(h);
            logerr(r, &gmpcb.req, sizeof gmpcb.req);
            *rc = r;
            return nullptr;
        }
        if (fresh) std::memset(frame_of(h), 0, sizeof(frame));
        use_add(h, 1);   // ours before any other process may take the buffer
        frame_ready(p, h);
        return h;
    }
}

}  // namespace

buffer_header* read_in(uint32_t fid, int* rc) { return bring_in(fid, rc, false, 0); }
buffer_header* fresh_in(uint32_t fid, int* rc) { return bring_in(fid, rc, true, 0); }
buffer_header* bring_in_within(uint32_t fid, int* rc, bool fresh, int seconds) {
    return bring_in(fid, rc, fresh, seconds);
}

}  // namespace mon
