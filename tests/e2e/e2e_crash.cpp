// Rounds of a crash of every machine process while four clients write: after each, the stopped
// machine's files check clean, the machine boots again, and every write acknowledged before the
// last write-back pass that completed reads back byte for byte (or a later write of the same item).
// CI runs a few rounds; scripts/crash-campaign runs many (Q4_CRASH_ROUNDS).
#include <gtest/gtest.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "execute_stream.h"
#include "machine_look.h"
#include "q4/buffer.h"
#include "q4/daemon_cb.h"
#include "q4/daemon_msg.h"
#include "q4/hwswap.h"
#include "q4/journal.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

namespace {

using q4test::booted_machine;
using q4test::client;
using q4test::look_at;
using q4test::machine_view;
using q4test::two_passes_more;
using q4test::stop_and_check;
using q4test::set_flush_period;
using q4test::stopped_soon;

constexpr int kWriters = 4;

// The line whose PIB names process pid on the running machine m, or -1.
int line_of(const booted_machine& m, pid_t pid) {
    const int gid = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    void* g = gid >= 0 ? shmat(gid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    if (g == reinterpret_cast<void*>(-1)) return -1;
    const MCB* mc = static_cast<const MCB*>(g);
    const uint64_t table = mc->pib_table, npibs = mc->npibs;
    int line = -1;
    const int bid = shmget(key_t(m.key), 0, 0);
    void* b = bid >= 0 ? shmat(bid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    if (b != reinterpret_cast<void*>(-1)) {
        const PIB* p = reinterpret_cast<const PIB*>(static_cast<const char*>(b) + (table - VM_BUFFER_ADDR));
        for (uint64_t i = 0; i < npibs && line < 0; i++)
            if (__atomic_load_n(&p[i].pid, __ATOMIC_ACQUIRE) == pid) line = int(i);
        shmdt(b);
    }
    shmdt(g);
    return line;
}

// A writer's k-th write goes to the id k % kWindow of its window, with a text of its own (version
// k): rewrites keep the disk from filling over many rounds (a new text takes frames, the old one
// gives them back), and an item moves between its group and a chain of its own.
constexpr int kWindow = 64;

std::string item_id(int round, int w, int k) {
    return "r" + std::to_string(round) + "w" + std::to_string(w) + "k" + std::to_string(k % kWindow);
}

// The text of write k; every ninth is long enough to live in a chain of its own.
std::string item_text(int round, int w, int k) {
    const std::string unit = item_id(round, w, k) + " v" + std::to_string(k) + " abcdefghij ";
    const size_t len = k % 9 == 8 ? 13000 : 20 + size_t(k * 37 % 700);
    std::string t;
    while (t.size() < len) t += unit;
    t.resize(len);
    return t;
}

// The write whose text t is (its k), or 0 when t names none.
int version_of(const std::string& t) {
    const size_t v = t.find(" v");
    return v == std::string::npos ? 0 : std::atoi(t.c_str() + v + 2);
}

// A writer: one write after another, each acknowledged in acked[w] once it answered.
[[noreturn]] void writer(const booted_machine& m, int round, int w, std::atomic<int>* acked) {
    client c;
    if (c.start(m) != 0) _exit(2);
    const int f = c.open_file("DATA");
    if (f <= 0) _exit(3);
    for (int k = 1;; ++k) {
        if (c.write_item(f, item_id(round, w, k), item_text(round, w, k)) != 0) _exit(4);
        acked[w].store(k, std::memory_order_seq_cst);
    }
}

// Every item of a writer's window that a write up to `noted` reached reads back as that write or a
// later one of the same id, whole (a pass after the note may hold later writes); how many were read.
int read_back_window(client& c, int f, int round, int w, int noted) {
    int read = 0;
    for (int id = 0; id < kWindow && id <= noted; ++id) {
        const int k = id + (noted - id) / kWindow * kWindow;   // the last write to id up to noted
        if (k < 1) continue;
        std::string text;
        EXPECT_EQ(0, c.read_item(f, item_id(round, w, k), &text)) << item_id(round, w, k);
        const int v = version_of(text);
        EXPECT_TRUE(v >= k && v % kWindow == id) << item_id(round, w, k) << " holds write " << v << ", not " << k;
        EXPECT_EQ(item_text(round, w, v), text) << item_id(round, w, k);
        ++read;
    }
    return read;
}

// A failing round's folder (disk, journal, logs, and what failed in failed.txt) copied for reading
// into the folder Q4_CRASH_KEEP names, as <pid>-round<N>-<when>: after a failed check before the
// start repairs the files, after a failed read back once the start has.
void keep_folder(const booted_machine& m, int round, const char* when, const std::string& out) {
    const char* keep = std::getenv("Q4_CRASH_KEEP");
    if (!keep || !*keep) return;
    const std::string to = std::string(keep) + "/" + std::to_string(getpid()) + "-round" + std::to_string(round) + "-" + when;
    const std::string cmd = "mkdir -p '" + to + "' && cp -a '" + m.dir + "'/. '" + to + "'/";
    if (std::system(cmd.c_str()) != 0) return;
    std::ofstream(to + "/failed.txt") << out;
}

int rounds() {
    const char* r = std::getenv("Q4_CRASH_ROUNDS");
    const int n = r ? std::atoi(r) : 2;
    return n > 0 ? n : 2;
}

TEST(CrashCampaign, EveryItemAPassTookSurvivesAKillOfEveryProcess) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}));
    // The shortest period: a round waits for two passes, which the writers take over when the
    // daemons cannot run.
    ASSERT_TRUE(set_flush_period(m, 10));
    ASSERT_TRUE(m.start());
    auto* acked = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>) * kWriters, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(acked));
    std::vector<std::vector<int>> kept;   // per round, per writer: items a completed pass holds
    for (int round = 0; round < rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int w = 0; w < kWriters; ++w) acked[w].store(0);
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t p = fork();
            if (p == 0) writer(m, round, w, acked);
            writers.push_back(p);
        }
        // Writes flow for a while; then what is acknowledged is noted and two passes are awaited:
        // the second began after the note.
        for (int waited = 0; waited < 200 && acked[0].load() < 20; ++waited) usleep(50000);
        std::vector<int> noted(kWriters);
        for (int w = 0; w < kWriters; ++w) noted[w] = acked[w].load();
        ASSERT_TRUE(two_passes_more(m));
        const machine_view v = look_at(m);
        // Every process of the machine at once, the writers still writing (none had a write refused).
        for (size_t w = 0; w < writers.size(); ++w) {
            int st = 0;
            EXPECT_EQ(0, waitpid(writers[w], &st, WNOHANG)) << "writer " << w << " ended, status " << st;
        }
        for (int pid : v.pids) kill(pid, SIGKILL);
        for (pid_t p : writers) kill(p, SIGKILL);
        for (pid_t p : writers) waitpid(p, nullptr, 0);
        kept.push_back(noted);
        // Nothing is reached twice, off the layout, wrongly free or reached by nothing (the frames
        // that a writer's own pass in the middle of its update took are listed as in flight).
        std::string out;
        const int checked = stop_and_check(m, &out);
        EXPECT_EQ(0, checked) << out;
        if (checked != 0) keep_folder(m, round, "check", out);
        ASSERT_TRUE(m.start());
        // Every kept item of every round so far reads back as written.
        const bool failed_before = ::testing::Test::HasFailure();
        int read_back = 0;
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        for (int r = 0; r <= round; ++r)
            for (int w = 0; w < kWriters; ++w) read_back += read_back_window(c, f, r, w, kept[size_t(r)][size_t(w)]);
        c.finish();
        if (::testing::Test::HasFailure() && !failed_before) keep_folder(m, round, "read", "a kept item did not read back");
        // One line per round for the long campaign's record.
        int writes = 0;
        for (int n : noted) writes += n;
        std::printf("round %d: %d writes noted, check exit %d, %d kept items read back\n", round, writes, checked,
                    read_back);
        std::fflush(stdout);
    }
    munmap(acked, sizeof(std::atomic<int>) * kWriters);
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// After a kill of every process of m: the stopped machine checks clean and starts again, and c logs
// on and opens DATA. The file's number, 0 when any of that failed.
int restart_and_open(booted_machine& m, client* c) {
    std::string out;
    EXPECT_EQ(0, stop_and_check(m, &out)) << out;
    if (!m.start()) {
        ADD_FAILURE() << "the machine did not start again";
        return 0;
    }
    if (c->start(m) != 0) {
        ADD_FAILURE() << c->log();
        return 0;
    }
    const int f = c->open_file("DATA");
    return f > 0 ? f : 0;
}

