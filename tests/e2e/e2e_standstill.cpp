// A machine that keeps serving when its clients' slaves are killed, when writers fill a small buffer
// pool, and when two clients wait for each other's item locks.
//
// The kill campaign kills slaves (kill -9) in the middle of writes, of transactions and while they
// hold item locks, then looks at the machine's shared memory (read only): every line free again,
// every buffer's use count back to what it was before the campaign, no buffer left busy or
// group-locked, no group or item lock of a gone process; every item readable; and as many clients as the machine has lines log on at once. Q4_KILL_ROUNDS sets the
// number of rounds (scripts/kill-campaign runs long ones).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "common/machine/two_sessions.h"
#include "execute_stream.h"
#include "q4/buffer.h"
#include "q4/hwswap.h"
#include "q4/lock_records.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

using q4test::booted_machine;
using q4test::client;

namespace {

using namespace q4test::codes;

constexpr int kLockNoWait = 2;   // a read that locks the item, 30002 at once when another holds it
constexpr int kLockWait = 3;     // a read that locks the item, waiting while another holds it
constexpr int kKeepLock = 5;     // a write that keeps the item's lock
constexpr int kLines = 8;

double seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// What the machine's shared memory says of its lines and buffers.
struct census {
    bool ok = false;
    int lines_taken = 0;      // lines 1 .. npibs - 1 with a pid
    uint32_t use_sum = 0;     // sum of every buffer's use count
    int busy = 0;             // buffers left busy
    int group_locked = 0;     // buffers flagged as holding a group lock
    int out_of_service = 0;   // buffers taken out of the pool
    std::vector<uint16_t> use;    // each buffer's use count
    std::vector<uint32_t> fid;    // the frame each buffer holds (0 none)
    std::string taken;            // the lines taken, each as " line:pid"
    int kept = 0;                 // lines kept for a gone process's transaction
    int dead_locks = 0;           // group or item locks of a line whose process is gone
    std::string dead;             // those locks, each as " line:what"
};

// Whether a line's process is gone: the line is free, or its pid no longer runs.
bool line_gone(int32_t pid) { return pid == 0 || (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH); }

census look(const booted_machine& m) {
    census c;
    const int gid = shmget(key_t(uint32_t(m.key) | 0x80000000u), 0, 0);
    const int bid = shmget(key_t(m.key), 0, 0);
    if (gid < 0 || bid < 0) return c;
    void* g = shmat(gid, nullptr, SHM_RDONLY);
    void* b = shmat(bid, nullptr, SHM_RDONLY);
    shmid_ds bs{};
    if (g != (void*)-1 && b != (void*)-1 && shmctl(bid, IPC_STAT, &bs) == 0) {
        const MCB* mcb = static_cast<const MCB*>(g);
        // Addresses in the tables are the machine's own: frame memory at a fixed address.
        auto at = [&](uint64_t a) -> const uint8_t* {
            if (a < q4::kFrameMemAddress || a - q4::kFrameMemAddress >= bs.shm_segsz) return nullptr;
            return static_cast<const uint8_t*>(b) + (a - q4::kFrameMemAddress);
        };
        const uint32_t n = q4::get_hw(&mcb->nheaders);
        const auto* h = reinterpret_cast<const buffer_header*>(at(mcb->headers));
        const auto* pibs = reinterpret_cast<const PIB*>(at(mcb->pib_table));
        const auto* ledger = reinterpret_cast<const uint16_t*>(at(mcb->use_ledger));
        if (h && pibs && ledger) {
            c.ok = true;
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t use = q4::buffer_use(&h[i], ledger + uint64_t(i) * mcb->npibs, mcb->npibs);
                c.use_sum += use;
                c.use.push_back(use);
                c.fid.push_back(q4::get_hw(&h[i].fid));
                c.busy += h[i].busy != 0;
                c.group_locked += (h[i].lockf & q4::kLockGroup) != 0;
                c.out_of_service += h[i].fid == 0 && h[i].lockf == q4::kLockInMemory;
            }
            for (int i = 1; i < mcb->npibs; ++i) {
                if (pibs[i].pid != 0) {
                    ++c.lines_taken;
                    c.taken += " " + std::to_string(i) + ":" + std::to_string(pibs[i].pid);
                }
                c.kept += pibs[i].pid == q4::kPidTxKept;
                if (line_gone(pibs[i].pid) && (pibs[i].gl_table || pibs[i].il_chain)) {
                    ++c.dead_locks;
                    c.dead += " " + std::to_string(i) + ":chain";
                }
            }
            // Every item lock of the table whose owner's process is gone.
            for (const uint8_t* buf = at(mcb->il_table); buf;) {
                const auto* e = reinterpret_cast<const il_entry*>(buf);
                for (int i = 0; i < q4::kIlPerBuffer; ++i)
                    if (e[i].file1 != 0 && e[i].owner > 0 && e[i].owner <= mcb->npibs &&
                        line_gone(pibs[e[i].owner - 1].pid)) {
                        ++c.dead_locks;
                        c.dead += " " + std::to_string(e[i].owner - 1) + ":item";
                    }
                buf = at(reinterpret_cast<const il_entry*>(buf + q4::kIlEndOffset)->next);
            }
        }
    }
    if (g != (void*)-1) shmdt(g);
    if (b != (void*)-1) shmdt(b);
    return c;
}

