// The queue layer: ids to QCBs, allocation of QCBs and rings, attach and detach, clones, links,
// output fan-out, stores into a ring, reads of a Unix descriptor into a ring, reset and destroy, and
// the wake-up of the process behind a queue. Device-specific work goes through the device vectors
// (queue.h); no lock is waited for here (a busy lock answers -16).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/lock_core.h"
#include "monitor/pool.h"
#include "monitor/queue/keymap.h"
#include "monitor/queue/queue.h"
#include "monitor/sysctl.h"
#include "q4/daemon_msg.h"
#include "q4/errlog_rec.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"

using namespace q4;

namespace {

constexpr int kVecBase = 2;                 // vector of type t at devvec + 0x90 * (t + 2)
constexpr int kTypes = 13;                  // -2 .. 10

MCB* m() { return mon::mcb(); }

bool take(uint16_t* w) { return __atomic_exchange_n(w, uint16_t(1), __ATOMIC_ACQUIRE) == 0; }
void give(uint16_t* w) { __atomic_store_n(w, uint16_t(0), __ATOMIC_RELEASE); }
// A QCB's lock is let go with its locker id cleared first, so the id the queue service reports names
// a holder only while the lock is held.
void let_go(QCB* q) {
    __atomic_store_n(&q->locker, 0u, __ATOMIC_RELAXED);
    give(&q->lock);
}

QCB* at(uint64_t base, int i) { return reinterpret_cast<QCB*>(base + uint64_t(i) * sizeof(QCB)); }
QCB* qp(uint64_t a) { return reinterpret_cast<QCB*>(a); }
uint64_t ad(const QCB* q) { return reinterpret_cast<uint64_t>(q); }

// The QCB pool's lock: a latch word holding its holder's line + 1 (lock_core.h latch_try), so that the
// lock of a process killed while it held it is taken over, and given back when its line is.
uint16_t* pool_lock() { return reinterpret_cast<uint16_t*>(&m()->qcb_pool_lock); }

// The pool's QCBs lie right after the terminal QCBs (the boot lays the areas out so); the free list
// head moves as QCBs are taken and cannot tell where the pool is.
uint64_t pool_base() {
    const uint64_t s = m()->serial_qcbs;
    return s ? s + uint64_t(m()->npibs) * sizeof(QCB) : 0;
}

bool in_pool(const QCB* q) {
    const uint64_t b = pool_base(), a = ad(q);
    return b && a >= b && a < b + uint64_t(m()->npibs) * sizeof(QCB);
}

uint32_t caller_id(const QCB* caller) { return caller ? caller->id : 0; }

// Every QCB of the process, terminal and pool areas.
template <class F> void each_qcb(F f) {
    const int n = m()->npibs;
    for (uint64_t base : {m()->pib_qcbs, m()->serial_qcbs, pool_base()})
        if (base)
            for (int i = 0; i < n; ++i) f(at(base, i));
}

// The contiguous bytes a ring takes at put: up to get - 1, or to the end (keeping the last byte free
// when get sits at the first offset).
int contiguous(uint16_t get, uint16_t put) {
    if (put < get) return (get - 1) - put;
    return get == kRingFirst ? (kRingEnd - 1) - put : kRingEnd - put;
}
uint16_t advance(uint16_t off, int n) {
    int o = off + n;
    if (o >= kRingEnd) o -= kRingData;
    return uint16_t(o);
}

void add_counter(uint32_t& into, const uint32_t& from) { mon::set_ws(into, mon::ws(into) + mon::ws(from)); }

using mon::self_pid;   // a ring lock records it on every write

// Looks of a ring-lock waiter (each after a 1 ms sleep) between two tests of whether the holder's
// process still exists.
constexpr int kHolderLooks = 100;

// Looks (1 ms apart) a taker of a gone line's queues gives the QCB pool's lock.
constexpr int kPoolLockTries = 200;

// A pool QCB on no list is found after its process died only by its taker mark (QCB taker), so the
// mark is stored before any step that takes the QCB off a list or a holder, and goes only after the
// QCB is held or on the free list; these stores are ordered by release.
void mark_taker(QCB* q, uint16_t mark) { __atomic_store_n(&q->taker, mark, __ATOMIC_RELEASE); }

// Clears or copies a whole QCB but its taker mark, which must name the taker at every moment.
void clear_but_taker(QCB* q) {
    auto* b = reinterpret_cast<uint8_t*>(q);
    constexpr size_t at = offsetof(QCB, taker), after = at + sizeof q->taker;
    std::memset(b, 0, at);
    std::memset(b + after, 0, sizeof *q - after);
}
void copy_but_taker(QCB* to, const QCB* from) {
    auto* t = reinterpret_cast<uint8_t*>(to);
    const auto* f = reinterpret_cast<const uint8_t*>(from);
    constexpr size_t at = offsetof(QCB, taker), after = at + sizeof to->taker;
    std::memcpy(t, f, at);
    std::memcpy(t + after, f + after, sizeof *to - after);
}

// Whether pool QCB q is on the free list; the caller holds the pool lock. The walk is bounded, so a
// list made circular cannot hold it.
bool on_free_list(const QCB* q) {
    int n = 0;
    for (uint64_t a = m()->free_qcbs; a && n <= m()->npibs; a = qp(a)->feed, ++n)
        if (a == ad(q)) return true;
    return false;
}

// Puts pool QCB q on the free list; the caller holds the pool lock and has marked q. The head moves
// in one store, after q's link to the rest is in place.
void push_free(QCB* q) {
    q->feed = m()->free_qcbs;
    __atomic_store_n(&m()->free_qcbs, ad(q), __ATOMIC_RELEASE);
    mark_taker(q, 0);
}

// Gives pool QCB o of a gone line (whose mark is `mark`) back for the taker of the line: its
// counts to its template, its links from other queues cut, and o on the free list, unless it is
// there already (its process was killed between marking it and taking it off). Marked with the line
// first, so that when this taker is killed half-way the next taker of the line finds it again.
// False when the pool lock stayed busy.
bool pool_give_back(QCB* o, uint16_t mark) {
    uint16_t* lk = pool_lock();
    int tries = 0;
    while (!mon::latch_try(lk, false) && ++tries < kPoolLockTries) usleep(1000);
    if (tries == kPoolLockTries) return false;
    mark_taker(o, mark);
    if (!on_free_list(o)) {
        if (o->id && qid_kind(o->id) == kQkClone && o->tmpl) {
            QCB* t = qp(o->tmpl);
            add_counter(t->count0, o->count0);
            add_counter(t->count1, o->count1);
            add_counter(t->count2, o->count2);
        }
        each_qcb([o](QCB* l) {
            if (l->feed == ad(o)) l->feed = 0;
            if (l->out_link == ad(o)) l->out_link = 0;
            if (l->partner == ad(o)) l->partner = 0;
        });
        clear_but_taker(o);
        push_free(o);
    } else {
        mark_taker(o, 0);
    }
    mon::latch_free(lk);
    return true;
}

// Takes over R's writer lock when the process that holds it has ended, or is this very process (a
// path cut short by an abort left it): the holder's pid is exchanged for ours, so of several
// waiters one alone takes it. Logged like a broken spin lock.
bool take_from_gone(qring* r, uint32_t writer) {
    int32_t hp = __atomic_load_n(&r->holder_pid, __ATOMIC_ACQUIRE);
    const int32_t me = self_pid();
    if (hp == 0 || (hp != me && !mon::process_gone(hp))) return false;
    if (!__atomic_compare_exchange_n(&r->holder_pid, &hp, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return false;
    r->writer = writer;
    const PIB* p = mon::own_pib();
    struct { int32_t pid; uint16_t pnum; } rec{hp, uint16_t(p ? p->pnum : 0xFFFF)};
    mon::logerr(q4::kLogBrokenLock, &rec, sizeof rec);
    return true;
}

}  // namespace

extern "C" {

// ---- rings ----

int ring_count(const qring* r) {
    int n = __atomic_load_n(&r->put, __ATOMIC_ACQUIRE) - __atomic_load_n(&r->get, __ATOMIC_ACQUIRE);
    return n < 0 ? n + kRingData : n;
}
int ring_space(const qring* r) {
    return contiguous(__atomic_load_n(&r->get, __ATOMIC_ACQUIRE), r->put);
}
void ring_empty(qring* r) {
    r->get = r->put = kRingFirst;
    r->wlock = 0;
    r->writer = 0;
    r->holder_pid = 0;
}
int ring_take(qring* r) {
    const uint16_t g = r->get;
    if (g == __atomic_load_n(&r->put, __ATOMIC_ACQUIRE)) return -1;
    const int c = r->data[g - kRingFirst];
    __atomic_store_n(&r->get, advance(g, 1), __ATOMIC_RELEASE);
    return c;
}
// One move of get for all the bytes taken: the writers look at get, and a reader that moved it byte
// by byte would pull its cache line away from them once per byte.
int ring_take_n(qring* r, uint8_t* out, int max) {
    uint16_t g = r->get;
    const uint16_t p = __atomic_load_n(&r->put, __ATOMIC_ACQUIRE);
    int n = 0;
    while (n < max && g != p) {
        const int run = std::min(max - n, (p > g ? p : kRingEnd) - g);
        std::memcpy(out + n, r->data + (g - kRingFirst), size_t(run));
        n += run;
        g = advance(g, run);
    }
    if (n) __atomic_store_n(&r->get, g, __ATOMIC_RELEASE);
    return n;
}

bool ring_lock(qring* r, uint32_t writer) {
    if (!take(&r->wlock)) return false;
    r->writer = writer;
    __atomic_store_n(&r->holder_pid, self_pid(), __ATOMIC_RELEASE);
    return true;
}
void ring_lock_wait(qring* r, uint32_t writer) {
    // A holder only copies bytes between taking and giving, so it is usually gone within a few
    // looks; a holder that was preempted is waited for with short sleeps, and one whose process has
    // ended is looked for now and then.
    for (int i = 0; !ring_lock(r, writer); ++i) {
        if (i < 64) __builtin_ia32_pause();
        else if (i < 256) sched_yield();
        else {
            usleep(1000);
            if ((i - 256) % kHolderLooks == kHolderLooks - 1 && take_from_gone(r, writer)) return;
        }
    }
}
void ring_unlock(qring* r) {
    r->writer = 0;
    __atomic_store_n(&r->holder_pid, 0, __ATOMIC_RELAXED);
    give(&r->wlock);
}

void qcb_link_add(QCB* q) { __atomic_add_fetch(&q->nlinks, uint16_t(1), __ATOMIC_ACQ_REL); }
void qcb_link_drop(QCB* q) {
    uint16_t n = __atomic_load_n(&q->nlinks, __ATOMIC_ACQUIRE);
    while (n && !__atomic_compare_exchange_n(&q->nlinks, &n, uint16_t(n - 1), false,
                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {}
}

// ---- vectors and ids ----

qdev_vec* qcb_vec_of(int type) {
    if (type < -2 || type > 10) return nullptr;
    return reinterpret_cast<qdev_vec*>(gmpcb.devvec + sizeof(qdev_vec) * (type + kVecBase));
}
qdev_vec* qcb_vec(const QCB* q) {
    return reinterpret_cast<qdev_vec*>(gmpcb.devvec + sizeof(qdev_vec) * kVecBase + q->vec_off);
}

QCB* qcb_own(void) {
    const PIB* p = mon::own_pib();
    return p ? qp(p->qcb) : nullptr;
}

bool qcb_control_path(void) { return int16_t(gmpcb.line) <= 0; }

int qcb_getqcb(uint32_t id, QCB** out) {
    *out = nullptr;
    if (qid_type(id) == 0) return 0;
    if (id == kQidDiscard || id == kQidForward) {
        const uint64_t a = id == kQidDiscard ? m()->qcb_single1 : m()->qcb_single2;
        if (!a || qp(a)->id != id) return QE_NOUNIT;
        *out = qp(a);
        return 0;
    }
    if (qid_type(id) > 10) return QE_BADID;
    const qdev_vec* v = qcb_vec_of(qid_type(id));
    if (!v->getqcb) return QE_BADID;
    return v->getqcb(qid_unit(id), out);
}

int qcb_create(uint32_t id) {
    const int t = qid_type(id);
    if (t < 1 || t > 10) return QE_BADID;
    const qdev_vec* v = qcb_vec_of(t);
    return v->create ? v->create(qid_unit(id)) : QE_BADID;
}

int qcb_allocqcb(uint32_t id, QCB** out) {
    *out = nullptr;
    MCB* mc = m();
    QCB* q;
    if (qid_kind(id) & 0x80) {
        uint16_t* lk = pool_lock();
        if (!mon::latch_try(lk, false)) return QE_BUSY;
        q = qp(mc->free_qcbs);
        if (q) {
            mark_taker(q, mon::latch_mark());
            __atomic_store_n(&mc->free_qcbs, q->feed, __ATOMIC_RELEASE);
        }
        mon::latch_free(lk);
        if (!q) return QE_NOQCB;
    } else {
        const int unit = qid_unit(id);
        if (unit < 0 || unit >= mc->npibs) return QE_BADID;
        const uint64_t base = qid_type(id) == kQtProcess ? mc->pib_qcbs : mc->serial_qcbs;
        if (!base) return QE_NOUNIT;
        q = at(base, unit);
    }
    clear_but_taker(q);
    q->state = 1;
    mon::set_ws(q->timeout, uint32_t(-1));
    if (!(qid_kind(id) & 0x80)) q->id = qid_make(qid_type(id), 0, qid_unit(id));
    *out = q;
    return 0;
}

// Fixed QCBs stay in place with id 0; a pool QCB goes back to the pool (nothing else returns it).
void qcb_freeqcb(QCB* q) {
    const bool pool = in_pool(q);
    if (pool) mark_taker(q, mon::latch_mark());
    __atomic_store_n(&q->id, 0u, __ATOMIC_RELEASE);
    q->owner_pib = 0;
    if (!pool) { q->lock = 0xFFFF; return; }
    uint16_t* lk = pool_lock();
    // The pool lock is held only for a pointer exchange (and taken over from a holder that is gone); a
    // freed QCB must not be lost.
    while (!mon::latch_try(lk, false)) usleep(1000);
    push_free(q);
    mon::latch_free(lk);
}

void qcb_settle(QCB* q) {
    if (in_pool(q)) mark_taker(q, 0);
}

void qcb_allocbuf(QCB* q) {
    q->wring = ad(q) + offsetof(QCB, wstore);
    q->dring = ad(q) + offsetof(QCB, dstore);
    ring_empty(&q->wstore);
    ring_empty(&q->dstore);
}

// ---- attach, detach, clones ----

// The lock word holds its taker's line + 1 (latch_mark), so one store both takes it and names the
// holder: a process killed right after taking it (before it recorded its queue in locker) leaves a
// lock the taker of its line still finds.
bool qcb_lock_take(QCB* q) {
    uint16_t free = 0;
    return __atomic_compare_exchange_n(&q->lock, &free, mon::latch_mark(), false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

int qcb_clone(QCB* tmpl, QCB** out) {
    QCB* c;
    const int rc = qcb_allocqcb(kQidDiscard, &c);
    if (rc < 0) return rc;
    int unit = qid_unit(tmpl->id) + 1;
    if (unit <= 0 || unit > 0x7FFF) unit = 1;
    tmpl->id = qid_make(qid_type(tmpl->id), qid_kind(tmpl->id), unit);
    copy_but_taker(c, tmpl);
    c->tmpl = ad(tmpl);
    c->id = qid_make(qid_type(tmpl->id), kQkClone, unit);
    c->state = 1;
    mon::set_ws(c->timeout, uint32_t(-1));
    c->count0 = c->count1 = c->count2 = 0;
    c->lock = 0;
    // Nothing links to the new copy yet (a count copied from the template would keep it in use).
    c->nlinks = 0;
    // The copy's rings are its own, not the template's.
    if (c->wring) qcb_allocbuf(c);
    *out = c;
    return 0;
}

int qcb_unclone(QCB* c, QCB** tmpl) {
    QCB* t = qp(c->tmpl);
    *tmpl = t;
    if (t) {
        add_counter(t->count0, c->count0);
        add_counter(t->count1, c->count1);
        add_counter(t->count2, c->count2);
    }
    if (in_pool(c)) mark_taker(c, mon::latch_mark());
    __atomic_store_n(&c->owner, 0u, __ATOMIC_RELEASE);
    // A clone still linked to stays (and keeps no mark: it is not on its way to the pool).
    if (qcb_destroy(c, nullptr) < 0) qcb_settle(c);
    return 0;
}

int qcb_attach(QCB* q, QCB* caller, const void* data, QCB** attached) {
    if (attached) *attached = q;
    if (!qcb_lock_take(q)) return QE_BUSY;
    q->locker = caller_id(caller);
    const qdev_vec* v = qcb_vec(q);
    int rc;
    switch (qid_kind(q->id)) {
    case kQkShared:
        rc = v->attach ? v->attach(q, caller, data) : 0;
        break;
    case kQkTemplate: {
        QCB* c;
        rc = qcb_clone(q, &c);
        let_go(q);
        if (rc < 0) return rc;
        rc = qcb_attach(c, caller, data, attached);
        if (rc < 0) { QCB* t; qcb_unclone(c, &t); }
        else qcb_settle(c);
        return rc;
    }
    default:
        if (q->owner && q->owner != caller_id(caller)) { rc = QE_OWNER; break; }
        rc = v->attach ? v->attach(q, caller, data) : 0;
        break;
    }
    if (rc >= 0 && qid_kind(q->id) != kQkShared) q->owner = caller_id(caller);
    let_go(q);
    return rc;
}

int qcb_detach(QCB* q, QCB* caller) {
    if (qid_kind(q->id) != kQkShared && q->owner != caller_id(caller)) return QE_OWNER;
    const qdev_vec* v = qcb_vec(q);
    const int rc = v->detach ? v->detach(q, caller) : 0;
    const bool clone = qid_kind(q->id) == kQkClone;
    // A clone goes back to the pool: marked before its owner lets go of it.
    if (clone && in_pool(q)) mark_taker(q, mon::latch_mark());
    __atomic_store_n(&q->owner, 0u, __ATOMIC_RELEASE);
    if (clone) { QCB* t; qcb_unclone(q, &t); }
    return rc;
}

// ---- links ----

int qcb_makelnk(uint32_t a, uint32_t b, uint32_t flag) {
    QCB *qa, *qb;
    int rc = qcb_getqcb(a, &qa);
    if (rc < 0) return rc;
    rc = qcb_getqcb(b, &qb);
    if (rc < 0) return rc;
    if (!qa || qa->id == kQidDiscard) return QE_BADID;
    if (qa->owner && (!qb || qb->id != qa->owner)) return QE_OWNER;
    if (qb && qb->owner && qb->owner != qa->id) return QE_OWNER;
    uint64_t& link = flag ? qa->feed : qa->out_link;
    const int f = flag ? 1 : 0;
    if (link) {
        QCB* old = qp(link);
        const qdev_vec* v = qcb_vec(old);
        if (v->closelnk) v->closelnk(old, qa, f);
        else link = 0;
    }
    if (!qb) return 0;
    const qdev_vec* v = qcb_vec(qb);
    if (!v->openlnk) return QE_BADID;
    rc = v->openlnk(qb, qa, f);
    return rc < 0 ? rc : 0;
}

// ---- writes ----

int qcb_writechar(QCB* q, QCB* writer, int c) {
    const qdev_vec* v = qcb_vec(q);
    const int rc = v->writechar ? v->writechar(q, writer, c) : 0;
    QCB* prev = q;
    for (QCB* o = qp(q->out_link); o && o != q; prev = o, o = qp(o->out_link)) {
        const qdev_vec* ov = qcb_vec(o);
        if (ov->writechar) ov->writechar(o, prev, c);
    }
    return rc;
}

int qcb_writestr(QCB* q, QCB* writer, const uint8_t* data, int n) {
    const qdev_vec* v = qcb_vec(q);
    const int rc = v->writestr ? v->writestr(q, writer, data, n) : 0;
    QCB* prev = q;
    for (QCB* o = qp(q->out_link); o && o != q; prev = o, o = qp(o->out_link)) {
        const qdev_vec* ov = qcb_vec(o);
        if (ov->writestr) ov->writestr(o, prev, data, n);
    }
    return rc;
}

int qcb_putstr(QCB* q, const uint8_t* data, int n) {
    qring* r = reinterpret_cast<qring*>(q->wring);
    if (!r) return n;
    const uint8_t* map = q->iomap ? reinterpret_cast<const uint8_t*>(q->iomap) + 2 : nullptr;
    while (n > 0) {
        const uint16_t put0 = r->put;
        int stored;
        if (q->kb_table) {
            stored = 0;
            int rc = 0;
            const int room = contiguous(__atomic_load_n(&r->get, __ATOMIC_ACQUIRE), put0);
            if (room <= 0) break;
            // A table that has gone switches translation off; the byte is then stored as it is.
            for (; stored < n && (rc = kb_trans(q, r, data[stored])) == 0; ++stored) {}
            if (map) {
                for (uint16_t o = put0; o != r->put; o = advance(o, 1))
                    r->data[o - kRingFirst] = map[r->data[o - kRingFirst]];
            }
            data += stored;
            n -= stored;
            if (rc == KB_FULL) break;
            continue;
        }
        const int room = contiguous(__atomic_load_n(&r->get, __ATOMIC_ACQUIRE), put0);
        if (room <= 0) break;
        stored = n < room ? n : room;
        uint8_t* to = r->data + (put0 - kRingFirst);
        std::memcpy(to, data, size_t(stored));
        if (map)
            for (int i = 0; i < stored; ++i) to[i] = map[to[i]];
        __atomic_store_n(&r->put, advance(put0, stored), __ATOMIC_RELEASE);
        data += stored;
        n -= stored;
    }
    return n;
}

// ---- reads of a Unix descriptor ----

namespace {

bool hup_rule(const QCB* q) {
    return qid_type(q->id) == kQtNet || q->id == 0 || q->hup_on_eof ||
           (gmpcb.is_printer == 0 && mon::ws(m()->huponerr) != 0);
}

int hang_up(QCB* q) {
    q->flags |= kQHungUp;
    return QE_HANGUP;
}

bool never_ready(void*) { return false; }

int read_error(QCB* q, int e, const qwait_alarm& al, int t) {
    if (e == ENODEV) return QE_NODEV;
    if (e == EAGAIN) return 0;
    if (e == EINTR) {
        if (t > 0 && qwait_alarm_rang()) {
            mon::set_ws(q->timeout, uint32_t(-2));
            return QE_TIMEOUT;
        }
        return QE_INTR;
    }
    (void)al;
    struct { int16_t unit; int16_t err; } rec = {qid_unit(q->id), int16_t(e)};
    mon::logerr(q4::kLogQueueRead, &rec, sizeof rec);
    const int rc = qe_errno(e);
    if (qid_type(q->id) == kQtNet || q->hup_on_eof || mon::ws(m()->huponerr) != 0) return hang_up(q);
    return rc;
}

}  // namespace

int qcb_read(QCB* q, qring* r) {
    const int t = int32_t(mon::ws(q->timeout));
    const int room = contiguous(__atomic_load_n(&r->get, __ATOMIC_ACQUIRE), r->put);
    if (room <= 0) return 0;
    qwait_alarm al{};
    if (t > 0) qwait_arm(&al, t);
    else if (t == 0) q->rfd = q->rfd_nb;
    const ssize_t n = read(q->rfd, r->data + (r->put - kRingFirst), size_t(room));
    const int e = errno;
    // The alarm goes, and whatever remains of one pending before is armed again (the fault of
    // re-arming it only when much of it was left lost shorter alarms).
    if (t > 0) mon::set_ws(q->timeout, uint32_t(qwait_disarm(&al) + 1));
    if (n > 0) {
        __atomic_store_n(&r->put, advance(r->put, int(n)), __ATOMIC_RELEASE);
        return int(n);
    }
    if (n <= 0 && t == 0 && !(n < 0 && e != EAGAIN && e != EWOULDBLOCK)) {
        mon::set_ws(q->timeout, uint32_t(-2));
        return QE_TIMEOUT;
    }
    if (n == 0) {
        if (hup_rule(q)) return hang_up(q);
        if (q->rfd == q->rfd_nb) return 0;
        qwait_sleep(never_ready, nullptr);
        return QE_INTR;
    }
    return read_error(q, e, al, t);
}

// ---- reset, destroy, exit ----

int qcb_reset(QCB* q) {
    for (uint64_t a : {q->wring, q->dring}) {
        if (!a) continue;
        qring* r = reinterpret_cast<qring*>(a);
        r->get = r->put;
        r->holder_pid = 0;
        r->wlock = 0;
    }
    q->lock = 0;
    if (q->term) qcb_term_ptr(reinterpret_cast<QTERM*>(q->term));
    if (q->term_id) { qcb_term_id(q->term_id); q->term_id = 0; }
    if (q->out_link) {
        QCB* o = qp(q->out_link);
        const qdev_vec* ov = qcb_vec(o);
        if (ov->closelnk) ov->closelnk(o, q, 0); else q->out_link = 0;
    }
    const qdev_vec* v = qcb_vec(q);
    return v->reset ? v->reset(q) : 0;
}

int qcb_destroy(QCB* q, QCB* caller) {
    if (q->id == 0) return 0;
    qcb_reset(q);
    if (q->nlinks != 0 || (q->owner && q->owner != caller_id(caller))) return QE_INUSE;
    each_qcb([q](QCB* o) {
        if (o->id && o->owner == q->id && o != q) qcb_detach(o, q);
    });
    if (q->feed) {
        QCB* f = qp(q->feed);
        const qdev_vec* fv = qcb_vec(f);
        if (fv->closelnk) fv->closelnk(f, q, 1); else q->feed = 0;
    }
    q->wring = q->dring = 0;
    const qdev_vec* v = qcb_vec(q);
    if (v->destroy) v->destroy(q);
    qcb_freeqcb(q);
    return 0;
}

void qcb_exit(void) {
    if (int16_t(gmpcb.line) < 0) return;
    qwait_word_reset(mon::own_pib());
    QCB* q = qcb_own();
    if (!q) return;
    if (q->feed) {
        QCB* f = qp(q->feed);
        const qdev_vec* fv = qcb_vec(f);
        if (fv->closelnk) fv->closelnk(f, q, 1); else q->feed = 0;
    }
    QCB* partner = qp(q->partner);
    if (partner && partner->partner == ad(q)) {
        partner->nlinks = 0;
        qcb_destroy(partner, nullptr);
    }
    q->partner = 0;
    q->nlinks = 0;
    q->owner = 0;
    qcb_destroy(q, nullptr);
}

// The queues of a line whose process is gone, taken back by another process (reclaim.cpp): the QCB
// locks it held are let go, the pool QCBs the line held (its network terminal, clones it had
// attached, and any it was taking from the pool or giving back, by their taker mark) go back to the
// pool, and no other queue keeps a link to them. Nothing of a device is run: the descriptors in them
// were the dead process's, and closing those numbers here would close this process's own. The line's
// fixed process queue is set up afresh by its next process. The pool lock is tried for a bounded
// time, so a taker never stands still on it; the QCBs it could not give back are counted in the
// answer.
int qcb_line_give_back(PIB* p) {
    QCB* q = qp(p->qcb);
    const uint32_t qid = q ? q->id : 0;
    const uint64_t partner = qid ? q->partner : 0;
    const uint16_t mark = p->pnum;
    int left = 0;
    // QCB locks it left (an attach cut short, a lock taken through the queue service): the lock word
    // holds the line's mark from the take on (a locker id can be stale, the word cannot).
    each_qcb([&](QCB* o) {
        uint16_t w = mark;
        if (mark && o->id)
            __atomic_compare_exchange_n(&o->lock, &w, uint16_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    });
    each_qcb([&](QCB* o) {
        if (!in_pool(o)) return;
        const bool marked = mark && __atomic_load_n(&o->taker, __ATOMIC_ACQUIRE) == mark;
        const bool held = qid && o->id && (o->owner == qid || (ad(o) == partner && o->partner == ad(q)));
        if ((marked || held) && !pool_give_back(o, mark)) ++left;
    });
    if (q) {
        q->partner = 0;
        q->feed = 0;
        q->out_link = 0;
    }
    return left;
}

// ---- waking the process behind a queue ----

int qcb_mkill(QCB* q) {
    QCB* pq = q;
    if (qid_type(q->id) != kQtProcess) {
        pq = qp(q->partner);
        if (!pq || qid_type(pq->id) != kQtProcess) return QE_UNREACHABLE;
    }
    if (pq->flags & kQWriting) return 0;
    PIB* p = reinterpret_cast<PIB*>(pq->owner_pib);
    if (!p) return QE_UNREACHABLE;
    if (p == mon::own_pib()) return 0;
    if (p->pid == 0) return QE_UNREACHABLE;
    // A process that is awake looks at its ring before it sleeps (queue_wait.cpp): only a sleeper
    // needs the signal, which keeps the signaler's queue free of wake-ups nobody waits for.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&p->status, __ATOMIC_ACQUIRE) & kPibAwake) return 0;
    return qcb_wake_pib(p);
}

// A process asleep on its sleep word is woken there (queue_wait.cpp). Else the signal: straight to
// the process when the host lets this process send it (the same user), which spares a pass through
// the signaler; else the signaler sends it.
int qcb_wake_pib(const PIB* p) {
    const int32_t pid = __atomic_load_n(&p->pid, __ATOMIC_ACQUIRE);
    if (pid > 0 && qwait_wake_word(p)) return 0;
    if (pid > 0 && kill(pid, kWakeSignal) == 0) return 0;
    return send_msg(kSigSignal, kWakeSignal, p->pnum) == 0 ? 0 : QE_UNREACHABLE;
}

// ---- machine start ----

int qcb_qcbinit(void) {
    MCB* mc = m();
    mc->qcb_pool_lock = 0;
    mc->term_head = mc->term_tail = mc->term_free = 0;
    mc->term_lock = 0;
    mc->tty_create_lock = 0;
    mon::set_ws(mc->term_ids, 1);
    for (int t = 1; t <= 10; ++t) {
        const qdev_vec* v = qcb_vec_of(t);
        if (v->qcbinit) v->qcbinit();
    }
    if (!mc->pib_qcbs || !mc->qcb_single1 || !mc->qcb_single2 || !mc->pib_table) return -1;
    QCB* q;
    if (qcb_allocqcb(qid_make(kQtProcess, 0, 0), &q) < 0) return -1;
    qcb_allocbuf(q);
    q->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
    q->owner_pib = mc->pib_table;
    reinterpret_cast<PIB*>(mc->pib_table)->qcb = ad(q);
    QCB* bb = qp(mc->qcb_single1);
    QCB* co = qp(mc->qcb_single2);
    std::memset(bb, 0, sizeof *bb);
    std::memset(co, 0, sizeof *co);
    bb->id = kQidDiscard;
    bb->vec_off = -int16_t(sizeof(qdev_vec));
    co->id = kQidForward;
    co->vec_off = -2 * int16_t(sizeof(qdev_vec));
    bb->state = co->state = 2;
    return 0;
}

}  // extern "C"
