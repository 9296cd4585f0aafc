// Dynamic-array scans against a plain memchr walk of the same text, in one run:
//   EXTRACT of every attribute, in order, of a 10,000-attribute item (the extraction hint at work)
//   against one memchr pass counting the attribute marks of the item;
//   LOCATE of the last value of a 100,000-value list against one memchr pass counting the value
//   marks of the list.
// Prints both figures and, last, ratio=N: the larger of the two ratios.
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

class capture : public benchmark::ConsoleReporter {
public:
    explicit capture(OutputOptions o) : ConsoleReporter(o) {}
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        // the fastest of the repetitions of each program, against the noise of a shared machine
        for (auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            std::string name = r.run_name.function_name;
            double v = r.GetAdjustedRealTime();
            if (!ns.count(name) || v < ns[name]) ns[name] = v;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    setup();
    benchmark::RegisterBenchmark("memchr_item", BM_memchr_item)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    benchmark::RegisterBenchmark("extract_all", BM_extract_all)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    benchmark::RegisterBenchmark("memchr_list", BM_memchr_list)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    benchmark::RegisterBenchmark("locate_last", BM_locate_last)->Unit(benchmark::kMicrosecond)->Repetitions(5);
    benchmark::Initialize(&argc, argv);
    capture rep(isatty(1) ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&rep);
    double r1 = rep.ns["extract_all"] / rep.ns["memchr_item"];
    double r2 = rep.ns["locate_last"] / rep.ns["memchr_list"];
    std::printf("extract_all %.1f us, memchr_item %.1f us: extract_all/memchr_item=%.2f (bar 3)\n",
                rep.ns["extract_all"], rep.ns["memchr_item"], r1);
    std::printf("locate_last %.1f us, memchr_list %.1f us: locate_last/memchr_list=%.2f (bar 4)\n",
                rep.ns["locate_last"], rep.ns["memchr_list"], r2);
    std::printf("ratio=%.2f\n", r1 > r2 ? r1 : r2);
    benchmark::Shutdown();
    return 0;
}
