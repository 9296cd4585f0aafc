// Lines of processes that are gone: a process killed anywhere (kill -9, a crash) leaves its line's pid,
// its group and item locks, the use counts and busy bytes of the buffers it held, and perhaps a spin
// lock, a latch or the buffer-pool lock, and the pool queues it held. line_reclaim gives all of it
// back and frees the line; it runs when a log-on looks for a line, when a wait meets a holder that
// is gone, and on the signaler's rounds.
//
// Contract: a line is taken back only when its pid no longer runs or now names a process that started
// after the line's (a reused pid); the taker records the gone pid (PIB reclaim_of), then moves the pid
// word to minus its own pid by exchange, so two takers never give the same counts back twice, and the
// line is free (pid 0) only once everything is given back. A taker that is itself killed half-way
// leaves its mark in the pid word; the next taker finds that process gone and takes the line over from
// it (every give-back step can run twice: each one finds only what is still held). A live process's
// holds are never touched.
//
// A process gone with an open transaction that changed items (PIB tx_pid) keeps its item locks: the
// line is left kept (pid q4::kPidTxKept, counted in MCB tx_kept), neither free nor gone, until the
// image puts the transaction back from the line's file and frees it (vr::txn_settle_line), so
// that no other process changes those items before their earlier texts are back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/lock_core.h"
#include "monitor/locks.h"
#include "monitor/pool.h"
#include "monitor/queue/queue.h"
#include "monitor/reclaim.h"
#include "monitor/vasm.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/frame_hash.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/proc_alive.h"

