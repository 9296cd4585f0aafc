// The lock doors of the branch table driven by virtual code on a machine's frames: word locks and
// their durable form, memory locks and write holds, and the group and item locks, whose doors share
// their tables with the native entries (a lock taken through one is seen through the other).
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/locks.h"
#include "monitor/mon.h"
#include "monitor/vasm.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/hwswap.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "vprog.h"

using namespace q4test;

namespace {

constexpr int kHalt = 155, kRecord = 157, kFrameState = 173;
constexpr int kFrmLock = 125, kFrmPlock = 132, kFrmUnlock = 126, kHoldR = 192, kReleaseR = 193;
constexpr int kLockR = 129, kLockDR = 130, kUnlockR = 156;
constexpr int kGlLockR = 187, kGlLockU = 184, kGlUnlockU = 185, kGlLocalInfo = 190;
constexpr int kGlUnlockRx = 189, kGlUnlockUx = 186;
constexpr int kIlock = 198, kIunlock = 199, kIlInfo = 200;
constexpr uint32_t kData = 60, kGroup = 61, kGroup2 = 62;
constexpr size_t kResultWord = 0x0E;

// Appends rdx to the list of outcomes (v[10] onwards; v[9] counts them) and, for the first eight,
// the PCB's answers: word +0x0E (v[40..]), dwords +0x0C (v[48..]), +0xF08 (v[24..]), +0x3DC (v[32..]);
// the last one's +0xF0C in v[63].
void hook_record(vregs* r) {
    const int64_t n = g_res->v[9]++;
    const uint8_t* pc = reinterpret_cast<const uint8_t*>(mon::pcb());
    int16_t w;
    std::memcpy(&w, pc + kResultWord, 2);
    g_res->v[10 + n] = int64_t(r->rdx);
    if (n < 8) g_res->v[40 + n] = w;
    if (n < 8) g_res->v[48 + n] = q4::get_hw(pc + 0x0C);
    if (n < 8) g_res->v[24 + n] = q4::get_hw(pc + 0xF08);
    if (n < 8) g_res->v[32 + n] = q4::get_hw(pc + 0x3DC);
    g_res->v[63] = q4::get_hw(pc + 0xF0C);
}

// R4's buffer: lock flags and write state, and the PCB's last memory-locked header being R4's.
void hook_frame_state(vregs*) {
    buffer_header* h = mon::hdr(mon::reg(4)->header);
    const int64_t n = g_res->v[8]++;
    g_res->v[56 + 2 * n] = h->lockf;
    g_res->v[57 + 2 * n] = h->wstate;
    uint64_t last;
    std::memcpy(&last, reinterpret_cast<const uint8_t*>(mon::pcb()) + 0x7C8, 8);
    g_res->v[7] = last == uint64_t(h);
}

// A hook for slot kFrameState in the tests that override it (set by the test before the program runs).
void (*g_hook)(vregs*) = nullptr;
void hook_test(vregs* r) { g_hook(r); }

// The pipes between the test and a live holder's process: it says it holds, then waits for the word.
int g_ready[2] = {-1, -1}, g_go[2] = {-1, -1};
void hook_hold_on(vregs*) {
    char b = 1;
    if (write(g_ready[1], &b, 1) != 1 || read(g_go[0], &b, 1) != 1) _exit(3);
}
// A holder killed with its locks (and the word-lock latch, as if killed inside a word-lock request).
void hook_killed(vregs*) {
    mon::mcb()->pib_lock = mon::own_pib()->pnum;
    raise(SIGKILL);
}

struct prog : vprog {
    // A request whose success skips the jump after the call: records 1 taken, 0 refused.
    void request(int slot, int n, uint32_t rdx = 1, int jump = vcode::kJmpNearLen) {
        vasm::op_r(c, slot, n, rdx);
        const int refused = jump == vcode::kJmpNearLen ? vasm::jmp32(c) : vasm::jmp8(c);
        vasm::op_r(c, kRecord, 8, 1);
        const int next = vasm::jmp8(c);
        if (jump == vcode::kJmpNearLen) vasm::patch32(c, refused, c.pos); else vasm::patch8(c, refused, c.pos);
        vasm::op_r(c, kRecord, 8, 0);
        vasm::patch8(c, next, c.pos);
    }
    // r11 at a value prepared by the program's caller.
    void arg(const void* at) {
        const uint64_t a = reinterpret_cast<uint64_t>(at);
        vasm::byte(c, 0x49);   // mov r11, imm64
        vasm::byte(c, 0xBB);
        vasm::dword(c, uint32_t(a));
        vasm::dword(c, uint32_t(a >> 32));
    }
    // A call with r8 = register d, r9 = register s, rdx and r11 set.
    void call(int slot, int d, int s, uint32_t rdx, const void* r11) {
        vasm::begin(c);
        vasm::lea_areg(c, 8, d);
        vasm::lea_areg(c, 9, s);
        vasm::mov_edx(c, rdx);
        arg(r11);
        vasm::mcall(c, slot);
    }
};

class LockDoors : public ::testing::Test {
protected:
    frame_machine mc;
    pid_t dead = 0;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 32, 400));
        // Line 1 belongs to this (live) process, line 2 to one that has ended.
        dead = fork();
        if (dead == 0) _exit(0);
        waitpid(dead, nullptr, 0);
        PIB* t = reinterpret_cast<PIB*>(mc.m->pib_table);
        t[1].pnum = 2;
        t[1].pid = getpid();
        t[2].pnum = 3;
        t[2].pid = dead;
    }
    void TearDown() override {
        destroy(mc);
        g_hook = nullptr;
    }
    void pcb(void (*edit)(PCB*)) {
        uint8_t f[4096];
        make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
        if (edit) edit(reinterpret_cast<PCB*>(f));
        write_frame(mc, kPcb0, f);
    }
    int run(prog& p) {
        vasm::op_r(p.c, kHalt, 8, 1);
        write_frame(mc, kCodeBase + 6, p.f);
        return in_child([&] {
            enter(mc, 0);
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kRecord, hook_record);
            mon_set_branch(kFrameState, g_hook ? hook_test : hook_frame_state);
            mc.res->v[2] = mon_run();
            return 0;
        });
    }
    uint8_t* frame_bytes(uint32_t fid) {
        buffer_header* h = resident(mc, fid);
        return h ? reinterpret_cast<uint8_t*>(h->buffer) : nullptr;
    }
    std::vector<int64_t> outcomes() const {
        return std::vector<int64_t>(mc.res->v + 10, mc.res->v + 10 + mc.res->v[9]);
    }
};

