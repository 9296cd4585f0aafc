// A transaction's end is durable once it is acknowledged: write-back passes took a transaction's
// changes into the journal, the transaction was rolled back (by its session, or by the machine for a
// session killed in it) or committed, and every process of the machine is killed a moment later
// while another session writes. At the next start every item holds its text from before the
// transaction, or its committed text, unlocked. So does every row of an UPDATE that locked its table
// whole inside a client's transaction, killed with the machine in the middle of the statement.
// CI runs a few rounds; scripts/crash-campaign runs many (Q4_CRASH_ROUNDS, Q4_CRASH_ROWS).
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "machine_look.h"

namespace {

using namespace q4test::codes;

using q4test::booted_machine;
using q4test::client;

constexpr int kLockReport = 2;
constexpr int kItems = 150;

int rounds() {
    const char* r = std::getenv("Q4_CRASH_ROUNDS");
    return r && std::atoi(r) > 0 ? std::atoi(r) : 2;
}

std::string id_of(int i) { return "R" + std::to_string(i); }
std::string text_of(const char* what, int i) {
    std::string t = std::string(what) + " " + std::to_string(i) + " ";
    while (t.size() < 500) t += "0123456789";
    return t;
}

// A session of its own writing its own items until it is killed (the machine's other traffic).
pid_t start_writer(const booted_machine& m) {
    const pid_t p = fork();
    if (p != 0) return p;
    client c;
    if (c.start(m) != 0) _exit(1);
    const int f = c.open_file("DATA");
    for (int i = 0; f > 0; ++i) c.write_item(f, "W" + std::to_string(i % 50), text_of("writer", i));
    _exit(0);
}

// The machine of one round: DATA, a flush period long enough that no periodic pass falls between
// the rollback and the kill (only the passes the test asks for, and the rollback's own).
bool make_machine(booted_machine& m) {
    return m.make(12, 0, {"--file", "DATA=101"}) && q4test::set_flush_period(m, 30) && m.start();
}

// Every item holding what's text, and free, after the machine was killed and started again.
void expect_all(booted_machine& m, const char* what) {
    std::string out;
    EXPECT_EQ(0, q4test::stop_and_check(m, &out)) << out;
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    int wrong = 0, locked = 0;
    for (int i = 0; i < kItems; ++i) {
        std::string t;
        if (c.read_item(f, id_of(i), &t) != kOk || t != text_of(what, i)) ++wrong;
        if (c.read_item(f, id_of(i), nullptr, kLockReport) == kLocked) ++locked;
    }
    EXPECT_EQ(0, wrong) << "of " << kItems << " items, not " << what;
    EXPECT_EQ(0, locked);
}

void expect_all_before(booted_machine& m) { expect_all(m, "before"); }

// The items written, then changed in a transaction that two passes took into the journal.
void changed_in_a_transaction(const booted_machine& m, client& x, int* f) {
    ASSERT_EQ(kOk, x.start(m)) << x.log();
    *f = x.open_file("DATA");
    ASSERT_GT(*f, 0);
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(kOk, x.write_item(*f, id_of(i), text_of("before", i)));
    ASSERT_TRUE(q4test::two_passes_more(m));
    ASSERT_EQ(kOk, x.req(kBegin).code);
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(kOk, x.write_item(*f, id_of(i), text_of("uncommitted", i)));
    ASSERT_TRUE(q4test::two_passes_more(m));
}

void end_round(const booted_machine& m, pid_t writer) {
    q4test::kill_machine(m);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

// Rounds of a transaction that passes took, then (when rewrite is given) changed again, ended by
// `end` (answered 0), and every process killed a moment later while another session writes: every
// item then holds `after`'s text, unlocked.
void end_then_kill_rounds(const char* rewrite, const char* end, const char* after) {
    for (int round = 0; round < rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        booted_machine m;
        ASSERT_TRUE(make_machine(m));
        const pid_t writer = start_writer(m);
        {
            client x;
            int f = 0;
            ASSERT_NO_FATAL_FAILURE(changed_in_a_transaction(m, x, &f));
            for (int i = 0; rewrite && i < kItems; ++i) ASSERT_EQ(kOk, x.write_item(f, id_of(i), text_of(rewrite, i)));
            ASSERT_EQ(kOk, x.req(end).code);
            usleep(useconds_t(round % 3) * 300000);
            end_round(m, writer);
        }
        ASSERT_NO_FATAL_FAILURE(expect_all(m, after));
        ASSERT_TRUE(m.stop());
    }
}

TEST(RollbackDurable, AnAcknowledgedRollbackSurvivesAKillOfEveryProcess) {
    end_then_kill_rounds(nullptr, kRollback, "before");
}

// The machine puts back a transaction whose session was killed in it; once another session's
// locking read has the first item back, every process is killed.
TEST(RollbackDurable, AKilledSessionsPutBackSurvivesAKillOfEveryProcess) {
    for (int round = 0; round < rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        booted_machine m;
        ASSERT_TRUE(make_machine(m));
        const pid_t writer = start_writer(m);
        {
            client x, b;
            int f = 0;
            ASSERT_NO_FATAL_FAILURE(changed_in_a_transaction(m, x, &f));
            ASSERT_EQ(kOk, b.start(m)) << b.log();
            const int fb = b.open_file("DATA");
            ASSERT_GT(fb, 0);
            const pid_t slave = x.slave();
            ASSERT_GT(slave, 0);   // kill(-1) would reach every process the test may signal
            kill(slave, SIGKILL);
            x.finish();
            // The machine puts the killed session's transaction back when it notices the line is
            // gone; until then the item is still that session's (a loaded machine, or the sanitizer
            // build, takes seconds).
            std::string t;
            int code = kLocked;
            for (int tries = 0; tries < 300 && code == kLocked; ++tries) {
                code = b.read_item(fb, id_of(0), &t, kLockReport);
                if (code == kLocked) usleep(100000);
            }
            ASSERT_EQ(kOk, code);
            EXPECT_EQ(text_of("before", 0), t);
            usleep(useconds_t(round % 3) * 300000);
            end_round(m, writer);
        }
        ASSERT_NO_FATAL_FAILURE(expect_all_before(m));
        ASSERT_TRUE(m.stop());
    }
}

// A commit acknowledged after passes took part of the transaction (its other changes only in the
// pool): a kill of every process a moment later leaves every item with its committed text, not the
// part the passes held.
TEST(RollbackDurable, AnAcknowledgedCommitSurvivesAKillOfEveryProcess) {
    end_then_kill_rounds("committed", kCommit, "committed");
}

int rows() {
    const char* r = std::getenv("Q4_CRASH_ROWS");
    return r && std::atoi(r) > 0 ? std::atoi(r) : 3000;
}

// Of 100 rows of t sampled across it, how many no longer read "0" (plain reads, which locks do not
// stop).
constexpr int kSamples = 100;
int rows_changed(client& c, int t, int n) {
    int seen = 0;
    for (int k = 0; k < kSamples; ++k) {
        std::string v;
        c.read_item(t, std::to_string(1 + int64_t(k) * n / kSamples), &v);
        seen += v != "0";
    }
    return seen;
}

// The id of esc's row that a walk of the table meets last (the table's own order, not the ids').
std::string last_walked(client& c) {
    std::string last;
    for (const std::string& l : q4test::execute(c, "SQL SELECT id FROM esc").out) {
        const size_t b = l.find_first_not_of(' '), e = l.find_last_not_of(' ');
        if (b != std::string::npos && l.find_first_not_of("0123456789", b) > e) last = l.substr(b, e + 1 - b);
    }
    return last;
}

// Whether client c's log shows the end of an answer (its "done" line) after the request `sent`.
bool answered(const client& c, const std::string& sent) {
    const std::string& log = c.log();
    const size_t at = log.find("> " + sent);
    return at != std::string::npos && log.find("\ndone\n", at) != std::string::npos;
}

// An UPDATE of every row inside a client's transaction (the table locked whole after its first rows),
// another session's write waiting for that lock, passes taking rows the UPDATE changed; every
// process of the machine killed in the middle of the statement. At the start every row reads "0",
// unlocked.
//
// The statement is in its middle at the kill by construction: each row's condition reads the row
// of escw with the same id, with its lock (a read of a table the statement does not change, inside
// a transaction), and a session of the test holds the lock of the row the walk of esc meets last.
// The UPDATE changes every other row, then waits there; only after 20 one-second tries would it
// give up, and the test's passes and kill come long before (the passes are asked for, not waited
// for). That no answer came before the kill is checked, not assumed.
TEST(RollbackDurable, AnEscalatedUpdateKilledMidStatementLeavesEveryRowAsBefore) {
    const int n = rows();
    // (The condition on id keeps the subquery a read of escw by key for each row of esc, which takes
    // the row's lock; without it the plan reads escw without its items' locks and never waits.)
    const std::string update =
        "SQL UPDATE esc SET v = v + 1 WHERE v < (SELECT COUNT(*) FROM escw w WHERE w.id = esc.id) AND id > 0";
    const std::string request = "15 0 " + q4test::quoted(update);
    for (int round = 0; round < rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        booted_machine m;
        ASSERT_TRUE(make_machine(m));
        {
            client b, h, x, w;
            ASSERT_EQ(kOk, b.start(m)) << b.log();
            for (const char* table : {"esc", "escw"})
                q4test::execute(b, std::string("SQL CREATE TABLE ") + table + " (id int not null primary key, v int)");
            const int tb = b.open_file("esc"), tw = b.open_file("escw");
            ASSERT_GT(tb, 0);
            ASSERT_GT(tw, 0);
            for (int i = 1; i <= n; ++i) ASSERT_EQ(kOk, b.write_item(tb, std::to_string(i), "0"));
            for (int i = 1; i <= n; ++i) ASSERT_EQ(kOk, b.write_item(tw, std::to_string(i), "0"));
            const std::string held = last_walked(b);
            ASSERT_FALSE(held.empty()) << "no row of esc listed";
            ASSERT_EQ(kOk, h.start(m)) << h.log();
            const int th = h.open_file("escw");
            ASSERT_GT(th, 0);
            ASSERT_EQ(kOk, h.read_item(th, held, nullptr, kLockReport));
            ASSERT_TRUE(q4test::two_passes_more(m));
            ASSERT_EQ(kOk, x.start(m)) << x.log();
            ASSERT_EQ(kOk, x.req(kBegin).code);
            ASSERT_TRUE(x.send(request));
            // A tenth of the rows changed: well past the 64 after which the table is locked whole.
            int changed = 0;
            for (int waited = 0; waited < 3000 && (changed = rows_changed(b, tb, n)) < kSamples / 10; ++waited)
                usleep(20000);
            ASSERT_GE(changed, kSamples / 10) << "the UPDATE changed too few rows";
            // A write of the held row (which the UPDATE has not changed) waits for the whole-file lock.
            ASSERT_EQ(kOk, w.start(m)) << w.log();
            const int tw2 = w.open_file("esc");
            ASSERT_GT(tw2, 0);
            ASSERT_TRUE(w.send("61 " + std::to_string(tw2) + " 0 s:" + held + " \"waiting\""));
            ASSERT_TRUE(q4test::two_passes_more(m));
            usleep(useconds_t(round % 3) * 300000);
            q4test::kill_machine(m);
            x.finish();
            EXPECT_FALSE(answered(x, request)) << "the UPDATE ended before the kill:\n" << x.log();
        }
        std::string out;
        EXPECT_EQ(0, q4test::stop_and_check(m, &out)) << out;
        ASSERT_TRUE(m.start());
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        const int t = c.open_file("esc");
        ASSERT_GT(t, 0);
        int changed = 0, locked = 0;
        std::string first;   // the first rows changed, as id=text
        for (int i = 1; i <= n; ++i) {
            std::string v;
            const int rc = c.read_item(t, std::to_string(i), &v, kLockReport);
            if (rc != kOk) ++locked;
            else if (v != "0" && ++changed <= 5) first += " " + std::to_string(i) + "=" + v;
            c.req("45 " + std::to_string(t) + " 0 s:" + std::to_string(i));
        }
        EXPECT_EQ(0, changed) << "of " << n << " rows, keeping the killed UPDATE's change:" << first;
        EXPECT_EQ(0, locked);
        c.finish();
        std::printf("round %d: %d rows, %d changed, %d locked after the start\n", round, n, changed, locked);
        std::fflush(stdout);
        ASSERT_TRUE(m.stop());
    }
}

}  // namespace
