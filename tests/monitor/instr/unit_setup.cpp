// Frame set-up instructions on the in-memory bench, for frames already in the pool: the register on
// byte 0 of the FID held in memory, the old buffer let go. Frames not in the pool are proc_minstr's.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/vregs.h"
#include "q4/hwswap.h"
#include "q4/pcb.h"

extern "C" {
void r_setup0(vregs*); void r_setup0f(vregs*); void r_setup0m(vregs*);
}

namespace {

using pos = std::pair<int, int>;

TEST(MonitorSetup, RegisterOnByteZeroOfTheFidInMemory) {
    for (void (*fn)(vregs*) : {r_setup0, r_setup0f, r_setup0m}) {
        q4test::frame_bed b(4);
        uint32_t fid;
        q4::put_hw(&fid, q4test::frame_bed::fid(3));
        std::memcpy(b.data(1) + 105, &fid, 4);
        std::memcpy(b.data(3), "keep", 4);
        addr_reg* a = b.at(4, 2, 77);
        a->flags |= q4::kRegModified;
        b.h[2].use = 1;
        b.pcb()->slot[4].flags = q4::kSlotTrapRan;
        b.at(5, 1, 100);
        uint32_t ahead = 0;
        vregs v{};
        v.r8 = reinterpret_cast<uint64_t>(q4test::frame_bed::reg(5));
        v.r9 = reinterpret_cast<uint64_t>(a);
        v.rdx = 5;
        v.r11 = reinterpret_cast<uint64_t>(&ahead);
        b.m->blkio = 4;
        fn(&v);
        EXPECT_EQ(pos(3, 0), b.where(4));
        EXPECT_EQ(0, b.h[2].use);          // the old buffer let go, marked modified
        EXPECT_EQ(1, b.h[2].modified);
        EXPECT_EQ(1, b.h[3].use);
        EXPECT_EQ(0, b.pcb()->slot[4].disp);
        EXPECT_EQ(fid, b.pcb()->slot[4].fid);
        EXPECT_EQ(0, b.pcb()->slot[4].flags);
        EXPECT_EQ(0, std::memcmp(b.data(3), "keep", 4)) << "a frame in the pool is taken as it is";
        EXPECT_FALSE(a->flags & q4::kRegModified);
    }
}

}  // namespace
