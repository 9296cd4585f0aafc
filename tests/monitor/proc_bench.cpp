// Programs of virtual code, emitted with the vasm templates, run through the real entry path (the
// dispatcher attaching the PCB and registers from disk frames, faults, aborts, branches).
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include "common/tool_path.h"
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/gate/vroutine.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/frame_hash.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

using namespace q4test;

namespace {

// The run time's log-off hook as the monitor's exit path calls it for API processes: recorded, and
// it returns (the monitor then goes on with the result).
void logoff(int code) {
    g_res->v[30] = code;
    g_res->v[31]++;
}

constexpr int kHalt = 155, kReport = 157, kMovd = 171, kLoad = 173, kWrite = 175, kRegs = 184;   // kRegs .. kRegs + 5; 191 stays illegal

frame_machine* g_mc;

// Records the state an abort left: PIB's PCB, PCB 10's abort code, subcode, R1 displacement, stack.
void hook_report(vregs* r) {
    PIB* p = mon::own_pib();
    g_res->v[5] = q4::get_hw(&p->pcb_fid);
    buffer_header* h = mon::hash_lookup(kPcb0);
    if (h) {
        PCB* pc = reinterpret_cast<PCB*>(h->buffer);
        g_res->v[6] = pc->abort_code;
        g_res->v[19] = pc->abort_sub;
        g_res->v[7] = pc->slot[1].disp;
        g_res->v[8] = pc->rsp;
        mon::use_add(h, -1);
    }
    PCB* cur = mon::pcb();
    g_res->v[9] = cur->status;
    g_res->v[10] = cur->acc_hi;
}

// Records R4's attachment: the FID of its buffer, its offset in the page and its attached flag; and
// PCB 10's save slot of R4 (flags, displacement) as the last detach left it.
void hook_regs(vregs*) {
    addr_reg* a = mon::reg(4);
    g_res->v[13] = (a->flags & q4::kRegAttached) ? q4::get_hw(&mon::hdr(a->header)->fid) : 0;
    g_res->v[14] = int64_t(a->addr & 0xFFF);
    g_res->v[15] = (a->flags & q4::kRegAttached) ? 1 : 0;
}
void hook_slot4(vregs*) {
    buffer_header* h = mon::hash_lookup(kPcb0);
    if (!h) return;
    PCB* pc = reinterpret_cast<PCB*>(h->buffer);
    g_res->v[16] = pc->slot[4].flags;
    g_res->v[17] = pc->slot[4].disp;
    g_res->v[18] = q4::get_hw(&pc->slot[4].fid);
    mon::use_add(h, -1);
}

// A breakpoint met at displacement 0x200 of R1's frame, as the signal door hands it over.
void hook_bp(vregs*) {
    uint64_t regs[17] = {};
    regs[11] = gmpcb.mcb;   // rbx
    regs[12] = 4242;        // rdx
    regs[16] = (mon::reg(1)->addr & ~uint64_t(0xFFF)) + 0x200;
    sstp_save(regs);
}

// The debugger's side: records the stop, puts the original code back over the breakpoint (a halt
// call that takes rdx as it is) and lets the process go on on its own PCB.
void hook_dbg(vregs*) {
    g_res->v[40] = q4::get_hw(&mon::own_pib()->pcb_fid);
    buffer_header* h = mon::hash_lookup(kPcb0);
    PCB* pc = reinterpret_cast<PCB*>(h->buffer);
    g_res->v[41] = pc->dbg_flags;
    g_res->v[42] = pc->slot[1].disp;
    buffer_header* code = mon::hash_lookup(kCodeBase + 6);
    vasm::code c;
    c.buf = reinterpret_cast<uint8_t*>(code->buffer);
    c.pos = 0x200;
    vasm::begin(c);
    vasm::mcall(c, kHalt);
    mon::use_add(code, -1);
    mon::use_add(h, -1);
    q4::put_hw(&mon::own_pib()->pcb_fid, kPcb0);
    mon::dar();
    snu();
}

// The PCB's own FID changes under the process before its registers are stored back: the store
// refuses to write them into what may be another process's PCB.
void hook_pcb_moved(vregs*) {
    q4::put_hw(&mon::pcb()->slot[0].fid, kPcb0 + 1);
    mon::dar();
}

// The error log as the monitor hands it a record: its code and first data word (a FID, stored with
// its halves swapped).
void record_log(int code, int length, const void* data) {
    g_res->v[50] = code;
    uint32_t w = 0;
    if (data && length >= 4) std::memcpy(&w, data, 4);
    g_res->v[51] = q4::get_hw(&w);
}

// Leaves the monitor with the PCB's 32-bit operand as the result.
void hook_acc(vregs*) { mon_exit(int32_t(q4::get_hw(&mon::pcb()->acc_lo))); }

int entry5(const uint64_t*, int count, int op) { return count == 0 && op == 5 ? 1234 : -7; }

// A byte move with delimiter: steps r9's and r8's registers, copies one byte, skips 2 at the
// delimiter (rdx). A register leaving its frame's data moves to the next frame of its chain.
void hook_movd(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    addr_reg* b = reinterpret_cast<addr_reg*>(r->r8);
    a->addr++;
    if ((a->addr & 0xFFF) >= 4000) { a->addr--; mon::sfl(a, true); a->addr++; }
    b->addr++;
    if ((b->addr & 0xFFF) >= 4000) { b->addr--; mon::sfl(b, false); b->addr++; }
    const uint8_t ch = *reinterpret_cast<uint8_t*>(a->addr);
    *reinterpret_cast<uint8_t*>(b->addr) = ch;
    b->flags |= q4::kRegModified;
    if (ch >= uint8_t(r->rdx)) r->ret += 2;
}

// Moves r9's register to FID rdx, displacement 7, attaches it (faulting the frame in) and keeps the
// byte there in v[4]; counts its runs in v[3].
void hook_load(vregs* r) {
    g_res->v[3]++;
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    if (a->flags & q4::kRegAttached) {
        mon::use_add(mon::hdr(a->header), -1);
        a->flags &= uint8_t(~q4::kRegAttached);
    }
    reg_slot* s = mon::slot_of(a);
    q4::put_hw(&s->fid, uint32_t(r->rdx));
    s->disp = 7;
    mon::attach(a);
    g_res->v[4] = *reinterpret_cast<uint8_t*>(a->addr);
}

// A store to the frame of r9's register, forced out at once: a pass (flush_buffer, as the group flush).
void hook_write(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    buffer_header* h = mon::hdr(a->header);
    h->modified = 1;
    mon::flush_buffer(h, true);
}

struct prog {
    uint8_t f[4096] = {};
    vasm::code c;
    prog() { c.buf = f; }
};

void halt_with(vasm::code& c, uint32_t v) { vasm::op_r(c, kHalt, 8, v); }

class MonitorBench : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 32, 400));
        g_mc = &mc;
        pcb(kPcb0, kDbgPcb);
    }
    void TearDown() override { destroy(mc); }
    void pcb(uint32_t fid, uint32_t dbg, void (*edit)(PCB*) = nullptr) {
        uint8_t f[4096];
        make_pcb(f, fid, kCodeBase, dbg, kCtxFrame);
        if (edit) edit(reinterpret_cast<PCB*>(f));
        write_frame(mc, fid, f);
    }
    void put(int mode, prog& p) { write_frame(mc, kCodeBase + uint32_t(mode), p.f); }
    void data(uint32_t fid, int disp, const char* bytes, size_t n) {
        uint8_t f[4096];
        read_frame(mc, fid, f);
        std::memcpy(f + disp, bytes, n);
        write_frame(mc, fid, f);
    }
    // Runs line 0 in a child; the exit result of the monitor lands in v[2].
    int run(const std::function<void()>& setup = {}) {
        return in_child([&] {
            enter(mc, 0);
            if (setup) setup();
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kReport, hook_report);
            mon_set_branch(kMovd, hook_movd);
            mon_set_branch(kLoad, hook_load);
            mon_set_branch(kWrite, hook_write);
            mon_set_branch(kRegs, hook_regs);
            mon_set_branch(kRegs + 1, hook_slot4);
            mon_set_branch(kRegs + 2, hook_acc);
            mon_set_branch(kRegs + 3, hook_bp);
            mon_set_branch(kRegs + 4, hook_dbg);
            mon_set_branch(kRegs + 5, hook_pcb_moved);
            vroutine_register_entry(5, entry5);
            mc.res->v[2] = mon_run();
            mc.res->v[11] = gmpcb.halt_code;
            mc.res->v[12] = q4::get_hw(&mon::own_pib()->faults);
            return 0;
        });
    }
};

