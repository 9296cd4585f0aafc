// Write-back by the monitor: every request for it (the whole pool, a frame fault's few frames, a
// group's frame) is one journalled pass that brings the modified frames to the disk file (read back
// from it), a pause stops every write, a write hold keeps a frame from the pass, requests to a
// signaler that is not there fail at once, and a killed signaler is seen without asking the kernel.
// Passes write every shape of run in place, in the process that set up its kernel write queue and in
// a child forked after it.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <csignal>
#include <cstring>
#include <vector>
#include <linux/futex.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/gate/gate.h"
#include "monitor/pool.h"
#include "monitor/pxcall.h"
#include "monitor/sysctl.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/daemon_msg.h"
#include "q4/einfo.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pib.h"

using namespace q4test;

namespace {

class WriteBack : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 24, 200));
        enter(mc, 0);
        gmpcb.pmode = 0;
        reinterpret_cast<PIB*>(gmpcb.pib)->pid = getpid();
    }
    void TearDown() override { destroy(mc); }

    // Changes frame fid in its buffer (made resident) and marks it modified.
    buffer_header* change(uint32_t fid, uint8_t fill) {
        int rc = 0;
        buffer_header* h = mon::read_in(fid, &rc);
        if (!h) return nullptr;
        std::memset(mon::buf_of(h), fill, 4000);
        h->modified = 1;
        mon::use_add(h, -1);
        return h;
    }
    uint8_t on_disk(uint32_t fid) {
        uint8_t f[4096];
        read_frame(mc, fid, f);
        return f[100];
    }
};

// The whole pool, or the few frames a frame fault asks for: either way one pass writes every modified
// frame, whatever the configured block-write size.
TEST_F(WriteBack, EveryRequestIsOnePassOfThePool) {
    const struct {
        int mode;
        int block;
    } cases[] = {{-1, 0}, {-1, 1}, {32, 100}, {1, 16}};
    uint8_t fill = 0x40;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "longflush(" << c.mode << ") block " << c.block);
        mc.m->frames_per_block = uint16_t(c.block);
        ++fill;
        for (uint32_t fid = 50; fid < 60; ++fid) ASSERT_NE(nullptr, change(fid, fill));
        ASSERT_NE(nullptr, change(200, fill)) << "the disk's last frame";
        const uint32_t passes = mc.m->passes_done;
        longflush(c.mode);
        EXPECT_EQ(passes + 1, mc.m->passes_done);
        for (uint32_t fid = 50; fid < 60; ++fid) {
            EXPECT_EQ(fill, on_disk(fid)) << "fid " << fid;
            buffer_header* h = resident(mc, fid);
            EXPECT_EQ(0, h->modified);
            EXPECT_EQ(0, h->wstate);
        }
        EXPECT_EQ(fill, on_disk(200));
    }
    EXPECT_EQ(0u, q4::get_hw(&mc.m->block_writes)) << "no frame is written outside a pass";
}

TEST_F(WriteBack, PauseStopsEveryWrite) {
    buffer_header* h = change(70, 0x11);
    ASSERT_NE(nullptr, h);
    mc.m->pause_state = 1;
    longflush(-1);
    mon::flush_mem();
    mon::flush_buffer(h, true);
    EXPECT_EQ(0, on_disk(70));
    EXPECT_EQ(1, h->modified) << "changes accumulate while paused";
    EXPECT_EQ(1, DBPause(0)) << "0 only reports";
    mc.m->pause_state = 0;
    longflush(-1);
    EXPECT_EQ(0x11, on_disk(70));
}

// A write hold as hold_r leaves it (the hold bit, write state 2): no pass writes the frame, whoever
// asks for it, until the hold is released.
TEST_F(WriteBack, AWriteHoldKeepsTheFrameFromThePasses) {
    buffer_header* h = change(80, 0x22);
    ASSERT_NE(nullptr, h);
    h->lockf |= q4::kLockWriteHold;
    h->wstate = q4::kWriteStateHeld;
    longflush(-1);
    mon::flush_buffer(h, true);
    EXPECT_EQ(0, on_disk(80));
    EXPECT_EQ(q4::kWriteStateHeld, h->wstate) << "the hold is left alone";
    EXPECT_TRUE(h->lockf & q4::kLockWriteHold);
    EXPECT_EQ(1, h->modified);
    h->lockf &= uint8_t(~q4::kLockWriteHold);
    h->wstate = 0;
    mon::flush_buffer(h, true);
    EXPECT_EQ(0x22, on_disk(80));
    EXPECT_EQ(0, h->modified);
}

