// SELECT and READNEXT through the host-program interface against a plain loop. One process logs on
// to a machine that q4mkmachine made (its DATA file sized for the items, as an account sizes a file
// it fills) and q4machine booted, writes 100,000 items (not timed), then
// selects the file with _CP_select and reads every id with _CP_readnext; the baseline reads the same
// ids from a std::vector<std::string> and copies each. Each side runs several times and its fastest
// run counts; the last line is ratio=N, our time over the baseline's (at most 10 wanted).
//   bench_select [DIVISOR]    runs 1/DIVISOR of the ids (default 1: 100,000)
#include "common/bench_ratio.h"
#include "common/host_logon.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api.h"
#include "common/machine/booted_machine.h"
#include "runtime/cp.h"

namespace {

constexpr int kIds = 100000;
constexpr int kRuns = 5;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int g_fd = -1;
bool q4_logon(const q4test::booted_machine& m) { return q4bench::host_logon(m, &g_fd); }

std::string id_of(int i) { return "item" + std::to_string(i); }

bool fill(int n) {
    CPSTR text = _CP_mkstr("v");
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        const std::string id = id_of(i);
        CPSTR s = _CP_mkstrl(id.data(), int(id.size()));
        ok = _CP_write(1, text, g_fd, s) >= 0;
        _CP_str_free(s);
    }
    _CP_str_free(text);
    return ok;
}

// One SELECT and READNEXT of every id; the time, or -1 when the count or a call was wrong. *selected
// gets the SELECT's own part.
double q4_run(int n, double* selected) {
    const double t0 = now();
    int list = -1;
    if (_CP_select(g_fd, &list, 0) != n) return -1;
    *selected = now() - t0;
    CPSTR id = _CP_str_null;
    long bytes = 0;
    int got = 0;
    while (_CP_readnext(&id, &list, nullptr, 0) == 0) {
        bytes += id->l;
        ++got;
    }
    const double t = now() - t0;
    _CP_str_free(id);
    _CP_clearselect(list);
    return got == n && bytes > 0 ? t : -1;
}

double plain_run(const std::vector<std::string>& ids) {
    const double t0 = now();
    std::string id;
    long bytes = 0;
    for (const std::string& s : ids) {
        id = s;
        bytes += long(id.size());
        benchmark::DoNotOptimize(id.data());
    }
    const double t = now() - t0;
    return bytes > 0 ? t : -1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int divisor = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1;
    const int n = kIds / divisor;
    q4test::booted_machine m;
    if (!m.make(12, 0, {"--file", "DATA=" + std::to_string(n) + ":16"}) || !m.start()) {
        std::printf("the machine did not boot\nratio=0\n");
        return 1;
    }
    if (!q4_logon(m) || !fill(n)) {
        std::printf("log-on or filling the file failed (%d)\nratio=0\n", _CP_errno);
        m.stop();
        return 1;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(id_of(i));
    double ours = 0, plain = 0, select_part = 0;
    for (int r = 0; r < kRuns; ++r) {
        double sel = 0;
        const double q = q4_run(n, &sel), p = plain_run(ids);
        if (q < 0 || p < 0) {
            ours = plain = 0;
            break;
        }
        if (r == 0 || q < ours) select_part = sel;
        ours = r == 0 || q < ours ? q : ours;
        plain = r == 0 || p < plain ? p : plain;
    }
    _CP_logoff();
    m.stop();
    std::printf("%d ids: select and readnext %.3f ms (%.0f ns an id; the select %.3f ms), plain loop %.3f ms "
                "(%.0f ns an id)\n",
                n, ours * 1e3, ours * 1e9 / n, select_part * 1e3, plain * 1e3, plain * 1e9 / n);
    return q4bench::print_ratio(ours, plain);
}
