// Queues across processes of one small machine: the ring's limits, attach and link rules, reads
// with time-outs, stacked input, keyboard tables, terms; 8 writers and 1 reader passing 100,000
// messages through one process queue; two processes waking each other 20,000 times; signals ending
// a sleeping read, also when sent at any moment around the sleep; a dead holder's ring lock taken
// over; a hang-up of a pseudo-terminal waking its reader; a killed line's pool queues given back.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/child.h"
#include "monitor/blocks.h"
#include "monitor/lock_core.h"
#include "monitor/locks.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/pxcall.h"
#include "monitor/queue/keymap.h"
#include "monitor/queue/queue.h"
#include "monitor/queue/queue_machine.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "q4/buffer.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

using namespace q4test;
using namespace q4;

namespace {

// As the product's handler does first: a queue wait ends on the signal.
void on_wake(int sig) { qwait_signal_taken(sig); }
void on_alarm(int sig) {
    gmpcb.dsp[1] |= 0x08;
    qwait_signal_taken(sig);
}

void handlers() {
    struct sigaction a{};
    a.sa_handler = on_wake;
    sigaction(kWakeSignal, &a, nullptr);
    a.sa_handler = on_alarm;
    sigaction(SIGALRM, &a, nullptr);
}

// This process as line n of the machine with its own process queue.
QCB* as_line(frame_machine& mc, int n) {
    enter(mc, n);
    gmpcb.pmode = 0;
    PIB* p = reinterpret_cast<PIB*>(mc.m->pib_table) + n;
    p->status = kPibMayRun | kPibAwake;
    handlers();
    if (qcb_process_setup(nullptr) != 0) return nullptr;
    return qcb_own();
}

// Forks a process that takes line n and runs body(its queue) for ever (it is killed by the test);
// the slot n of the shared results is 0 until body says how it began.
template <typename F>
pid_t victim_on_line(frame_machine& mc, int n, F body) {
    mc.res->v[n] = 0;
    std::fflush(nullptr);
    const pid_t v = fork();
    if (v == 0) {
        alarm(60);
        body(as_line(mc, n));
        for (;;) pause();
    }
    return v;
}

class Queues : public ::testing::Test {
protected:
    frame_machine mc;
    pid_t relay_pid = -1;
    void SetUp() override {
        ASSERT_TRUE(create(mc, 16, 200));
        ASSERT_TRUE(queue_areas(mc));
        relay_pid = start_relay(mc.m);
        ASSERT_GT(relay_pid, 0);
    }
    void TearDown() override {
        if (relay_pid > 0) { kill(relay_pid, SIGKILL); waitpid(relay_pid, nullptr, 0); }
        if (mc.m) msgctl(mc.m->sig_qid, IPC_RMID, nullptr);
        destroy(mc);
    }
    QCB* queue_of(int line) { return reinterpret_cast<QCB*>(reinterpret_cast<PIB*>(mc.m->pib_table)[line].qcb); }
};

TEST_F(Queues, RingLimitsAndWrap) {
    QCB* q = as_line(mc, 1);
    ASSERT_TRUE(q);
    qring* r = reinterpret_cast<qring*>(q->wring);
    uint8_t buf[300];
    for (int i = 0; i < 300; ++i) buf[i] = uint8_t(i);
    EXPECT_EQ(qcb_putstr(q, buf, 200), 200 - 183) << "one byte always stays free";
    EXPECT_EQ(ring_count(r), 183);
    EXPECT_EQ(qcb_putstr(q, buf, 5), 5) << "a full ring takes nothing";
    for (int i = 0; i < 100; ++i) ASSERT_EQ(ring_take(r), i);
    EXPECT_EQ(qcb_putstr(q, buf + 183, 100), 0) << "stores wrap from the end to the first offset";
    for (int i = 100; i < 283; ++i) ASSERT_EQ(ring_take(r), i % 256);
    EXPECT_EQ(ring_take(r), -1);
    EXPECT_EQ(r->get, r->put);
}

TEST_F(Queues, ZeroTimeoutReadAndStackedInput) {
    QCB* q = as_line(mc, 1);
    ASSERT_TRUE(q);
    EXPECT_EQ(q4q_term_read(0), QE_TIMEOUT);
    EXPECT_EQ(int32_t(mon::ws(q->timeout)), -2);
    static char stacked[] = "AB\\r\\nC\\qD\nE";
    gmpcb.stacked_input = uint64_t(stacked);
    std::string got;
    for (int c; (c = q4q_term_read(0)) >= 0;) got += char(c);
    EXPECT_EQ(got, "AB\rCD\rE");
    EXPECT_TRUE(mon::own_pib()->status & 0x10) << "backslash n sets the echo bit";
    const uint8_t typed[] = {'x', 'y'};
    qcb_putstr(q, typed, 2);
    EXPECT_EQ(q4q_term_count(), 2);
    EXPECT_EQ(q4q_term_read(-1), 'x');
    uint8_t buf[8];
    qcb_putstr(q, reinterpret_cast<const uint8_t*>("123"), 3);
    EXPECT_EQ(q4q_term_readbuf(buf, 2, -1), 2) << "no more than asked";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "y1");
    EXPECT_EQ(q4q_term_readbuf(buf, 8, -1), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "23");
    EXPECT_EQ(q4q_term_readbuf(buf, 8, 0), QE_TIMEOUT);
}

TEST_F(Queues, TimeoutReadComesBackAfterItsAlarm) {
    QCB* q = as_line(mc, 1);
    ASSERT_TRUE(q);
    alarm(30);   // a pending alarm of its own survives the read's time-out
    timespec w0, w1;
    clock_gettime(CLOCK_MONOTONIC, &w0);
    EXPECT_EQ(q4q_term_read(1), QE_TIMEOUT);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    const unsigned left = alarm(0);
    // What is left is the alarm's 30 s less the time the read took (whole seconds, rounded up),
    // however long a loaded machine made the read: the alarm was neither lost nor pushed on.
    const unsigned took = unsigned(w1.tv_sec - w0.tv_sec) + 1;
    EXPECT_GE(left + took, 30u) << "the read took about " << took << " s";
    EXPECT_LE(left, 30u);
}

TEST_F(Queues, AttachLinkAndDestroyRules) {
    QCB* q1 = as_line(mc, 1);
    ASSERT_TRUE(q1);
    QCB* pool;
    ASSERT_EQ(qcb_allocqcb(kQidDiscard, &pool), 0);
    pool->id = qid_make(kQtProcess, kQkExclusive, 7);
    pool->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
    EXPECT_EQ(qcb_attach(pool, q1, nullptr, nullptr), 0);
    EXPECT_EQ(qcb_attach(pool, q1, nullptr, nullptr), 0) << "the owner attaches again";
    QCB* q2 = queue_of(0);
    ASSERT_TRUE(q2);
    EXPECT_EQ(qcb_attach(pool, q2, nullptr, nullptr), QE_OWNER);
    EXPECT_EQ(qcb_detach(pool, q2), QE_OWNER);
    EXPECT_EQ(qcb_detach(pool, q1), 0);
    // A queue something links to is in use.
    EXPECT_EQ(qcb_makelnk(q2->id, q1->id, 0), 0);
    EXPECT_EQ(q1->nlinks, 1);
    EXPECT_EQ(qcb_destroy(q1, q1), QE_INUSE);
    EXPECT_EQ(qcb_makelnk(q2->id, 0, 0), 0);
    EXPECT_EQ(q1->nlinks, 0);
    // A process without a pid cannot be linked to.
    reinterpret_cast<PIB*>(mc.m->pib_table)[1].pid = 0;
    EXPECT_EQ(qcb_makelnk(q2->id, q1->id, 0), QE_UNREACHABLE);
    EXPECT_EQ(q1->nlinks, 0);
    QCB* none;
    EXPECT_EQ(qcb_getqcb(qid_make(kQtProcess, 0, 99), &none), QE_BADID);
    EXPECT_EQ(qcb_getqcb(qid_make(0x20, 0, 1), &none), QE_BADID);
    EXPECT_EQ(qcb_getqcb(qid_make(kQtNet, 0, 1), &none), QE_NOUNIT);
}