// A group's frame is forced out by a pass at once when asked or in flush mode 0; in every other
// mode it is left modified for the flushers' next pass (nothing is queued to be written alone).
TEST_F(WriteBack, AGroupFlushAsksForAPassByTheFlushMode) {
    const struct {
        int32_t mode;
        bool at_once, written;
    } cases[] = {{-1, false, false}, {-1, true, true}, {0, false, true}, {5, false, false}, {5, true, true}};
    uint32_t fid = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at once " << c.at_once);
        q4::put_hw(&mc.m->flush_period2, uint32_t(c.mode));
        buffer_header* h = change(++fid, 0x33);
        ASSERT_NE(nullptr, h);
        const uint32_t passes = mc.m->passes_done;
        mon::flush_buffer(h, c.at_once);
        EXPECT_EQ(passes + (c.written ? 1 : 0), mc.m->passes_done);
        EXPECT_EQ(c.written ? 0x33 : 0, on_disk(fid));
        EXPECT_EQ(c.written ? 0 : 1, h->modified);
        EXPECT_EQ(0, h->wstate);
        EXPECT_EQ(0u, q4::get_hw(&mc.m->queued_writes));
    }
}

TEST_F(WriteBack, NoSignalerNoRequest) {
    mc.m->signaler_pid = 0;
    EXPECT_EQ(-1, send_msg(q4::kSigFlush, 0, 0));
    EXPECT_EQ(-1, mon::test_pib(0)) << "line + 1 = 0";
    EXPECT_EQ(-1, mon::test_pib(mc.m->npibs + 1));
    // A signaler pid of a process that is gone: the test fails instead of waiting for ever.
    mc.m->signaler_pid = 0x7ffffff0;
    mc.m->sig_qid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(mc.m->sig_qid, 0);
    EXPECT_EQ(-1, mon::test_pib(1));
    msgctl(mc.m->sig_qid, IPC_RMID, nullptr);
}

// The signaler's liveness word: while the recorded signaler holds it, updates are taken without
// asking the kernel; once the signaler is killed the kernel has marked the word, updates are refused,
// and a recorded pid the word does not name (a flusher bringing a signaler back) is asked of the
// kernel as before.
TEST_F(WriteBack, AKilledSignalerIsSeenByItsLivenessWord) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t sig = fork();
    if (sig == 0) {
        mon::wb_signaler_takes_life();
        __atomic_store_n(&mc.m->signaler_pid, int32_t(getpid()), __ATOMIC_SEQ_CST);
        const char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    ASSERT_GT(sig, 0);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    const auto* word = reinterpret_cast<const int*>(mc.m->signaler_life);
    EXPECT_EQ(sig, __atomic_load_n(word, __ATOMIC_ACQUIRE) & FUTEX_TID_MASK);
    EXPECT_FALSE(mon::wb_signaler_gone());
    EXPECT_FALSE(mon::wb_writes_refused());

    ASSERT_EQ(0, kill(sig, SIGKILL));
    ASSERT_EQ(sig, waitpid(sig, nullptr, 0));
    EXPECT_NE(0, __atomic_load_n(word, __ATOMIC_ACQUIRE) & FUTEX_OWNER_DIED) << "the kernel did not mark the word";
    EXPECT_TRUE(mon::wb_signaler_gone());
    EXPECT_TRUE(mon::wb_writes_refused());

    mc.m->signaler_pid = getpid();   // running, though the word names no one
    EXPECT_FALSE(mon::wb_signaler_gone());
    close(ready[0]);
    close(ready[1]);
}

