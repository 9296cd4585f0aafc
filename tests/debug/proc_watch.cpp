// A data watch of the system debugger stops a process running virtual code when the watched bytes
// change, on a pty the test drives. The watch is asked for by the virtual code itself (service 51,
// argument 2: the bytes its register operand stands on) or typed at the debugger ("tm" on a word of
// the test's results); the program changes the watched bytes and then crosses into another code
// frame, where the watch check runs: the debugger opens with "<TRC>" and the address. After the
// watches are removed and "g", the process ends normally. A machine that does not allow the
// debugger ignores the request.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/machine/test_machine.h"
#include "debug/sdb.h"
#include "monitor/vasm.h"
#include "monitor/vprog.h"
#include "sdb_rig.h"
#include "monitor/vcode.h"
#include "q4/pcb.h"
#include "q4/pinfo.h"
#include "vmhost/vmhost.h"

using namespace q4test;

namespace {

constexpr int kHalt = 155, kCount = 157;
constexpr uint32_t kMode = 6;          // the code frame a fresh start runs
constexpr int kServiceDebug = 51;
constexpr int kPcbRequest = 0x0E, kPcbLength = 0x0C;
constexpr int8_t kAddWatch = 2;
constexpr int16_t kWatchLength = 8;

constexpr int kOperandReg = 12;        // the register the request names: it stands in the PCB frame
constexpr int16_t kOperandDisp = 0xE00;  // at a displacement nothing else uses

void hook_count(vregs*) { g_res->v[5]++; }
// Counts and changes the byte the instruction's register stands on.
void hook_poke(vregs* r) {
    g_res->v[5]++;
    ++*reinterpret_cast<uint8_t*>(reinterpret_cast<addr_reg*>(r->r9)->addr);
}

class SystemDebuggerWatch : public ::testing::Test {
protected:
    frame_machine mc;
    int master = -1, slave = -1;
    pid_t pid = -1;
    std::string all;

