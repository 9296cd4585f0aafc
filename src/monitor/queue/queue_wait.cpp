// Waiting in the queue layer. A process that finds nothing to read sleeps in two stages:
//   - first on its PIB's sleep word (a futex in the shared segment), for at most 20 ms: a writer
//     that stores into its ring bumps the word and wakes it there, which costs a fraction of a signal;
//   - then, when nobody came, on the wake-up signal (sigsuspend), as every wake-up of a process went
//     before the word existed: the sleep of an idle process costs nothing and a signal ends it.
// A wake-up signal (the break key, a kill, a hang-up, the alarm of a time-out) ends the wait at once,
// whenever it comes: the process's signal handler calls qwait_signal_taken(), which marks the signal
// taken and, while the process sleeps on its word, bumps that word. On the word the signals are left
// open, and the futex call ends on the signal (EINTR) or finds the word changed by the handler
// (EAGAIN), however close the signal came before the call; on the signal they are blocked from the
// last look until sigsuspend takes them. A signal taken before the wait began (after the previous
// one ended) ends it before it sleeps.
// Nor is a wake-up lost: the word is bumped before the sleeper's futex call compares it, and a waker
// that finds the sleeper gone from the word sends the signal, which stays pending for sigsuspend.
// The alarm of a read time-out is armed over whatever alarm was pending, and what remains of that
// one is armed again afterwards, however little.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/pxcall.h"
#include "monitor/queue/queue.h"
#include "q4/mpcb.h"
#include "q4/pib.h"

namespace {
constexpr uint8_t kAlarmFlag = 0x08;   // gmpcb.dsp[1]: the alarm rang

// PIB.wait_word: bit 0 set while its process sleeps on the word; every wake-up adds kWakeStep.
constexpr uint32_t kOnWord = 1, kWakeStep = 2;
// How long a sleeper stays on its word before it sleeps on the signal: long against the gaps of a
// stream between two processes (microseconds, a time slice on a loaded machine).
constexpr long kOnWordNs = 20 * 1000 * 1000;

// A wake-up signal was taken since the last wait looked (set by the handler, taken by the wait).
volatile uint32_t g_signal_taken = 0;
// The sleep word while this process is about to sleep or sleeps on it, else null: the handler
// bumps only that word, so it never touches the shared segment outside a wait (after the process
// has left the machine, it may no longer be there).
uint32_t* g_sleep_word = nullptr;
// The time-out of the read under way in milliseconds, when it was given finer than seconds.
int g_precise_ms = 0;

long now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec);
}

// Every signal whose handler leaves work for the process: one that came while the process waits
// would otherwise be served only at the next wake-up.
bool wakes(int sig) {
    switch (sig) {
        case kWakeSignal: case SIGALRM: case SIGHUP: case SIGINT: case SIGQUIT: case SIGTERM: case SIGWINCH:
        case SIGPWR:
            return true;
        default:
            return false;
    }
}

void wake_set(sigset_t* s) {
    sigemptyset(s);
    for (int sig = 1; sig < NSIG; ++sig)
        if (wakes(sig)) sigaddset(s, sig);
}

// The sleep word of P, or null when P has none usable (a futex needs a 4-byte aligned word).
uint32_t* word_of(const PIB* p) {
    if (!p) return nullptr;
    uint32_t* w = const_cast<uint32_t*>(&p->wait_word);
    return reinterpret_cast<uintptr_t>(w) % alignof(uint32_t) ? nullptr : w;
}

long futex(uint32_t* w, int op, uint32_t val, const timespec* t) {
    return syscall(SYS_futex, w, op, val, t, nullptr, 0);
}

// Whether a wake-up signal was taken since the last look; the look takes the mark.
bool signal_taken() { return __atomic_exchange_n(&g_signal_taken, 0u, __ATOMIC_SEQ_CST) != 0; }

// A wait that slept ends: the signals taken so far have ended it, and only those taken from now on
// end the next one at once.
int woken() {
    signal_taken();
    return 0;
}

// The first stage, with the signals as the caller has them: 1 ready without sleeping, 0 woken
// (through the word, or by a signal), -1 nobody came: the process has left the word, so that every
// later wake-up comes as a signal, which stays pending for sigsuspend.
int word_stage(PIB* p, uint32_t* w, bool (*ready)(void*), void* arg) {
    const uint32_t on = __atomic_or_fetch(w, kOnWord, __ATOMIC_SEQ_CST);
    // Asleep first, then the last look: a writer that stores after this look sees the process
    // asleep and bumps the word, and the futex call then finds it changed. A signal taken after
    // the look at the mark has bumped the word too.
    __atomic_and_fetch(&p->status, uint8_t(~q4::kPibAwake), __ATOMIC_SEQ_CST);
    const bool now_ready = ready(arg);
    if (now_ready || signal_taken()) {
        __atomic_and_fetch(w, ~kOnWord, __ATOMIC_SEQ_CST);
        return now_ready ? 1 : 0;
    }
    const timespec t = {0, kOnWordNs};
    // Woken, the word changed before the call (EAGAIN), or a signal came (EINTR). Anything else
    // (the time is up, no futex) goes on to the signal.
    if (futex(w, FUTEX_WAIT, on, &t) == 0 || errno == EAGAIN || errno == EINTR) {
        __atomic_and_fetch(w, ~kOnWord, __ATOMIC_SEQ_CST);
        return woken();
    }
    // Leaving the word and seeing whether a wake-up came through it is one step: a waker either
    // bumped the word before (it changed: woken) or finds the process off it and sends the signal.
    return __atomic_fetch_and(w, ~kOnWord, __ATOMIC_SEQ_CST) != on ? woken() : -1;
}

