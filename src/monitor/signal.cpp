// Signals into the monitor: the door `sigmon` that the host's signal handler calls, and the posting of
// the interrupt to the process (`sigmon_sv`).
//
// Contract: this code runs inside a signal handler. It does only async-signal-safe work: byte and
// word stores into its own process's blocks and the target PIB, the CPU-time charge (clock_gettime),
// the release of the global semaphore (semctl) and, for a fatal trap, the jump to the abort path.
// Everything else a signal asks for (the error-log records, the debugger entry) is recorded in
// gmpcb +0x3714 and done by the dispatcher at its next pass (mon::sig_run_deferred), outside the
// handler. The pending bit (gmpcb +0x2272 bit 0x04) makes the dispatcher look at the posted event.
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <sys/sem.h>
#include "monitor/monitor.h"
#include "monitor/mon.h"

using namespace mon;

namespace {

constexpr int kPostWake = 4;                // posted code: a wake-up whose reason is in PIB +0x27
constexpr uint8_t kReasonAlarm = 0x10, kReasonAlarmAlt = 0x13, kReasonPower = 0x12;
constexpr uint8_t kPibAwake = 0x40;         // PIB +0: awake in the monitor
constexpr uint8_t kPibAlarmVariant = 0x04;  // PIB +0x26
constexpr uint8_t kD1Alarm = 0x08;          // gmpcb +0x2271: alarm received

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
    abort_code(7);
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
    pending();
    return 0;
}

namespace mon {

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
    }
}

}  // namespace mon