// A keyboard table in a frame: 'a' is replaced by "xyz"; ESC '[' 'A' by "UP"; ESC alone waits.
TEST_F(Queues, KeyboardSequences) {
    QCB* q = as_line(mc, 1);
    ASSERT_TRUE(q);
    alignas(4096) static uint8_t t[4096];
    std::memset(t, 0, sizeof t);
    const uint16_t mark = kKbMark;
    std::memcpy(t + 0x100, &mark, 2);
    t['a'] = 0x50;                              // node 0x50 at 0x140: replacement "xyz"
    const uint8_t repl[] = {0xFF, 3, 'x', 'y', 'z'};
    std::memcpy(t + 4 * 0x50, repl, sizeof repl);
    t[0x1B] = 0x60;                             // node 0x60: choice of one pair '[' -> node 0x62
    const uint8_t choice[] = {1, 0, '[', 0x62};
    std::memcpy(t + 4 * 0x60, choice, sizeof choice);
    const uint8_t lit[] = {0xFE, 1, 'A', 2, 'U', 'P'};
    std::memcpy(t + 4 * 0x62, lit, sizeof lit);
    ASSERT_EQ(kb_install(q, t, nullptr, 0), 0);
    qring* r = reinterpret_cast<qring*>(q->wring);
    auto drain = [r]() { std::string s; for (int c; (c = ring_take(r)) >= 0;) s += char(c); return s; };
    EXPECT_EQ(qcb_putstr(q, reinterpret_cast<const uint8_t*>("1a2"), 3), 0);
    EXPECT_EQ(drain(), "1xyz2");
    EXPECT_EQ(qcb_putstr(q, reinterpret_cast<const uint8_t*>("\x1b[A!"), 4), 0);
    EXPECT_EQ(drain(), "UP!");
    EXPECT_EQ(qcb_putstr(q, reinterpret_cast<const uint8_t*>("\x1bq"), 2), 0);
    EXPECT_EQ(drain(), "\x1bq") << "a sequence that does not match is delivered as typed";
    EXPECT_EQ(qcb_putstr(q, reinterpret_cast<const uint8_t*>("\x1b"), 1), 0);
    EXPECT_EQ(drain(), "") << "the lead character waits for the rest";
    kb_timeout(q);
    EXPECT_EQ(drain(), "\x1b");
    std::memset(t + 0x100, 0, 2);               // the table is gone
    EXPECT_EQ(qcb_putstr(q, reinterpret_cast<const uint8_t*>("a"), 1), 0);
    EXPECT_EQ(q->kb_table, 0u);
    EXPECT_EQ(drain(), "a") << "without its table the character is stored as typed";
    alignas(4096) static uint8_t map[4096];
    for (int i = 0; i < 256; ++i) map[2 + i] = uint8_t(i == 'b' ? 'B' : i);
    EXPECT_EQ(iomap_install(q, map), 1);
    EXPECT_EQ(iomap_install(q, map), 9);
    EXPECT_EQ(qcb_putstr(q, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
    EXPECT_EQ(drain(), "aBc");
    EXPECT_EQ(iomap_remove(q), 2);
    EXPECT_EQ(iomap_remove(q), 8);
}

TEST_F(Queues, TermSplitTerminatorFiresAndRelinks) {
    QCB* q1 = as_line(mc, 1);
    ASSERT_TRUE(q1);
    QCB* q0 = queue_of(0);
    // Term block: w = 8 (one entry), watch q1, notify q1, terminator "\r\n", entry: link q0 -> q1.
    uint8_t b[64] = {};
    b[0] = 9; b[2] = 8;
    auto qid = [](uint8_t* p, uint32_t id) { p[0] = uint8_t(id >> 8); p[1] = uint8_t(id); p[2] = uint8_t(id >> 24); p[3] = uint8_t(id >> 16); };
    qid(b + 4, q1->id);
    b[11] = 0x5;
    b[12] = '\r'; b[13] = '\n';
    qid(b + 0x10, q0->id);
    qid(b + 0x18, q0->id);
    qid(b + 0x1C, q1->id);
    b[0x23] = 0;
    ASSERT_GE(make_term(b, sizeof b), 0);
    ASSERT_NE(q1->term, 0u);
    EXPECT_EQ(q0->term_id, mon::ws(reinterpret_cast<QTERM*>(q1->term)->id));
    qring* r = reinterpret_cast<qring*>(q1->wring);
    qcb_putstr(q1, reinterpret_cast<const uint8_t*>("\r"), 1);
    EXPECT_EQ(qcb_chkterm(q1, r), 1) << "half a terminator waits";
    qcb_putstr(q1, reinterpret_cast<const uint8_t*>("\n"), 1);
    EXPECT_EQ(qcb_chkterm(q1, r), 0);
    EXPECT_EQ(q1->term, 0u) << "the term fired";
    EXPECT_EQ(q0->out_link, uint64_t(q1)) << "its link change was made";
    EXPECT_EQ(q0->term_id, 0u);
    EXPECT_EQ(ring_count(r), 0);
    // Counts that do not fit the block, or no whole entries, are refused.
    b[2] = 200;
    EXPECT_EQ(make_term(b, sizeof b), QE_BADID);
    b[2] = 7;
    EXPECT_EQ(make_term(b, sizeof b), QE_BADID);
}

// 8 writers and one reader: every writer's bytes carry its number in their top three bits, so that
// the reader can take the streams apart however the writes interleave.
TEST_F(Queues, EightWritersOneReaderLoseNothing) {
    constexpr int kWriters = 8, kPerWriter = 12500, kBytes = 4, kReader = 7;
    results* res = mc.res;
    // a lost wake-up fails the test here, before the runner's time-out
    const pid_t rd = fork_child(120);
    if (rd == 0) {
        QCB* q = as_line(mc, kReader);
        if (!q) _exit(2);
        res->v[0] = 1;
        int next[kWriters] = {}, part[kWriters] = {}, acc[kWriters] = {};
        long total = 0;
        while (total < long(kWriters) * kPerWriter) {
            const int c = q4q_term_read(-1);
            if (c == QE_INTR) continue;
            if (c < 0) _exit(3);
            const int w = c >> 5;
            acc[w] = acc[w] << 5 | (c & 0x1F);
            if (++part[w] < kBytes) continue;
            if (acc[w] != next[w]) { res->v[1] = w; res->v[2] = acc[w]; res->v[3] = next[w]; _exit(4); }
            ++next[w];
            part[w] = acc[w] = 0;
            ++total;
        }
        res->v[4] = total;
        _exit(0);
    }
    for (int i = 0; i < 1000 && !res->v[0]; ++i) usleep(10000);
    ASSERT_EQ(res->v[0], 1);
    pid_t w[kWriters];
    for (int n = 0; n < kWriters; ++n) {
        // a lost wake-up fails the test here, before the runner's time-out
        w[n] = fork_child(120);
        if (w[n] != 0) continue;
        // The machine has fewer lines than writers: each writer takes a pool queue of its own.
        enter(mc, n % kReader);
        gmpcb.pmode = 0;
        handlers();
        QCB* own;
        QCB* t = queue_of(kReader);
        // The pool's lock is taken by exchange, never waited for: a writer that meets it busy asks again.
        int alloc_rc;
        while ((alloc_rc = qcb_allocqcb(kQidDiscard, &own)) == QE_BUSY) sched_yield();
        if (alloc_rc != 0 || !t) { res->v[20 + n] = alloc_rc; _exit(2); }
        own->id = qid_make(kQtProcess, kQkShared, 100 + n);
        own->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
        const int link_rc = qcb_vec(t)->openlnk(t, own, 0);
        if (link_rc != 0) { res->v[30 + n] = link_rc; _exit(5); }
        for (int k = 0; k < kPerWriter; ++k) {
            uint8_t m[kBytes];
            for (int b = 0; b < kBytes; ++b) m[b] = uint8_t(n << 5 | ((k >> (5 * (kBytes - 1 - b))) & 0x1F));
            const uint8_t* p = m;
            for (int left = kBytes; left > 0;) {
                const int rest = qcb_vec(t)->writestr(t, own, p, left);
                if (rest < 0) _exit(3);
                p += left - rest;
                left = rest;
            }
        }
        _exit(0);
    }
    // All nine are waited for together, within a bound: a writer that fails leaves the reader waiting
    // for its messages for ever, and a reader that stops leaves the writers facing its full ring for
    // ever (the monitor's own alarm handler keeps alarm() from ending them). Whoever is left when
    // one side has failed or the bound passes is ended, and the test fails.
    int wst[kWriters] = {}, st = 0;
    bool wdone[kWriters] = {}, rdone = false;
    int left = kWriters + 1;
    for (int tick = 0; left > 0 && tick < 2400; ++tick) {
        for (int n = 0; n < kWriters; ++n)
            if (!wdone[n] && waitpid(w[n], &wst[n], WNOHANG) == w[n]) { wdone[n] = true; --left; }
        if (!rdone && waitpid(rd, &st, WNOHANG) == rd) { rdone = true; --left; }
        bool writer_failed = false;
        for (int n = 0; n < kWriters; ++n)
            writer_failed |= wdone[n] && !(WIFEXITED(wst[n]) && WEXITSTATUS(wst[n]) == 0);
        const bool reader_failed = rdone && !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        if (left > 0 && (reader_failed || writer_failed)) break;
        if (left > 0) usleep(100000);
    }
    for (int n = 0; n < kWriters; ++n) {
        if (!wdone[n]) { kill(w[n], SIGKILL); waitpid(w[n], &wst[n], 0); }
        EXPECT_TRUE(WIFEXITED(wst[n]) && WEXITSTATUS(wst[n]) == 0) << "writer " << n << " status " << wst[n]
            << " allocation " << res->v[20 + n] << " link " << res->v[30 + n];
    }
    if (!rdone) { kill(rd, SIGKILL); waitpid(rd, &st, 0); }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "reader status " << st << " writer " << res->v[1] << " got " << res->v[2] << " wanted " << res->v[3];
    EXPECT_EQ(res->v[4], long(kWriters) * kPerWriter);
}

// The reader of a terminal sleeps in its read; the terminal hangs up; the read answers -600.
TEST_F(Queues, PtyHangUpWakesTheReader) {
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);   // as the host's start-up leaves a user's terminal
    tcsetattr(slave, TCSANOW, &raw);
    close(slave);
    mon::set_ws(mc.m->huponerr, 1);
    results* res = mc.res;
    std::fflush(nullptr);
    const pid_t rd = fork();
    if (rd == 0) {
        alarm(30);
        close(master);
        enter(mc, 2);
        gmpcb.pmode = 0;
        handlers();
        gmpcb.ftty[1] = open(name, O_WRONLY | O_NOCTTY);
        if (gmpcb.ftty[1] < 0 || qcb_process_setup(name) != 0) _exit(2);
        QCB* q = qcb_own();
        if (!q || !q->partner) _exit(3);
        std::string got;
        for (int i = 0; i < 2; ++i) got += char(q4q_term_read(-1));
        res->v[0] = got == "ab" ? 1 : 2;
        if (q4q_term_write("ok\r\n", 4) != 0) _exit(5);
        res->v[1] = 1;   // reading (and sleeping in the read) from here on
        res->v[2] = q4q_term_read(-1);
        _exit(0);
    }
    ASSERT_EQ(write(master, "ab", 2), 2);
    for (int i = 0; i < 500 && !res->v[1]; ++i) usleep(10000);
    char back[16] = {};
    ssize_t k = 0;
    for (int i = 0; i < 100 && k < 4; ++i) {
        const ssize_t n = read(master, back + k, size_t(4 - k));
        if (n > 0) k += n; else usleep(10000);
    }
    EXPECT_EQ(std::string(back, size_t(k)), "ok\r\n");
    usleep(200000);
    close(master);
    int st = 0;
    waitpid(rd, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(res->v[0], 1);
    EXPECT_EQ(res->v[2], QE_HANGUP);
}

// Service 39 on parameter blocks: queue ids as kind, type, unit high, unit low; numbers big-endian.
void put_qid(uint8_t* p, uint32_t id) { p[0] = uint8_t(id >> 8); p[1] = uint8_t(id); p[2] = uint8_t(id >> 24); p[3] = uint8_t(id >> 16); }
int result(const uint8_t* b) { return int16_t(b[0] | b[1] << 8); }

TEST_F(Queues, ServiceBlocks) {
    QCB* q1 = as_line(mc, 1);
    ASSERT_TRUE(q1);
    uint8_t b[0x100] = {};
    b[0] = 4; b[1] = 0; put_qid(b + 4, q1->id);
    async_ioctl_block(b, sizeof b);
    EXPECT_EQ(result(b), 0) << "lock";
    b[0] = 4; b[1] = 0; put_qid(b + 4, q1->id);
    async_ioctl_block(b, sizeof b);
    EXPECT_EQ(result(b), 0) << "the holder locks again";
    gmpcb.pib = mc.m->pib_table + 3 * sizeof(PIB);   // another process, line 3, without a queue
    gmpcb.line = 3;
    b[0] = 4; b[1] = 0; put_qid(b + 4, q1->id);
    async_ioctl_block(b, sizeof b);
    EXPECT_EQ(result(b), QE_OWNER) << "another process's queue is not its to lock";
    b[0] = 6; b[1] = 0; put_qid(b + 4, q1->id);
    async_ioctl_block(b, sizeof b);
    EXPECT_EQ(result(b), QE_OWNER) << "nor to reset";
    b[0] = 14; b[1] = 0; put_qid(b + 4, qid_make(kQtUnix, 0, 3));
    std::strcpy(reinterpret_cast<char*>(b + 8), "/etc/passwd");
    async_ioctl_block(b, sizeof b);
    EXPECT_EQ(result(b), QE_REFUSED) << "a terminal queue's path must name a character device";
    gmpcb.pib = mc.m->pib_table + sizeof(PIB);
    gmpcb.line = 1;
    std::memset(b, 0, sizeof b);
    b[0] = 3; b[1] = 0; put_qid(b + 4, q1->id);
    async_ioctl_block(b, sizeof b);
    EXPECT_EQ(result(b), 0);
    EXPECT_EQ(b[2], 15) << "fifteen fields, no device part for a process queue";
    EXPECT_EQ(b[0x2F], 184) << "it has a write ring";
    std::memset(b, 0, sizeof b);
    b[0] = 2; b[1] = 0; b[2] = 3; b[7] = 1; b[11] = 3; b[15] = 9;
    async_ioctl_block(b, sizeof b);
    EXPECT_EQ(b[7], mc.m->npibs);
    EXPECT_EQ(b[11], mc.m->nlines);
    EXPECT_EQ(b[15], 0);
    b[0] = 11; b[1] = 0;
    async_ioctl_block(b, sizeof b);
    EXPECT_EQ(result(b), QE_NOFUNC);
}

// The process-control instructions on a stand-in PCB.
TEST_F(Queues, ProcessStatusInstructions) {
    QCB* q1 = as_line(mc, 1);
    ASSERT_TRUE(q1);
    alignas(4096) static uint8_t pcb[4096];
    std::memset(pcb, 0, sizeof pcb);
    gmpcb.reg[0].addr = uint64_t(pcb);
    PIB* t = reinterpret_cast<PIB*>(mc.m->pib_table) + 2;
    t->pid = getpid();
    t->pnum = 3;
    t->status = 0x81;
    const int16_t two = 2;
    std::memcpy(pcb + 0xC, &two, 2);
    pcb[0xF] = 0x01; pcb[0xE] = 0xFF;
    r_pib_and(nullptr);
    EXPECT_EQ(t->status, 0x81) << "pib_and keeps the protected bit";
    EXPECT_EQ(pcb[0xF], 0x81);
    pcb[0xF] = 0x4C; pcb[0xE] = 0;
    r_pib_or(nullptr);
    EXPECT_EQ(t->reply, 0x28);
    EXPECT_EQ(t->status, 0xCD);
    pcb[0xF] = pcb[0xE] = 0;
    t->event = 0x5A;
    r_pib_stat(nullptr);
    EXPECT_EQ(pcb[0xF], 0xCD);
    EXPECT_EQ(pcb[0xE], 0x5A);
    EXPECT_EQ(t->lock, 0) << "the PIB lock is given back";
    // ic_count and ta_cancel on the own queue.
    qcb_putstr(q1, reinterpret_cast<const uint8_t*>("abc"), 3);
    mon::set_ws(reinterpret_cast<PCB*>(pcb)->acc_lo, uint32_t(-1));
    r_ic_count(nullptr);
    int16_t n;
    std::memcpy(&n, pcb + 0xE, 2);
    EXPECT_EQ(n, 3);
    r_ta_cancel(nullptr);
    r_ic_count(nullptr);
    std::memcpy(&n, pcb + 0xE, 2);
    EXPECT_EQ(n, 0);
}

// The error log as the monitor hands it a record: its code and data.
int g_logged_code = 0;
int16_t g_logged_data[2] = {0, 0};
void record_log(int code, int length, const void* data) {
    g_logged_code = code;
    if (data && length >= int(sizeof g_logged_data)) std::memcpy(g_logged_data, data, sizeof g_logged_data);
}

// A process kept from running that stays in its protected section through every wake-up and wait
// (eight of two seconds) is left alive, and the wait is logged under the process-control code with
// both PIB numbers: not under the PCB store's code, which the log reader would take it for.
TEST_F(Queues, AProcessStuckInItsProtectedSectionIsLoggedUnderItsOwnCode) {
    QCB* q1 = as_line(mc, 1);
    ASSERT_TRUE(q1);
    alignas(4096) static uint8_t pcb[4096];
    std::memset(pcb, 0, sizeof pcb);
    gmpcb.reg[0].addr = uint64_t(pcb);
    const pid_t stuck = fork_child(0);
    if (stuck == 0) {
        for (;;) pause();
    }
    PIB* t = reinterpret_cast<PIB*>(mc.m->pib_table) + 2;
    t->pid = stuck;
    t->pnum = 3;
    t->status = 0x80;   // in its protected section, not runnable
    mon_up.logperr = record_log;
    const int16_t two = 2;
    std::memcpy(pcb + 0xC, &two, 2);
    pcb[0xF] = 0x80; pcb[0xE] = 0xFF;   // pib_and keeping the protected bit
    r_pib_and(nullptr);
    mon_up.logperr = nullptr;
    EXPECT_EQ(q4::kLogProcessStuck, g_logged_code);
    EXPECT_NE(q4::kLogPcbMoved, g_logged_code);
    EXPECT_EQ(1, g_logged_data[0]);
    EXPECT_EQ(2, g_logged_data[1]);
    EXPECT_EQ(0, kill(stuck, 0)) << "the stuck process was killed";
    EXPECT_EQ(t->pid, stuck);
    kill(stuck, SIGKILL);
    waitpid(stuck, nullptr, 0);
}

// Builtins of the monitor's host-function table, with their arguments in the call block.
void args(std::initializer_list<int64_t> v, std::initializer_list<uint8_t> flags = {}) {
    px_block& b = px::block();
    b.count = uint8_t(v.size());
    int n = 1;
    auto f = flags.begin();
    for (int64_t x : v) {
        px_argdesc& d = b.desc[b.count - n];
        d = px_argdesc{};
        d.flags = uint8_t(px::F_NATIVE | (f != flags.end() ? *f++ : 0));
        d.value = uint64_t(x);
        ++n;
    }
}
uint8_t* call() { return &px::block().count; }

TEST_F(Queues, ParameterBuiltins) {
    ASSERT_TRUE(as_line(mc, 1));
    MCB* m = mc.m;
    mon::set_ws(m->flush_period, 7);
    mon::set_ws(m->flush_period2, 1);
    args({-2, 0});
    EXPECT_EQ(px::setflush(call()), 65536 + 7) << "nothing changes";
    EXPECT_EQ(mon::ws(m->flush_period), 7u);
    uint32_t arr[3];
    mon::set_ws(arr[0], 0); mon::set_ws(arr[1], 0); mon::set_ws(arr[2], 0);
    m->batch_threshold = 4;
    args({int64_t(uint64_t(arr))}, {px::F_ARRAY});
    px::block().desc[0].len = 0;
    mon::set_ws(px::block().desc[0].len, 3);
    EXPECT_EQ(px::setbatchdly(call()), 0);
    EXPECT_EQ(mon::ws(arr[0]), 4u) << "a first value of 0 only reads";
    EXPECT_EQ(m->batch_threshold, 4);
    mon::set_ws(arr[1], uint32_t(-5));
    EXPECT_EQ(px::setbatchdly(call()), -1);
    // The terminal path of a process through a buffer of 4 bytes.
    QCB* q = qcb_own();
    QCB* t;
    ASSERT_EQ(qcb_allocqcb(qid_make(kQtUnix, 0, 5), &t), 0);
    std::strcpy(t->path, "/dev/pts/9");
    q->feed = uint64_t(t);
    char buf[4];
    args({int64_t(uint64_t(buf)), 1});
    mon::set_ws(px::block().desc[1].len, 4);
    EXPECT_EQ(px::pttyname(call()), 0);
    EXPECT_EQ(std::string(buf, 4), "/dev");
    char big[32];
    args({int64_t(uint64_t(big)), 1});
    mon::set_ws(px::block().desc[1].len, 32);
    EXPECT_EQ(px::pttyname(call()), int64_t(uint64_t(t->path)));
    EXPECT_STREQ(big, "/dev/pts/9");
    q->feed = 0;
}

// send_rr between queues and chains of frames, on a stand-in PCB with two linked data frames.
struct xfer_block {
    uint8_t op, unused1;
    int16_t state;
    uint32_t id, unused8, timeout, count, done;
    uint64_t unused18, qcb;
};

TEST_F(Queues, TransfersBetweenQueuesAndFrames) {
    constexpr uint32_t kA = 150, kB = 151;
    uint8_t f[4096] = {};
    for (int i = 0; i < kFrameData; ++i) f[i] = uint8_t('a' + i % 26);
    f[3990] = 'A'; f[3991] = 'B'; f[3992] = 0xFF;
    write_frame(mc, kA, f);
    write_frame(mc, kB, f);
    link_frames(mc, kA, kB);
    QCB* q1 = as_line(mc, 1);
    ASSERT_TRUE(q1);
    alignas(4096) static uint8_t pcb[4096];
    std::memset(pcb, 0, sizeof pcb);
    gmpcb.reg[0].addr = uint64_t(pcb);
    int rc = 0;
    buffer_header* ha = mon::read_in(kA, &rc);
    buffer_header* hb = mon::read_in(kB, &rc);
    ASSERT_TRUE(ha && hb);
    addr_reg* io = mon::reg(3);
    addr_reg* d = mon::reg(2);
    auto place = [&](buffer_header* h, int disp) {
        mon::use_add(h, 1);
        d->addr = h->buffer + uint64_t(disp);
        d->header = uint64_t(h);
        d->flags = kRegAttached;
    };
    alignas(8) static xfer_block b;
    io->addr = uint64_t(&b);
    auto run = [&](uint8_t op, uint32_t id, int32_t count, int32_t timeout) {
        b = xfer_block{};
        b.op = op;
        b.id = id;
        mon::set_ws(b.count, uint32_t(count));
        mon::set_ws(b.timeout, uint32_t(timeout));
        return send_rr(reinterpret_cast<uint8_t*>(&b), io, d);
    };
    EXPECT_EQ(run(7, q1->id, 1, -1), 0);
    EXPECT_EQ(b.state, QE_OWNER) << "a queue not attached is not the caller's";
    EXPECT_EQ(run(1, q1->id, 0, -1), 0);
    EXPECT_EQ(b.state, 0);
    // Up to the segment mark: A and B (a process queue's buffer write takes and drops them).
    place(ha, 3989);
    EXPECT_EQ(run(5, q1->id, -1, -1), 0);
    EXPECT_EQ(b.state, 0);
    EXPECT_EQ(mon::ws(b.count), 2u);
    EXPECT_EQ(d->addr, ha->buffer + 3991) << "the register stays on the last byte written";
    qring* r = reinterpret_cast<qring*>(q1->wring);
    EXPECT_EQ(ring_count(r), 0);
    qcb_putstr(q1, reinterpret_cast<const uint8_t*>("AB"), 2);
    // A read of 10 with two waiting and a zero time-out: the time-out, with the count so far.
    place(ha, 99);
    EXPECT_EQ(run(7, q1->id, 10, 0), 0);
    EXPECT_EQ(b.state, QE_TIMEOUT);
    EXPECT_EQ(mon::ws(b.count), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ha->buffer) + 100, 2), "AB");
    // A read that reaches the trailer goes on at the next frame of the chain.
    qcb_putstr(q1, reinterpret_cast<const uint8_t*>("xyz"), 3);
    place(ha, kFrameData - 2);
    EXPECT_EQ(run(7, q1->id, 3, -1), 1) << "the frame is full after one byte";
    EXPECT_EQ(b.state, 2);
    EXPECT_EQ(reinterpret_cast<char*>(ha->buffer)[kFrameData - 1], 'x');
    EXPECT_EQ(d->header, uint64_t(hb));
    EXPECT_EQ(send_rr(reinterpret_cast<uint8_t*>(&b), io, d), 0);
    EXPECT_EQ(b.state, 0);
    EXPECT_EQ(mon::ws(b.count), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hb->buffer), 2), "yz");
    EXPECT_EQ(run(3, q1->id, 1, -1), 0);
    EXPECT_EQ(b.state, QE_NOFUNC);
}

