// Signals into the monitor: the door `sigmon` that the host's signal handler calls, and the posting of
// the interrupt to the process (`sigmon_sv`): to this process, or for the terminal's codes (break,
// quit, hang-up, window change) to the process at the other end of its terminal link, after the
// output the terminal still holds has gone out.
//
// Contract: this code runs inside a signal handler. It does only async-signal-safe work: byte and
// word stores into its own process's blocks and the target PIB, the CPU-time charge (clock_gettime),
// the release of the global semaphore (semctl) and, for a fatal trap, the jump to the abort path.
// Everything else a signal asks for (the error-log records, the debugger entry) is recorded in
// gmpcb.sig_deferred and done by the dispatcher at its next pass (mon::sig_run_deferred), outside
// the handler. The pending bit (gmpcb.dsp[2] bit 0x04) makes the dispatcher look at the posted
// event.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <sys/sem.h>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "monitor/disk.h"
#include "monitor/queue/queue.h"
#include "monitor/signals.h"
#include "monitor/upcalls.h"
#include "q4/addr_reg.h"
#include "q4/errlog_rec.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/qcb.h"
#include "q4/signal_codes.h"

using namespace mon;
using q4::qid_type;
using q4::kQtProcess;
using q4::kQtNet;
using q4::kQHungUp;

namespace {

constexpr int kPostWake = q4::kEventWake;     // posted code: a wake-up whose reason is in PIB::reply
constexpr uint8_t kReasonAlarm = q4::kWakeAlarm, kReasonAlarmAlt = q4::kWakeAlarmAlt, kReasonPower = q4::kWakePower;
constexpr uint8_t kPibAwake = 0x40;         // PIB::status: awake in the monitor
constexpr uint8_t kPibAlarmVariant = 0x04;  // PIB::flags
constexpr uint8_t kD1Alarm = 0x08;          // gmpcb.dsp[1]: alarm received
constexpr int kRepeatedBreaks = 5;           // breaks within kRepeatSeconds of the first that open the debugger
constexpr uint32_t kRepeatSeconds = 6;
volatile uint8_t g_sdb_reason;             // the debugger's entry reason a break leaves for the dispatcher

void pending() { __atomic_or_fetch(&gmpcb.dsp[2], q4::kD2Slice, __ATOMIC_SEQ_CST); }
void defer(uint32_t what) { __atomic_or_fetch(&gmpcb.sig_deferred, what, __ATOMIC_SEQ_CST); }

// Charges the CPU time used since the last charge to the PCB (only while the PCB is attached).
void charge_cpu() {
    if (reg(0)->flags & q4::kRegAttached) mcpu();
}

void post_self(uint8_t reason) {
    PIB* p = own_pib();
    p->reply = reason;
    p->event = uint8_t((p->event & 0xF0) | kPostWake);
}

bool has_line() { return int16_t(gmpcb.line) >= 0; }

// A process that holds the global semaphore gives it back before anything else happens.
void free_global_if_held() {
    MCB* m = mcb();
    mcb_sysSem& g = m->syssem[0];
    if (gmpcb.nolock || g.owner != gmpcb.pib) return;
    g.owner = 0;
    g.count = -1;
    if (g.waiting) {
        g.waiting = 0;
        while (semctl(m->semid, 0, SETVAL, 0) != 0) {}
    }
}

int negative_code(int code) {
    switch (code) {
        case SIG_TERMINATE:
            if (!has_line()) defer(SIGD_LOG_TERMINATE);
            gmpcb.dsp[1] |= q4::kD1End;
            break;
        case SIG_ALARM:
            gmpcb.dsp[1] |= kD1Alarm;
            if (has_line() && (own_pib()->status & kPibAwake))
                post_self((own_pib()->flags & kPibAlarmVariant) ? kReasonAlarmAlt : kReasonAlarm);
            break;
        case SIG_POWER:
            if (has_line()) post_self(kReasonPower);
            break;
        case SIG_BREAKPOINT:
            break;
        default:
            return -2;
    }
    pending();
    return 0;
}

// A fatal trap: the semaphore is freed, the record and the debugger are left to the dispatcher, and
// a process with a line continues at the abort path (code 7), which moves it to its debugger PCB.
int fatal_trap() {
    free_global_if_held();
    defer(SIGD_LOG_TRAP | (own_pib()->flags & 0x10 ? 0 : SIGD_DEBUGGER));
    pending();
    if (!has_line() || !(reg(0)->flags & q4::kRegAttached)) return 0;
    // Leaving the handler by a jump: the signal must not stay blocked.
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    abort_code(abort_kind::err7);
}

// ---- codes that reach the other end of the terminal link: break, quit, hang-up, window change

constexpr uint8_t kReasonHangUp = q4::kWakeHangUp, kReasonWindow = q4::kWakeWindow;
constexpr uint8_t kPib2NoDeviceControl = 0x20;   // PIB::flags2: no device control (the break key stays out of the debugger too)
constexpr uint8_t kPib3HangUpWakes = 0x01;       // PIB::flags3: a hang-up wakes the process instead of ending it
constexpr uint8_t kPibNetworkLine = 0x80;        // PIB::event: the line is a network terminal's
constexpr int kIoctlBreak = 2;                   // device control: post the break
constexpr int kReasonSdbBreak = 0, kReasonSdbLockLoop = 1, kReasonSdbRepeated = 3;

QCB* qcb_at(uint64_t a) { return reinterpret_cast<QCB*>(a); }

// The process and queue a terminal code goes to: the process queue that the own queue feeds (a
// process linked to this terminal), else this process.
struct target {
    PIB* pib;
    QCB* qcb;
};
target choose_target(QCB* own) {
    QCB* peer = qcb_at(own->feed);
    if (peer && peer != own && qid_type(peer->id) == kQtProcess && peer->owner_pib)
        return {reinterpret_cast<PIB*>(peer->owner_pib), peer};
    return {own_pib(), own};
}

// Posts code c to the target's event nibble; another process is woken to look at it.
void post(const target& t, int c) {
    t.pib->event = uint8_t((t.pib->event & q4::kPibTermMask) | c);
    const uint8_t type = qid_type(t.qcb->id);
    if (t.pib != own_pib() && (type == kQtProcess || type == kQtNet) && t.pib->pid) qcb_wake_pib(t.pib);
}

// Output the terminal still holds goes out before the code is acted on, unless a writer is busy
// with the ring right now (perhaps the very code this signal interrupted).
void flush_output(QCB* term, QCB* own) {
    const qdev_vec* v = qcb_vec(term);
    if (v->writestr && term->wring && ring_count(reinterpret_cast<qring*>(term->wring)) > 0)
        v->writestr(term, own, nullptr, 0);
}

void debugger_after(int reason) {
    g_sdb_reason = uint8_t(reason);
    defer(SIGD_DEBUGGER_BREAK);
}

// The break key: the system debugger on line 0 (or with the process's debugger switch on) when
// the process loops on a lock, at the fifth break within six seconds, or at once with the switch
// on; in every case the break is posted to the target.
void break_key(const target& t) {
    const int8_t sw = int8_t(gmpcb.sdb_switch);
    const bool may_enter = !(own_pib()->flags2 & kPib2NoDeviceControl) && sw >= 0 && (gmpcb.line == 0 || sw != 0);
    if (may_enter) {
        if (gmpcb.lock_retry < 0) {
            debugger_after(kReasonSdbLockLoop);
        } else if ((t.pib->event & q4::kPibEventMask) == SIG_BREAK && repeated_break()) {
            gmpcb.sdb_switch = 1;
            debugger_after(kReasonSdbRepeated);
        } else {
            if ((t.pib->event & q4::kPibEventMask) != SIG_BREAK) gmpcb.brk_count = 0;
            if (sw > 0) debugger_after(kReasonSdbBreak);
        }
    }
    const qdev_vec* v = qcb_vec(t.qcb);
    if (v->ioctl) v->ioctl(t.qcb, kIoctlBreak, nullptr);
}

// A hang-up marks the terminal; on a network line the process is woken (when it asked for that)
// or ended.
void hang_up(QCB* term, const target& t) {
    term->flags |= kQHungUp;
    if (qid_type(t.qcb->id) != kQtProcess || !(own_pib()->event & kPibNetworkLine)) return;
    if (own_pib()->flags3 & kPib3HangUpWakes) {
        __atomic_or_fetch(&t.pib->status, q4::kPibMayRun, __ATOMIC_SEQ_CST);
        t.pib->reply = kReasonHangUp;
        post(t, kPostWake);
    } else {
        negative_code(SIG_TERMINATE);
    }
}

void terminal_code(int code) {
    if (!has_line()) return;
    QCB* own = qcb_at(own_pib()->qcb);
    QCB* term = own ? qcb_at(own->partner) : nullptr;
    if (!own || !term) return;
    flush_output(term, own);
    const target t = choose_target(own);
    switch (code) {
        case SIG_HANGUP: hang_up(term, t); break;
        case SIG_BREAK: break_key(t); break;
        case SIG_QUIT:
            if (t.pib->pnum < mcb()->npibs) post(t, SIG_QUIT);
            break;
        case SIG_WINCH: post_self(kReasonWindow); break;
        default: break;
    }
}

}  // namespace

