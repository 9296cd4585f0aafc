// The shared buffer pool between processes: faults and write-backs under load, the global pool lock,
// and locks or busy buffers left by a process that is gone.
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/gate/gate.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/frame_hash.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

using namespace q4test;

namespace {

constexpr uint32_t kFirst = 201;
constexpr int kSet = 40;

uint32_t checksum(const uint8_t* d) {
    uint32_t s = 0x9E3779B9u;
    for (int i = 4; i < 3996; ++i) s = (s ^ d[i]) * 16777619u;
    return s;
}

// One worker: faults frames of the set in and changes each under a lock byte kept in the frame, as
// an update (so that no pass copies a frame half changed). Nothing writes a frame alone: the frames
// reach the disk through the passes that faults without a free buffer ask for.
int worker(frame_machine& mc, int line, int iterations, unsigned seed) {
    enter(mc, line);
    gmpcb.pmode = 0;
    for (int it = 0; it < iterations; ++it) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t fid = kFirst + (seed >> 8) % kSet;
        int rc = 0;
        buffer_header* h = mon::read_in(fid, &rc);
        if (!h) return 10 + rc;
        uint8_t* d = mon::buf_of(h);
        uint8_t* lock = reinterpret_cast<uint8_t*>(mc.m) + 0x7000 + (fid - kFirst);
        while (__atomic_exchange_n(lock, uint8_t(1), __ATOMIC_ACQUIRE)) sched_yield();
        mon::wb_update_begin();
        const int64_t seq = __atomic_add_fetch(&mc.res->v[0], 1, __ATOMIC_SEQ_CST);
        std::memcpy(d + 4, &fid, 4);
        std::memcpy(d + 8, &seq, 8);
        d[16] = uint8_t(line);
        std::memset(d + 17, int((fid * 31 + uint32_t(seq)) & 0xFF), 3996 - 17);
        const uint32_t sum = checksum(d);
        std::memcpy(d + 3996, &sum, 4);
        h->modified = 1;
        mc.res->v[10 + (fid - kFirst)] = seq;
        mon::wb_update_end();
        __atomic_store_n(lock, uint8_t(0), __ATOMIC_RELEASE);
        mon::use_add(h, -1);
    }
    return 0;
}

// The same work as virtual code: each run of the instruction attaches register R4 to the frame of
// its turn (a miss faults the frame in and runs the instruction again) and changes it; the frames
// reach the disk through the passes of faults that find no free buffer.
constexpr int kWorkSlot = 155, kWorkTurns = 150;
frame_machine* g_mc;
int g_line, g_turn;

void hook_work(vregs*) {
    if (g_turn >= kWorkTurns) mon_exit(0);
    unsigned seed = 7u + 13u * unsigned(g_line) + 101u * unsigned(g_turn);
    for (int i = 0; i < 3; ++i) seed = seed * 1103515245u + 12345u;
    const uint32_t fid = kFirst + (seed >> 8) % kSet;
    addr_reg* a = mon::reg(4);
    reg_slot* sl = mon::slot_of(a);
    if (!(a->flags & q4::kRegAttached) || sl->fid != q4::hw_swap(fid)) {
        if (a->flags & q4::kRegAttached) {
            mon::use_add(mon::hdr(a->header), -1);
            a->flags &= uint8_t(~q4::kRegAttached);
        }
        q4::put_hw(&sl->fid, fid);
        sl->disp = 0;
        sl->flags = 0;
        mon::attach(a);
    }
    buffer_header* h = mon::hdr(a->header);
    uint8_t* d = mon::buf_of(h);
    uint8_t* lock = reinterpret_cast<uint8_t*>(g_mc->m) + 0x7000 + (fid - kFirst);
    while (__atomic_exchange_n(lock, uint8_t(1), __ATOMIC_ACQUIRE)) sched_yield();
    mon::wb_update_begin();
    const int64_t seq = __atomic_add_fetch(&g_mc->res->v[0], 1, __ATOMIC_SEQ_CST);
    std::memcpy(d + 4, &fid, 4);
    std::memcpy(d + 8, &seq, 8);
    d[16] = uint8_t(g_line);
    std::memset(d + 17, int((fid * 31 + uint32_t(seq)) & 0xFF), 3996 - 17);
    const uint32_t sum = checksum(d);
    std::memcpy(d + 3996, &sum, 4);
    g_mc->res->v[10 + (fid - kFirst)] = seq;
    h->modified = 1;
    mon::wb_update_end();
    __atomic_store_n(lock, uint8_t(0), __ATOMIC_RELEASE);
    mon::use_add(h, -1);
    a->flags &= uint8_t(~q4::kRegAttached);
    q4::put_hw(&sl->fid, kPcb0 + uint32_t(g_line));   // R4 rests on the PCB between turns
    ++g_turn;
}

