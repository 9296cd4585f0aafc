// Use counts of processes killed at any instruction: a process of a line raises and lowers buffers'
// counts without pause and is killed (SIGKILL) at a random moment, over and over; each time its line
// is taken back, and every buffer's count must then be what it was before the process started. A
// count kept in two places moved one after the other would, at some of the kills, be left raised (a
// buffer pinned for good) or lowered under a holder.
#include <gtest/gtest.h>
#include <csignal>
#include <random>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/locks.h"

using namespace q4test;

namespace {

constexpr int kVictimLine = 1;
constexpr int kHeld = 6;   // buffers the victim holds counts on at once

// The victim: counts raised and lowered on a few buffers, some held across many moves, for ever.
[[noreturn]] void churn(frame_machine& mc) {
    enter(mc, kVictimLine);
    for (unsigned n = 0;; ++n) {
        for (int i = 0; i < kHeld; ++i) mon::use_add(&mc.headers[i], 1);
        for (int i = 0; i < kHeld; ++i) mon::use_add(&mc.headers[(i + n) % kHeld], i % 2 ? 2 : 1);
        for (int i = 0; i < kHeld; ++i) mon::use_add(&mc.headers[(i + n) % kHeld], i % 2 ? -2 : -1);
        for (int i = 0; i < kHeld; ++i) mon::use_add(&mc.headers[i], -1);
    }
}

class UseCounts : public ::testing::Test {
protected:
    frame_machine mc;
    void* ledger = MAP_FAILED;
    size_t ledger_size = 0;
    void TearDown() override {
        destroy(mc);
        if (ledger != MAP_FAILED) munmap(ledger, ledger_size);
    }
};

TEST_F(UseCounts, AProcessKilledAnywhereLeavesEveryCountAsItFoundIt) {
    ASSERT_TRUE(create(mc, 16, 64));
    // The rig has no ledger of its own: one shared with the forked victims, as a booted machine's.
    ledger_size = size_t(q4::get_hw(&mc.m->nheaders)) * size_t(mc.m->npibs) * sizeof(uint16_t);
    ledger = mmap(nullptr, ledger_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, ledger);
    mc.m->use_ledger = reinterpret_cast<uint64_t>(ledger);
    enter(mc, 0);
    // A count the machine holds without a line (the boot's), which the victim's churn never touches.
    __atomic_fetch_add(&mc.headers[kHeld].use, uint16_t(1), __ATOMIC_SEQ_CST);

    std::mt19937 r(58);
    constexpr int kKills = 200;
    int pinned_at = -1;
    for (int k = 0; k < kKills && pinned_at < 0; ++k) {
        std::fflush(nullptr);
        const pid_t v = fork();
        ASSERT_GE(v, 0);
        if (v == 0) churn(mc);
        // Killed once it runs as the line's process, at a random moment of its churn.
        const PIB* line = reinterpret_cast<const PIB*>(mc.m->pib_table) + kVictimLine;
        while (__atomic_load_n(&line->pid, __ATOMIC_ACQUIRE) != v) sched_yield();
        usleep(useconds_t(r() % 1000));
        kill(v, SIGKILL);
        int st = 0;
        ASSERT_EQ(v, waitpid(v, &st, 0));
        ASSERT_TRUE(WIFSIGNALED(st)) << "the victim ended by itself at kill " << k;
        ASSERT_EQ(1, line_reclaim(kVictimLine)) << "kill " << k;
        for (int i = 0; i <= kHeld; ++i)
            if (mon::use_count(&mc.headers[i]) != (i == kHeld ? 1 : 0)) pinned_at = k;
    }
    for (int i = 0; i <= kHeld; ++i)
        EXPECT_EQ(i == kHeld ? 1 : 0, mon::use_count(&mc.headers[i])) << "buffer " << i << " after kill " << pinned_at;
}

}  // namespace
