// The BASIC decode loop through the real dispatcher: the abort paths of its branches and of R6
// running off the end of a chain, and the slice end, after which the dispatcher issues dcd again and
// the loop decodes on from R6.
#include <cstdint>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"

using namespace q4test;

namespace {

constexpr int kHalt = 155, kAbortSeen = 157, kSlice = 156, kDcd = 113;
constexpr uint32_t kCode = 50;   // object code: frame 50, linked to 51 only where a case asks

// On the debugger PCB: the line's PCB abort code, subcode and R6's saved position.
void hook_abort_seen(vregs*) {
    buffer_header* h = mon::hash_lookup(kPcb0);
    if (!h) return;
    const PCB* pc = reinterpret_cast<const PCB*>(mon::buf_of(h));
    g_res->v[30] = pc->abort_code;
    g_res->v[31] = pc->abort_sub;
    g_res->v[32] = q4::get_hw(&pc->slot[6].fid);
    g_res->v[33] = pc->slot[6].disp;
    g_res->v[34] = gmpcb.dsp[2] & q4::kD2Slice;
    mon::use_add(h, -1);
}

// Ends the time slice as the clock would.
void hook_slice(vregs*) { gmpcb.dsp[2] |= q4::kD2Slice; }

std::vector<uint8_t> op4(uint8_t op, int32_t v) {
    return {op, uint8_t(uint32_t(v) >> 24), uint8_t(uint32_t(v) >> 16), uint8_t(uint32_t(v) >> 8), uint8_t(v)};
}

struct prog {
    uint8_t f[4096] = {};
    vasm::code c;
    prog() { c.buf = f; }
};

struct piece {
    uint32_t fid;
    int d;
    std::vector<uint8_t> bytes;
};

class MonitorDcdBench : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override { ASSERT_TRUE(create(mc, 32, 400)); }
    void TearDown() override { destroy(mc); }

    // Object code in frames kCode (and kCode + 1), R6 before displacement r6 of kCode; the line runs
    // dcd (after ending its slice when asked), the debugger PCB records the abort and halts with 3.
    // The run's result: 3 after an abort, 5 when dcd came back to the program.
    int run(const std::vector<piece>& code, int r6, bool linked, bool slice) {
        uint8_t f[4096] = {};
        for (uint32_t fid : {kCode, kCode + 1}) {
            std::memset(f, 0, sizeof f);
            for (const piece& p : code)
                if (p.fid == fid) std::memcpy(f + p.d, p.bytes.data(), p.bytes.size());
            write_frame(mc, fid, f);
        }
        if (linked) link_frames(mc, kCode, kCode + 1);
        static int s_r6;
        s_r6 = r6;
        pcb(kPcb0, [](PCB* pc) {
            q4::put_hw(&pc->slot[6].fid, kCode);
            pc->slot[6].disp = int16_t(s_r6 - 1);
            pc->slot[6].flags = 0;
        });
        pcb(kDbgPcb, [](PCB* pc) {
            pc->slot[1].disp = 0;
            q4::put_hw(&pc->slot[1].fid, kCodeBase + 7);
        });
        prog p6;
        if (slice) vasm::op_r(p6.c, kSlice, 8);
        vasm::op_r(p6.c, kDcd, 8);
        vasm::op_r(p6.c, kHalt, 8, 5);
        write_frame(mc, kCodeBase + 6, p6.f);
        prog p7;
        vasm::op_r(p7.c, kAbortSeen, 8);
        vasm::op_r(p7.c, kHalt, 8, 3);
        write_frame(mc, kCodeBase + 7, p7.f);
        mc.res->v[2] = -1;
        const int st = in_child([&] {
            enter(mc, 0);
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kAbortSeen, hook_abort_seen);
            mon_set_branch(kSlice, hook_slice);
            mc.res->v[2] = mon_run();
            return 0;
        });
        EXPECT_EQ(0, st);
        return int(mc.res->v[2]);
    }
    void pcb(uint32_t fid, void (*edit)(PCB*)) {
        uint8_t f[4096];
        make_pcb(f, fid, kCodeBase, kDbgPcb, kCtxFrame);
        edit(reinterpret_cast<PCB*>(f));
        write_frame(mc, fid, f);
    }
};

// 5: a branch past the frame's end without a forward link; 6: before its start without a backward
// link; 8: opcodes running off the end of the last frame (its forward link is 0). R6 is the register
// named, and it stays on the opcode (or the last byte) so that a debugger sees where.
TEST_F(MonitorDcdBench, AbortsNameR6) {
    struct row {
        const char* what;
        std::vector<piece> code;
        int r6;
        int code_seen, r6_fid, r6_disp;
    } rows[] = {
        {"forward past the end", {{kCode, 3990, op4(0x06, 100)}}, 3990, 5, int(kCode), 3990},
        {"backward past the start", {{kCode, 10, op4(0x06, -200)}}, 10, 6, int(kCode), 10},
        {"off the end of the chain", {{kCode, 3995, std::vector<uint8_t>(5, 0x00)}}, 3995, 8, -1, -1},
    };
    for (const row& r : rows) {
        // A machine of its own for each row: the pool keeps the frames of the last run.
        destroy(mc);
        ASSERT_TRUE(create(mc, 32, 400));
        EXPECT_EQ(3, run(r.code, r.r6, false, false)) << r.what;
        EXPECT_EQ(r.code_seen, mc.res->v[30]) << r.what;
        EXPECT_EQ(6, mc.res->v[31]) << r.what;
        if (r.r6_fid >= 0) {
            EXPECT_EQ(r.r6_fid, mc.res->v[32]) << r.what;
            EXPECT_EQ(r.r6_disp, mc.res->v[33]) << r.what;
        }
    }
}

// With the link in place the same branch goes on in the next frame, to an abort there that shows
// where R6 went.
TEST_F(MonitorDcdBench, BranchAcrossTheLinkGoesOn) {
    EXPECT_EQ(3, run({{kCode, 3990, op4(0x06, 100)}, {kCode + 1, 92, op4(0x06, 4000)}}, 3990, true, false));
    EXPECT_EQ(5, mc.res->v[30]);
    EXPECT_EQ(int(kCode + 1), mc.res->v[32]);
    EXPECT_EQ(92, mc.res->v[33]);
}

// A branch at the slice's end gives the processor up; the dispatcher issues dcd again, which decodes
// on from the branch's target (here to an abort that shows it got there).
TEST_F(MonitorDcdBench, SliceEndYieldsAndDecodesOnFromR6) {
    const std::vector<piece> code = {{kCode, 100, op4(0x06, 20)}, {kCode, 122, op4(0x06, 5000)}};
    EXPECT_EQ(3, run(code, 100, false, true));
    EXPECT_EQ(5, mc.res->v[30]);
    EXPECT_EQ(int(kCode), mc.res->v[32]);
    EXPECT_EQ(122, mc.res->v[33]);
    EXPECT_EQ(0, mc.res->v[34]);   // the slice end was taken
}

}  // namespace