int word_reg(int i) { return i < 4 ? 4 + i : 5 + i; }
uint16_t word_at(const uint8_t* f, int d) { uint16_t w; std::memcpy(&w, f + d, 2); return w; }

// Word locks: words held by a live line, by a line whose process ended, free, and own; the durable
// form's stamp of another boot, of this boot, and of the own lock at the same level.
TEST_F(LockDoors, WordLocks) {
    const uint8_t gen = mc.m->generation;
    const uint8_t other_boot = uint8_t((gen % 15 + 1) << 4);
    uint8_t f[4096] = {};
    const uint16_t live = 2, gone = 3;
    std::memcpy(f + 0, &live, 2);
    std::memcpy(f + 10, &gone, 2);
    std::memcpy(f + 30, &live, 2);
    f[32] = other_boot;
    std::memcpy(f + 40, &live, 2);
    f[42] = uint8_t(gen << 4);
    write_frame(mc, kData, f);
    static const int16_t kDisp[] = {0, 10, 20, 20, 30, 40, 50, 50};
    // One register per word: R4..R7 and R9..R12 (R8 is the convention's own) on the displacements.
    pcb([](PCB* pc) {
        for (int i = 0; i < 8; ++i) place(pc, word_reg(i), kData, kDisp[i]);
        pc->level = 2;
    });
    const int slots[] = {kLockR, kLockR, kLockR, kLockR, kLockDR, kLockDR, kLockDR, kLockDR};
    prog p;
    for (int i = 0; i < 8; ++i) p.request(slots[i], word_reg(i));
    vasm::op_r(p.c, kUnlockR, word_reg(3));
    ASSERT_EQ(0, run(p));
    EXPECT_EQ(1, mc.res->v[2]);
    const std::vector<int64_t> want = {0, 1, 1, 1, 1, 0, 1, 1};
    EXPECT_EQ(want, outcomes()) << "live holder, gone holder, free, own; stale boot, this boot, new, own";
    EXPECT_EQ(0, mc.res->v[40 + 6]) << "a durable lock taken anew answers 0";
    EXPECT_EQ(-1, mc.res->v[40 + 7]) << "asked again at the same level: -1";
    const uint8_t* d = frame_bytes(kData);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(live, word_at(d, 0));
    EXPECT_EQ(1, word_at(d, 10)) << "taken over from the line whose process ended";
    EXPECT_EQ(0, word_at(d, 20)) << "released by unlock_r";
    EXPECT_EQ(1, word_at(d, 30));
    EXPECT_EQ(uint8_t(gen << 4 | 2), d[32]) << "stamp renewed: this boot, level 2";
    EXPECT_EQ(live, word_at(d, 40));
    EXPECT_EQ(1u, q4::get_hw(&mc.m->wlock_conflicts));
    EXPECT_EQ(1u, q4::get_hw(&mc.m->dlock_conflicts));
}