// Terminal queues without a process on them: creation of any free line, the status block.
TEST_F(Queues, TerminalQueueCreationAndStatus) {
    ASSERT_TRUE(as_line(mc, 1));
    const int line = qcb_vec_of(kQtUnix)->create(-1);
    EXPECT_EQ(line, mc.m->nlines - 1) << "the highest free line";
    QCB* t;
    ASSERT_EQ(qcb_getqcb(qid_make(kQtUnix, 0, line), &t), 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(qcb_create(qid_make(kQtUnix, 0, line)), QE_BADID) << "a line that exists";
    EXPECT_EQ(qcb_create(qid_make(kQtUnix, 0, mc.m->nlines)), QE_BADID);
    qcb_vec(t)->init(t, qcb_own(), "/dev/nothing");
    uint8_t block[0x100] = {};
    EXPECT_EQ(qcb_vec(t)->ioctl(t, 1, block), 0x50 + 12 + 1);
    EXPECT_STREQ(reinterpret_cast<char*>(block + 0x50), "/dev/nothing");
    EXPECT_EQ(block[0xF], 0x80) << "9600 in the speed field";
    EXPECT_EQ(block[0xE], 0x25);
    EXPECT_EQ(qcb_destroy(t, qcb_own()), 0);
    EXPECT_EQ(qcb_getqcb(qid_make(kQtUnix, 0, line), &t), QE_NOUNIT) << "the line is free again";
}


// Waits for a forked helper within secs seconds, ending it when it is still there; its status.
int reap(pid_t pid, int secs) {
    int st = 0;
    for (int i = 0; i < secs * 100; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) return st;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return st;
}
bool exited_ok(int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 0; }

// Waits until flag holds want, at most secs seconds.
bool until(volatile int64_t& flag, int64_t want, int secs) {
    for (int i = 0; i < secs * 1000 && flag != want; ++i) usleep(1000);
    return flag == want;
}

void send_byte(QCB* to, QCB* own, uint8_t b) {
    while (qcb_vec(to)->writestr(to, own, &b, 1) > 0) {}
}
int read_byte() {
    int c;
    while ((c = q4q_term_read(-1)) == QE_INTR) {}
    return c;
}

// Two processes pass a byte back and forth 20,000 times, each reading without a time-out, so that
// nearly every read finds its ring empty and sleeps: on its sleep word, or on the signal when the
// other side now and then pauses for longer than that stage lasts. A wake-up lost at either stage or
// between them stops the game.
TEST_F(Queues, PingPongLosesNoWakeUp) {
    constexpr int kRounds = 20000, kPauseEvery = 2500;
    results* res = mc.res;
    auto player = [&](int self, int other, bool serves) {
        const pid_t pid = fork_child(120);
        if (pid != 0) return pid;
        QCB* own = as_line(mc, self);
        if (!own) _exit(2);
        res->v[self] = 1;
        while (!res->v[other]) usleep(1000);
        QCB* to = queue_of(other);
        if (qcb_vec(to)->openlnk(to, own, 0) != 0) _exit(3);
        for (int k = 0; k < kRounds; ++k) {
            const uint8_t ball = uint8_t(k * 7 + 1);
            const bool pause = k % kPauseEvery == kPauseEvery / 2;
            if (serves) {
                if (pause) usleep(50000);
                send_byte(to, own, ball);
            }
            const int got = read_byte();
            if (got != ball) { res->v[10] = k; res->v[11] = got; _exit(4); }
            if (!serves) {
                if (pause) usleep(50000);
                send_byte(to, own, ball);
            }
        }
        _exit(0);
    };
    const pid_t a = player(1, 2, true), b = player(2, 1, false);
    const int sa = reap(a, 150), sb = reap(b, 150);
    EXPECT_TRUE(exited_ok(sa)) << "server status " << sa << " round " << res->v[10] << " got " << res->v[11];
    EXPECT_TRUE(exited_ok(sb)) << "receiver status " << sb << " round " << res->v[10] << " got " << res->v[11];
}

// A read asleep without a time-out ends when a signal with a handler comes (the break key, a kill,
// a hang-up): once at once, while the reader sleeps on its word, and once later, on the signal.
TEST_F(Queues, SignalEndsASleepingRead) {
    results* res = mc.res;
    constexpr int kLine = 3;
    const pid_t rd = fork_child(60);
    if (rd == 0) {
        if (!as_line(mc, kLine)) _exit(2);
        struct sigaction a{};
        a.sa_handler = on_wake;
        sigaction(SIGINT, &a, nullptr);
        for (int i = 0; i < 2; ++i) {
            res->v[1] = i + 1;
            res->v[2 + i] = q4q_term_read(-1);
        }
        _exit(0);
    }
    PIB* p = reinterpret_cast<PIB*>(mc.m->pib_table) + kLine;
    // Waits for the reader's sleep: a loaded machine may take seconds to run it that far.
    auto asleep = [p]() {
        timespec now, until_t;
        clock_gettime(CLOCK_MONOTONIC, &until_t);
        until_t.tv_sec += 60;
        do {
            if (!(__atomic_load_n(&p->status, __ATOMIC_SEQ_CST) & kPibAwake)) return true;
            usleep(100);
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec < until_t.tv_sec);
        return false;
    };
    ASSERT_TRUE(until(res->v[1], 1, 10));
    ASSERT_TRUE(asleep());
    kill(rd, SIGINT);
    EXPECT_TRUE(until(res->v[1], 2, 10)) << "the signal did not end the first sleep";
    ASSERT_TRUE(asleep());
    usleep(200000);   // past the sleep on the word
    kill(rd, SIGINT);
    const int st = reap(rd, 10);
    EXPECT_TRUE(exited_ok(st)) << st;
    EXPECT_EQ(res->v[2], QE_INTR);
    EXPECT_EQ(res->v[3], QE_INTR);
}

// A signal counted by the reader's handler: the reader reads until its handler has seen the
// round's signal, as a reader looks after an interrupted read whether the break came.
volatile sig_atomic_t g_taken_signals = 0;
void on_counted(int sig) {
    g_taken_signals = g_taken_signals + 1;
    qwait_signal_taken(sig);
}

double seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The break, a hang-up, a kill and an alarm, each sent at many moments around a reader going to
// sleep (before it looks at its ring, while it spins, as it goes onto its sleep word, on the word,
// on the signal): every one ends the read at once. A signal taken just before the sleep began used
// to leave the reader asleep until the next wake-up.
TEST_F(Queues, ASignalAtAnyMomentEndsTheReadPromptly) {
    constexpr int kRounds = 150, kLine = 7, kPatience = 60;
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGALRM}) {
        SCOPED_TRACE(strsignal(sig));
        results* res = mc.res;
        res->v[1] = 0;
        const pid_t rd = fork_child(0);
        if (rd == 0) {
            if (!as_line(mc, kLine)) _exit(2);
            struct sigaction a{};
            a.sa_handler = on_counted;
            sigaction(sig, &a, nullptr);
            for (int k = 0; k < kRounds; ++k) {
                __atomic_store_n(&res->v[1], 2 * k + 1, __ATOMIC_SEQ_CST);
                while (g_taken_signals <= k)
                    if (q4q_term_read(-1) != QE_INTR) _exit(3);
                __atomic_store_n(&res->v[1], 2 * k + 2, __ATOMIC_SEQ_CST);
            }
            _exit(0);
        }
        double worst = 0;
        int late = -1;
        for (int k = 0; k < kRounds && late < 0; ++k) {
            ASSERT_TRUE(until(res->v[1], 2 * k + 1, kPatience)) << "round " << k;
            // From nothing to 400 us (the look at the ring, the spin, the step onto the word), and
            // now and then long enough for the reader to sleep on the signal.
            if (k % 16 == 15) {
                usleep(30000);
            } else {
                const double pause = double(k * 37 % 400) * 1e-6, from = seconds_now();
                while (seconds_now() - from < pause) {}
            }
            const double sent = seconds_now();
            kill(rd, sig);
            // The round is over once the reader has gone on (it may be in its next read already).
            auto over = [&] { return __atomic_load_n(&res->v[1], __ATOMIC_SEQ_CST) >= 2 * k + 2; };
            // A lost signal leaves the reader asleep for good; a loaded machine may only be slow (a
            // process of two busy cores was seen to wait over 10 s for one), so only a wait far
            // beyond any time slice counts as lost.
            while (!over() && seconds_now() - sent < kPatience) usleep(50);
            const double took = seconds_now() - sent;
            if (took > worst) worst = took;
            if (!over()) late = k;
        }
        EXPECT_EQ(late, -1) << "the read slept on after the signal of round " << late;
        const int st = reap(rd, kPatience);
        EXPECT_TRUE(exited_ok(st)) << st;
        std::printf("%s: %d rounds, slowest end of a read %.1f ms\n", strsignal(sig), kRounds, worst * 1e3);
    }
}

