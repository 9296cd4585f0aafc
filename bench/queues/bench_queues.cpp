// 1,000,000 messages of 64 bytes from one process to another through one process queue's ring (the
// writer stores with the device's write, the reader takes them with the process's terminal read,
// wake-ups through a stand-in signaler), against the same messages through a pipe in the same run.
// Each side runs three times; the fastest counts. Last line: ratio=N, ring time / pipe time.
#include "common/bench_ratio.h"
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include "monitor/queue/queue_machine.h"

using namespace q4;

namespace {

constexpr long kMessages = 1000000;
constexpr int kSize = 64, kRuns = 3, kReader = 7, kWriter = 1;

void on_wake(int sig) { qwait_signal_taken(sig); }   // as the product's handler does first

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

QCB* as_line(q4test::frame_machine& mc, int n) {
    q4test::enter(mc, n);
    gmpcb.pmode = 0;
    reinterpret_cast<PIB*>(mc.m->pib_table)[n].status = kPibMayRun | kPibAwake;
    struct sigaction a{};
    a.sa_handler = on_wake;
    sigaction(kWakeSignal, &a, nullptr);
    return qcb_process_setup(nullptr) == 0 ? qcb_own() : nullptr;
}

bool make(q4test::frame_machine& mc) {
    return q4test::create(mc, 16, 200) && q4test::queue_areas(mc);
}

// One run through the ring: the time from the first store to the last byte read.
double ring_run(q4test::frame_machine& mc) {
    volatile int64_t* flag = &mc.res->v[10];
    *flag = 0;
    std::fflush(nullptr);
    const pid_t rd = fork();
    if (rd == 0) {
        if (!as_line(mc, kReader)) _exit(2);
        *flag = 1;
        long bytes = 0, sum = 0;
        uint8_t buf[kSize];
        while (bytes < kMessages * kSize) {
            const int n = q4q_term_readbuf(buf, kSize, -1);
            if (n == QE_INTR) continue;
            if (n < 0) _exit(3);
            for (int i = 0; i < n; ++i) sum += buf[i];
            bytes += n;
        }
        mc.res->v[11] = sum;
        _exit(0);
    }
    while (!*flag) usleep(1000);
    QCB* own = as_line(mc, kWriter);
    QCB* t = reinterpret_cast<QCB*>(reinterpret_cast<PIB*>(mc.m->pib_table)[kReader].qcb);
    qcb_vec(t)->openlnk(t, own, 0);
    uint8_t msg[kSize];
    for (int i = 0; i < kSize; ++i) msg[i] = uint8_t(i);
    const double t0 = now();
    for (long k = 0; k < kMessages; ++k) {
        const uint8_t* p = msg;
        for (int left = kSize; left > 0;) {
            const int rest = qcb_vec(t)->writestr(t, own, p, left);
            if (rest < 0) break;
            p += left - rest;
            left = rest;
        }
    }
    int st = 0;
    waitpid(rd, &st, 0);
    const double t1 = now();
    qcb_vec(t)->closelnk(t, own, 0);
    qcb_exit();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t1 - t0 : 0;
}

double pipe_run() {
    int fd[2];
    if (pipe(fd) != 0) return 0;
    std::fflush(nullptr);
    const pid_t rd = fork();
    if (rd == 0) {
        close(fd[1]);
        uint8_t buf[kSize];
        long bytes = 0;
        while (bytes < kMessages * kSize) {
            const ssize_t n = read(fd[0], buf, kSize);
            if (n <= 0) _exit(3);
            bytes += n;
        }
        _exit(0);
    }
    close(fd[0]);
    uint8_t msg[kSize];
    for (int i = 0; i < kSize; ++i) msg[i] = uint8_t(i);
    const double t0 = now();
    for (long k = 0; k < kMessages; ++k)
        if (write(fd[1], msg, kSize) != kSize) break;
    close(fd[1]);
    int st = 0;
    waitpid(rd, &st, 0);
    const double t1 = now();
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t1 - t0 : 0;
}

}  // namespace

int main() {
    q4test::frame_machine mc;
    if (!make(mc)) { std::printf("no machine\nratio=0\n"); return 1; }
    const pid_t sig = q4test::start_relay(mc.m);
    if (sig < 0) { std::printf("no signaler\nratio=0\n"); return 1; }
    double ring = 0, pipe_t = 0;
    for (int i = 0; i < kRuns; ++i) {
        const double r = ring_run(mc), p = pipe_run();
        std::printf("run %d: ring %.3f s, pipe %.3f s\n", i + 1, r, p);
        if (r > 0 && (ring == 0 || r < ring)) ring = r;
        if (p > 0 && (pipe_t == 0 || p < pipe_t)) pipe_t = p;
    }
    kill(sig, SIGKILL);
    waitpid(sig, nullptr, 0);
    msgctl(mc.m->sig_qid, IPC_RMID, nullptr);
    q4test::destroy(mc);
    std::printf("%ld messages of %d bytes: ring %.3f s, pipe %.3f s\n", kMessages, kSize, ring, pipe_t);
    return q4bench::print_ratio(ring, pipe_t);
}