TEST_F(MonitorBench, FreshStartAtModeSixAndHalt) {
    prog p;
    halt_with(p.c, 42);
    put(6, p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(42, mc.res->v[2]);
    EXPECT_EQ(1, mc.res->v[1]);
    // PCB and the code frame were read from the disk file by frame faults.
    EXPECT_GE(mc.res->v[12], 2);
    EXPECT_NE(nullptr, resident(mc, kCodeBase + 6));
}

TEST_F(MonitorBench, MonitorSlotSkipReturn) {
    prog p;
    vasm::op_r(p.c, 17, 2);              // set_table: always skips 2
    int j = vasm::jmp8(p.c);             // the outcome that takes the jump
    halt_with(p.c, 1);
    vasm::patch8(p.c, j, p.c.pos);
    halt_with(p.c, 99);
    put(6, p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(1, mc.res->v[2]);
}

TEST_F(MonitorBench, SetTableOnFrameOneUsesItsResidentBuffer) {
    uint8_t f[4096];
    read_frame(mc, kPcb0, f);
    q4::put_hw(&reinterpret_cast<PCB*>(f)->table_fid, 1);
    write_frame(mc, kPcb0, f);
    prog p;
    vasm::op_r(p.c, 17, 4);      // set_table on R4
    int j = vasm::jmp8(p.c);
    vasm::op_r(p.c, kRegs, 8);   // R4's attachment
    halt_with(p.c, 1);
    vasm::patch8(p.c, j, p.c.pos);
    halt_with(p.c, 99);
    put(6, p);
    ASSERT_EQ(0, run([] {
        int rc;
        buffer_header* h = mon::read_in(1, &rc);
        MCB* m = mon::mcb();
        m->frame1_buffer = h->buffer;
        m->frame1_header = reinterpret_cast<uint64_t>(h);
        mon::use_add(h, -1);
    }));
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(1, mc.res->v[13]);   // attached to FID 1
    EXPECT_EQ(0, mc.res->v[14]);   // at displacement 0
}

TEST_F(MonitorBench, StringEqualityBranchOutcomes) {
    struct { const char* a; size_t na; const char* b; size_t nb; int cross; int want; } cases[] = {
        {"AB\xFE", 3, "AB\xFE", 3, 0, 2},
        {"AB\xFE", 3, "ABC\xFE", 4, 0, 7},
        {"XB\xFE", 3, "AB\xFE", 3, 0, 7},
        {"ABCD\xFE", 5, "ABCD\xFE", 5, 1, 2},   // the first string runs over into its linked frame
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.want);
        destroy(mc);
        ASSERT_TRUE(create(mc, 32, 400));
        const int disp = cs.cross ? 3997 : 10;
        if (cs.cross) {
            link_frames(mc, 200, 202);
            data(200, disp, cs.a, 3);
            data(202, 0, cs.a + 3, cs.na - 3);
        } else {
            data(200, disp, cs.a, cs.na);
        }
        data(201, 20, cs.b, cs.nb);
        pcb(kPcb0, kDbgPcb);
        uint8_t f[4096];
        read_frame(mc, kPcb0, f);
        PCB* pc = reinterpret_cast<PCB*>(f);
        q4::put_hw(&pc->slot[2].fid, 200);
        pc->slot[2].disp = int16_t(disp - 1);
        q4::put_hw(&pc->slot[3].fid, 201);
        pc->slot[3].disp = 19;
        write_frame(mc, kPcb0, f);
        prog p;
        int top = p.c.pos;
        vasm::op_rr(p.c, 110, 3, 2, 0xFE);   // bste
        vasm::jmp8(p.c, top);                // no skip: run it again
        int eq = vasm::jmp32(p.c);           // skip 2
        halt_with(p.c, 7);                   // skip 7
        vasm::patch32(p.c, eq, p.c.pos);
        halt_with(p.c, 2);
        put(6, p);
        ASSERT_EQ(0, run());
        EXPECT_EQ(cs.want, mc.res->v[2]);
    }
}

TEST_F(MonitorBench, MoveAcrossDataEndFollowsFrameLink) {
    link_frames(mc, 200, 201);
    data(200, 3990, "ABCDEFGHIJ", 10);
    data(201, 0, "KLMNO\xFF", 6);
    uint8_t f[4096];
    read_frame(mc, kPcb0, f);
    PCB* pc = reinterpret_cast<PCB*>(f);
    q4::put_hw(&pc->slot[2].fid, 200);
    pc->slot[2].disp = 3989;
    q4::put_hw(&pc->slot[3].fid, 210);
    pc->slot[3].disp = -1;
    pc->slot[3].flags = q4::kSlotBefore;
    write_frame(mc, kPcb0, f);
    prog p;
    int top = p.c.pos;
    vasm::op_rr(p.c, kMovd, 3, 2, 0xFF);
    vasm::jmp8(p.c, top);
    halt_with(p.c, 1);
    put(6, p);
    ASSERT_EQ(0, run());
    ASSERT_EQ(1, mc.res->v[2]);
    buffer_header* h = resident(mc, 210);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<char*>(h->buffer), "ABCDEFGHIJKLMNO\xFF", 16));
    EXPECT_NE(nullptr, resident(mc, 201));
}

