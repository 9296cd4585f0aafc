// Service 39, the virtual code's door to the queue layer, and the term records: a term watches one
// queue's input for a terminator of up to four bytes and, when it comes (or the term is ended, or the
// queue reset), makes a prepared set of link changes and wakes a process. Terms chain under a parent;
// firing the parent fires the chain, last child first. The term lists share one lock, never waited
// for (-5), and are searched only under it: records are recycled by any process at any time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include "monitor/blocks.h"
#include "monitor/lock_core.h"
#include "monitor/pool.h"
#include "monitor/queue/queue.h"
#include "monitor/regs.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"

using namespace q4;

namespace {

constexpr int kTermsPerBuffer = 34;
constexpr int kEntriesPerRecord = 4;
constexpr int kMaxEntries = 64;              // the most a term block of one frame can hold

QTERM* tp(uint64_t a) { return reinterpret_cast<QTERM*>(a); }
uint64_t ad(const void* p) { return reinterpret_cast<uint64_t>(p); }
QCB* qp(uint64_t a) { return reinterpret_cast<QCB*>(a); }
MCB* m() { return mon::mcb(); }

// The term lists' lock names its holder (line + 1), so the lock of a process killed while it held it
// is taken over and given back with its line.
uint16_t* term_lock() { return reinterpret_cast<uint16_t*>(&m()->term_lock); }
bool lock_terms() { return mon::latch_try(term_lock(), false); }
void unlock_terms() { mon::latch_free(term_lock()); }

// A record from the free list, refilled from a free pool buffer; null when none (lock held).
QTERM* pop_free() {
    MCB* mc = m();
    if (!mc->term_free) {
        int outcome;
        buffer_header* h = mon::buf_search(0, &outcome);
        if (!h) return nullptr;
        h->lockf |= kLockInMemory;
        uint8_t* b = mon::buf_of(h);
        std::memset(b, 0, kFrameSize);
        for (int i = kTermsPerBuffer - 1; i >= 0; --i) {
            QTERM* t = reinterpret_cast<QTERM*>(b + i * sizeof(QTERM));
            t->next = mc->term_free;
            mc->term_free = ad(t);
        }
    }
    QTERM* t = tp(mc->term_free);
    mc->term_free = t->next;
    std::memset(t, 0, sizeof *t);
    return t;
}

void push_free(QTERM* t) {
    for (QTERM* r = t; r;) {
        QTERM* more = tp(r->more);
        std::memset(r, 0, sizeof *r);
        r->next = m()->term_free;
        m()->term_free = ad(r);
        r = more;
    }
}

void unlink_active(QTERM* t) {
    MCB* mc = m();
    if (t->prev) tp(t->prev)->next = t->next; else mc->term_head = t->next;
    if (t->next) tp(t->next)->prev = t->prev; else mc->term_tail = t->prev;
    t->next = t->prev = 0;
}

QTERM* find_locked(uint32_t id) {
    for (QTERM* t = tp(m()->term_head); t; t = tp(t->next))
        if (mon::ws(t->id) == id) return t;
    return nullptr;
}

// Entry i of a term (across its continuation records), null past the last.
qterm_entry* entry(QTERM* t, int i) {
    while (t && i >= kEntriesPerRecord) { t = tp(t->more); i -= kEntriesPerRecord; }
    return t ? &t->e[i] : nullptr;
}

void clear_listing(uint32_t qid, uint32_t id) {
    QCB* q;
    if (qcb_getqcb(qid, &q) < 0 || !q) return;
    if (q->term_id == id) { q->term_id = 0; q->term_flags = 0; q->parent_term = 0; }
}

int fire_one(QTERM* t) {
    const uint32_t id = mon::ws(t->id);
    for (int i = 0; i < kMaxEntries; ++i) {
        qterm_entry* e = entry(t, i);
        if (!e || e->a == 0) break;
        qcb_makelnk(e->a, e->b, e->flag);
        clear_listing(e->a, id);
        clear_listing(e->b, id);
    }
    if (QCB* n = qp(t->notify)) {
        const qdev_vec* v = qcb_vec(n);
        if (v->ioctl) v->ioctl(n, 15, nullptr);
    }
    if (QCB* w = qp(t->watched)) w->term = 0;
    return qcb_freeterm(t);
}

// A child fires alone: its link changes are folded into the rest of the chain first.
void fold_into_chain(QTERM* t, QTERM* root) {
    for (int i = 0; i < kMaxEntries; ++i) {
        qterm_entry* e = entry(t, i);
        if (!e || e->a == 0) break;
        QCB* a;
        if (e->flag || qcb_getqcb(e->a, &a) < 0 || !a || !a->out_link) continue;
        const uint32_t l = qp(a->out_link)->id;
        const uint32_t l_out = qp(a->out_link)->out_link ? qp(qp(a->out_link)->out_link)->id : 0;
        for (QTERM* o = root; o; o = tp(o->child)) {
            if (o == t) continue;
            for (int j = 0; j < kMaxEntries; ++j) {
                qterm_entry* f = entry(o, j);
                if (!f || f->a == 0) break;
                if (f->a == l) f->a = e->a;
                if (f->b == l) f->b = l_out;
            }
        }
    }
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }
// Queue ids in a parameter block: kind, type, unit high, unit low.
uint32_t qid_in(const uint8_t* p) { return uint32_t(p[1]) | uint32_t(p[0]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[2]) << 24; }
void qid_out(uint8_t* p, uint32_t id) { p[0] = uint8_t(id >> 8); p[1] = uint8_t(id); p[2] = uint8_t(id >> 24); p[3] = uint8_t(id >> 16); }

}  // namespace

