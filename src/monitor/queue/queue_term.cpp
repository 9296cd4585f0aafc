// The process's terminal as the run time sees it (queue.h: q4q_term_*), and the set-up of the
// process's queues at its start: a process queue of its line and, when it runs on a terminal, a
// terminal queue of that line paired with it.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/main_entry.h"
#include "monitor/queue/queue.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"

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
    // A timed read is asleep in the monitor while it waits: the alarm that ends it is its time-out,
    // not a wake-up event for the dispatcher (which would abort the program and log it off).
    PIB* p = timeout >= 0 ? mon::own_pib() : nullptr;
    if (p) __atomic_and_fetch(&p->status, uint8_t(~kPibAwake), __ATOMIC_SEQ_CST);
    const int c = qcb_vec(q)->readchar(q, q);
    if (p) __atomic_or_fetch(&p->status, kPibAwake, __ATOMIC_SEQ_CST);
    return c;
}

int q4q_term_read_ms(int wait_ms) {
    if (wait_ms <= 0 || wait_ms % 1000 == 0) return q4q_term_read(wait_ms < 0 ? -1 : wait_ms / 1000);
    qwait_precise_ms(wait_ms);
    const int c = q4q_term_read((wait_ms + 999) / 1000);
    qwait_precise_ms(0);
    return c;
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

void q4q_term_drop_input(void) {
    QCB* q = qcb_own();
    if (!q || !q->wring) return;
    uint8_t buf[256];
    while (ring_take_n(reinterpret_cast<qring*>(q->wring), buf, sizeof buf) > 0) {
    }
}

int q4q_term_count(void) {
    QCB* q = qcb_own();
    return q ? qcb_vec(q)->count(q, q) : 0;
}

namespace {
PIB* pib_of_line(int line) {
    const MCB* m = mon::mcb();
    if (line < 0) return mon::own_pib();
    if (!m->pib_table || line >= m->npibs) return nullptr;
    return reinterpret_cast<PIB*>(m->pib_table) + line;
}
constexpr int kIoctlRun = 15;   // the process device's control code: leave to run, and a wake-up
}  // namespace

int q4q_wake_line(int line) {
    PIB* p = line < 0 ? nullptr : pib_of_line(line);
    if (!p) return QE_BADID;
    if (p->pid == 0) return QE_UNREACHABLE;
    QCB* q = qp(p->qcb);
    if (!q) return QE_NOQUEUE;
    return qcb_vec(q)->ioctl(q, kIoctlRun, nullptr);
}

int q4q_send_line(int line, const void* data, int n) {
    PIB* p = pib_of_line(line);
    if (!p) return QE_BADID;
    if (p == mon::own_pib()) {
        const int left = q4q_term_write(data, n);
        return left < 0 ? left : left > 0 ? QE_BUSY : 0;
    }
    if (!qcb_control_path()) return QE_OWNER;
    if (p->pid == 0) return QE_UNREACHABLE;
    QCB* q = qp(p->qcb);
    QCB* t = q ? qp(q->feed) : nullptr;
    if (!t) return QE_NOQUEUE;
    const int left = n > 0 ? qcb_writestr(t, qcb_own(), static_cast<const uint8_t*>(data), n) : 0;
    return left < 0 ? left : left > 0 ? QE_BUSY : 0;
}

namespace {

// What a process's terminal name asks for.
enum term_kind { TK_NONE, TK_DEVICE, TK_NETWORK, TK_BAD };
struct term_name {
    term_kind kind;
    int unit;           // the terminal queue's number (-1: any free one)
    const char* path;   // the device
};

// Digits at *t as a number (at most 5 of them); -1 when there are none.
int number_at(const char*& t) {
    int n = -1;
    for (int i = 0; i < 5 && *t >= '0' && *t <= '9'; ++i, ++t) n = (n < 0 ? 0 : n * 10) + (*t - '0');
    return n;
}

// A device path "/dev/...", "/s<n>,<path>" (the terminal queue of line n on that device) or
// "/t[n][,[s|S]]" (a network terminal, any number when n is missing); with no terminal name, or one
// of another form on a process that was given a terminal, the process has none.
term_name parse_term_name(const char* t, int line, bool has_terminal) {
    if (!t || !*t) return {TK_NONE, line, nullptr};
    if (std::strncmp(t, "/s", 2) == 0 && !has_terminal) {
        const char* c = t + 2;
        const int n = number_at(c);
        if (n < 0 || *c != ',' || !c[1]) return {TK_BAD, -1, nullptr};
        return {TK_DEVICE, n, c + 1};
    }
    if (std::strncmp(t, "/t", 2) == 0 && !has_terminal) {
        const char* c = t + 2;
        const int n = number_at(c);
        if (*c == ',') ++c;
        if (*c == 's' || *c == 'S') ++c;
        if (*c) return {TK_BAD, -1, nullptr};
        return {TK_NETWORK, n, nullptr};
    }
    if (std::strncmp(t, "/dev/", 5) == 0 && has_terminal) return {TK_DEVICE, line, t};
    return {TK_NONE, line, nullptr};
}

constexpr uint8_t kNetworkTerminal = 0x80;   // PIB event byte: the process runs on a network terminal

// A network terminal queue for Q (the inert device: what is written to it goes nowhere).
QCB* network_terminal(int unit, QCB* q) {
    QCB* t;
    if (qcb_allocqcb(qid_make(kQtNet, 0x80, 0), &t) < 0) return nullptr;
    t->id = qid_make(kQtNet, kQkExclusive, unit);
    t->vec_off = int16_t(sizeof(qdev_vec) * kQtNet);
    t->state = 1;
    qcb_vec(t)->init(t, q, nullptr);
    return t;
}

}  // namespace

int qcb_process_setup(const char* path) {
    MCB* m = mon::mcb();
    PIB* p = mon::own_pib();
    const int line = int16_t(gmpcb.line);
    if (line < 0 || !p || !m->pib_qcbs) return 0;
    qwait_word_reset(p);
    const term_name tn = parse_term_name(path, line, gmpcb.ftty[1] >= 0);
    if (tn.kind == TK_BAD) return mon::RC_QUEUE_SETUP;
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
    if (tn.kind == TK_NONE) {
        // A process without a terminal: what it writes to its feed goes to the discard queue.
        q->feed = m->qcb_single1;
        return 0;
    }
    if (tn.kind == TK_NETWORK) {
        QCB* t = network_terminal(tn.unit, q);
        if (!t) return setup_failed(q, nullptr);
        qcb_allocbuf(t);
        t->partner = reinterpret_cast<uint64_t>(q);
        q->partner = reinterpret_cast<uint64_t>(t);
        qcb_settle(t);   // held as the line's partner from here
        q->feed = reinterpret_cast<uint64_t>(t);
        p->event |= kNetworkTerminal;
        return 0;
    }
    QCB* t = terminal_of_line(tn.unit, q);
    if (!t) return setup_failed(q, nullptr);
    t->state = 1;
    qcb_vec(t)->init(t, q, tn.path);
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
