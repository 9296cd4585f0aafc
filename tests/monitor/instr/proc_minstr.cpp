// Instructions of the virtual code run through the real entry path: delimiter scans and moves across
// frames faulted in from disk and linked on disk, and set_pcb's refusal of FIDs the disks do not hold.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/hwswap.h"
#include "q4/pcb.h"

using namespace q4test;

namespace {

constexpr int kHalt = 155, kShow = 157;
constexpr int kSidFd = 42, kSidcFd = 54, kMiidFd = 78, kSetPcb = 137, kIncR = 20, kLadxRr = 203;
constexpr int kSetup0f = 123, kSetup0m = 196, kResident = 156;
constexpr uint32_t kData = 50;   // a chain of data frames 50 -> 51 -> 52; 60 a destination

// Records R4 and R5 (FID of the buffer and displacement) and PCB 10's abort code and count word.
void hook_show(vregs*) {
    for (int n : {4, 5}) {
        addr_reg* a = mon::reg(n);
        g_res->v[40 + 2 * n] = (a->flags & q4::kRegAttached) ? q4::get_hw(&mon::hdr(a->header)->fid) : 0;
        g_res->v[41 + 2 * n] = int64_t(a->addr & 0xFFF);
    }
    uint16_t cnt;
    std::memcpy(&cnt, reinterpret_cast<uint8_t*>(mon::pcb()) + 0x0E, 2);
    g_res->v[20] = cnt;
    g_res->v[21] = q4::get_hw(&mon::own_pib()->pcb_fid);
}

// Records which of the frames g_first .. g_first + 3 are in the pool (v[60..63]) and R4's first byte
// (v[59]).
uint32_t g_first = kData;
void hook_resident(vregs*) {
    for (uint32_t i = 0; i < 4; ++i) {
        buffer_header* h = mon::hash_lookup(g_first + i);
        g_res->v[60 + i] = h != nullptr;
        if (h) mon::use_add(h, -1);
    }
    addr_reg* a = mon::reg(4);
    g_res->v[59] = (a->flags & q4::kRegAttached) ? *reinterpret_cast<const uint8_t*>(a->addr) : -1;
}

struct prog {
    uint8_t f[4096] = {};
    vasm::code c;
    prog() { c.buf = f; }
};

class MonitorInstrBench : public ::testing::Test {
protected:
    frame_machine mc;
    int blkio = 1;
    void SetUp() override { ASSERT_TRUE(create(mc, 32, 400)); }
    void TearDown() override { destroy(mc); }
    void pcb(uint32_t fid, void (*edit)(PCB*)) {
        uint8_t f[4096];
        make_pcb(f, fid, kCodeBase, kDbgPcb, kCtxFrame);
        if (edit) edit(reinterpret_cast<PCB*>(f));
        write_frame(mc, fid, f);
    }
    void put(int mode, prog& p) { write_frame(mc, kCodeBase + uint32_t(mode), p.f); }
    int run() {
        return in_child([&] {
            enter(mc, 0);
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kShow, hook_show);
            mon_set_branch(kResident, hook_resident);
            mon::mcb()->blkio = uint16_t(blkio);
            mc.res->v[2] = mon_run();
            return 0;
        });
    }
    // An instruction issued until it completes: the jump after the call leads back to its start.
    // Frames 50 and 51 full of 'a', 52 starting "xy" mark "z" mark, linked on disk.
    void chain() {
        uint8_t f[4096] = {};
        std::memset(f, 'a', 4000);
        write_frame(mc, kData, f);
        write_frame(mc, kData + 1, f);
        std::memset(f, 0, 4000);
        std::memcpy(f, "xy\xFE" "z\xFE", 5);
        write_frame(mc, kData + 2, f);
        link_frames(mc, kData, kData + 1);
        link_frames(mc, kData + 1, kData + 2);
    }
    // set_pcb with the FID in the operand: the result of the run and the PIB's PCB FID at its end.
    void set_pcb_run(uint32_t fid) {
        static uint32_t s_fid;
        s_fid = fid;
        pcb(kPcb0, [](PCB* pc) { q4::put_hw(&pc->acc_lo, s_fid); });
        pcb(kDbgPcb, [](PCB* pc) {
            pc->slot[1].disp = 0;
            q4::put_hw(&pc->slot[1].fid, kCodeBase + 7);
        });
        prog p6;
        vasm::op_r(p6.c, kSetPcb, 8, 0xFFFF);
        vasm::op_r(p6.c, kShow, 8);
        vasm::op_r(p6.c, kHalt, 8, 5);
        put(6, p6);
        prog p7;
        vasm::op_r(p7.c, kShow, 8);
        vasm::op_r(p7.c, kHalt, 8, 3);
        put(7, p7);
        ASSERT_EQ(0, run());
    }
    // Runs setup_program(slot) for the FID kept at displacement 8 of frame 60 (R5 on it, R4 set up).
    void run_setup(int slot, uint32_t fid);
    static void issue(vasm::code& c, int slot, int d, int s) {
        const int start = c.pos;
        vasm::op_rr(c, slot, d, s);
        vasm::jmp8(c, start);
    }
};

