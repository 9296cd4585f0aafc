// The jump record of the log-on and log-off: a _P_setjmp and _P_longjmp round trip against the
// system's sigsetjmp/siglongjmp that keeps the signal mask (a kernel call each way).
// Last line: ratio=N, round-trip time of _P_setjmp/_P_longjmp / that of sigsetjmp/siglongjmp.
#include "common/bench_ratio.h"
#include <csetjmp>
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

}  // namespace

int main(int argc, char** argv) {
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    return q4bench::print_ratio(rep.median("BM_own_jump"), rep.median("BM_sig_jump"));
}
