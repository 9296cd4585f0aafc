// Branch-table instructions on processes and their queues: pib_stat, pib_and and pib_or (read and
// change a process's status bytes under its PIB lock, waking or waiting for it), ic_count and
// ta_cancel (count and discard a process's waiting input), and print (a monitor message to the
// console). A process that stays in its protected section while another waits for it is never
// killed on a time-out alone: it may hold locks mid-update; the wait is logged instead.
#include <cstring>
#include <unistd.h>
#include "monitor/monitor.h"
#include "monitor/queue.h"
#include "q4/daemon_msg.h"

using namespace q4;

namespace {

constexpr uint8_t kProtected = 0x80;          // PIB status: inside a protected section
constexpr uint8_t kWakeable = 0x02;           // PIB status bit tested before a wake-up
constexpr uint8_t kNoDeviceCtl = 0x20;        // PIB byte +2: no control from other processes
constexpr size_t kNoAnswerAt = 0x3EA;         // PCB byte, bit 3: a target did not answer
constexpr uint8_t kNoAnswer = 0x08;
constexpr int kProtectedTries = 8;
constexpr unsigned kProtectedWait = 2;        // seconds per try
constexpr useconds_t kRetry = 50000;
constexpr int kLogStuck = 0x1C;               // error log: a process stayed in its protected section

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
    MCB* m = mon::mcb();
    for (;;) {
        if (__atomic_load_n(&t->lock, __ATOMIC_ACQUIRE) == 0 &&
            __atomic_exchange_n(&m->pib_lock, 1u, __ATOMIC_ACQUIRE) == 0) {
            const uint16_t old = __atomic_exchange_n(&t->lock, t->pnum, __ATOMIC_ACQ_REL);
            if (old == 0 || old == t->pnum || gmpcb.nolock) {
                __atomic_store_n(&m->pib_lock, 0u, __ATOMIC_RELEASE);
                gmpcb.lock_retry = 100;
                return;
            }
            __atomic_store_n(&t->lock, old, __ATOMIC_RELEASE);
            __atomic_store_n(&m->pib_lock, 0u, __ATOMIC_RELEASE);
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

void wake(const PIB* t) { send_msg(kSigSignal, kWakeSignal, t->pnum); }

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
        mon::logerr(kLogStuck, rec, sizeof rec);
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
    if (and_op) {
        t->status &= m0;
        t->event &= m1;
    } else {
        if (m0 == 0x4C) t->reply = 0x28;
        t->status |= m0;
        t->event |= m1;
    }
    answer(t);
    unlock_pib(t);
    if (is_self(t)) {
        if (!(t->status & kPibMayRun)) { mon::dar(); snu(); }
        return;
    }
    follow_up(t, before != uint16_t(t->status | t->event << 8));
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