TEST_F(MonitorBench, FrameFaultReadsFromDiskAndRestartsInstruction) {
    data(300, 7, "\x5A", 1);
    prog p;
    vasm::op_r(p.c, kLoad, 4, 300);
    halt_with(p.c, 1);
    put(6, p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(2, mc.res->v[3]);       // the faulting instruction ran again after the read
    EXPECT_EQ(0x5A, mc.res->v[4]);
    buffer_header* h = resident(mc, 300);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, h->busy);
    EXPECT_EQ(1, h->referenced);
}

TEST_F(MonitorBench, AbortReachesDebuggerPcbEntry) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) {
        pc->slot[1].disp = 0;
        q4::put_hw(&pc->slot[1].fid, kCodeBase + 7);
        pc->dbg_entry = vaddr{0, 8};
    });
    prog p6;
    int start = p6.c.pos;
    vasm::op_r(p6.c, 191, 2);  // an illegal branch slot
    halt_with(p6.c, 99);
    put(6, p6);
    prog p7;
    vasm::op_r(p7.c, kReport, 8);
    halt_with(p7.c, 3);
    put(7, p7);
    ASSERT_EQ(0, run());
    EXPECT_EQ(3, mc.res->v[2]);
    EXPECT_EQ(kDbgPcb, mc.res->v[5]);      // the process runs on its debugger PCB
    EXPECT_EQ(7, mc.res->v[6]);            // abort code in PCB byte 0
    EXPECT_EQ(start + 23, mc.res->v[7]);   // R1 saved on the 6-byte call
}

