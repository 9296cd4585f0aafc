// Pack and unpack of one 1 MiB counted-string argument against memcpy of the same 1 MiB, in the
// same run. Last line: ratio=N, memcpy time / codec time (median of the repetitions).
#include "zelrpc/zelrpc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kSize = 1 << 20;

std::vector<char>& payload() {
    static std::vector<char> p = [] {
        std::vector<char> v(kSize);
        for (int i = 0; i < kSize; i++) v[i] = (char)('a' + i % 26);
        return v;
    }();
    return p;
}

void BM_memcpy(benchmark::State& state) {
    std::vector<char>& src = payload();
    std::vector<char> dst(kSize + 64);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

void BM_pack_unpack(benchmark::State& state) {
    std::vector<char>& src = payload();
    qzrpc_init();
    qzrpcdata arg{};
    arg.datatype = QZRPC_TYPE_STRING;
    arg.datalen = kSize;
    arg.arg.qz_str.len = kSize;
    arg.arg.qz_str.text = src.data();
    qzrpcdata out[2];
    for (auto _ : state) {
        char* pkt;
        int len;
        if (qzrpc_build_packet(QZRPC_TRANSPORT_NETWORK, 0, 1, &arg, nullptr, &pkt, &len) != 0) {
            state.SkipWithError("build failed");
            break;
        }
        int total = 1;
        if (qzrpc_unpack_args(QZRPC_TRANSPORT_NETWORK, pkt + QZRPC_HEADER_SIZE,
                              len - QZRPC_HEADER_SIZE, &total, 1, 0, out) != 0 ||
            out[0].arg.qz_str.len != kSize) {
            state.SkipWithError("unpack failed");
            break;
        }
        benchmark::DoNotOptimize(out[0].arg.qz_str.text);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

BENCHMARK(BM_memcpy)->Repetitions(7);
BENCHMARK(BM_pack_unpack)->Repetitions(7);

// Console output as usual, and each run's time per iteration kept by benchmark name.
class Collect : public benchmark::ConsoleReporter {
public:
    // Plain text when the output is not a terminal, so the last line is exactly ratio=N.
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
    double m = median(rep.times["BM_memcpy"]);
    double c = median(rep.times["BM_pack_unpack"]);
    if (m <= 0 || c <= 0) {
        std::printf("ratio=0\n");
        return 1;
    }
    std::printf("ratio=%.3f\n", m / c);
    return 0;
}
