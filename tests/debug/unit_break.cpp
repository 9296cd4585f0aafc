// The image's break-key routines without a machine: whether the symbolic debugger takes a break
// (the machine's setting, a terminal, BREAK on) and the break routine's choice of the system
// debugger's entry (its switch, a lock loop, five quick breaks on line 0, a request), with the
// system debugger's entry recorded in its place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "image/routines/break.h"
#include "monitor/gate/gate_calls.h"
#include "monitor/upcalls.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/pinfo.h"
#include "runtime/level.h"
#include "vmhost/vmhost.h"

namespace {

std::vector<int> entries;
void record_entry(int reason) { entries.push_back(reason); }

constexpr int kBreakKey = 0, kSystemDebugger = 2;
constexpr uint8_t kNoDeviceControl = 0x20;

class BreakRoutines : public ::testing::Test {
protected:
    PIB pib{};
    char dir[32] = "/tmp/q4break.XXXXXX";
    void SetUp() override {
        ASSERT_NE(nullptr, mkdtemp(dir));
        setenv("Q4_USRTMP", dir, 1);   // no error log there: refusals are not written anywhere
        entries.clear();
        mon_up.sdb_enter = record_entry;
        gmpcb.pib = reinterpret_cast<uint64_t>(&pib);
        gmpcb.sdb_switch = 0;
        gmpcb.lock_retry = 0;
        gmpcb.brk_count = 0;
        gmpcb.line = 3;
        pinfo.flags = OPT_DEBUGGER;
        pinfo.ftty_in = 0;
        gmpcb.ftty[0] = 0;
        __nobreak = 0;
    }
    void TearDown() override {
        mon_up.sdb_enter = nullptr;
        gmpcb.pib = 0;
        rmdir(dir);
    }
    int ask() { return vr::r_break_ask(gate::break_ask_view{nullptr}, 0, 1); }
    void routine(int what) {
        const auto a = gate::break_routine_view::pack(what);
        EXPECT_EQ(0, vr::r_break_routine(gate::break_routine_view{a.data()}, 1, 1));
    }
};

TEST_F(BreakRoutines, TheSymbolicDebuggerTakesABreakOnlyWhereItMayBeEntered) {
    struct row {
        const char* what;
        bool allowed, terminal, break_off;
        int answer;   // 0: the symbolic debugger, 1: the break routine
    } rows[] = {
        {"allowed, on a terminal", true, true, false, 0},
        {"the machine does not allow the debugger", false, true, false, 1},
        {"no terminal (a client's slave)", true, false, false, 1},
        {"BREAK OFF", true, true, true, 1},
    };
    for (const row& r : rows) {
        pinfo.flags = r.allowed ? OPT_DEBUGGER : 0;
        pinfo.ftty_in = gmpcb.ftty[0] = r.terminal ? 0 : -1;
        __nobreak = r.break_off;
        EXPECT_EQ(r.answer, ask()) << r.what;
    }
    EXPECT_TRUE(entries.empty());
}

TEST_F(BreakRoutines, TheBreakRoutineEntersTheSystemDebuggerByTheMonitorsRules) {
    struct row {
        const char* what;
        int8_t sw;
        uint16_t line;
        int16_t lock_retry;
        uint8_t flags2;
        std::vector<int> want;
    } rows[] = {
        {"switch off, not line 0: nothing", 0, 3, 0, 0, {}},
        {"switch on: the break entry", 1, 3, 0, 0, {0}},
        {"switch on, looping on a lock", 1, 3, -1, 0, {1}},
        {"line 0, looping on a lock", 0, 0, -1, 0, {1}},
        {"the debugger open already (switch negative)", -1, 3, 0, 0, {}},
        {"no device control from other processes", 1, 3, 0, kNoDeviceControl, {}},
    };
    for (const row& r : rows) {
        entries.clear();
        gmpcb.sdb_switch = uint8_t(r.sw);
        gmpcb.line = r.line;
        gmpcb.lock_retry = r.lock_retry;
        gmpcb.brk_count = 0;
        pib.flags2 = r.flags2;
        routine(kBreakKey);
        EXPECT_EQ(r.want, entries) << r.what;
    }
}

TEST_F(BreakRoutines, FiveQuickBreaksOnLineZeroOpenTheSystemDebuggerAndSwitchItOn) {
    gmpcb.line = 0;
    for (int k = 0; k < 4; ++k) routine(kBreakKey);
    EXPECT_TRUE(entries.empty());
    routine(kBreakKey);
    EXPECT_EQ(std::vector<int>{3}, entries);
    EXPECT_EQ(1, int8_t(gmpcb.sdb_switch));
    // The count starts again: the switch now sends every break in.
    routine(kBreakKey);
    EXPECT_EQ((std::vector<int>{3, 0}), entries);
}

TEST_F(BreakRoutines, TheSystemDebuggerOnRequest) {
    routine(kSystemDebugger);
    routine(7);   // nothing else is asked of the routine
    EXPECT_EQ(std::vector<int>{0}, entries);
}

}  // namespace