// Polls until the machine is back to the baseline (the signaler's rounds and the next log-on take
// back what killed slaves left); the last census. A line kept for a killed session's transaction is
// put back by the next session that logs on: one logs on and off while there is such a line.
census settled(const booted_machine& m, const census& base, double limit) {
    const double from = seconds_now();
    census c;
    for (;;) {
        c = look(m);
        if (c.ok && c.lines_taken == 0 && c.use_sum == base.use_sum && c.busy == 0 && c.group_locked == 0 &&
            c.dead_locks == 0)
            return c;
        if (seconds_now() - from > limit) return c;
        if (c.kept) {
            client k;
            k.start(m);
        }
        usleep(100000);
    }
}

std::string item_id(int n) { return "k" + std::to_string(n); }

// A client in a process of its own that writes items and keeps item locks until it is killed; its
// slave's pid comes back through a pipe. The parent kills the slave after `after_us`, then ends the
// worker.
void victim(const booted_machine& m, unsigned seed, int after_us) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t w = fork();
    ASSERT_GE(w, 0);
    if (w == 0) {
        close(fds[0]);
        client c;
        if (c.start(m) != kOk) _exit(1);
        const int f = c.open_file("DATA");
        const pid_t s = c.slave();
        if (write(fds[1], &s, sizeof s) != ssize_t(sizeof s)) _exit(2);
        close(fds[1]);
        std::mt19937 r(seed);
        bool in_transaction = false;
        for (int i = 0; f > 0; ++i) {
            const std::string id = item_id(int(r() % 40));
            std::string text(200 + r() % 3000, char('a' + i % 26));
            // Some writes are made in transactions, which end in a commit, a rollback, or the kill.
            const unsigned t = r() % 12;
            if (t == 0 && !in_transaction) in_transaction = c.req(kBegin).code == kOk;
            else if (t <= 2 && in_transaction) in_transaction = c.req(t == 1 ? kCommit : kRollback).code != kOk;
            // Some items stay locked (a write that keeps its lock, a locking read), most do not.
            if (r() % 4 == 0) c.read_item(f, id, nullptr, kLockNoWait);
            if (c.write_item(f, id, text, r() % 3 == 0 ? kKeepLock : 0) < 0) break;
        }
        _exit(0);
    }
    close(fds[1]);
    pid_t slave = -1;
    const bool got = read(fds[0], &slave, sizeof slave) == ssize_t(sizeof slave);
    close(fds[0]);
    if (got && slave > 0) {
        usleep(useconds_t(after_us));
        kill(slave, SIGKILL);
    }
    int st = 0;
    for (int i = 0; i < 200 && waitpid(w, &st, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(w, &st, WNOHANG) == 0) {
        kill(w, SIGKILL);
        waitpid(w, &st, 0);
    }
}

