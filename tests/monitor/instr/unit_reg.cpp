// Register, move and arithmetic instructions on the in-memory bench: positions in place and across
// linked frames, storage registers, distances, the stepping forms that take one frame per issue, and
// the multiplications and the division of the accumulator with their overflow flag.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/instr/acc48.h"
#include "monitor/sdb_door.h"
#include "monitor/vregs.h"
#include "q4/hwswap.h"

extern "C" {
// In the two-register moves here r8 is the target and r9 the source, while r_mov_nr, r_sra and the
// stepping forms change the register given in r9.
void r_mov_nr(vregs*); void r_mov_rr(vregs*); void r_xrr_rr(vregs*); void r_sra(vregs*);
void r_mov_rs(vregs*); void r_mov_sr(vregs*); void r_lad_rs(vregs*); void r_lad_rr(vregs*);
void r_ladx_rr(vregs*); void r_inc_r(vregs*); void r_dec_r(vregs*); void r_inc_rt(vregs*);
void r_dec_rt(vregs*); void r_inc_rd(vregs*); void r_align_d_r(vregs*);
// The mul forms work on the 32-bit accumulator and the mulx forms on the 48-bit one. The n forms
// take their operand from the registers, the others from storage at r11.
void r_mul_n(vregs*); void r_mul_h(vregs*); void r_mul_t(vregs*); void r_mul_d(vregs*);
void r_mulx_n(vregs*); void r_mulx_h(vregs*); void r_mulx_t(vregs*); void r_mulx_d(vregs*);
void r_mulx_f(vregs*); void r_divx_f(vregs*);
}

