// The gate: connect, function calls into registered routines and disconnect, in one process.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/gate/gate.h"
#include "monitor/gate/gate_calls.h"
#include "monitor/gate/gate_codes.h"
#include "monitor/gate/vroutine.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/vasm.h"
#include "monitor/vcode.h"
#include "q4/buffer.h"
#include "q4/cp_context.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "monitor/vprog.h"

using namespace q4test;

namespace {

constexpr uint32_t kStubMode = 9;
// The functions the test's routines stand in for (any function of the gate-code table will do):
// "routine9" serves function 0x31, "routine10" function 0x32.
constexpr int kFuncA = (gate::SOUNDEX >> 8) & 0xFF, kFuncB = (gate::SORT >> 8) & 0xFF;
static_assert(kFuncA == 0x31 && kFuncB == 0x32);

// Routine of function 9: keeps what arrived and answers -22.
int routine9(const uint64_t* args, int count, int op) {
    g_res->v[20] = count;
    g_res->v[21] = op;
    for (int i = 0; i < 16; ++i) g_res->v[22 + i] = int64_t(args[i]);
    g_res->v[40]++;
    return -22;
}

// Routine of function 10: a nested gate call on a second context frame (another program level).
int routine10(const uint64_t* args, int count, int op) {
    PCB* pc = mon::pcb();
    const uint32_t saved = pc->ctx_fid;
    q4::put_hw(&pc->ctx_fid, kCtxFrame + 1);
    void* inner = nullptr;
    uint64_t rec[3] = {};
    int r = tesk(&inner, 0x02000000, uint64_t(2), rec);
    if (r == 0) r = tesk(inner, 0x01013100, 1);
    pc->ctx_fid = saved;
    g_res->v[43] = int64_t(gmpcb.stack_base);
    return r + 100;
}

int routine_disconnect(const uint64_t* args, int count, int op) {
    g_res->v[41] = op;
    g_res->v[42] = int64_t(args[0]);
    return 5;
}

class MonitorGate : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 16, 300));
        uint8_t f[4096];
        make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
        write_frame(mc, kPcb0, f);
        // Entry table: every function number at the stub, except 200 (no entry).
        write_gate_code(mc, kStubMode, 200);
    }
    void TearDown() override { destroy(mc); }

    // The process as the host-program interface finds it: in the monitor with its PCB attached and
    // the virtual code suspended on a stack of its own.
    static void become_process(frame_machine& mc, bool ctx_resident) {
        enter(mc, 0);
        gmpcb.pmode = 0;
        int rc;
        buffer_header* h = mon::read_in(kPcb0, &rc);   // resident first: attach_r0 would fault it in
        if (h) mon::use_add(h, -1);
        mon::attach_r0();
        if (ctx_resident) {
            for (uint32_t f : {kCtxFrame, kCtxFrame + 1}) {
                h = mon::read_in(f, &rc);
                if (h) mon::use_add(h, -1);
            }
        }
        static uint8_t* stack = static_cast<uint8_t*>(std::aligned_alloc(16, 1 << 16));
        gmpcb.stack_base = reinterpret_cast<uint64_t>(stack + (1 << 16) - 64);
        vroutine_register(kFuncA, -1, routine9);
        vroutine_register(kFuncB, -1, routine10);
        vroutine_register(1, -1, routine_disconnect);
    }
};

