// The process's terminal as the run time sees it (queue.h: q4q_term_*), and the set-up of the
// process's queues at its start: a process queue of its line and, when it runs on a terminal, a
// terminal queue of that line paired with it.
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include "monitor/monitor.h"
#include "monitor/queue.h"

using namespace q4;

namespace {

QCB* qp(uint64_t a) { return reinterpret_cast<QCB*>(a); }

int write_console(const uint8_t* d, int n) {
    const int fd = gmpcb.ftty[1];
    if (fd < 0) return 0;   // no console: the output goes nowhere, as to the discard queue
    while (n > 0) {
        const ssize_t k = write(fd, d, size_t(n));
        if (k > 0) { d += k; n -= int(k); continue; }
        if (k < 0 && errno == EINTR) continue;
        return n;
    }
    return 0;
}

// Undoes a partial set-up (the terminal queue's device destroyed, both QCBs freed).
int setup_failed(QCB* q, QCB* t) {
    if (t) {
        qcb_vec(t)->destroy(t);
        qcb_freeqcb(t);
    }
    if (q) {
        q->partner = 0;
        qcb_freeqcb(q);
    }
    if (PIB* p = mon::own_pib()) p->qcb = 0;
    return mon::RC_QUEUE_SETUP;
}

// A terminal queue of this line, or of any free line when this one is paired with someone else.
QCB* terminal_of_line(int line, QCB* q) {
    QCB* t = nullptr;
    const int rc = qcb_create(qid_make(kQtUnix, 0, line));
    if (rc == 0 || rc == QE_BADID) {
        qcb_getqcb(qid_make(kQtUnix, 0, line), &t);
        if (t && t->partner && t->partner != reinterpret_cast<uint64_t>(q)) t = nullptr;
    }
    if (!t) {
        const int any = qcb_vec_of(kQtUnix)->create(-1);
        if (any >= 0) qcb_getqcb(qid_make(kQtUnix, 0, any), &t);
    }
    return t;
}

}  // namespace

extern "C" {

int q4q_term_write(const void* data, int n) {
    const uint8_t* d = static_cast<const uint8_t*>(data);
    if (n <= 0) return 0;
    QCB* q = qcb_own();
    QCB* t = q ? qp(q->partner) : nullptr;
    if (!t) return write_console(d, n);
    if (t->flags & kQHungUp) return QE_HANGUP;
    const int left = qcb_writestr(t, q, d, n);
    if (t->flags & kQHungUp) return QE_HANGUP;
    return left;
}

int q4q_term_read(int timeout) {
    QCB* q = qcb_own();
    if (!q) {
        uint8_t c;
        const ssize_t k = read(gmpcb.ftty[0] >= 0 ? gmpcb.ftty[0] : 0, &c, 1);
        if (k == 1) return c;
        return k == 0 ? QE_HANGUP : errno == EINTR ? QE_INTR : QE_NONE;
    }
    mon::set_ws(q->timeout, uint32_t(timeout));
    return qcb_vec(q)->readchar(q, q);
}

int q4q_term_readbuf(uint8_t* buf, int max, int timeout) {
    if (max <= 0) return 0;
    QCB* q = qcb_own();
    // Stacked input goes a character at a time (its escapes); the ring in one piece.
    if (q && q->wring && !gmpcb.stacked_input) {
        const int n = ring_take_n(reinterpret_cast<qring*>(q->wring), buf, max);
        if (n > 0) return n;
    }
    const int c = q4q_term_read(timeout);
    if (c < 0) return c;
    buf[0] = uint8_t(c);
    if (!q || !q->wring || gmpcb.stacked_input) return 1;
    return 1 + ring_take_n(reinterpret_cast<qring*>(q->wring), buf + 1, max - 1);
}

int q4q_term_count(void) {
    QCB* q = qcb_own();
    return q ? qcb_vec(q)->count(q, q) : 0;
}

int qcb_process_setup(const char* path) {
    MCB* m = mon::mcb();
    PIB* p = mon::own_pib();
    const int line = int16_t(gmpcb.line);
    if (line < 0 || !p || !m->pib_qcbs) return 0;
    QCB* q;
    if (qcb_allocqcb(qid_make(kQtProcess, 0, line), &q) < 0) return setup_failed(nullptr, nullptr);
    p->qcb = reinterpret_cast<uint64_t>(q);
    q->owner_pib = reinterpret_cast<uint64_t>(p);
    q->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
    qcb_vec(q)->init(q, q, nullptr);
    q->dev.p.fd_in = gmpcb.ftty[0];
    q->dev.p.fd_out = gmpcb.ftty[1];
    q->dev.p.fd_in_nb = gmpcb.ftty[3];
    qcb_allocbuf(q);
    if (!path || !*path || gmpcb.ftty[1] < 0) {
        // A process without a terminal: what it writes to its feed goes to the discard queue.
        q->feed = m->qcb_single1;
        return 0;
    }
    QCB* t = terminal_of_line(line, q);
    if (!t) return setup_failed(q, nullptr);
    t->state = 1;
    qcb_vec(t)->init(t, q, path);
    if (!t->wring) qcb_allocbuf(t);
    const int32_t in = q->dev.p.fd_in, out = q->dev.p.fd_out, nb = q->dev.p.fd_in_nb;
    t->nlinks = q->nlinks = 0;
    t->partner = 0;
    q->partner = 0;
    if (qcb_vec(t)->openlnk(t, q, 1) < 0) return setup_failed(q, t);
    // The process's descriptors of the terminal were opened by its start-up: keep them.
    q->dev.p.fd_in = in;
    q->dev.p.fd_out = out;
    q->dev.p.fd_in_nb = nb;
    ++q->nlinks;
    t->feed = reinterpret_cast<uint64_t>(q);
    return 0;
}

}  // extern "C"
