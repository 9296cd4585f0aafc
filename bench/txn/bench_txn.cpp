// What a transaction's end costs, through the host-program interface of processes logged on to a
// booted machine, each client on items of its own: the median time of the rollback of a transaction
// of two writes against the median time of its commit, with 1 client and with 16 (no write-back pass
// need meet them: a rollback that no pass took answers as a commit does); then 64 clients for a few
// seconds, 12 % of their steps transactions (begin, two writes, then a commit, or a rollback one
// time in four: four operations) and the rest single writes and reads, against the same 64 clients
// without transactions, in operations (calls) per second. Lines:
//   rollback/commit 1 client: R        (median rollback time over median commit time; at most 3 wanted)
//   rollback/commit 16 clients: R
//   with/without transactions, 64 clients: R   (operations per second; at least 0.8 wanted)
//   share of the soak spent in transactions' ends: P %   (what commits and rollbacks waited for)
//   ratio=N                            (the 16-client rollback/commit figure)
//   bench_txn [SECONDS]    length of each timed phase (default 2)
//   bench_txn SECONDS mixed|plain   that soak alone, for a profile of its clients
//   bench_txn SECONDS commit|rollback   one client's ends alone, likewise
#include "common/host_logon.h"
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "api/api.h"
#include "common/machine/booted_machine.h"
#include "runtime/cp.h"

