// The terminal's character and text instructions run as virtual code through the real dispatcher:
// write_r and buff_write_r reach the process's output link (here another process's queue), a text
// runs on across linked frames and ends at its mark or aborts at the chain's end; a text longer than
// the ring waits for a slow reader and arrives whole, once; read_r takes stacked input, strips bit 7
// unless told to keep it, echoes, and answers a carriage return on a time-out. And other processes
// by line: WAKEUP and pib_or wake a process asleep without a time limit; SEND writes to the own
// terminal, or from a control path to another's.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/child.h"
#include "monitor/blocks.h"
#include "monitor/main_entry.h"
#include "monitor/mon.h"
#include "monitor/queue/queue.h"
#include "monitor/queue/queue_machine.h"
#include "monitor/signals.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "q4/signal_codes.h"

using namespace q4test;
using namespace q4;

namespace {

constexpr int kHalt = 155, kShow = 157;
constexpr int kReadR = 140, kWriteR = 141, kBuffWriteR = 151;
constexpr uint32_t kData = 50;   // text frames 50 -> 51

// Records the accumulator's low byte in the next result slot from 10 on, and R4's frame and
// displacement in 40 and 41.
void hook_show(vregs*) {
    const int n = int(g_res->v[9]++);
    g_res->v[10 + n] = int64_t(mon::ws(mon::pcb()->acc_lo) & 0xFF);
    addr_reg* a = mon::reg(4);
    g_res->v[40] = (a->flags & kRegAttached) ? q4::get_hw(&mon::hdr(a->header)->fid) : 0;
    g_res->v[41] = int64_t(a->addr & 0xFFF);
}

// As the product's handler does first: a queue wait ends on the signal.
void on_wake(int sig) { qwait_signal_taken(sig); }
void on_alarm(int sig) {
    gmpcb.dsp[1] |= 0x08;   // what the monitor's handler notes of the alarm
    qwait_signal_taken(sig);
}

struct prog {
    uint8_t f[4096] = {};
    vasm::code c;
    prog() { c.buf = f; }
};

void place(PCB* pc, int n, uint32_t fid, int16_t disp) {
    q4::put_hw(&pc->slot[n].fid, fid);
    pc->slot[n].disp = disp;
    pc->slot[n].flags = 0;
}

class TermInstr : public ::testing::Test {
protected:
    frame_machine mc;
    void SetUp() override { ASSERT_TRUE(create(mc, 32, 400)); }
    void TearDown() override { destroy(mc); }

    void pcb(void (*edit)(PCB*)) {
        uint8_t f[4096];
        make_pcb(f, kPcb0, kCodeBase, kDbgPcb, kCtxFrame);
        if (edit) edit(reinterpret_cast<PCB*>(f));
        write_frame(mc, kPcb0, f);
        make_pcb(f, kDbgPcb, kCodeBase, 0, kCtxFrame);
        place(reinterpret_cast<PCB*>(f), 1, kCodeBase + 7, 0);
        write_frame(mc, kDbgPcb, f);
        prog d;   // the debugger's program: halt 3
        vasm::op_r(d.c, kHalt, 8, 3);
        write_frame(mc, kCodeBase + 7, d.f);
    }
    void put(prog& p) { write_frame(mc, kCodeBase + 6, p.f); }
    QCB* sink() const { return reinterpret_cast<QCB*>(reinterpret_cast<PIB*>(mc.m->pib_table)[1].qcb); }

