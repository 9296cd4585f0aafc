// Branch-table instructions on processes and their queues: pib_stat, pib_and and pib_or (read and
// change a process's status bytes under its PIB lock, waking or waiting for it), ic_count and
// ta_cancel (count and discard a process's waiting input), print (a monitor message to the
// console), and the terminal's character and text instructions read_r, write_r and buff_write_r.
//
// The terminal instructions work on the process's own queue: input is read through its device's
// readchar, output goes to its output link (QCB `feed`: the terminal queue it is paired with,
// or the discard queue). They never wait inside the routine for a link or for room: the process
// goes back to the dispatcher and the instruction is issued again (readchar itself sleeps until input
// comes, without losing a wake-up). A text written in part moves its register past what was written
// before it waits, so that no byte reaches the terminal twice.
//
// A process that stays in its protected section while another waits for it is never killed on a
// time-out alone: it may hold locks mid-update; the wait is logged instead.
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/lock_core.h"
#include "monitor/queue/queue.h"
#include "monitor/regs.h"
#include "monitor/sysctl.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"

using namespace q4;

namespace {

constexpr uint8_t kProtected = 0x80;          // PIB status: inside a protected section
constexpr uint8_t kWakeable = 0x02;           // PIB status bit tested before a wake-up
constexpr uint8_t kNoDeviceCtl = 0x20;        // PIB::flags2: no control from other processes
constexpr size_t kNoAnswerAt = 0x3EA;         // PCB byte, bit 3: a target did not answer
constexpr uint8_t kNoAnswer = 0x08;
constexpr int kProtectedTries = 8;
constexpr unsigned kProtectedWait = 2;        // seconds per try
constexpr useconds_t kRetry = 50000;

// Whether the caller's most recent pib_and kept bit 0x80 (per process).
bool g_and_kept_protected = false;

uint8_t* pcb_bytes() { return reinterpret_cast<uint8_t*>(mon::pcb()); }
int16_t pcb_word(size_t at) { int16_t v; std::memcpy(&v, pcb_bytes() + at, 2); return v; }

PIB* target(int16_t n) {
    const MCB* m = mon::mcb();
    if (n < 0) return mon::own_pib();
    if (n >= m->npibs) return nullptr;
    return reinterpret_cast<PIB*>(m->pib_table) + n;
}
bool is_self(const PIB* t) { return t == mon::own_pib(); }

// T's PIB lock, taken under the machine-wide PIB lock; a busy lock is tried again after 50 ms.
void lock_pib(PIB* t) {
    for (;;) {
        if (__atomic_load_n(&t->lock, __ATOMIC_ACQUIRE) == 0 && mon::word_latch_try()) {
            const uint16_t old = __atomic_exchange_n(&t->lock, t->pnum, __ATOMIC_ACQ_REL);
            if (old == 0 || old == t->pnum || gmpcb.nolock) {
                mon::word_latch_free();
                gmpcb.lock_retry = 100;
                return;
            }
            __atomic_store_n(&t->lock, old, __ATOMIC_RELEASE);
            mon::word_latch_free();
            if (gmpcb.lock_retry >= 0) --gmpcb.lock_retry;
        }
        usleep(kRetry);
    }
}
void unlock_pib(PIB* t) { __atomic_store_n(&t->lock, uint16_t(0), __ATOMIC_RELEASE); }

void answer(const PIB* t) {
    pcb_bytes()[0xF] = t->status;
    pcb_bytes()[0xE] = t->event;
}

bool alive(PIB* t) {
    if (t->pid == 0) return false;
    if (mon::test_pid(t->pid) == 0) return true;
    t->pid = 0;
    return false;
}

void wake(const PIB* t) { qcb_wake_pib(t); }

// T is gone: its protected bit goes and the caller is told; a record it was reading is reset.
void gone(PIB* t) {
    t->status &= uint8_t(~kProtected);
    pcb_bytes()[kNoAnswerAt] |= kNoAnswer;
    if (!(t->status & kPibReadDone) && t->reading) {
        uint8_t* rec = reinterpret_cast<uint8_t*>(t->reading);
        if (rec[4]) {
            rec[1] = 1;
            std::memset(rec + 0xC, 0, 4);
            rec[4] = 0;
        }
    }
    usleep(kRetry);
}

// After a change to another process: wake it and, when it must stop, wait for it to leave its
// protected section.
void follow_up(PIB* t, bool changed) {
    if (!alive(t)) { gone(t); return; }
    if (t->status & kWakeable) {
        if (!(t->status & kPibAwake)) return;
        wake(t);
    }
    if (t->status & kPibMayRun) {
        if (changed) usleep(kRetry);
        return;
    }
    PIB* self = mon::own_pib();
    if (self) self->status &= uint8_t(~kPibAwake);
    usleep(kRetry);
    if (self) self->status |= kPibAwake;
    for (int i = 0; i < kProtectedTries && (t->status & kProtected); ++i) {
        sleep(kProtectedWait);
        wake(t);
    }
    if (!(t->status & kProtected)) return;
    if (!alive(t)) { gone(t); return; }
    if (!(t->flags2 & kNoDeviceCtl) && g_and_kept_protected) {
        // Killing a live process here could leave its locks and a half-made update behind: the
        // stuck wait is recorded for the operator instead.
        const PIB* base = reinterpret_cast<const PIB*>(mon::mcb()->pib_table);
        const int16_t rec[2] = {int16_t(self ? self - base : -1), int16_t(t - base)};
        mon::logerr(q4::kLogProcessStuck, rec, sizeof rec);
    }
}

void pib_change(bool and_op) {
    PIB* t = target(pcb_word(0xC));
    if (!t) return;
    uint8_t m0 = pcb_bytes()[0xF];
    const uint8_t m1 = pcb_bytes()[0xE];
    if (and_op && m0 == 0 && m1 == 0) {
        if (!alive(t)) gone(t);
        answer(t);
        return;
    }
    const uint16_t before = uint16_t(t->status | t->event << 8);
    if (and_op) {
        g_and_kept_protected = m0 & kProtected;
        m0 |= kProtected;
        if (!(m0 & kPibMayRun)) pcb_bytes()[kNoAnswerAt] &= uint8_t(~kNoAnswer);
    }
    lock_pib(t);
    // The status byte is also changed by its own process without the PIB lock (its awake bit when
    // it sleeps): every change here is one atomic operation, so neither side's bit is lost.
    if (and_op) {
        __atomic_and_fetch(&t->status, m0, __ATOMIC_SEQ_CST);
        __atomic_and_fetch(&t->event, m1, __ATOMIC_SEQ_CST);
    } else {
        if (m0 == 0x4C) t->reply = 0x28;
        __atomic_or_fetch(&t->status, m0, __ATOMIC_SEQ_CST);
        __atomic_or_fetch(&t->event, m1, __ATOMIC_SEQ_CST);
    }
    answer(t);
    unlock_pib(t);
    if (is_self(t)) {
        if (!(t->status & kPibMayRun)) { mon::dar(); snu(); }
        return;
    }
    const bool changed = before != uint16_t(t->status | t->event << 8);
    // A process waiting in the dispatcher for leave to run (or for an event) sleeps until a wake-up:
    // one that has just been allowed to run, or given an event, is woken here.
    if (!and_op && changed && !(__atomic_load_n(&t->status, __ATOMIC_SEQ_CST) & kPibAwake) && alive(t)) wake(t);
    follow_up(t, changed);
}

}  // namespace

