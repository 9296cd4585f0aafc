// After a crash every session's items hold a state the session had acknowledged or asked for: never
// part of a commit. A transaction's before-image holds the text the pool had when it first changed
// the item, which may come from a commit no write-back pass wrote; the start puts back only the
// images of changes a pass the disk holds may have taken, so such a commit is lost whole with the
// crash, never brought back in part. Crashes: a kill of every process, a kill in the middle of the
// machine's put-back of a killed session, and a host crash (libq4faultio's page-cache loss).
// CI runs a few rounds; scripts/txn-crash-campaign runs many (Q4_TXN_ROUNDS).
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "common/machine/two_sessions.h"
#include "faultio/fault_rig.h"
#include "faultio/page_cache.h"
#include "machine_look.h"

namespace {

using q4test::booted_machine;
using q4test::client;
using q4test::fault_rig;
using q4test::codes::kOk;
using q4test::codes::kBegin;
using q4test::codes::kCommit;
using q4test::codes::kRollback;

int rounds(int ci) {
    const char* r = std::getenv("Q4_TXN_ROUNDS");
    return r && std::atoi(r) > 0 ? std::atoi(r) : ci;
}

// The case: X and Y hold "0" on the disk; a transaction writes X=1, Y=1 and commits (no pass
// after it); a second begins and writes X=2; every process is killed. The start leaves (0,0) (the
// commit lost whole with the crash) or (1,1), never (1,0).
TEST(TxnCrash, ACommitNoPassWroteIsNeverBroughtBackInPart) {
    for (int round = 0; round < rounds(3); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        booted_machine m;
        ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 60) && m.start());
        {
            client c;
            ASSERT_EQ(kOk, c.start(m)) << c.log();
            const int f = c.open_file("DATA");
            ASSERT_GT(f, 0);
            ASSERT_EQ(kOk, c.write_item(f, "X", "0"));
            ASSERT_EQ(kOk, c.write_item(f, "Y", "0"));
            ASSERT_TRUE(q4test::two_passes_more(m));
            ASSERT_EQ(kOk, c.req(kBegin).code);
            ASSERT_EQ(kOk, c.write_item(f, "X", "1"));
            ASSERT_EQ(kOk, c.write_item(f, "Y", "1"));
            ASSERT_EQ(kOk, c.req(kCommit).code);
            ASSERT_EQ(kOk, c.req(kBegin).code);
            ASSERT_EQ(kOk, c.write_item(f, "X", "2"));
            q4test::kill_machine(m);
        }
        client r;
        const int f = q4test::restart_after_crash(m, r);
        ASSERT_GT(f, 0);
        std::string x, y;
        ASSERT_EQ(kOk, r.read_item(f, "X", &x));
        ASSERT_EQ(kOk, r.read_item(f, "Y", &y));
        EXPECT_TRUE((x == "0" && y == "0") || (x == "1" && y == "1")) << "X,Y = (" << x << "," << y << ")";
        r.finish();
        ASSERT_TRUE(m.stop());
    }
}