// A larger machine, for passes of many frames and runs.
class JournalledPass : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 400, 1000));
        enter(mc, 0);
        gmpcb.pmode = 0;
        reinterpret_cast<PIB*>(gmpcb.pib)->pid = getpid();
    }
    void TearDown() override { destroy(mc); }

    static uint8_t fill_of(uint32_t fid, int round) { return uint8_t(fid * 7 + uint32_t(round) * 31 + 1); }
    // Changes every frame of fids, one pass, then the disk file must hold each whole.
    void pass_reaches_disk(const std::vector<uint32_t>& fids, int round, const char* shape) {
        change(fids, round, shape);
        ASSERT_EQ(0, mon::writeback_pass()) << shape;
        on_disk(fids, round, shape);
    }
    void change(const std::vector<uint32_t>& fids, int round, const char* shape) {
        for (uint32_t fid : fids) {
            int rc = 0;
            buffer_header* h = mon::read_in(fid, &rc);
            ASSERT_NE(nullptr, h) << shape << " fid " << fid;
            std::memset(mon::buf_of(h), fill_of(fid, round), q4::kFrameSize);
            h->modified = 1;
            mon::use_add(h, -1);
        }
    }
    void on_disk(const std::vector<uint32_t>& fids, int round, const char* shape) {
        int wrong = 0;
        for (uint32_t fid : fids) {
            uint8_t f[4096];
            read_frame(mc, fid, f);
            const uint8_t want = fill_of(fid, round);
            if (f[0] != want || f[q4::kFrameSize / 2] != want || f[q4::kFrameSize - 1] != want) ++wrong;
        }
        EXPECT_EQ(0, wrong) << shape << ": frames not written in place";
    }
};

std::vector<uint32_t> frames(uint32_t first, uint32_t count, uint32_t step) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(first + i * step);
    return v;
}

std::vector<uint32_t> joined(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(JournalledPass, EveryShapeOfRunReachesTheDisk) {
    const struct {
        const char* shape;
        std::vector<uint32_t> fids;
    } cases[] = {
        {"one frame", {300}},
        {"an odd count whose last run is several frames", {10, 20, 21}},
        {"an odd count of runs of two", joined(frames(40, 2, 1), joined(frames(50, 2, 1), frames(60, 3, 1)))},
        {"a run longer than one call takes", frames(100, 151, 1)},
        {"more runs than one batch", frames(300, 301, 2)},
        {"the disk's last frames", frames(997, 4, 1)},
    };
    int round = 0;
    for (const auto& c : cases) pass_reaches_disk(c.fids, ++round, c.shape);
}

TEST_F(JournalledPass, AChildForkedAfterItsParentsPassesWritesItsOwn) {
    pass_reaches_disk(frames(10, 9, 3), 1, "the parent's pass");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (uint32_t fid : frames(11, 9, 3)) {
            int rc = 0;
            buffer_header* h = mon::read_in(fid, &rc);
            if (!h) _exit(2);
            std::memset(mon::buf_of(h), fill_of(fid, 2), q4::kFrameSize);
            h->modified = 1;
            mon::use_add(h, -1);
        }
        reinterpret_cast<PIB*>(gmpcb.pib)->pid = getpid();
        _exit(mon::writeback_pass() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
    reinterpret_cast<PIB*>(gmpcb.pib)->pid = getpid();
    for (uint32_t fid : frames(11, 9, 3)) {
        uint8_t f[4096];
        read_frame(mc, fid, f);
        EXPECT_EQ(fill_of(fid, 2), f[q4::kFrameSize - 1]) << "fid " << fid;
    }
    pass_reaches_disk(frames(12, 9, 3), 3, "the parent's pass after the child's");
}

// A process that leaves one machine for another (a host program's log-off and log-on, tests that
// share a process) writes the second machine's disk, not the first one's it had open.
// WRITEX's pass while the database is paused waits for the resume and then writes: it never
// answers at once with nothing written.
TEST_F(JournalledPass, AWaitedPassWhileTheDatabaseIsPausedWritesOnceItResumes) {
    change(frames(30, 5, 1), 1, "paused");
    mc.m->pause_state = 1;
    std::atomic<bool> answered{false};
    std::thread resume([&] {
        usleep(300000);
        EXPECT_FALSE(answered.load()) << "the pass answered while the database was paused";
        __atomic_store_n(&mc.m->pause_state, uint8_t(0), __ATOMIC_SEQ_CST);
    });
    EXPECT_EQ(0, mon::wb_pass_durable());
    answered = true;
    resume.join();
    on_disk(frames(30, 5, 1), 1, "after the resume");
}

TEST_F(JournalledPass, APassAfterAMoveToAnotherMachineWritesThatMachinesDisk) {
    pass_reaches_disk(frames(10, 9, 3), 1, "the first machine's pass");
    TearDown();
    SetUp();
    pass_reaches_disk(frames(10, 9, 3), 2, "the second machine's pass");
}

}  // namespace
