// Lookup of resident frames by FID through the pool's frame hash table (the lock-free path, which
// takes a use count on the header it finds) against a std::unordered_map lookup of the same FIDs, in
// the same run. Each lookup uses the result of the one before (as an attach uses the header it found
// at once), so both sides are timed by their latency; dropping the use counts again is not timed.
// Last line: ratio=N, pool lookup time / map lookup time (median of the repetitions).
#include "common/bench_ratio.h"
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include "monitor/monitor.h"
#include "monitor/mon.h"

namespace {

constexpr int kFrames = 1 << 16;   // a pool of 256 MB of frames
constexpr int kLookups = 4096;

struct pool {
    MCB* m;
    PIB* pib;
    buffer_header* headers;
    frame_hash_entry* table;
    std::vector<uint32_t> fids;      // lookup order
    std::unordered_map<uint32_t, buffer_header*> map;
};

pool* make_pool() {
    pool* p = new pool;
    p->m = static_cast<MCB*>(std::aligned_alloc(4096, sizeof(MCB)));
    std::memset(p->m, 0, sizeof(MCB));
    p->pib = static_cast<PIB*>(std::calloc(1, sizeof(PIB)));
    p->headers = static_cast<buffer_header*>(std::aligned_alloc(64, sizeof(buffer_header) * kFrames));
    std::memset(p->headers, 0, sizeof(buffer_header) * kFrames);
    p->table = static_cast<frame_hash_entry*>(std::aligned_alloc(64, sizeof(frame_hash_entry) * kFrames));
    std::memset(p->table, 0, sizeof(frame_hash_entry) * kFrames);
    mon_init(p->m, p->pib, 0);
    p->m->hash_table = reinterpret_cast<uint64_t>(p->table);
    q4::put_hw(&p->m->hash_mask, kFrames - 1);
    q4::put_hw(&p->m->max_fid, 1 << 20);
    std::vector<uint32_t> resident;
    for (int i = 0; i < kFrames; ++i) {
        const uint32_t fid = 1000 + uint32_t(i) * 3;   // scattered over the table, short chains
        q4::put_hw(&gmpcb.fid_work, fid);
        p->headers[i].buffer = 0x40000000ull + uint64_t(i) * 4096;
        mon::hash_link(&p->headers[i]);
        p->map.emplace(fid, &p->headers[i]);
        resident.push_back(fid);
    }
    unsigned seed = 12345;
    for (int i = 0; i < kLookups; ++i) {
        seed = seed * 1103515245u + 12345u;
        p->fids.push_back(resident[(seed >> 8) % resident.size()]);
    }
    return p;
}

pool* g_pool;

void BM_pool_lookup(benchmark::State& state) {
    const std::vector<uint32_t>& f = g_pool->fids;
    std::vector<buffer_header*> held(f.size());
    for (auto _ : state) {
        uint64_t dep = 0;
        for (size_t i = 0; i < f.size(); ++i) {
            buffer_header* h = mon::hash_lookup(f[i + dep]);
            held[i] = h;
            dep = reinterpret_cast<uint64_t>(h) & 1;   // always 0: the next lookup waits for this one
        }
        benchmark::DoNotOptimize(held.data());
        // Detaching is not part of the lookup: the use counts go back untimed.
        state.PauseTiming();
        for (buffer_header* h : held) mon::use_add(h, -1);
        state.ResumeTiming();
    }
}

void BM_map_lookup(benchmark::State& state) {
    const std::vector<uint32_t>& f = g_pool->fids;
    for (auto _ : state) {
        uint64_t dep = 0;
        for (size_t i = 0; i < f.size(); ++i) {
            buffer_header* h = g_pool->map.find(f[i + dep])->second;
            benchmark::DoNotOptimize(h);
            dep = reinterpret_cast<uint64_t>(h) & 1;
        }
    }
}

// The same lookups issued independently of one another (throughput): the pool's locked add on the
// use count keeps them from overlapping, which a plain map lookup does not need. Reported for
// information before the ratio line.
void BM_pool_lookup_indep(benchmark::State& state) {
    const std::vector<uint32_t>& f = g_pool->fids;
    std::vector<buffer_header*> held(f.size());
    for (auto _ : state) {
        for (size_t i = 0; i < f.size(); ++i) held[i] = mon::hash_lookup(f[i]);
        benchmark::DoNotOptimize(held.data());
        state.PauseTiming();
        for (buffer_header* h : held) mon::use_add(h, -1);
        state.ResumeTiming();
    }
}

void BM_map_lookup_indep(benchmark::State& state) {
    const std::vector<uint32_t>& f = g_pool->fids;
    for (auto _ : state) {
        for (uint32_t fid : f) {
            buffer_header* h = g_pool->map.find(fid)->second;
            benchmark::DoNotOptimize(h);
        }
    }
}

BENCHMARK(BM_pool_lookup)->Repetitions(7);
BENCHMARK(BM_map_lookup)->Repetitions(7);
BENCHMARK(BM_pool_lookup_indep)->Repetitions(5);
BENCHMARK(BM_map_lookup_indep)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    g_pool = make_pool();
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    const double pi = rep.median("BM_pool_lookup_indep");
    const double mi = rep.median("BM_map_lookup_indep");
    if (pi > 0 && mi > 0) std::printf("independent lookups: pool/map = %.3f\n", pi / mi);
    return q4bench::print_ratio(rep.median("BM_pool_lookup"), rep.median("BM_map_lookup"));
}