extern "C" {

int qcb_allocterm(int n, QTERM** out) {
    *out = nullptr;
    if (n < 0 || n > kMaxEntries) return QE_BADID;
    if (!lock_terms()) return QE_TERMLOCK;
    QTERM* t = pop_free();
    if (!t) { unlock_terms(); return QE_NOTERMBUF; }
    MCB* mc = m();
    t->prev = mc->term_tail;
    if (mc->term_tail) tp(mc->term_tail)->next = ad(t); else mc->term_head = ad(t);
    mc->term_tail = ad(t);
    t->id = mc->term_ids;
    mon::ws_inc(mc->term_ids);
    QTERM* last = t;
    for (int left = n - kEntriesPerRecord; left > 0; left -= kEntriesPerRecord) {
        QTERM* more = pop_free();
        if (!more) {
            unlink_active(t);
            push_free(t);
            unlock_terms();
            return QE_NOTERMBUF;
        }
        more->id = t->id;
        last->more = ad(more);
        last = more;
    }
    unlock_terms();
    *out = t;
    return 0;
}

int qcb_freeterm(QTERM* t) {
    if (!lock_terms()) return QE_TERMLOCK;
    unlink_active(t);
    push_free(t);
    unlock_terms();
    return 0;
}

int qcb_getterm(uint32_t id, QTERM** out) {
    *out = nullptr;
    if (!lock_terms()) return QE_TERMLOCK;
    QTERM* t = find_locked(id);
    unlock_terms();
    if (!t) return QE_NOTERM;
    *out = t;
    return 0;
}

int qcb_term_ptr(QTERM* t) {
    if (t->parent) {
        QTERM* parent = tp(t->parent);
        QTERM* root = parent;
        while (root->parent) root = tp(root->parent);
        if (t->child) tp(t->child)->parent = t->parent;
        parent->child = t->child;
        t->parent = t->child = 0;
        fold_into_chain(t, root);
        return fire_one(t);
    }
    // The whole chain, the last child first and the root last.
    QTERM* last = t;
    while (last->child) last = tp(last->child);
    while (last != t) {
        QTERM* up = tp(last->parent);
        up->child = 0;
        fire_one(last);
        last = up;
    }
    return fire_one(t);
}

int qcb_term_id(uint32_t id) {
    QTERM* t;
    const int rc = qcb_getterm(id, &t);
    return rc < 0 ? rc : qcb_term_ptr(t);
}

int qcb_chkterm(QCB* q, qring* r) {
    QTERM* t = tp(q->term);
    if (!t || !t->stop[0] || ring_count(r) == 0) return 0;
    uint16_t g = r->get;
    int k = 0;
    while (k < 4 && t->stop[k]) {
        if (g == r->put) { t->matched = uint8_t(k); return 1; }
        if (r->data[g - kRingFirst] != t->stop[k]) { t->matched = 0; return 0; }
        ++k;
        g = g + 1 >= kRingEnd ? kRingFirst : uint16_t(g + 1);
    }
    __atomic_store_n(&r->get, g, __ATOMIC_RELEASE);
    qcb_term_ptr(t);
    return 0;
}

// Function 9: the term block. w counts the block's 32-bit words; it must hold its header and whole
// entries and stay inside the block the caller passed (the count is refused otherwise).
int make_term(uint8_t* b, int block_len) {
    const int w = int16_t(b[2] | b[3] << 8);
    if (w < 5 || (w - 5) % 3 != 0 || 4 * (w + 1) > block_len) return QE_BADID;
    const int n = (w - 5) / 3;
    if (n > kMaxEntries) return QE_BADID;
    QCB* q;
    int rc = qcb_getqcb(qid_in(b + 4), &q);
    if (rc < 0) return rc;
    if (!q) return QE_BADID;
    if (q->term) return QE_HASTERM;
    QTERM* t;
    rc = qcb_allocterm(n, &t);
    if (rc < 0) return rc;
    const uint32_t id = mon::ws(t->id);
    q->term = ad(t);
    t->watched = ad(q);
    t->flags = b[11];
    std::memcpy(t->stop, b + 0xC, 4);
    QCB* notify = nullptr;
    const uint32_t parent = be32(b + 0x14);
    rc = qcb_getqcb(qid_in(b + 0x10), &notify);
    if (rc >= 0) {
        t->notify = ad(notify);
        for (int i = 0; i < n; ++i) {
            qterm_entry* e = entry(t, i);
            const uint8_t* src = b + 0x18 + 12 * i;
            e->a = qid_in(src);
            e->b = qid_in(src + 4);
            e->flag = be32(src + 8);
            QCB* a;
            if (qcb_getqcb(e->a, &a) < 0 || !a) continue;
            if (!a->term_id) { a->term_id = id; a->term_flags = t->flags; }
            a->parent_term = parent;
        }
        if (parent) {
            QTERM* p;
            rc = qcb_getterm(parent, &p);
            if (rc >= 0) {
                while (p->child) p = tp(p->child);
                p->child = ad(t);
                t->parent = ad(p);
            }
        }
    }
    if (rc < 0) {
        q->term = 0;
        qcb_freeterm(t);
        return rc;
    }
    put_be32(b + 4, id);
    b[2] = 1; b[3] = 0;
    if (notify && qid_type(notify->id) == kQtProcess && notify->owner_pib) {
        PIB* p = reinterpret_cast<PIB*>(notify->owner_pib);
        __atomic_and_fetch(&p->status, uint8_t(~kPibMayRun), __ATOMIC_SEQ_CST);
        if (p == mon::own_pib()) return 1;
    }
    return 0;
}

}  // extern "C"