// Memory locks set and clear their bits; a write hold keeps the frame from the writers until its
// release, which leaves it modified for the flushers.
TEST_F(LockDoors, MemoryLocksAndWriteHolds) {
    q4::put_hw(&mc.m->flush_period2, uint32_t(-1));
    pcb([](PCB* pc) { place(pc, 4, kData, 0); });
    prog p;
    vasm::op_r(p.c, kFrmLock, 4);
    vasm::op_r(p.c, kFrmPlock, 4);
    vasm::op_r(p.c, kFrameState, 4);
    vasm::op_r(p.c, kFrmUnlock, 4);
    p.request(kHoldR, 4, 0, vcode::kJmpShortLen);
    vasm::op_r(p.c, kFrameState, 4);
    p.request(kReleaseR, 4, 0, vcode::kJmpShortLen);
    vasm::op_r(p.c, kFrameState, 4);
    ASSERT_EQ(0, run(p));
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ((std::vector<int64_t>{1, 1}), outcomes());
    EXPECT_EQ(1, mc.res->v[7]) << "the PCB names the frame locked last";
    const int64_t locked = q4::kLockInMemory | q4::kLockPrivate;
    EXPECT_EQ(locked, mc.res->v[56]);
    EXPECT_EQ(q4::kLockPrivate | q4::kLockWriteHold, mc.res->v[58]);
    EXPECT_EQ(2, mc.res->v[59]) << "held";
    EXPECT_EQ(q4::kLockPrivate, mc.res->v[60]);
    EXPECT_EQ(0, mc.res->v[61]);
    buffer_header* h = resident(mc, kData);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, h->modified) << "left for the flushers";
}

// Group locks through the doors and the native entries are one set: a reader of this process keeps
// the door's update pending; the report gives the door's stamp; the locks of the program's process,
// once it has ended, are released by the next request that meets them.
TEST_F(LockDoors, GroupLocksSharedWithTheNativeEntries) {
    enter(mc, 1);
    ASSERT_EQ(GL_GRANTED, gl_lock_r(kGroup2, 0));
    pcb([](PCB* pc) {
        place(pc, 4, kGroup, 0);
        place(pc, 5, kGroup2, 0);
        q4::put_hw(reinterpret_cast<uint8_t*>(pc) + 0x54, 0x12345u);
    });
    static const uint16_t kZero = 0, kOne = 1;
    prog p;
    p.request(kGlLockU, 4);
    p.request(kGlLockU, 5);
    p.call(kGlLocalInfo, 8, 4, uint32_t(-1), &kZero);
    vasm::op_r(p.c, kRecord, 8, 7);
    p.call(kGlLocalInfo, 8, 4, uint32_t(-1), &kOne);
    vasm::op_r(p.c, kRecord, 8, 7);
    ASSERT_EQ(0, run(p));
    EXPECT_EQ((std::vector<int64_t>{1, 0, 7, 7}), outcomes()) << "update, pending update";
    EXPECT_EQ(1, mc.res->v[48 + 2]) << "the process holds group locks";
    EXPECT_EQ(kGroup, mc.res->v[48 + 3]);
    gl_report rep{};
    ASSERT_EQ(1, gl_local_info(0, 1, &rep));
    EXPECT_EQ(kGroup, rep.fid);
    EXPECT_EQ(0x12345u, rep.stamp);
    EXPECT_EQ(1, rep.kind);
    ASSERT_EQ(1, gl_local_info(0, 2, &rep));
    EXPECT_EQ(2, rep.kind) << "update still waiting for the reader";
    EXPECT_EQ(GL_GRANTED, gl_lock_u(kGroup2, 0)) << "the ended process's pending update is released";
    EXPECT_EQ(GL_GRANTED, gl_lock_r(kGroup, 0)) << "and its update lock";
}