namespace mon {

void (*reap_before_free_line_release)() = nullptr;

namespace {

PIB* table_pib(int line) {
    MCB* m = mcb();
    if (line < 0 || line >= m->npibs || !m->pib_table) return nullptr;
    return reinterpret_cast<PIB*>(m->pib_table) + line;
}

buffer_header* header_at(uint64_t i) { return hdr(mcb()->headers + i * sizeof(buffer_header)); }

void release_spin(frame_hash_entry* e) {
    e->holder = 0;
    __atomic_store_n(&e->holder_pid, 0, __ATOMIC_RELEASE);
    // A change cut short leaves the counters apart: lookups would take the locked path for ever.
    __atomic_store_n(&e->chg_copy, __atomic_load_n(&e->chg, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
    __atomic_store_n(&e->spin, uint16_t(0), __ATOMIC_RELEASE);
}

// Spin locks of the hash table held by the line: by pid, by PIB, or by its claim before it stored them.
void give_back_spins(PIB* p, int32_t pid) {
    MCB* m = mcb();
    frame_hash_entry* t = reinterpret_cast<frame_hash_entry*>(m->hash_table);
    if (!t) return;
    for (uint32_t i = 0; i <= ws(m->hash_mask); ++i) {
        frame_hash_entry* e = &t[i];
        if (!__atomic_load_n(&e->spin, __ATOMIC_ACQUIRE)) continue;
        const int32_t hp = __atomic_load_n(&e->holder_pid, __ATOMIC_ACQUIRE);
        const bool mine = hp == pid || e->holder == uint64_t(p) ||
                          (hp == 0 && e->holder == 0 && p->spin_claim == uint64_t(e));
        if (mine) release_spin(e);
    }
}

// A busy buffer of the line: a frame half read has no content to keep and goes back to the pool; one
// a writer of the line had claimed keeps its frame and is written again later.
void give_back_busy(PIB* p, int32_t pid, buffer_header* h) {
    if (h->wstate != q4::kWriteStateNone || h->modified) {
        h->modified = 1;
        h->wstate = q4::kWriteStateNone;
        h->busy_pid = 0;
        __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
        return;
    }
    (void)p;
    (void)pid;
    buf_give_back(h);
    h->lockf &= uint8_t(~q4::kLockPrivate);
}

// The line's entry of a buffer's use count: what the gone process raised goes with one store. An
// entry below 0 is a count another process raised (one without a line, or another line) that this
// one gave back: it moves to the header's word, so the buffer's count stays what it was (a taker
// killed between the two steps leaves that count raised: the buffer stays resident, never let go
// under a holder).
uint32_t give_back_counts(buffer_header* h, uint16_t* entry) {
    const int16_t c = int16_t(__atomic_exchange_n(entry, uint16_t(0), __ATOMIC_SEQ_CST));
    if (c < 0) __atomic_fetch_add(&h->use, uint16_t(c), __ATOMIC_SEQ_CST);
    return c > 0 ? uint32_t(c) : 0;
}

// Use counts of the line's ledger, busy bytes, and the group-lock words it left in the trailers.
uint32_t give_back_buffers(PIB* p, int line, int32_t pid) {
    MCB* m = mcb();
    const uint64_t n = ws(m->nheaders);
    uint16_t* ledger = m->use_ledger ? reinterpret_cast<uint16_t*>(m->use_ledger) + line : nullptr;
    const uint16_t mark = p->pnum;
    uint32_t given = 0;
    for (uint64_t i = 0; i < n; ++i) {
        buffer_header* h = header_at(i);
        if (__atomic_load_n(&h->busy, __ATOMIC_ACQUIRE)) {
            const int32_t bp = __atomic_load_n(&h->busy_pid, __ATOMIC_ACQUIRE);
            if (bp == pid || (bp == 0 && (p->busy_claim == uint64_t(h) || p->reading == uint64_t(h))))
                give_back_busy(p, pid, h);
        }
        if (ledger) given += give_back_counts(h, &ledger[i * uint64_t(m->npibs)]);
        // Latches and lock words of a group's first frame that name the line: no lock of a process
        // that is gone is still held, whatever its local table says.
        if (h->fid && h->buffer && !(h->lockf & q4::kLockPrivate) && mark) {
            frame_trailer& t = frame_of(h)->t;
            for (int w = 1; w <= 3; ++w) {
                uint16_t cur = mark;
                __atomic_compare_exchange_n(&t.grp_lock[w], &cur, uint16_t(0), false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
            }
        }
    }
    return given;
}

// Machine-wide latches (the lock tables', the queue layer's) and the buffer-pool lock held by the line.
void give_back_latches(PIB* p, int32_t pid) {
    MCB* m = mcb();
    auto low = [](uint32_t* w) { return reinterpret_cast<uint16_t*>(w); };
    for (uint16_t* l : {&m->il_latch, &m->gl_free_latch, low(&m->qcb_pool_lock), low(&m->term_lock),
                        low(&m->tty_create_lock)}) {
        uint16_t cur = p->pnum;
        __atomic_compare_exchange_n(l, &cur, uint16_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    il_latches_give_back(p->pnum);
    if (__atomic_load_n(&m->pool_lock_pid, __ATOMIC_ACQUIRE) == pid) pool_lock_break(pid);
}

// The process's own start time in clock ticks (field 22 of /proc/<pid>/stat), 0 unknown.
uint64_t read_start_ticks(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    const char* s = std::strrchr(buf, ')');
    if (!s) return 0;
    // Field 3 (the state) follows the name; the start time is field 22.
    int field = 2;
    for (++s; *s && field < 21; ++s)
        if (*s == ' ') ++field;
    unsigned long long v = 0;
    return std::sscanf(s, "%llu", &v) == 1 ? uint64_t(v) : 0;
}

}  // namespace

uint64_t process_start_ticks(int32_t pid) {
    if (pid <= 0) return 0;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    return read_start_ticks(path);
}

bool line_process_gone(const PIB* p) {
    const int32_t pid = __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE);
    // Kept for its transaction: neither free nor to be taken back until the transaction is put back.
    if (pid == q4::kPidTxKept) return false;
    // Minus a taker's pid: the line is being taken back, and is as good as gone once the taker is.
    if (pid < 0) return pid != -int32_t(getpid()) && !q4::pid_running(-pid);
    if (pid == 0) return false;
    if (!q4::pid_running(pid)) return true;
    const uint64_t t = __atomic_load_n(&p->start_ticks, __ATOMIC_ACQUIRE);
    if (t == 0) return false;
    const uint64_t now = process_start_ticks(pid);
    return now != 0 && now != t && __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE) == pid &&
           __atomic_load_n(&p->start_ticks, __ATOMIC_ACQUIRE) == t;
}

uint16_t latch_mark() {
    const PIB* p = own_pib();
    const MCB* m = mcb();
    const uint64_t a = uint64_t(p);
    if (!p || !m->pib_table || a < m->pib_table || a >= m->pib_table + uint64_t(m->npibs) * sizeof(PIB))
        return kLatchNoLine;
    return p->pnum ? p->pnum : kLatchNoLine;
}

bool latch_try(uint16_t* l, bool own_left) {
    const uint16_t me = latch_mark();
    uint16_t cur = 0;
    if (__atomic_compare_exchange_n(l, &cur, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    if (cur == me && me != kLatchNoLine) return own_left;
    if (cur == kLatchNoLine) return false;
    const PIB* h = table_pib(int(cur) - 1);
    if (!h || !(line_process_gone(h) || line_kept(h))) return false;
    struct { int32_t pid; uint16_t pnum; } rec{h->pid, me};
    if (!__atomic_compare_exchange_n(l, &cur, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return false;
    logerr(q4::kLogBrokenLock, &rec, sizeof rec);
    return true;
}

void latch_free(uint16_t* l) { __atomic_store_n(l, uint16_t(0), __ATOMIC_RELEASE); }

bool reap_lines(bool force) {
    static time_t last;
    const time_t now = time(nullptr);
    if (!force && now == last) return false;
    last = now;
    return lines_reclaim() > 0;
}

}  // namespace mon

using namespace mon;

extern "C" {

namespace {
// A pid no process has: what the holds are matched against when a killed taker left no gone pid.
constexpr int32_t kNoPid = -1;

// Moves the line's pid word to minus this process's pid: from the pid of a gone process, or from the
// mark of a taker that was killed half-way. True when this process is to take the line back; *gone is
// then the gone process's pid.
bool claim_line(PIB* p, int32_t* gone) {
    int32_t word = __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE);
    const int32_t mark = -int32_t(getpid());
    if (word > 0) {
        if (!line_process_gone(p)) return false;
        // Recorded before the exchange, so that a taker of a taker that was killed finds it.
        __atomic_store_n(&p->reclaim_of, word, __ATOMIC_SEQ_CST);
        *gone = word;
        return __atomic_compare_exchange_n(&p->pid, &word, mark, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    if (word == 0 || word == mark || word == q4::kPidTxKept || q4::pid_running(-word)) return false;
    const int32_t of = __atomic_load_n(&p->reclaim_of, __ATOMIC_ACQUIRE);
    if (!__atomic_compare_exchange_n(&p->pid, &word, mark, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return false;
    *gone = of > 0 ? of : kNoPid;
    struct { int32_t pid; uint16_t pnum; } rec{-word, p->pnum};
    logerr(q4::kLogBrokenLock, &rec, sizeof rec);
    return true;
}

int reclaim(int line) {
    PIB* p = table_pib(line);
    if (!p || p == own_pib()) return 0;
    int32_t pid = 0;
    if (!claim_line(p, &pid)) return 0;
    give_back_spins(p, pid);
    give_back_latches(p, pid);
    lock_holds_give_back(line);
    const uint32_t given = give_back_buffers(p, line, pid);
    // The items an open transaction changed stay locked, so that nothing else changes them before
    // the transaction is put back from the line's file (vr::txn_settle_line).
    const bool kept = __atomic_load_n(&p->tx_pid, __ATOMIC_ACQUIRE) != 0;
    if (kept) lock_release_groups(line);
    else lock_release_process(line);
    qcb_line_give_back(p);
    wb_flight_hold(p);
    p->waits_for = 0;
    p->spin_claim = 0;
    p->busy_claim = 0;
    p->reading = 0;
    __atomic_store_n(&p->start_ticks, uint64_t(0), __ATOMIC_RELEASE);
    __atomic_store_n(&p->reclaim_of, 0, __ATOMIC_RELEASE);
    struct { int32_t pid; int32_t line; uint32_t given; } rec{pid, line, given};
    logerr(q4::kLogLineReclaimed, &rec, sizeof rec);
    if (kept) {
        __atomic_fetch_add(&mcb()->tx_kept, 1u, __ATOMIC_SEQ_CST);
        __atomic_store_n(&p->pid, q4::kPidTxKept, __ATOMIC_SEQ_CST);
        return 0;
    }
    __atomic_store_n(&p->pid, 0, __ATOMIC_SEQ_CST);
    return 1;
}

// A process that looks for a line before its monitor started has no MCB address yet: the segment is
// attached at its fixed address all the same.
bool mcb_known() {
    if (gmpcb.mcb) return false;
    gmpcb.mcb = q4::kMcbAddress;
    return true;
}
}  // namespace

int line_reclaim(int line) {
    const bool lent = mcb_known();
    const int r = reclaim(line);
    if (lent) gmpcb.mcb = 0;
    return r;
}

int lines_reclaim(void) {
    const bool lent = mcb_known();
    MCB* m = mcb();
    int n = 0;
    for (int i = 0; m->pib_table && i < m->npibs; ++i) n += reclaim(i);
    if (lent) gmpcb.mcb = 0;
    return n;
}

}  // extern "C"

namespace mon {

// A free line's (pid 0) locks left behind: its pid word is held at minus this process's pid while they
// are released, so that no log-on takes the line meanwhile (a log-on claims only a pid word of 0) and
// loses the locks it takes with it.
bool free_line_locks_release(int line) {
    PIB* p = table_pib(line);
    if (!p || p == own_pib()) return false;
    int32_t word = 0;
    const int32_t mark = -int32_t(getpid());
    if (!__atomic_compare_exchange_n(&p->pid, &word, mark, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return false;
    if (reap_before_free_line_release) reap_before_free_line_release();
    lock_release_process(line);
    word = mark;
    __atomic_compare_exchange_n(&p->pid, &word, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return true;
}

}  // namespace mon

extern "C" {

int line_borrow(void) {
    MCB* m = mcb();
    PIB* t = reinterpret_cast<PIB*>(m->pib_table);
    const int32_t pid = int32_t(getpid());
    for (int line = 1; t && line < m->nlines; ++line) {
        int32_t zero = 0;
        if (__atomic_load_n(&t[line].pid, __ATOMIC_ACQUIRE) != 0) continue;
        // The start time goes first: a pid with another line's start time would look reused.
        __atomic_store_n(&t[line].start_ticks, process_start_ticks(pid), __ATOMIC_SEQ_CST);
        if (!__atomic_compare_exchange_n(&t[line].pid, &zero, pid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            continue;
        PIB* p = &t[line];
        gmpcb.pid = pid;
        gmpcb.line = uint16_t(line);
        gmpcb.line1 = uint16_t(line + 1);
        gmpcb.pib = uint64_t(p);
        p->pnum = uint16_t(line + 1);
        p->waits_for = 0;
        __atomic_or_fetch(&p->status, q4::kPibMayRun, __ATOMIC_SEQ_CST);
        return line;
    }
    return -1;
}

void line_give_back(int line) {
    PIB* p = table_pib(line);
    if (!p || p != own_pib()) return;
    lock_release_process(line);
    gmpcb.pib = uint64_t(gmpcb.private_pib);
    __atomic_store_n(&p->start_ticks, uint64_t(0), __ATOMIC_RELEASE);
    __atomic_store_n(&p->pid, 0, __ATOMIC_SEQ_CST);
}

}  // extern "C"