// A sleep word left marked by a process that died asleep on it is cleared when the next process
// of that line starts, so that wake-ups go to it as signals while it sleeps elsewhere.
TEST_F(Queues, StartClearsTheSleepWordOfADeadProcess) {
    PIB* p = reinterpret_cast<PIB*>(mc.m->pib_table) + 4;
    p->wait_word = 0x11;
    ASSERT_TRUE(as_line(mc, 4));
    EXPECT_EQ(p->wait_word, 0u);
}

// The writer lock of a ring whose holder died with it is taken over by a waiting writer; a live
// holder is waited for however long it keeps the lock.
TEST_F(Queues, WriterTakesOverTheLockOfADeadHolder) {
    constexpr int kReader = 5;
    QCB* q = as_line(mc, kReader);
    ASSERT_TRUE(q);
    qring* r = reinterpret_cast<qring*>(q->wring);
    results* res = mc.res;
    const pid_t holder = fork_child(60);
    if (holder == 0) {
        if (!ring_lock(r, 0x77)) _exit(2);
        res->v[0] = 1;
        pause();
        _exit(0);
    }
    ASSERT_TRUE(until(res->v[0], 1, 10));
    EXPECT_EQ(r->holder_pid, holder);
    const pid_t writer = fork_child(60);
    if (writer == 0) {
        enter(mc, 6);
        gmpcb.pmode = 0;
        handlers();
        QCB* own;
        if (qcb_allocqcb(kQidDiscard, &own) != 0) _exit(2);
        own->id = qid_make(kQtProcess, kQkShared, 90);
        own->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
        res->v[1] = qcb_vec(q)->writestr(q, own, reinterpret_cast<const uint8_t*>("hi"), 2) + 10;
        res->v[2] = mon_last_logerr;
        _exit(0);
    }
    usleep(500000);
    EXPECT_EQ(res->v[1], 0) << "a live holder's lock was taken";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const int st = reap(writer, 20);
    EXPECT_TRUE(exited_ok(st)) << st;
    EXPECT_EQ(res->v[1], 10) << "everything was written";
    EXPECT_EQ(res->v[2], 26) << "the broken lock is logged";
    EXPECT_EQ(__atomic_load_n(&r->wlock, __ATOMIC_SEQ_CST), 0) << "and the lock given back";
    uint8_t got[4] = {};
    EXPECT_EQ(ring_take_n(r, got, 4), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 2), "hi");
}

