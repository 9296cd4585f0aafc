// Every end of a session takes back what it has not committed: a slave asked to end (SIGTERM), hung
// up on (SIGHUP) or left by its client (q4client killed, its pipes closed), whether it sits idle
// between requests or waits inside the machine for another session's lock, leaves each item its
// open transaction changed as it was before, and only then unlocked.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "slave_watch.h"

using q4test::client;

namespace {

using namespace q4test::codes;

constexpr int kLockReport = 2, kLockWait = 3;

class SessionEnds : public q4test::machine_suite<SessionEnds> {
protected:
    std::string text_of(client& c, int f, const std::string& id) {
        std::string t;
        return c.read_item(f, id, &t) == kOk ? t : "<none>";
    }
};

enum class how { term, hang_up, client_gone };
struct end_case {
    how end;
    bool waiting;   // the slave waits inside the machine for a lock when it is ended
    const char* name;
};
const end_case kEnds[] = {
    {how::term, false, "SIGTERM, idle"},
    {how::term, true, "SIGTERM, waiting for a lock"},
    {how::hang_up, false, "SIGHUP, idle"},
    {how::hang_up, true, "SIGHUP, waiting for a lock"},
    {how::client_gone, false, "client gone, idle"},
    {how::client_gone, true, "client gone, waiting for a lock"},
};

TEST_F(SessionEnds, EveryEndRollsTheOpenTransactionBackBeforeItsLocksGo) {
    client b;
    ASSERT_EQ(kOk, b.start(*m)) << b.log();
    const int fb = b.open_file("DATA");
    ASSERT_GT(fb, 0);
    int round = 0;
    for (const end_case& e : kEnds) {
        SCOPED_TRACE(e.name);
        const std::string k = "se" + std::to_string(round++) + "-";
        ASSERT_EQ(kOk, b.write_item(fb, k + "old", "before"));
        ASSERT_EQ(kOk, b.write_item(fb, k + "gone", "still here"));
        ASSERT_EQ(kOk, b.write_item(fb, k + "held", "b's"));
        ASSERT_EQ(kOk, b.read_item(fb, k + "held", nullptr, kLockReport));

        client x;
        ASSERT_EQ(kOk, x.start(*m)) << x.log();
        const int fx = x.open_file("DATA");
        ASSERT_GT(fx, 0);
        ASSERT_EQ(kOk, x.req(kBegin).code);
        ASSERT_EQ(kOk, x.write_item(fx, k + "old", "uncommitted"));
        ASSERT_EQ(kOk, x.write_item(fx, k + "new1", "uncommitted"));
        ASSERT_EQ(kOk, x.write_item(fx, k + "new2", "uncommitted"));
        ASSERT_EQ(kOk, x.req("14 " + std::to_string(fx) + " 0 s:" + k + "gone").code);
        const pid_t slave = x.slave();
        ASSERT_GT(slave, 0);
        if (e.waiting) {
            ASSERT_TRUE(x.send("37 " + std::to_string(fx) + " " + std::to_string(kLockWait) + " s:" + k + "held"));
            usleep(400000);   // well into its wait for b's lock
        }
        switch (e.end) {
        case how::term: kill(slave, SIGTERM); break;
        case how::hang_up: kill(slave, SIGHUP); break;
        case how::client_gone: kill(x.pid(), SIGKILL); break;
        }
        ASSERT_GE(q4test::time_to_end(slave, 30), 0) << "the slave did not end";
        x.finish();
        ASSERT_TRUE(q4test::line_freed(*m, slave));

        EXPECT_EQ("before", text_of(b, fb, k + "old"));
        EXPECT_EQ("still here", text_of(b, fb, k + "gone"));
        EXPECT_EQ(kNoItem, b.read_item(fb, k + "new1"));
        EXPECT_EQ(kNoItem, b.read_item(fb, k + "new2"));
        for (const char* id : {"old", "gone", "new1", "new2"})
            EXPECT_NE(kLocked, b.read_item(fb, k + id, nullptr, kLockReport)) << id << " stayed locked";
        b.req("45 " + std::to_string(fb) + " 0 s:" + k + "held");
    }
}

// A long SQL UPDATE (a correlated subquery per row) whose slave is asked to end, or whose client
// goes, half-way through: none of its rows keeps the change, whether the statement ran in its own
// transaction or in the client's, and none stays locked.
TEST_F(SessionEnds, AnSqlUpdateEndedHalfWayLeavesEveryRowAsItWas) {
    constexpr int kRows = 2000;
    client b;
    ASSERT_EQ(kOk, b.start(*m)) << b.log();
    q4test::execute(b, "SQL CREATE TABLE upd49 (id int not null primary key, v int)");
    // the subquery counts another table's rows: one that read upd49 itself would see its rows as they
    // stood before the statement, so the UPDATE would write its rows only once it had judged them all
    q4test::execute(b, "SQL CREATE TABLE cnt49 (id int not null primary key)");
    const int fb = b.open_file("upd49"), fc = b.open_file("cnt49");
    ASSERT_GT(fb, 0);
    ASSERT_GT(fc, 0);
    for (int i = 1; i <= kRows; ++i) ASSERT_EQ(kOk, b.write_item(fb, std::to_string(i), "0"));
    for (int i = 1; i <= kRows; ++i) ASSERT_EQ(kOk, b.write_item(fc, std::to_string(i), "0"));
    const std::string update =
        "SQL UPDATE upd49 SET v = v + 1 WHERE v < (SELECT COUNT(*) FROM cnt49 u2 WHERE u2.id <= upd49.id)";
    for (const bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "in the client's transaction, the client gone" : "its own transaction, SIGTERM");
        client x;
        ASSERT_EQ(kOk, x.start(*m)) << x.log();
        if (in_transaction) ASSERT_EQ(kOk, x.req(kBegin).code);
        const pid_t slave = x.slave();
        ASSERT_GT(slave, 0);
        ASSERT_TRUE(x.send("15 0 " + q4test::quoted(update)));
        // Ended once some of the rows it changes are written and before all are.
        int seen = 0;
        constexpr int kSamples = 40;
        for (int w = 0; w < 600 && seen == 0; ++w) {
            usleep(20000);
            for (int k = 0; k < kSamples; ++k) {
                std::string t;
                b.read_item(fb, std::to_string(1 + k * (kRows / kSamples)), &t);
                seen += t != "0";
            }
        }
        ASSERT_GT(seen, 0) << "the UPDATE changed no row";
        ASSERT_LT(seen, kSamples) << "the UPDATE ended before it was stopped";
        if (in_transaction) kill(x.pid(), SIGKILL);
        else kill(slave, SIGTERM);
        ASSERT_GE(q4test::time_to_end(slave, 60), 0) << "the slave did not end";
        x.finish();
        ASSERT_TRUE(q4test::line_freed(*m, slave));
        // A slave ended in the middle of an update leaves its line to the machine, as a kill does:
        // the first locking read that meets the line puts the transaction back.
        int changed = 0, locked = 0;
        for (int w = 0; w < 100 && b.read_item(fb, "1", nullptr, kLockReport) != kOk; ++w) usleep(200000);
        b.req("45 " + std::to_string(fb) + " 0 s:1");
        for (int i = 1; i <= kRows; ++i) {
            std::string t;
            const int rc = b.read_item(fb, std::to_string(i), &t, kLockReport);
            if (rc != kOk) ++locked;
            else if (t != "0") ++changed;
            b.req("45 " + std::to_string(fb) + " 0 s:" + std::to_string(i));
        }
        EXPECT_EQ(0, changed) << "rows that keep the ended UPDATE's change";
        EXPECT_EQ(0, locked);
    }
    q4test::execute(b, "SQL DROP TABLE upd49");
    q4test::execute(b, "SQL DROP TABLE cnt49");
}

}  // namespace