extern "C" {

void r_pib_stat(vregs*) {
    if (const PIB* t = target(pcb_word(0xC))) answer(t);
}
void r_pib_and(vregs*) { pib_change(true); }
void r_pib_or(vregs*) { pib_change(false); }

void r_ic_count(vregs*) {
    const int32_t n = int32_t(mon::ws(mon::pcb()->acc_lo));
    const MCB* m = mon::mcb();
    const PIB* p = (n < 0 || n >= m->npibs) ? mon::own_pib() : reinterpret_cast<const PIB*>(m->pib_table) + n;
    int16_t count = 0;
    if (p && p->qcb) {
        QCB* q = reinterpret_cast<QCB*>(p->qcb);
        const int c = q->wring ? qcb_vec(q)->count(q, q) : 0;
        count = c > 0 ? int16_t(c) : 0;
    }
    std::memcpy(pcb_bytes() + 0xE, &count, 2);
}

void r_ta_cancel(vregs*) {
    QCB* q = qcb_own();
    if (q && q->wring) qcb_vec(q)->ioctl(q, 6, nullptr);
}

// A monitor message to the console: 0xFF ends it, 0xFD and 0xFE are each a new line.
void mon_print(const uint8_t* text) {
    const int fd = gmpcb.ftty[1];
    if (fd < 0 || !text) return;
    for (const uint8_t* c = text; *c != 0xFF; ++c) {
        if (*c == 0xFD || *c == 0xFE) { if (write(fd, "\r\n", 2) < 0) return; continue; }
        if (write(fd, c, 1) < 0) return;
    }
}

}  // extern "C"

