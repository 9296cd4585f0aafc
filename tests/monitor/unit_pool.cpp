// Buffer pool, disk mapping and registry logic on a pool built in ordinary memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "monitor/disk.h"
#include "monitor/gate/gate_codes.h"
#include "monitor/gate/vroutine.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/sdb_door.h"
#include "q4/buffer.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "q4/frame_hash.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"

namespace {

// Builds a small machine for the pool routines: an MCB, one PIB, nbuf headers with their 4 KB
// buffers and a hash table. The headers start as a closed ring from h[0], the oldest, to h[nbuf -
// 1], the newest, and hold no frames until a test places some.
struct heap_pool {
    MCB* m = nullptr;
    PIB* pib = nullptr;
    buffer_header* h = nullptr;
    frame_hash_entry* table = nullptr;
    uint8_t* bufs = nullptr;
    int n = 0;

    explicit heap_pool(int nbuf) : n(nbuf) {
        m = static_cast<MCB*>(std::aligned_alloc(4096, sizeof(MCB)));
        std::memset(m, 0, sizeof(MCB));
        pib = static_cast<PIB*>(std::calloc(1, sizeof(PIB)));
        h = static_cast<buffer_header*>(std::aligned_alloc(64, 64 * size_t(nbuf)));
        std::memset(h, 0, 64 * size_t(nbuf));
        // 64 entries of 32 bytes, which has to agree with the mask 63 set below: a FID's chain is
        // given by its low six bits.
        table = static_cast<frame_hash_entry*>(std::aligned_alloc(64, 32 * 64));
        std::memset(table, 0, 32 * 64);
        bufs = static_cast<uint8_t*>(std::aligned_alloc(4096, 4096 * size_t(nbuf)));
        std::memset(bufs, 0, 4096 * size_t(nbuf));
        for (int i = 0; i < nbuf; ++i) {
            h[i].buffer = reinterpret_cast<uint64_t>(bufs + 4096 * size_t(i));
            h[i].newer = reinterpret_cast<uint64_t>(&h[(i + 1) % nbuf]);
            h[i].older = reinterpret_cast<uint64_t>(&h[(i + nbuf - 1) % nbuf]);
        }
        m->age_oldest = m->hand = m->batch_hand = reinterpret_cast<uint64_t>(&h[0]);
        m->age_newest = reinterpret_cast<uint64_t>(&h[nbuf - 1]);
        m->age_middle = reinterpret_cast<uint64_t>(&h[nbuf / 2]);
        q4::put_hw(&m->ring_count, uint32_t(nbuf));
        m->hash_table = reinterpret_cast<uint64_t>(table);
        q4::put_hw(&m->hash_mask, 63);
        q4::put_hw(&m->max_fid, 1000);
        q4::put_hw(&m->write_queue, 3);
        m->syssem[3].count = -1;
        pib->pnum = 1;
        // The mon routines take no pool argument and find this one through what mon_init sets up,
        // so it is called last, when the tables are ready.
        mon_init(m, pib, 0);
    }
    ~heap_pool() {
        std::free(bufs);
        std::free(table);
        std::free(h);
        std::free(pib);
        std::free(m);
    }
    // hash_link takes the frame number from gmpcb.fid_work, so it has to be stored there before
    // the call.
    void place(int i, uint32_t fid) {
        q4::put_hw(&gmpcb.fid_work, fid);
        mon::hash_link(&h[i]);
    }
    int index(buffer_header* b) const { return b ? int(b - h) : -1; }
};

TEST(MonitorPoolLookup, HitRaisesUseCountMissFindsNothing) {
    heap_pool p(8);
    // 77 and 141 both give 13 under the mask 63, so the lookup has to tell them apart by FID; 78
    // falls into chain 14, which is empty.
    p.place(3, 77);
    p.place(4, 77 + 64);   // same chain
    EXPECT_EQ(nullptr, mon::hash_lookup(78));
    buffer_header* b = mon::hash_lookup(77);
    EXPECT_EQ(3, p.index(b));
    EXPECT_EQ(1, p.h[3].use);
    EXPECT_EQ(4, p.index(mon::hash_lookup(77 + 64)));
    // A chain being changed (counter ahead of its copy) is searched under the lock, and still found.
    frame_hash_entry* e = &p.table[77 & 63];
    e->chg++;
    EXPECT_EQ(3, p.index(mon::hash_lookup(77)));
    EXPECT_EQ(0, e->spin);
    EXPECT_EQ(2, p.h[3].use);
}

TEST(MonitorPoolSearch, TakesFreeBufferAndLinksTheFid) {
    heap_pool p(8);
    int oc = -1;
    buffer_header* b = mon::buf_search(500, &oc);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(mon::BS_OK, oc);
    EXPECT_EQ(1, b->busy);
    // The header keeps the FID in its swapped form, while the chain is chosen by the plain value:
    // 500 & 63 = 52.
    EXPECT_EQ(q4::hw_swap(500), b->fid);
    EXPECT_EQ(reinterpret_cast<uint64_t>(b), uint64_t{p.table[500 & 63].head});
    EXPECT_TRUE(b->bflags & q4::kBufChainHead);
    EXPECT_EQ(1u, q4::get_hw(&p.m->buf_searches));
    // Looking the FID up now finds that buffer (busy: the reader is still at work).
    EXPECT_EQ(b, mon::hash_lookup(500));
}

// Each of the four buffers is held back for a different reason. The passing search can lift just
// one of them, the reference, so the second search has a single candidate.
TEST(MonitorPoolSearch, SkipsBuffersInUseAndGivesSecondChance) {
    heap_pool p(4);
    for (int i = 0; i < 4; ++i) p.place(i, uint32_t(10 + i));
    p.h[1].use = 1;          // attached somewhere
    p.h[2].referenced = 1;   // gets a second chance
    p.h[3].lockf = q4::kLockInMemory;   // locked, never reused
    p.h[0].modified = 1;     // waits for the writers
    int oc;
    EXPECT_EQ(nullptr, mon::buf_search(50, &oc));   // one round: the reference is cleared
    EXPECT_EQ(0, p.h[2].referenced);
    buffer_header* b = mon::buf_search(50, &oc);     // the next search takes it
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(2, p.index(b));
    EXPECT_EQ(nullptr, mon::hash_lookup(12));   // its old frame left the chain
}

TEST(MonitorPoolSearch, AllModifiedFailsAndMovesPauseState) {
    heap_pool p(4);
    for (int i = 0; i < 4; ++i) { p.place(i, uint32_t(10 + i)); p.h[i].modified = 1; }
    p.m->pause_state = 1;
    int oc;
    EXPECT_EQ(nullptr, mon::buf_search(60, &oc));
    EXPECT_EQ(mon::BS_NONE, oc);
    EXPECT_EQ(1u, q4::get_hw(&p.m->search_fails));
    EXPECT_EQ(2, p.m->pause_state);
}

TEST(MonitorPoolSearch, FrameAlreadyReadByAnotherProcess) {
    heap_pool p(4);
    p.place(0, 70);
    int oc;
    EXPECT_EQ(nullptr, mon::buf_search(70, &oc));
    EXPECT_EQ(mon::BS_OTHER, oc);
    EXPECT_EQ(1u, q4::get_hw(&p.m->found_by_other));
    // A search that finds the frame already resident must leave no buffer reserved, or it would
    // stay busy with nobody reading into it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, p.h[i].busy);
}

TEST(MonitorPoolSearch, BatchProcessReusesOnlyTheOlderHalf) {
    heap_pool p(8);
    p.pib->flags |= q4::kPibBatch;
    // Ten rounds on an older half of four buffers force reuse. Clearing busy stands for the reader
    // finishing, and the reference set by hand would hold back an ordinary search for a round.
    for (int round = 0; round < 10; ++round) {
        int oc;
        buffer_header* b = mon::buf_search(uint32_t(100 + round), &oc);
        ASSERT_NE(nullptr, b);
        EXPECT_LT(p.index(b), 4) << round;
        b->busy = 0;
        b->referenced = 1;   // the batch mark lets it be taken again at once
    }
}

TEST(MonitorPoolSearch, FidZeroGivesAPrivateBuffer) {
    heap_pool p(4);
    int oc;
    buffer_header* b = mon::buf_search(0, &oc);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, b->fid);
    EXPECT_EQ(0, b->busy);
    EXPECT_TRUE(b->lockf & q4::kLockPrivate);
}

