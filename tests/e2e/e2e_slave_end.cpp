// A slave asked to end (SIGTERM, as the machine's kill sends it) while it waits for its client's
// next request: it logs off at once, as an end request does, instead of sleeping on until its next
// entry into the monitor (or until the kill-and-wait gives up on it and kills it). Its locks are free
// for the others right away, and it exits with status 0. (The system debugger's suite shows "kw"
// finding the line free within a second or two.)
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "slave_watch.h"

using q4test::client;
using q4test::time_to_end;

namespace {

using namespace q4test::codes;

constexpr int kLockNoWait = 2;   // a read that locks the item, answering 30002 when another holds it

class SlaveEnd : public q4test::machine_suite<SlaveEnd> {};

TEST_F(SlaveEnd, AnIdleSlaveEndsOnSigtermAndLogsOff) {
    client keep;
    ASSERT_EQ(kOk, keep.start(*m)) << keep.log();

    client idle;
    ASSERT_EQ(kOk, idle.start(*m)) << idle.log();
    const int f = idle.open_file("DATA");
    ASSERT_GT(f, 0) << idle.log();
    ASSERT_EQ(kOk, idle.write_item(f, "held", "x"));
    ASSERT_EQ(kOk, idle.read_item(f, "held", nullptr, kLockNoWait));
    const pid_t slave = idle.slave();
    ASSERT_GT(slave, 0);
    const int kf = keep.open_file("DATA");
    ASSERT_EQ(kLocked, keep.read_item(kf, "held", nullptr, kLockNoWait));

    usleep(200000);   // well into its wait for the next request
    kill(slave, SIGTERM);
    const double took = time_to_end(slave, 15);
    ASSERT_GE(took, 0) << "the idle slave did not end";
    // One that missed the signal sleeps on until a next request that never comes (the 15 s above);
    // a prompt end on two loaded cores may still take some seconds.
    EXPECT_LT(took, 10.0) << "the slave ended only after " << took << " s";

    // Its lock is gone and it exited by itself (no signal ended it).
    EXPECT_EQ(kOk, keep.read_item(kf, "held", nullptr, kLockNoWait));
    keep.req("45 " + std::to_string(kf) + " 0 s:held");
    idle.finish();
    EXPECT_NE(std::string::npos, idle.log().find("slave exit 0")) << idle.log();
    EXPECT_EQ(0, keep.finish());
}

// The signal at many moments around the slave's return to its wait (just after its reply, while it
// still finishes the request, well into the wait): every slave ends promptly and cleanly.
TEST_F(SlaveEnd, ASigtermAroundTheEndOfARequestEndsTheSlavePromptly) {
    constexpr int kRounds = 12;
    for (int k = 0; k < kRounds; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        client c;
        ASSERT_EQ(kOk, c.start(*m)) << c.log();
        const pid_t slave = c.slave();
        ASSERT_GT(slave, 0);
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0) << c.log();
        ASSERT_EQ(kOk, c.write_item(f, "r" + std::to_string(k), "y"));
        usleep(useconds_t(k % 4) * 700);
        kill(slave, SIGTERM);
        const double took = time_to_end(slave, 15);
        ASSERT_GE(took, 0) << "the slave did not end";
        // A slave that missed the signal sleeps on until its next request, which never comes here (the
        // 15 s above); a log-off under the sanitizers on two loaded cores took 2.1 s.
        EXPECT_LT(took, 10.0);
        c.finish();
        EXPECT_NE(std::string::npos, c.log().find("slave exit 0")) << c.log();
    }
}

}  // namespace