// ---- read_r, write_r, buff_write_r ----

uint8_t mon_in_debugger = 0;

namespace {

constexpr uint8_t kOutDone = kPibNoFirstWait | 0x08;   // PIB status after output
constexpr uint8_t kInDoneClear = 0x04 | 0x08;          // PIB status cleared by a read
constexpr uint8_t kInDone = kInDoneClear | kPibAwake;  // and set once a character came
constexpr uint8_t kEchoInput = 0x10;                   // PIB status: echo what is read
constexpr uint8_t kDefaultTimeoutUsed = 0x04;          // PIB.flags
constexpr uint8_t kBatchMode = 0x08;                   // PIB.flags
constexpr uint8_t kKeepBit7 = 0x02;                    // PIB.flags2
constexpr uint8_t kIoctlFirst = 0x20;                  // PIB.event: flush the device before reading
constexpr uint8_t kEventKeep = 0xF0;                   // PIB.event: the terminal settings
constexpr uint8_t kEventNibble = 0x0F;                 // PIB.event: the pending event
constexpr uint8_t kEventHangup = 4;
constexpr uint8_t kReplyHangup = 3;
constexpr size_t kReadTimeoutAt = 0xF04;               // PCB ws: the read time-out in seconds
constexpr size_t kHangupWordAt = 0x0E;                 // PCB word: -1 after a traced hang-up
constexpr uint8_t kHangupResult[2] = {4, 3};           // at R3 after a traced hang-up
constexpr int kDel = 0x7F, kCr = 0x0D;
constexpr uint8_t kTextStop = 0xFB;                    // a byte above this ends a text
constexpr int kFrameMask = kFrameSize - 1;
constexpr int kIoctlFlush = 6;

QCB* out_link(const QCB* q) { return reinterpret_cast<QCB*>(q->feed); }

uint32_t pcb_ws(size_t at) { uint32_t v; std::memcpy(&v, pcb_bytes() + at, 4); return mon::ws(v); }
void set_pcb_ws(size_t at, uint32_t x) { uint32_t v = 0; mon::set_ws(v, x); std::memcpy(pcb_bytes() + at, &v, 4); }

// One character to a link: a link that translates or maps what it stores takes it as a string.
int put_char(QCB* link, QCB* q, int c) {
    if (!link->iomap && !link->kb_table) return qcb_writechar(link, q, c);
    const uint8_t b = uint8_t(c);
    return qcb_writestr(link, q, &b, 1);
}

// The register leaves the end of its frame's data for displacement 0 of the next frame; the end of
// the chain leaves it on the last byte of the data and aborts.
void text_next_frame(addr_reg* r) {
    buffer_header* h = mon::hdr(r->header);
    if (mon::ws(mon::frame_of(h)->t.fwd) == 0) {
        r->addr = (r->addr & ~uint64_t(kFrameMask)) | uint64_t(kFrameData - 1);
        mon::err5(r, 2);
    }
    mon::sfl(r, false);   // attached before the next frame's first byte
    r->addr += 1;
}

// The hang-up of the terminal seen by a read: true when the read goes back to the virtual code with
// the hang-up result, false when the process waits (the event raised for its debugger or end).
bool read_hung_up(PIB* p) {
    PCB* pc = mon::pcb();
    const uint32_t traced = mon::ws(pc->dbg_pcb);
    if (traced == 0) return false;
    if (traced == mon::ws(pc->slot[0].fid)) {
        const int16_t minus1 = -1;
        std::memcpy(pcb_bytes() + kHangupWordAt, &minus1, 2);
        addr_reg* r3 = mon::reg(3);
        if ((r3->flags & kRegAttached) && int(r3->addr & kFrameMask) + 1 < kFrameData) {
            std::memcpy(reinterpret_cast<void*>(r3->addr), kHangupResult, 2);
            r3->flags |= kRegModified;
        }
        return true;
    }
    p->reply = kReplyHangup;
    if ((p->event & kEventNibble) == 0) p->event = uint8_t(p->event + kEventHangup);
    return false;
}

}  // namespace

