// The process device (type 1): the queue of every process, whose write ring holds the process's
// input; other processes store into it and wake the process. Also the built-in sinks: the discard
// queue, the forwarding queue and the inert network terminal; and the filling of the vectors.
// A process reads only its own queue; a reader that finds nothing goes to sleep through qwait_sleep,
// which tests the ring with the wake-up blocked.
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/leave.h"
#include "monitor/queue/keymap.h"
#include "monitor/queue/queue.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"

using namespace q4;

namespace {

// A writer to a full ring that found no room by looking sleeps, and gives up after 1.5 s. Its sleeps
// start at a millisecond (a reader that was only preempted empties the ring within a time slice, and
// a stream loses little) and double up to 50 ms, so that a writer held up by a reader that does not
// read sleeps nearly all of the 1.5 s instead of spinning through it.
constexpr long kFullWaitNs = 1500L * 1000 * 1000;
constexpr useconds_t kRoomFirstSleep = 1000, kRoomMaxSleep = 50000;
// Before a writer sleeps on a full ring, or a reader on an empty one, it looks again for a while: the
// other side, when it runs, moves the ring on within microseconds, far sooner than a sleep ends.
constexpr int kSpinLooks = 2000;
// Of those looks only the first few spin on the processor; the rest give it up: when the other side
// shares this processor (one core, or a loaded machine) it cannot move until this one yields, and
// every spin is time taken from it.
constexpr int kSpinPauses = 8;

QCB* qp(uint64_t a) { return reinterpret_cast<QCB*>(a); }
PIB* pib_of(const QCB* q) { return reinterpret_cast<PIB*>(q->owner_pib); }
qring* wr(const QCB* q) { return reinterpret_cast<qring*>(q->wring); }
qring* dr(const QCB* q) { return reinterpret_cast<qring*>(q->dring); }

bool ring_has(void* r) { return ring_count(static_cast<qring*>(r)) > 0; }

bool wait_for_room(const qring* r) {
    for (int i = 0; i < kSpinLooks; ++i) {
        if (ring_space(r) > 0) return true;
        if (i > kSpinPauses) sched_yield(); else __builtin_ia32_pause();
    }
    return false;
}

// ---- the discard and forwarding sinks, the network terminal ----

int zero_q(QCB*) { return 0; }
int zero_qq(QCB*, QCB*) { return 0; }
int zero_qqd(QCB*, QCB*, const void*) { return 0; }
int zero_char(QCB*, QCB*, int) { return 0; }
int none_char(QCB*, QCB*) { return QE_NONE; }
int zero_ioctl(QCB*, int, void*) { return 0; }
int skip_buf(QCB*, QCB*, const uint8_t** d, int n) { *d += n; return 0; }
int skip_str(QCB*, QCB*, const uint8_t*, int) { return 0; }
int sink_open(QCB* target, QCB* source, int flag) {
    (flag ? source->feed : source->out_link) = reinterpret_cast<uint64_t>(target);
    return 0;
}
int sink_close(QCB*, QCB* source, int flag) {
    (flag ? source->feed : source->out_link) = 0;
    return 0;
}
int co_attach(QCB* q, QCB* caller, const void* data) {
    return q->feed ? qcb_attach(qp(q->feed), caller, data, nullptr) : QE_BADID;
}
int co_detach(QCB* q, QCB* caller) { return q->feed ? qcb_detach(qp(q->feed), caller) : QE_BADID; }
int co_writebuf(QCB* q, QCB* w, const uint8_t** d, int n) {
    if (QCB* f = qp(q->feed)) {
        const qdev_vec* v = qcb_vec(f);
        if (v->writestr) v->writestr(f, w, *d, n);
    }
    *d += n;
    return 0;
}
int co_writestr(QCB* q, QCB* w, const uint8_t* d, int n) {
    QCB* f = qp(q->feed);
    if (!f) return 0;
    const qdev_vec* v = qcb_vec(f);
    return v->writestr ? v->writestr(f, w, d, n) : 0;
}
int co_writechar(QCB* q, QCB* w, int c) {
    QCB* f = qp(q->feed);
    if (!f) return 0;
    const qdev_vec* v = qcb_vec(f);
    return v->writechar ? v->writechar(f, w, c) : 0;
}

int tel_getqcb(int, QCB** out) { *out = nullptr; return QE_NOUNIT; }
int tel_init(QCB* q, QCB*, const void*) {
    if (q->state != 1 && q->dev.p.fd_in_nb > 0) close(q->dev.p.fd_in_nb);
    q->dev.p.fd_in_nb = -1;
    reinterpret_cast<uint8_t*>(&q->dev)[8] = 1;
    q->state = 2;
    return 0;
}

void fill_sink(qdev_vec* v, bool forward) {
    v->init = zero_qqd;
    v->openlnk = sink_open;
    v->closelnk = sink_close;
    v->attach = forward ? co_attach : zero_qqd;
    v->reset = zero_q;
    v->detach = forward ? co_detach : zero_qq;
    v->writebuf = forward ? co_writebuf : skip_buf;
    v->writestr = forward ? co_writestr : skip_str;
    v->writechar = forward ? co_writechar : zero_char;
    v->readbuf = zero_q;
    v->readchar = none_char;
    v->count = zero_qq;
    v->ioctl = zero_ioctl;
    v->destroy = zero_q;
}

// ---- the process device ----

int pib_getqcb(int unit, QCB** out) {
    *out = nullptr;
    const MCB* m = mon::mcb();
    if (unit < 0 || unit >= m->npibs) return QE_BADID;
    const PIB* p = reinterpret_cast<const PIB*>(m->pib_table) + unit;
    if (!p->qcb) return QE_NOUNIT;
    *out = qp(p->qcb);
    return 0;
}
int pib_init(QCB* q, QCB*, const void*) { q->state = 2; return 0; }

int wake(const PIB* p) { return qcb_wake_pib(p); }

int pib_openlnk(QCB* target, QCB* source, int flag) {
    const PIB* p = pib_of(target);
    if (!p || p->pid == 0) return QE_UNREACHABLE;
    qcb_link_add(target);
    uint64_t& link = flag ? source->feed : source->out_link;
    link = reinterpret_cast<uint64_t>(target);
    if (flag && p == mon::own_pib()) return 0;
    if (wake(p) < 0) {
        link = 0;
        qcb_link_drop(target);
        return QE_UNREACHABLE;
    }
    return 0;
}
int pib_closelnk(QCB* target, QCB* source, int flag) {
    qcb_link_drop(target);
    (flag ? source->feed : source->out_link) = 0;
    return 0;
}
int pib_writebuf(QCB*, QCB*, const uint8_t** d, int n) { *d += n; return 0; }
int pib_writechar(QCB* q, QCB* w, int c) {
    q->scratch = uint8_t(c);
    return pib_writestr(q, w, &q->scratch, 1);
}

void close_fd(int32_t& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}
int pib_destroy(QCB* q) {
    if (QCB* t = qp(q->partner)) {
        close_fd(q->dev.p.fd_in);
        close_fd(q->dev.p.fd_in_nb);
        close_fd(q->dev.p.fd_out);
        t->partner = 0;
        q->partner = 0;
    }
    if (PIB* p = pib_of(q)) p->qcb = 0;
    return 0;
}

// ---- stacked input ----

// The next character of the stacked start-up input, or -1 when there is none.
int stacked_char() {
    for (;;) {
        const char* s = reinterpret_cast<const char*>(gmpcb.stacked_input);
        if (!s) return -1;
        if (!*s) { gmpcb.stacked_input = 0; return -1; }
        int c = uint8_t(*s++);
        if (c == '\n') c = '\r';
        else if (c == '\\') {
            const int e = *s ? uint8_t(*s++) : 0;
            PIB* p = mon::own_pib();
            if (e == 'r') c = '\r';
            else if (e == '\\') c = '\\';
            else if (e == 'n' || e == 'f') {
                if (p) { if (e == 'n') p->status |= 0x10; else p->status &= uint8_t(~0x10); }
                c = -1;
            } else if (e == 'm') {
                while (mon::mcb()->npibs && *reinterpret_cast<const int16_t*>(reinterpret_cast<const uint8_t*>(mon::mcb()) + 0x8C) < 1)
                    sleep(1);
                c = -1;
            } else {
                c = -1;
                if (!e) --s;
            }
        }
        gmpcb.stacked_input = *s ? reinterpret_cast<uint64_t>(s) : 0;
        if (c >= 0) return c;
    }
}

// The partner terminal's answer when it had nothing (step 6 of a read).
int partner_result(int rc) {
    if (rc == QE_HANGUP) {
        PIB* p = mon::own_pib();
        if (p && !(p->flags3 & 0x01)) gmpcb.dsp[1] |= 0x20;
        else if (p && (p->event & 0x80)) {
            gmpcb.dsp[1] |= 0x04;
            p->reply = 3;
            p->event = uint8_t((p->event & 0xF0) | 4);
        }
    }
    return rc;
}

// A process that serves an ODBC client does not wait for input: it leaves the monitor (reason 17)
// to start again at the beginning of its program once the client has sent what it reads.
constexpr int kLeaveForClient = 17;
constexpr int kStartMode = 6;     // the program's first mode (code base + 6)
[[noreturn]] void leave_for_client() {
    PCB* pc = mon::pcb();
    gmpcb.dsp[1] |= kD1End;
    pc->slot[1].disp = 0;
    mon::set_ws(pc->slot[1].fid, mon::ws(pc->code_base) + kStartMode);
    if (PIB* p = mon::own_pib()) p->pid = 0;
    mon::halt(kLeaveForClient);
}

// The room of the client's input read at once: what one INPUT line needs, and no more than the
// ring can take.
constexpr int kClientChunk = 512;

// A client's slave running a command for its client: the command's input is what the client writes,
// read into Q's own ring as it comes (what the command leaves unread is dropped when it ends,
// q4q_term_drop_input). The end of that input (the client gone) or a request to end ends the
// process; the time-out ends the read as on a terminal, in the tenths a timed read gives.
int read_client(QCB* q) {
    qring* r = wr(q);
    const int t = int32_t(mon::ws(q->timeout));
    if (t == 0) { mon::set_ws(q->timeout, uint32_t(-2)); return QE_TIMEOUT; }
    uint8_t buf[kClientChunk];
    int room = ring_space(r);
    if (room > kClientChunk) room = kClientChunk;
    if (room <= 0) return QE_NONE;
    const int precise = qwait_precise();
    const int n = mon_up.client_input(buf, room, t < 0 ? -1 : precise > 0 ? precise : t * 1000);
    if (n == -1) { mon::set_ws(q->timeout, uint32_t(-2)); return QE_TIMEOUT; }
    if (n <= 0) {
        gmpcb.dsp[1] |= kD1End;
        mon::end_if_asked();
        return QE_HANGUP;
    }
    ring_lock_wait(r, 0);
    qcb_putstr(q, buf, n);
    ring_unlock(r);
    const int c = ring_take(r);
    return c >= 0 ? c : QE_NONE;
}

// Waits for a character in Q's own ring (no usable partner): the time-out's alarm, then a sleep that
// cannot miss a wake-up. A request to end ends the process instead of the wait.
int wait_own(QCB* q) {
    qring* r = wr(q);
    const int t = int32_t(mon::ws(q->timeout));
    if (t == 0) { mon::set_ws(q->timeout, uint32_t(-2)); return QE_TIMEOUT; }
    mon::end_if_asked();
    // A writer that is running refills the ring within microseconds: look again for a while before
    // paying for a sleep and a wake-up through the signaler.
    for (int i = 0; i < kSpinLooks; ++i) {
        const int c = ring_take(r);
        if (c >= 0) return c;
        if (i > kSpinPauses) sched_yield(); else __builtin_ia32_pause();
    }
    qwait_alarm al{};
    if (t > 0) qwait_arm(&al, t);
    const int ready = qwait_sleep(ring_has, r);
    mon::end_if_asked();
    if (t > 0) {
        const int left = qwait_disarm(&al);
        mon::set_ws(q->timeout, uint32_t(left + 1));
        if (!ready && qwait_alarm_rang()) { mon::set_ws(q->timeout, uint32_t(-2)); return QE_TIMEOUT; }
    }
    const int c = ring_take(r);
    return c >= 0 ? c : QE_INTR;
}

// Reads from the partner terminal T into Q's ring, keyboard sequences waited for as their table says.
int read_partner(QCB* q, QCB* t) {
    for (;;) {
        t->timeout = q->timeout;
        t->flags |= kQReadForProc;
        const int c = qcb_vec(t)->readchar(t, q);
        t->flags &= uint8_t(~kQReadForProc);
        q->timeout = t->timeout;
        if (c < 0) return c;
        QCB* l = qp(t->feed);
        qcb_writechar(l, t, c);
        if (!l->kb_node) {
            const int got = ring_take(wr(q));
            return got >= 0 ? got : QE_NONE;
        }
        if (!mon::ws(l->kb_wait)) continue;
        while (l->kb_node) {
            if (l->kb_counter == 0 || --l->kb_counter == 0) {
                kb_timeout(l);
                const int got = ring_take(wr(q));
                return got >= 0 ? got : QE_NONE;
            }
            usleep(10000);
            const uint32_t keep = t->timeout;
            mon::set_ws(t->timeout, uint32_t(-1));
            const int n = qcb_vec(t)->count(t, q);
            t->timeout = keep;
            if (n > 0) break;
        }
        if (!l->kb_node) {
            const int got = ring_take(wr(q));
            return got >= 0 ? got : QE_NONE;
        }
    }
}

}  // namespace