// The machine's daemons stopped at a moment they hold no pass and no pool lock: true once done.
bool stop_daemons(const booted_machine& m) {
    for (int tries = 0; tries < 50; ++tries) {
        const machine_view v = look_at(m);
        if (v.daemons == 0) return false;
        for (size_t i = 0; i < v.daemons; ++i) kill(v.pids[i], SIGSTOP);
        bool stopped = true;
        for (size_t i = 0; i < v.daemons; ++i) stopped = stopped_soon(v.pids[i]) && stopped;
        if (stopped && !look_at(m).pass_or_lock_held) return true;
        for (size_t i = 0; i < v.daemons; ++i) kill(v.pids[i], SIGCONT);
        usleep(200000);
    }
    return false;
}

// The flush period is the machine's promise, not its daemons': on cores saturated by writers the
// kernel has been seen to leave the signaler and the flushers runnable and unrun for tens of
// seconds. With them stopped outright, a writing client's process writes the passes itself, and
// every write acknowledged before them survives a kill of every process.
TEST(CrashCampaign, WritersKeepTheFlushPeriodWhenTheDaemonsCannotRun) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}));
    ASSERT_TRUE(set_flush_period(m, 10));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(stop_daemons(m));
    auto* acked = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(acked));
    acked->store(0);
    const pid_t w = fork();
    if (w == 0) writer(m, 0, 0, acked);
    // The writer logs on and writes with the daemons stopped; on two loaded cores that has taken
    // over 10 s, so the wait is bounded by the writer's own end rather than by a guess of its pace.
    int writer_status = -1;
    for (int waited = 0; waited < 1200 && acked->load() < 2 * kWindow; ++waited) {
        if (waitpid(w, &writer_status, WNOHANG) == w) break;
        usleep(50000);
    }
    const int noted = acked->load();
    const machine_view v = look_at(m);
    // Two passes more (the second began after the note), each at most a period and a grace after
    // the one before: the machine's flush period is 10 s.
    bool passed = false;
    for (int waited = 0; waited < 800 && !passed; ++waited) {
        passed = look_at(m).passes >= v.passes + 2;
        if (!passed) usleep(50000);
    }
    for (int pid : look_at(m).pids) kill(pid, SIGKILL);
    if (writer_status == -1) {
        kill(w, SIGKILL);
        waitpid(w, nullptr, 0);
    }
    munmap(acked, sizeof(std::atomic<int>));
    ASSERT_EQ(-1, writer_status) << "the writer ended early, exit code " << WEXITSTATUS(writer_status);
    ASSERT_TRUE(passed) << "no write-back pass in 40 s with the daemons stopped";
    client c;
    const int f = restart_and_open(m, &c);
    ASSERT_GT(f, 0);
    ASSERT_GE(noted, 2 * kWindow);
    EXPECT_EQ(kWindow, read_back_window(c, f, 0, 0, noted));
    c.finish();
    EXPECT_TRUE(m.stop());
}

