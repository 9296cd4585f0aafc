// Dynamic-array scans against a plain memchr walk of the same text, in one run:
//   EXTRACT of every attribute, in order, of a 10,000-attribute item (the extraction hint at work)
//   against one memchr pass counting the attribute marks of the item;
//   LOCATE of the last value of a 100,000-value list against one memchr pass counting the value
//   marks of the list.
// Prints both figures and, last, ratio=N: the larger of the two ratios.
#include "common/bench_ratio.h"
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include "runtime/dynarray.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

sdata_t* g_item;   // 10,000 attributes
sdata_t* g_list;   // 100,000 values
sdata_t* g_last;   // the list's last value

sdata_t* make(const std::string& t) {
    sdata_t* s = str_alloc((int)t.size(), sd::VAR);
    std::memcpy(s->s, t.data(), t.size());
    return s;
}

void setup() {
    std::string item;
    for (int i = 1; i <= 10000; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%sATTR%05d value text %d", i > 1 ? "\xFE" : "", i, (i * 7919) % 100000);
        item += buf;
    }
    g_item = make(item);
    std::string list;
    for (int i = 1; i <= 100000; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%sV%06d", i > 1 ? "\xFD" : "", i);
        list += buf;
    }
    g_list = make(list);
    g_last = make("V100000");
}

size_t count_marks(const sdata_t* s, int mark) {
    const char* p = s->s;
    const char* end = p + s->l;
    size_t n = 0;
    while ((p = (const char*)std::memchr(p, mark, (size_t)(end - p)))) {
        ++n;
        ++p;
    }
    return n;
}

void BM_memchr_item(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(count_marks(g_item, 0xFE));
}

void BM_extract_all(benchmark::State& st) {
    for (auto _ : st) {
        g_item->r = 0;
        size_t total = 0;
        for (int a = 1; a <= 10000; ++a) {
            sdata_t* x = _P_extract_att_(g_item, a);
            total += (size_t)x->l;
            if (x->f == sd::TMP) str_free(&x);
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_memchr_list(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(count_marks(g_list, 0xFD));
}

void BM_locate_last(benchmark::State& st) {
    int32_t pos = 0;
    for (auto _ : st) {
        int r = _P_locate(g_last, g_list, 1, 0, 1, &pos, _str_null);
        benchmark::DoNotOptimize(r);
    }
    if (pos != 100000) st.SkipWithError("LOCATE did not find the last value");
}

}  // namespace

int main(int argc, char** argv) {
    setup();
    benchmark::RegisterBenchmark("memchr_item", BM_memchr_item)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    benchmark::RegisterBenchmark("extract_all", BM_extract_all)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    benchmark::RegisterBenchmark("memchr_list", BM_memchr_list)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    benchmark::RegisterBenchmark("locate_last", BM_locate_last)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    // The fastest of the repetitions of each program, against the noise of a shared machine.
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    double ex = rep.fastest("extract_all"), mi = rep.fastest("memchr_item");
    double lo = rep.fastest("locate_last"), ml = rep.fastest("memchr_list");
    if (ex <= 0 || mi <= 0 || lo <= 0 || ml <= 0) return q4bench::print_ratio(0, 0);
    double r1 = ex / mi, r2 = lo / ml;
    std::printf("extract_all %.1f us, memchr_item %.1f us: extract_all/memchr_item=%.2f (bar 3)\n", ex, mi, r1);
    std::printf("locate_last %.1f us, memchr_list %.1f us: locate_last/memchr_list=%.2f (bar 4)\n", lo, ml, r2);
    return q4bench::print_ratio(r1 > r2 ? r1 : r2, 1);
}