    // Runs the program as line 0 with its output link on line 1's process queue, whose process is
    // `reader` (awake: no wake-up is sent). setup runs in the child before the dispatcher.
    int run(pid_t reader = 0, void (*setup)() = nullptr) {
        return in_child([&] {
            if (!queue_areas(mc)) return 90;
            struct sigaction a{};
            a.sa_handler = on_wake;
            sigaction(kWakeSignal, &a, nullptr);
            a.sa_handler = on_alarm;
            sigaction(SIGALRM, &a, nullptr);
            if (qcb_process_setup(nullptr) != 0) return 91;
            PIB* p1 = reinterpret_cast<PIB*>(mc.m->pib_table) + 1;
            QCB* q1;
            if (qcb_allocqcb(qid_make(kQtProcess, 0, 1), &q1) < 0) return 92;
            q1->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
            q1->owner_pib = uint64_t(p1);
            qcb_allocbuf(q1);
            p1->qcb = uint64_t(q1);
            p1->pid = reader ? reader : getpid();
            p1->pnum = 2;
            p1->status = kPibMayRun | kPibAwake;
            q1->nlinks = 1;
            qcb_own()->feed = uint64_t(q1);
            if (setup) setup();
            mon_set_branch(kHalt, hook_halt);
            mon_set_branch(kShow, hook_show);
            mc.res->v[2] = mon_run();
            mc.res->v[3] = gmpcb.halt_code;
            mc.res->v[4] = mon::own_pib()->pid;
            mc.res->v[5] = gmpcb.dsp[1] & kD1End;
            return 0;
        });
    }
    std::string drained() {
        std::string s;
        for (int c; (c = ring_take(reinterpret_cast<qring*>(sink()->wring))) >= 0;) s += char(c);
        return s;
    }
    // Frame 50 ends with `head` at its last bytes, frame 51 starts with `tail`.
    void text(const std::string& head, const std::string& tail, bool linked) {
        uint8_t f[4096] = {};
        std::memcpy(f + kFrameData - head.size(), head.data(), head.size());
        write_frame(mc, kData, f);
        std::memset(f, 0, sizeof f);
        std::memcpy(f, tail.data(), tail.size());
        write_frame(mc, kData + 1, f);
        if (linked) link_frames(mc, kData, kData + 1);
    }
};

TEST_F(TermInstr, CharacterAndTextAcrossLinkedFramesReachTheOutputLink) {
    text("hello", " world\xFE" "after", true);
    pcb([](PCB* pc) {
        place(pc, 4, kData, int16_t(kFrameData - 5));
        q4::put_hw(&pc->acc_lo, uint32_t('>'));
    });
    prog p;
    vasm::op_r(p.c, kWriteR, 8);
    vasm::jmp8(p.c, 0);            // the skip jumps over this
    vasm::op_r(p.c, kBuffWriteR, 4);
    vasm::jmp8(p.c, 0);
    vasm::op_r(p.c, kShow, 8);
    vasm::op_r(p.c, kHalt, 8, 1);
    put(p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(">hello world", drained());
    EXPECT_EQ(kData + 1, mc.res->v[40]) << "the register went on into the linked frame";
    EXPECT_EQ(6, mc.res->v[41]) << "and stands on the ending mark";
    EXPECT_TRUE(reinterpret_cast<PIB*>(mc.m->pib_table)[0].status & kPibNoFirstWait);
}

TEST_F(TermInstr, EmptyTextWritesNothingAndTheChainsEndAborts) {
    text("end", "", false);
    pcb([](PCB* pc) {
        place(pc, 4, kData + 1, 0);
        place(pc, 5, kData, int16_t(kFrameData - 3));
    });
    // Frame 51 (not linked to 50) begins with a mark: an empty text.
    uint8_t f[4096] = {};
    f[0] = 0xFF;
    write_frame(mc, kData + 1, f);
    prog p;
    vasm::op_r(p.c, kBuffWriteR, 4);
    vasm::jmp8(p.c, 0);
    vasm::op_r(p.c, kBuffWriteR, 5);   // "end", then the data ends without a forward link
    vasm::jmp8(p.c, 0);
    vasm::op_r(p.c, kHalt, 8, 1);
    put(p);
    ASSERT_EQ(0, run());
    EXPECT_EQ(3, mc.res->v[2]) << "abort 5 sends the process to its debugger";
    EXPECT_EQ("end", drained());
}

// 1,000 bytes through a 183-byte ring to a reader that starts late and drains slowly: the writer
// waits (the instruction issued again) and every byte arrives once, in order.
TEST_F(TermInstr, LongTextWaitsForTheReaderAndArrivesOnce) {
    std::string big;
    for (int i = 0; i < 1000; ++i) big += char('a' + i % 26);
    text(big.substr(0, 600), big.substr(600) + "\xFE", true);
    pcb([](PCB* pc) { place(pc, 4, kData, int16_t(kFrameData - 600)); });
    prog p;
    vasm::op_r(p.c, kBuffWriteR, 4);
    vasm::jmp8(p.c, 0);
    vasm::op_r(p.c, kHalt, 8, 1);
    put(p);
    auto* got = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(got, MAP_FAILED);
    std::memset(got, 0, 4096);
    static frame_machine* s_mc;
    s_mc = &mc;
    const pid_t reader = fork_child(30);
    if (reader == 0) {
        usleep(2000000);   // longer than a writer waits in place: it must issue again
        int n = 0;
        while (n < 1000) {
            const PIB* p1 = reinterpret_cast<PIB*>(s_mc->m->pib_table) + 1;
            qring* r = p1->qcb ? reinterpret_cast<qring*>(reinterpret_cast<QCB*>(p1->qcb)->wring) : nullptr;
            const int c = r ? ring_take(r) : -1;
            if (c < 0) { usleep(2000); continue; }
            got[n++] = char(c);
            if (n % 50 == 0) usleep(20000);
        }
        _exit(0);
    }
    ASSERT_EQ(0, run(reader));
    int st = 0;
    waitpid(reader, &st, 0);
    EXPECT_EQ(1, mc.res->v[2]);
    EXPECT_EQ(big, std::string(got, 1000));
    EXPECT_EQ("", drained()) << "nothing written twice";
    munmap(got, 4096);
}

// Stacked input: bit 7 goes unless the process keeps it, DEL stays; echo goes to the output link;
// a read that times out answers a carriage return.
TEST_F(TermInstr, ReadStripsEchoesAndTimesOut) {
    static char input[] = "\xC1\x7F" "b";
    pcb([](PCB* pc) {
        uint32_t one;
        q4::put_hw(&one, 1u);
        std::memcpy(reinterpret_cast<uint8_t*>(pc) + 0xF04, &one, 4);
    });
    prog p;
    for (int i = 0; i < 4; ++i) {
        vasm::op_r(p.c, kReadR, 8);
        vasm::op_r(p.c, kShow, 8);
    }
    vasm::op_r(p.c, kHalt, 8, 1);
    put(p);
    ASSERT_EQ(0, run(0, [] {
        gmpcb.stacked_input = uint64_t(input);
        mon::own_pib()->status |= 0x10;   // echo
    }));
    EXPECT_EQ(1, mc.res->v[2]);
    ASSERT_EQ(4, mc.res->v[9]);
    EXPECT_EQ(0x41, mc.res->v[10]);
    EXPECT_EQ(0x7F, mc.res->v[11]);
    EXPECT_EQ('b', mc.res->v[12]);
    EXPECT_EQ(0x0D, mc.res->v[13]) << "the time-out reads as a carriage return";
    EXPECT_EQ("A\x7F" "b", drained()) << "what is read is echoed";
}

TEST_F(TermInstr, ReadKeepsBitSevenWhenTheProcessAsks) {
    static char input[] = "\xC1";
    pcb(nullptr);
    prog p;
    vasm::op_r(p.c, kReadR, 8);
    vasm::op_r(p.c, kShow, 8);
    vasm::op_r(p.c, kHalt, 8, 1);
    put(p);
    ASSERT_EQ(0, run(0, [] {
        gmpcb.stacked_input = uint64_t(input);
        mon::own_pib()->flags2 |= 0x02;
        mon::own_pib()->status &= uint8_t(~0x10);   // no echo
    }));
    EXPECT_EQ(0xC1, mc.res->v[10]);
    EXPECT_EQ("", drained()) << "no echo unless asked";
}

// A process serving an ODBC client never waits for input: with nothing to read it leaves the
// monitor (reason 17), its program counter on the start of its program.
TEST_F(TermInstr, ReadOfAnOdbcClientsProcessLeavesTheMonitorInsteadOfWaiting) {
    pcb(nullptr);
    prog p;
    vasm::op_r(p.c, kReadR, 8);
    vasm::op_r(p.c, kHalt, 8, 1);
    put(p);
    ASSERT_EQ(0, run(0, [] { gmpcb.odbc = 1; }));
    EXPECT_EQ(-1013, mc.res->v[2]);
    EXPECT_EQ(17, mc.res->v[3]);
    EXPECT_EQ(0, mc.res->v[4]) << "the process is no longer there for the others";
    EXPECT_NE(0, mc.res->v[5]);
}

// ---- other processes by line: WAKEUP, SEND, and the wake-up of pib_or ----


class LineWakeups : public ::testing::Test {
protected:
    frame_machine mc;
    pid_t relay = -1;
    alignas(4096) uint8_t pcbf[4096] = {};   // the PCB is found by its page
    void SetUp() override {
        ASSERT_TRUE(create(mc, 16, 200));
        ASSERT_TRUE(queue_areas(mc));
        relay = start_relay(mc.m);
        ASSERT_GT(relay, 0);
    }
    void TearDown() override {
        if (relay > 0) { kill(relay, SIGKILL); waitpid(relay, nullptr, 0); }
        msgctl(mc.m->sig_qid, IPC_RMID, nullptr);
        destroy(mc);
    }
    PIB* pib(int n) { return reinterpret_cast<PIB*>(mc.m->pib_table) + n; }
    // This process as line n with its process queue.
    QCB* as_line(int n) {
        enter(mc, n);
        gmpcb.pmode = 0;
        gmpcb.reg[0].addr = uint64_t(pcbf);
        pib(n)->status = kPibMayRun | kPibAwake;
        struct sigaction a{};
        a.sa_handler = on_wake;
        sigaction(kWakeSignal, &a, nullptr);
        return qcb_process_setup(nullptr) == 0 ? qcb_own() : nullptr;
    }
    // A child as line n that waits, without any time limit, until it may run; its pid once asleep.
    pid_t sleeper(int n) {
        volatile int64_t* ready = &mc.res->v[30];
        *ready = 0;
        const pid_t c = fork_child(10);
        if (c == 0) {
            if (!as_line(n)) _exit(2);
            __atomic_and_fetch(&pib(n)->status, uint8_t(~kPibMayRun), __ATOMIC_SEQ_CST);
            *ready = 1;
            auto may_run = [](void* p) { return bool(static_cast<PIB*>(p)->status & kPibMayRun); };
            while (!may_run(pib(n))) qwait_sleep(may_run, pib(n));
            _exit(0);
        }
        while (!*ready) usleep(1000);
        usleep(100000);   // asleep by now
        return c;
    }
    static int ended_within(pid_t c, int secs) {
        for (int i = 0; i < secs * 100; ++i) {
            int st = 0;
            if (waitpid(c, &st, WNOHANG) == c) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            usleep(10000);
        }
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
        return -1;
    }
};

TEST_F(LineWakeups, WakeupOfALineWakesItsSleepingProcess) {
    const pid_t c = sleeper(2);
    ASSERT_TRUE(as_line(0));
    EXPECT_EQ(0, q4q_wake_line(2));
    EXPECT_EQ(0, ended_within(c, 3));
    EXPECT_EQ(QE_BADID, q4q_wake_line(mc.m->npibs));
    EXPECT_EQ(QE_BADID, q4q_wake_line(-1));
    EXPECT_EQ(QE_UNREACHABLE, q4q_wake_line(5)) << "a line without a process";
}

// Leave to run given through pib_or reaches a process asleep in the dispatcher's wait at once: the
// wait has no time limit to fall back on.
TEST_F(LineWakeups, PibOrOnASleeperWakesIt) {
    const pid_t c = sleeper(3);
    ASSERT_TRUE(as_line(0));
    const int16_t sel = 3;
    std::memcpy(pcbf + 0x0C, &sel, 2);
    pcbf[0x0F] = kPibMayRun;
    pcbf[0x0E] = 0;
    vregs r{};
    r_pib_or(&r);
    EXPECT_EQ(0, ended_within(c, 3));
}

TEST_F(LineWakeups, SendWritesToTheOwnTerminalOrFromAControlPathToAnothers) {
    QCB* q4 = nullptr;
    {
        // Line 4's output link is line 6's process queue, which stands in for its terminal.
        ASSERT_TRUE(as_line(6));
        ASSERT_TRUE(q4 = as_line(4));
        q4->feed = pib(6)->qcb;
        pib(6)->status = kPibMayRun | kPibAwake;
    }
    int fd[2];
    ASSERT_EQ(0, pipe(fd));
    ASSERT_TRUE(as_line(5));
    gmpcb.ftty[1] = fd[1];
    EXPECT_EQ(0, q4q_send_line(-1, "own", 3)) << "the own terminal (here the console)";
    char buf[8] = {};
    EXPECT_EQ(3, read(fd[0], buf, sizeof buf));
    EXPECT_STREQ("own", buf);
    EXPECT_EQ(QE_OWNER, q4q_send_line(4, "x", 1)) << "a user line may not write to another's terminal";
    ASSERT_TRUE(as_line(0));
    EXPECT_EQ(0, q4q_send_line(4, "to four", 7));
    qring* r = reinterpret_cast<qring*>(reinterpret_cast<QCB*>(pib(6)->qcb)->wring);
    std::string got;
    for (int c; (c = ring_take(r)) >= 0;) got += char(c);
    EXPECT_EQ("to four", got);
    EXPECT_EQ(QE_BADID, q4q_send_line(mc.m->npibs, "x", 1));
    close(fd[0]);
    close(fd[1]);
}

// The terminal names of a process started without a terminal: a network terminal, a numbered
// terminal queue on a device, and the forms that fail.
TEST_F(LineWakeups, TerminalNamesOfAProcessWithoutATerminal) {
    struct row { const char* name; int rc; uint8_t partner_type; };
    const row rows[] = {
        {"/t3,s", 0, kQtNet}, {"/t", 0, kQtNet}, {"/t,", 0, kQtNet}, {"/t12S", 0, kQtNet},
        {"/t3,x", mon::RC_QUEUE_SETUP, 0}, {"/s,/dev/null", mon::RC_QUEUE_SETUP, 0},
        {"/s4/dev/null", mon::RC_QUEUE_SETUP, 0}, {"/s4,", mon::RC_QUEUE_SETUP, 0},
        {"/s1,/dev/null", 0, kQtUnix}, {"", 0, 0}, {"console", 0, 0},
    };
    for (const row& c : rows) {
        const int rc = in_child([&] {
            enter(mc, 1);
            gmpcb.pmode = 0;
            gmpcb.ftty[1] = -1;
            pib(1)->event = 0;
            const int r = qcb_process_setup(c.name);
            if (r != c.rc) return 10;
            if (r != 0) return 0;
            const QCB* t = reinterpret_cast<QCB*>(qcb_own()->partner);
            if (qid_type(t ? t->id : 0) != c.partner_type) return 11;
            const bool net = pib(1)->event & 0x80;
            if (net != (c.partner_type == kQtNet)) return 12;
            if (t && qid_type(t->id) == kQtNet && reinterpret_cast<QCB*>(qcb_own()->feed) != t) return 13;
            qcb_exit();
            return 0;
        });
        EXPECT_EQ(0, rc) << c.name;
    }
}

}  // namespace

// A read that finds the terminal hung up: without a traced PCB the process only waits; with its own
// PCB traced the read returns with the hang-up result (PCB word +0x0E = -1, the bytes 4, 3 at R3);
// with another PCB traced the hang-up becomes the process's event (reply 3, event 4; the read itself
// drops an event left pending) and the process waits. A process in a debugger, a queue linked twice, an interrupted
// read or a terminal that has not hung up only wait.
namespace hangup {
int g_answer = QE_NONE;
int answer(QCB*, QCB*) { return g_answer; }
}  // namespace hangup

TEST_F(LineWakeups, ReadOfAHungUpTerminalTakesTheTracedBranch) {
    enum trace { NONE, OWN, OTHER };
    struct row {
        const char* what;
        trace traced;
        int answer;
        bool link_hung, in_debugger, twice;
        uint8_t event;
        int rc;
        int16_t word;
        uint8_t reply, event_after;
        bool result_at_r3;
    };
    const row rows[] = {
        {"nothing traced", NONE, QE_HANGUP, false, false, false, 0, TERM_AGAIN, 0, 0, 0, false},
        {"own PCB traced", OWN, QE_HANGUP, false, false, false, 0, TERM_HANGUP, -1, 0, 0, true},
        {"link flagged", OWN, QE_NONE, true, false, false, 0, TERM_HANGUP, -1, 0, 0, true},
        {"another PCB traced", OTHER, QE_HANGUP, false, false, false, 0x12, TERM_AGAIN, 0, 3, 0x14, false},
        {"in a debugger", OWN, QE_HANGUP, false, true, false, 0, TERM_AGAIN, 0, 0, 0, false},
        {"linked twice", OWN, QE_HANGUP, false, false, true, 0, TERM_AGAIN, 0, 0, 0, false},
        {"interrupted", OWN, QE_INTR, true, false, false, 0, TERM_AGAIN, 0, 0, 0, false},
        {"not hung up", OWN, QE_NONE, false, false, false, 0, TERM_AGAIN, 0, 0, 0, false},
    };
    for (const row& k : rows) {
        const int rc = in_child([&] {
            alignas(4096) static uint8_t r3page[4096];
            if (!as_line(6)) return 20;
            QCB* q = as_line(4);
            if (!q) return 21;
            QCB* link = reinterpret_cast<QCB*>(pib(6)->qcb);
            q->feed = uint64_t(link);
            if (k.link_hung) link->flags |= kQHungUp;
            if (k.twice) q->nlinks = 2;
            hangup::g_answer = k.answer;
            qcb_vec_of(kQtProcess)->readchar = hangup::answer;
            mon_in_debugger = k.in_debugger;
            PCB* pc = reinterpret_cast<PCB*>(pcbf);
            const uint32_t own = 77, other = 78;
            q4::put_hw(&pc->slot[0].fid, own);
            q4::put_hw(&pc->dbg_pcb, k.traced == NONE ? 0u : k.traced == OWN ? own : other);
            addr_reg* r3 = mon::reg(3);
            r3->addr = uint64_t(r3page + 100);
            r3->flags = kRegAttached;
            pib(4)->event = k.event;
            pib(4)->reply = 0;
            int c = 0;
            if (term_read_char(&c) != k.rc) return 1;
            int16_t word;
            std::memcpy(&word, pcbf + 0x0E, 2);
            if (word != k.word) return 2;
            if (pib(4)->reply != k.reply) return 3;
            if (k.reply && pib(4)->event != k.event_after) return 4;
            const bool at_r3 = r3page[100] == 4 && r3page[101] == 3;
            if (at_r3 != k.result_at_r3) return 5;
            return 0;
        });
        EXPECT_EQ(0, rc) << k.what;
    }
}

// The network terminal of a "/t" process: no unit can be reached by number; its initialisation
// closes the descriptor of a queue being set up again (not of one in state 1) and leaves state 2;
// every other slot answers 0.
TEST_F(LineWakeups, NetworkTerminalSlotsAnswerAsTheDeviceDefinesThem) {
    for (const uint8_t state : {uint8_t(2), uint8_t(1)}) {
        const int rc = in_child([&] {
            enter(mc, 1);
            gmpcb.pmode = 0;
            gmpcb.ftty[1] = -1;
            if (qcb_process_setup("/t") != 0) return 10;
            QCB* q = qcb_own();
            QCB* t = reinterpret_cast<QCB*>(q->partner);
            if (!t || qid_type(t->id) != kQtNet) return 11;
            QCB* none = nullptr;
            if (qcb_getqcb(qid_make(kQtNet, 0, 0), &none) != QE_NOUNIT || none) return 12;
            const qdev_vec* v = qcb_vec(t);
            const int fd = open("/dev/null", O_RDONLY);
            t->dev.p.fd_in_nb = fd;
            t->state = state;
            if (v->init(t, q, nullptr) != 0) return 13;
            const bool closed = fcntl(fd, F_GETFD) < 0;
            if (closed != (state != 1)) return 14;
            if (t->dev.p.fd_in_nb != -1 || reinterpret_cast<uint8_t*>(&t->dev)[8] != 1 || t->state != 2) return 15;
            const uint8_t text[] = "out";
            if (v->writestr(t, q, text, 3) != 0 || v->writechar(t, q, 'x') != 0) return 16;
            if (v->readchar(t, q) != 0 || v->count(t, q) != 0 || v->ioctl(t, 6, nullptr) != 0) return 17;
            if (v->openlnk(t, q, 1) != 0 || v->closelnk(t, q, 1) != 0) return 18;
            if (!closed) close(fd);
            qcb_exit();
            return 0;
        });
        EXPECT_EQ(0, rc) << "state " << int(state);
    }
}

namespace {

// This process as line 4 on a network terminal, its terminal's queue feeding line 6's process: the
// other end of its terminal link.
struct linked_lines {
    QCB* own = nullptr;
    QCB* term = nullptr;
    PIB* peer = nullptr;
};

}  // namespace

// The terminal's signal codes go to the process at the other end of the link: a quit to a user
// line, a break through the device control of that process's queue; a window change is a wake-up
// of the own process with its reason; a hang-up marks the terminal and, on a network line, wakes
// a process that asked for that or else ends this one.
TEST_F(LineWakeups, TerminalSignalsReachTheProcessAtTheOtherEndOfTheLink) {
    ASSERT_TRUE(as_line(6));
    linked_lines l;
    l.peer = pib(6);
    enter(mc, 4);
    gmpcb.pmode = 0;
    gmpcb.reg[0].addr = uint64_t(pcbf);
    pib(4)->status = kPibMayRun | kPibAwake;
    ASSERT_EQ(0, qcb_process_setup("/t"));
    l.own = qcb_own();
    l.term = reinterpret_cast<QCB*>(l.own->partner);
    ASSERT_NE(nullptr, l.term);
    l.own->feed = pib(6)->qcb;
    l.peer->pid = getpid();
    l.peer->status = kPibAwake;
    auto event = [](const PIB* p) { return p->event & kPibEventMask; };

    EXPECT_EQ(0, mon::sigmon_sv(mon::SIG_QUIT));
    EXPECT_EQ(mon::SIG_QUIT, event(l.peer)) << "a quit is posted to the peer";
    EXPECT_EQ(0, event(pib(4)));

    l.peer->event &= kPibTermMask;
    EXPECT_EQ(0, mon::sigmon_sv(mon::SIG_BREAK));
    EXPECT_EQ(mon::SIG_BREAK, event(l.peer)) << "the break goes through the peer's device control";
    EXPECT_TRUE(l.peer->status & kPibMayRun);

    EXPECT_EQ(0, mon::sigmon_sv(mon::SIG_WINCH));
    EXPECT_EQ(4, event(pib(4)));
    EXPECT_EQ(0x14, pib(4)->reply);
    pib(4)->event &= kPibTermMask;

    // Hang-up on a network line whose process asked to be woken: the peer runs with reason 3.
    l.peer->event &= kPibTermMask;
    l.peer->status = kPibAwake;
    pib(4)->flags3 |= 0x01;
    EXPECT_EQ(0, mon::sigmon_sv(mon::SIG_HANGUP));
    EXPECT_TRUE(l.term->flags & kQHungUp);
    EXPECT_EQ(4, event(l.peer));
    EXPECT_EQ(3, l.peer->reply);
    EXPECT_TRUE(l.peer->status & kPibMayRun);
    EXPECT_FALSE(gmpcb.dsp[1] & kD1End);
    // Without that wish, the hang-up ends this process.
    pib(4)->flags3 &= uint8_t(~0x01);
    EXPECT_EQ(0, mon::sigmon_sv(mon::SIG_HANGUP));
    EXPECT_TRUE(gmpcb.dsp[1] & kD1End);
    gmpcb.dsp[1] &= uint8_t(~kD1End);

    // A quit to a phantom line (line + 1 not below the PIB count) is not posted.
    l.peer->event &= kPibTermMask;
    const uint16_t pnum = l.peer->pnum;
    l.peer->pnum = mc.m->npibs;
    EXPECT_EQ(0, mon::sigmon_sv(mon::SIG_QUIT));
    EXPECT_EQ(0, event(l.peer));
    l.peer->pnum = pnum;
}