    // The program: (service 51 with the watched word's address,) one count, a branch into the next
    // code frame, one more count and a halt with 7.
    void SetUp() override {
        ASSERT_TRUE(create(mc, 32, 400));
        ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    void TearDown() override {
        if (pid > 0) { kill(pid, SIGKILL); waitpid(pid, nullptr, 0); }
        if (master >= 0) close(master);
        destroy(mc);
    }
    uint64_t watched() const { return uint64_t(&mc.res->v[5]); }
    bool request_ = false;
    void write_program(bool request) {
        request_ = request;
        uint8_t f[4096];
        make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
        reinterpret_cast<PCB*>(f)->slot[kOperandReg].disp = kOperandDisp;
        f[kPcbRequest] = uint8_t(kAddWatch);
        std::memcpy(f + kPcbLength, &kWatchLength, sizeof kWatchLength);
        write_frame(mc, kPcb0, f);
        vprog a, b;
        const int reg = request ? kOperandReg : 8;
        if (request) vasm::op_r(a.c, vcode::kSlotMcalUex, kOperandReg, kServiceDebug);
        vasm::op_r(a.c, kCount, reg);
        vasm::b_m(a.c, 0, int16_t(kMode + 1));
        write_frame(mc, kCodeBase + kMode, a.f);
        vasm::op_r(b.c, kCount, 8);
        vasm::op_r(b.c, kHalt, 8, 7);
        write_frame(mc, kCodeBase + kMode + 1, b.f);
    }
    // The process, with the debugger's terminal on the pty; enter_first: the debugger opens before
    // the process runs (for a typed watch).
    void run(bool allowed, bool enter_first) {
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(60);
            close(master);
            sdb_install();   // before the monitor's tables are made: service 51 is the debugger's
            enter(mc, 0);
            if (allowed) pinfo.flags |= OPT_DEBUGGER;
            else pinfo.flags &= ~OPT_DEBUGGER;
            gmpcb.ftty[0] = slave;
            gmpcb.ftty[1] = slave;
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kCount, request_ ? hook_poke : hook_count);
            if (enter_first) sdb_enter(0);
            mc.res->v[2] = mon_run();
            _exit(0);
        }
        close(slave);
        slave = -1;
    }
    void type(const std::string& s) { ASSERT_EQ(ssize_t(s.size()), write(master, s.data(), s.size())); }
    int end() {
        int st = 0;
        EXPECT_EQ(pid, waitpid(pid, &st, 0));
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // "<TRC>" and the watched address as the debugger writes addresses: ".", four words of 4 digits.
    std::string trc_line() const {
        const uint64_t a = watched();
        char b[64];
        std::snprintf(b, sizeof b, "<TRC>.%04X%04X%04X%04X", unsigned(a & 0xFFFF), unsigned((a >> 16) & 0xFFFF),
                      unsigned((a >> 32) & 0xFFFF), unsigned((a >> 48) & 0xFFFF));
        return b;
    }
};

TEST_F(SystemDebuggerWatch, AServiceRequestWatchFiresWhenTheWordChanges) {
    write_program(true);
    run(true, false);
    const std::string hit = read_until(master, "\r\nC!", &all);
    EXPECT_NE(std::string::npos, hit.find("<TRC>.")) << all;
    EXPECT_EQ(1, mc.res->v[5]) << "stopped after the first change, before the second";
    type("t\r");
    const std::string listed = read_until(master, "\r\nC!", &all);
    EXPECT_NE(std::string::npos, listed.find("];.0008000000000000")) << listed;
    {
        buffer_header* h = resident(mc, kPcb0);
        ASSERT_NE(nullptr, h);
        EXPECT_TRUE(h->lockf & q4::kLockInMemory) << "the watched frame stays in memory";
    }
    type("t-*\r");
    read_until(master, "\r\nC!", &all);
    type("t\r");
    EXPECT_EQ("t\r\nC!", read_until(master, "\r\nC!", &all)) << "no watch is left";
    if (buffer_header* h = resident(mc, kPcb0)) EXPECT_FALSE(h->lockf & q4::kLockInMemory);
    type("g\r");
    EXPECT_EQ(0, end()) << all;
    EXPECT_EQ(2, mc.res->v[5]);
    EXPECT_EQ(7, mc.res->v[2]);
}

TEST_F(SystemDebuggerWatch, ATypedWatchFiresWhenTheWordChanges) {
    write_program(false);
    run(true, true);
    ASSERT_NE(std::string::npos, read_until(master, "\r\nB!", &all).find("<BRK>")) << all;
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "tm.%llX;8\r", static_cast<unsigned long long>(watched()));
    type(cmd);
    EXPECT_NE(std::string::npos, read_until(master, "\r\nB!", &all).find("+")) << all;
    type("g\r");
    const std::string hit = read_until(master, "\r\nC!", &all);
    EXPECT_NE(std::string::npos, hit.find(trc_line())) << all;
    EXPECT_EQ(1, mc.res->v[5]);
    type("t-1\r");
    read_until(master, "\r\nC!", &all);
    type("g\r");
    EXPECT_EQ(0, end()) << all;
    EXPECT_EQ(2, mc.res->v[5]);
    EXPECT_EQ(7, mc.res->v[2]);
}

TEST_F(SystemDebuggerWatch, AMachineWithoutTheSettingIgnoresTheRequest) {
    write_program(true);
    run(false, false);
    EXPECT_EQ(0, end()) << all;
    EXPECT_EQ(2, mc.res->v[5]);
    EXPECT_EQ(7, mc.res->v[2]);
    read_until(master, "<TRC>", &all);
    EXPECT_EQ(std::string::npos, all.find("<TRC>")) << all;
}

// Service 51 with a request the debugger does not know aborts the program (code 7): it goes on at
// its debugger PCB's entry, whose code halts with 9, instead of after the request (halt 1).
TEST_F(SystemDebuggerWatch, AnUnknownServiceRequestAbortsWithCode7) {
    uint8_t f[4096];
    make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
    f[kPcbRequest] = 5;
    write_frame(mc, kPcb0, f);
    make_pcb(f, kDbgPcb, kCodeBase, kDbgPcb, kCtxFrame);
    PCB* dbg = reinterpret_cast<PCB*>(f);
    dbg->slot[1].disp = 0;
    q4::put_hw(&dbg->slot[1].fid, kCodeBase + kMode + 2);
    dbg->dbg_entry = vaddr{0, int16_t(kMode + 2)};
    write_frame(mc, kDbgPcb, f);
    vprog a, b;
    vasm::op_r(a.c, vcode::kSlotMcalUex, kOperandReg, kServiceDebug);
    vasm::op_r(a.c, kHalt, 8, 1);   // not reached
    write_frame(mc, kCodeBase + kMode, a.f);
    vasm::op_r(b.c, kHalt, 8, 9);
    write_frame(mc, kCodeBase + kMode + 2, b.f);
    run(true, false);
    EXPECT_EQ(0, end()) << all;
    EXPECT_EQ(9, mc.res->v[2]) << "the program went on after the request instead of at the debugger PCB";
}

}  // namespace
