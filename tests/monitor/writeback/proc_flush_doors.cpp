// The virtual code's doors to the write-back, driven by virtual code on a machine's frames and checked
// on the disk file: the group flush (a branch-table slot) asks for a pass that writes what a register
// stored, by its options and the machine's flush mode, and walks a linked group one frame per call;
// the pool flush (a service) asks for a pass of every modified frame.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/hwswap.h"
#include "q4/pcb.h"
#include "monitor/vprog.h"

using namespace q4test;

namespace {

constexpr int kHalt = 155, kStore = 157, kChange = 173;
constexpr int kFlushGroup = 154, kFlushMem = 17;
constexpr uint8_t kAtOnce = 0x80, kAlongGroup = 0x01;
constexpr int kMark = 100;                 // the byte each program stores
constexpr int32_t kByFlushers = -1, kWriteAtOnce = 0, kQueue = 5;   // flush modes

// A store through R4 as the virtual code makes one: the byte in R4's frame, the mark on the register
// (not on the buffer, which learns of it when the register lets go). Counts the stores in v[3].
void hook_store(vregs* r) {
    addr_reg* a = mon::reg(4);
    if (!(a->flags & q4::kRegAttached)) mon::attach(a);
    mon::buf_of(mon::hdr(a->header))[kMark] = uint8_t(r->rdx);
    a->flags |= q4::kRegModified;
    g_res->v[3]++;
}

// Frames 50..54 changed in their buffers as a program's detach leaves them: modified, not written.
void hook_change(vregs* r) {
    for (uint32_t fid = 50; fid < 55; ++fid) {
        int rc = 0;
        buffer_header* h = mon::read_in(fid, &rc);
        if (!h) _exit(4);
        mon::buf_of(h)[kMark] = uint8_t(r->rdx);
        h->modified = 1;
        mon::use_add(h, -1);
    }
}

class FlushDoors : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override { ASSERT_TRUE(create(mc, 32, 400)); }
    void TearDown() override { destroy(mc); }
    void start_at(uint32_t fid) {
        uint8_t f[4096];
        make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
        place(reinterpret_cast<PCB*>(f), 4, fid, 0);
        put_frame(kPcb0, f);
    }
    // On the disk and in the frame's buffer, where an earlier program of the test may have left it.
    void put_frame(uint32_t fid, const uint8_t* f) {
        write_frame(mc, fid, f);
        if (buffer_header* h = resident(mc, fid)) std::memcpy(mon::buf_of(h), f, 4096);
    }
    void flush_mode(int32_t mode) { q4::put_hw(&mc.m->flush_period2, uint32_t(mode)); }
    int run(vprog& p) {
        vasm::op_r(p.c, kHalt, 8, 1);
        put_frame(kCodeBase + 6, p.f);
        return in_child([&] {
            enter(mc, 0);
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kStore, hook_store);
            mon_set_branch(kChange, hook_change);
            mc.res->v[2] = mon_run();
            return 0;
        });
    }
    uint8_t on_disk(uint32_t fid) {
        uint8_t f[4096];
        read_frame(mc, fid, f);
        return f[kMark];
    }
};

// One frame stored through R4, then the group flush with the given options: written to the disk by a
// pass at once only when asked (option or flush mode 0); otherwise left modified for the flushers'
// next pass, in every other flush mode (no frame is queued to be written alone).
TEST_F(FlushDoors, AGroupFlushWritesByItsOptionsAndTheFlushMode) {
    struct row {
        int32_t mode;
        uint8_t options;
        bool written;
    };
    const row rows[] = {
        {kByFlushers, 0, false},
        {kByFlushers, kAtOnce, true},
        {kWriteAtOnce, 0, true},
        {kQueue, 0, false},
        {kQueue, kAtOnce, true},
    };
    uint32_t fid = 60;
    for (const row& w : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << w.mode << " options " << int(w.options));
        fid += 10;
        flush_mode(w.mode);
        start_at(fid);
        const uint32_t passes = mc.m->passes_done;
        vprog p;
        vasm::op_r(p.c, kStore, 4, 0x5A);
        vasm::op_r(p.c, kFlushGroup, 4, w.options);
        const int again = vasm::jmp8(p.c);
        const int done = vasm::jmp8(p.c);
        vasm::patch8(p.c, again, p.c.pos);
        vasm::op_r(p.c, kHalt, 8, 2);   // asked to call again for a lone frame: stop with 2
        vasm::patch8(p.c, done, p.c.pos);
        ASSERT_EQ(0, run(p));
        EXPECT_EQ(1, mc.res->v[0]) << "the door skipped its jump: the group is done";
        EXPECT_EQ(w.written ? 0x5A : 0, on_disk(fid));
        buffer_header* h = resident(mc, fid);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(w.written ? 0 : 1, h->modified) << "the register's mark reached the buffer";
        EXPECT_EQ(0, h->wstate);
        EXPECT_EQ(0u, q4::get_hw(&mc.m->queued_writes)) << "nothing is queued to be written alone";
        EXPECT_EQ(passes + (w.written ? 1 : 0), mc.m->passes_done) << "a write is a whole pass";
    }
}

// A linked group of three frames, each stored through R4 and flushed along the group: each call moves
// R4 to the next frame, and the last one ends the group; every frame is on the disk.
TEST_F(FlushDoors, AGroupFlushWalksTheLinkedGroup) {
    flush_mode(kByFlushers);
    link_frames(mc, 60, 61);
    link_frames(mc, 61, 62);
    start_at(60);
    vprog p;
    const int top = p.c.pos;
    vasm::op_r(p.c, kStore, 4, 0x77);
    vasm::op_r(p.c, kFlushGroup, 4, kAtOnce | kAlongGroup);
    vasm::jmp8(p.c, top);
    ASSERT_EQ(0, run(p));
    EXPECT_EQ(1, mc.res->v[0]);
    EXPECT_EQ(3, mc.res->v[3]) << "one call per frame of the group";
    for (uint32_t fid : {60u, 61u, 62u}) {
        EXPECT_EQ(0x77, on_disk(fid)) << fid;
        buffer_header* h = resident(mc, fid);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0, h->modified) << fid;
    }
}

// The pool flush writes every modified frame, whatever the flush mode leaves to the flushers.
TEST_F(FlushDoors, APoolFlushWritesEveryModifiedFrame) {
    flush_mode(kByFlushers);
    start_at(50);
    vprog p;
    vasm::op_r(p.c, kChange, 4, 0x33);
    vasm::svc(p.c, kFlushMem);
    ASSERT_EQ(0, run(p));
    EXPECT_EQ(1, mc.res->v[0]) << "the service returned to the program";
    for (uint32_t fid = 50; fid < 55; ++fid) {
        EXPECT_EQ(0x33, on_disk(fid)) << fid;
        buffer_header* h = resident(mc, fid);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0, h->modified) << fid;
    }
}

}  // namespace