// A writer whose item needs more buffers than the pool holds runs write-back passes itself in the
// middle of its update, each taking the frames the update had already taken from the free chain
// and not yet linked. A kill of every process right after such a write leaves the disk as the last
// of those passes left it: the stopped machine checks clean (nothing reached by nothing), and after
// the start the item reads back whole or not at all.
TEST(CrashCampaign, AWritersOwnPassesInTheMiddleOfALargeItemLeaveNoFrameLost) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 0, {"--core-kb", "2048", "--file", "DATA=11"}));
    ASSERT_TRUE(m.start());
    std::string big;
    while (big.size() < (3u << 20)) big += "a large item that the pool cannot hold at once " + std::to_string(big.size());
    const uint32_t before = look_at(m).passes;
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        ASSERT_EQ(0, c.write_item(f, "SMALL", "a small item"));
        ASSERT_EQ(0, c.write_item(f, "BIG", big));
        const machine_view v = look_at(m);
        ASSERT_GT(v.passes, before) << "the writer ran no pass of its own";
        for (int pid : v.pids) kill(pid, SIGKILL);
    }
    std::string out;
    EXPECT_EQ(0, stop_and_check(m, &out)) << out;
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        std::string t;
        if (c.read_item(c.open_file("DATA"), "BIG", &t) == 0) {
            EXPECT_TRUE(t == big) << t.size();
        }
    }
    ASSERT_TRUE(m.stop());
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// The item a writer that stops owing frames was writing: long enough for a chain of its own.
const std::string& long_text() {
    static const std::string text = item_text(0, 0, 8);
    return text;
}