TEST_F(MonitorBench, IllegalServiceAbortsWithR1OnTheCall) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) { q4::put_hw(&pc->slot[1].fid, kCodeBase + 7); });
    for (int svc : {33, 70}) {
        SCOPED_TRACE(svc);
        prog p6, p7;
        vasm::jmp32(p6.c, 100);
        p6.c.pos = 100;
        vasm::svc(p6.c, svc);
        halt_with(p6.c, 99);
        put(6, p6);
        vasm::op_r(p7.c, kReport, 8);
        halt_with(p7.c, 11);
        put(7, p7);
        ASSERT_EQ(0, run());
        EXPECT_EQ(11, mc.res->v[2]);
        EXPECT_EQ(7, mc.res->v[6]);
        EXPECT_EQ(100 + 23, mc.res->v[7]);
        pcb(kPcb0, kDbgPcb);
    }
}

TEST_F(MonitorBench, AbortOnDebuggerPcbRestartsItsEntry) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) {
        pc->slot[1].disp = 0;
        q4::put_hw(&pc->slot[1].fid, kCodeBase + 7);
        pc->dbg_entry = vaddr{0, 8};
    });
    prog p6, p7, p8;
    vasm::op_r(p6.c, 191, 2);
    put(6, p6);
    vasm::op_r(p7.c, 191, 2);   // aborts again, now on the debugger PCB
    put(7, p7);
    vasm::op_r(p8.c, kReport, 8);
    halt_with(p8.c, 4);
    put(8, p8);
    ASSERT_EQ(0, run());
    EXPECT_EQ(4, mc.res->v[2]);
    EXPECT_EQ(23, mc.res->v[9]);   // PCB word +0x08: R1's displacement at the abort
    EXPECT_EQ(7, mc.res->v[10]);   // word +0x0A: the mode it ran in
}

