// Building a dynamic array in order, A<I> = X then B = A<I> for I = 1 to N, through the run time's
// in-place REPLACE and attribute extraction: a 100,000-attribute array against a 7,000-attribute
// one (all within the extraction hint's word) in one run. Prints the time per attribute of each
// and, last, ratio=N: large over small per attribute (fastest repetition of each, against the
// noise of a shared machine). Cost that grows with the array's size shows as a ratio above 1.
#include "common/bench_ratio.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include "runtime/dynarray.h"
#include "runtime/value.h"

namespace {

constexpr int kLarge = 100000;
constexpr int kSmall = 7000;

sdata_t* g_x;

void build(benchmark::State& state, int n) {
    for (auto _ : state) {
        descr_t a{}, b{};
        for (int i = 1; i <= n; ++i) {
            _P_let_replace(&a, i, 0, 0, g_x);
            _lets_tmp(&b, _P_extract_att_(a.p, i));
        }
        if (a.p->l != 3 * n - 1 || b.p->l != 2) state.SkipWithError("wrong array");
        d_release(&a);
        d_release(&b);
    }
}

void BM_build_large(benchmark::State& state) { build(state, kLarge); }
void BM_build_small(benchmark::State& state) { build(state, kSmall); }

BENCHMARK(BM_build_large)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_small)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_x = _cs_("XY");
    g_x->f = sd::STATIC;
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    double large = rep.fastest("BM_build_large") / kLarge, small = rep.fastest("BM_build_small") / kSmall;
    std::printf("per attribute: %.1f ns at %d attributes, %.1f ns at %d\n", large * 1e6, kLarge, small * 1e6,
                kSmall);
    return q4bench::print_ratio(large, small);
}
