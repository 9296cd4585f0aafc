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

// What a test shows of a stop that runs long: each process of its own machine, found by the folder in
// its environment (line 0, the signaler, the flushers), with where it waits; no process of another.
TEST(MachineStop, ASlowStopShowsWhereEachProcessOfItsMachineWaits) {
    booted_machine m, other;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(other.make());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(other.start());
    const std::string mine = m.where_processes_wait(), theirs = other.where_processes_wait();
    size_t n = 0;
    for (size_t at = mine.find("\npid "); at != std::string::npos; at = mine.find("\npid ", at + 1)) ++n;
    EXPECT_GE(n + (mine.rfind("pid ", 0) == 0 ? 1 : 0), 2u) << mine;
    EXPECT_NE(std::string::npos, mine.find("wchan ")) << mine;
    for (size_t at = theirs.find("pid "); at != std::string::npos; at = theirs.find("\npid ", at + 1)) {
        const size_t from = theirs[at] == '\n' ? at + 1 : at, colon = theirs.find(':', from);
        const std::string pid = theirs.substr(from, colon - from);
        EXPECT_EQ(std::string::npos, mine.find(pid + ":")) << pid << " of the other machine is listed:\n" << mine;
    }
    EXPECT_TRUE(m.stop());
    EXPECT_TRUE(other.stop());
    EXPECT_EQ("", m.where_processes_wait());
}

}  // namespace