TEST_F(MonitorBench, ReturnStackTakes31EntriesAndAbortsOnThe32nd) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) {
        q4::put_hw(&pc->slot[1].fid, kCodeBase + 7);
    });
    prog p6, p7;
    int top = p6.c.pos;
    vasm::begin(p6.c);
    vasm::mcall(p6.c, 4);        // bsl_l: pushes, returns to the 5-byte jump
    vasm::jmp32(p6.c, top);
    put(6, p6);
    vasm::op_r(p7.c, kReport, 8);
    halt_with(p7.c, 5);
    put(7, p7);
    ASSERT_EQ(0, run());
    EXPECT_EQ(5, mc.res->v[2]);
    EXPECT_EQ(11, mc.res->v[6]);
    EXPECT_EQ(0x47C, mc.res->v[8]);
}

TEST_F(MonitorBench, ReturnFromEmptyStackAborts) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) { q4::put_hw(&pc->slot[1].fid, kCodeBase + 7); });
    prog p6, p7;
    vasm::rtn(p6.c);
    put(6, p6);
    vasm::op_r(p7.c, kReport, 8);
    halt_with(p7.c, 6);
    put(7, p7);
    ASSERT_EQ(0, run());
    EXPECT_EQ(6, mc.res->v[2]);
    EXPECT_EQ(11, mc.res->v[6]);
    EXPECT_EQ(0x400, mc.res->v[8]);
}

TEST_F(MonitorBench, SubroutineCallAndReturnAcrossModes) {
    prog p6, p9;
    vasm::bsl_m(p6.c, 16, 9);
    halt_with(p6.c, 8);
    put(6, p6);
    p9.c.pos = 16;
    vasm::rtn(p9.c);
    put(9, p9);
    ASSERT_EQ(0, run());
    EXPECT_EQ(8, mc.res->v[2]);
}

TEST_F(MonitorBench, IllegalPcbHaltsWith14) {
    uint8_t f[4096];
    make_pcb(f, kPcb0, kCodeBase, 0, kCtxFrame);
    write_frame(mc, kPcb0, f);
    q4::put_hw(&mc.m->max_fid, 5);   // the PCB FID is now above the highest FID
    ASSERT_EQ(0, run());
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(14, mc.res->v[11]);
}

TEST_F(MonitorBench, FailedReadGivesTheBufferBackAndHalts) {
    // FID 399 lies inside the disk's range but past the end of the file: the read comes back short.
    int fd = open(mc.disk.c_str(), O_RDWR);
    ASSERT_EQ(0, ftruncate(fd, off_t(398) * 4096));
    close(fd);
    // The disk-error record goes into shared memory the test can read after the process has gone.
    uint8_t* rec = reinterpret_cast<uint8_t*>(&mc.res->v[48]);
    std::memset(rec, 0xEE, 16);
    mc.m->frame14_area = reinterpret_cast<uint64_t>(rec);
    prog p;
    vasm::op_r(p.c, kLoad, 4, 399);
    halt_with(p.c, 1);
    put(6, p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(20, mc.res->v[11]);
    uint32_t fid_field;
    std::memcpy(&fid_field, rec + 6, 4);
    EXPECT_EQ(399u, q4::get_hw(&fid_field)) << "the failed FID";
    EXPECT_EQ(0, rec[0x0A]) << "a read";
    EXPECT_EQ(0, rec[2]);
    EXPECT_EQ(nullptr, resident(mc, 399));
    for (int i = 0; i < mc.nbuf; ++i) EXPECT_EQ(0, mc.headers[i].busy) << i;
    frame_hash_entry* e = reinterpret_cast<frame_hash_entry*>(mc.m->hash_table) + (399 & q4::get_hw(&mc.m->hash_mask));
    for (buffer_header* h = mon::hdr(e->head); h; h = mon::hdr(h->hnext)) EXPECT_NE(q4::hw_swap(399), h->fid);
    EXPECT_EQ(0, e->spin);
}

// A pass whose write in place fails (the file-size limit stands in for a failing disk) neither ends
// the process nor loses the frame: it stays modified and idle for the next pass, and the failure is
// kept for the stop to report.
TEST_F(MonitorBench, FailedWriteLeavesBufferModifiedAndIdle) {
    uint8_t f[4096];
    read_frame(mc, kPcb0, f);
    q4::put_hw(&reinterpret_cast<PCB*>(f)->slot[2].fid, 250);
    write_frame(mc, kPcb0, f);
    prog p;
    vasm::op_r(p.c, kWrite, 2);
    halt_with(p.c, 1);
    put(6, p);
    int rc = in_child([&] {
        enter(mc, 0);
        mon_set_branch(kHalt, hook_halt);
        mon_set_branch(kWrite, hook_write);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small{256 * 1024, RLIM_INFINITY};   // the journal fits, frame 250 in place does not
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 9;
        mc.res->v[2] = mon_run();
        return 0;
    });
    ASSERT_EQ(0, rc);
    EXPECT_EQ(1, mc.res->v[2]) << "the program went on to its own halt";
    buffer_header* h = resident(mc, 250);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, h->wstate);
    EXPECT_EQ(1, h->modified);
    EXPECT_EQ(0, h->lockf & q4::kLockWriteHold);
    EXPECT_EQ(EFBIG, mc.m->wb_errno);
    EXPECT_EQ(1u, mc.m->relay_needed);
}