// The releases of another process's group locks act only on a process that is gone: a live holder
// keeps its update lock (another writer let into its group mid-update would find it half changed)
// and its read lock; a gone holder's are released by the doors themselves.
TEST_F(LockDoors, AnothersGroupLocksAreReleasedOnlyWhenItIsGone) {
    constexpr uint32_t kLiveU = 63, kLiveR = 64;
    PIB* t = reinterpret_cast<PIB*>(mc.m->pib_table);
    enter(mc, 2);
    ASSERT_EQ(GL_GRANTED, gl_lock_u(kGroup, 0));
    ASSERT_EQ(GL_GRANTED, gl_lock_r(kGroup2, 0));
    t[2].pid = dead;
    enter(mc, 1);
    ASSERT_EQ(GL_GRANTED, gl_lock_u(kLiveU, 0));
    ASSERT_EQ(GL_GRANTED, gl_lock_r(kLiveR, 0));
    pcb([](PCB* pc) {
        place(pc, 4, kGroup, 0);
        place(pc, 5, kGroup2, 0);
        place(pc, 6, kLiveU, 0);
        place(pc, 7, kLiveR, 0);
    });
    static const uint8_t kLevel0 = 0;
    prog p;
    p.call(kGlUnlockUx, 8, 6, 1, &kLevel0);
    p.call(kGlUnlockRx, 8, 7, 1, &kLevel0);
    p.call(kGlUnlockUx, 8, 4, 2, &kLevel0);
    p.call(kGlUnlockRx, 8, 5, 2, &kLevel0);
    ASSERT_EQ(0, run(p));
    EXPECT_EQ(1, mc.res->v[2]);
    gl_report rep{};
    EXPECT_EQ(0, gl_local_info(2, 0, &rep)) << "the gone line holds no group lock";
    ASSERT_EQ(1, gl_local_info(1, 1, &rep));
    EXPECT_EQ(kLiveU, rep.fid);
    EXPECT_EQ(1, rep.kind) << "the live line's update lock is kept";
    ASSERT_EQ(1, gl_local_info(1, 2, &rep));
    EXPECT_EQ(kLiveR, rep.fid);
    EXPECT_EQ(0, rep.kind) << "and its read lock";
    enter(mc, 3);
    EXPECT_EQ(GL_REFUSED, gl_lock_r(kLiveU, 0)) << "no reader while the live update lock stands";
    EXPECT_EQ(GL_GRANTED, gl_lock_u(kGroup, 0)) << "the gone line's update lock is free";
    EXPECT_EQ(GL_GRANTED, gl_lock_u(kGroup2, 0)) << "and no reader of it is left";
}

// Item locks through the doors: the key from the PCB, the id after R5's position, a conflict with
// this process's lock naming its line, the report, and a release by id; a
// lock the ended program kept is released by the next request that meets it.
TEST_F(LockDoors, ItemLocksThroughTheDoors) {
    enter(mc, 1);
    const uint8_t rec2[] = {'R', 'E', 'C', '2'};
    ilock_key k{7, 9, rec2, 4, 0, 0};
    ASSERT_EQ(IL_TAKEN, ilock(kGroup, &k, 0, IL_TAKE, nullptr));
    uint8_t f[4096] = {};
    std::memcpy(f + 100, "rec1\xFE", 5);
    std::memcpy(f + 200, "rec2\xFE", 5);
    std::memcpy(f + 300, "rec3\xFE", 5);
    write_frame(mc, kData, f);
    pcb([](PCB* pc) {
        uint8_t* b = reinterpret_cast<uint8_t*>(pc);
        q4::put_hw(b + 0x3DC, 7u);
        const uint32_t file2 = 9;
        std::memcpy(b + 0x3E0, &file2, 4);
        place(pc, 4, kGroup, 0);
        place(pc, 5, kData, 99);
        place(pc, 6, kData, 199);
        place(pc, 7, kData, 299);
        place(pc, 9, kData, 499);
    });
    static const uint8_t kLevel0 = 0;
    static const uint16_t kFirst = 1;
    prog p;
    for (int id : {5, 5, 6, 7}) {
        p.call(kIlock, id, 4, 0, nullptr);
        const int refused = vasm::jmp32(p.c);
        vasm::op_r(p.c, kRecord, 8, 1);
        const int next = vasm::jmp8(p.c);
        vasm::patch32(p.c, refused, p.c.pos);
        vasm::op_r(p.c, kRecord, 8, 0);
        vasm::patch8(p.c, next, p.c.pos);
    }
    p.call(kIlInfo, 9, 4, uint32_t(-1), &kFirst);
    vasm::op_r(p.c, kRecord, 8, 7);
    p.call(kIunlock, 5, 4, uint32_t(-1), &kLevel0);
    ASSERT_EQ(0, run(p));
    EXPECT_EQ((std::vector<int64_t>{1, 1, 0, 1, 7}), outcomes()) << "taken, own, conflict, taken";
    EXPECT_EQ(2, mc.res->v[40 + 2]) << "the conflict names line 1 (+1)";
    EXPECT_EQ(7, mc.res->v[32 + 4]) << "the newest lock's file";
    const uint8_t* d = frame_bytes(kData);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, std::memcmp(d + 500, "rec3\xFF", 5)) << "the id of the newest lock";
    const uint8_t rec1[] = {'r', 'e', 'c', '1'}, rec3[] = {'r', 'e', 'c', '3'};
    ilock_key k1{7, 9, rec1, 4, 0, 0}, k3{7, 9, rec3, 4, 0, 0};
    EXPECT_EQ(IL_TAKEN, ilock(kGroup, &k1, 0, IL_TAKE, nullptr)) << "released by the door";
    EXPECT_EQ(IL_TAKEN, ilock(kGroup, &k3, 0, IL_TAKE, nullptr)) << "kept by a process that has ended";
}

