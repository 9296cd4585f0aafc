// Items larger than the buffer pool. For each pool size (2 MB, then 64 MB) a machine is made by
// q4mkmachine and booted; a process logs on to it and writes, reads and rewrites a 16 MB and a 50 MB
// item through _CP_write and _CP_read (the path of every client: the run time's direct read, the
// image's routines behind the gate). Each figure is the fastest of a few tries; every read is checked
// against the text written last. The cost of an item
// should grow with its size alone, whatever the pool: the last line is ratio=N, the 50 MB read on
// the 2 MB pool over the same read on the 64 MB pool (at most 2 wanted); the other ratios are
// printed before it.
//   bench_bigitem [TRIES]    reads and rewrites each item TRIES times (default 3)
#include "common/bench_ratio.h"
#include "common/host_logon.h"
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/api.h"
#include "common/machine/booted_machine.h"
#include "runtime/cp.h"

namespace {

constexpr uint32_t kPoolsKb[] = {2048, 65536};
constexpr int kSizesMb[] = {16, 50};
// Room for every item twice over (a rewrite takes its new chain before the old one goes back).
constexpr uint32_t kDiskKb = 320 * 1024;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What one size costs on one pool, in seconds (the fastest try of each).
struct cost {
    double write = 0, read = 0, rewrite = 0;
};

// The text of an item of `mb` megabytes: letters and attribute marks, never a byte the layout keeps.
std::string text_of(int mb, char seed) {
    std::string t(size_t(mb) << 20, 'a');
    for (size_t k = 0; k < t.size(); ++k) t[k] = (k % 61 == 60) ? char(0xFE) : char(seed + k % 26);
    return t;
}

// Reads id and checks its text; the time in *t.
bool read_once(int fd, CPSTR id, const std::string& want, double* t) {
    CPSTR got = _CP_str_null;
    const double t0 = now();
    bool ok = _CP_read(1, &got, fd, id, nullptr) >= 0;
    *t = now() - t0;
    ok = ok && size_t(got->l) == want.size() && std::memcmp(got->s, want.data(), want.size()) == 0;
    if (got != _CP_str_null) _CP_str_free(got);
    return ok;
}

bool write_once(int fd, CPSTR id, CPSTR text, double* t) {
    const double t0 = now();
    const bool ok = _CP_write(1, text, fd, id) >= 0;
    *t = now() - t0;
    return ok;
}

// The item written, read `tries` times, rewritten `tries` times (each text in turn), and read back.
// A read right after a write may wait for the write-back of what the write left in the pool: the
// fastest read is the read's own cost.
bool run_size(int fd, int mb, int tries, cost* c) {
    const std::string id = "big" + std::to_string(mb);
    const std::string text[2] = {text_of(mb, 'a'), text_of(mb, 'A')};
    CPSTR cid = _CP_mkstrl(id.data(), int(id.size()));
    CPSTR ct[2] = {_CP_mkstrl(text[0].data(), int(text[0].size())), _CP_mkstrl(text[1].data(), int(text[1].size()))};
    bool ok = write_once(fd, cid, ct[0], &c->write);
    c->read = c->rewrite = 1e9;
    double t = 0;
    for (int i = 0; i < tries && ok; ++i) {
        ok = read_once(fd, cid, text[0], &t);
        if (t < c->read) c->read = t;
    }
    for (int i = 0; i < tries && ok; ++i) {
        ok = write_once(fd, cid, ct[(i + 1) % 2], &t);
        if (t < c->rewrite) c->rewrite = t;
    }
    ok = ok && read_once(fd, cid, text[tries % 2], &t);
    if (!ok) std::printf("%d MB: a call failed or read back another text (%d)\n", mb, _CP_errno);
    for (CPSTR s : {cid, ct[0], ct[1]}) _CP_str_free(s);
    return ok;
}

// In a child of its own (a log-on lasts the process's life): every size on one machine, the costs
// written to out.
int run_pool(const q4test::booted_machine& m, int tries, int out) {
    int fd = -1;
    if (!q4bench::host_logon(m, &fd)) {
        std::printf("log-on failed (%d)\n", _CP_errno);
        return 1;
    }
    cost c[std::size(kSizesMb)];
    bool ok = true;
    for (size_t i = 0; i < std::size(kSizesMb) && ok; ++i) ok = run_size(fd, kSizesMb[i], tries, &c[i]);
    _CP_logoff();
    if (!ok) return 1;
    return write(out, c, sizeof c) == ssize_t(sizeof c) ? 0 : 1;
}

bool measure(uint32_t pool_kb, int tries, cost* c) {
    q4test::booted_machine m;
    if (!m.make(4, kDiskKb, {"--core-kb", std::to_string(pool_kb)}) || !m.start()) {
        std::printf("the machine with a %u KB pool did not boot\n", pool_kb);
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const int rc = run_pool(m, tries, fds[1]);
        std::fflush(stdout);
        _exit(rc);
    }
    close(fds[1]);
    const bool got = child > 0 && read(fds[0], c, sizeof(cost) * std::size(kSizesMb)) ==
                                      ssize_t(sizeof(cost) * std::size(kSizesMb));
    close(fds[0]);
    int st = 1;
    while (child > 0 && waitpid(child, &st, 0) < 0 && errno == EINTR) {}
    m.stop();
    return got && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int tries = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 3;
    cost c[std::size(kPoolsKb)][std::size(kSizesMb)];
    for (size_t p = 0; p < std::size(kPoolsKb); ++p) {
        if (!measure(kPoolsKb[p], tries, c[p])) {
            std::printf("ratio=0\n");
            return 1;
        }
        for (size_t s = 0; s < std::size(kSizesMb); ++s)
            std::printf("pool %5u KB, item %2d MB: write %7.3f s  read %7.3f s  rewrite %7.3f s\n", kPoolsKb[p],
                        kSizesMb[s], c[p][s].write, c[p][s].read, c[p][s].rewrite);
    }
    for (size_t s = 0; s < std::size(kSizesMb); ++s)
        std::printf("item %2d MB, 2 MB pool over 64 MB pool: write %.2f  read %.2f  rewrite %.2f\n", kSizesMb[s],
                    c[0][s].write / c[1][s].write, c[0][s].read / c[1][s].read, c[0][s].rewrite / c[1][s].rewrite);
    const size_t big = std::size(kSizesMb) - 1;
    return q4bench::print_ratio(c[0][big].read, c[1][big].read);
}
