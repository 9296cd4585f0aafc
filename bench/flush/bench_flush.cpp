// The cost of write-back passes in steady state against the plain writes they replace: sixteen
// passes in a row, each of 512 modified frames spread over a 2,000-frame disk (journal, its sync,
// the frames in place, and the disk syncs the passes owe, including the one the last passes leave
// to the next quiet moment), against sixteen sequential writes of the same bytes over one file of
// the same folder, each with one sync. Each side runs five times; the fastest counts. Last line:
// ratio=N, plain time / pass time (higher is better).
#include "common/bench_ratio.h"
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/pool.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kBuffers = 600, kDirty = 512, kRuns = 5, kPasses = 16;
constexpr uint32_t kFrames = 2000;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The frames of a pass: every third frame, as groups and their overflow frames lie in a file.
void dirty(int round) {
    for (int i = 0; i < kDirty; ++i) {
        const uint32_t fid = 100 + uint32_t(i) * 3;
        int rc = 0;
        buffer_header* h = mon::read_in(fid, &rc);
        if (!h) continue;
        std::memset(mon::buf_of(h), round + i, 4000);
        h->modified = 1;
        mon::use_add(h, -1);
    }
}

// kPasses sequential writes of a pass's bytes over one file, each synced: seconds.
double plain_run(const std::string& path) {
    std::vector<uint8_t> bytes(size_t(kDirty) * (4 + q4::kFrameSize), 0x5A);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const double t0 = now();
    for (int p = 0; p < kPasses; ++p) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
            if (w <= 0) break;
            done += size_t(w);
        }
        fdatasync(fd);
    }
    const double t = now() - t0;
    close(fd);
    return t;
}

// kPasses passes in a row, then the pass of a quiet moment that syncs what they left: seconds, or
// a negative number when a pass failed.
double pass_run(int run) {
    double t = 0;
    for (int p = 0; p <= kPasses; ++p) {
        if (p < kPasses) dirty(run * kPasses + p);
        const double t0 = now();
        if (mon::writeback_pass() != 0) return -1;
        t += now() - t0;
    }
    return t;
}

}  // namespace

int main() {
    q4test::frame_machine mc;
    if (!q4test::create(mc, kBuffers, kFrames)) {
        std::printf("no machine\nratio=0\n");
        return 1;
    }
    q4test::enter(mc, 0);
    gmpcb.pmode = 0;
    reinterpret_cast<PIB*>(gmpcb.pib)->pid = getpid();
    double pass = 1e9, plain = 1e9;
    for (int r = 0; r < kRuns; ++r) {
        const double t = pass_run(r);
        if (t < 0) {
            std::printf("pass failed\nratio=0\n");
            return 1;
        }
        pass = std::min(pass, t);
        plain = std::min(plain, plain_run(mc.dir + "plain"));
    }
    unlink((mc.dir + "plain").c_str());
    std::printf("%d passes of %d frames: %.3f ms; plain writes and syncs: %.3f ms\n", kPasses, kDirty,
                pass * 1e3, plain * 1e3);
    q4test::destroy(mc);
    return q4bench::print_ratio(plain, pass);
}
