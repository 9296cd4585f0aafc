// The flushers' passes over a small machine's buffer pool (each kind of flush asks for one journalled
// pass, which keeps held frames back, writes nothing while paused, keeps a failed write's frames
// modified and takes again the frames of a pass whose process was killed) and the signaler's requests
// (the sender's PIB must be an entry of the table, a signal by pid only reaches a process of the
// machine, the ranges of the flushers).
#include <csignal>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/pool.h"
#include "q4/buffer.h"
#include "q4/daemon_cb.h"
#include "q4/daemon_msg.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/proc_alive.h"
#include "vmhost/host.h"

namespace {

using namespace q4test;

constexpr int kBuffers = 16;
constexpr uint32_t kFrames = 40;
constexpr uintptr_t kFlcbOff = 0x8000;   // free room of the frame machine's global segment

struct Daemons : testing::Test {
    frame_machine mc;

    void SetUp() override {
        ASSERT_TRUE(create(mc, kBuffers, kFrames));
        enter(mc, 1);
        pinfo.ra = reinterpret_cast<char*>(mc.m);
        FLCB = reinterpret_cast<char*>(mc.m) + kFlcbOff;
        SLCB = FLCB + q4::kFlusherMax * sizeof(flcb_entry);
        std::memset(FLCB, 0, q4::kFlusherMax * sizeof(flcb_entry) + sizeof(slcb_block));
        mc.m->nflushers = 1;
        mc.m->frames_per_block = 16;
        flcb(0)->start = 0;
        flcb(0)->count = kBuffers;
    }
    void TearDown() override {
        FLCB = SLCB = nullptr;
        pinfo.ra = nullptr;
        destroy(mc);
    }
    // Makes fid resident with its data filled with byte b and marks it modified.
    buffer_header* change(uint32_t fid, uint8_t b) {
        int rc = 0;
        buffer_header* h = mon::read_in(fid, &rc);
        EXPECT_NE(nullptr, h) << fid;
        if (!h) return nullptr;
        std::memset(reinterpret_cast<void*>(h->buffer), b, q4::kFrameData);
        h->modified = 1;
        mon::use_add(h, -1);
        return h;
    }
    uint8_t on_disk(uint32_t fid) {
        uint8_t f[4096];
        read_frame(mc, fid, f);
        return f[0];
    }
    void written(uint32_t fid, uint8_t b, const char* why) {
        EXPECT_EQ(b, on_disk(fid)) << why << " fid " << fid;
        buffer_header* h = resident(mc, fid);
        ASSERT_NE(nullptr, h) << why;
        EXPECT_EQ(0, h->modified) << why;
        EXPECT_EQ(0, h->wstate) << why;
        EXPECT_EQ(0, h->busy) << why;
    }
};

// Every kind of flush (the full one, the requested-write one, the idle one) is one journalled pass
// of every modified frame of the pool, whatever the flusher's own range and the block-write size.
TEST_F(Daemons, EveryKindOfFlushIsOnePassOfThePool) {
    struct Case {
        void (*flush)(int);
        int32_t flcb_entry::*counter;
        int16_t limit;   // frames per block write in the configuration
        std::vector<uint32_t> fids;
        const char* why;
    };
    const Case cases[] = {
        {lflush, &flcb_entry::lflush, 16, {5}, "a full flush of one frame"},
        {lflush, &flcb_entry::lflush, 0, {5, 6, 7, kFrames}, "a full flush with block writes off"},
        {sflush, &flcb_entry::sflush, 16, {8, 10, 11}, "a requested-write flush"},
        {iflush, &flcb_entry::iflush, 1, {kFrames - 1, kFrames}, "an idle flush up to the disk's last frame"},
    };
    uint8_t b = 1;
    for (const Case& c : cases) {
        mc.m->frames_per_block = uint16_t(c.limit);
        std::memset(flcb(0), 0, sizeof(flcb_entry));
        flcb(0)->count = 1;   // the range is the display's: a pass takes the whole pool
        for (uint32_t f : c.fids) change(f, b);
        const uint32_t passes = mc.m->passes_done;
        c.flush(0);
        EXPECT_EQ(passes + 1, mc.m->passes_done) << c.why;
        for (uint32_t f : c.fids) written(f, b, c.why);
        EXPECT_EQ(1, flcb(0)->*c.counter) << c.why;
        ++b;
    }
}

TEST_F(Daemons, HeldAndPausedFramesFollowTheirRules) {
    // A write hold (as hold_r leaves it) keeps the frame from the pass until it is released.
    buffer_header* held = change(5, 0x11);
    held->lockf |= q4::kLockWriteHold;
    held->wstate = q4::kWriteStateHeld;
    lflush(0);
    EXPECT_EQ(1, held->modified) << "a write hold keeps the frame from the disk";
    EXPECT_EQ(q4::kWriteStateHeld, held->wstate);
    EXPECT_NE(0x11, on_disk(5));
    held->lockf &= uint8_t(~q4::kLockWriteHold);
    held->wstate = 0;
    sflush(0);
    written(5, 0x11, "after the hold");

    // Paused disk writes: no kind of flush writes or counts anything.
    mc.m->pause_state = 1;
    change(8, 0x44);
    const flcb_entry before = *flcb(0);
    const uint32_t passes = mc.m->passes_done;
    lflush(0);
    sflush(0);
    iflush(0);
    EXPECT_NE(0x44, on_disk(8));
    EXPECT_EQ(0, std::memcmp(&before, flcb(0), sizeof before));
    EXPECT_EQ(passes, mc.m->passes_done);
    mc.m->pause_state = 0;
    iflush(0);
    written(8, 0x44, "after the pause");
    EXPECT_EQ(1, flcb(0)->iflush);
}

// A pass whose writes in place fail (the file-size limit stands in for a full or failing disk) has
// its frames in the journal, but they stay modified and idle, the failure is recorded for the stop,
// and the journal must be laid down again before it starts over; the next pass writes them.
TEST_F(Daemons, AFailedWriteKeepsItsFramesModified) {
    constexpr rlim_t kLimit = 64 * 1024;   // the journal's first passes fit, frames 30 and on do not
    buffer_header* a = change(30, 0x55);
    buffer_header* b = change(31, 0x56);
    rlimit was{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &was));
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = was;
    small.rlim_cur = kLimit;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    lflush(0);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &was));
    signal(SIGXFSZ, SIG_DFL);
    for (buffer_header* h : {a, b}) {
        EXPECT_EQ(1, h->modified);
        EXPECT_EQ(0, h->wstate);
    }
    EXPECT_NE(0x55, on_disk(30));
    EXPECT_EQ(EFBIG, mc.m->wb_errno);
    EXPECT_EQ(0, mc.m->wb_file) << "the disk's index";
    EXPECT_EQ(1u, mc.m->relay_needed);
    lflush(0);
    written(30, 0x55, "the pass after the failed one");
    written(31, 0x56, "the pass after the failed one");
}