// The first stage, with the word marked as the one a signal's handler bumps.
int sleep_on_word(PIB* p, uint32_t* w, bool (*ready)(void*), void* arg) {
    __atomic_store_n(&g_sleep_word, w, __ATOMIC_SEQ_CST);
    const int rc = word_stage(p, w, ready, arg);
    __atomic_store_n(&g_sleep_word, static_cast<uint32_t*>(nullptr), __ATOMIC_SEQ_CST);
    return rc;
}

// The second stage: the wake-up signals are blocked from before the last look until sigsuspend
// takes them.
int sleep_on_signal(PIB* p, bool (*ready)(void*), void* arg) {
    sigset_t block, old;
    wake_set(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (p) __atomic_and_fetch(&p->status, uint8_t(~q4::kPibAwake), __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const bool now_ready = ready(arg);
    if (!now_ready && !signal_taken()) {
        sigsuspend(&old);
        woken();
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return now_ready ? 1 : 0;
}

}  // namespace

extern "C" {

bool qwait_alarm_rang(void) { return gmpcb.dsp[1] & kAlarmFlag; }

void qwait_precise_ms(int ms) { g_precise_ms = ms > 0 ? ms : 0; }

int qwait_precise(void) { return g_precise_ms; }

void qwait_arm(qwait_alarm* a, int secs) {
    gmpcb.dsp[1] &= uint8_t(~kAlarmFlag);
    a->prev = alarm(0);
    a->secs = secs;
    a->started = now();
    if (g_precise_ms > 0) {
        // The same timer as alarm(): qwait_disarm's alarm(0) cancels it.
        itimerval v{};
        v.it_value.tv_sec = g_precise_ms / 1000;
        v.it_value.tv_usec = (g_precise_ms % 1000) * 1000;
        setitimer(ITIMER_REAL, &v, nullptr);
        return;
    }
    alarm(unsigned(secs));
}

int qwait_disarm(qwait_alarm* a) {
    const unsigned left = alarm(0);
    if (a->prev) {
        const long used = now() - a->started;
        const long rest = long(a->prev) - used;
        alarm(rest > 0 ? unsigned(rest) : 1u);
    }
    a->secs = 0;
    return int(left);
}

int qwait_sleep(bool (*ready)(void*), void* arg) {
    if (ready(arg)) return 1;
    PIB* p = mon::own_pib();
    const uint8_t awake = p ? uint8_t(p->status & q4::kPibAwake) : 0;
    int rc = -1;
    if (uint32_t* w = word_of(p)) rc = sleep_on_word(p, w, ready, arg);
    if (rc < 0) rc = sleep_on_signal(p, ready, arg);
    if (p && awake) __atomic_or_fetch(&p->status, q4::kPibAwake, __ATOMIC_SEQ_CST);
    return rc;
}

void qwait_signal_taken(int sig) {
    if (!wakes(sig)) return;
    __atomic_store_n(&g_signal_taken, 1u, __ATOMIC_SEQ_CST);
    uint32_t* w = __atomic_load_n(&g_sleep_word, __ATOMIC_SEQ_CST);
    if (w) __atomic_fetch_add(w, kWakeStep, __ATOMIC_SEQ_CST);
}

bool qwait_wake_word(const PIB* p) {
    uint32_t* w = word_of(p);
    if (!w) return false;
    if (!(__atomic_fetch_add(w, kWakeStep, __ATOMIC_SEQ_CST) & kOnWord)) return false;
    futex(w, FUTEX_WAKE, 1, nullptr);
    return true;
}

void qwait_word_reset(PIB* p) {
    // No wait of this process is under way here; one left by a jump out of a signal handler must
    // not leave the handler a word to bump once the process has left the machine.
    __atomic_store_n(&g_sleep_word, static_cast<uint32_t*>(nullptr), __ATOMIC_SEQ_CST);
    if (uint32_t* w = word_of(p)) __atomic_store_n(w, 0u, __ATOMIC_SEQ_CST);
}

}  // extern "C"
