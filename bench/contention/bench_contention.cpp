// Readers of a busy group. One process reads one item over and over through _CP_read, first alone,
// then while four other processes rewrite other items of the same group (a file of one group, so
// every item shares it) through _CP_write. Every write changes its item's text: a rewrite of an
// unchanged text changes no frame and would not show what a reader meets. Both read rates and the
// writers' rate are printed; the last line is ratio=N, reads per second alone over reads per second
// beside the writers (a reader that the writers starve shows a large figure; at most 3.3 wanted). The
// two phases alternate a few times and each side's median is taken, against the noise of a shared
// machine.
//   bench_contention [SECONDS]    length of each timed phase (default 1)
#include "common/bench_ratio.h"
#include "common/host_logon.h"
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api.h"
#include "common/machine/booted_machine.h"
#include "runtime/cp.h"

namespace {

constexpr int kWriters = 4;
constexpr int kRounds = 5;
constexpr const char* kFile = "HOT";
constexpr int kTextSize = 120;
// A file of one group: the hot item and every writer's items hash to the same group.
const std::vector<std::string> kMachine = {"--file", "HOT=1"};

// Shared between the reader and the writers (an anonymous shared mapping made before the fork).
struct board {
    std::atomic<int> ready, go, stop, failed;
    std::atomic<long> writes;
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CPSTR str(const std::string& s) { return _CP_mkstrl(s.data(), int(s.size())); }

std::string text_of(int n) {
    std::string t(size_t(kTextSize), 'a');
    for (size_t k = 0; k < t.size(); ++k) t[k] = char('a' + (n + int(k)) % 26);
    return t;
}

// A writer: logs on, then rewrites its own two items of the group while told to go, until told to stop.
[[noreturn]] void writer(const q4test::booted_machine& m, board* b, int me) {
    int fd = -1;
    if (!q4bench::host_logon(m, &fd, kFile)) {
        b->failed.fetch_add(1);
        b->ready.fetch_add(1);
        _exit(1);
    }
    CPSTR ids[2] = {str("w" + std::to_string(me) + "a"), str("w" + std::to_string(me) + "b")};
    // Each write changes its item: the two items take turns, and each gets the other of its two texts.
    CPSTR texts[4] = {str(text_of(me)), str(text_of(me + 7)), str(text_of(me + 13)), str(text_of(me + 20))};
    b->ready.fetch_add(1);
    long n = 0;
    while (!b->stop.load()) {
        if (!b->go.load()) {
            usleep(1000);
            continue;
        }
        if (_CP_write(1, texts[n & 3], fd, ids[n & 1]) < 0) {
            b->failed.fetch_add(1);
            break;
        }
        ++n;
    }
    b->writes.fetch_add(n);
    _CP_logoff();
    _exit(0);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads of the hot item for the given seconds; -1 when a read failed. *cpu receives the share of the
// time this process ran (a reader kept waiting runs less).
long reads_for(int fd, CPSTR id, double seconds, double* cpu) {
    CPSTR got = _CP_str_null;
    long n = 0;
    const double c0 = cpu_seconds();
    const double end = now() + seconds;
    while (now() < end) {
        for (int k = 0; k < 16; ++k, ++n)
            if (_CP_read(1, &got, fd, id, nullptr) < 0 || got->l != kTextSize) return -1;
    }
    if (got != _CP_str_null) _CP_str_free(got);
    *cpu = (cpu_seconds() - c0) / seconds;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 1.0;
    q4test::booted_machine m;
    if (!m.make(12, 0, kMachine) || !m.start()) {
        std::printf("the machine did not boot\nratio=0\n");
        return 1;
    }
    void* shared = mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    board* b = new (shared) board{};
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) writer(m, b, w);
        if (pid > 0) kids.push_back(pid);
    }
    int fd = -1;
    const bool logged_on = q4bench::host_logon(m, &fd, kFile);
    CPSTR id = str("hot");
    CPSTR text = str(text_of(99));
    bool ok = logged_on && _CP_write(1, text, fd, id) >= 0;
    while (b->ready.load() < int(kids.size())) usleep(1000);
    ok = ok && b->failed.load() == 0 && int(kids.size()) == kWriters;
    std::vector<long> alone, contended;
    double busy = 0;
    for (int r = 0; r < kRounds && ok; ++r) {
        double cpu_alone = 0, cpu_busy = 0;
        alone.push_back(reads_for(fd, id, seconds, &cpu_alone));
        b->go.store(1);
        const double t0 = now();
        contended.push_back(reads_for(fd, id, seconds, &cpu_busy));
        b->go.store(0);
        busy += now() - t0;
        ok = alone.back() > 0 && contended.back() > 0;
        std::printf("round %d: reads alone %9.0f/s (ran %3.0f%% of the time), beside %d writers %9.0f/s (ran %3.0f%%)\n",
                    r + 1, alone.back() / seconds, 100 * cpu_alone, kWriters, contended.back() / seconds, 100 * cpu_busy);
    }
    b->stop.store(1);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    if (logged_on) _CP_logoff();
    m.stop();
    if (!ok || b->failed.load()) {
        std::printf("a call failed\nratio=0\n");
        return 1;
    }
    std::sort(alone.begin(), alone.end());
    std::sort(contended.begin(), contended.end());
    const double a = double(alone[alone.size() / 2]), c = double(contended[contended.size() / 2]);
    std::printf("median reads alone:           %9.0f/s\n", a / seconds);
    std::printf("median reads beside %d writers: %9.0f/s (writers %.0f writes/s together)\n", kWriters, c / seconds,
                double(b->writes.load()) / busy);
    return q4bench::print_ratio(a, c);
}