// Each attach of a template queue makes a clone from the pool, and its detach gives the clone's QCB
// back: many more attaches than the pool holds all succeed, and the pool ends as it began.
TEST_F(Queues, TemplateClonesGiveTheirQcbsBack) {
    QCB* q1 = as_line(mc, 1);
    ASSERT_TRUE(q1);
    QCB* tmpl;
    ASSERT_EQ(qcb_allocqcb(kQidDiscard, &tmpl), 0);
    tmpl->id = qid_make(kQtProcess, kQkTemplate, 0);
    tmpl->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
    auto pool_size = [&] {
        int n = 0;
        for (uint64_t a = mc.m->free_qcbs; a && n <= mc.m->npibs; a = reinterpret_cast<QCB*>(a)->feed) ++n;
        return n;
    };
    const int free_before = pool_size();
    for (int k = 0; k < 3 * mc.m->npibs; ++k) {
        QCB* c = nullptr;
        ASSERT_EQ(qcb_attach(tmpl, q1, nullptr, &c), 0) << "attach " << k;
        ASSERT_NE(c, tmpl);
        ASSERT_EQ(qid_kind(c->id), kQkClone);
        ASSERT_EQ(qcb_detach(c, q1), 0) << "detach " << k;
    }
    EXPECT_EQ(free_before, pool_size());
}