TEST_F(MonitorBench, RegisterAttachFollowsCountsAndLinks) {
    struct trl { uint32_t fid; int8_t following, preceding; uint32_t fwd, back; };
    struct { const char* what; uint32_t fid; int16_t disp; uint8_t flags; std::vector<trl> frames;
             int64_t want_fid, want_off; } cases[] = {
        {"8100 with three following", 200, 8100, 0, {{200, 3, 0, 0, 0}}, 202, 100},
        {"4000 over the forward link", 210, 4000, 0, {{210, 0, 0, 215, 0}}, 215, 0},
        {"-1 before the first byte", 220, -1, q4::kSlotBefore, {}, 220, 0xFFF},
        {"-1 over the backward link", 230, -1, 0, {{230, 0, 0, 0, 228}}, 228, 3999},
        {"0x1F40: count, then link", 240, 0x1F40, 0, {{240, 1, 0, 0, 0}, {241, 0, 0, 245, 0}}, 245, 0},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        destroy(mc);
        ASSERT_TRUE(create(mc, 32, 400));
        for (const trl& t : cs.frames) {
            uint8_t f[4096] = {};
            frame* fr = reinterpret_cast<frame*>(f);
            fr->t.following = t.following;
            fr->t.preceding = t.preceding;
            q4::put_hw(&fr->t.fwd, t.fwd);
            q4::put_hw(&fr->t.back, t.back);
            write_frame(mc, t.fid, f);
        }
        pcb(kPcb0, kDbgPcb);
        uint8_t f[4096];
        read_frame(mc, kPcb0, f);
        PCB* pc = reinterpret_cast<PCB*>(f);
        q4::put_hw(&pc->slot[4].fid, cs.fid);
        pc->slot[4].disp = cs.disp;
        pc->slot[4].flags = cs.flags;
        write_frame(mc, kPcb0, f);
        prog p;
        vasm::op_r(p.c, kRegs, 8);
        halt_with(p.c, 1);
        put(6, p);
        ASSERT_EQ(0, run());
        EXPECT_EQ(1, mc.res->v[2]);
        EXPECT_EQ(1, mc.res->v[15]);
        EXPECT_EQ(cs.want_fid, mc.res->v[13]);
        EXPECT_EQ(cs.want_off, mc.res->v[14]);
    }
}

