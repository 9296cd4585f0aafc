// Pack and unpack of one 1 MiB counted-string argument against memcpy of the same 1 MiB, in the
// same run. Last line: ratio=N, memcpy time / codec time (median of the repetitions).
#include "zelrpc/zelrpc.h"

#include "common/bench_ratio.h"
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

// Times two ways of moving the same bytes: a plain copy, and a packet build followed by an unpack.
// Both loops draw on one payload, built on first use and shared afterwards. The main function runs
// them through a collecting reporter and compares their medians, looked up by benchmark function
// name.
constexpr int kSize = 1 << 20;

std::vector<char>& payload() {
    static std::vector<char> p = [] {
        std::vector<char> v(kSize);
        // Index 26 wraps back to 'a', so the text holds no NUL byte.
        for (int i = 0; i < kSize; i++) v[i] = (char)('a' + i % 26);
        return v;
    }();
    return p;
}

void BM_memcpy(benchmark::State& state) {
    std::vector<char>& src = payload();
    // Allocated once, outside the timed loop, so only the copying is measured.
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
        // Passed by address, so it is set afresh on every pass.
        int total = 1;
        // The arguments start after the header, so pointer and length both shift by its size.
        if (qzrpc_unpack_args(QZRPC_TRANSPORT_NETWORK, pkt + QZRPC_HEADER_SIZE,
                              len - QZRPC_HEADER_SIZE, &total, 1, 0, out) != 0 ||
            out[0].arg.qz_str.len != kSize) {
            state.SkipWithError("unpack failed");
            break;
        }
        benchmark::DoNotOptimize(out[0].arg.qz_str.text);
        benchmark::ClobberMemory();
    }
    // Counts the payload once per pass, as BM_memcpy does, keeping the two rates comparable.
    state.SetBytesProcessed(state.iterations() * (int64_t)kSize);
}

BENCHMARK(BM_memcpy)->Repetitions(7);
BENCHMARK(BM_pack_unpack)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    return q4bench::print_ratio(rep.median("BM_memcpy"), rep.median("BM_pack_unpack"));
}
