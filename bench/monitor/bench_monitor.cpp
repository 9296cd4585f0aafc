// Lookup of resident frames by FID through the pool's frame hash table (the lock-free path, which
// takes a use count on the header it finds) against a std::unordered_map lookup of the same FIDs, in
// the same run. Each lookup uses the result of the one before (as an attach uses the header it found
// at once), so both sides are timed by their latency; dropping the use counts again is not timed.
// Before it, the scan figure: a 100 KB item in 25 linked frames scanned for its 1,000th attribute
// mark by the delimiter scan instruction (issued again at each frame link, as virtual code does),
// against memchr over the same bytes copied flat (target: at most 3).
// Last line: ratio=N, pool lookup time / map lookup time (median of the repetitions).
#include "common/bench_ratio.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/frame_hash.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>
#include <benchmark/benchmark.h>
#include <unistd.h>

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

extern "C" void r_sid_fd(vregs*);

constexpr int kItemFrames = 25;
constexpr int kItemBytes = kItemFrames * q4::kFrameData;   // 100,000 bytes
constexpr int kMarks = 1000;
constexpr uint8_t kAttrMark = 0xFE;
constexpr uint32_t kItemFid = 900000;

// The item in frames of its own, linked forward, hashed into the pool's table; and the flat copy.
struct item {
    uint8_t* frames;
    buffer_header h[kItemFrames] = {};
    std::vector<uint8_t> flat;
};
item* g_item;

item* make_item() {
    item* it = new item;
    it->frames = static_cast<uint8_t*>(std::aligned_alloc(4096, size_t(4096) * kItemFrames));
    std::memset(it->frames, 0, size_t(4096) * kItemFrames);
    for (int i = 0; i < kItemBytes; ++i) {
        const uint8_t b = (i % (kItemBytes / kMarks)) == kItemBytes / kMarks - 1 ? kAttrMark : uint8_t('a' + i % 26);
        it->frames[4096 * (i / q4::kFrameData) + i % q4::kFrameData] = b;
        it->flat.push_back(b);
    }
    for (int i = 0; i < kItemFrames; ++i) {
        frame* f = reinterpret_cast<frame*>(it->frames + 4096 * i);
        if (i + 1 < kItemFrames) q4::put_hw(&f->t.fwd, kItemFid + uint32_t(i + 1));
        it->h[i].buffer = reinterpret_cast<uint64_t>(f);
        q4::put_hw(&gmpcb.fid_work, kItemFid + uint32_t(i));
        mon::hash_link(&it->h[i]);
    }
    return it;
}

// The position of the 1,000th mark, found by issuing the scan until it completed kMarks times.
void BM_scan_instr(benchmark::State& state) {
    addr_reg* r4 = &gmpcb.reg[4];
    for (auto _ : state) {
        r4->addr = g_item->h[0].buffer - 1;
        r4->header = reinterpret_cast<uint64_t>(&g_item->h[0]);
        r4->flags = q4::kRegAttached;
        q4::put_hw(&reinterpret_cast<PCB*>(gmpcb.reg[0].addr)->slot[4].fid, kItemFid);
        int found = 0;
        while (found < kMarks) {
            vregs r{};
            r.r9 = reinterpret_cast<uint64_t>(r4);
            r.ret = 0;
            r_sid_fd(&r);
            found += int(r.ret != 0);
        }
        benchmark::DoNotOptimize(r4->addr);
    }
}

void BM_scan_memchr(benchmark::State& state) {
    const uint8_t* p = g_item->flat.data();
    const size_t n = g_item->flat.size();
    for (auto _ : state) {
        const uint8_t* at = p - 1;
        for (int k = 0; k < kMarks; ++k)
            at = static_cast<const uint8_t*>(std::memchr(at + 1, kAttrMark, n - size_t(at + 1 - p)));
        benchmark::DoNotOptimize(at);
    }
}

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
BENCHMARK(BM_scan_instr)->Repetitions(5);
BENCHMARK(BM_scan_memchr)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    g_pool = make_pool();
    g_item = make_item();
    // Register 0 stands for the PCB (the scan's link stores a register's slot there).
    alignas(4096) static uint8_t pcb_frame[4096];
    gmpcb.reg[0].addr = reinterpret_cast<uint64_t>(pcb_frame);
    q4bench::Collect rep;
    q4bench::run(&argc, argv, rep);
    const double pi = rep.median("BM_pool_lookup_indep");
    const double mi = rep.median("BM_map_lookup_indep");
    if (pi > 0 && mi > 0) std::printf("independent lookups: pool/map = %.3f\n", pi / mi);
    const double si = rep.median("BM_scan_instr");
    const double sm = rep.median("BM_scan_memchr");
    if (si > 0 && sm > 0) std::printf("scan of 1,000 marks over 25 frames: instruction/memchr = %.3f (target <= 3)\n", si / sm);
    return q4bench::print_ratio(rep.median("BM_pool_lookup"), rep.median("BM_map_lookup"));
}