TEST_F(MonitorBench, ForwardRunWithNegativeCountAbortsNamingTheRegister) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) { q4::put_hw(&pc->slot[1].fid, kCodeBase + 7); });
    uint8_t f[4096] = {};
    reinterpret_cast<frame*>(f)->t.following = -1;
    write_frame(mc, 250, f);
    read_frame(mc, kPcb0, f);
    q4::put_hw(&reinterpret_cast<PCB*>(f)->slot[5].fid, 250);
    reinterpret_cast<PCB*>(f)->slot[5].disp = 4000;
    write_frame(mc, kPcb0, f);
    prog p6, p7;
    halt_with(p6.c, 99);
    put(6, p6);
    vasm::op_r(p7.c, kReport, 8);
    halt_with(p7.c, 9);
    put(7, p7);
    ASSERT_EQ(0, run());
    EXPECT_EQ(9, mc.res->v[2]);
    EXPECT_EQ(5, mc.res->v[6]);
    EXPECT_EQ(5, mc.res->v[19]);   // the register's number in PCB byte 1
}

TEST_F(MonitorBench, DetachBeforeFirstByteWithoutBackLinkKeepsPosition) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) { q4::put_hw(&pc->slot[1].fid, kCodeBase + 7); });
    uint8_t f[4096];
    read_frame(mc, kPcb0, f);
    q4::put_hw(&reinterpret_cast<PCB*>(f)->slot[4].fid, 220);
    reinterpret_cast<PCB*>(f)->slot[4].disp = -1;
    reinterpret_cast<PCB*>(f)->slot[4].flags = q4::kSlotBefore;
    write_frame(mc, kPcb0, f);
    prog p6, p7;
    vasm::op_r(p6.c, 191, 2);   // abort: every register is detached
    put(6, p6);
    vasm::op_r(p7.c, kRegs + 1, 8);
    halt_with(p7.c, 10);
    put(7, p7);
    ASSERT_EQ(0, run());
    EXPECT_EQ(10, mc.res->v[2]);
    EXPECT_EQ(q4::kSlotBefore, mc.res->v[16]);
    EXPECT_EQ(-1, mc.res->v[17]);
    EXPECT_EQ(220, mc.res->v[18]);
}

TEST_F(MonitorBench, HandOverToARegistryEntry) {
    prog p;
    vasm::entry_call(p.c, 5);
    vasm::op_r(p.c, kRegs + 2, 8);
    put(6, p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(1234, mc.res->v[2]);
}

TEST_F(MonitorBench, DispatcherDecisions) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) { q4::put_hw(&pc->slot[1].fid, kCodeBase + 7); });
    prog p6, p7;
    halt_with(p6.c, 1);
    put(6, p6);
    vasm::op_r(p7.c, kReport, 8);
    halt_with(p7.c, 2);
    put(7, p7);
    // A pending break becomes an abort with its own code on the way to the debugger PCB (a process
    // that is not on its fresh start: that one starts on its own PCB at mode 6 whatever came before).
    pcb(kPcb0, kDbgPcb, [](PCB* pc) { q4::put_hw(&pc->slot[1].fid, kCodeBase + 6); });
    ASSERT_EQ(0, run([] {
        mon::own_pib()->event = 10;
        gmpcb.pmode = 0;
    }));
    EXPECT_EQ(2, mc.res->v[2]);
    EXPECT_EQ(10, mc.res->v[6]);
    // The machine's generation changed: halt 16.
    ASSERT_EQ(0, run([] { gmpcb.generation = 7; }));
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(16, mc.res->v[11]);
    // An end requested of a process without a debugger PCB: halt 11.
    pcb(kPcb0, 0);
    ASSERT_EQ(0, run([] { gmpcb.dsp[1] |= q4::kD1End; }));
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(11, mc.res->v[11]);
}

TEST_F(MonitorBench, ApiProcessEndCallsLogoffUnlessReturnCodeSet) {
    pcb(kPcb0, 0);
    prog p;
    halt_with(p.c, 1);
    put(6, p);
    // Without a run time in the process the log-off slot is empty and is skipped.
    ASSERT_EQ(0, run([] {
        gmpcb.pmode |= 0x01;
        gmpcb.dsp[1] |= q4::kD1End;
    }));
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(0, mc.res->v[31]);
    ASSERT_EQ(0, run([] {
        mon_up.logoff = logoff;
        gmpcb.pmode |= 0x01;
        gmpcb.dsp[1] |= q4::kD1End;
    }));
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(1, mc.res->v[31]);
    EXPECT_EQ(-1013, mc.res->v[30]);
    EXPECT_EQ(0, reinterpret_cast<PIB*>(mc.m->pib_table)->pid);   // cleared on the way out
    mc.res->v[31] = 0;
    ASSERT_EQ(0, run([] {
        mon_up.logoff = logoff;
        gmpcb.pmode |= 0x01;
        gmpcb.dsp[1] |= q4::kD1End;
        q4::put_hw(&gmpcb.retcode, 3);
    }));
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(0, mc.res->v[31]);
}

