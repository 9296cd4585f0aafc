// Services of the virtual code through the service table, on a machine's frames: the buffer pool's
// statistics and header copies, the shell command service, the number-format setting and the
// disconnect.
#include <cstdint>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "common/machine/test_machine.h"
#include "monitor/blocks.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/vasm.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/buffer.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "vprog.h"

using namespace q4test;

namespace {

constexpr int kHalt = 155, kShow = 157;
constexpr int kBufInfo = 38, kUsystem = 40, kMdisc = 42, kSetNumFmt = 64;
constexpr uint32_t kData = 60;

// Records the PCB's answer words +0x0A and +0x0C (v[10 + 4n], v[11 + 4n]) and the two bytes after
// R6 (v[12 + 4n]), then makes the next shell call a line read.
void hook_show(vregs*) {
    const int64_t n = g_res->v[9]++;
    uint8_t* pc = reinterpret_cast<uint8_t*>(mon::pcb());
    int16_t a;
    uint16_t c;
    std::memcpy(&a, pc + 0x0A, 2);
    std::memcpy(&c, pc + 0x0C, 2);
    const uint8_t* line = reinterpret_cast<const uint8_t*>(mon::reg(6)->addr + 1);
    g_res->v[10 + 4 * n] = a;
    g_res->v[11 + 4 * n] = c;
    g_res->v[12 + 4 * n] = line[0] << 8 | line[1];
    pc[0x0E] = 2;
}

struct prog : vprog {
    // Service n with r8 = register d and r9 = register s.
    void svc(int n, int d, int s) { vasm::op_rr(c, vcode::kSlotMcalUex, d, s, uint32_t(n)); }
    void show() { vasm::op_r(c, kShow, 8); }
};

class SysServices : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override { ASSERT_TRUE(create(mc, 32, 400)); }
    void TearDown() override { destroy(mc); }
    // A new machine for the next case: frames left in the pool by a run would hide the next PCB.
    void fresh() {
        destroy(mc);
        ASSERT_TRUE(create(mc, 32, 400));
    }
    // The PCB with R4 on kData:99, R5 on kData:199, R6 on kData:499, then edit's changes.
    void pcb(void (*edit)(uint8_t*)) {
        uint8_t f[4096];
        make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
        PCB* pc = reinterpret_cast<PCB*>(f);
        place(pc, 4, kData, 99);
        place(pc, 5, kData, 199);
        place(pc, 6, kData, 499);
        if (edit) edit(f);
        write_frame(mc, kPcb0, f);
    }
    void data(int at, const std::string& text) {
        uint8_t f[4096] = {};
        read_frame(mc, kData, f);
        std::memcpy(f + at, text.data(), text.size());
        write_frame(mc, kData, f);
    }
    int run(prog& p) {
        vasm::op_r(p.c, kHalt, 8, 1);
        write_frame(mc, kCodeBase + 6, p.f);
        return in_child([&] {
            enter(mc, 0);
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kShow, hook_show);
            mc.res->v[2] = mon_run();
            mc.res->v[3] = q4::get_hw(&gmpcb.retcode);
            return 0;
        });
    }
    const uint8_t* frame_bytes(uint32_t fid) {
        buffer_header* h = resident(mc, fid);
        return h ? reinterpret_cast<const uint8_t*>(h->buffer) : nullptr;
    }
};

uint32_t rec(const uint8_t* f, int at, int off) { return q4::get_hw(f + at + off); }

// Two readings in a row: the second reports only what was counted after the first; the counters
// that run on over readings keep their values; the census counts the replaceable pool.
TEST_F(SysServices, StatisticsReadingsStartTheNextPeriod) {
    q4::put_hw(&mc.m->wlock_conflicts, 5u);
    q4::put_hw(&mc.m->dlock_conflicts, 6u);
    q4::put_hw(&mc.m->il_requests, 3u);
    q4::put_hw(&mc.m->lost_races, 4u);
    pcb(nullptr);
    prog p;
    p.svc(kBufInfo, 8, 4);
    p.svc(kBufInfo, 8, 6);
    ASSERT_EQ(0, run(p));
    EXPECT_EQ(1, mc.res->v[2]);
    const uint8_t* f = frame_bytes(kData);
    ASSERT_NE(nullptr, f);
    struct row { int off; uint32_t first, second; const char* what; };
    const row rows[] = {
        {0x38, 5, 0, "word-lock conflicts"},
        {0x3C, 6, 0, "durable word-lock conflicts"},
        {0x84, 3, 0, "item-lock entries requested"},
        {0x28, 4, 4, "lost races run on"},
        {0x6C, q4::get_hw(&mc.m->ring_count), q4::get_hw(&mc.m->ring_count), "replaceable buffers"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.first, rec(f, 100, r.off)) << r.what;
        EXPECT_EQ(r.second, rec(f, 500, r.off)) << r.what;
    }
    EXPECT_GE(rec(f, 100, 0x5C), 1u) << "the referenced buffers include the program's";
}