TEST(MonitorAgeRing, MovesToNewestAndAdvancesMiddle) {
    heap_pool p(6);
    MCB* m = p.m;
    auto at = [&](int i) { return reinterpret_cast<uint64_t>(&p.h[i]); };
    mon::ageq_top(&p.h[5]);                  // already newest: nothing changes
    EXPECT_EQ(at(5), uint64_t{m->age_newest});
    EXPECT_EQ(at(3), uint64_t{m->age_middle});
    // The order becomes 1 2 3 4 5 0. The middle moves from 3 to 4 because a buffer left the older
    // side, which keeps the middle fourth from the oldest.
    mon::ageq_top(&p.h[0]);                  // the oldest: the oldest pointer advances
    EXPECT_EQ(at(1), uint64_t{m->age_oldest});
    EXPECT_EQ(at(0), uint64_t{m->age_newest});
    EXPECT_EQ(at(4), uint64_t{m->age_middle});
    // The order becomes 1 3 4 5 0 2, and the middle moves on to 5.
    mon::ageq_top(&p.h[2]);                  // from the middle of the ring
    EXPECT_EQ(at(2), uint64_t{m->age_newest});
    EXPECT_EQ(at(3), uint64_t{p.h[1].newer});
    EXPECT_EQ(at(2), uint64_t{p.h[0].newer});
    EXPECT_EQ(at(1), uint64_t{p.h[2].newer});          // the ring closes from newest to oldest
    EXPECT_EQ(at(5), uint64_t{m->age_middle});
}