int term_read_char(int* out) {
    PIB* p = mon::own_pib();
    p->flags &= uint8_t(~kDefaultTimeoutUsed);
    p->status &= uint8_t(~kInDoneClear);
    p->event &= kEventKeep;
    QCB* q = qcb_own();
    if (!q) return TERM_AGAIN;
    int32_t t = int32_t(pcb_ws(kReadTimeoutAt));
    mon::pcb()->wlocks = 0;
    const int32_t dflt = int32_t(mon::ws(gmpcb.read_timeout));
    if (t < 0 && dflt > 0) {
        t = dflt;
        p->flags |= kDefaultTimeoutUsed;
    } else if (t >= 0) {
        p->status &= uint8_t(~kPibAwake);
    }
    mon::set_ws(q->timeout, uint32_t(t));
    p->flags &= uint8_t(~kBatchMode);
    p->fault_countdown = p->batch_trigger;
    if (!q->wring) return TERM_AGAIN;
    const qdev_vec* v = qcb_vec(q);
    if ((p->event & kIoctlFirst) && v->ioctl) v->ioctl(q, kIoctlFlush, nullptr);
    int c = v->readchar ? v->readchar(q, q) : QE_NONE;
    if (!(p->flags & kDefaultTimeoutUsed)) set_pcb_ws(kReadTimeoutAt, mon::ws(q->timeout));
    if (c == QE_TIMEOUT) c = kCr;
    QCB* link = out_link(q);
    if (c >= 0) {
        if (c != kDel && !(p->flags2 & kKeepBit7)) c &= 0x7F;
        if ((p->status & kEchoInput) && c >= 0x20 && link) qcb_writechar(link, q, c);
        p->status |= kInDone;
        *out = c;
        return TERM_DONE;
    }
    const bool hung = (link && (link->flags & kQHungUp)) || c == QE_HANGUP;
    if (q->nlinks > 1 || !link || mon_in_debugger || c == QE_INTR || !hung) return TERM_AGAIN;
    return read_hung_up(p) ? TERM_HANGUP : TERM_AGAIN;
}

int term_write_char(int c) {
    PIB* p = mon::own_pib();
    QCB* q = qcb_own();
    if (q) {
        QCB* link = out_link(q);
        if (!link || put_char(link, q, c) > 0) return TERM_AGAIN;
    }
    p->status |= kOutDone;
    return TERM_DONE;
}

int term_write_text(addr_reg* r) {
    PIB* p = mon::own_pib();
    p->status &= uint8_t(~kOutDone);
    QCB* q = qcb_own();
    // A register placed before its frame's first byte stands on byte 0.
    if ((r->addr & kFrameMask) == uint64_t(kFrameMask)) r->addr += 1;
    for (;;) {
        const int off = int(r->addr & kFrameMask);
        const uint8_t* from = reinterpret_cast<const uint8_t*>(r->addr);
        const int room = off < kFrameData ? kFrameData - off : 0;
        int n = 0;
        while (n < room && from[n] <= kTextStop) ++n;
        const bool ended = n < room;
        if (n > 0 && q) {
            QCB* link = out_link(q);
            if (!link) return TERM_AGAIN;
            const int left = qcb_writestr(link, q, from, n);
            // A link that failed (a hang-up) takes the text as written: the read reports it.
            const int taken = left > 0 ? n - left : n;
            r->addr += uint64_t(taken);
            if (left > 0) return TERM_AGAIN;
        } else {
            r->addr += uint64_t(n);
        }
        if (ended) break;
        text_next_frame(r);
    }
    p->status |= kOutDone;
    return TERM_DONE;
}

namespace {
// Back to the dispatcher: the registers are saved with R1 on this instruction, which is issued again
// when the process runs.
[[noreturn]] void issue_again() {
    mon::dar();
    snu();
}
void set_acc(int c) {
    PCB* pc = mon::pcb();
    pc->acc_hi = 0;
    mon::set_ws(pc->acc_lo, uint32_t(c));
}
}  // namespace

void r_read_r(vregs*) {
    int c = 0;
    const int rc = term_read_char(&c);
    if (rc == TERM_AGAIN) issue_again();
    if (rc == TERM_DONE) set_acc(c);
}

void r_write_r(vregs* r) {
    if (term_write_char(int(mon::ws(mon::pcb()->acc_lo) & 0xFF)) == TERM_AGAIN) issue_again();
    r->ret += vcode::kSkipLen;
}

void r_buff_write_r(vregs* r) {
    if (term_write_text(reinterpret_cast<addr_reg*>(r->r9)) == TERM_AGAIN) issue_again();
    r->ret += vcode::kSkipLen;
}
