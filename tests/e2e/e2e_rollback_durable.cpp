// A rollback is durable once it is acknowledged: write-back passes took a transaction's changes
// into the journal, the transaction was rolled back (by its session, or by the machine for a session
// killed in it), and every process of the machine is killed a moment later while another session
// writes. At the next start every item holds its text from before the transaction, unlocked.
// CI runs a few rounds; scripts/crash-campaign runs many (Q4_CRASH_ROUNDS).
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "machine_look.h"

namespace {

using q4test::booted_machine;
using q4test::client;

constexpr int kOk = 0, kLocked = 30002;
constexpr const char* kBegin = "57 1";
constexpr const char* kRollback = "57 3";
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

// Every item back to its text from before the transaction, and free, after the machine was killed
// and started again.
void expect_all_before(booted_machine& m) {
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
        if (c.read_item(f, id_of(i), &t) != kOk || t != text_of("before", i)) ++wrong;
        if (c.read_item(f, id_of(i), nullptr, kLockReport) == kLocked) ++locked;
    }
    EXPECT_EQ(0, wrong) << "of " << kItems << " items rolled back";
    EXPECT_EQ(0, locked);
}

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

TEST(RollbackDurable, AnAcknowledgedRollbackSurvivesAKillOfEveryProcess) {
    for (int round = 0; round < rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        booted_machine m;
        ASSERT_TRUE(make_machine(m));
        const pid_t writer = start_writer(m);
        {
            client x;
            int f = 0;
            ASSERT_NO_FATAL_FAILURE(changed_in_a_transaction(m, x, &f));
            ASSERT_EQ(kOk, x.req(kRollback).code);
            usleep(useconds_t(round % 3) * 300000);
            end_round(m, writer);
        }
        ASSERT_NO_FATAL_FAILURE(expect_all_before(m));
        ASSERT_TRUE(m.stop());
    }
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
            kill(x.slave(), SIGKILL);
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

}  // namespace
