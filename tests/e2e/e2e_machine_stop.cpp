// q4machine stop: a clean stop answers 0 and tells its end as the normal one; a machine whose process
// does not end has what outlives the wait killed, and the stop answers 1 naming each such process by
// its pid and its role in the machine, and what the killed machine left.
#include <gtest/gtest.h>
#include <csignal>
#include <string>
#include <unistd.h>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"

namespace {

using q4test::booted_machine;
using q4test::client;

// A session's slave stopped (SIGSTOP) cannot take the shutdown: the stop kills it after its wait and
// names it as the line it ran on; the machine is gone afterwards.
TEST(MachineStop, AProcessThatOutlivesTheWaitIsKilledAndNamed) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const pid_t slave = c.slave();
    ASSERT_GT(slave, 0);
    ASSERT_EQ(0, kill(slave, SIGSTOP));
    std::string out;
    EXPECT_EQ(1, m.run({booted_machine::machine_path(), "stop", m.dir, "--wait", "3"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("did not stop within 3 s")) << out;
    EXPECT_NE(std::string::npos, out.find("pid " + std::to_string(slave) + " (line ")) << out;
    EXPECT_EQ(std::string::npos, out.find("could not be ended")) << out;
    EXPECT_NE(std::string::npos, out.find("IPC objects the killed machine left")) << out;
    c.finish();
    m.running = false;
    EXPECT_TRUE(m.ipcs().empty());
    EXPECT_NE(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
}

// The machine's IPC objects go at every stop; a clean one says nothing of them (it is no leak), only
// that the machine stopped.
TEST(MachineStop, ACleanStopTellsItsEndAndNoLeftObjects) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "stop", m.dir, "--wait", "120"}, &out)) << out;
    m.running = false;
    EXPECT_NE(std::string::npos, out.find("tesk0 stopped\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("IPC object")) << out;
    EXPECT_TRUE(m.ipcs().empty()) << out;
}

}  // namespace
