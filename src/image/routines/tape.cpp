// The tape statements' routines (READT, WRITET, WEOF, REWIND and their X and ON ERROR forms) and the
// verbs T-ATT and T-DET that attach a configured tape unit to the process and give it back. The
// routines drive the unit through the monitor's device call exactly as the virtual code does: a
// request block and a data area in pages of their own, the operation started, then its status.
//
// Record length: a record is 1 to 512 bytes and fills one 512-byte block, right-aligned after zero
// padding (the tape format of the file, stream and compressed units, whatever the size field of the
// unit's configuration line). READT reads the whole block and gives the record without its padding.
// A record that begins with a zero byte could not be told from that padding, so WRITET refuses it
// (ELSE), as it refuses an empty record and one over 512 bytes: nothing written is ever read back
// different. A record too long is also said, on the terminal and in the error log, with its size and
// the bound, so that a program that does not test ELSE does not lose it unseen.
//
// Contract: each routine answers 0 (THEN) or -1 (ELSE); none aborts. Only the unit that this process
// attached with T-ATT is used; a unit that still names this process's line from a process gone
// before it (killed without detaching) is forgotten, never used: its buffer and descriptor were that
// process's own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "image/tcl/tcl.h"
#include "image/routines/common.h"
#include "image/routines/term.h"
#include "monitor/tape/tape.h"
#include "q4/errlog_rec.h"
#include "vmhost/vmhost.h"