TEST(MonitorDisk, FindDiskAndOffsetsWithBadTracks) {
    heap_pool p(2);
    static DCB d1, d2;
    static uint32_t bad[4];
    // The table holds pairs of a limit and a shift: relative frames below 100 move up by 5, and
    // the last limit 0x7FFFFFFF covers the rest with 9.
    q4::put_hw(&bad[0], 100);
    q4::put_hw(&bad[1], 5);
    q4::put_hw(&bad[2], 0x7FFFFFFF);
    q4::put_hw(&bad[3], 9);
    ASSERT_EQ(0, mon_disk_setup(&d1, 1, 500, 16, 4, 0, bad));
    ASSERT_EQ(0, mon_disk_setup(&d2, 501, 900, 0, 4, 1, nullptr));
    d1.next = reinterpret_cast<uint64_t>(&d2);
    p.m->disk_table = reinterpret_cast<uint64_t>(&d1);
    EXPECT_EQ(nullptr, mon::find_disk(0));
    EXPECT_EQ(&d1, mon::find_disk(500));
    EXPECT_EQ(&d2, mon::find_disk(501));
    // 901 is within the pool's max_fid of 1000 but lies behind the last disk.
    EXPECT_EQ(nullptr, mon::find_disk(901));
    // The offset in KB is the disk's start plus (relative frame + shift) * 4. For FID 101 that is
    // 16 + (100 + 9) * 4 = 452. The second disk has no table and starts at 0.
    struct { uint32_t fid; DCB* d; uint32_t kb; } cases[] = {
        {1, &d1, 16 + 0 * 4 + 5 * 4},     // relative 0: below the first threshold, shifted 5 frames
        {100, &d1, 16 + (99 + 5) * 4},    // relative 99
        {101, &d1, 16 + (100 + 9) * 4},   // relative 100 uses the next pair
        {501, &d2, 0},
        {502, &d2, 4},
    };
    for (const auto& c : cases) {
        disk_request q{};
        q4::put_hw(&q.fid, c.fid);
        q.dcb = reinterpret_cast<uint64_t>(c.d);
        mon::fid_io(&q);
        EXPECT_EQ(c.kb, q4::get_hw(&q.kb_off)) << c.fid;
    }
}