// The PCB store's refusal is logged under its own code (the PCB's FID first), which no other event
// of the monitor shares, and the process leaves the machine.
TEST_F(MonitorBench, APcbChangedUnderTheRegisterStoreIsLoggedUnderItsOwnCode) {
    prog p;
    vasm::op_r(p.c, kRegs + 5, 8);
    halt_with(p.c, 1);
    put(6, p);
    ASSERT_EQ(0, run([] { mon_up.logperr = record_log; }));
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(12, mc.res->v[11]);
    EXPECT_EQ(q4::kLogPcbMoved, mc.res->v[50]);
    EXPECT_EQ(int64_t(kPcb0), mc.res->v[51]);
    EXPECT_NE(q4::kLogProcessStuck, q4::kLogPcbMoved);
}

TEST_F(MonitorBench, BreakpointStopAndResume) {
    pcb(kDbgPcb, kDbgPcb, [](PCB* pc) { q4::put_hw(&pc->slot[1].fid, kCodeBase + 7); });
    prog p6, p7;
    vasm::op_r(p6.c, kRegs + 3, 8);
    p6.f[0x200] = 0xCD;
    p6.f[0x201] = 0x06;
    put(6, p6);
    vasm::op_r(p7.c, kRegs + 4, 8);
    put(7, p7);
    ASSERT_EQ(0, run());
    EXPECT_EQ(kDbgPcb, mc.res->v[40]);        // the stop went to the debugger PCB
    EXPECT_TRUE(mc.res->v[41] & 0x80);        // stopped at a breakpoint
    EXPECT_EQ(0x200, mc.res->v[42]);          // R1 on the breakpoint
    EXPECT_EQ(4242, mc.res->v[2]);            // resumed there with the saved registers
    PIB* pb = reinterpret_cast<PIB*>(mc.m->pib_table);
    uint64_t at;
    std::memcpy(&at, pb->bp_context, 8);
    EXPECT_EQ(0x200u, at & 0xFFF);
}

TEST_F(MonitorBench, FaultsCountTowardsBatchMode) {
    data(300, 7, "\x11", 1);
    data(301, 7, "\x22", 1);
    prog p;
    vasm::op_r(p.c, kLoad, 4, 300);
    vasm::op_r(p.c, kLoad, 5, 301);
    vasm::op_r(p.c, kReport, 8);
    halt_with(p.c, 1);
    put(6, p);
    q4::put_hw(&mc.m->batch_budget0, 100);
    ASSERT_EQ(0, run([] {
        PIB* pb = mon::own_pib();
        pb->batch_trigger = 3;
        pb->fault_countdown = 3;   // the PCB, the code frame, then FID 300
    }));
    EXPECT_EQ(1, mc.res->v[2]);
    PIB* pb = reinterpret_cast<PIB*>(mc.m->pib_table);
    EXPECT_TRUE(pb->flags & q4::kPibBatch);
    EXPECT_EQ(1u, q4::get_hw(&pb->batch_faults));
    EXPECT_EQ(99u, q4::get_hw(&mc.m->batch_budget));
    buffer_header* h = resident(mc, 300);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(h->bflags & q4::kBufBatch);
}

TEST_F(MonitorBench, ProgramAssembledByTheVasmTool) {
    const std::string src = mc.dir + "p.vs", bin = mc.dir + "p.bin";
    FILE* f = std::fopen(src.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("# skip over the failing halt\ntop:\nop 17 2\njmp8 bad\nop 155 8 42\nbad:\nop 155 8 99\n", f);
    std::fclose(f);
    const std::string cmd = q4test::tool_path("vasm") + " " + src + " " + bin;
    ASSERT_EQ(0, std::system(cmd.c_str()));
    prog p;
    f = std::fopen(bin.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(4096u, std::fread(p.f, 1, 4096, f));
    std::fclose(f);
    put(6, p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(42, mc.res->v[2]);
    unlink(src.c_str());
    unlink(bin.c_str());
}

}  // namespace
