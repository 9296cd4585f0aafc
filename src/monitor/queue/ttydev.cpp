// The Unix terminal device (type 3): a queue on a tty or pseudo-terminal named by a path. The
// terminal queue and the process queue of one user are partners: the partner process alone reads
// the device and writes the terminal's write ring to it; other processes only store into that ring
// (under its writer lock) and wake the partner. The settings record (ten ws values,
// QCB::dev.settings) is applied with termios. Descriptors of another process are never touched: a
// reader that is neither the owner nor the partner is refused (-602).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/leave.h"
#include "monitor/lock_core.h"
#include "monitor/queue/queue.h"
#include "monitor/upcalls.h"
#include "q4/errlog_rec.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"

using namespace q4;

namespace {

// Drives a tty through a table of queue operations that sio_fill_vector installs. A unit is
// created, initialised with its path and then linked, which makes a process queue its partner;
// reads and writes follow. Input runs from the descriptors through fill into the device ring,
// which sio_readchar empties. Output goes straight to the descriptor through write_all, or through
// the write ring, which the partner drains. The partner's descriptors are opened on first use by
// sio_openall, and kQHungUp in the terminal's flags stops the output loops. Line settings pass
// between record and device in tty_stty, which opens the path itself.
enum Setting { S_SPEED, S_PARITY, S_STOP, S_CSIZE, S_FLOW, S_LINE, S_X1, S_X2, S_INTR, S_QUIT };
// Microseconds, so 50 ms a pause; kWriteTries pauses of this length add up to 1.5 s.
constexpr useconds_t kRetry = 50000;
constexpr int kWriteTries = 30;

QCB* qp(uint64_t a) { return reinterpret_cast<QCB*>(a); }
uint64_t ad(const QCB* q) { return reinterpret_cast<uint64_t>(q); }
// A queue without a buffer holds 0 here and gives a null pointer, so callers test wring or the
// result before touching the ring.
qring* wr(const QCB* q) { return reinterpret_cast<qring*>(q->wring); }
qring* dr(const QCB* q) { return reinterpret_cast<qring*>(q->dring); }
// The casts carry negative values through the unsigned word, so a stored -1 (unknown speed, leave
// the character alone) comes back as -1.
int32_t get(const QCB* t, Setting s) { return int32_t(mon::ws(t->dev.settings[s])); }
void set(QCB* t, Setting s, int32_t v) { mon::set_ws(t->dev.settings[s], uint32_t(v)); }
bool is_proc(const QCB* q) { return q && qid_type(q->id) == kQtProcess; }
// Valid for process queues alone: a terminal queue keeps its unit number in owner_pib, not an
// address. Test is_proc first.
const PIB* pib_of(const QCB* q) { return reinterpret_cast<const PIB*>(q->owner_pib); }

struct speed { int bps; speed_t code; };
constexpr speed kSpeeds[] = {{0, B0}, {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150},
                             {200, B200}, {300, B300}, {600, B600}, {1200, B1200}, {2400, B2400},
                             {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400}};

// The caller's field becomes -1 as well, so closing twice cannot hit a number that has since been
// given to another file.
void close_fd(int32_t& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Changes just the fields that the record has a known value for; anything else stays as tcgetattr
// delivered it. A speed of -1, which take_in stores for a rate missing from the table, matches no
// entry and so keeps the device's rate.
void apply(QCB* t, termios& tm) {
    for (const speed& s : kSpeeds)
        if (s.bps == get(t, S_SPEED)) { cfsetispeed(&tm, s.code); cfsetospeed(&tm, s.code); }
    const int par = get(t, S_PARITY);
    // 0 is no parity, 1 odd, 2 even. Even must also clear PARODD, or a line that was odd before
    // would stay odd.
    if (par == 0) tm.c_cflag &= ~tcflag_t(PARENB);
    else if (par == 1) tm.c_cflag |= PARENB | PARODD;
    else if (par == 2) { tm.c_cflag |= PARENB; tm.c_cflag &= ~tcflag_t(PARODD); }
    if (get(t, S_STOP) == 2) tm.c_cflag |= CSTOPB; else if (get(t, S_STOP) == 1) tm.c_cflag &= ~tcflag_t(CSTOPB);
    const int cs = get(t, S_CSIZE);
    if (cs >= 5 && cs <= 8) {
        // The size is a field of several bits, so it is cleared before the new value goes in;
        // or-ing CS7 over CS8 would leave CS8 standing.
        tm.c_cflag &= ~tcflag_t(CSIZE);
        tm.c_cflag |= cs == 5 ? CS5 : cs == 6 ? CS6 : cs == 7 ? CS7 : CS8;
    }
    // The sense is inverted: 0 turns XON/XOFF on and 1 turns it off.
    if (get(t, S_FLOW) == 0) tm.c_iflag |= IXON | IXOFF; else if (get(t, S_FLOW) == 1) tm.c_iflag &= ~tcflag_t(IXON | IXOFF);
    if (get(t, S_LINE) == 1) tm.c_cflag |= CLOCAL; else if (get(t, S_LINE) == 0) tm.c_cflag |= HUPCL;
    // -1 leaves the device's own character in place; any other value is cut to one cc_t.
    if (get(t, S_INTR) != -1) tm.c_cc[VINTR] = cc_t(get(t, S_INTR));
    if (get(t, S_QUIT) != -1) tm.c_cc[VQUIT] = cc_t(get(t, S_QUIT));
}

// The reverse of apply: fills the record from the device. S_X1 and S_X2 have no termios
// counterpart and are left as they were.
void take_in(QCB* t, const termios& tm) {
    // Stays -1 when the output speed is not in kSpeeds, for example 115200.
    int bps = -1;
    for (const speed& s : kSpeeds)
        if (s.code == cfgetospeed(&tm)) bps = s.bps;
    set(t, S_SPEED, bps);
    set(t, S_PARITY, !(tm.c_cflag & PARENB) ? 0 : (tm.c_cflag & PARODD) ? 1 : 2);
    set(t, S_STOP, (tm.c_cflag & CSTOPB) ? 2 : 1);
    const tcflag_t cs = tm.c_cflag & CSIZE;
    set(t, S_CSIZE, cs == CS5 ? 5 : cs == CS6 ? 6 : cs == CS7 ? 7 : 8);
    set(t, S_FLOW, (tm.c_iflag & IXON) ? 0 : 1);
    set(t, S_LINE, (tm.c_cflag & CLOCAL) ? 1 : 0);
    set(t, S_INTR, tm.c_cc[VINTR]);
    set(t, S_QUIT, tm.c_cc[VQUIT]);
}

// A hang-up of the terminal while the partner writes or reads: closed, marked.
int hung_up(QCB* t, QCB* p) {
    t->flags |= kQHungUp;
    if (p) sio_closeall(t, p);
    return QE_HANGUP;
}

// Writes all of n bytes to fd; the remaining count stays in w's wr_remaining while it runs. Answers
// 0, or a negative code after a failure that is not a momentary one. A signal that interrupts a
// write which waits for room (a window change, an alarm) loses nothing: the write goes on, unless
// the process was asked to end, whose output nobody waits for.
int write_all(QCB* t, QCB* w, int fd, const uint8_t* d, int n) {
    while (n > 0) {
        // Tested on every pass, so a hang-up noted during a wait ends the loop. Answering 0 makes
        // callers treat the rest as done instead of sending it again.
        if (t->flags & kQHungUp) return 0;
        w->wr_remaining = uint16_t(n);
        const ssize_t k = write(fd, d, size_t(n));
        if (k > 0) { d += k; n -= int(k); continue; }
        const int e = errno;
        if (k < 0 && e == EINTR) {
            if (mon::end_asked()) return 0;
            continue;
        }
        // The device has no room just now. The wait has no limit of its own; it ends when a write
        // succeeds or fails otherwise, or when the hang-up flag is seen.
        if (k < 0 && e == EAGAIN) { usleep(kRetry); continue; }
        // A zero-length write, EIO and ENXIO are taken as a lost terminal and not logged. With k
        // == 0 errno is stale, so k is tested first.
        if (!(k == 0 || e == EIO || e == ENXIO)) {
            struct { int16_t line; int16_t err; } rec = {qid_unit(t->id), int16_t(qe_errno(e))};
            mon::logerr(q4::kLogTermWrite, &rec, sizeof rec);
        }
        const PIB* p = mon::own_pib();
        // With event bit 0x80 set the loss is handled here: the queue is marked, the descriptors
        // are closed and the caller sees success. Without it the caller gets the code.
        if (p && (p->event & 0x80)) { hung_up(t, w); return 0; }
        return k == 0 ? QE_HANGUP : qe_errno(e);
    }
    w->wr_remaining = 0;
    return 0;
}

// ---- vector slots ----

int sio_getqcb(int unit, QCB** out) {
    *out = nullptr;
    const MCB* m = mon::mcb();
    // A unit outside the table is QE_BADID, while a slot that is free or does not carry its own
    // unit number is QE_NOUNIT.
    if (unit < 0 || unit >= m->npibs || !m->serial_qcbs) return QE_BADID;
    QCB* t = reinterpret_cast<QCB*>(m->serial_qcbs) + unit;
    if (t->id == 0 || t->owner_pib != uint64_t(unit)) return QE_NOUNIT;
    *out = t;
    return 0;
}

int create_line(int unit) {
    QCB* t;
    // Success here means that the unit already exists, so it is refused.
    if (sio_getqcb(unit, &t) == 0) return QE_BADID;
    const int rc = qcb_allocqcb(qid_make(kQtUnix, 0, unit), &t);
    if (rc < 0) return rc == QE_BADID ? QE_NOQCB : rc;
    t->owner_pib = uint64_t(unit);
    // Byte offset of this device type's entry in a table of qdev_vec records.
    t->vec_off = int16_t(sizeof(qdev_vec) * kQtUnix);
    t->own_rfd = t->own_rfd_nb = t->own_wfd = -1;
    return unit;
}

// A unit of 0 or more asks for that very line and answers 0; a negative one asks for any free line
// and answers its number.
int sio_create(int unit) {
    const MCB* m = mon::mcb();
    if (unit >= 0) {
        if (unit >= m->nlines) return QE_BADID;
        const int rc = create_line(unit);
        return rc < 0 ? rc : 0;
    }
    // The lock names its holder (line + 1): a holder killed inside is taken over.
    uint16_t* lk = reinterpret_cast<uint16_t*>(&mon::mcb()->tty_create_lock);
    if (!mon::latch_try(lk, false)) return QE_CREATELOCK;
    int rc = QE_NOFREELINE;
    // Searches from the top down: with 8 lines of which 7 and 6 are taken, the answer is 5. A
    // failure of create_line ends the search too.
    for (int line = m->nlines - 1; line >= 0; --line) {
        if (reinterpret_cast<QCB*>(m->serial_qcbs)[line].id != 0) continue;
        rc = create_line(line);
        break;
    }
    mon::latch_free(lk);
    return rc;
}

// Writes the record to the device and forgets an earlier hang-up, so output may flow again.
int sio_reset(QCB* t) {
    if (t->path[0]) tty_stty(t, 4, 0);
    t->flags &= uint8_t(~kQHungUp);
    return 0;
}

int sio_init(QCB* t, QCB*, const void* data) {
    if (t->state == 1) {
        // In the order of Setting: 9600 bps, odd parity, one stop bit, 8 bits, XON/XOFF on,
        // CLOCAL, two zeros, then the interrupt and quit characters.
        const int32_t defaults[10] = {9600, 1, 1, 8, 0, 1, 0, 0, gmpcb.termctl[1], gmpcb.termctl[0]};
        for (int i = 0; i < 10; ++i) set(t, Setting(i), defaults[i]);
        std::memset(t->path, 0, sizeof t->path);
        // At most size - 1 bytes are copied into the zeroed field, so the path always ends in a
        // zero byte; a longer one is cut.
        if (data) std::strncpy(t->path, static_cast<const char*>(data), sizeof t->path - 1);
        if (t->path[0]) {
            // The device's present settings replace the defaults. That also overwrites the
            // interrupt and quit characters, which is why they are set again before sio_reset
            // writes everything back.
            tty_stty(t, 5, 0);
            set(t, S_INTR, gmpcb.termctl[1]);
            set(t, S_QUIT, gmpcb.termctl[0]);
        }
        t->own_rfd = t->own_rfd_nb = t->own_wfd = -1;
    }
    sio_reset(t);
    t->state = 2;
    return 0;
}

// A non-zero flag links T as the input of S (feed), zero as its output (out_link). Only an input
// link can make S the partner, and S must then be a process queue without a partner whose process
// has a pid. An existing partner must still have one too.
int sio_openlnk(QCB* t, QCB* s, int flag) {
    QCB* p = qp(t->partner);
    if (!p) {
        if (!flag || !is_proc(s) || s->partner || !pib_of(s) || pib_of(s)->pid == 0) return QE_UNREACHABLE;
        t->partner = ad(s);
        s->partner = ad(t);
        // -1 marks the descriptors as not yet open; the first read or write by the partner opens
        // them.
        s->dev.p.fd_in = s->dev.p.fd_in_nb = s->dev.p.fd_out = -1;
        p = s;
    } else if (!is_proc(p) || !pib_of(p) || pib_of(p)->pid == 0) {
        return QE_UNREACHABLE;
    }
    if (!t->wring) qcb_allocbuf(t);
    if (flag) {
        if (is_proc(s) && pib_of(s)) {
            const uint8_t ev = pib_of(s)->event;
            const int flow = (ev & 0x10) ? 1 : 0, line = (ev & 0x80) ? 1 : 0;
            if (flow != get(t, S_FLOW) || line != get(t, S_LINE)) {
                set(t, S_FLOW, flow);
                set(t, S_LINE, line);
                if (t->path[0]) tty_stty(t, 4, 0);
            }
        }
        qcb_link_add(t);
        s->feed = ad(t);
    } else {
        qcb_link_add(t);
        s->out_link = ad(t);
    }
    if (s != p && pib_of(p) != mon::own_pib()) qcb_wake_pib(pib_of(p));
    return 0;
}

int sio_closelnk(QCB* t, QCB* s, int flag) {
    qcb_link_drop(t);
    if (flag) {
        s->feed = 0;
        qcb_mkill(t);
    } else {
        s->out_link = 0;
    }
    return 0;
}

// Descriptor numbers mean something only inside the process that opened them, so the caller's
// queue must belong to the running process.
bool own_process_queue(const QCB* caller) {
    return is_proc(caller) && pib_of(caller) == mon::own_pib();
}

int sio_detach(QCB* t, QCB* caller) {
    if (!own_process_queue(caller)) return QE_WRONGREADER;
    // Only numbers above 0 are closed, so a field that holds 0 does not cost the process its
    // standard input.
    for (int32_t* fd : {&t->own_rfd, &t->own_rfd_nb, &t->own_wfd})
        if (*fd > 0) close_fd(*fd);
    return 0;
}

int sio_attach(QCB* t, QCB* caller, const void*) {
    if (caller && t->owner == caller->id) sio_detach(t, caller);
    // Each open runs only if the one before it worked, so errno still tells of the first failure.
    // Blocking and non-blocking reads need separate opens, because O_NONBLOCK belongs to the open
    // file, not to the single read.
    const int w = mon_machine_fd(open(t->path, O_WRONLY | O_NONBLOCK | O_NOCTTY));
    const int r = w < 0 ? -1 : mon_machine_fd(open(t->path, O_RDONLY | O_NOCTTY));
    const int rn = r < 0 ? -1 : mon_machine_fd(open(t->path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (rn < 0) {
        // Saved before the clean-up, whose close calls may change errno.
        const int e = errno;
        for (int fd : {w, r}) if (fd >= 0) close(fd);
        return qe_errno(e);
    }
    t->own_wfd = w;
    t->own_rfd = r;
    t->own_rfd_nb = rn;
    return rn;
}

// Moves the caller's pointer past what was written, so after an error *d shows where the output
// stopped.
int sio_writebuf(QCB* t, QCB*, const uint8_t** d, int n) {
    int fd = t->own_wfd;
    while (n > 0) {
        const ssize_t k = write(fd, *d, size_t(n));
        if (k == n) { *d += k; return 0; }
        const int e = errno;
        if (k < 0 && e != EAGAIN && e != EINTR) return qe_errno(e);
        if (k > 0) { *d += k; n -= int(k); }
        // The rest one byte at a time, each written blocking.
        const int fl = fcntl(fd, F_GETFL);
        // One blocking byte waits for room without a busy loop. Of 10 bytes with 4 accepted, 6
        // remain; one goes out blocking and the next pass offers 5 at once. The old flags are
        // restored before the result is examined.
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        const ssize_t one = write(fd, *d, 1);
        const int e1 = errno;
        fcntl(fd, F_SETFL, fl);
        if (one < 0) return qe_errno(e1);
        *d += one;
        n -= int(one);
    }
    return 0;
}

// What waits in T's output ring to W's terminal descriptor, W holding the ring's writer lock.
void drain_ring(QCB* t, QCB* w, qring* r) {
    while (ring_count(r) > 0 && w->dev.p.fd_out >= 0 && !(t->flags & kQHungUp)) {
        const uint16_t g = r->get, p = r->put;
        // Takes the stretch that is contiguous in memory: up to put, or to the end of the ring
        // when the data wraps. The next pass then sends the part at the start.
        const int piece = p > g ? p - g : kRingEnd - g;
        if (write_all(t, w, w->dev.p.fd_out, r->data + (g - kRingFirst), piece) < 0) break;
        int o = g + piece;
        if (o >= kRingEnd) o -= kRingData;
        // get moves only after the write, so writers cannot reuse the space while its bytes are
        // still being sent.
        __atomic_store_n(&r->get, uint16_t(o), __ATOMIC_RELEASE);
    }
}

// No new data: the partner sends what waits in the ring, unless a writer holds the ring now (this
// is also the signal handler's flush, which must not wait for the code it interrupted).
int drain_waiting(QCB* t, QCB* w) {
    qring* r = wr(t);
    // A single try for the lock, and no opening of the device: what cannot be sent now stays in
    // the ring.
    if (qp(t->partner) != w || w->dev.p.fd_out < 0 || !ring_lock(r, w->id)) return 0;
    drain_ring(t, w, r);
    ring_unlock(r);
    return 0;
}

// Answers how many bytes were not taken, 0 for all. After a hang-up it also answers 0, so the
// caller does not offer lost output again.
int sio_writestr(QCB* t, QCB* w, const uint8_t* d, int n) {
    if (!t->wring || !w) return 0;
    if (n == 0) return drain_waiting(t, w);
    w->flags |= kQWriting;
    const bool partner = qp(t->partner) == w;
    int rc = 0;
    // The direct path needs an empty ring, or new bytes would overtake older ones. With a keyboard
    // table or iomap the data goes through qcb_putstr instead.
    if (n > 0 && partner && !t->kb_table && !t->iomap && ring_count(wr(t)) == 0) {
        if (w->dev.p.fd_out < 0 && sio_openall(t, w) < 0) t->flags |= kQHungUp;
        if (w->dev.p.fd_out >= 0) rc = write_all(t, w, w->dev.p.fd_out, d, n);
        w->flags &= uint8_t(~kQWriting);
        return rc == QE_HANGUP ? 0 : rc < 0 ? n : 0;
    }
    qring* r = wr(t);
    // Every store is locked: whether another writer is linked can change between a test of the
    // link count and the store. Another process waits for the partner to drain the ring for at most 30 x 50 ms, as a writer
    // to a full process queue does, and then reports what it could not store.
    int tries = kWriteTries;
    while (n > 0) {
        ring_lock_wait(r, w->id);
        // The answer is what did not fit: of 100 bytes with 40 left over, d moves on by 60 and the
        // loop continues with 40.
        const int left = qcb_putstr(t, d, n);
        d += n - left;
        n = left;
        if (t->flags & kQHungUp) { ring_unlock(r); n = 0; break; }
        if (!partner) {
            // The lock must be free before the partner is woken and during the pause, since the
            // partner needs it to drain the ring.
            ring_unlock(r);
            if (qcb_mkill(t) < 0) { n = 0; break; }
            if (n > 0 && ring_count(r) > 0) {
                // Counted over the whole call and not reset by progress, so a slow partner may
                // leave part of a long string unsent.
                if (--tries < 0) break;
                usleep(kRetry);
            }
            continue;
        }
        if (w->dev.p.fd_out < 0 && sio_openall(t, w) < 0) t->flags |= kQHungUp;
        drain_ring(t, w, r);
        ring_unlock(r);
        if (t->flags & kQHungUp || w->dev.p.fd_out < 0) { n = 0; break; }
    }
    w->flags &= uint8_t(~kQWriting);
    return n;
}

int sio_writechar(QCB* t, QCB* w, int c) {
    if (!w) return 0;
    w->scratch = uint8_t(c);
    return sio_writestr(t, w, &w->scratch, 1);
}

// Reads what the device has into T's device ring with descriptors rfd (blocking) and rfd_nb.
int fill(QCB* t, QCB* reader) {
    QCB* p = qp(t->partner);
    // An owner of 0 does not count, or a reader with id 0 would pass for the owner.
    if (reader && t->owner == reader->id && t->owner) {
        t->rfd = t->own_rfd;
        t->rfd_nb = t->own_rfd_nb;
    } else if (reader && reader == p) {
        if (p->dev.p.fd_in < 0 || p->dev.p.fd_in_nb < 0) {
            // The partner is in the middle of sio_openall; opening again from here would nest the
            // two.
            if (t->flags & kQOpening) return QE_NODEV;
            const int rc = sio_openall(t, p);
            if (rc < 0) return rc;
            // 0 from sio_openall means busy or no permission, so the input descriptor may still be
            // missing.
            if (rc == 0 && p->dev.p.fd_in < 0) return QE_NODEV;
            t->flags &= uint8_t(~kQHungUp);
        }
        t->rfd = p->dev.p.fd_in;
        t->rfd_nb = p->dev.p.fd_in_nb;
    } else {
        struct { uint32_t a, b; } rec = {t->id, reader ? reader->id : 0};
        mon::logerr(q4::kLogTermReader, &rec, sizeof rec);
        return QE_WRONGREADER;
    }
    for (;;) {
        const int n = qcb_read(t, dr(t));
        if (n == QE_HANGUP) {
            if (p) sio_closeall(t, p);
            return QE_HANGUP;
        }
        if (t->term) {
            const int partial = qcb_chkterm(t, dr(t));
            // An answer of 1 means the input is not complete yet: after new bytes or an
            // interruption the loop reads on. Otherwise the result of this read decides.
            if (partial == 1 && (n > 0 || n == QE_INTR)) continue;
            if (partial != 1 && n >= 0 && ring_count(dr(t)) == 0) return QE_NONE;
        }
        if (n < 0) return n;
        return ring_count(dr(t)) == 0 ? QE_NONE : n;
    }
}

int sio_readchar(QCB* t, QCB* reader) {
    qring* d = dr(t);
    if (!d) return QE_NONE;
    int c = ring_take(d);
    if (c >= 0) return c;
    t->flags |= kQReadForProc;
    const int rc = fill(t, reader);
    t->flags &= uint8_t(~kQReadForProc);
    // The ring is asked again whatever fill answered, so a byte that did arrive wins over an error
    // code.
    c = ring_take(d);
    return c >= 0 ? c : rc;
}

int sio_count(QCB* t, QCB* p) {
    qring* d = dr(t);
    if (!d) return QE_NONE;
    if (p && p->dev.p.fd_in_nb >= 0) {
        // Both descriptors are the non-blocking one, so counting cannot hang in a read. The
        // timeout is saved and put back in its stored form, without conversion.
        t->rfd = t->rfd_nb = p->dev.p.fd_in_nb;
        const uint32_t keep = t->timeout;
        mon::set_ws(t->timeout, uint32_t(-1));
        qcb_read(t, d);
        t->timeout = keep;
    }
    return ring_count(d);
}

// Most significant byte first on any host: 9600 is 0x2580 and is stored as 00 00 25 80.
void put_be(uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v >> 24); at[1] = uint8_t(v >> 16); at[2] = uint8_t(v >> 8); at[3] = uint8_t(v);
}
uint32_t get_be(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}
// Status block offsets of each setting (ioctl 1 and 13).
constexpr struct { Setting s; int at; } kBlock[] = {
    {S_SPEED, 0x0C}, {S_PARITY, 0x10}, {S_STOP, 0x14}, {S_CSIZE, 0x18}, {S_FLOW, 0x1C},
    {S_X1, 0x20}, {S_X2, 0x24}, {S_INTR, 0x30}, {S_QUIT, 0x34}, {S_LINE, 0x38}};

int stty_code(QCB* t, int op, int arg) { return tty_stty(t, op, arg) < 0 ? qe_errno(errno) : 0; }

// The record takes all values of the block before the device is tried, and keeps them if that
// fails.
int set_from_block(QCB* t, const uint8_t* b) {
    for (const auto& f : kBlock) set(t, f.s, int32_t(get_be(b + f.at)));
    if (tty_stty(t, 4, 0) == 0) return 0;
    const int code = qe_errno(errno);
    QCB* own = qcb_own();
    if (own && qp(t->partner) == own && !(t->flags & kQHungUp)) {
        t->flags |= kQHungUp;
        PIB* p = mon::own_pib();
        if (p && (p->event & 0x80)) {
            p->reply = 3;
            // Keeps the upper four bits and sets the lower ones to 4: 0x93 becomes 0x94. The
            // failure is then carried by reply and event, so the call itself answers 0.
            p->event = uint8_t((p->event & 0xF0) | 4);
            return 0;
        }
    }
    return code;
}

int sio_ioctl(QCB* t, int code, void* data) {
    uint8_t* b = static_cast<uint8_t*>(data);
    switch (code) {
    case 1: {
        if (t->path[0]) tty_stty(t, 5, 0);
        if (!b) return 0;
        // The block is 0x50 bytes of settings followed by the path and its zero byte, so the
        // buffer needs 0x50 plus the size of path. A path of 9 characters gives an answer of 90.
        std::memset(b, 0, 0x50);
        for (const auto& f : kBlock) put_be(b + f.at, uint32_t(get(t, f.s)));
        const size_t len = strnlen(t->path, sizeof t->path - 1);
        std::memcpy(b + 0x50, t->path, len);
        b[0x50 + len] = 0;
        return int(0x50 + len + 1);
    }
    case 2: return stty_code(t, 6, 0);
    case 6:
        if (qring* d = dr(t)) {
            // Emptying the ring is not enough, since the device may hold more; sio_count fetches
            // it and each batch is dropped until nothing comes.
            d->get = d->put;
            while (sio_count(t, qp(t->partner)) > 0) d->get = d->put;
        }
        return 0;
    case 7:
        // What waits in the ring goes first, then what the device has already accepted.
        if (qring* w = wr(t)) w->get = w->put;
        return stty_code(t, 8, 1);
    // Codes 8 and 9 send the START and STOP characters to the other end; 10 and 11 resume and
    // suspend our own output.
    case 8: return stty_code(t, 7, 3);
    case 9: return stty_code(t, 7, 2);
    case 10: return stty_code(t, 7, 1);
    case 11: return stty_code(t, 7, 0);
    case 13: return b ? set_from_block(t, b) : 0;
    default: return 0;
    }
}

int sio_destroy(QCB* t) {
    if (QCB* p = qp(t->partner)) {
        p->partner = 0;
        // The numbers are forgotten, not closed: they may belong to another process.
        p->dev.p.fd_in = p->dev.p.fd_in_nb = p->dev.p.fd_out = -1;
    }
    t->partner = 0;
    t->owner_pib = 0;
    return 0;
}

int sio_readbuf(QCB*) { return 0; }

// Opens the terminal as descriptors 0-2 once more after a failure (step 6 of opening).
int open_failed(QCB* t, QCB* p, int e, int& tries) {
    // Answers for sio_openall: 1 tries again, anything else ends the opening with that value. Busy
    // and no permission end it at once.
    if (e == EBUSY || e == EACCES) return 0;
    if (e == EINTR) return 1;
    // Starting from 3, the first two failures close everything and pause 2 s, and the third falls
    // through. EINTR above uses up no try.
    if (--tries > 0) {
        sio_closeall(t, p);
        sleep(2);
        return 1;
    }
    if ((mon::ws(mon::mcb()->huponerr) == 0 && t->hup_on_eof == 0) || gmpcb.is_printer) {
        struct { int16_t line; int16_t err; } rec = {qid_unit(t->id), int16_t(e)};
        if (!gmpcb.is_printer) mon::logerr(q4::kLogTermOpen, &rec, sizeof rec);
        sleep(3600);
        sio_closeall(t, p);
        return -1;
    }
    p->flags |= kQHungUp;
    return QE_HANGUP;
}

}  // namespace

extern "C" {

int sio_openall(QCB* t, QCB* p) {
    int tries = 3;
    for (;;) {
        // Tested on every round, so it also ends a series of retries.
        if (gmpcb.dsp[1] & 0x20) return QE_INTR;
        t->flags |= kQOpening;
        int e = 0;
        // Only missing descriptors are opened, so a round after EINTR keeps what the earlier one
        // achieved.
        if (p->dev.p.fd_out < 0) {
            int fd = open(t->path, O_WRONLY | O_NOCTTY);
            if (fd >= 0 && fd != 1) { dup2(fd, 1); close(fd); fd = 1; }
            if (fd < 0) e = errno;
            else p->dev.p.fd_out = gmpcb.ftty[1] = 1;
        }
        if (!e && p->dev.p.fd_in < 0) {
            // open takes the lowest free number, so freeing 0 first makes the terminal standard
            // input.
            close(0);
            const int fd = open(t->path, O_RDWR | O_NOCTTY);
            if (fd < 0) e = errno;
            else p->dev.p.fd_in = gmpcb.ftty[0] = fd;
        }
        t->flags &= uint8_t(~kQOpening);
        if (!e) {
            int fd = open(t->path, O_RDWR | O_NOCTTY);
            if (fd >= 0 && fd != 2) { dup2(fd, 2); close(fd); }
        }
        if (!e && p->dev.p.fd_in_nb < 0) {
            const int fd = open(t->path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) e = errno;
            else { p->dev.p.fd_in_nb = fd; sio_reset(t); }
        }
        if (!e) return 1;
        const int rc = open_failed(t, p, e, tries);
        if (rc != 1) return rc;
    }
}

void sio_closeall(QCB* t, QCB* p) {
    // Pending output is discarded first, because closing a terminal can otherwise wait for it to
    // drain.
    if (t->path[0]) tty_stty(t, 8, 1);
    close_fd(p->dev.p.fd_in);
    close_fd(p->dev.p.fd_in_nb);
    close_fd(p->dev.p.fd_out);
}

// Answers 0 for a queue without a path, and -1 with errno set on failure. Settings belong to the
// device, not to a descriptor, so a short-lived one is enough and any process may call this.
int tty_stty(QCB* t, int op, int arg) {
    if (!t->path[0]) return 0;
    const int fd = mon_machine_fd(open(t->path, O_RDWR | O_NONBLOCK | O_NOCTTY));
    if (fd < 0) return -1;
    termios tm{};
    int rc = 0;
    switch (op) {
    case 4:
        rc = tcgetattr(fd, &tm);
        // Starts from the device's current state, so attributes that the record does not cover
        // survive.
        if (rc == 0) { apply(t, tm); rc = tcsetattr(fd, TCSANOW, &tm); }
        break;
    case 5:
        rc = tcgetattr(fd, &tm);
        if (rc == 0) take_in(t, tm);
        break;
    case 6: rc = tcsendbreak(fd, 0); break;
    case 7: rc = tcflow(fd, arg == 3 ? TCION : arg == 2 ? TCIOFF : arg == 1 ? TCOON : TCOOFF); break;
    case 8: rc = tcflush(fd, arg == 1 ? TCOFLUSH : TCIFLUSH); break;
    default: break;
    }
    // Callers turn errno into their answer, so close must not disturb it.
    const int e = errno;
    close(fd);
    errno = e;
    return rc;
}

int sio_fill_vector(qdev_vec* v) {
    v->getqcb = sio_getqcb;
    v->create = sio_create;
    v->init = sio_init;
    v->openlnk = sio_openlnk;
    v->closelnk = sio_closelnk;
    v->attach = sio_attach;
    v->reset = sio_reset;
    v->detach = sio_detach;
    v->writebuf = sio_writebuf;
    v->writestr = sio_writestr;
    v->writechar = sio_writechar;
    v->readbuf = sio_readbuf;
    v->readchar = sio_readchar;
    v->count = sio_count;
    v->ioctl = sio_ioctl;
    v->destroy = sio_destroy;
    return 0;
}

}  // extern "C"