TEST(MonitorDisk, SetupRefusesOffsetsBeyond32Bits) {
    DCB d;
    EXPECT_EQ(0, mon_disk_setup(&d, 1, 1000, 0, 4, 0, nullptr));
    // 2^29 frames of 4 KB reach 2^31 KB: one frame too many.
    EXPECT_EQ(0, mon_disk_setup(&d, 1, (1u << 29) - 1, 0, 4, 0, nullptr));
    EXPECT_EQ(-1, mon_disk_setup(&d, 1, (1u << 29), 0, 4, 0, nullptr));
    // The start counts too: 0x7FFFFF00 leaves 256 KB below 2^31 KB, and 1000 frames need 4000.
    EXPECT_EQ(-1, mon_disk_setup(&d, 1, 1000, 0x7FFFFF00, 4, 0, nullptr));
    uint32_t bad[2];
    q4::put_hw(&bad[0], 0x7FFFFFFF);
    q4::put_hw(&bad[1], 100);
    // The frames alone would fit, but the shift of 100 pushes the end to 2^29 + 50 frames.
    EXPECT_EQ(-1, mon_disk_setup(&d, 1, (1u << 29) - 50, 0, 4, 0, bad));
    EXPECT_EQ(-1, mon_disk_setup(&d, 10, 5, 0, 4, 0, nullptr));
    EXPECT_EQ(-1, mon_disk_setup(&d, 1, 10, 0, 4, q4::kMaxDisks, nullptr));
}

int r_any(const uint64_t*, int, int) { return 1; }
int r_op3(const uint64_t*, int, int) { return 3; }

TEST(MonitorRegistry, ByOperationThenAny) {
    EXPECT_EQ(-1, vroutine_register(0, 0, r_any));
    EXPECT_EQ(-1, vroutine_register(256, 0, r_any));
    const int f = (gate::SOUNDEX >> 8) & 0xFF, op = gate::SOUNDEX & 0xFF;
    EXPECT_EQ(0, vroutine_register(f, -1, r_any));
    EXPECT_EQ(0, vroutine_register(f, op, r_op3));
    EXPECT_EQ(r_op3, vroutine_find(f, op));
    // No routine is registered for this operation, so the one registered with operation -1 answers
    // for the function.
    EXPECT_EQ(r_any, vroutine_find(f, op + 3));
    EXPECT_EQ(nullptr, vroutine_find(f + 0x40, 0));
    EXPECT_EQ(nullptr, vroutine_find(300, 0));
}

// A registration must name a code that callers send; the table says which.
TEST(MonitorRegistry, UnknownCodesAreRefusedAndTheGapsListed) {
    const int f = (gate::SORTX >> 8) & 0xFF, op = gate::SORTX & 0xFF;
    EXPECT_EQ(-1, vroutine_register(0x77, -1, r_any));      // no gate code has function 0x77
    EXPECT_EQ(-1, vroutine_register(f, op + 1, r_any));     // nor this operation of a known one
    EXPECT_EQ(nullptr, vroutine_find(0x77, 0));
    uint32_t gaps[256];
    // The registry is shared by the whole program, so the number of gaps is compared before and
    // after a registration and not with a fixed count. SORTX must still be unregistered at this
    // point.
    const int before = vroutine_gaps(gaps, 256);
    ASSERT_GT(before, 0);
    ASSERT_LE(before, 256);
    EXPECT_NE(gaps + before, std::find(gaps, gaps + before, gate::SORTX));
    EXPECT_EQ(0, vroutine_register(f, op, r_any));
    EXPECT_EQ(before - 1, vroutine_gaps(gaps, 256));
    EXPECT_EQ(gaps + before - 1, std::find(gaps, gaps + before - 1, gate::SORTX));
    // What the registry still lacks, for whoever builds the image's routines next.
    std::string missing;
    // The second vroutine_gaps call refilled the array, so its first before - 1 entries are valid;
    // each code is looked up in the gate table for its name.
    for (int i = 0; i < before - 1; ++i)
        for (const auto& row : gate::kGateCodes)
            if (row.code == gaps[i]) missing += std::string(" ") + row.name;
    RecordProperty("unregistered", missing);
    std::printf("gate codes without a routine:%s\n", missing.c_str());
}

}  // namespace
