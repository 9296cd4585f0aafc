// Waiting in the queue layer. A process that finds nothing to read sleeps in two stages:
//   - first on its PIB's sleep word (a futex in the shared segment), for at most 20 ms: a writer
//     that stores into its ring bumps the word and wakes it there, which costs a fraction of a signal;
//   - then, when nobody came, on the wake-up signal (sigsuspend), as every wake-up of a process went
//     before the word existed: the sleep of an idle process costs nothing and a signal ends it.
// The wake-up signals (the break key, a kill, a hang-up, the alarm of a time-out) stay blocked from
// before the last look at the ring until the sleep ends, so none is lost: on the word the sleeper
// looks for them between slices of kSliceNs, on the signal sigsuspend takes them. Nor is a wake-up
// lost: the word is bumped before the sleeper's futex call compares it, and a waker that finds the
// sleeper gone from the word sends the signal, which stays pending for sigsuspend.
// The alarm of a read time-out is armed over whatever alarm was pending, and what remains of that
// one is armed again afterwards, however little.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "monitor/monitor.h"
#include "monitor/queue.h"

namespace {
constexpr uint8_t kAlarmFlag = 0x08;   // gmpcb +0x2271: the alarm rang

// PIB.wait_word: bit 0 set while its process sleeps on the word; every wake-up adds kWakeStep.
constexpr uint32_t kOnWord = 1, kWakeStep = 2;
// How long a sleeper stays on its word before it sleeps on the signal: long against the gaps of a
// stream between two processes (microseconds, a time slice on a loaded machine). It looks for a
// blocked signal after every slice, which bounds how late a break key or an alarm is served.
constexpr long kSliceNs = 2 * 1000 * 1000;
constexpr int kSlices = 10;

long now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec);
}

void wake_set(sigset_t* s) {
    sigemptyset(s);
    // Every signal whose handler leaves work for the process: one that came between the test and
    // the wait would otherwise be served only at the next wake-up.
    for (int sig : {kWakeSignal, SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGWINCH, SIGPWR}) sigaddset(s, sig);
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

bool signal_waiting(const sigset_t* block) {
    sigset_t pending;
    if (sigpending(&pending) != 0) return true;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(block, sig) == 1 && sigismember(&pending, sig) == 1) return true;
    return false;
}

// The first stage, with the wake-up signals blocked: 1 ready without sleeping, 0 woken (through the
// word, or a signal waits), -1 nobody came: the process has left the word, so that every later
// wake-up comes as a signal, which stays pending for sigsuspend.
int sleep_on_word(PIB* p, uint32_t* w, bool (*ready)(void*), void* arg, const sigset_t* block) {
    const uint32_t on = __atomic_or_fetch(w, kOnWord, __ATOMIC_SEQ_CST);
    // Asleep first, then the last look: a writer that stores after this look sees the process
    // asleep and bumps the word, and the futex call then finds it changed.
    __atomic_and_fetch(&p->status, uint8_t(~q4::kPibAwake), __ATOMIC_SEQ_CST);
    if (ready(arg)) {
        __atomic_and_fetch(w, ~kOnWord, __ATOMIC_SEQ_CST);
        return 1;
    }
    const timespec slice = {0, kSliceNs};
    for (int i = 0; i < kSlices; ++i) {
        // Woken, or the word changed before the call; a signal outside the blocked ones (EINTR)
        // only costs the slice.
        const bool woken = futex(w, FUTEX_WAIT, on, &slice) == 0 || errno == EAGAIN;
        if (woken || (errno == ETIMEDOUT && signal_waiting(block))) {
            __atomic_and_fetch(w, ~kOnWord, __ATOMIC_SEQ_CST);
            return 0;
        }
    }
    // Leaving the word and seeing whether a wake-up came through it is one step: a waker either
    // bumped the word before (it changed: woken) or finds the process off it and sends the signal.
    return __atomic_fetch_and(w, ~kOnWord, __ATOMIC_SEQ_CST) != on ? 0 : -1;
}

// The second stage, with the wake-up signals blocked (the previous mask in old).
int sleep_on_signal(PIB* p, bool (*ready)(void*), void* arg, const sigset_t* old) {
    if (p) __atomic_and_fetch(&p->status, uint8_t(~q4::kPibAwake), __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const bool now_ready = ready(arg);
    if (!now_ready) sigsuspend(old);
    sigprocmask(SIG_SETMASK, old, nullptr);
    return now_ready ? 1 : 0;
}

}  // namespace

extern "C" {

bool qwait_alarm_rang(void) { return gmpcb.dsp[1] & kAlarmFlag; }

void qwait_arm(qwait_alarm* a, int secs) {
    gmpcb.dsp[1] &= uint8_t(~kAlarmFlag);
    a->prev = alarm(0);
    a->secs = secs;
    a->started = now();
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
    sigset_t block, old;
    wake_set(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    PIB* p = mon::own_pib();
    const uint8_t awake = p ? uint8_t(p->status & q4::kPibAwake) : 0;
    int rc = -1;
    if (uint32_t* w = word_of(p)) rc = sleep_on_word(p, w, ready, arg, &block);
    if (rc < 0) rc = sleep_on_signal(p, ready, arg, &old);
    else sigprocmask(SIG_SETMASK, &old, nullptr);
    if (p && awake) __atomic_or_fetch(&p->status, q4::kPibAwake, __ATOMIC_SEQ_CST);
    return rc;
}

bool qwait_wake_word(const PIB* p) {
    uint32_t* w = word_of(p);
    if (!w) return false;
    if (!(__atomic_fetch_add(w, kWakeStep, __ATOMIC_SEQ_CST) & kOnWord)) return false;
    futex(w, FUTEX_WAKE, 1, nullptr);
    return true;
}

void qwait_word_reset(PIB* p) {
    if (uint32_t* w = word_of(p)) __atomic_store_n(w, 0u, __ATOMIC_SEQ_CST);
}

}  // extern "C"