// A frame's header by FID, a buffer's by number; a FID not resident and numbers outside the pool
// answer -1 and copy nothing.
TEST_F(SysServices, HeaderCopies) {
    struct row { uint16_t mode; uint32_t arg; int16_t answer; uint32_t fid; };
    const row rows[] = {
        {2, kPcb0, 0, kPcb0},
        {2, 399, -1, 0},
        {3, 0, -1, 0},
        {3, q4::get_hw(&mc.m->ring_count) + 1, -1, 0},
    };
    for (const row& w : rows) {
        static row s_w;
        s_w = w;
        fresh();
        pcb([](uint8_t* f) {
            std::memcpy(f + 0x08, &s_w.mode, 2);
            q4::put_hw(f + 0x0C, s_w.arg);
        });
        prog p;
        p.svc(kBufInfo, 8, 4);
        p.show();
        ASSERT_EQ(0, run(p));
        EXPECT_EQ(w.answer, mc.res->v[10]) << w.mode << " " << w.arg;
        const uint8_t* f = frame_bytes(kData);
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(w.fid, rec(f, 100, 0x0C)) << w.mode << " " << w.arg;
    }
    // Buffer 1 of the pool: its header as the pool holds it.
    fresh();
    pcb([](uint8_t* f) {
        const uint16_t mode = 3;
        std::memcpy(f + 0x08, &mode, 2);
        q4::put_hw(f + 0x0C, 1u);
    });
    prog p;
    p.svc(kBufInfo, 8, 4);
    ASSERT_EQ(0, run(p));
    const buffer_header* first = reinterpret_cast<const buffer_header*>(mc.m->first_replaceable);
    EXPECT_EQ(0, std::memcmp(frame_bytes(kData) + 100 + 0x28, &first->buffer, 8));
}

// A command run and waited for gives its exit status; a command started on a pipe gives its output
// line by line, then the end (0) and its status.
TEST_F(SysServices, ShellCommands) {
    data(200, "exit 3\xFE");
    pcb(nullptr);
    prog p;
    p.svc(kUsystem, 5, 6);
    p.show();   // also turns the next calls into line reads
    ASSERT_EQ(0, run(p));
    EXPECT_EQ(3, mc.res->v[10]) << "exit status";

    fresh();
    data(300, "printf 'ab\\ncd\\n'; exit 4\xFE");
    pcb([](uint8_t* f) {
        place(reinterpret_cast<PCB*>(f), 5, kData, 299);
        f[0x0E] = 1;
        const uint16_t longest = 80;
        std::memcpy(f + 0x90, &longest, 2);
    });
    prog q;
    q.svc(kUsystem, 5, 6);
    q.show();
    for (int i = 0; i < 3; ++i) {
        q.svc(kUsystem, 5, 6);
        q.show();
    }
    ASSERT_EQ(0, run(q));
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(0, mc.res->v[10]) << "started";
    EXPECT_EQ(('a' << 8 | 'b'), mc.res->v[16]);
    EXPECT_NE(0, mc.res->v[15]) << "a line";
    EXPECT_EQ(('c' << 8 | 'd'), mc.res->v[20]);
    EXPECT_EQ(0, mc.res->v[23]) << "the end of the output";
    EXPECT_EQ(4, mc.res->v[22]) << "and the command's status";
    const uint8_t* f = frame_bytes(kData);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0xFE, f[502]) << "a line read ends with a mark";
}

// The number-format bytes of the own process or of another line; other selectors change nothing.
TEST_F(SysServices, NumberFormats) {
    struct row { int16_t line; uint8_t which, value; int pib; size_t at; };
    const row rows[] = {
        {-1, 1, '$', 0, 0x50},
        {1, 2, '.', 1, 0x51},
        {2, 3, ',', 2, 0x52},
        {2, 4, 'x', -1, 0},
        {int16_t(mc.m->npibs), 1, 'x', -1, 0},
    };
    for (const row& w : rows) {
        static row s_w;
        s_w = w;
        fresh();
        pcb([](uint8_t* f) {
            std::memcpy(f + 0x0C, &s_w.line, 2);
            f[0x0E] = s_w.value;
            f[0x0F] = s_w.which;
        });
        prog p;
        p.svc(kSetNumFmt, 8, 8);
        ASSERT_EQ(0, run(p));
        EXPECT_EQ(1, mc.res->v[2]);
        const uint8_t* pibs = reinterpret_cast<const uint8_t*>(mc.m->pib_table);
        if (w.pib >= 0) {
            EXPECT_EQ(w.value, pibs[w.pib * sizeof(PIB) + w.at]) << w.line << " " << int(w.which);
            continue;
        }
        for (int i = 0; i < mc.m->npibs; ++i)
            for (size_t b = 0x50; b <= 0x52; ++b) EXPECT_NE('x', pibs[i * sizeof(PIB) + b]) << i;
    }
}

// The disconnect ends the process as a halt does; a letter "A" to "W" is the return code.
TEST_F(SysServices, Disconnect) {
    struct row { uint8_t letter; int64_t code; };
    for (const row& w : {row{'C', 3}, row{'W', 23}, row{'X', 0}, row{0, 0}}) {
        static uint8_t s_letter;
        s_letter = w.letter;
        fresh();
        pcb([](uint8_t* f) { f[0x0E] = s_letter; });
        prog p;
        p.svc(kMdisc, 8, 8);
        ASSERT_EQ(0, run(p));
        EXPECT_EQ(-1013, mc.res->v[2]) << w.letter;
        EXPECT_EQ(w.code, mc.res->v[3]) << w.letter;
    }
}

}  // namespace
