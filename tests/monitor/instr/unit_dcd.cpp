// The BASIC decode loop on the in-memory bench: the monitor opcodes run from R6 until an opcode goes
// to its virtual handler (dcd_run answers which), with the stack at R3 and the descriptors at R4.
#include <cstdint>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/instr/acc48.h"
#include "monitor/dcd.h"
#include "monitor/vstack.h"
#include "monitor/vregs.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"

extern "C" void r_lock_bropc(vregs*);

namespace {

using pos = std::pair<int, int>;
constexpr uint8_t kStop = 0x02;   // an opcode without a monitor routine: the loop ends on it

// Frames 1 -> 2 the stack, 3 the descriptors, 4 -> 5 the object code.
struct bed : q4test::frame_bed {
    bed() : frame_bed(6) {
        link(1, 2);
        link(4, 5);
        uint8_t* pc = reinterpret_cast<uint8_t*>(pcb());
        const int16_t zero = 0;
        uint32_t fid;
        q4::put_hw(&fid, bed::fid(3));
        std::memcpy(pc + 0xC4, &zero, 2);
        std::memcpy(pc + 0xC6, &fid, 4);
        q4::put_hw(&fid, bed::fid(2));   // the stack's base: not where R3 starts
        std::memcpy(pc + 0xB8, &zero, 2);
        std::memcpy(pc + 0xBA, &fid, 4);
        mon::put48(&pcb()->unit_hi, 1);
        at(3, 1, 0);
        at(4, 3, 0);
    }
    // Object code at displacement d of frame 4; R6 before it.
    void code(int d, const std::vector<uint8_t>& bytes, int frame = 4) {
        std::memcpy(data(frame) + d, bytes.data(), bytes.size());
        at(6, frame, d - 1);
    }
    uint8_t* entry(int k) { return reinterpret_cast<uint8_t*>(reg(3)->addr) - 10 * k; }
    void push_number(int64_t v) {
        uint8_t e[10] = {0x01, 0};
        mon::put48(e + 2, v);
        mon::push_entry(e);
    }
    // A numeric variable at offset o of the descriptor base.
    void var(int o, int64_t v) {
        data(3)[o] = 0x01;
        mon::put48(data(3) + o + 2, v);
    }
    int64_t var_value(int o) { return mon::get48(data(3) + o + 2); }
};

std::vector<uint8_t> op4(uint8_t op, int32_t v) {
    return {op, uint8_t(uint32_t(v) >> 24), uint8_t(uint32_t(v) >> 16), uint8_t(uint32_t(v) >> 8), uint8_t(v)};
}

TEST(MonitorDcd, ZerosAreSkippedIntoTheNextFrame) {
    bed b;
    b.code(3990, std::vector<uint8_t>(10, 0x00));
    b.data(5)[0] = 0x01;
    b.data(5)[1] = kStop;
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(5, 1), b.where(6));
}

TEST(MonitorDcd, BranchesNearAndFar) {
    bed b;
    b.code(100, op4(0x06, 3));
    b.data(4)[105] = kStop;
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(4, 105), b.where(6));
    b.code(100, op4(0x06, 0x7061));
    EXPECT_EQ(0x06, mon::dcd_run());   // too far for the monitor: the virtual handler
    EXPECT_EQ(pos(4, 100), b.where(6));
    b.code(3990, op4(0x06, 12));       // into the next frame through its link
    b.data(5)[4] = kStop;
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(5, 4), b.where(6));
    b.code(100, op4(0x06, 1));
    *(reinterpret_cast<uint8_t*>(b.pcb()) + 0x10) = 0x10;   // slow mode
    EXPECT_EQ(0x06, mon::dcd_run());
    b.code(100, {0x01});
    EXPECT_EQ(0x01, mon::dcd_run());
}