class MonitorPool : public ::testing::Test {
protected:
    frame_machine mc;
    void TearDown() override { destroy(mc); }
    void last_pass() {
        enter(mc, 5);
        gmpcb.pmode = 0;
        ASSERT_EQ(0, mon::writeback_pass());
    }
    // Waits for each child, which must have exited with status 0.
    static void wait_exited_0(const pid_t (&kids)[4]) {
        for (pid_t k : kids) {
            int st = 0;
            ASSERT_EQ(k, waitpid(k, &st, 0));
            ASSERT_TRUE(WIFEXITED(st));
            EXPECT_EQ(0, WEXITSTATUS(st));
        }
    }
    // No buffer is left busy, and no FID is held by two buffers.
    void expect_each_fid_once() {
        for (int i = 0; i < mc.nbuf; ++i) {
            const buffer_header& a = mc.headers[i];
            EXPECT_EQ(0, a.busy) << i;
            if (!a.fid) continue;
            for (int j = i + 1; j < mc.nbuf; ++j) EXPECT_NE(a.fid, mc.headers[j].fid) << i << " " << j;
        }
    }
    // The frame fid as the disk file holds it (read into d) is the last change made to it: its FID,
    // the change's sequence number want and a checksum that holds.
    void expect_frame_written(uint32_t fid, int64_t want, uint8_t* d) {
        read_frame(mc, fid, d);
        uint32_t f, sum;
        int64_t seq;
        std::memcpy(&f, d + 4, 4);
        std::memcpy(&seq, d + 8, 8);
        std::memcpy(&sum, d + 3996, 4);
        EXPECT_EQ(fid, f);
        EXPECT_EQ(want, seq) << fid;
        EXPECT_EQ(checksum(d), sum) << fid;
    }
};

TEST_F(MonitorPool, FourProcessesFaultAndWriteBackAnOverlappingSet) {
    ASSERT_TRUE(create(mc, 16, 300));   // 16 buffers for a set of 40 frames
    pid_t kids[4];
    for (int k = 0; k < 4; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) _exit(worker(mc, k, 400, 7u + 13u * unsigned(k)));
    }
    ASSERT_NO_FATAL_FAILURE(wait_exited_0(kids));
    // What is still only in the pool goes out with one last pass, as the stop's does.
    last_pass();
    // No FID is held by two buffers; nothing is left busy, in use or in a write state.
    expect_each_fid_once();
    for (int i = 0; i < mc.nbuf; ++i) {
        EXPECT_EQ(0, mc.headers[i].use) << i;
        EXPECT_EQ(0, mc.headers[i].wstate) << i;
    }
    // Every frame of the set was changed, and its last change reads back intact from the disk file.
    for (int i = 0; i < kSet; ++i) {
        const uint32_t fid = kFirst + uint32_t(i);
        const int64_t want = mc.res->v[10 + i];
        ASSERT_NE(0, want) << fid;
        uint8_t d[4096];
        expect_frame_written(fid, want, d);
        if (buffer_header* h = resident(mc, fid)) EXPECT_EQ(0, std::memcmp(d + 4, mon::buf_of(h) + 4, 3992)) << fid;
    }
    EXPECT_EQ(1600, mc.res->v[0]);
}

TEST_F(MonitorPool, FourProcessesThroughTheFrameFault) {
    ASSERT_TRUE(create(mc, 16, 300));
    g_mc = &mc;
    for (int line = 0; line < 4; ++line) {
        uint8_t f[4096];
        make_pcb(f, kPcb0 + uint32_t(line), kCodeBase, 0, kCtxFrame);
        write_frame(mc, kPcb0 + uint32_t(line), f);
    }
    uint8_t code[4096] = {};
    vasm::code c;
    c.buf = code;
    const int top = c.pos;
    vasm::op_r(c, kWorkSlot, 4);
    vasm::jmp8(c, top);
    write_frame(mc, kCodeBase + 6, code);
    pid_t kids[4];
    for (int k = 0; k < 4; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) {
            alarm(30);
            enter(mc, k);
            g_line = k;
            mon_set_branch(kWorkSlot, hook_work);
            const int rc = mon_run();
            _exit(rc == 0 && g_turn == kWorkTurns ? 0 : 3);
        }
    }
    ASSERT_NO_FATAL_FAILURE(wait_exited_0(kids));
    // What is still only in the pool goes out with one last pass, as the stop's does.
    last_pass();
    expect_each_fid_once();
    int changed = 0;
    for (int i = 0; i < kSet; ++i) {
        const int64_t want = mc.res->v[10 + i];
        if (!want) continue;
        ++changed;
        const uint32_t fid = kFirst + uint32_t(i);
        uint8_t d[4096];
        expect_frame_written(fid, want, d);
    }
    EXPECT_GT(changed, 30);
    EXPECT_EQ(4 * kWorkTurns, mc.res->v[0]);
    // Frames were brought in by faults of the virtual processes.
    uint32_t faults = 0;
    for (int k = 0; k < 4; ++k) faults += q4::get_hw(&(reinterpret_cast<PIB*>(mc.m->pib_table) + k)->faults);
    EXPECT_GT(faults, uint32_t(kSet));
}