namespace vr {

namespace {

constexpr int kElse = -1;
constexpr int kPage = 4096;
constexpr uint8_t kReadFailed = tape::S_XFER | tape::S_DEVERR | tape::S_MARK | tape::S_EOV;
constexpr uint8_t kWriteFailed = tape::S_XFER | tape::S_DEVERR | tape::S_WPROT;
// The failures the device itself reports (its errno kept in the unit), said when a write meets them.
constexpr uint8_t kDeviceRefused = tape::S_DEVERR | tape::S_WPROT;

// The request block (first page) and the data area (second page): a data pointer in the request's
// own page would make the drivers treat the transfer as an 80-byte label.
alignas(kPage) uint8_t g_pages[2 * kPage];
tape_req* request() { return reinterpret_cast<tape_req*>(g_pages); }
// The data pointer as the virtual code passes it: one byte before the data.
uint8_t* data_ptr() { return g_pages + kPage; }
uint8_t* data() { return g_pages + kPage + 1; }

// The unit this process attached, and whether a read met the end of the data (the unit then stays
// closed until a rewind or a write, instead of opening again at its start).
tape_cb* g_unit = nullptr;
bool g_at_end = false;

tape_cb* my_unit() { return g_unit && tape::owned_by_me(g_unit) ? g_unit : nullptr; }

// The status call of the unit (on a closed file or stream unit it opens the unit).
uint8_t status_call(tape_cb* t) {
    tape_req* rq = request();
    rq->op = tape::OP_STAT;
    rq->dev = t->type;
    rq->tcb = reinterpret_cast<uint64_t>(t);
    tape::tape_call(tape::kCallStatus, rq, data_ptr());
    return rq->status;
}

// The status the last operation left, reported as the status call reports it. A file or stream
// unit that the operation closed is not opened again to ask.
uint8_t status_of(tape_cb* t) {
    if (t->fd > 0 || t->type == tape::T_COMP) return status_call(t);
    const uint8_t s = t->status;
    t->status &= tape::S_WPROT;
    return s;
}

// One operation on the unit with record length len: its status.
uint8_t run_op(tape_cb* t, int op, int len) {
    tape_req* rq = request();
    std::memset(rq, 0, sizeof *rq);
    rq->op = uint8_t(op);
    rq->dev = t->type;
    rq->len = int16_t(len);
    rq->tcb = reinterpret_cast<uint64_t>(t);
    tape::tape_call(tape::kCallStart, rq, data_ptr());
    return status_of(t);
}

// A file or stream unit is opened by the status call before its first read: a session whose first
// tape statement is READT reads what another session wrote, and a stream fed by another process.
void open_for_read(tape_cb* t) {
    if (t->fd <= 0 && t->type != tape::T_COMP) status_call(t);
}

bool done(uint8_t s, uint8_t failed) { return (s & tape::S_DONE) && !(s & failed); }

// READT and READTX: the record into the target variable.
int read_record(sdata_t** target) {
    tape_cb* t = my_unit();
    if (!t || g_at_end) return kElse;
    open_for_read(t);
    std::memset(data(), 0, tape::kBlock);
    const uint8_t s = run_op(t, tape::OP_READ, tape::kBlock);
    if (s & tape::S_EOV) g_at_end = true;
    if (!done(s, kReadFailed)) return kElse;
    int lead = 0;
    while (lead < tape::kBlock && data()[lead] == 0) ++lead;
    store_text(target, data() + lead, size_t(tape::kBlock - lead));
    return 0;
}

// A refused write said on the terminal and in the error log (a program that does not test ELSE
// still does not lose its record unseen), then ELSE.
int say_refused(const char* line, int len, size_t room) {
    if (len < 0) return kElse;
    if (len >= int(room)) len = int(room) - 1;
    logperr(q4::kLogRunTime, len, line);
    term_text(line, size_t(len));
    term_text("\r\n", 2);
    return kElse;
}

// A record longer than a block.
int too_long(const tape_cb* t, size_t n) {
    char line[200];
    const int len = std::snprintf(line, sizeof line,
                                  "Tape unit %d: a record of %zu bytes is longer than %d bytes, the most a tape "
                                  "record holds; not written.",
                                  int(t->unit), n, tape::kBlock);
    return say_refused(line, len, sizeof line);
}

// A write (WRITET, WEOF) the unit refused: a stream that no process reads (its FIFO cannot be opened
// for writing, or its reader went away), or the device's own failure, by its errno.
int write_refused(const tape_cb* t, const char* what) {
    char line[300];
    const bool no_reader = t->type == tape::T_STREAM && (t->err == ENXIO || t->err == EPIPE);
    const int len = no_reader ? std::snprintf(line, sizeof line, "Tape unit %d: no process reads the stream %s; %s.",
                                              int(t->unit), t->name, what)
                              : std::snprintf(line, sizeof line, "Tape unit %d: %s; %s.", int(t->unit),
                                              t->err ? std::strerror(t->err) : "the device refused the write", what);
    return say_refused(line, len, sizeof line);
}

// WRITET and WRITETX: the string as one record.
int write_record(sdata_t** text_var) {
    tape_cb* t = my_unit();
    const text r = text_of(text_var);
    if (t && r.n > size_t(tape::kBlock)) return too_long(t, r.n);
    if (!t || r.n < 1 || r.p[0] == 0) return kElse;
    std::memcpy(data(), r.p, r.n);
    g_at_end = false;
    const uint8_t s = run_op(t, tape::OP_WRITE, int(r.n));
    if (done(s, kWriteFailed)) return 0;
    return (s & kDeviceRefused) ? write_refused(t, "record not written") : kElse;
}

// Units that name this process's line but were attached by a process gone before it: forgotten
// without touching their buffer or descriptor (that process's own), so that they can be attached.
void forget_stale_units() {
    for (int i = 0; i < tape::nunits(); ++i) {
        tape_cb* u = tape::unit_at(i);
        if (u == g_unit || !tape::owned_by_me(u)) continue;
        if (u->emerg) tape::mcb_byte(tape::kMcbEmergLent) = 0;
        u->buf = nullptr;
        u->emerg = 0;
        u->fd = 0;
        u->owner = 0;
        u->status = 0;
    }
}

// Gives the unit back: what a write left in its buffer goes out first (a rewind writes it, and a
// compressed unit's volume is finished), then the detach closes it and frees its buffer.
void detach(tape_cb* t) {
    if (t->curop == tape::OP_WRITE) run_op(t, tape::OP_REW, tape::kBlock);
    run_op(t, tape::OP_DETACH, tape::kBlock);
    g_unit = nullptr;
    g_at_end = false;
}

void unit_msg(tcl::out* o, int n, int unit) {
    char u[16];
    std::snprintf(u, sizeof u, "%d", unit);
    tcl::msg(o, n, u);
}

// The unit number a verb names (words[1]); -1 when it names none.
int unit_word(const tcl::words* ws) {
    if (ws->n < 2) return 0;
    int n = 0;
    for (size_t i = 0; i < ws->len[1]; ++i) {
        const char ch = ws->w[1][i];
        if (ch < '0' || ch > '9' || n > 9999) return -1;
        n = n * 10 + (ch - '0');
    }
    return ws->len[1] ? n : -1;
}

}  // namespace

// The end of the session: the attached unit is given back as T-DET gives it back, so what a program
// wrote without a file mark or a rewind after it still reaches the tape.
void tape_session_end() {
    if (tape_cb* t = my_unit()) detach(t);
}

int r_readt(gate::tape_readt_view v, int, int) { return read_record(v.target()); }
int r_writet(gate::tape_writet_view v, int, int) { return write_record(v.text()); }

int r_rewind(gate::tape_rewind_view, int, int) {
    tape_cb* t = my_unit();
    if (!t) return kElse;
    g_at_end = false;
    return done(run_op(t, tape::OP_REW, tape::kBlock), tape::S_DEVERR) ? 0 : kElse;
}

int r_weof(gate::tape_weof_view, int, int) {
    tape_cb* t = my_unit();
    if (!t) return kElse;
    g_at_end = false;
    const uint8_t s = run_op(t, tape::OP_WEOF, tape::kBlock);
    if (done(s, kWriteFailed)) return 0;
    return (s & kDeviceRefused) ? write_refused(t, "file mark not written") : kElse;
}

}  // namespace vr

namespace tcl {

using namespace vr;

// T-ATT [unit]: attaches the configured unit (0 when none is named), giving back the one this
// process had.
void v_tape_attach(out* o, const words* ws) {
    const int n = unit_word(ws);
    if (ws->n > 2 || n < 0) return msg(o, m::USAGE, "T-ATT [unit]");
    if (!tape::unit_at(n)) return unit_msg(o, m::NO_TAPE_UNIT, n);
    if (tape_cb* t = my_unit()) {
        if (t == tape::unit_at(n)) return unit_msg(o, m::TAPE_ATTACHED, n);
        detach(t);
    }
    forget_stale_units();
    int code = 0;
    tape_cb* t = tape::set_dev(-1, n, 0, &code);
    if (!t) return unit_msg(o, code == -1 ? m::TAPE_BUSY : m::TAPE_NO_BUFFER, n);
    g_unit = t;
    g_at_end = false;
    unit_msg(o, m::TAPE_ATTACHED, n);
}

// T-DET: gives the attached unit back.
void v_tape_detach(out* o, const words* ws) {
    if (ws->n > 1) return msg(o, m::USAGE, "T-DET");
    tape_cb* t = my_unit();
    if (!t) return msg(o, m::NO_TAPE_ATTACHED);
    const int n = t->unit;
    detach(t);
    unit_msg(o, m::TAPE_DETACHED, n);
}

}  // namespace tcl
