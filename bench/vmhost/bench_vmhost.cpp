// The jump record of the log-on and log-off: a _P_setjmp and _P_longjmp round trip against the
// system's sigsetjmp/siglongjmp that keeps the signal mask (a kernel call each way).
// Last line: ratio=N, round-trip time of _P_setjmp/_P_longjmp / that of sigsetjmp/siglongjmp.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>
#include "vmhost/vmhost.h"

namespace {

P_jmpbuf g_rec;
sigjmp_buf g_sig;
volatile int g_sink;

__attribute__((noinline)) void own_round_trip() {
    if (_P_setjmp(g_rec) == 0) _P_longjmp(g_rec, 1);
    g_sink = g_sink + 1;
}

__attribute__((noinline)) void sig_round_trip() {
    if (sigsetjmp(g_sig, 1) == 0) siglongjmp(g_sig, 1);
    g_sink = g_sink + 1;
}

void BM_own_jump(benchmark::State& state) {
    for (auto _ : state) own_round_trip();
}

void BM_sig_jump(benchmark::State& state) {
    for (auto _ : state) sig_round_trip();
}

BENCHMARK(BM_own_jump)->Repetitions(7);
BENCHMARK(BM_sig_jump)->Repetitions(7);

class Collect : public benchmark::ConsoleReporter {
public:
    Collect() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, std::vector<double>> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collect rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    const double own = median(rep.times["BM_own_jump"]);
    const double sys = median(rep.times["BM_sig_jump"]);
    if (own <= 0 || sys <= 0) {
        std::printf("ratio=0\n");
        return 1;
    }
    std::printf("ratio=%.3f\n", own / sys);
    return 0;
}