TEST_F(MonitorGate, ConnectCallDisconnect) {
    int rc = in_child([&] {
        become_process(mc, true);
        results* r = mc.res;
        void* ctx = nullptr;
        uint64_t rec[3] = {0x1111, 0x2222, 0x3333};
        r->v[0] = tesk(&ctx, 0x02000000, uint64_t(7), rec);
        if (!ctx) return 1;
        cp_context* cc = static_cast<cp_context*>(ctx);
        r->v[1] = cc->seq;
        r->v[2] = cc->rec[2];
        // Nine arguments: four in registers, five on the stack.
        r->v[3] = tesk(ctx, 0x09013101, 101, 102, 103, 104, 105, 106, 107, 108, 109);
        r->v[4] = __incrun;
        // Count 0 still fills slot 0.
        r->v[5] = tesk(ctx, 0x00013103, 77);
        r->v[6] = r->v[20];
        r->v[7] = r->v[22];
        r->v[8] = r->v[21];
        // No routine for function 12, no entry for function 200, a count above 16: errors, the
        // session goes on.
        const int64_t before = r->v[40];
        r->v[9] = tesk(ctx, 0x01010C00, 1);
        r->v[10] = tesk(ctx, 0x0101C800, 1);
        r->v[11] = tesk(ctx, 0x11013101, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);
        r->v[12] = r->v[40] - before;
        r->v[13] = tesk(ctx, 0x01013102, 55);
        // Disconnect resumes the suspended virtual code, which answers through the resume service.
        r->v[14] = tesk(ctx, 0x01000101, 0);
        r->v[15] = cc->seq;
        void* ctx2 = nullptr;
        r->v[16] = tesk(&ctx2, 0x02000000, uint64_t(8), rec);
        r->v[17] = q4::get_hw(&static_cast<cp_context*>(ctx2)->seq) > q4::get_hw(&r->v[1]) ? 1 : 0;
        r->v[18] = ctx2 == ctx;
        return 0;
    });
    ASSERT_EQ(0, rc);
    results* r = mc.res;
    EXPECT_EQ(0, r->v[0]);
    EXPECT_NE(0, r->v[1]);
    EXPECT_EQ(0x3333, r->v[2]);
    EXPECT_EQ(-22, r->v[3]);
    EXPECT_EQ(1, r->v[4]);
    EXPECT_EQ(-22, r->v[5]);
    EXPECT_EQ(0, r->v[6]);       // count 0 arrives as 0
    EXPECT_EQ(77, r->v[7]);      // and slot 0 holds the third argument
    EXPECT_EQ(3, r->v[8]);
    EXPECT_EQ(kVRoutineNone, r->v[9]);
    EXPECT_EQ(kVRoutineNone, r->v[10]);
    EXPECT_EQ(kVRoutineNone, r->v[11]);
    EXPECT_EQ(0, r->v[12]);      // none of them reached routine 9
    EXPECT_EQ(-22, r->v[13]);
    EXPECT_EQ(5, r->v[14]);
    EXPECT_EQ(0, r->v[15]);
    EXPECT_EQ(0, r->v[16]);
    EXPECT_EQ(1, r->v[17]);
    EXPECT_EQ(1, r->v[18]);
    EXPECT_EQ(1, r->v[41]);      // the disconnect's operation and value
    EXPECT_EQ(0, r->v[42]);
}