// At the slice's end a branch in the frame gives up the processor (-1) with R6 on its target; the
// next dcd decodes on from there. A branch into the next frame finishes first.
TEST(MonitorDcd, SliceEndYieldsAfterABranch) {
    bed b;
    b.code(100, op4(0x06, 3));
    b.data(4)[105] = kStop;
    gmpcb.dsp[2] |= q4::kD2Slice;
    EXPECT_EQ(-1, mon::dcd_run());
    EXPECT_EQ(pos(4, 104), b.where(6));
    gmpcb.dsp[2] &= uint8_t(~q4::kD2Slice);
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(4, 105), b.where(6));
    b.code(3990, op4(0x06, 12));
    b.data(5)[4] = kStop;
    gmpcb.dsp[2] |= q4::kD2Slice;
    EXPECT_EQ(kStop, mon::dcd_run());
    gmpcb.dsp[2] &= uint8_t(~q4::kD2Slice);
    EXPECT_EQ(pos(5, 4), b.where(6));
}

TEST(MonitorDcd, ConstantsArePushed) {
    bed b;
    std::vector<uint8_t> c = op4(0x03, 0x01020304);
    for (uint8_t x : {0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}) c.push_back(x);   // 0x05: 65538
    for (uint8_t x : {0x07, 0x08, 0x09, int('h'), int('i'), 0xFF, int(kStop)}) c.push_back(x);
    b.code(10, c);
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(1, 50), b.where(3));
    EXPECT_EQ(0x00, b.entry(5)[0]);
    EXPECT_EQ(0x01020304u, q4::get_hw(b.entry(5) + 2));
    EXPECT_EQ(65538, mon::get48(b.entry(4) + 2));
    EXPECT_EQ(1, mon::get48(b.entry(3) + 2));
    EXPECT_EQ(0, mon::get48(b.entry(2) + 2));
    EXPECT_EQ(0x82, b.entry(1)[0]);   // the literal: a reference to its opcode, the byte before it
    int16_t d;
    std::memcpy(&d, b.entry(1) + 2, 2);
    EXPECT_EQ(10 + 5 + 7 + 2, d);
    EXPECT_EQ(pos(4, 10 + 5 + 7 + 2 + 3 + 1), b.where(6));
    // A literal without its 0xFF in the frame: the handler, nothing pushed.
    b.code(3995, {0x09, 'a', 'b', 'c', 'd'});
    EXPECT_EQ(0x09, mon::dcd_run());
    EXPECT_EQ(pos(1, 50), b.where(3));
}

TEST(MonitorDcd, ConditionalBranches) {
    bed b;
    b.push_number(0);
    std::vector<uint8_t> c = op4(0x0A, 50);
    c.push_back(kStop);
    b.code(100, c);
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(4, 105), b.where(6));
    EXPECT_EQ(pos(1, 0), b.where(3));
    b.push_number(7);
    b.code(100, op4(0x0A, 50));
    b.data(4)[152] = kStop;
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(4, 152), b.where(6));
    b.push_number(0);
    b.code(100, op4(0x0B, 50));
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(4, 152), b.where(6));
    // A string on the stack: the handler, with the entry still pushed.
    const uint8_t s[10] = {0x02, 'x', 0xFF};
    mon::push_entry(s);
    b.code(100, op4(0x0A, 50));
    EXPECT_EQ(0x0A, mon::dcd_run());
    EXPECT_EQ(pos(1, 10), b.where(3));
}

TEST(MonitorDcd, SubroutineCallAndReturnIntoTheNextFrame) {
    bed b;
    b.push_number(0);   // the stack is not at its base
    b.code(0xF9B, op4(0x1A, 199 - 0xF9B - 1));
    b.data(4)[200] = 0x52;
    b.data(5)[0] = kStop;
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(pos(5, 0), b.where(6));
    EXPECT_EQ(pos(1, 10), b.where(3));
    // With the stack at its base the return goes to the handler.
    b.at(3, 2, 0);
    b.code(300, {0x52});
    EXPECT_EQ(0x52, mon::dcd_run());
}