// The memory locks and write holds the doors set are taken back from a line whose process was killed
// (with the word-lock latch it held) when the line is taken back, and a live line's are kept: its own,
// and a memory lock both lines set on one frame.
TEST_F(LockDoors, AKilledHoldersMemoryLocksHoldsAndLatchAreTakenBackALiveOnesKept) {
    constexpr uint32_t kBoth = 63, kGoneMem = 64, kGoneHold = 65, kLiveMem = 66, kLiveHold = 67;
    q4::put_hw(&mc.m->flush_period2, uint32_t(-1));
    for (uint32_t fid : {kBoth, kGoneMem, kGoneHold, kLiveMem, kLiveHold}) {
        uint8_t f[4096] = {};
        write_frame(mc, fid, f);
    }
    // One program for both lines; each line's PCB points its registers at its own frames.
    auto frames = [&](int line, uint32_t mem, uint32_t hold) {
        uint8_t f[4096];
        make_pcb(f, kPcb0 + uint32_t(line), kCodeBase, kDbgPcb + uint32_t(line), kCtxFrame + uint32_t(line));
        PCB* pc = reinterpret_cast<PCB*>(f);
        place(pc, 4, kBoth, 0);
        place(pc, 5, mem, 0);
        place(pc, 6, hold, 0);
        write_frame(mc, kPcb0 + uint32_t(line), f);
    };
    frames(0, kGoneMem, kGoneHold);
    frames(1, kLiveMem, kLiveHold);
    prog p;
    vasm::op_r(p.c, kFrmLock, 4);
    vasm::op_r(p.c, kFrmLock, 5);
    vasm::op_r(p.c, kFrmPlock, 5);
    p.request(kHoldR, 6, 0, vcode::kJmpShortLen);
    vasm::op_r(p.c, kFrameState, 4);
    vasm::op_r(p.c, kHalt, 8, 1);
    write_frame(mc, kCodeBase + 6, p.f);

    ASSERT_EQ(0, pipe(g_ready));
    ASSERT_EQ(0, pipe(g_go));
    const pid_t live = fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        alarm(60);
        enter(mc, 1);
        mon_set_branch(kHalt, hook_halt);
        mon_set_branch(kRecord, hook_record);
        mon_set_branch(kFrameState, hook_hold_on);
        mon_run();
        _exit(0);
    }
    char b = 0;
    ASSERT_EQ(1, read(g_ready[0], &b, 1)) << "the live holder did not get its locks";
    g_hook = hook_killed;
    EXPECT_EQ(128 + SIGKILL, in_child([&] {
        enter(mc, 0);
        mon_set_branch(kHalt, hook_halt);
        mon_set_branch(kRecord, hook_record);
        mon_set_branch(kFrameState, hook_test);
        mon_run();
        return 0;
    }));
    EXPECT_EQ(1u, mc.m->pib_lock) << "the killed holder left the latch";

    enter(mc, 3);
    EXPECT_GE(lines_reclaim(), 1);
    struct want {
        uint32_t fid;
        uint8_t lockf;
        uint8_t wstate;
        const char* what;
    };
    const want table[] = {
        {kGoneMem, 0, 0, "the killed line's memory locks"},
        {kGoneHold, 0, 0, "the killed line's write hold"},
        {kBoth, q4::kLockInMemory, 0, "a memory lock of both lines"},
        {kLiveMem, q4::kLockInMemory | q4::kLockPrivate, 0, "the live line's memory locks"},
        {kLiveHold, q4::kLockWriteHold, q4::kWriteStateHeld, "the live line's write hold"},
    };
    for (const want& w : table) {
        buffer_header* h = resident(mc, w.fid);
        ASSERT_NE(nullptr, h) << w.what;
        EXPECT_EQ(w.lockf, h->lockf) << w.what;
        EXPECT_EQ(w.wstate, h->wstate) << w.what;
    }
    EXPECT_EQ(1, resident(mc, kGoneHold)->modified) << "the held frame is left for the flushers";
    EXPECT_EQ(0u, mc.m->pib_lock) << "the latch is given back";

    ASSERT_EQ(1, write(g_go[1], &b, 1));
    int st = 0;
    waitpid(live, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    for (int fd : {g_ready[0], g_ready[1], g_go[0], g_go[1]}) close(fd);
}