// ---- service 39 ----

namespace {


// Changes to a queue of another process (its process queue, its terminal, a queue it owns) are
// allowed to that process itself and to the machine's control paths only.
bool may_change(const QCB* q) {
    if (qcb_control_path() || !q) return true;
    const QCB* own = qcb_own();
    const uint32_t me = own ? own->id : 0;
    if (own && (q == own || q->owner == me)) return true;
    if (qid_type(q->id) == kQtProcess) return false;
    if (q->partner && q->partner != reinterpret_cast<uint64_t>(own)) return false;
    return !q->owner || q->owner == me;
}

// A device path for a new terminal queue: a character device, and a line of the caller's own
// unless the caller is a control path.
bool path_allowed(const char* path, int unit) {
    if (!path[0]) return true;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    return qcb_control_path() || unit == int16_t(gmpcb.line);
}

void put_id_be(uint8_t* p, uint32_t id) { put_be32(p, 0); qid_out(p, id); }

int status_block(QCB* q, uint8_t* b, int len) {
    if (len < 0x40) return QE_BADID;
    put_id_be(b + 4, q->id);
    put_id_be(b + 8, q->lock ? q->locker : 0);
    put_be32(b + 0xC, uint32_t(q->dev_status) << 16 | uint32_t(q->dev_status2) << 8 | q->dev_status3);
    put_be32(b + 0x10, q->state);
    put_id_be(b + 0x14, q->owner);
    put_id_be(b + 0x18, q->out_link ? qp(q->out_link)->id : 0);
    put_id_be(b + 0x1C, q->feed ? qp(q->feed)->id : 0);
    put_be32(b + 0x20, q->parent_term);
    put_be32(b + 0x24, q->term_id);
    put_be32(b + 0x28, q->term_flags);
    put_be32(b + 0x2C, q->wring ? uint32_t(kRingData) : 0);
    put_be32(b + 0x30, mon::ws(q->count0));
    put_be32(b + 0x34, mon::ws(q->count1));
    put_be32(b + 0x38, mon::ws(q->count2));
    put_be32(b + 0x3C, q->nlinks);
    int words = 15;
    const qdev_vec* v = qcb_vec(q);
    // The device's part follows the queue's words; a terminal's needs 0x50 bytes and its path.
    if (v->ioctl && len >= 0x40 + 0x50 + 32) {
        const int n = v->ioctl(q, 1, b + 0x40);
        if (n < 0) return n;
        words += (n + 3) / 4;
    }
    b[2] = uint8_t(words); b[3] = 0;
    return 0;
}

int lock_queue(QCB* q, bool on) {
    if (!q || q->id == kQidDiscard) return 0;
    if (!may_change(q)) return QE_OWNER;
    const QCB* own = qcb_own();
    const uint32_t me = own ? own->id : 0;
    if (!on) {
        // The id goes first: a gone line's taker lets go only a lock still marked with that line.
        __atomic_store_n(&q->locker, 0u, __ATOMIC_RELAXED);
        __atomic_store_n(&q->lock, uint16_t(0), __ATOMIC_RELEASE);
        return 0;
    }
    if (qcb_lock_take(q)) { q->locker = me; return 0; }
    return q->locker == me ? 0 : QE_BUSY;
}

int run39(uint8_t* b, int len) {
    const int fn = b[0] | b[1] << 8;
    if (fn == 9) return make_term(b, len);
    if (fn == 10) return qcb_term_id(be32(b + 4));
    if (fn == 2) {
        const int n = b[2] | b[3] << 8;
        if (n < 0 || 4 + 4 * n > len) return QE_BADID;
        for (int i = 0; i < n; ++i) {
            const uint32_t s = be32(b + 4 + 4 * i);
            put_be32(b + 4 + 4 * i, s == 1 ? mon::mcb()->npibs : s == 3 ? mon::mcb()->nlines : 0);
        }
        return 0;
    }
    if (fn == 12) {
        QCB* a;
        if (qcb_getqcb(qid_in(b + 4), &a) >= 0 && a && !may_change(a)) return QE_OWNER;
        return qcb_makelnk(qid_in(b + 4), qid_in(b + 8), be32(b + 0xC));
    }
    if (fn == 14) {
        const uint32_t id = qid_in(b + 4);
        char path[32] = {};
        std::memcpy(path, b + 8, std::min(len - 8, int(sizeof path) - 1));
        path[sizeof path - 1] = 0;
        if (qid_type(id) == kQtUnix && !path_allowed(path, qid_unit(id))) return QE_REFUSED;
        int rc = qcb_create(id);
        if (rc < 0) return rc;
        const int unit = qid_unit(id) < 0 ? rc : qid_unit(id);
        QCB* q;
        rc = qcb_getqcb(qid_make(qid_type(id), 0, unit), &q);
        if (rc < 0 || !q) return rc < 0 ? rc : QE_BADID;
        qid_out(b + 4, q->id);
        const qdev_vec* v = qcb_vec(q);
        return v->init ? v->init(q, qcb_own(), path) : 0;
    }
    QCB* q;
    const int rc = qcb_getqcb(qid_in(b + 4), &q);
    if (rc < 0) return rc;
    switch (fn) {
    case 3: return q ? status_block(q, b, len) : QE_BADID;
    case 4: return lock_queue(q, true);
    case 5: return lock_queue(q, false);
    case 6: if (!q) return 0; if (!may_change(q)) return QE_OWNER; return qcb_reset(q);
    case 7: {
        if (!q) return 0;
        QCB* got;
        const int r = qcb_attach(q, qcb_own(), b + 8, &got);
        if (r >= 0) { qid_out(b + 4, got->id); b[2] = 1; b[3] = 0; }
        return r < 0 ? r : 0;
    }
    case 8: {
        if (!q) return 0;
        const int r = qcb_detach(q, qcb_own());
        if (r >= 0) { b[2] = 1; b[3] = 0; }
        return r < 0 ? r : 0;
    }
    case 13: {
        if (!q) return 0;
        if (!may_change(q)) return QE_OWNER;
        const QCB* f = qp(q->feed);
        const PIB* fp = f && qid_type(f->id) == kQtProcess ? reinterpret_cast<const PIB*>(f->owner_pib) : nullptr;
        if (fp && (fp->flags2 & 0x20)) return QE_REFUSED;
        if (len < 0x40 + 0x50) return QE_BADID;
        const qdev_vec* v = qcb_vec(q);
        return v->ioctl ? v->ioctl(q, 13, b + 0x40) : 0;
    }
    case 15: return q ? qcb_destroy(q, qcb_own()) : 0;
    default: return QE_NOFUNC;
    }
}

}  // namespace