// A killed line's pool queues (its network terminal, the clones of template queues it had attached)
// are given back to the pool by the taker of the line, unlinked from every other queue; a live
// line's are kept.
int pool_free(const frame_machine& mc) {
    int n = 0;
    for (uint64_t a = mc.m->free_qcbs; a && n <= mc.m->npibs; a = reinterpret_cast<QCB*>(a)->feed) ++n;
    return n;
}

// This process as line n on a network terminal: its terminal queue comes from the pool.
QCB* on_network_terminal(frame_machine& mc, int n) {
    enter(mc, n);
    gmpcb.pmode = 0;
    gmpcb.ftty[1] = -1;
    return qcb_process_setup("/t") == 0 ? qcb_own() : nullptr;
}

TEST_F(Queues, AKilledLinesPoolQueuesGoBackAndALiveLinesStay) {
    constexpr int kDead = 3, kLive = 1;
    QCB* tmpl;
    ASSERT_EQ(0, qcb_allocqcb(kQidDiscard, &tmpl));
    tmpl->id = qid_make(kQtProcess, kQkTemplate, 0);
    tmpl->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
    const int free_at_start = pool_free(mc);

    // The process to be killed takes its terminal and two clones; a live line's output is then
    // linked to one of them.
    const int st = in_child([&]() -> int {
        QCB* q = on_network_terminal(mc, kDead);
        if (!q) return 10;
        for (int k = 0; k < 2; ++k) {
            QCB* c = nullptr;
            if (qcb_attach(tmpl, q, nullptr, &c) != 0 || c == tmpl) return 11;
            mc.res->v[20 + k] = int64_t(reinterpret_cast<uint64_t>(c));
        }
        raise(SIGKILL);
        return 12;
    });
    ASSERT_EQ(128 + SIGKILL, st);
    ASSERT_EQ(free_at_start - 3, pool_free(mc)) << "the killed process held its terminal and two clones";

    QCB* live = on_network_terminal(mc, kLive);
    ASSERT_TRUE(live);
    QCB* kept = nullptr;
    ASSERT_EQ(0, qcb_attach(tmpl, live, nullptr, &kept));
    live->out_link = uint64_t(mc.res->v[20]);
    const int free_live = pool_free(mc);

    EXPECT_GE(lines_reclaim(), 1);
    EXPECT_EQ(0, reinterpret_cast<PIB*>(mc.m->pib_table)[kDead].pid) << "the line is free";
    EXPECT_EQ(free_live + 3, pool_free(mc)) << "the killed line's pool queues are back";
    EXPECT_EQ(0u, live->out_link) << "no queue keeps a link to a queue given back";
    const uint32_t dead_id = qid_make(kQtProcess, kQkExclusive, kDead);
    int owned = 0;
    for (int i = 0; i < mc.m->npibs; ++i) {
        const QCB* o = reinterpret_cast<const QCB*>(mc.m->serial_qcbs) + mc.m->npibs + i;
        if (o->id && o->owner == dead_id) ++owned;
    }
    EXPECT_EQ(0, owned) << "no pool queue is left to the killed line";
    EXPECT_EQ(kLive, qid_unit(kept->owner)) << "the live line's clone is kept";
    EXPECT_NE(0u, live->partner) << "and its terminal";
    EXPECT_EQ(0, qcb_detach(kept, live));
    qcb_exit();
    EXPECT_EQ(free_at_start, pool_free(mc)) << "every pool queue is back once the live line has gone";
}