TEST_F(MonitorPool, GlobalPoolLockExcludesAcrossProcesses) {
    ASSERT_TRUE(create(mc, 8, 50));
    pid_t kids[4];
    for (int k = 0; k < 4; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) {
            enter(mc, k);
            for (int i = 0; i < 2000; ++i) {
                disable_sem();
                int64_t v = mc.res->v[1];
                if (i % 64 == 0) sched_yield();
                mc.res->v[1] = v + 1;
                enable_sem();
            }
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_EQ(8000, mc.res->v[1]);
    EXPECT_EQ(-1, mc.m->syssem[3].count);
    EXPECT_EQ(0u, mc.m->syssem[3].owner);
}

// A hash-entry spin lock whose holder is gone is broken (error 26); a live holder is waited for.
TEST_F(MonitorPool, SpinLockTakenOverOnlyFromAGoneHolder) {
    ASSERT_TRUE(create(mc, 8, 50));
    frame_hash_entry* e = reinterpret_cast<frame_hash_entry*>(mc.m->hash_table) + (7 & q4::get_hw(&mc.m->hash_mask));
    // A live holder: a child that keeps the lock for 300 ms.
    int pfd[2];
    ASSERT_EQ(0, pipe(pfd));
    pid_t holder = fork();
    if (holder == 0) {
        e->spin = 1;
        e->holder_pid = getpid();
        char c = 1;
        (void)!write(pfd[1], &c, 1);
        usleep(300000);
        e->holder_pid = 0;
        __atomic_store_n(&e->spin, uint16_t(0), __ATOMIC_RELEASE);
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(pfd[0], &c, 1));
    int rc = in_child([&] {
        enter(mc, 1);
        mon_logerr_count = 0;
        // The chain is unstable (copy behind the counter), so the lookup goes to the lock.
        __atomic_fetch_add(&e->chg, uint16_t(1), __ATOMIC_SEQ_CST);
        buffer_header* h = mon::hash_lookup(7);
        __atomic_fetch_add(&e->chg_copy, uint16_t(1), __ATOMIC_SEQ_CST);
        return (h == nullptr && mon_logerr_count == 0) ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    waitpid(holder, nullptr, 0);
    // A holder that is gone.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    e->spin = 1;
    e->holder_pid = gone;
    rc = in_child([&] {
        enter(mc, 1);
        mon_logerr_count = 0;
        __atomic_fetch_add(&e->chg, uint16_t(1), __ATOMIC_SEQ_CST);
        buffer_header* h = mon::hash_lookup(7);
        __atomic_fetch_add(&e->chg_copy, uint16_t(1), __ATOMIC_SEQ_CST);
        return (h == nullptr && mon_logerr_count == 1 && mon_last_logerr == 26) ? 0 : 1;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, e->spin);
    close(pfd[0]);
    close(pfd[1]);
}

// A buffer left busy by a process that is gone leaves its chain and goes back to the pool (what it
// holds is no frame); one whose holder lives is waited for.
TEST_F(MonitorPool, BusyBufferTakenOverOnlyFromAGoneHolder) {
    ASSERT_TRUE(create(mc, 8, 50));
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    int rc = in_child([&] {
        enter(mc, 0);
        int r;
        buffer_header* h = mon::read_in(12, &r);
        if (!h) return 1;
        mon::use_add(h, -1);
        h->busy = 1;
        h->busy_pid = gone;
        mc.res->v[0] = mon::wait_busy(h);
        mc.res->v[1] = h->fid;
        mc.res->v[2] = h->lockf;
        mc.res->v[3] = h->busy;
        // A live holder (the parent) that clears busy after a while: the wait simply ends.
        buffer_header* h2 = mon::read_in(13, &r);
        if (!h2) return 2;
        mon::use_add(h2, -1);
        h2->busy = 1;
        h2->busy_pid = getppid();
        mc.res->v[4] = reinterpret_cast<int64_t>(h2);
        pid_t clr = fork();
        if (clr == 0) { usleep(200000); __atomic_store_n(&h2->busy, uint8_t(0), __ATOMIC_RELEASE); _exit(0); }
        mc.res->v[5] = mon::wait_busy(h2);
        mc.res->v[6] = h2->fid == q4::hw_swap(13);
        waitpid(clr, nullptr, 0);
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ(1, mc.res->v[0]);
    EXPECT_EQ(0, mc.res->v[1]);
    EXPECT_EQ(0, mc.res->v[2]);
    EXPECT_EQ(0, mc.res->v[3]);
    EXPECT_EQ(nullptr, resident(mc, 12));
    EXPECT_EQ(0, mc.res->v[5]);
    EXPECT_EQ(1, mc.res->v[6]);
}

}  // namespace
