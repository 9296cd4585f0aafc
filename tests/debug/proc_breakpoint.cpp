// A breakpoint of the system debugger stops a process running virtual code and resumes it: the
// debugger, on a pty the test drives, plants the trap in a code frame; the process runs, meets the
// trap, the debugger opens with "<BPT>", the entry number and the registers; after "g" the process
// goes on with the instruction that was under the trap and ends normally. The code on disk is never
// the trap: the planted frame's buffer is held from the writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/machine/test_machine.h"
#include "machine_guard.h"
#include "debug/sdb.h"
#include "monitor/vasm.h"
#include "monitor/vprog.h"
#include "sdb_rig.h"
#include "q4/pinfo.h"
#include "vmhost/vmhost.h"

extern "C" int sigmon(int code, void* regs, int zero, int word1, int word2);

using namespace q4test;

namespace {

constexpr int kHalt = 155, kCount = 157;
constexpr int kSigBreakpoint = -2;   // the code the host's handler posts for a trap in virtual code
constexpr uint32_t kMode = 6;        // the code frame a fresh start runs

void hook_count(vregs*) { g_res->v[5]++; }

// The host's handler in small: the trap goes to the monitor's signal door with the context.
void on_trap(int, siginfo_t*, void* ctx) {
    sigmon(kSigBreakpoint, static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs, 0, 0, 0);
}

TEST(SystemDebuggerBreakpoint, StopsTheProcessAndResumesIt) {
    frame_machine mc;
    ASSERT_TRUE(create(mc, 32, 400));
    machine_guard g{mc};
    uint8_t f[4096];
    make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
    write_frame(mc, kPcb0, f);
    vprog p;
    vasm::op_r(p.c, kCount, 8);
    const int second = p.c.pos;   // the trap goes on the second count
    vasm::op_r(p.c, kCount, 8);
    vasm::op_r(p.c, kHalt, 8, 7);
    write_frame(mc, kCodeBase + kMode, p.f);

    int master = -1, slave = -1;
    ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    const std::string origin = "bo" + std::to_string(kCodeBase + kMode) + ",0\r";
    const std::string plant = "bao" + std::to_string(second) + "\r";

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(60);
        close(master);
        enter(mc, 0);
        pinfo.flags |= OPT_DEBUGGER;
        sdb_install();
        gmpcb.ftty[0] = slave;
        gmpcb.ftty[1] = slave;
        struct sigaction a{};
        a.sa_sigaction = on_trap;
        a.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &a, nullptr);
        mon_set_branch(kHalt, hook_halt);
        mon_set_branch(kCount, hook_count);
        sdb_enter(0);          // the breakpoint is planted here, before the process runs
        mc.res->v[2] = mon_run();
        _exit(0);
    }
    close(slave);
    std::string all;
    ASSERT_NE(std::string::npos, read_until(master, "\r\nB!", &all).find("<BRK>")) << all;
    auto type = [&](const std::string& s) { ASSERT_EQ(ssize_t(s.size()), write(master, s.data(), s.size())); };
    type(origin);
    read_until(master, "\r\nB!", &all);
    type(plant);
    const std::string planted = read_until(master, "\r\nB!", &all);
    char want[32];
    std::snprintf(want, sizeof want, "+\n\r00:%08X.%04X", kCodeBase + kMode, second);
    EXPECT_NE(std::string::npos, planted.find(want)) << planted;
    {
        buffer_header* h = resident(mc, kCodeBase + kMode);
        ASSERT_NE(nullptr, h);
        EXPECT_TRUE(h->lockf & q4::kLockWriteHold) << "the planted buffer is held from the writers";
    }
    type("g\r");
    // The process runs, meets the trap and stops in the debugger with the entry number.
    const std::string hit = read_until(master, "\r\nI!", &all);
    EXPECT_NE(std::string::npos, hit.find("<BPT> 00")) << all;
    EXPECT_EQ(1, mc.res->v[5]) << "the first count ran, the second waits under the trap";
    type("bl\r");
    EXPECT_NE(std::string::npos, read_until(master, "\r\nI!", &all).find("00:\n\r01:")) << all;
    type("g\r");
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << all;
    EXPECT_EQ(2, mc.res->v[5]) << "the instruction under the trap ran after the resume";
    EXPECT_EQ(7, mc.res->v[2]);
    // Neither the buffer nor the disk holds the trap, and the hold is gone.
    uint8_t disk[4096];
    read_frame(mc, kCodeBase + kMode, disk);
    EXPECT_EQ(0, std::memcmp(disk, p.f, 4000));
    if (buffer_header* h = resident(mc, kCodeBase + kMode)) {
        EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(h->buffer), p.f, 4000));
        EXPECT_FALSE(h->lockf & q4::kLockWriteHold);
    }
    close(master);
}

}  // namespace