// The queue layer's locks are found by their holder: a process killed while it held the term lists'
// lock or a template queue's (making a clone) leaves it to the taker of its line, and the lists and
// the template serve again. The
// victim runs the real requests in a loop and is killed at a moment of the test's choosing, again
// until a kill lands inside the lock.
TEST_F(Queues, AProcessKilledHoldingAQueueLockLeavesItToTheTakerOfItsLine) {
    QCB* tmpl;
    ASSERT_EQ(qcb_allocqcb(kQidDiscard, &tmpl), 0);
    tmpl->id = qid_make(kQtProcess, kQkTemplate, 0);
    tmpl->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
    struct row {
        const char* what;
        const uint16_t* word;                  // the lock word (its holder's mark in the low half)
        int (*request)(QCB* tmpl, QCB* own);   // one whole request: the lock taken and let go
    };
    const row rows[] = {
        {"the term lists' lock", reinterpret_cast<const uint16_t*>(&mc.m->term_lock),
         [](QCB*, QCB*) {
             QTERM* t = nullptr;
             const int rc = qcb_allocterm(4, &t);
             return rc == 0 ? qcb_freeterm(t) : rc;
         }},
        {"a template queue's lock", &tmpl->lock,
         [](QCB* tp, QCB* own) {
             QCB* c = nullptr;
             const int rc = qcb_attach(tp, own, nullptr, &c);
             return rc == 0 ? qcb_detach(c, own) : rc;
         }},
    };
    constexpr int kVictim = 3;
    QCB* own = as_line(mc, 1);
    ASSERT_TRUE(own);
    results* res = mc.res;
    const int free_at_start = pool_free(mc);
    for (const row& r : rows) {
        bool held = false;
        for (int attempt = 0; attempt < 200 && !held; ++attempt) {
            const pid_t v = victim_on_line(mc, kVictim, [&](QCB* q) {
                res->v[kVictim] = q ? 1 : 2;
                for (;;) r.request(tmpl, q);
            });
            while (__atomic_load_n(&res->v[kVictim], __ATOMIC_ACQUIRE) == 0) usleep(100);
            usleep(useconds_t(attempt % 7) * 100);
            kill(v, SIGKILL);
            waitpid(v, nullptr, 0);
            held = __atomic_load_n(r.word, __ATOMIC_ACQUIRE) != 0;
            lines_reclaim();
        }
        ASSERT_TRUE(held) << r.what << ": no kill landed inside the lock";
        // Whatever moment each kill landed on, the taker of the line gave every pool queue back.
        EXPECT_EQ(free_at_start, pool_free(mc)) << r.what << ": pool queues left behind by the kills";
        EXPECT_EQ(0u, __atomic_load_n(r.word, __ATOMIC_ACQUIRE)) << r.what << " is given back with the line";
        EXPECT_EQ(0, r.request(tmpl, own)) << r.what << " serves again";
    }
}

