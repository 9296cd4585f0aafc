// Waiting in the queue layer: a process that finds nothing to read blocks its wake-up signals,
// tests again and only then waits with sigsuspend, so a wake-up that arrives between the test and
// the wait is kept pending instead of lost. The alarm of a read time-out is armed over whatever alarm
// was pending, and what remains of that one is armed again afterwards, however little.
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <unistd.h>
#include "monitor/monitor.h"
#include "monitor/queue.h"

namespace {
constexpr uint8_t kAlarmFlag = 0x08;   // gmpcb +0x2271: the alarm rang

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
    sigset_t block, old;
    wake_set(&block);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (ready(arg)) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return 1;
    }
    PIB* p = mon::own_pib();
    const uint8_t awake = p ? uint8_t(p->status & q4::kPibAwake) : 0;
    // Asleep first, then the last look: a writer that stores after this look sees the process
    // asleep and sends the signal, which stays pending until sigsuspend takes it.
    if (p) __atomic_and_fetch(&p->status, uint8_t(~q4::kPibAwake), __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const bool now_ready = ready(arg);
    if (!now_ready) sigsuspend(&old);
    if (p && awake) __atomic_or_fetch(&p->status, q4::kPibAwake, __ATOMIC_SEQ_CST);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return now_ready ? 1 : 0;
}

}  // extern "C"
