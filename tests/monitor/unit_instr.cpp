// Branch-table routines that need no dispatch: position branches, fake_wt, overflow-id copies,
// decrypt, cp_extern and the delimiter clean-up, on a PCB and frames in ordinary memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <gtest/gtest.h>
#include "monitor/abort.h"
#include "monitor/frame_bed.h"
#include "monitor/mon.h"
#include "monitor/regs.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"

extern "C" {
void r_be_rsl(vregs*); void r_bu_rsl(vregs*); void r_fake_wt(vregs*); void r_rd_oids(vregs*);
void r_wrt_oid1(vregs*); void r_wrt_oid2(vregs*); void r_decrypt(vregs*); void r_cp_extern(vregs*);
}

namespace {

// Four frames: the PCB, two data frames, a spare.
struct bed : q4test::frame_bed {
    bed() : frame_bed(4) {}
};

TEST(MonitorInstr, PositionBranches) {
    bed b;
    addr_reg* r9 = b.at(2, 1, 123);
    addr_reg* r8 = b.at(3, 2, 0);
    uint8_t* pos = reinterpret_cast<uint8_t*>(b.h[2].buffer) + 40;
    const uint16_t disp = 123;
    uint32_t fid;
    q4::put_hw(&fid, 11);
    std::memcpy(pos, &disp, 2);
    std::memcpy(pos + 2, &fid, 4);
    vregs r{};
    r.r8 = reinterpret_cast<uint64_t>(r8);
    r.r9 = reinterpret_cast<uint64_t>(r9);
    r.rdx = 40;
    r.ret = 1000;
    r_be_rsl(&r);
    EXPECT_EQ(1000u, r.ret);   // equal: back to the following jump
    r_bu_rsl(&r);
    EXPECT_EQ(1005u, r.ret);   // bu_rsl skips the 5-byte jump when equal
    r9->addr++;
    r.ret = 1000;
    r_be_rsl(&r);
    EXPECT_EQ(1005u, r.ret);
}

TEST(MonitorInstr, FakeWriteDropsChangesUnlessBeingWritten) {
    bed b;
    q4::put_hw(&b.pcb()->acc_lo, 12);
    b.h[2].modified = 1;
    b.h[2].referenced = 1;
    vregs r{};
    r_fake_wt(&r);
    EXPECT_EQ(0, b.h[2].modified);
    EXPECT_EQ(0, b.h[2].referenced);
    EXPECT_EQ(0, b.h[2].use);
    b.h[2].modified = 1;
    b.h[2].wstate = q4::kWriteStateHeld;
    r_fake_wt(&r);
    EXPECT_EQ(1, b.h[2].modified);
    q4::put_hw(&b.pcb()->acc_lo, 999);   // not resident: nothing happens
    r_fake_wt(&r);
}

TEST(MonitorInstr, OverflowIdsRoundTrip) {
    bed b;
    addr_reg* r9 = b.at(2, 1, 0);
    vregs r{};
    r.r9 = reinterpret_cast<uint64_t>(r9);
    uint8_t* p = reinterpret_cast<uint8_t*>(b.pcb());
    for (int i = 0x620; i < 0x644; ++i) p[i] = uint8_t(i);
    for (int i = 0x730; i < 0x740; ++i) p[i] = uint8_t(i * 3);
    r_wrt_oid1(&r);
    EXPECT_TRUE(r9->flags & q4::kRegModified);
    uint8_t* t = reinterpret_cast<uint8_t*>(b.h[1].buffer) + 0xFA0;
    EXPECT_EQ(0x40, t[0x17]);
    EXPECT_EQ(0, std::memcmp(t + 0x38, p + 0x620, 4));
    uint8_t saved[0x744];
    std::memcpy(saved, p, sizeof saved);
    std::memset(p + 0x620, 0, 0x24);
    std::memset(p + 0x730, 0, 0x10);
    r_rd_oids(&r);
    // Record 1 comes back whole; record 2's id reads 0 (its bit is not set).
    EXPECT_EQ(0, std::memcmp(p + 0x620, saved + 0x620, 0x12));
    EXPECT_EQ(0, std::memcmp(p + 0x730, saved + 0x730, 8));
    uint32_t id2;
    std::memcpy(&id2, p + 0x632, 4);
    EXPECT_EQ(0u, id2);
}

TEST(MonitorInstr, DecryptIsAFixedPermutationOfTheAccumulatorBits) {
    bed b;
    PCB* pc = b.pcb();
    std::set<uint64_t> seen;
    vregs r{};
    for (int bit = 0; bit < 48; ++bit) {
        const uint64_t v = uint64_t(1) << bit;
        pc->acc_hi = uint16_t(v >> 32);
        q4::put_hw(&pc->acc_lo, uint32_t(v));
        r_decrypt(&r);
        const uint64_t out = (uint64_t(pc->acc_hi) << 32) | q4::get_hw(&pc->acc_lo);
        EXPECT_EQ(1, __builtin_popcountll(out)) << bit;
        EXPECT_LT(out, uint64_t(1) << 48);
        seen.insert(out);
    }
    EXPECT_EQ(48u, seen.size());
}

TEST(MonitorInstr, CpExternClearsStatusDword) {
    bed b;
    b.pcb()->status = 0xFFFF;
    b.pcb()->acc_hi = 7;
    vregs r{};
    r_cp_extern(&r);
    EXPECT_EQ(0, b.pcb()->status);
    EXPECT_EQ(0, b.pcb()->acc_hi);
}

TEST(MonitorInstr, StrCleanClearsMarkedDelimiters) {
    bed b;
    gmpcb.ndelims = 2;
    gmpcb.delims[0] = 0xFE;
    gmpcb.delims[1] = 'x';
    gmpcb.delim_table[0xFE] = 1;
    gmpcb.delim_table['x'] = 1;
    gmpcb.delim_table['y'] = 1;
    mon::str_clean();
    EXPECT_EQ(0, gmpcb.delim_table[0xFE]);
    EXPECT_EQ(0, gmpcb.delim_table['x']);
    EXPECT_EQ(1, gmpcb.delim_table['y']);
    gmpcb.ndelims = 200;   // a count beyond the list is bounded by it
    mon::str_clean();
}

}  // namespace