int mon::sigmon_sv(int code) {
    set_ws(gmpcb.sig_code, uint32_t(code));
    charge_cpu();
    if (!gmpcb.pib) { pending(); return 0; }
    if (code < 0) return negative_code(code);
    code %= 16;
    if (code == SIG_TRAP) return fatal_trap();
    // Breaks, quits, hang-ups and window changes go to the process at the other end of the
    // terminal link; a process without a line or a queue has no such link.
    terminal_code(code);
    pending();
    return 0;
}

namespace mon {

bool repeated_break() {
    const uint32_t now = uint32_t(time(nullptr));
    if (gmpcb.brk_count <= 0 || now - gmpcb.brk_time >= kRepeatSeconds) {
        gmpcb.brk_count = 1;
        gmpcb.brk_time = now;
        return false;
    }
    if (++gmpcb.brk_count < kRepeatedBreaks) return false;
    gmpcb.brk_count = 0;
    return true;
}

void sig_run_deferred() {
    const uint32_t what = __atomic_exchange_n(&gmpcb.sig_deferred, 0u, __ATOMIC_SEQ_CST);
    if (what & SIGD_LOG_TERMINATE) logerr(q4::kLogTerminated, gmpcb.term_info, sizeof gmpcb.term_info);
    if (what & SIGD_LOG_TRAP) {
        logerr(q4::kLogFatalSignal, &gmpcb.halt_addr, gmpcb.ctx_len + 8);
        if (mon_up.sdb_dumpcore) mon_up.sdb_dumpcore();
    }
    if ((what & SIGD_DEBUGGER) && mon_up.sdb_enter) {
        gmpcb.sdb_reason = 2;
        mon_up.sdb_enter(2);
    } else if ((what & SIGD_DEBUGGER_BREAK) && mon_up.sdb_enter) {
        gmpcb.sdb_reason = g_sdb_reason;
        mon_up.sdb_enter(g_sdb_reason);
    }
}

}  // namespace mon