TEST(MonitorDcd, StoresIntoDescriptors) {
    bed b;
    b.push_number(42);
    std::vector<uint8_t> c = op4(0x18, 30);
    c.push_back(kStop);
    b.code(100, c);
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(42, b.var_value(30));
    EXPECT_EQ(pos(1, 0), b.where(3));
    // A protected descriptor is left to the handler; so is a far offset.
    b.data(3)[60] = 0x81;
    b.push_number(5);
    b.code(100, op4(0x18, 60));
    EXPECT_EQ(0x18, mon::dcd_run());
    EXPECT_EQ(0x81, b.data(3)[60]);
    EXPECT_EQ(pos(1, 10), b.where(3));
    b.code(100, op4(0x18, 0x7061));
    EXPECT_EQ(0x18, mon::dcd_run());
    // 0x5F: the value over a type-0 entry naming the variable, both popped.
    const uint8_t ref[10] = {0x00, 0, 0, 0, 90, 0};
    b.at(3, 1, 0);
    mon::push_entry(ref);
    b.push_number(-9);
    b.code(100, {0x5F, kStop});
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(-9, b.var_value(90));
    EXPECT_EQ(pos(1, 0), b.where(3));
}

TEST(MonitorDcd, IncrementsAndLoopSteps) {
    bed b;
    b.var(20, 5);
    std::vector<uint8_t> c = op4(0xD4, 20);
    c.push_back(kStop);
    b.code(100, c);
    EXPECT_EQ(kStop, mon::dcd_run());
    EXPECT_EQ(6, b.var_value(20));
    b.var(20, mon::kMax48 - 1);   // the largest number minus the unit: left to the handler
    b.code(100, op4(0xD4, 20));
    EXPECT_EQ(0xD4, mon::dcd_run());
    EXPECT_EQ(mon::kMax48 - 1, b.var_value(20));

    struct row { int64_t value, limit; bool branches; };
    for (const row& w : {row{9, 10, false}, row{10, 10, true}}) {
        b.at(3, 1, 0);
        b.var(40, w.value);
        b.push_number(w.limit);
        const uint8_t ref[10] = {0x00, 0, 0, 0, 40, 0};
        mon::push_entry(ref);
        b.code(100, op4(0xDB, 50));
        b.data(4)[105] = kStop;
        b.data(4)[152] = kStop;
        EXPECT_EQ(kStop, mon::dcd_run());
        EXPECT_EQ(w.value + 1, b.var_value(40));
        EXPECT_EQ(pos(4, w.branches ? 152 : 105), b.where(6));
        EXPECT_EQ(pos(1, 0), b.where(3));
    }
    // A loop variable at the top of the 48-bit range is not wrapped around: the handler takes it.
    b.at(3, 1, 0);
    b.var(40, mon::kMax48);
    b.push_number(mon::kMax48);
    const uint8_t ref[10] = {0x00, 0, 0, 0, 40, 0};
    mon::push_entry(ref);
    b.code(100, op4(0xDB, 50));
    EXPECT_EQ(0xDB, mon::dcd_run());
    EXPECT_EQ(mon::kMax48, b.var_value(40));
    EXPECT_EQ(pos(1, 20), b.where(3));
}

TEST(MonitorDcd, OpcodeTableFrameAndTheTranslatedTable) {
    bed b;
    b.m->abs_base = q4test::frame_bed::fid(0);
    b.m->basic_dispatch = 0x1234000;
    q4::put_hw(&b.pcb()->code_base, q4test::frame_bed::fid(0));
    b.m->abs_headers = reinterpret_cast<uint64_t>(&b.h[0]);
    vregs v{};
    v.r11 = b.h[2].buffer + 77;   // the standard table's frame: abs base + 2
    r_lock_bropc(&v);
    EXPECT_TRUE(mon::dcd_translated_ok());
    EXPECT_EQ(1, b.h[2].lockf);
    uint64_t table;
    std::memcpy(&table, reinterpret_cast<uint8_t*>(b.pcb()) + 0x3F8, 8);
    EXPECT_EQ(b.h[2].buffer, table);
    // A process whose code base differs may not use it; nor may any process once none is published.
    q4::put_hw(&b.pcb()->code_base, 500);
    r_lock_bropc(&v);
    EXPECT_FALSE(mon::dcd_translated_ok());
    q4::put_hw(&b.pcb()->code_base, q4test::frame_bed::fid(0));
    b.m->basic_dispatch = 0;
    r_lock_bropc(&v);
    EXPECT_FALSE(mon::dcd_translated_ok());
    // Another frame is no standard table.
    b.m->basic_dispatch = 0x1234000;
    v.r11 = b.h[3].buffer;
    r_lock_bropc(&v);
    EXPECT_FALSE(mon::dcd_translated_ok());
}

}  // namespace