// A flusher killed in the middle of its pass leaves the frames it took unmodified in write state 3:
// the next pass, whoever runs it, takes them again, so they reach the disk.
TEST_F(Daemons, ThePassAfterAKilledOnesTakesItsFramesAgain) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
    buffer_header* a = change(20, 1);
    buffer_header* b = change(21, 2);
    for (buffer_header* h : {a, b}) {
        h->modified = 0;
        h->wstate = q4::kWriteStateWriting;
    }
    mc.m->pass_writer = gone;
    lflush(0);
    written(20, 1, "a frame of the killed pass");
    written(21, 2, "a frame of the killed pass");
    EXPECT_EQ(0, mc.m->pass_writer);
}

TEST_F(Daemons, TheBufferPoolLockNamesTheFlushersEntryAsOwner) {
    const uint64_t own = gmpcb.pib;
    flusher_lock(0);
    EXPECT_EQ(uint64_t(flcb(0)), uint64_t(mc.m->syssem[3].owner));
    EXPECT_EQ(own, uint64_t(gmpcb.pib));
    flusher_unlock(0);
    EXPECT_EQ(0u, uint64_t(mc.m->syssem[3].owner));
}

TEST_F(Daemons, SignalerRangesSplitThePoolBetweenTheFlushers) {
    q4::put_hw(&mc.m->ring_count, 10u);
    mc.m->nflushers = 3;
    flcb(1)->pid = getpid();     // a live flusher keeps its counters
    flcb(1)->writes = 7;
    flcb(2)->pid = 999999;       // a dead one is cleared
    flcb(2)->writes = 9;
    init_CB();
    EXPECT_EQ(0, flcb(0)->start);
    EXPECT_EQ(3, flcb(0)->count);
    EXPECT_EQ(3, flcb(1)->start);
    EXPECT_EQ(3, flcb(1)->count);
    EXPECT_EQ(6, flcb(2)->start);
    EXPECT_EQ(4, flcb(2)->count);
    EXPECT_EQ(-1, flcb(0)->pid);
    EXPECT_EQ(7, flcb(1)->writes);
    EXPECT_EQ(-1, flcb(2)->pid);
    EXPECT_EQ(0, flcb(2)->writes);
    EXPECT_EQ(getpid(), slcb()->pid);
    EXPECT_EQ(getpid(), mc.m->signaler_pid);
}

