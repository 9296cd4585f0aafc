// The buffer headers built at boot: reserved headers, the age ring, the buffer addresses from the
// ABS and the frame-memory segments, and the address-to-header look-up.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "vmhost/host.h"

namespace {

// The memory is page aligned but not cleared; the caller frees it.
char* pages(int n) { return static_cast<char*>(aligned_alloc(4096, (size_t)n * 4096)); }
// Reads a pointer at a byte offset in a header. The checks below use 24 for the next header in the
// ring, 32 for the previous one and 40 for the page address.
char* link(char* h, int off) { return *reinterpret_cast<char**>(h + off); }

}  // namespace

TEST(BufferTable, RingAddressesAndLookup) {
    alignas(8) static char mcb[MCB_AREA];
    alignas(8) static char emcb[64];
    static shm_desc segs[2];
    memset(mcb, 0, sizeof mcb);
    memset(emcb, 0, sizeof emcb);
    memset(segs, 0, sizeof segs);
    const int reserved = 16, ring = 100;
    // One header more than reserved plus ring, so that last, which points just past the ring,
    // still lies inside the allocation.
    char* hdrs = static_cast<char*>(calloc(reserved + ring + 1, 64));
    char* abs = pages(8);
    char* seg0 = pages(40);
    char* seg1 = pages(60);
    // Segments of 40 and 60 pages, chained. The pool starts 10 pages into the first, so 30 + 60 =
    // 90 pages are left for buffers.
    segs[0] = {seg0, nullptr, nullptr, 40 * 4096, 0, 11, 0, &segs[1]};
    segs[1] = {seg1, nullptr, nullptr, 60 * 4096, 0, 12, 1, nullptr};

    memset(&pinfo, 0, sizeof pinfo);
    pinfo.ra = mcb;
    pinfo.abssize = 3;
    SHMCB = segs;
    EMCB = emcb;
    *reinterpret_cast<int64_t*>(emcb + 16) = reinterpret_cast<int64_t>(abs);
    *reinterpret_cast<int64_t*>(emcb + 40) = 3 * 4096;
    MCB* m = reinterpret_cast<MCB*>(mcb);
    char* first = hdrs + reserved * 64;
    char* last = first + ring * 64;
    m->headers = reinterpret_cast<uint64_t>(hdrs);
    m->age_oldest = reinterpret_cast<uint64_t>(first);
    gmpcb.last_header = reinterpret_cast<uint64_t>(last);
    char* pool = seg0 + 10 * 4096;
    gmpcb.free_ptr = reinterpret_cast<uint64_t>(pool);
    // A value other than zero, so that the reset by buftbl_init can be seen.
    m->gl_free = 5;

    buftbl_init();

    EXPECT_EQ(0u, uint64_t(m->gl_free));
    EXPECT_EQ(reinterpret_cast<uint64_t>(last), uint64_t(m->last_header));
    EXPECT_EQ(reinterpret_cast<uint64_t>(first), uint64_t(m->first_replaceable));
    for (int i = 0; i < reserved; i++) {
        EXPECT_EQ(0x100u, q4::get_hw(hdrs + 64 * i));
        EXPECT_EQ(1, hdrs[64 * i + 3]);  // write state 1
    }
    EXPECT_EQ((uint32_t)ring, q4::get_hw(&m->ring_count));
    EXPECT_EQ(reinterpret_cast<uint64_t>(first + 64 * (ring - 1)), uint64_t(m->age_newest));
    EXPECT_EQ(reinterpret_cast<uint64_t>(first + 64 * (ring / 2)), uint64_t(m->age_middle));
    // A closed ring in address order.
    char* h = first;
    // Each step goes forward and back again to prove both links agree; after 100 steps the walk
    // must be at the start.
    for (int i = 0; i < ring; i++) {
        EXPECT_EQ(h, link(link(h, 24), 32));
        h = link(h, 24);
    }
    EXPECT_EQ(first, h);
    EXPECT_EQ(first + 64 * (ring - 1), link(first, 32));

    // ABS pages first (abssize + 2 headers), then the frame memory from the pool start.
    for (int i = 0; i < 5; i++) EXPECT_EQ(abs + 4096 * i, link(first + 64 * i, 40));
    // Headers 0 to 4 hold the ABS, 5 to 34 the pool and 35 to 94 the second segment. That is 95 of
    // the 100 in the ring, so header 95 has no page.
    for (int i = 0; i < 30; i++) EXPECT_EQ(pool + 4096 * i, link(first + 64 * (5 + i), 40));
    for (int i = 0; i < 60; i++) EXPECT_EQ(seg1 + 4096 * i, link(first + 64 * (35 + i), 40));
    EXPECT_EQ(nullptr, link(first + 64 * 95, 40));  // more headers than memory
    // The segment's usable part now starts at the pool and shrinks from 40 to 30 pages.
    EXPECT_EQ(pool, segs[0].mbase);
    EXPECT_EQ(first + 64 * 5, segs[0].first_hdr);
    EXPECT_EQ(30 * 4096, segs[0].mlen);
    EXPECT_EQ(first + 64 * 35, segs[1].first_hdr);

    // The look-up back from an address.
    EXPECT_EQ(first, cvt_atb(abs));
    // An address inside a page finds that page's header: 2 * 4096 + 17 is in page 2, and header 2
    // lies 128 bytes on.
    EXPECT_EQ(first + 128, cvt_atb(abs + 2 * 4096 + 17));
    EXPECT_EQ(first + 64 * 8, cvt_atb(pool + 3 * 4096 + 100));
    // Page 7 of the second segment belongs to header 35 + 7 = 42.
    EXPECT_EQ(first + 64 * 42, cvt_atb(seg1 + 7 * 4096));
    char local;
    EXPECT_EQ(nullptr, cvt_atb(&local));
    EXPECT_EQ(10, ATB_compare(&segs[0].mbase, &segs[0].base));  // whole pages apart

    // The globals point at static and heap memory of this test, so they are cleared before the
    // blocks are freed.
    SHMCB = nullptr;
    EMCB = nullptr;
    pinfo.ra = nullptr;
    free(hdrs);
    free(abs);
    free(seg0);
    free(seg1);
}