// A process killed half-way through taking a pool queue leaves it on no list and with no owner: the
// taker of its line still gives it back, and one its process had marked but not yet taken off the
// free list is not given twice. A template's lock taken just before the kill (the attach's first
// step, its queue not yet recorded) is let go too. Each moment is reached by the real steps, then the
// process is killed.
TEST_F(Queues, APoolQueueHalfTakenByAKilledProcessGoesBack) {
    QCB* tmpl;
    ASSERT_EQ(qcb_allocqcb(kQidDiscard, &tmpl), 0);
    tmpl->id = qid_make(kQtProcess, kQkTemplate, 0);
    tmpl->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
    qcb_settle(tmpl);   // held by the test from here
    struct moment {
        const char* what;
        int taken;            // pool queues off the free list at the kill
        bool (*steps)(QCB* tmpl, QCB* own);
    };
    const moment moments[] = {
        {"taken from the pool, not yet made a clone", 1,
         [](QCB*, QCB*) { QCB* c = nullptr; return qcb_allocqcb(kQidDiscard, &c) == 0; }},
        {"made a clone, not yet attached", 1,
         [](QCB* tp, QCB*) { QCB* c = nullptr; return qcb_clone(tp, &c) == 0 && c != tp; }},
        {"took the template's lock", 0, [](QCB* tp, QCB*) { return qcb_lock_take(tp); }},
        {"attached", 1,
         [](QCB* tp, QCB* own) { QCB* c = nullptr; return qcb_attach(tp, own, nullptr, &c) == 0; }},
        // The free list's head marked with the line as the first step of a take does.
        {"marked, still on the free list", 0,
         [](QCB*, QCB*) {
             QCB* head = reinterpret_cast<QCB*>(mon::mcb()->free_qcbs);
             if (!head) return false;
             __atomic_store_n(&head->taker, mon::latch_mark(), __ATOMIC_RELEASE);
             return true;
         }},
    };
    constexpr int kDead = 3;
    const int free_at_start = pool_free(mc);
    for (const moment& mo : moments) {
        const int st = in_child([&]() -> int {
            QCB* q = as_line(mc, kDead);
            if (!q || !mo.steps(tmpl, q)) return 10;
            raise(SIGKILL);
            return 11;
        });
        ASSERT_EQ(128 + SIGKILL, st) << mo.what;
        ASSERT_EQ(free_at_start - mo.taken, pool_free(mc)) << mo.what;
        EXPECT_GE(lines_reclaim(), 1) << mo.what;
        EXPECT_EQ(free_at_start, pool_free(mc)) << mo.what << ": every pool queue is back, once";
        int marked = 0;
        for (int i = 0; i < mc.m->npibs; ++i)
            if (reinterpret_cast<const QCB*>(mc.m->serial_qcbs)[mc.m->npibs + i].taker) ++marked;
        EXPECT_EQ(0, marked) << mo.what << ": no mark is left on a pool queue";
        EXPECT_EQ(0u, __atomic_load_n(&tmpl->lock, __ATOMIC_ACQUIRE)) << mo.what << ": the template is free";
    }
}

// A lock the gone line let go and another process has just taken (its id not yet stored) is that
// process's: the taker of the gone line lets it be. The live process's moment between the exchange
// and the store is held open by taking the word by hand.
TEST_F(Queues, AGoneLinesLetGoQueueLockTakenByAnotherStaysTaken) {
    QCB* tmpl;
    ASSERT_EQ(qcb_allocqcb(kQidDiscard, &tmpl), 0);
    tmpl->id = qid_make(kQtProcess, kQkTemplate, 0);
    tmpl->vec_off = int16_t(sizeof(qdev_vec) * kQtProcess);
    constexpr int kVictim = 3;
    results* res = mc.res;
    const pid_t v = victim_on_line(mc, kVictim, [&](QCB* q) {
        QCB* c = nullptr;
        const bool ok = q && qcb_attach(tmpl, q, nullptr, &c) == 0 && qcb_detach(c, q) == 0;
        res->v[kVictim] = ok ? 1 : 2;
    });
    ASSERT_TRUE(until(res->v[kVictim], 1, 20)) << "the victim attached and detached a clone";
    ASSERT_EQ(0u, __atomic_load_n(&tmpl->lock, __ATOMIC_ACQUIRE));
    __atomic_store_n(&tmpl->lock, uint16_t(1), __ATOMIC_RELEASE);   // another process's exchange
    kill(v, SIGKILL);
    waitpid(v, nullptr, 0);
    EXPECT_GE(lines_reclaim(), 1);
    EXPECT_EQ(1u, __atomic_load_n(&tmpl->lock, __ATOMIC_ACQUIRE)) << "the live holder keeps its lock";
    __atomic_store_n(&tmpl->lock, uint16_t(0), __ATOMIC_RELEASE);
}

// A write into another process's full ring whose reader does not read gives up after about 1.5 s,
// sleeping: the writer gives the processor up again and again meanwhile (its voluntary switches,
// which a spinning writer makes none of, whatever the load; its processor time is no measure on a
// loaded machine), and answers the bytes not written.
TEST_F(Queues, WriteIntoAFullRingSleepsThenGivesUp) {
    results* res = mc.res;
    constexpr int kReader = 4;
    const pid_t rd = fork_child(60);
    if (rd == 0) {
        if (!as_line(mc, kReader)) _exit(2);
        res->v[kReader] = 1;
        while (res->v[kReader] != 2) usleep(10000);   // never reads
        _exit(0);
    }
    QCB* own = as_line(mc, 1);
    ASSERT_TRUE(own);
    for (int i = 0; i < 3000 && !res->v[kReader]; ++i) usleep(10000);
    ASSERT_EQ(1, res->v[kReader]);
    QCB* to = queue_of(kReader);
    ASSERT_EQ(0, qcb_vec(to)->openlnk(to, own, 0));
    uint8_t fill[200];
    std::memset(fill, 'f', sizeof fill);
    const int room = 200 - qcb_vec(to)->writestr(to, own, fill, 200);
    timespec w0, w1;
    rusage u0, u1;
    getrusage(RUSAGE_SELF, &u0);
    clock_gettime(CLOCK_MONOTONIC, &w0);
    const int left = qcb_vec(to)->writestr(to, own, fill, 10);
    getrusage(RUSAGE_SELF, &u1);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    res->v[kReader] = 2;
    reap(rd, 30);
    auto secs = [](const timespec& a, const timespec& b) { return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9; };
    EXPECT_GT(room, 0);
    EXPECT_EQ(10, left) << "nothing fits a full ring";
    EXPECT_GE(secs(w0, w1), 1.4);
    // Its naps double from 1 ms to 50 ms and add up to 1.5 s: some thirty of them.
    EXPECT_GE(u1.ru_nvcsw - u0.ru_nvcsw, 20) << "the writer spun instead of sleeping";
}

}  // namespace