namespace {

// A return address used for comparison. The instructions that may need several issues add 2 to it
// when complete and leave it alone to be issued again.
constexpr uint64_t kRet = 0x1000;
using pos = std::pair<int, int>;

// Frames 1 -> 2 -> ... -> 9 form one chain; frame 10 stands alone.
struct bed : q4test::frame_bed {
    bed() : frame_bed(11) {
        for (int i = 1; i < 9; ++i) link(i, i + 1);
    }
    uint8_t* pc() { return reinterpret_cast<uint8_t*>(pcb()); }
    // r8 and r9 carry the addresses of the address registers, not their contents, so a later at()
    // on the same register is seen through an existing vregs.
    static vregs regs(int r8, int r9, uint64_t rdx = 0) {
        vregs v{};
        v.r8 = reinterpret_cast<uint64_t>(reg(r8));
        v.r9 = reinterpret_cast<uint64_t>(reg(r9));
        v.rdx = rdx;
        v.ret = kRet;
        return v;
    }
    // Issues the instruction until it completes; the issues taken.
    int run(void (*fn)(vregs*), vregs v, int limit = 20) {
        for (int k = 1; k <= limit; ++k) {
            // v is this function's own copy. Its return address is reset before each issue, while
            // whatever the instruction left in the other registers is passed on to the next one.
            v.ret = kRet;
            fn(&v);
            if (v.ret == kRet + 2) return k;
            EXPECT_EQ(kRet, v.ret);
        }
        return -1;
    }
    int64_t acc() { return mon::get48(&pcb()->acc_hi); }
    void set_acc(int64_t v) { mon::put48(&pcb()->acc_hi, v); }
    // The low 32 bits of the accumulator are stored with their halfwords swapped, so they go
    // through get_hw and put_hw rather than a plain load or store.
    int32_t acc32() { return int32_t(q4::get_hw(&pcb()->acc_lo)); }
    void set_acc32(int32_t v) { q4::put_hw(&pcb()->acc_lo, uint32_t(v)); }
    bool overflow() { return pcb()->abort_sub & 0x80; }
};

TEST(MonitorReg, MovNrInPlaceAndAcrossLinks) {
    bed b;
    b.at(4, 1, 10);
    vregs v = bed::regs(0, 4, bed::fid(1));
    // For this instruction r8 is the displacement itself, so the register address filled in by
    // regs() is replaced.
    v.r8 = 2000;
    r_mov_nr(&v);
    EXPECT_EQ(pos(1, 2000), b.where(4));
    v.rdx = bed::fid(2);
    // Frames hold 4000 data bytes, so 4005 in frame 2 is byte 5 of frame 3. The slot's frame
    // number has to follow the move as well.
    v.r8 = uint16_t(4005);   // beyond the data: the links lead on
    r_mov_nr(&v);
    EXPECT_EQ(pos(3, 5), b.where(4));
    EXPECT_EQ(int(bed::fid(3)), int(q4::get_hw(&b.pcb()->slot[4].fid)));
}

TEST(MonitorReg, MovRrCopiesAndKeepsUseCounts) {
    bed b;
    b.at(4, 1, 7);
    addr_reg* to = b.at(5, 10, 3);
    to->flags |= q4::kRegModified;
    // The use counts are set by hand to stand for one register attached to each frame. The copy
    // takes register 5 off frame 10 and puts it on frame 1, hence 0 and 2 afterwards.
    b.h[1].use = 1;
    b.h[10].use = 1;
    vregs v = bed::regs(5, 4);
    r_mov_rr(&v);
    EXPECT_EQ(pos(1, 7), b.where(5));
    EXPECT_EQ(2, b.h[1].use);
    EXPECT_EQ(0, b.h[10].use);
    EXPECT_EQ(1, b.h[10].modified);   // r8 carried the modified flag
    EXPECT_EQ(b.pcb()->slot[4].fid, b.pcb()->slot[5].fid);
}

TEST(MonitorReg, XrrExchangesWithoutUseCounts) {
    bed b;
    b.at(4, 1, 7);
    b.at(5, 10, 3);
    vregs v = bed::regs(5, 4);
    r_xrr_rr(&v);
    EXPECT_EQ(pos(10, 3), b.where(4));
    EXPECT_EQ(pos(1, 7), b.where(5));
    EXPECT_EQ(int(bed::fid(10)), int(q4::get_hw(&b.pcb()->slot[4].fid)));
    // After an exchange both frames still have as many registers on them as before, so there is
    // nothing to count.
    EXPECT_EQ(0, b.h[1].use + b.h[10].use);
}

TEST(MonitorReg, SraTakesTheOtherRegisterPlusAnOffset) {
    bed b;
    b.at(4, 10, 3);
    b.at(5, 2, 100);
    vregs v = bed::regs(5, 4, 25);
    r_sra(&v);
    EXPECT_EQ(pos(2, 125), b.where(4));
    // The offset is signed and is taken from the source register again, not from the previous
    // result: 100 - 30 = 70.
    v.rdx = uint64_t(-30);
    r_sra(&v);
    EXPECT_EQ(pos(2, 70), b.where(4));
}

TEST(MonitorReg, StorageRegistersRoundTrip) {
    bed b;
    addr_reg* st = b.at(5, 10, 100);
    b.at(4, 3, 1234);
    // The storage register lies 6 bytes past the position in r8, at 106: a 2 byte displacement,
    // then the 4 byte frame number with swapped halfwords at 108.
    vregs v = bed::regs(5, 4, 6);
    r_mov_rs(&v);
    EXPECT_TRUE(st->flags & q4::kRegModified);
    int16_t d;
    std::memcpy(&d, b.data(10) + 106, 2);
    EXPECT_EQ(1234, d);
    EXPECT_EQ(bed::fid(3), q4::get_hw(b.data(10) + 108));
    // The register is moved to another frame first, so that finding it back at 3, 1234 proves the
    // load.
    b.at(4, 10, 0);
    r_mov_sr(&v);
    EXPECT_EQ(pos(3, 1234), b.where(4));
    // Before frame 3: the last byte of its backward link.
    b.at(4, 3, -1);
    r_mov_rs(&v);
    std::memcpy(&d, b.data(10) + 106, 2);
    // 0xF9F is 3999, the last data byte of frame 2. The position is stored in that form, so
    // loading it gives a place in frame 2 and not -1 in frame 3.
    EXPECT_EQ(0xF9F, d);
    EXPECT_EQ(bed::fid(2), q4::get_hw(b.data(10) + 108));
    r_mov_sr(&v);
    EXPECT_EQ(pos(2, 0xF9F), b.where(4));
    // Before the first frame of a chain there is no such byte: the register comes back before it.
    b.at(4, 1, -1);
    r_mov_rs(&v);
    b.at(4, 10, 0);
    r_mov_sr(&v);
    EXPECT_EQ(pos(1, -1), b.where(4));
}

TEST(MonitorReg, DistancesInOneFrame) {
    bed b;
    b.at(4, 2, 10);
    b.at(5, 2, 300);
    vregs v = bed::regs(5, 4);
    // The distance is the r8 position minus the r9 position: 300 - 10 = 290.
    r_lad_rr(&v);
    EXPECT_EQ(290, b.count());
    const int16_t d = 3000;
    uint32_t fid;
    q4::put_hw(&fid, bed::fid(2));
    std::memcpy(b.data(2) + 40, &d, 2);
    std::memcpy(b.data(2) + 42, &fid, 4);
    v.rdx = 40;
    r_lad_rs(&v);
    EXPECT_EQ(2990, b.count());
}

TEST(MonitorReg, LadxCountsAcrossFramesOneFramePerIssue) {
    bed b;
    b.at(4, 2, 3990);
    b.at(5, 3, 5);
    b.set_acc32(100);
    // The distance is added to the accumulator. The first issue moves the r9 register to the next
    // frame at the same displacement, for 4000, and the second adds 5 - 3990 = -3985 in the common
    // frame: 100 + 4000 - 3985 = 115.
    EXPECT_EQ(2, b.run(r_ladx_rr, bed::regs(5, 4)));
    EXPECT_EQ(115, b.acc32());
    EXPECT_EQ(pos(3, 3990), b.where(4));
    b.at(4, 1, 0);
    b.at(5, 4, 0);
    b.set_acc32(0);
    // Three frames apart means three issues that step and a fourth that finds both registers in
    // one frame.
    EXPECT_EQ(4, b.run(r_ladx_rr, bed::regs(5, 4)));
    EXPECT_EQ(12000, b.acc32());
}

TEST(MonitorReg, SteppingInPlaceAndAcrossFrames) {
    bed b;
    struct row { const char* what; void (*fn)(vregs*); int16_t dx; pos from, to; };
    const row rows[] = {
        {"inc_r in place", r_inc_r, 0, {2, 5}, {2, 6}},
        {"inc_r from before the frame", r_inc_r, 0, {2, -1}, {2, 0}},
        {"inc_r off the last byte", r_inc_r, 0, {2, 0xF9F}, {3, 0}},
        {"dec_r in place", r_dec_r, 0, {2, 5}, {2, 4}},
        {"dec_r off the first byte", r_dec_r, 0, {3, 0}, {2, 0xF9F}},
        {"inc_rt in place", r_inc_rt, 100, {2, 5}, {2, 105}},
        {"inc_rt two frames on", r_inc_rt, 8000, {2, 5}, {4, 5}},
        {"inc_rt negative", r_inc_rt, -10, {3, 5}, {2, 3995}},
        {"dec_rt in place", r_dec_rt, 5, {2, 5}, {2, 0}},
        {"dec_rt back a frame", r_dec_rt, 6, {3, 5}, {2, 3999}},
        {"dec_rt negative steps forward", r_dec_rt, -4000, {3, 5}, {4, 5}},
    };
    for (const row& w : rows) {
        // The step is passed as a 16-bit pattern without sign extension: -10 arrives as 0xFFF6,
        // and the instruction has to read the low word as signed.
        b.at(4, w.from.first, w.from.second);
        vregs v = bed::regs(0, 4, uint16_t(w.dx));
        w.fn(&v);
        EXPECT_EQ(w.to, b.where(4)) << w.what;
        // These forms finish in a single issue and leave the return address unchanged, so here
        // kRet does not ask for another issue.
        EXPECT_EQ(kRet, v.ret) << w.what;
    }
}

TEST(MonitorReg, IncRdStepsAtMostTheLimitPerIssue) {
    bed b;
    b.at(4, 1, 0);
    // The step count is a field of the control block, and the instruction reduces it as it goes,
    // so the second issue finds what is left.
    q4::put_hw(b.pc() + 0x2F0, 30000);
    vregs v = bed::regs(0, 4);
    r_inc_rd(&v);
    EXPECT_EQ(kRet, v.ret);   // issue again
    // The first issue covers seven frames and 768 bytes, 28768 in all, and leaves 30000 - 28768 =
    // 1232.
    EXPECT_EQ(pos(8, 768), b.where(4));
    EXPECT_EQ(1232u, q4::get_hw(b.pc() + 0x2F0));
    r_inc_rd(&v);
    EXPECT_EQ(kRet + 2, v.ret);
    EXPECT_EQ(pos(8, 2000), b.where(4));
    // A backward move is a negative step.
    q4::put_hw(b.pc() + 0x2F0, uint32_t(-30000));
    EXPECT_EQ(2, b.run(r_inc_rd, bed::regs(0, 4)));
    EXPECT_EQ(pos(1, 0), b.where(4));
}

TEST(MonitorReg, AlignZeroFillsToAMultipleOfFour) {
    // The register moves to the next multiple of four after its position, and the bytes passed on
    // the way are zeroed: from 4 it goes to 8 and clears 5, 6 and 7. From 3 it goes to 4 with
    // nothing in between. Leaving the frame takes a second issue, even from the last byte, where
    // there is nothing to clear.
    struct row { int from; int issues; pos to; int zeros; };
    const row rows[] = {
        {3, 1, {2, 4}, 0},
        {4, 1, {2, 8}, 3},
        {-1, 1, {2, 0}, 0},
        {0xF9C, 2, {3, 0}, 3},   // the rest of the frame zeroed, then the next frame's first byte
        {0xF9E, 2, {3, 0}, 1},
        {0xF9F, 2, {3, 0}, 0},
    };
    for (const row& w : rows) {
        bed b;
        // The filler has no zero bytes, so the scan below counts exactly what was cleared anywhere
        // in the frame.
        std::memset(b.data(2), 0x55, 4000);
        b.at(4, 2, w.from);
        // Starting from 10 shows that the number of zeroed bytes is added to the count rather than
        // stored over it.
        b.set_count(10);
        EXPECT_EQ(w.issues, b.run(r_align_d_r, bed::regs(0, 4))) << w.from;
        EXPECT_EQ(w.zeros, b.count() - 10) << w.from;
        int zeros = 0;
        for (int i = 0; i < 4000; ++i) zeros += b.data(2)[i] == 0;
        EXPECT_EQ(w.zeros, zeros) << w.from;
        if (w.from >= 0) EXPECT_EQ(0x55, b.data(2)[w.from]) << "the byte under the register is kept";
        EXPECT_EQ(w.to, b.where(4)) << w.from;
    }
}

TEST(MonitorReg, MultiplicationsAndTheOverflowFlag) {
    // On overflow the product keeps its low bits, read as signed: 0x10000 * 0x8000 is 2^31 and
    // becomes the smallest 32-bit number, and the largest 48-bit number times 2 is 2^48 - 2 and
    // becomes -2.
    struct row { const char* what; void (*fn)(vregs*); bool wide; int64_t acc; int64_t operand; int64_t want; bool over; };
    const row rows[] = {
        {"mul_n -3 x 5", r_mul_n, false, -3, 5, -15, false},
        {"mul_n at 2^31", r_mul_n, false, 0x10000, 0x8000, int32_t(0x80000000u), true},
        {"mul_n just below", r_mul_n, false, 0x7FFF, 0x10000, 0x7FFF0000, false},
        {"mul_h -2 x -100", r_mul_h, false, -2, -100, 200, false},
        {"mul_t", r_mul_t, false, 3, -30000, -90000, false},
        {"mul_d", r_mul_d, false, -1, -2147483647, 2147483647, false},
        {"mul_d overflow keeps low bits", r_mul_d, false, 3, 0x40000000, int32_t(0xC0000000u), true},
        {"mulx_n", r_mulx_n, true, 1000000, -100000000, -100000000000000, false},
        {"mulx_n at 2^47", r_mulx_n, true, int64_t(1) << 24, int64_t(1) << 23, mon::kMin48, true},
        {"mulx_h", r_mulx_h, true, int64_t(1) << 40, -100, -(int64_t(100) << 40), false},
        {"mulx_t", r_mulx_t, true, -7, 7, -49, false},
        {"mulx_d", r_mulx_d, true, 65536, 65536, int64_t(1) << 32, false},
        {"mulx_f", r_mulx_f, true, -12345678, 1000000, -12345678000000, false},
        {"mulx_f overflow", r_mulx_f, true, mon::kMax48, 2, -2, true},
    };
    for (const row& w : rows) {
        bed b;
        b.pcb()->abort_sub = 0x85;   // the flag is cleared first; the subcode bits stay
        if (w.wide) b.set_acc(w.acc); else b.set_acc32(int32_t(w.acc));
        // The array is aligned to 8, so op + 1 is certain to be an odd address.
        alignas(8) uint8_t op[8] = {};
        vregs v{};
        v.r11 = reinterpret_cast<uint64_t>(op + 1);   // operands at any address
        if (w.fn == r_mul_h || w.fn == r_mulx_h) op[1] = uint8_t(int8_t(w.operand));
        if (w.fn == r_mul_t || w.fn == r_mulx_t) { const int16_t t = int16_t(w.operand); std::memcpy(op + 1, &t, 2); }
        if (w.fn == r_mul_d || w.fn == r_mulx_d) q4::put_hw(op + 1, uint32_t(w.operand));
        if (w.fn == r_mulx_f) mon::put48(op + 1, w.operand);
        // The immediate operand comes in 16-bit words, high word in r9 and low word in rdx:
        // 0x10000 is passed as 1 and 0. The 48-bit form adds a third, highest word in r8.
        if (w.fn == r_mul_n) { v.r9 = uint16_t(uint64_t(w.operand) >> 16); v.rdx = uint16_t(w.operand); }
        if (w.fn == r_mulx_n) {
            v.r8 = 0xABCD0000u | uint16_t(uint64_t(w.operand) >> 32);   // only the low words count
            v.r9 = uint16_t(uint64_t(w.operand) >> 16);
            v.rdx = uint16_t(w.operand);
        }
        w.fn(&v);
        EXPECT_EQ(w.want, w.wide ? b.acc() : b.acc32()) << w.what;
        EXPECT_EQ(w.over, b.overflow()) << w.what;
        EXPECT_EQ(0x05, b.pcb()->abort_sub & 0x7F) << w.what;
    }
}

TEST(MonitorReg, DivisionTruncatesTowardZero) {
    // The remainder has the sign of the dividend, so that a = q * d + rem: -7 = -3 * 2 - 1 and 7 =
    // -3 * -2 + 1. A zero divisor gives 0 for both results.
    struct row { int64_t a, d, q, rem; };
    const row rows[] = {
        {-7, 2, -3, -1}, {7, -2, -3, 1}, {7, 2, 3, 1}, {-7, -2, 3, -1}, {12345, 0, 0, 0},
        {mon::kMax48, 1, mon::kMax48, 0}, {mon::kMin48, 7, mon::kMin48 / 7, mon::kMin48 % 7},
    };
    for (const row& w : rows) {
        bed b;
        // The flag is set beforehand because, unlike the multiplications, the division must not
        // clear it.
        b.pcb()->abort_sub = 0x80;
        b.set_acc(w.a);
        // The field that holds the divisor receives the remainder, so the divisor is gone after
        // the instruction.
        mon::put48(b.pc() + 0x1F2, w.d);
        vregs v{};
        r_divx_f(&v);
        EXPECT_EQ(w.q, b.acc()) << w.a << "/" << w.d;
        EXPECT_EQ(w.rem, mon::get48(b.pc() + 0x1F2)) << w.a << "/" << w.d;
        EXPECT_EQ(0x80, b.pcb()->abort_sub) << "the flag is not touched";
    }
}

}  // namespace