void place(PCB* pc, int n, uint32_t fid, int16_t disp) {
    q4::put_hw(&pc->slot[n].fid, fid);
    pc->slot[n].disp = disp;
    pc->slot[n].flags = 0;
}

TEST_F(MonitorInstrBench, CountedScanAcrossLinkedFramesOnDisk) {
    chain();
    pcb(kPcb0, [](PCB* pc) {
        place(pc, 4, kData, 3000);
        place(pc, 5, 60, -1);
        pc->slot[5].flags = q4::kSlotBefore;
        const uint16_t count = 6000;
        std::memcpy(reinterpret_cast<uint8_t*>(pc) + 0x0E, &count, 2);
    });
    prog p;
    issue(p.c, kSidcFd, 8, 4);           // R4 onto the first mark of frame 52
    vasm::op_r(p.c, kShow, 8);
    vasm::op_r(p.c, kHalt, 8, 1);
    put(6, p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(kData + 2, mc.res->v[48]);
    EXPECT_EQ(2, mc.res->v[49]);
    EXPECT_EQ(6000 - (999 + 4000 + 3), mc.res->v[20]);
}

// A move from frame 51's last 5 bytes into frame 60: the source links once, stop on the mark.
TEST_F(MonitorInstrBench, MoveThenScanAcrossLinkedFramesOnDisk) {
    chain();
    pcb(kPcb0, [](PCB* pc) {
        place(pc, 4, kData + 1, 3994);
        place(pc, 5, 60, -1);
        pc->slot[5].flags = q4::kSlotBefore;
    });
    prog q;
    issue(q.c, kMiidFd, 5, 4);
    issue(q.c, kSidFd, 8, 4);            // then a scan on to the next mark
    vasm::op_r(q.c, kShow, 8);
    vasm::op_r(q.c, kHalt, 8, 2);
    put(6, q);
    ASSERT_EQ(0, run());
    EXPECT_EQ(2, mc.res->v[2]);
    EXPECT_EQ(kData + 2, mc.res->v[48]);
    EXPECT_EQ(4, mc.res->v[49]);
    EXPECT_EQ(60, mc.res->v[50]);
    EXPECT_EQ(7, mc.res->v[51]);
}

// FID 0 (and one beyond the disks) is abort 8: the process goes to its debugger PCB.
TEST_F(MonitorInstrBench, SetPcbRefusesFidZero) {
    set_pcb_run(0);
    EXPECT_EQ(3, mc.res->v[2]);
    EXPECT_EQ(kDbgPcb, mc.res->v[21]);
}

TEST_F(MonitorInstrBench, SetPcbRefusesAFidBeyondTheDisks) {
    set_pcb_run(100000);
    EXPECT_EQ(3, mc.res->v[2]);
    EXPECT_EQ(kDbgPcb, mc.res->v[21]);
}

// The own PCB again: the process is dispatched anew and goes on after the instruction.
TEST_F(MonitorInstrBench, SetPcbGoesOnAfterTheInstruction) {
    set_pcb_run(kPcb0);
    EXPECT_EQ(5, mc.res->v[2]);
    EXPECT_EQ(kPcb0, mc.res->v[21]);
}

// The distance from frame 50's byte 3990 to frame 52's byte 5, one frame per issue through the
// branch table, frames faulted in from disk: 15 + 4000.
TEST_F(MonitorInstrBench, DistanceAcrossLinkedFramesOnDisk) {
    chain();
    pcb(kPcb0, [](PCB* pc) {
        place(pc, 4, kData, 3990);
        place(pc, 5, kData + 2, 5);
    });
    prog p;
    issue(p.c, kLadxRr, 5, 4);
    vasm::op_r(p.c, kShow, 8);
    vasm::op_r(p.c, kHalt, 8, 1);
    put(6, p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(4015, mc.res->v[20]);
    EXPECT_EQ(kData + 2, mc.res->v[48]);
    EXPECT_EQ(3990, mc.res->v[49]);
}

// A step off the last byte of a chain is the end-of-chain abort: the process goes to its debugger.
TEST_F(MonitorInstrBench, StepOffTheEndOfAChainAborts) {
    chain();
    pcb(kPcb0, [](PCB* pc) { place(pc, 4, kData + 2, 0xF9E); });
    pcb(kDbgPcb, [](PCB* pc) {
        pc->slot[1].disp = 0;
        q4::put_hw(&pc->slot[1].fid, kCodeBase + 7);
    });
    prog p6;
    vasm::op_r(p6.c, kIncR, 4);
    vasm::op_r(p6.c, kIncR, 4);
    vasm::op_r(p6.c, kHalt, 8, 5);
    put(6, p6);
    prog p7;
    vasm::op_r(p7.c, kShow, 8);
    vasm::op_r(p7.c, kHalt, 8, 3);
    put(7, p7);
    ASSERT_EQ(0, run());
    EXPECT_EQ(3, mc.res->v[2]);
    EXPECT_EQ(kDbgPcb, mc.res->v[21]);
}

// Frame set-up from a FID in R5's frame: setup0f reads nothing from disk, setup0m reads ahead.
void setup_program(prog& p, int slot) {
    vasm::begin(p.c);
    vasm::lea_areg(p.c, 8, 5);
    vasm::lea_areg(p.c, 9, 4);
    vasm::mov_edx(p.c, 0);
    static uint32_t no_count = 0;   // read ahead the machine's block-read count
    const uint64_t at = reinterpret_cast<uint64_t>(&no_count);
    vasm::byte(p.c, 0x49);          // mov r11, imm64
    vasm::byte(p.c, 0xBB);
    vasm::dword(p.c, uint32_t(at));
    vasm::dword(p.c, uint32_t(at >> 32));
    vasm::mcall(p.c, slot);
    vasm::op_r(p.c, kResident, 8);
    vasm::op_r(p.c, kShow, 8);
    vasm::op_r(p.c, kHalt, 8, 1);
}

void MonitorInstrBench::run_setup(int slot, uint32_t fid) {
    uint8_t f[4096] = {};
    q4::put_hw(f + 8, fid);
    write_frame(mc, 60, f);
    pcb(kPcb0, [](PCB* pc) {
        place(pc, 5, 60, 8);
        place(pc, 4, 60, 0);
    });
    prog p;
    setup_program(p, slot);
    put(6, p);
    ASSERT_EQ(0, run());
}

TEST_F(MonitorInstrBench, SetupForOverwriteReadsNothingFromDisk) {
    chain();
    run_setup(kSetup0f, kData + 1);
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(kData + 1, mc.res->v[48]);
    EXPECT_EQ(0, mc.res->v[49]);
    EXPECT_EQ(0, mc.res->v[59]);   // not the 'a' on disk
    EXPECT_EQ(1, mc.res->v[61]);
}

TEST_F(MonitorInstrBench, SetupWithReadAheadBringsInTheFollowingFrames) {
    chain();
    blkio = 3;
    run_setup(kSetup0m, kData);
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(kData, mc.res->v[48]);
    EXPECT_EQ('a', mc.res->v[59]);
    EXPECT_EQ(1, mc.res->v[60]);
    EXPECT_EQ(1, mc.res->v[61]);
    EXPECT_EQ(1, mc.res->v[62]);
    EXPECT_EQ(0, mc.res->v[63]);   // three frames: the block-read count
}

// The transfer stops at the disk's last FID (400 here): the frames before it come in, in one read,
// and the frames' contents are those on disk.
TEST_F(MonitorInstrBench, ReadAheadStopsAtTheDisksEnd) {
    uint8_t f[4096] = {};
    for (uint32_t fid = 397; fid <= 400; ++fid) {
        std::memset(f, int('a' + (fid - 397)), 4000);
        write_frame(mc, fid, f);
    }
    blkio = 8;
    g_first = 398;
    run_setup(kSetup0m, 398);
    g_first = kData;
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(398, mc.res->v[48]);
    EXPECT_EQ('b', mc.res->v[59]);
    EXPECT_EQ(1, mc.res->v[60]);
    EXPECT_EQ(1, mc.res->v[61]);
    EXPECT_EQ(1, mc.res->v[62]);
    EXPECT_EQ(0, mc.res->v[63]);   // beyond the disk
}

// With a block-read count of 1 nothing is read ahead: only the frame itself comes in.
TEST_F(MonitorInstrBench, ReadAheadOfOneFrameIsAnOrdinaryAttach) {
    chain();
    blkio = 1;
    run_setup(kSetup0m, kData);
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ('a', mc.res->v[59]);
    EXPECT_EQ(1, mc.res->v[60]);
    EXPECT_EQ(0, mc.res->v[61]);
}

// A delimiter count that meets a higher mark on the first byte of the next frame of a chain on disk
// stops on the last byte of the frame before it, with the delimiters still wanted left in the count.
TEST_F(MonitorInstrBench, DelimiterCountStopsOnTheByteBeforeAMarkStartingTheNextFrame) {
    constexpr int kCsicd = 112, kSicd = 111;
    uint8_t f[4096] = {};
    std::memset(f, 'a', 4000);
    write_frame(mc, 53, f);
    std::memset(f, 0, 4000);
    std::memcpy(f, "\xFE" "b\xFD", 3);
    write_frame(mc, 54, f);
    link_frames(mc, 53, 54);
    for (int slot : {kCsicd, kSicd}) {
        pcb(kPcb0, [](PCB* pc) {
            place(pc, 4, 53, 3990);
            const uint16_t count = 3;
            std::memcpy(reinterpret_cast<uint8_t*>(pc) + 0x0E, &count, 2);
        });
        // The register counted is r9's, with the delimiter 0xFD in dl; issued until it completes.
        prog q;
        const int start = q.c.pos;
        vasm::op_r(q.c, slot, 4, 0xFD);
        vasm::jmp8(q.c, start);
        vasm::op_r(q.c, kShow, 8);
        vasm::op_r(q.c, kHalt, 8, 1);
        put(6, q);
        ASSERT_EQ(0, run());
        EXPECT_EQ(1, mc.res->v[2]) << slot;
        EXPECT_EQ(53, mc.res->v[48]) << slot;
        EXPECT_EQ(3999, mc.res->v[49]) << slot;
        EXPECT_EQ(3, mc.res->v[20]) << slot;
    }
}

}  // namespace