namespace {

TEST(MonitorInstr, BlockCopiesRunThroughChainedBuffers) {
    bed b;
    // Buffer 1 chains to buffer 2 through the header named at 0xFF8; buffer 2 ends the chain.
    const uint64_t next = reinterpret_cast<uint64_t>(&b.h[2]);
    std::memcpy(reinterpret_cast<uint8_t*>(b.h[1].buffer) + 0xFF8, &next, 8);
    static uint8_t src[9000], dst[9000];
    for (int i = 0; i < 9000; ++i) src[i] = uint8_t(i * 7);
    uint8_t* v = reinterpret_cast<uint8_t*>(b.h[1].buffer) + 3990 - 1;   // one before the next byte
    EXPECT_EQ(0, mon::mtv_copy(100, src - 1, v));
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(b.h[1].buffer) + 3990, src, 10));
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(b.h[2].buffer), src + 10, 90));
    EXPECT_EQ(0, mon::vtm_copy(100, dst - 1, v));
    EXPECT_EQ(0, std::memcmp(dst, src, 100));
    // More than the chain holds: the rest is reported.
    EXPECT_EQ(8200 - 10 - 4000, mon::mtv_copy(8200, src - 1, v));
    // From before the first byte of a buffer.
    EXPECT_EQ(0, mon::vtm_copy(5, dst - 1, reinterpret_cast<uint8_t*>(b.h[2].buffer) - 1));
    EXPECT_EQ(0, std::memcmp(dst, src + 10, 5));
}

}  // namespace

namespace {

// The restart path reads the instruction's offset word back from code at any byte address.
TEST(MonitorInstr, InstructionOffsetAtAnyAlignment) {
    alignas(8) uint8_t code[32] = {};
    for (int at = 0; at < 4; ++at) {
        std::memset(code, 0xEE, sizeof code);
        code[at] = 0x34;
        code[at + 1] = 0xF2;   // the top four bits are not part of the offset
        const uint64_t ret = reinterpret_cast<uint64_t>(code + at) + vcode::kOffsetWordBack;
        EXPECT_EQ(0x234, mon::instr_offset(ret)) << at;
    }
}

}  // namespace