TEST_F(Daemons, TheSendersPibMustBeAnEntryOfTheTable) {
    PIB* t = reinterpret_cast<PIB*>(mc.m->pib_table);
    struct Case {
        uint64_t addr;
        bool valid;
    };
    const Case cases[] = {
        {uint64_t(&t[0]), true},
        {uint64_t(&t[mc.m->npibs - 1]), true},
        {uint64_t(&t[mc.m->npibs]), false},
        {uint64_t(&t[1]) + 4, false},
        {uint64_t(&t[0]) - sizeof(PIB), false},
        {0, false},
        {uint64_t(&mc.m->signaler_pid), false},
    };
    for (const Case& c : cases) {
        uint8_t field[8];
        std::memcpy(field, &c.addr, 8);
        EXPECT_EQ(c.valid, get_mpib(field) != nullptr) << std::hex << c.addr;
    }
    // A request whose sender address is not an entry gets no reply written anywhere.
    signaler_msg msg{};
    msg.type = q4::kSigTest;
    msg.arg1 = 2;
    const uint64_t bad = uint64_t(&t[1]) + 3;
    std::memcpy(msg.tail, &bad, 8);
    const PIB before = t[1];
    test_PIB(&msg);
    EXPECT_EQ(0, std::memcmp(&before, &t[1], sizeof(PIB)));
}

TEST_F(Daemons, SignalsAndTestsAnswerInTheSendersPib) {
    PIB* t = reinterpret_cast<PIB*>(mc.m->pib_table);
    PIB* sender = &t[1];
    pid_t outsider = fork();
    if (outsider == 0) {
        pause();
        _exit(0);
    }
    pid_t member = fork();
    if (member == 0) {
        pause();
        _exit(0);
    }
    t[3].pid = member;
    auto send = [&](int type, uint16_t a1, uint16_t a2, int pid) {
        signaler_msg msg{};
        msg.type = type;
        msg.arg1 = a1;
        msg.arg2 = a2;
        const uint64_t s = uint64_t(sender);
        if (type == q4::kSigSignalPid) {
            std::memcpy(msg.tail, &pid, 4);
            std::memcpy(msg.tail + 4, &s, 8);
        } else if (type == q4::kSigTestPid) {
            std::memcpy(&msg.arg1, &pid, 4);
            std::memcpy(msg.tail, &s, 8);
        } else {
            std::memcpy(msg.tail, &s, 8);
        }
        sender->reply = 0;
        switch (type) {
            case q4::kSigSignal: signal_PIB(&msg); break;
            case q4::kSigSignalPid: signal_PID(&msg); break;
            case q4::kSigTest: test_PIB(&msg); break;
            default: test_PID(&msg); break;
        }
        return int(sender->reply);
    };
    struct Case {
        int type;
        uint16_t a1, a2;
        int pid;
        int reply;
        const char* why;
    };
    const Case cases[] = {
        {q4::kSigTest, 4, 0, 0, q4::kReplyDone, "line 3 runs"},
        {q4::kSigTest, 3, 0, 0, q4::kReplyFailed, "line 2 has no process"},
        {q4::kSigTest, uint16_t(mc.m->npibs + 1), 0, 0, q4::kReplyFailed, "past the table"},
        {q4::kSigTest, 0, 0, 0, q4::kReplyFailed, "line -1"},
        {q4::kSigTestPid, 0, 0, outsider, q4::kReplyDone, "any pid may be tested"},
        {q4::kSigTestPid, 0, 0, 999999, q4::kReplyFailed, "no such process"},
        {q4::kSigSignalPid, SIGCONT, 0, outsider, q4::kReplyFailed, "not a process of the machine"},
        {q4::kSigSignalPid, SIGCONT, 0, member, q4::kReplyDone, "a line's process"},
        {q4::kSigSignal, SIGCONT, 4, 0, q4::kReplyDone, "by line"},
        {q4::kSigSignal, SIGCONT, 3, 0, q4::kReplyFailed, "a line without a process"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.reply, send(c.type, c.a1, c.a2, c.pid)) << c.why;

    // The refused signal never reached the outsider; the member's did.
    EXPECT_EQ(q4::kReplyFailed, send(q4::kSigSignalPid, SIGTERM, 0, outsider));
    EXPECT_EQ(q4::kReplyDone, send(q4::kSigSignalPid, SIGTERM, 0, member));
    int st = 0;
    EXPECT_EQ(member, waitpid(member, &st, 0));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    EXPECT_EQ(0, waitpid(outsider, &st, WNOHANG)) << "the outsider was signalled";
    kill(outsider, SIGKILL);
    waitpid(outsider, nullptr, 0);
    t[3].pid = 0;
}

}  // namespace