// A new machine of the campaign's small form (DATA of 11 groups) made in m and started; false when
// either fails.
bool make_small_and_start(booted_machine& m) { return m.make(12, 0, {"--file", "DATA=11"}) && m.start(); }

// A client of m whose process stops itself owing the frames of its write of LONG to DATA (its
// first clear of a new frame fails as on a full pool); the process's pid, or -1 with a failure.
pid_t writer_stopped_owing(const booted_machine& m, client* c) {
    setenv("Q4_TEST_OWE_AND_STOP", "1", 1);
    const int logon = c->start(m);
    unsetenv("Q4_TEST_OWE_AND_STOP");
    const int f = logon == 0 ? c->open_file("DATA") : -1;
    if (f <= 0 || !c->send("61 " + std::to_string(f) + " 0 s:LONG \"" + long_text() + "\"")) {
        ADD_FAILURE() << "log-on " << logon << ", file " << f << ": " << c->log();
        return -1;
    }
    const pid_t slave = c->slave();
    if (slave <= 0 || !stopped_soon(slave)) {
        ADD_FAILURE() << "the writer did not stop owing frames";
        return -1;
    }
    return slave;
}

// The same on a new machine made in m as make_small_and_start makes it.
pid_t new_machine_with_writer_owing(booted_machine& m, client* c) {
    if (!make_small_and_start(m)) {
        ADD_FAILURE() << "the machine was not made and started";
        return -1;
    }
    return writer_stopped_owing(m, c);
}

// With the client's process stopped half-way: two passes, then a kill of every process of the
// machine and of the client's; false when no pass came.
bool passes_then_kill(const booted_machine& m, pid_t slave, client* c) {
    if (!two_passes_more(m)) return false;
    for (int pid : look_at(m).pids) kill(pid, SIGKILL);
    kill(slave, SIGKILL);
    c->finish();
    return true;
}

// On the started machine m: LONG written again and read back whole, then a clean stop.
void write_long_and_stop(booted_machine& m) {
    {
        client r;
        ASSERT_EQ(0, r.start(m)) << r.log();
        const int rf = r.open_file("DATA");
        ASSERT_EQ(0, r.write_item(rf, "LONG", long_text()));
        std::string back;
        ASSERT_EQ(0, r.read_item(rf, "LONG", &back));
        EXPECT_EQ(long_text(), back);
    }
    ASSERT_TRUE(m.stop());
}

// On the started machine m, whose dead writer owed frames: a clean stop checks clean with those
// frames in flight (listed, not lost), and the next start gives them back to the free chain.
void stop_keeps_owed_until_the_start(booted_machine& m) {
    std::string out;
    ASSERT_TRUE(m.stop());
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("in flight")) << "the stop kept no list of the owed frames: " << out;
    ASSERT_TRUE(m.start());
    write_long_and_stop(m);
    out.clear();
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("in flight")) << "the start left frames in flight: " << out;
}

