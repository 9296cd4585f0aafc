// The tape device call as virtual code makes it (device-call slot 3 through mcal_c), run by the
// dispatcher of a small machine: an unknown call byte or device type aborts with code 7 and reaches
// the debugger PCB; a status call on a file tape opens the unit and goes on.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/tape/tape.h"
#include "monitor/vasm.h"
#include "q4/einfo.h"

using namespace q4test;

namespace {

constexpr int kHalt = 155, kReport = 157;
constexpr int kReqDisp = 0x800, kDataDisp = 0x900;

// PCB 10's abort code into v[6]; the unit's descriptor into v[7].
void hook_report(vregs*) {
    buffer_header* h = mon::hash_lookup(kPcb0);
    if (h) {
        g_res->v[6] = reinterpret_cast<PCB*>(h->buffer)->abort_code;
        mon::use_add(h, -1);
    }
    const tape_cb* t = tape::unit_at(0);
    g_res->v[7] = t ? t->fd : -1;
}

struct prog {
    uint8_t f[4096] = {};
    vasm::code c;
    prog() { c.buf = f; }
};

void halt_with(vasm::code& c, uint32_t v) { vasm::op_r(c, kHalt, 8, v); }

class TapeDeviceCall : public ::testing::Test {
public:
    frame_machine mc;
    std::string tape_file;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 32, 400));
        tape_file = mc.dir + "tape";
        close(open(tape_file.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    void TearDown() override { destroy(mc); }

    // Runs a program whose device call names a request of device type dev with call byte `call`;
    // returns the monitor's result (3 after the debugger PCB's report, 99 when the program went on).
    int64_t run_call(int dev, uint8_t call) {
        uint8_t f[4096];
        make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
        PCB* pc = reinterpret_cast<PCB*>(f);
        pc->slot[2].disp = kReqDisp;
        pc->slot[3].disp = kDataDisp;
        tape_req* rq = reinterpret_cast<tape_req*>(f + kReqDisp);
        rq->op = tape::OP_STAT;
        rq->dev = uint8_t(dev);
        write_frame(mc, kPcb0, f);
        make_pcb(f, kDbgPcb, kCodeBase, kDbgPcb, kCtxFrame);
        q4::put_hw(&pc->slot[1].fid, kCodeBase + 7);
        pc->slot[1].disp = 0;
        write_frame(mc, kDbgPcb, f);
        prog p6, p7;
        vasm::op_rr(p6.c, vcode::kSlotMcalC, 2, 3, call);
        vasm::op_r(p6.c, kReport, 8);
        halt_with(p6.c, 99);
        write_frame(mc, kCodeBase + 6, p6.f);
        vasm::op_r(p7.c, kReport, 8);
        halt_with(p7.c, 3);
        write_frame(mc, kCodeBase + 7, p7.f);
        mc.res->v[2] = mc.res->v[6] = mc.res->v[7] = -1;
        const std::string name = tape_file;
        EXPECT_EQ(0, in_child([&] {
            enter(mc, 0);
            // One file-tape unit, in this process's view of the machine.
            static tape_cb tcbs[1];
            static tape_entry cfg[1];
            static char path[64];
            std::snprintf(path, sizeof path, "%s", name.c_str());
            cfg[0] = tape_entry{path, 512, tape::T_FILE, 5, nullptr};
            mc.m->device_table = reinterpret_cast<uint64_t>(tcbs);
            mc.m->tape_table = reinterpret_cast<uint64_t>(cfg);
            mc.m->ntapes = 1;
            tape::tcb_init();
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kReport, hook_report);
            mc.res->v[2] = mon_run();
            return 0;
        }));
        return mc.res->v[2];
    }
};

TEST_F(TapeDeviceCall, UnknownDeviceTypesAndCallBytesAbortWithCode7) {
    struct { int dev; uint8_t call; } cases[] = {{1, 0x31}, {9, 0x31}, {15, 0x30}, {0, 0x32}};
    for (auto& c : cases) {
        EXPECT_EQ(3, run_call(c.dev, c.call)) << c.dev << " " << int(c.call);
        EXPECT_EQ(7, mc.res->v[6]) << c.dev << " " << int(c.call);
    }
}

TEST_F(TapeDeviceCall, StatusCallOnAFileTapeOpensTheUnit) {
    EXPECT_EQ(99, run_call(tape::T_FILE, tape::kCallStatus));
    EXPECT_GT(mc.res->v[7], 0);
}

}  // namespace
