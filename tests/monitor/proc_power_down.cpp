// The power-down reached from virtual code through its branch slot, on a machine whose signaler has
// died: the process logs that it stops alone, ends the machine's other processes itself, writes the
// pool back and halts; it never comes back to the code that called it.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "q4/errlog_rec.h"
#include "vprog.h"

using namespace q4test;

namespace {

constexpr int kHalt = 155, kPowerDown = 170;
constexpr uint32_t kData = 50;
constexpr int kLogAt = 30;   // the codes the process logged: v[29] counts them, v[30] on

void record_log(int code, int, const void*) {
    const int64_t n = g_res->v[kLogAt - 1]++;
    if (n < 16) g_res->v[kLogAt + n] = code;
}

bool logged(const results* r, int code) {
    for (int64_t i = 0; i < r->v[kLogAt - 1] && i < 16; ++i)
        if (r->v[kLogAt + i] == code) return true;
    return false;
}

TEST(PowerDown, FromVirtualCodeWithADeadSignalerItEndsTheOthersWritesThePoolBackAndHalts) {
    frame_machine mc;
    ASSERT_TRUE(create(mc, 16, 200));
    uint8_t f[4096] = {};
    write_frame(mc, kData, f);
    make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
    write_frame(mc, kPcb0, f);
    vprog p;
    vasm::op_r(p.c, kPowerDown, 8);
    vasm::op_r(p.c, kHalt, 8, 99);   // reached only if the power-down came back
    write_frame(mc, kCodeBase + 6, p.f);

    // The signaler's queue is there, its process is not.
    mc.m->sig_qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(mc.m->sig_qid, 0);
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    mc.m->signaler_pid = dead;
    // Another process of the machine, on line 2.
    std::fflush(nullptr);
    const pid_t other = fork();
    if (other == 0) {
        alarm(60);
        for (;;) pause();
    }
    PIB* t = reinterpret_cast<PIB*>(mc.m->pib_table);
    t[2].pnum = 3;
    t[2].pid = other;
    t[2].status = q4::kPibMayRun;

    const int rc = in_child([&] {
        enter(mc, 0);
        mon_set_branch(kHalt, hook_halt);
        mon_up.logperr = record_log;
        int e = 0;
        buffer_header* h = mon::read_in(kData, &e);
        if (!h) return 10;
        std::memcpy(mon::buf_of(h), "changed", 7);
        h->modified = 1;
        mon::use_add(h, -1);
        mc.res->v[2] = mon_run();
        mc.res->v[3] = gmpcb.halt_code;
        mc.res->v[4] = t[0].pid;
        return 0;
    });
    int st = 0;
    const bool ended = waitpid(other, &st, WNOHANG) == other;
    if (!ended) {
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }
    msgctl(mc.m->sig_qid, IPC_RMID, nullptr);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, mc.res->v[1]) << "the power-down came back to its caller";
    EXPECT_EQ(-1013, mc.res->v[2]) << "the process ends through the halt";
    EXPECT_EQ(0, mc.res->v[3]);
    EXPECT_EQ(0, mc.res->v[4]) << "its line's pid is cleared";
    EXPECT_TRUE(logged(mc.res, q4::kLogPowerDownAlone)) << "the stop without a signaler is logged";
    EXPECT_TRUE(ended && WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "the other process was ended";
    read_frame(mc, kData, f);
    EXPECT_EQ(0, std::memcmp(f, "changed", 7)) << "the pool is written back";
    destroy(mc);
}

}  // namespace
