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
#include "slave_watch.h"

using q4test::client;

namespace {

constexpr int kOk = 0, kNoItem = 30001, kLocked = 30002;
constexpr const char* kBegin = "57 1";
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

}  // namespace