namespace {

constexpr int kBegin = 1, kCommit = 2, kRollback = 3;
constexpr int kMaxClients = 64;

enum class phase { commit, rollback, mixed, plain };

// Shared between the parent and the clients (an anonymous shared mapping made before the forks).
struct board {
    std::atomic<int> ready, go, failed;
    double median_s[kMaxClients];   // each client's median time of a transaction's end
    long ops[kMaxClients];
    double end_share[kMaxClients];   // the share of the phase a client spent in transactions' ends
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CPSTR str(const std::string& s) { return _CP_mkstrl(s.data(), int(s.size())); }

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One transaction of two writes to the client's items, ended by `end`; the end's time in *took.
bool transaction(int fd, CPSTR a, CPSTR b, CPSTR text, int end, double* took) {
    if (_CP_trans(kBegin, 0, _CP_str_null) < 0 || _CP_write(1, text, fd, a) < 0 || _CP_write(1, text, fd, b) < 0)
        return false;
    const double t0 = now();
    const bool ok = _CP_trans(end, 0, _CP_str_null) >= 0;
    *took = now() - t0;
    return ok;
}

[[noreturn]] void client(const q4test::booted_machine& m, board* bd, int me, phase p, double seconds) {
    int fd = -1;
    if (!q4bench::host_logon(m, &fd)) {
        bd->failed.fetch_add(1);
        bd->ready.fetch_add(1);
        _exit(1);
    }
    CPSTR a = str("c" + std::to_string(me) + "a"), b = str("c" + std::to_string(me) + "b");
    CPSTR texts[2] = {str(std::string(100, char('a' + me % 26))), str(std::string(100, char('A' + me % 26)))};
    std::mt19937 rng(unsigned(me) * 7919u + 1);
    if (_CP_write(1, texts[0], fd, a) < 0 || _CP_write(1, texts[0], fd, b) < 0) bd->failed.fetch_add(1);
    bd->ready.fetch_add(1);
    while (!bd->go.load()) usleep(500);
    std::vector<double> ends;
    long ops = 0;
    CPSTR got = _CP_str_null;
    for (const double until = now() + seconds; now() < until; ++ops) {
        CPSTR text = texts[ops & 1];
        double took = 0;
        bool ok = true;
        if (p == phase::commit || p == phase::rollback) {
            ok = transaction(fd, a, b, text, p == phase::commit ? kCommit : kRollback, &took);
            ends.push_back(took);
        } else if (p == phase::mixed && rng() % 100 < 12) {
            ok = transaction(fd, a, b, text, rng() % 4 == 0 ? kRollback : kCommit, &took);
            ends.push_back(took);
            ops += 3;   // its begin, two writes and end are four of the client's operations
        } else if (rng() % 2) {
            ok = _CP_write(1, text, fd, a) >= 0;
        } else {
            ok = _CP_read(1, &got, fd, b, nullptr) >= 0;
        }
        if (!ok) {
            bd->failed.fetch_add(1);
            break;
        }
    }
    bd->median_s[me] = median_of(ends);
    double spent_in_ends = 0;
    for (const double e : ends) spent_in_ends += e;
    bd->end_share[me] = spent_in_ends / seconds;
    bd->ops[me] = ops;
    _CP_logoff();
    _exit(0);
}

// n clients run phase p for `seconds` once all are logged on: the median of their median end times
// (phase commit, rollback) or their operations per second (mixed, plain); -1 when one failed.
double run(const q4test::booted_machine& m, board* bd, int n, phase p, double seconds) {
    bd->ready.store(0);
    bd->go.store(0);
    bd->failed.store(0);
    std::vector<pid_t> kids;
    for (int c = 0; c < n; ++c) {
        const pid_t pid = fork();
        if (pid == 0) client(m, bd, c, p, seconds);
        if (pid > 0) kids.push_back(pid);
    }
    while (bd->ready.load() < int(kids.size())) usleep(1000);
    const double t0 = now();
    bd->go.store(1);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    const double spent = now() - t0;
    if (bd->failed.load() || int(kids.size()) != n) return -1;
    if (p == phase::commit || p == phase::rollback)
        return median_of(std::vector<double>(bd->median_s, bd->median_s + n));
    long ops = 0;
    for (int c = 0; c < n; ++c) ops += bd->ops[c];
    return double(ops) / spent;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 2.0;
    q4test::booted_machine m;
    if (!m.make(kMaxClients + 8, 0, {"--file", "DATA=211"}) || !m.start()) {
        std::printf("the machine did not boot\nratio=0\n");
        return 1;
    }
    void* shared = mmap(nullptr, sizeof(board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    board* bd = new (shared) board{};
    const std::string only = argc > 2 ? argv[2] : "";
    if (only == "commit" || only == "rollback") {
        const double r = run(m, bd, 1, only == "commit" ? phase::commit : phase::rollback, seconds);
        std::printf("1 client, %s: median %.2f us\n", only.c_str(), r * 1e6);
        m.stop();
        return r > 0 ? 0 : 1;
    }
    if (only == "mixed" || only == "plain") {
        const double r = run(m, bd, kMaxClients, only == "mixed" ? phase::mixed : phase::plain, seconds);
        std::printf("64 clients, %s soak: %.0f operations/s\n", only.c_str(), r);
        m.stop();
        return r > 0 ? 0 : 1;
    }
    double last = 0;
    for (const int n : {1, 16}) {
        const double commit = run(m, bd, n, phase::commit, seconds), rollback = run(m, bd, n, phase::rollback, seconds);
        if (commit <= 0 || rollback < 0) {
            std::printf("a client failed\nratio=0\n");
            return 1;
        }
        last = rollback / commit;
        std::printf("commit %d client%s: median %.3f ms\n", n, n == 1 ? "" : "s", commit * 1e3);
        std::printf("rollback %d client%s: median %.3f ms\n", n, n == 1 ? "" : "s", rollback * 1e3);
        std::printf("rollback/commit %d client%s: %.2f\n", n, n == 1 ? "" : "s", last);
    }
    const double plain = run(m, bd, kMaxClients, phase::plain, seconds), mixed = run(m, bd, kMaxClients, phase::mixed, seconds);
    if (plain <= 0 || mixed < 0) {
        std::printf("a client failed\nratio=0\n");
        return 1;
    }
    std::printf("64 clients without transactions: %.0f operations/s\n", plain);
    std::printf("64 clients with 12 %% transactions: %.0f operations/s\n", mixed);
    std::printf("with/without transactions, 64 clients: %.2f\n", mixed / plain);
    double share = 0;
    for (int c = 0; c < kMaxClients; ++c) share += bd->end_share[c];
    std::printf("share of the soak spent in transactions' ends: %.1f %%\n", 100 * share / kMaxClients);
    m.stop();
    std::printf("ratio=%.2f\n", last);
    return 0;
}