std::string counts_apart(const census& idle, const census& now);

int rounds() {
    const char* e = std::getenv("Q4_KILL_ROUNDS");
    const int n = e ? std::atoi(e) : 0;
    return n > 0 ? n : 15;
}

TEST(Standstill, KilledSlavesGiveBackTheirLinesBuffersAndLocks) {
    booted_machine m;
    ASSERT_TRUE(m.make(kLines, 0, {"--core-kb", "2048"}) && m.start()) << "the machine did not boot";
    // The idle value of every buffer's use count: a machine no client has used yet.
    const census base = look(m);
    ASSERT_TRUE(base.ok);
    ASSERT_EQ(0, base.lines_taken);

    std::mt19937 r(37);
    const int n = rounds();
    for (int round = 0; round < n; ++round) {
        // Two victims at once, killed at different moments of their work.
        const unsigned s1 = r(), s2 = r();
        const int k1 = 30000 + int(r() % 400000), k2 = 30000 + int(r() % 400000);
        const pid_t a = fork();
        if (a == 0) {
            victim(m, s1, k1);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        victim(m, s2, k2);
        int st = 0;
        waitpid(a, &st, 0);
    }

    // What the dead left is taken back (by the signaler's rounds, within a few of them).
    const census after = settled(m, base, 30);
    EXPECT_EQ(0, after.lines_taken) << "lines still taken after " << n << " rounds of kills:" << after.taken;
    EXPECT_EQ(base.use_sum, after.use_sum) << "use counts not given back:" << counts_apart(base, after);
    EXPECT_EQ(0, after.busy);
    EXPECT_EQ(0, after.group_locked);
    EXPECT_EQ(0, after.dead_locks) << "locks of gone processes:" << after.dead;
    EXPECT_EQ(base.out_of_service, after.out_of_service);

    // Every item reads (no group is damaged) and no lock of the dead is left.
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    for (int i = 0; i < 40; ++i) {
        const int rc = c.read_item(f, item_id(i), nullptr, kLockNoWait);
        EXPECT_TRUE(rc == kOk || rc == 30001) << item_id(i) << " answered " << rc;
        c.req("45 " + std::to_string(f) + " 0 s:" + item_id(i));
    }
    EXPECT_EQ(0, c.finish());

    // The machine's every client line at once.
    const bool all = q4test::in_parallel(m, kLines - 1, [](int s, client& k) {
        const int kf = k.open_file("DATA");
        return kf > 0 && k.write_item(kf, "all" + std::to_string(s), "x") == kOk ? 0 : 1;
    });
    EXPECT_TRUE(all);
    EXPECT_TRUE(m.stop());
}

// The buffers whose use count differs from the idle census, each as "buffer (frame) idle -> now".
std::string counts_apart(const census& idle, const census& now) {
    std::string d;
    for (size_t i = 0; i < idle.use.size() && i < now.use.size(); ++i)
        if (idle.use[i] != now.use[i])
            d += " " + std::to_string(i) + " (frame " + std::to_string(now.fid[i]) + ") " +
                 std::to_string(idle.use[i]) + "->" + std::to_string(now.use[i]);
    return d;
}

// Clients that log on, read, write, lock, run a command and log off cleanly leave every buffer's use
// count as an idle machine has it: a log-off that kept a count would pin its buffer for ever, and
// enough sessions would leave the pool nothing to reuse.
TEST(Standstill, CleanLogOffsGiveBackEveryUseCount) {
    booted_machine m;
    ASSERT_TRUE(m.make(kLines, 0, {"--core-kb", "2048"}) && m.start()) << "the machine did not boot";
    const census idle = look(m);
    ASSERT_TRUE(idle.ok);
    for (int round = 0; round < 3; ++round) {
        const bool ok = q4test::in_parallel(m, 3, [round](int s, client& c) {
            const int f = c.open_file("DATA");
            if (f <= 0) return 1;
            const std::string id = "r" + std::to_string(round) + "." + std::to_string(s);
            if (c.write_item(f, id, std::string(500, 'x')) != kOk) return 2;
            if (c.read_item(f, id, nullptr, kLockNoWait) != kOk) return 3;
            if (c.write_item(f, id, "y") != kOk) return 4;
            if (!q4test::execute(c, "WHO").ended) return 5;
            return 0;
        });
        ASSERT_TRUE(ok) << "round " << round;
    }
    const census after = settled(m, idle, 10);
    EXPECT_EQ(0, after.lines_taken);
    EXPECT_EQ(idle.use, after.use) << "counts kept:" << counts_apart(idle, after);
    EXPECT_TRUE(m.stop());
}

// Runs f(mcb) with the machine's global and buffer segments attached writable at the machine's own
// addresses, as its processes see them; false when they could not be attached.
template <class F>
bool in_machine(const booted_machine& m, F f) {
    const int g = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    const int b = shmget(key_t(m.key), 0, 0);
    if (g < 0 || b < 0) return false;
    void* glob = shmat(g, reinterpret_cast<void*>(VM_GLOBAL_ADDR), 0);
    void* bufs = shmat(b, reinterpret_cast<void*>(VM_BUFFER_ADDR), 0);
    const bool ok = glob != reinterpret_cast<void*>(-1) && bufs != reinterpret_cast<void*>(-1);
    if (ok) f(static_cast<MCB*>(glob));
    if (glob != reinterpret_cast<void*>(-1)) shmdt(glob);
    if (bufs != reinterpret_cast<void*>(-1)) shmdt(bufs);
    return ok;
}

// The pid of a process that has ended.
pid_t a_gone_pid() {
    const pid_t p = fork();
    if (p == 0) _exit(0);
    int st = 0;
    waitpid(p, &st, 0);
    return p;
}

// A process that takes a dead slave's line back can itself be killed half-way (the kill campaign
// kills slaves while they log on, which is when they take lines back). The line is then left as
// such a taker leaves it: marked with the taker's pid, the gone pid recorded. It is taken back again
// and every line of the machine can be had at once.
TEST(Standstill, ALineLeftHalfTakenBackByAKilledTakerIsTakenBackAgain) {
    booted_machine m;
    ASSERT_TRUE(m.make(kLines) && m.start()) << "the machine did not boot";
    int line = -1;
    ASSERT_TRUE(in_machine(m, [&](MCB* mcb) {
        PIB* p = reinterpret_cast<PIB*>(mcb->pib_table) + (mcb->npibs - 1);
        line = mcb->npibs - 1;
        ASSERT_EQ(0, p->pid);
        p->reclaim_of = a_gone_pid();
        __atomic_store_n(&p->pid, -int32_t(a_gone_pid()), __ATOMIC_SEQ_CST);
    }));
    ASSERT_GT(line, 0);
    const bool all = q4test::in_parallel(m, kLines - 1, [](int s, client& k) {
        const int f = k.open_file("DATA");
        return f > 0 && k.write_item(f, "line" + std::to_string(s), "x") == kOk ? 0 : 1;
    });
    EXPECT_TRUE(all) << "a log-on found no line";
    const census after = settled(m, look(m), 10);
    EXPECT_EQ(0, after.lines_taken) << after.taken;
    EXPECT_TRUE(m.stop());
}

// Two clients each hold one item and ask, waiting, for the other's: one of the two waits is answered
// "locked" within 10 s, and once that client lets its item go the other gets its lock.
TEST(Standstill, ATwoItemLockCycleIsAnsweredWithinTenSeconds) {
    booted_machine m;
    ASSERT_TRUE(m.make(kLines) && m.start()) << "the machine did not boot";
    client a, b;
    int fa = 0, fb = 0;
    ASSERT_NO_FATAL_FAILURE(q4test::open_data_twice(m, a, b, &fa, &fb));
    ASSERT_EQ(kOk, a.write_item(fa, "x", "1"));
    ASSERT_EQ(kOk, a.write_item(fa, "y", "2"));
    ASSERT_EQ(kOk, a.read_item(fa, "x", nullptr, kLockNoWait));
    ASSERT_EQ(kOk, b.read_item(fb, "y", nullptr, kLockNoWait));

    // Each side's waiting read, in a process of its own; a side refused lets its own item go. The
    // exit status: 0 granted, 1 refused, 2 anything else.
    auto wait_for = [](client& c, int f, const char* want, const char* own) -> pid_t {
        const pid_t p = fork();
        if (p != 0) return p;
        const int rc = c.read_item(f, want, nullptr, kLockWait);
        if (rc == kLocked) c.req("45 " + std::to_string(f) + " 0 s:" + own);
        _exit(rc == kOk ? 0 : rc == kLocked ? 1 : 2);
    };
    const double from = seconds_now();
    const pid_t pa = wait_for(a, fa, "y", "x");
    const pid_t pb = wait_for(b, fb, "x", "y");
    int sa = -1, sb = -1;
    // Both answers within the bound (the refused one first, then the other's grant).
    for (bool da = false, db = false; !(da && db);) {
        if (!da && waitpid(pa, &sa, WNOHANG) == pa) da = true;
        if (!db && waitpid(pb, &sb, WNOHANG) == pb) db = true;
        if (seconds_now() - from > 20) {
            kill(pa, SIGKILL);
            kill(pb, SIGKILL);
            waitpid(pa, &sa, 0);
            waitpid(pb, &sb, 0);
            break;
        }
        usleep(20000);
    }
    const double took = seconds_now() - from;
    ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb)) << "a wait of the cycle never ended";
    EXPECT_LT(took, 10.0);
    const int ea = WEXITSTATUS(sa), eb = WEXITSTATUS(sb);
    EXPECT_TRUE((ea == 0 && eb == 1) || (ea == 1 && eb == 0)) << "answers " << ea << " and " << eb;
    a.finish();
    b.finish();
    EXPECT_TRUE(m.stop());
}