extern "C" {

int pib_writestr(QCB* q, QCB* w, const uint8_t* data, int n) {
    qring* r = wr(q);
    if (!r) return n;
    if (w) w->flags |= kQWriting;
    long waited_ns = 0;
    useconds_t nap = kRoomFirstSleep;
    bool looked = false;
    int rc = 0;
    while (n > 0) {
        // Always locked: a writer that found itself alone and stored unlocked would race one that
        // linked a moment later, and both would move put at once.
        ring_lock_wait(r, w ? w->id : 0);
        const int left = qcb_putstr(q, data, n);
        ring_unlock(r);
        const int stored = n - left;
        data += stored;
        n = left;
        if (stored > 0 && w != qp(q->partner) && qcb_mkill(q) < 0) { rc = QE_UNREACHABLE; break; }
        if (n == 0) break;
        if (stored > 0) { waited_ns = 0; continue; }
        if (q == qcb_own()) break;
        // The looks are for a reader at work: once per write, before the first sleep.
        if (!looked && wait_for_room(r)) continue;
        looked = true;
        if (waited_ns >= kFullWaitNs) break;
        mon::end_if_asked();
        usleep(nap);
        waited_ns += long(nap) * 1000;
        nap = nap * 2 > kRoomMaxSleep ? kRoomMaxSleep : nap * 2;
        if (ring_space(r) > 0) {
            // Room again: the next time the ring fills, the reader is at work and looks pay again.
            looked = false;
            nap = kRoomFirstSleep;
        }
    }
    if (w) w->flags &= uint8_t(~kQWriting);
    return rc < 0 ? rc : n;
}

int pib_count(QCB* q, QCB*) {
    const char* s = reinterpret_cast<const char*>(gmpcb.stacked_input);
    if (s && *s) return int(std::strlen(s));
    if (!q->wring || !q->feed) return 0;
    if (QCB* t = qp(q->partner)) {
        qring* d = dr(t);
        if (d && ring_count(d) == 0) {
            const uint32_t keep = t->timeout;
            mon::set_ws(t->timeout, uint32_t(-1));
            const int rc = qcb_vec(t)->count(t, q);
            t->timeout = keep;
            if (rc < 0) return rc;
        }
        while (d && ring_count(d) > 0 && t->feed) {
            const uint16_t g = d->get, p = d->put;
            const int piece = p > g ? p - g : kRingEnd - g;
            const int left = qcb_writestr(qp(t->feed), t, d->data + (g - kRingFirst), piece);
            if (left < 0 || left == piece) break;
            int o = g + (piece - left);
            if (o >= kRingEnd) o -= kRingData;
            __atomic_store_n(&d->get, uint16_t(o), __ATOMIC_RELEASE);
        }
    }
    return ring_count(wr(q));
}

int pib_readchar(QCB* q, QCB*) {
    if (gmpcb.generation != mon::mcb()->generation) mon::halt(16);
    const int s = stacked_char();
    if (s >= 0) return s;
    if (!q->wring) qcb_allocbuf(q);
    qring* r = wr(q);
    int c = ring_take(r);
    if (c >= 0) return c;
    if (gmpcb.odbc && q->nlinks <= 1) leave_for_client();
    if (mon_up.client_input && q == qcb_own()) return read_client(q);
    QCB* t = qp(q->partner);
    if (t && t->feed && qcb_vec(t)->readchar) {
        c = read_partner(q, t);
        if (c >= 0 || c == QE_TIMEOUT || c == QE_INTR || c == QE_NONE) return c;
        if (c == QE_HANGUP) return partner_result(c);
        if (mon::mcb()->kill_word) return c;
    }
    return wait_own(q);
}

int pib_ioctl(QCB* q, int code, void* data) {
    PIB* p = pib_of(q);
    switch (code) {
    case 6:
        if (qring* r = wr(q)) r->get = r->put;
        if (QCB* t = qp(q->partner)) {
            const qdev_vec* v = qcb_vec(t);
            if (v->ioctl) v->ioctl(t, 6, data);
        }
        return 0;
    case 2:
        if (!p || p->pnum > mon::mcb()->npibs) return 0;
        p->event = uint8_t((p->event & 0xF0) | 0x0A);
        break;
    case 15:
        if (mon::mcb()->signaler_pid <= 0 || !p) return 0;
        break;
    default:
        return 0;
    }
    __atomic_or_fetch(&p->status, kPibMayRun, __ATOMIC_SEQ_CST);
    if (p != mon::own_pib() && p->pid) wake(p);
    return 0;
}

int pib_qcbinit(void) {
    MCB* m = mon::mcb();
    if (!m->pib_table) return -1;
    std::memset(reinterpret_cast<void*>(m->pib_table), 0, size_t(m->npibs) * sizeof(PIB));
    PIB* t = reinterpret_cast<PIB*>(m->pib_table);
    for (int i = 0; i < m->npibs; ++i) {
        PIB* p = t + i;
        const int n = i + 1;
        p->status = 0x72;
        p->event = 0x10;
        reinterpret_cast<uint8_t*>(p)[0x24] = 0x0A;
        reinterpret_cast<uint8_t*>(p)[0x25] = 2;
        p->fault_countdown = p->batch_trigger = 0x32;
        p->pnum = uint16_t(n);
        if (n <= m->nlines + 1) {
            p->flags &= uint8_t(~kPibNoOwnPcb);
            mon::set_ws(p->pcb_fid, uint32_t(m->pcb0_fid) + uint32_t(i));
        } else {
            p->flags |= kPibNoOwnPcb;
        }
    }
    t->status = 0xFF;
    return 0;
}

int sio_fill_vector(qdev_vec* v);

void qcb_vectors_init(void) {
    std::memset(gmpcb.devvec, 0, sizeof gmpcb.devvec);
    fill_sink(qcb_vec_of(-1), false);
    fill_sink(qcb_vec_of(-2), true);
    qdev_vec* p = qcb_vec_of(kQtProcess);
    p->getqcb = pib_getqcb;
    p->qcbinit = pib_qcbinit;
    p->init = pib_init;
    p->openlnk = pib_openlnk;
    p->closelnk = pib_closelnk;
    p->attach = zero_qqd;
    p->reset = zero_q;
    p->detach = zero_qq;
    p->writebuf = pib_writebuf;
    p->writestr = pib_writestr;
    p->writechar = pib_writechar;
    p->readbuf = zero_q;
    p->readchar = pib_readchar;
    p->count = pib_count;
    p->ioctl = pib_ioctl;
    p->destroy = pib_destroy;
    sio_fill_vector(qcb_vec_of(kQtUnix));
    qdev_vec* n = qcb_vec_of(kQtNet);
    fill_sink(n, false);
    n->getqcb = tel_getqcb;
    n->qcbinit = []() { return 0; };
    n->create = [](int) { return 0; };
    n->init = tel_init;
    n->openlnk = [](QCB*, QCB*, int) { return 0; };
    n->closelnk = [](QCB*, QCB*, int) { return 0; };
    n->readchar = [](QCB*, QCB*) { return 0; };
}

}  // extern "C"
