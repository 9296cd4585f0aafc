// The BASIC value stack on the in-memory bench: pushes and pops of every entry type, a push that
// fills its frame and goes on in the next one, string operands in R10 and the positioning of R4 on a
// variable by offset, by frame and by position.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/instr/acc48.h"
#include "monitor/vstack.h"
#include "monitor/vregs.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"

extern "C" {
void r_push0(vregs*); void r_push1(vregs*); void r_pushn(vregs*); void r_pushd(vregs*); void r_pushs(vregs*);
void r_popn(vregs*); void r_popln(vregs*); void r_pops(vregs*); void r_setdo(vregs*); void r_setdd(vregs*);
void r_inc_rd(vregs*);
}

namespace {

using pos = std::pair<int, int>;

// Frame 1 -> 2 the stack (R3), 3 the descriptors, 4 -> 5 data.
struct bed : q4test::frame_bed {
    bed() : frame_bed(6) {
        link(1, 2);
        link(4, 5);
        at(3, 1, 0);
        uint8_t* pc = reinterpret_cast<uint8_t*>(pcb());
        const int16_t d = 0;
        uint32_t fid;
        q4::put_hw(&fid, bed::fid(3));
        std::memcpy(pc + 0xC4, &d, 2);
        std::memcpy(pc + 0xC6, &fid, 4);
        mon::put48(&pcb()->unit_hi, 10000);
    }
    uint8_t* pc() { return reinterpret_cast<uint8_t*>(pcb()); }
    int64_t acc() { return mon::get48(&pcb()->acc_hi); }
    static void call(void (*fn)(vregs*), int r8 = 8) {
        vregs v{};
        v.r8 = reinterpret_cast<uint64_t>(reg(r8));
        fn(&v);
    }
    uint8_t* top() { return reinterpret_cast<uint8_t*>(reg(3)->addr); }
};

TEST(MonitorStack, NumbersPushedAndPopped) {
    bed b;
    mon::put48(&b.pcb()->acc_hi, -123456789012);
    bed::call(r_pushn);
    bed::call(r_push1);
    bed::call(r_push0);
    EXPECT_EQ(pos(1, 30), b.where(3));
    EXPECT_TRUE(bed::reg(3)->flags & q4::kRegModified);
    EXPECT_EQ(0x01, b.data(1)[0]);
    b.pcb()->abort_sub = 0x80;
    bed::call(r_popn);
    EXPECT_EQ(0, b.acc());
    EXPECT_EQ(0, b.pcb()->abort_sub);   // the overflow flag is cleared
    bed::call(r_popn);
    EXPECT_EQ(10000, b.acc());
    bed::call(r_popn);
    EXPECT_EQ(-123456789012, b.acc());
    EXPECT_EQ(pos(1, 0), b.where(3));
}

TEST(MonitorStack, SixtyFourBitValues) {
    bed b;
    b.pcb()->hf_result = 0x1122334455667788ull;
    mon::pushp();
    EXPECT_EQ(0x07, b.data(1)[0]);
    mon::put48(&b.pcb()->acc_hi, 0x7777'0000'0000);
    bed::call(r_popln);
    uint64_t v;
    std::memcpy(&v, b.pc() + 0x7A0, 8);
    EXPECT_EQ(0x1122334455667788ull, v);
    EXPECT_EQ(0x7777, b.pcb()->acc_hi);   // only PCB +0x0C..+0x0F take the value
    EXPECT_EQ(0, std::memcmp(&b.pcb()->acc_lo, b.pc() + 0x7A0, 4));
    mon::pushp();
    bed::call(r_popn);   // popn takes a 64-bit value too
    std::memcpy(&v, b.pc() + 0x7A0, 8);
    EXPECT_EQ(0x1122334455667788ull, v);
}

TEST(MonitorStack, StringsIntoR10) {
    bed b;
    gmpcb.hf_byte = 0x78;
    mon::pushc();
    bed::call(r_pops);
    EXPECT_EQ(pos(1, 0), b.where(10));
    EXPECT_EQ(pos(1, 0), b.where(3));
    EXPECT_EQ(0x78, reinterpret_cast<uint8_t*>(bed::reg(10)->addr)[1]);
    EXPECT_EQ(0xFF, reinterpret_cast<uint8_t*>(bed::reg(10)->addr)[2]);
    // A reference: R10 back on the position the push named.
    b.at(7, 5, 321);
    bed::call(r_pushs, 7);
    EXPECT_EQ(0x82, b.data(1)[0]);
    bed::call(r_pops);
    EXPECT_EQ(pos(5, 321), b.where(10));
}

TEST(MonitorStack, DescriptorsPushedByCopy) {
    bed b;
    uint8_t* d = b.data(3) + 40;
    const uint8_t desc[10] = {0x01, 0, 0, 0, 0, 0, 0, 42, 0, 0};
    std::memcpy(d, desc, 10);
    b.at(4, 3, 40);
    bed::call(r_pushd);
    EXPECT_EQ(0, std::memcmp(b.data(1), desc, 10));
    EXPECT_EQ(pos(1, 10), b.where(3));
}

// The 400th entry fills the frame: R3 goes on at the start of the next one, the full buffer modified.
TEST(MonitorStack, PushIntoTheNextFrame) {
    bed b;
    b.at(3, 1, 3980);
    bed::call(r_push1);
    EXPECT_EQ(pos(1, 3990), b.where(3));
    bed::call(r_push0);
    EXPECT_EQ(pos(2, 0), b.where(3));
    EXPECT_EQ(1, b.h[1].modified);
    EXPECT_EQ(0x01, b.data(1)[3990]);
}

TEST(MonitorStack, R4OnTheVariable) {
    bed b;
    // By offset from the descriptor base; the offset is left for inc_rd, which walks it.
    b.at(6, 4, 10);
    const uint8_t op[4] = {0x00, 0x00, 0x1F, 0x40};   // 8000
    std::memcpy(b.data(4) + 11, op, 4);
    b.at(4, 5, 7);
    bed::call(r_setdo);
    EXPECT_EQ(pos(3, 0), b.where(4));
    EXPECT_EQ(8000u, q4::get_hw(b.pc() + 0x2F0));
    EXPECT_EQ(pos(4, 14), b.where(6));   // R6 over the operand
    // Bit 31: from the start of the frame in PCB +0x2F4.
    q4::put_hw(b.pc() + 0x2F4, bed::fid(4));
    const uint8_t op2[4] = {0x80, 0x00, 0x10, 0x00};
    std::memcpy(b.data(4) + 15, op2, 4);
    bed::call(r_setdo);
    EXPECT_EQ(pos(4, 0), b.where(4));
    EXPECT_EQ(0x1000u, q4::get_hw(b.pc() + 0x2F0));
    vregs v{};
    v.r9 = reinterpret_cast<uint64_t>(bed::reg(4));
    r_inc_rd(&v);
    EXPECT_EQ(pos(5, 0x1000 - 4000), b.where(4));
    // setdd by the entry at R3: offset, frame and offset, position.
    uint8_t* e = b.top();
    std::memset(e, 0, 10);
    q4::put_hw(e + 2, 77);
    bed::call(r_setdd);
    EXPECT_EQ(pos(3, 0), b.where(4));
    EXPECT_EQ(77u, q4::get_hw(b.pc() + 0x2F0));
    e[0] = 0x0A;
    q4::put_hw(e + 2, bed::fid(5));
    q4::put_hw(e + 6, 99);
    bed::call(r_setdd);
    EXPECT_EQ(pos(5, 0), b.where(4));
    EXPECT_EQ(99u, q4::get_hw(b.pc() + 0x2F0));
    e[0] = 0x0B;
    const int16_t d = 1234;
    std::memcpy(e + 2, &d, 2);
    q4::put_hw(e + 4, bed::fid(4));
    bed::call(r_setdd);
    EXPECT_EQ(pos(4, 1234), b.where(4));
    EXPECT_EQ(0u, q4::get_hw(b.pc() + 0x2F0));
}

}  // namespace
