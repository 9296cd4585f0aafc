// OCONV "MR2," of 1,000,000 numbers against snprintf("%.2f") of the same numbers, in the same run.
// Last line: ratio=N, the OCONV time divided by the snprintf time (median of the repetitions); the
// target is at most 4.
#include "common/bench_ratio.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/conv.h"
#include "runtime/value.h"

namespace {

// Times two ways of turning the same amounts into text, over one table that numbers() builds on
// its first call and both benchmarks share. Each pass converts the whole table and sums the result
// lengths, and main turns the two median times into the ratio.
constexpr int kCount = 1000000;

struct Numbers {
    std::vector<double> values;      // the numbers
    std::vector<sdata_t*> internal;  // the same numbers in internal form (hundredths)
};

Numbers& numbers() {
    static Numbers n = [] {
        Numbers r;
        // The fixed seed gives the same numbers on every run, so figures from different runs
        // compare like work.
        std::mt19937_64 gen(42);
        std::uniform_int_distribution<long long> dist(-99999999999LL, 99999999999LL);
        r.values.reserve(kCount);
        r.internal.reserve(kCount);
        for (int i = 0; i < kCount; ++i) {
            long long v = dist(gen);
            // One draw feeds both forms at the same index: 12345 becomes 123.45 here and the text
            // "12345" below.
            r.values.push_back((double)v / 100.0);
            char buf[32];
            int k = std::snprintf(buf, sizeof buf, "%lld", v);
            sdata_t* s = str_alloc(k, sd::VAR);
            // Copies k bytes without snprintf's terminator; the longest text, "-99999999999", is
            // 12 bytes, well inside buf.
            std::memcpy(s->s, buf, (size_t)k);
            r.internal.push_back(s);
        }
        return r;
    }();
    return n;
}

void BM_snprintf(benchmark::State& state) {
    Numbers& n = numbers();
    char buf[64];
    for (auto _ : state) {
        size_t total = 0;
        for (int i = 0; i < kCount; ++i) total += (size_t)std::snprintf(buf, sizeof buf, "%.2f", n.values[i]);
        // Keeps the compiler from dropping the sum as unused.
        benchmark::DoNotOptimize(total);
        benchmark::ClobberMemory();
    }
}

void BM_oconv_mr2(benchmark::State& state) {
    Numbers& n = numbers();
    sdata_t* code = str_alloc(4, sd::VAR);
    std::memcpy(code->s, "MR2,", 4);
    for (auto _ : state) {
        size_t total = 0;
        for (int i = 0; i < kCount; ++i) {
            sdata_t* r = _P_oconv_(n.internal[i], code);
            total += (size_t)r->l;
            // Freed inside the timed loop, so releasing each result counts in the OCONV time.
            str_free(&r);
        }
        benchmark::DoNotOptimize(total);
        benchmark::ClobberMemory();
    }
    str_free(&code);
}

BENCHMARK(BM_snprintf)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_oconv_mr2)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    numbers();
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    // A benchmark filtered out on the command line has median 0, which yields ratio=0 and exit
    // status 1.
    return q4bench::print_ratio(rep.median("BM_oconv_mr2"), rep.median("BM_snprintf"));
}