// A number from the environment, or the default.
int setting(const char* name, int dflt) {
    const char* e = std::getenv(name);
    return e && std::atoi(e) > 0 ? std::atoi(e) : dflt;
}

// Three writers on a 2 MB pool and a file of three groups that grow large: none of them stands still
// for want of buffers the others keep. A write holds the frames of its group's chain while it runs, so
// once the chains outgrow a third of the pool writers that hold some wait for the others' (a writer
// that waited past its bound without giving its own back failed at about write 320-370 of 400). Items
// of 3,000 bytes bring that moment within seconds; the campaign script runs the long form
// (Q4_WRITES=3000 Q4_ITEM_BYTES=300, the first figure at which the pool was seen to stand still).
TEST(Standstill, ThreeWritersOfLargeGroupsOnASmallPoolFinish) {
    booted_machine m;
    const int writers = setting("Q4_WRITERS", 3);
    ASSERT_TRUE(m.make(kLines, 0, {"--core-kb", "2048", "--file", "BIG=" + std::to_string(writers)}) && m.start())
        << "the machine did not boot";
    const int writes = setting("Q4_WRITES", 400), bytes = setting("Q4_ITEM_BYTES", 3000);
    const double from = seconds_now();
    const bool done = q4test::in_parallel(m, writers, [writes, bytes](int s, client& c) {
        const int f = c.open_file("BIG");
        if (f <= 0) return 1;
        const std::string text(size_t(bytes), char('a' + s));
        for (int i = 0; i < writes; ++i)
            if (c.write_item(f, "w" + std::to_string(s) + "." + std::to_string(i), text) != kOk) {
                std::fprintf(stderr, "writer %d: write %d failed\n", s, i);
                return 2;
            }
        return 0;
    });
    EXPECT_TRUE(done) << "after " << seconds_now() - from << " s";
    ASSERT_TRUE(m.stop());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

}  // namespace