// A commit that a pass caught part-way. Another session then changes the same item and commits, and
// a pass writes that: the start after a kill of every process must never put the first commit's
// image back over it (X back to "0"), nor leave the first commit in part. The first session's next transaction is
// open at the kill; in one round it began before the other session's commit, in the other
// after the passes.
TEST(TxnCrash, AnEarlierCommitsImagesNeverUndoALaterCommitOfTheItem) {
    for (const bool next_first : {false, true}) {
        SCOPED_TRACE(next_first ? "the next transaction began first" : "the next transaction began after the passes");
        booted_machine m;
        ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 60) && m.start());
        {
            client a, b;
            int fa = 0, fb = 0;
            ASSERT_NO_FATAL_FAILURE(q4test::open_data_twice(m, a, b, &fa, &fb));
            ASSERT_EQ(kOk, a.write_item(fa, "X", "0"));
            ASSERT_EQ(kOk, a.write_item(fa, "Y", "0"));
            ASSERT_TRUE(q4test::two_passes_more(m));
            ASSERT_EQ(kOk, a.req(kBegin).code);
            ASSERT_EQ(kOk, a.write_item(fa, "X", "1"));
            ASSERT_TRUE(q4test::two_passes_more(m));   // they take X=1, not Y
            ASSERT_EQ(kOk, a.write_item(fa, "Y", "1"));
            ASSERT_EQ(kOk, a.req(kCommit).code);
            if (next_first) {
                ASSERT_EQ(kOk, a.req(kBegin).code);
                ASSERT_EQ(kOk, a.write_item(fa, "Z", "1"));
            }
            ASSERT_EQ(kOk, b.req(kBegin).code);
            ASSERT_EQ(kOk, b.write_item(fb, "X", "2"));
            ASSERT_EQ(kOk, b.req(kCommit).code);
            ASSERT_TRUE(q4test::two_passes_more(m));
            if (!next_first) {
                ASSERT_EQ(kOk, a.req(kBegin).code);
                ASSERT_EQ(kOk, a.write_item(fa, "Z", "1"));
            }
            q4test::kill_machine(m);
        }
        client r;
        const int f = q4test::restart_after_crash(m, r);
        ASSERT_GT(f, 0);
        std::string x, y, z;
        ASSERT_EQ(kOk, r.read_item(f, "X", &x));
        ASSERT_EQ(kOk, r.read_item(f, "Y", &y));
        EXPECT_EQ("2", x) << "the later commit, which a pass wrote, was undone";
        EXPECT_EQ("1", y) << "the earlier commit, which a pass wrote whole, was undone in part";
        EXPECT_NE(kOk, r.read_item(f, "Z", &z)) << "the open transaction's item is there: " << z;
        r.finish();
        ASSERT_TRUE(m.stop());
    }
}

// ---- a generator of short transactions in four sessions ----

constexpr int kSessions = 4, kItemsEach = 3;

std::string item_id(int s, int i) { return "S" + std::to_string(s) + "I" + std::to_string(i); }

// A session's items as one line: their texts joined by '|'.
using state = std::string;
state joined(const std::vector<std::string>& v) {
    state s;
    for (const std::string& t : v) s += t + "|";
    return s;
}

// A session that runs short transactions on its own items until it is killed: before each commit
// is sent, the state it would leave is written to `out` (one line each); every such state, and the
// first, is one the session may be found in after the crash. Rolled-back texts are never written.
[[noreturn]] void run_session(const booted_machine& m, int s, int out, unsigned seed) {
    client c;
    if (c.start(m) != kOk) _exit(1);
    const int f = c.open_file("DATA");
    if (f <= 0) _exit(1);
    std::mt19937 rng(seed);
    std::vector<std::string> now(kItemsEach, "0");
    for (int seq = 1;; ++seq) {
        if (c.req(kBegin).code != kOk) _exit(2);
        std::vector<std::string> next = now;
        const int first = int(rng() % kItemsEach);
        const int n = 2 + int(rng() % (kItemsEach - 1));
        for (int k = 0; k < n; ++k) {
            const int i = (first + k) % kItemsEach;
            next[size_t(i)] = "s" + std::to_string(s) + "t" + std::to_string(seq) + "i" + std::to_string(i);
            if (c.write_item(f, item_id(s, i), next[size_t(i)]) != kOk) _exit(3);
        }
        if (rng() % 4 == 0) {
            if (c.req(kRollback).code != kOk) _exit(4);
            continue;
        }
        const std::string line = joined(next) + "\n";
        if (write(out, line.data(), line.size()) != ssize_t(line.size())) _exit(5);
        if (c.req(kCommit).code == kOk) now = next;
        else if (c.req(kRollback).code != kOk) _exit(6);
    }
}

std::set<state> states_from(int fd) {
    std::set<state> all{joined(std::vector<std::string>(kItemsEach, "0"))};
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.insert(line);
    return all;
}

enum class crash_kind { kill_all, kill_in_put_back, host };

const char* name_of(crash_kind k) {
    return k == crash_kind::kill_all ? "kill of every process" : k == crash_kind::kill_in_put_back ? "kill during a put-back" : "host crash";
}