// A writer's update that fails part-way for want of a buffer leaves the frames it took from the
// overflow space reached by no file until its process gives them back. A pass taken in that moment,
// then a kill of every machine process, must leave those frames listed as in flight: the stopped
// machine checks clean. The writer's environment makes its first clear of a new frame fail as on a
// full pool, and stops the process before the give-back.
TEST(CrashCampaign, FramesAFailedUpdateOwesAreInFlightUntilItGivesThemBack) {
    booted_machine m;
    client c;
    const pid_t slave = new_machine_with_writer_owing(m, &c);
    ASSERT_GT(slave, 0);
    ASSERT_TRUE(passes_then_kill(m, slave, &c));
    std::string out;
    EXPECT_EQ(0, stop_and_check(m, &out)) << out;
    ASSERT_TRUE(m.start());
    write_long_and_stop(m);
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// The same owed frames when the writer's process alone is killed and the machine then stops
// cleanly: the dead line's list must outlast the stop, so that the stopped machine checks clean
// (the frames are in flight, not lost) and the next start gives them back to the free chain.
TEST(CrashCampaign, FramesADeadWriterOwesOutlastACleanStop) {
    booted_machine m;
    client c;
    const pid_t slave = new_machine_with_writer_owing(m, &c);
    ASSERT_GT(slave, 0);
    kill(slave, SIGKILL);
    c.finish();
    stop_keeps_owed_until_the_start(m);
}

// The dead writer's line taken back and given to a new process before the stop: the new process's
// updates must not drop the dead one's list. Its first update, and its owing nothing at the end of
// it, would otherwise leave the owed frames reached by nothing and listed nowhere.
TEST(CrashCampaign, FramesADeadWriterOwesOutlastTheReuseOfItsLine) {
    booted_machine m;
    client c;
    const pid_t slave = new_machine_with_writer_owing(m, &c);
    ASSERT_GT(slave, 0);
    const int line = line_of(m, slave);
    ASSERT_GE(line, 0);
    kill(slave, SIGKILL);
    c.finish();
    {
        client next;
        ASSERT_EQ(0, next.start(m)) << next.log();
        ASSERT_EQ(line, line_of(m, next.slave())) << "the new process did not take the dead writer's line";
        const int f = next.open_file("DATA");
        ASSERT_EQ(0, next.write_item(f, "SHORT", "after the reuse"));
        ASSERT_EQ(0, next.write_item(f, "LONG", long_text()));
    }
    stop_keeps_owed_until_the_start(m);
}

// Commands that hold a file's primary groups where no name reaches them from one update to the
// next: a new file's until the registry names it, a deleted file's until they go back to the free
// chain. The command's process stops itself there (the test hook); a pass taken then, and a kill of
// every machine process, must leave those frames listed as in flight: the stopped machine checks
// clean, and after the start the file is there whole or not at all.
struct unnamed_case {
    const char* name;
    const char* before;     // run first by a client without the hook ("" for none)
    const char* command;    // stopped half-way
    const char* file;       // the file the command makes or deletes
};

TEST(CrashCampaign, FramesNoNameReachesBetweenUpdatesAreInFlight) {
    const unnamed_case cases[] = {
        {"a new file's groups", "", "CREATE-FILE NEWF 3 17", "NEWF"},
        {"a deleted file's groups", "CREATE-FILE OLDF 3 17", "DELETE-FILE OLDF", "OLDF"},
    };
    for (const unnamed_case& k : cases) {
        SCOPED_TRACE(k.name);
        booted_machine m;
        ASSERT_TRUE(make_small_and_start(m));
        if (*k.before) {
            client c;
            ASSERT_EQ(0, c.start(m)) << c.log();
            ASSERT_TRUE(q4test::execute(c, k.before).ended);
        }
        client c;
        setenv("Q4_TEST_STOP_UNNAMED", "1", 1);
        const int logon = c.start(m);
        unsetenv("Q4_TEST_STOP_UNNAMED");
        ASSERT_EQ(0, logon) << c.log();
        ASSERT_TRUE(c.send("15 0 " + q4test::quoted(k.command)));
        const pid_t slave = c.slave();
        ASSERT_TRUE(slave > 0 && stopped_soon(slave)) << "the command did not stop half-way";
        ASSERT_TRUE(passes_then_kill(m, slave, &c));
        std::string out;
        EXPECT_EQ(0, stop_and_check(m, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("in flight")) << out;
        ASSERT_TRUE(m.start());
        {
            client r;
            ASSERT_EQ(0, r.start(m)) << r.log();
            const int f = r.open_file(k.file);
            if (f > 0) {
                EXPECT_EQ(0, r.write_item(f, "ID", "a file that opens takes items"));
            }
        }
        ASSERT_TRUE(m.stop());
        EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    }
}

// The running machine's buffer pool as its processes see it, attached for reading and writing: the
// test marks buffers modified as any process of the machine may at any moment (a gate call marks
// its context frame without the pool lock).
struct pool_view {
    void* global = reinterpret_cast<void*>(-1);
    void* buffers = reinterpret_cast<void*>(-1);
    size_t size = 0;

    bool attach(const booted_machine& m) {
        const int gid = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
        const int bid = shmget(key_t(m.key), 0, 0);
        shmid_ds ds{};
        if (gid < 0 || bid < 0 || shmctl(bid, IPC_STAT, &ds) != 0) return false;
        size = ds.shm_segsz;
        global = shmat(gid, nullptr, SHM_RDONLY);
        buffers = shmat(bid, nullptr, 0);
        return global != reinterpret_cast<void*>(-1) && buffers != reinterpret_cast<void*>(-1);
    }
    ~pool_view() {
        if (global != reinterpret_cast<void*>(-1)) shmdt(global);
        if (buffers != reinterpret_cast<void*>(-1)) shmdt(buffers);
    }
    const MCB* mcb() const { return static_cast<const MCB*>(global); }
    // The replaceable buffers' headers, in the order a pass walks them.
    std::vector<buffer_header*> headers() const {
        std::vector<buffer_header*> v;
        const uint64_t first = mcb()->first_replaceable, last = mcb()->last_header;
        if (first < VM_BUFFER_ADDR || last > VM_BUFFER_ADDR + size) return v;
        for (uint64_t a = first; a < last; a += sizeof(buffer_header))
            v.push_back(reinterpret_cast<buffer_header*>(static_cast<char*>(buffers) + (a - VM_BUFFER_ADDR)));
        return v;
    }
};

// A buffer a pass takes: a frame's, modified, neither held, busy nor on its way to the disk.
bool takeable(const buffer_header* h) {
    return h->fid && !(h->lockf & q4::kLockWriteHold) && !h->busy && h->wstate == q4::kWriteStateNone;
}

// The frames of the journal's pass numbered `number`, read from the chain at its start.
std::set<uint32_t> frames_of_pass(const booted_machine& m, uint64_t number) {
    std::ifstream f(m.dir + "disk0.dsk.journal", std::ios::binary);
    const std::string j((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::set<uint32_t> fids;
    for (size_t at = 0; at + sizeof(q4::journal_head) <= j.size();) {
        q4::journal_head h;
        std::memcpy(&h, j.data() + at, sizeof h);
        if (h.magic != q4::kJournalMagic || h.count == 0) break;
        const size_t recs = at + sizeof h;
        if (q4::journal_number(h) == number)
            for (uint32_t i = 0; i < h.count && recs + (i + 1) * q4::kJournalRecord <= j.size(); ++i) {
                uint32_t fid;
                std::memcpy(&fid, j.data() + recs + i * q4::kJournalRecord, 4);
                if (fid != q4::kJournalFlightFid) fids.insert(fid);
            }
        at += q4::journal_span(h.count);
    }
    return fids;
}

// The host program q4cpcalls with argv started on m, its answers in the machine's folder
// (cpcalls.out), its first write-back pass stopping it (the test hook); its pid.
pid_t start_stopping_in_pass(const booted_machine& m, const std::vector<std::string>& argv) {
    const pid_t p = fork();
    if (p != 0) return p;
    const int out = open((m.dir + "cpcalls.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(127);
    dup2(out, 1);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const char* v : {"Q4_LIBDIR", "Q4_TMPDIR", "Q4_USRTMP"}) setenv(v, m.dir.c_str(), 1);
    setenv("Q4_TEST_STOP_IN_PASS", "1", 1);
    execv(a[0], a.data());
    _exit(127);
}

// The lines the host program has answered so far.
int answered(const booted_machine& m) {
    std::ifstream f(m.dir + "cpcalls.out");
    int n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
}

// A pass sizes its snapshot and then walks the pool under the buffer-pool lock; other processes
// mark buffers modified meanwhile without that lock. A walk cut at a count taken before it left
// out the last modified frames in the pool's order, while the frames before them went in: the
// journal then held part of a finished update (a free chain whose head names a frame the pass did
// not hold, a group without its new frame), and a kill right after that pass left frames reached by
// nothing and items that could not be read. The writing process here stops itself at that moment
// (the test hook), and the test marks more buffers modified: the pass must still hold every frame
// that was modified when it took the pool lock.
TEST(CrashCampaign, APassHoldsEveryFrameModifiedBeforeItsWalkWhateverIsMarkedDuringIt) {
    booted_machine m;
    ASSERT_TRUE(make_small_and_start(m));
    ASSERT_TRUE(stop_daemons(m));
    std::vector<std::string> argv = {Q4_CPCALLS, m.machine, m.user, m.dir + "password", m.account};
    for (int k = 0; k < 24; ++k) argv.push_back("write:DATA:I" + std::to_string(k) + ":" + item_text(0, 0, k + 1));
    argv.insert(argv.end(), {"writex", "sleep:120"});
    const pid_t program = start_stopping_in_pass(m, argv);
    ASSERT_TRUE(program > 0 && stopped_soon(program)) << "the host program's pass did not stop";
    pool_view pool;
    ASSERT_TRUE(pool.attach(m));
    const uint64_t number = pool.mcb()->pass_number + 1;
    const uint32_t done = pool.mcb()->passes_done;
    std::set<uint32_t> modified;
    size_t last = 0;
    const std::vector<buffer_header*> headers = pool.headers();
    for (size_t i = 0; i < headers.size(); ++i)
        if (headers[i]->modified && takeable(headers[i])) {
            modified.insert(q4::hw_swap(headers[i]->fid));
            last = i;
        }
    ASSERT_FALSE(modified.empty()) << "nothing modified when the pass stopped";
    // More than a pass could have room for beyond its count by chance.
    int marked = 0;
    for (size_t i = 0; i < last && marked < 64; ++i)
        if (!headers[i]->modified && takeable(headers[i])) {
            headers[i]->modified = 1;
            ++marked;
        }
    ASSERT_GT(marked, 0) << "no buffer to mark before the last modified one";
    kill(program, SIGCONT);
    bool passed = false;
    for (int waited = 0; waited < 1200 && !passed; ++waited) {
        passed = pool.mcb()->passes_done > done;
        if (!passed) usleep(50000);
    }
    ASSERT_TRUE(passed) << "the host program's pass did not complete";
    const std::set<uint32_t> journalled = frames_of_pass(m, number);
    for (uint32_t fid : modified) EXPECT_EQ(1u, journalled.count(fid)) << "frame " << fid << " left out of pass " << number;
    // What the user meets: a kill of every process once WRITEX answered (a log-on, the writes and
    // WRITEX) leaves files that check clean and every write.
    for (int waited = 0; waited < 1200 && answered(m) < 26; ++waited) usleep(50000);
    EXPECT_EQ(26, answered(m)) << "WRITEX did not answer";
    for (int pid : look_at(m).pids) kill(pid, SIGKILL);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    {
        client c;
        const int f = restart_and_open(m, &c);
        ASSERT_GT(f, 0);
        for (int k = 0; k < 24; ++k) {
            std::string t;
            EXPECT_EQ(0, c.read_item(f, "I" + std::to_string(k), &t)) << k;
            EXPECT_EQ(item_text(0, 0, k + 1), t) << k;
        }
    }
    ASSERT_TRUE(m.stop());
}

}  // namespace