// The word-lock latch names its holder: held by a live line it refuses, held by a line whose process
// is gone it is taken over.
void latch_to_gone_line(vregs*) { mon::mcb()->pib_lock = 3; }
TEST_F(LockDoors, TheWordLockLatchOfAGoneLineIsTakenOver) {
    uint8_t f[4096] = {};
    write_frame(mc, kData, f);
    pcb([](PCB* pc) { place(pc, 4, kData, 0); });
    mc.m->pib_lock = 2;   // line 1: this live process
    g_hook = latch_to_gone_line;
    prog p;
    p.request(kLockR, 4);
    vasm::op_r(p.c, kFrameState, 4);
    p.request(kLockR, 4);
    ASSERT_EQ(0, run(p));
    EXPECT_EQ((std::vector<int64_t>{0, 1}), outcomes()) << "refused under a live holder, taken from a gone one";
    EXPECT_EQ(0u, mc.m->pib_lock);
    const uint8_t* d = frame_bytes(kData);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(1, word_at(d, 0));
}

// The time an item lock reports is the machine's clock, as the virtual code's own time reads it: local
// time with the machine's offset (here two days and three hours ahead of the host), not host UTC.
TEST_F(LockDoors, AnItemLocksTimeIsTheMachinesClock) {
    constexpr int32_t kAhead = 2 * 86400 + 3 * 3600;
    constexpr int64_t kDay0 = 732;   // the machine's day 0 is 31 December 1967
    mc.m->clock_offset = kAhead;
    uint8_t f[4096] = {};
    std::memcpy(f + 100, "T1\xFE", 3);
    write_frame(mc, kData, f);
    pcb([](PCB* pc) {
        uint8_t* b = reinterpret_cast<uint8_t*>(pc);
        q4::put_hw(b + 0x3DC, 7u);
        const uint32_t file2 = 9;
        std::memcpy(b + 0x3E0, &file2, 4);
        place(pc, 4, kGroup, 0);
        place(pc, 5, kData, 99);
        place(pc, 9, kData, 499);
    });
    static const uint16_t kFirst = 1;
    prog p;
    p.call(kIlock, 5, 4, 0, nullptr);
    vasm::jmp32(p.c);
    p.call(kIlInfo, 9, 4, uint32_t(-1), &kFirst);
    vasm::op_r(p.c, kRecord, 8, 7);
    const time_t now = time(nullptr);
    ASSERT_EQ(0, run(p));
    ASSERT_EQ((std::vector<int64_t>{7}), outcomes());
    ASSERT_EQ(7, mc.res->v[32]) << "the lock is reported";
    struct tm local {};
    localtime_r(&now, &local);
    const int64_t machine = int64_t(now) + local.tm_gmtoff + kAhead;
    const int64_t want_day = machine / 86400 + kDay0, want_ms = machine % 86400 * 1000;
    const int64_t day = mc.res->v[24], ms = mc.res->v[63];
    // Across the machine's midnight the day moves on by one and the time starts again.
    const int64_t apart = (day - want_day) * 86400000 + (ms - want_ms);
    EXPECT_LT(std::llabs(apart), 5000) << "day " << day << " (want " << want_day << "), ms " << ms << " (want "
                                       << want_ms << ")";
}

}  // namespace