extern "C" {

// Service 39 with the parameter block at b (len bytes to the end of its frame's data); the result
// in word +0, word +2 cleared on failure. Answers 1 when the caller must wait (a term to notify it).
int async_ioctl_block(uint8_t* b, int len) {
    if (len < 8) return 0;
    const int fn = b[0] | b[1] << 8;
    int rc = run39(b, len);
    const bool wait = fn == 9 && rc == 1;
    if (wait) rc = 0;
    b[0] = uint8_t(rc);
    b[1] = uint8_t(uint32_t(rc) >> 8);
    if (rc < 0) b[2] = b[3] = 0;
    return wait ? 1 : 0;
}

void r_async_ioctl(vregs* r) {
    addr_reg* first = reinterpret_cast<addr_reg*>(r->r9);
    addr_reg* second = reinterpret_cast<addr_reg*>(r->r8);
    if (second) second->flags |= kRegModified;
    if (!first) return;
    uint8_t* b = reinterpret_cast<uint8_t*>(first->addr);
    const uint64_t base = first->addr & ~uint64_t(kFrameSize - 1);
    const int len = static_cast<int>(base + kFrameData - first->addr);
    if (len > 0 && async_ioctl_block(b, len) == 1) {
        mon::dar();
        snu();
    }
}

}  // extern "C"