// Whether process pid has ended (gone, or a zombie: its files are closed).
bool ended(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

void one_round(crash_kind kind, int round) {
    booted_machine m;
    fault_rig rig;
    ASSERT_TRUE(m.make(12, 0, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 60));
    if (kind == crash_kind::host) {
        ASSERT_TRUE(rig.arm_environment(m) && q4test::crash_arm(m.dir, rig.path));
        __atomic_store_n(&rig.ctl->crash, 1, __ATOMIC_SEQ_CST);
    }
    ASSERT_TRUE(m.start());
    {
        client b;
        ASSERT_EQ(kOk, b.start(m)) << b.log();
        const int f = b.open_file("DATA");
        ASSERT_GT(f, 0);
        for (int s = 0; s < kSessions; ++s)
            for (int i = 0; i < kItemsEach; ++i) ASSERT_EQ(kOk, b.write_item(f, item_id(s, i), "0"));
        b.finish();
        ASSERT_TRUE(q4test::two_passes_more(m));
    }
    std::mt19937 rng(unsigned(round) * 7919u + unsigned(kind));
    int pipes[kSessions][2];
    pid_t sessions[kSessions];
    for (int s = 0; s < kSessions; ++s) {
        ASSERT_EQ(0, pipe(pipes[s]));
        sessions[s] = fork();
        if (sessions[s] == 0) run_session(m, s, pipes[s][1], unsigned(rng()));
        close(pipes[s][1]);
    }
    // Passes asked for at random moments, so that some fall between a commit and the next
    // transaction's change and some inside a transaction.
    const int asks = 4 + int(rng() % 6);
    for (int a = 0; a < asks; ++a) {
        usleep(useconds_t(50000 + rng() % 250000));
        q4test::ask_flush(q4test::look_at(m));
    }
    usleep(useconds_t(rng() % 200000));
    std::vector<int> pids = q4test::look_at(m).pids;
    if (kind == crash_kind::kill_in_put_back) {
        // One session's slave killed in its transaction: the machine puts it back; the rest is
        // killed a moment later, in the middle of that put-back or around it.
        const std::vector<int> lines(pids.begin() + long(q4test::look_at(m).daemons), pids.end());
        if (!lines.empty()) kill(lines[rng() % lines.size()], SIGKILL);
        usleep(useconds_t(rng() % 100000));
        pids = q4test::look_at(m).pids;
    }
    for (int pid : pids)
        if (pid > 0) kill(pid, SIGKILL);
    for (pid_t s : sessions) kill(s, SIGKILL);
    for (pid_t s : sessions) waitpid(s, nullptr, 0);
    for (int pid : pids)
        for (int waited = 0; waited < 600 && pid > 0 && !ended(pid); ++waited) usleep(50000);
    if (kind == crash_kind::host) ASSERT_TRUE(q4test::crash_restore(m.dir, rig.path));
    std::set<state> may[kSessions];
    for (int s = 0; s < kSessions; ++s) {
        may[s] = states_from(pipes[s][0]);
        close(pipes[s][0]);
    }
    client r;
    const int f = q4test::restart_after_crash(m, r);
    ASSERT_GT(f, 0);
    for (int s = 0; s < kSessions; ++s) {
        std::vector<std::string> v(kItemsEach);
        for (int i = 0; i < kItemsEach; ++i) ASSERT_EQ(kOk, r.read_item(f, item_id(s, i), &v[size_t(i)]));
        EXPECT_TRUE(may[s].count(joined(v))) << "session " << s << " left " << joined(v) << ", a state it never had ("
                                             << may[s].size() << " states it may have)";
    }
    r.finish();
    ASSERT_TRUE(m.stop());
}

TEST(TxnCrash, FourSessionsOfShortTransactionsAreFoundInStatesTheyHad) {
    for (const crash_kind kind : {crash_kind::kill_all, crash_kind::kill_in_put_back, crash_kind::host}) {
        if (kind == crash_kind::host && !q4test::kPreloadable) continue;
        for (int round = 0; round < rounds(2); ++round) {
            SCOPED_TRACE(std::string(name_of(kind)) + ", round " + std::to_string(round));
            ASSERT_NO_FATAL_FAILURE(one_round(kind, round));
        }
    }
}

}  // namespace