TEST_F(MonitorGate, NestedCallOnAnotherLevelAndStackBaseGivenBack) {
    int rc = in_child([&] {
        become_process(mc, true);
        const uint64_t base = gmpcb.stack_base;
        void* ctx = nullptr;
        uint64_t rec[3] = {};
        if (tesk(&ctx, 0x02000000, uint64_t(0), rec) != 0) return 1;
        mc.res->v[0] = tesk(ctx, 0x01013200, 1);
        mc.res->v[1] = gmpcb.stack_base == base;
        // A connect after calls still records the suspended code's stack, so a disconnect resumes it.
        void* again = nullptr;
        if (tesk(&again, 0x02000000, uint64_t(0), rec) != 0) return 2;
        mc.res->v[2] = static_cast<cp_context*>(again)->susp_sp == base;
        mc.res->v[3] = tesk(again, 0x01000100, 0);
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ(78, mc.res->v[0]);    // the inner call's -22, plus 100 from the outer routine
    EXPECT_EQ(1, mc.res->v[1]);
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(5, mc.res->v[3]);
    EXPECT_NE(0, mc.res->v[43]);
}

TEST_F(MonitorGate, ArgumentsArriveExactlyAsPassed) {
    int rc = in_child([&] {
        become_process(mc, true);
        void* ctx = nullptr;
        uint64_t rec[3] = {};
        if (tesk(&ctx, 0x02000000, uint64_t(0), rec) != 0) return 1;
        char s[] = "x";
        mc.res->v[0] = tesk(ctx, 0x09013105, int64_t(-1), uint64_t(0xFFFFFFFF00000000ull), s, 4, 5, 6, 7, 8, uint64_t(0x8000000000000001ull));
        return 0;
    });
    ASSERT_EQ(0, rc);
    results* r = mc.res;
    EXPECT_EQ(-22, r->v[0]);
    EXPECT_EQ(9, r->v[20]);
    EXPECT_EQ(5, r->v[21]);
    EXPECT_EQ(-1, r->v[22]);
    EXPECT_EQ(int64_t(0xFFFFFFFF00000000ull), r->v[23]);
    EXPECT_NE(0, r->v[24]);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(i + 1, r->v[22 + i]);
    EXPECT_EQ(int64_t(0x8000000000000001ull), r->v[30]);
}

TEST_F(MonitorGate, ConnectFailsWhenContextFrameNotResident) {
    int rc = in_child([&] {
        become_process(mc, false);
        void* ctx = reinterpret_cast<void*>(0x1234);
        uint64_t rec[3] = {};
        mc.res->v[0] = tesk(&ctx, 0x02000000, uint64_t(1), rec);
        mc.res->v[1] = ctx == reinterpret_cast<void*>(0x1234);
        mc.res->v[2] = mon::hash_lookup(kCtxFrame) != nullptr;   // not read in
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ(-2, mc.res->v[0]);
    EXPECT_EQ(1, mc.res->v[1]);
    EXPECT_EQ(0, mc.res->v[2]);
}

TEST_F(MonitorGate, ConnectFailsWhenEntryTableUnreadable) {
    uint8_t f[4096];
    make_pcb(f, kPcb0, 1000, kDbgPcb, kCtxFrame);   // entry table FID 1005: on no disk
    write_frame(mc, kPcb0, f);
    int rc = in_child([&] {
        become_process(mc, true);
        void* ctx = nullptr;
        uint64_t rec[3] = {};
        mc.res->v[0] = tesk(&ctx, 0x02000000, uint64_t(1), rec);
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ(-1, mc.res->v[0]);
}

// The resume through the monitor's host-function table (table 1, slot 8) instead of the resume
// service: each call of the native caller gets its routine's answer, and the next call continues the
// virtual code after that host call, through a disconnect.
TEST_F(MonitorGate, TheResumeSlotOfTheHostTableAnswersTheNativeCaller) {
    constexpr uint32_t kHostMode = 11, kHeaders = 60;
    constexpr int kSvcHostCall = 41;
    write_gate_code(mc, kHostMode);
    vprog stub;
    const int top = stub.c.pos;
    vasm::mov_edi(stub.c, 0);
    vasm::import_call(stub.c, vcode::kImportVRoutine);
    vasm::begin(stub.c);
    vasm::lea_areg(stub.c, 8, 3);   // the argument list (none) ends at R3
    vasm::lea_areg(stub.c, 9, 6);   // the call's header at R6, which the call moves on by 2
    vasm::mov_edx(stub.c, kSvcHostCall);
    vasm::mcall(stub.c, vcode::kSlotMcalUex);
    vasm::jmp32(stub.c, top);
    write_frame(mc, kCodeBase + kHostMode, stub.f);
    uint8_t f[4096] = {};
    for (int i = 0; i + 1 < 4000; i += 2) {
        f[i] = 0x10;       // no arguments, table 1
        f[i + 1] = 8;      // slot 8
    }
    write_frame(mc, kHeaders, f);
    make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
    place(reinterpret_cast<PCB*>(f), 3, kHeaders, 0);
    place(reinterpret_cast<PCB*>(f), 6, kHeaders, 0);
    write_frame(mc, kPcb0, f);
    const int rc = in_child([&] {
        become_process(mc, true);
        results* r = mc.res;
        void* ctx = nullptr;
        uint64_t rec[3] = {};
        if (tesk(&ctx, 0x02000000, uint64_t(1), rec) != 0 || !ctx) return 1;
        r->v[0] = tesk(ctx, 0x01013101, 11);
        r->v[1] = r->v[22];
        r->v[2] = tesk(ctx, 0x01013101, 12);
        r->v[3] = r->v[22];
        r->v[4] = tesk(ctx, 0x01000101, 0);
        r->v[5] = static_cast<cp_context*>(ctx)->seq;
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ(-22, mc.res->v[0]);
    EXPECT_EQ(11, mc.res->v[1]);
    EXPECT_EQ(-22, mc.res->v[2]) << "the second call continued the code after the first one's resume";
    EXPECT_EQ(12, mc.res->v[3]);
    EXPECT_EQ(2, mc.res->v[40]);
    EXPECT_EQ(5, mc.res->v[4]) << "the disconnect's answer";
    EXPECT_EQ(0, mc.res->v[5]);
}

}  // namespace
