// The monitor's Unix services and its natively callable doors besides the gate and the main entry:
// `pgetpid`, `flushsystem`, the wrappers that keep errno of a failed call in gmpcb +0x0E, the
// semaphore-operation templates, and the services of the virtual code that start a shell command
// (40), start a process on another line (59) and exchange the input time-out (60).
//
// Contract: a wrapper never aborts; it returns the call's result and leaves errno in gmpcb +0x0E.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/sem.h>
#include <sys/time.h>
#include <unistd.h>
#include "monitor/monitor.h"
#include "monitor/mon.h"

using namespace mon;

namespace {

constexpr uint32_t kDay0Seconds = 63244800;   // 732 days: Unix time 0 is day 732 of the machine
constexpr uint32_t kDaySeconds = 86400;
constexpr int kSemTemplateWords = 3;

int16_t* sem_words(int which) {
    return reinterpret_cast<int16_t*>(gmpcb.semops) + which * kSemTemplateWords;
}

}  // namespace

namespace mon {

void set_errno_word(int e) {
    const uint16_t v = uint16_t(e);
    std::memcpy(gmpcb.work + 6, &v, 2);
}

int mclock() { return int(clock() / 1000); }

uint32_t mutime() { return uint32_t(time(nullptr)); }

int musleep(uint32_t us) { return usleep(us) == 0 ? 0 : 1; }

int mkill(int32_t pid, int sig) {
    if (kill(pid, sig) == 0) return 0;
    set_errno_word(errno);
    return errno;
}

int mtime() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) { set_errno_word(errno); return errno; }
    struct tm tmv;
    const time_t secs = tv.tv_sec;
    if (!localtime_r(&secs, &tmv)) { set_errno_word(errno); return errno; }
    const int64_t local = int64_t(tv.tv_sec) + tmv.tm_gmtoff + kDay0Seconds;
    const uint32_t day = uint32_t(local / kDaySeconds);
    const uint32_t ms = uint32_t(local - int64_t(day) * kDaySeconds) * 1000 + uint32_t(tv.tv_usec / 1000);
    set_ws(gmpcb.clock_day, day);
    set_ws(gmpcb.clock_ms, ms);
    return 0;
}

// Templates: 0 take (-1, undo), 1 give (+1, undo), 2 wait for zero; each {semaphore, op, flags}.
void sem_template(int which, int semno) {
    static const int16_t ops[3][2] = {{-1, SEM_UNDO}, {1, SEM_UNDO}, {0, 0}};
    int16_t* w = sem_words(which);
    w[0] = int16_t(semno);
    w[1] = ops[which][0];
    w[2] = ops[which][1];
}

int sem_op(int which) {
    const int16_t* w = sem_words(which);
    sembuf op{uint16_t(w[0]), w[1], w[2]};
    if (semop(mcb()->semid, &op, 1) == 0) return 0;
    set_errno_word(errno);
    return -1;
}

}  // namespace mon

namespace {

// Service 59: a new virtual process on line n (the low word of PCB +0x0C); the result in PCB +0x0C.
void ux_fork(PCB* pc) {
    MCB* m = mcb();
    const int16_t n = int16_t(ws(pc->acc_lo) & 0xFFFF);
    if (n < 0 || n >= m->npibs) { set_ws(pc->acc_lo, uint32_t(-1)); return; }
    sem_template(0, 0);
    while (sem_op(0) != 0 && errno == EINTR) {}
    PIB* target = reinterpret_cast<PIB*>(m->pib_table) + n;
    if (target->pid != 0) {
        set_ws(pc->acc_lo, uint32_t(-2));
        release_global();
        return;
    }
    // The child's pid is in its PIB before the global semaphore opens again, so no other start can
    // take the line meanwhile: the parent stores it, and the child waits until it stands there.
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        while (__atomic_load_n(&target->pid, __ATOMIC_ACQUIRE) != getpid()) usleep(1000);
        // The registers name the parent's PCB and buffers: forget them without saving anything.
        for (int r = 0; r < 16; ++r) reg(r)->flags &= uint8_t(~q4::kRegAttached);
        gmpcb.pid = getpid();
        gmpcb.pib = uint64_t(target);
        gmpcb.line = uint16_t(n);
        gmpcb.line1 = uint16_t(n + 1);
        gmpcb.pmode |= 0x40;
        snu();
    }
    if (child < 0) set_ws(pc->acc_lo, uint32_t(errno));
    else __atomic_store_n(&target->pid, int32_t(child), __ATOMIC_RELEASE);
    release_global();
}

}  // namespace

extern "C" void r_ux_fork(vregs*) { ux_fork(pcb()); }

// Service 60: the old input time-out in PCB +0x0C; a new one from there first when not negative.
extern "C" void r_ux_timeout(vregs*) {
    PCB* pc = pcb();
    const uint32_t old = ws(gmpcb.read_timeout);
    const int32_t want = int32_t(ws(pc->acc_lo));
    if (want >= 0) set_ws(gmpcb.read_timeout, uint32_t(want));
    set_ws(pc->acc_lo, old);
}
