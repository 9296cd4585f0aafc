// A refused log-on, as the person who tried it meets it: the wire keeps the one code 80011, and the
// tools say why on standard error (an unknown user and a wrong password alike, the account told
// apart only once they were right; a path that names no configuration; no free line). A machine
// that stops under a connected client is named as the cause of the slave's end, and one that is not
// running refuses a log-on at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"

using q4test::booted_machine;

namespace {

class LogonCauses : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine_ = new booted_machine;
        ASSERT_TRUE(machine_->make(1));
        ASSERT_TRUE(machine_->start());
    }
    static void TearDownTestSuite() {
        if (machine_) machine_->stop();
        delete machine_;
        machine_ = nullptr;
    }
    // q4client's exit status; its output and error in *out.
    static int client(const std::string& user, const std::string& password, const std::string& account,
                      std::string* out) {
        return machine_->run({booted_machine::client_path(), "-s", booted_machine::slave_path(), "-u", user, "-p",
                              password, "-a", account, "--timeout", "120"},
                             out);
    }
    static booted_machine* machine_;
};
booted_machine* LogonCauses::machine_ = nullptr;

TEST_F(LogonCauses, EachRefusalSaysWhy) {
    const booted_machine& m = *machine_;
    const std::string folder = m.dir.substr(0, m.dir.size() - 1);
    struct Case {
        std::string user, password, account, why;
    } cases[] = {
        {m.user, m.password + "x", m.machine + ":" + m.account, "unknown user or wrong password"},
        {"NOBODY", m.password, m.machine + ":" + m.account, "unknown user or wrong password"},
        {"NOBODY", m.password, m.machine + ":NOSUCH", "unknown user or wrong password"},
        {m.user, m.password, m.machine + ":NOSUCH", "no such account, or the user may not use it"},
        {m.user, m.password, folder + ":" + m.account, "it is a folder (give " + folder + "/tesk0)"},
        {m.user, m.password, m.dir + "nothere/tesk0:" + m.account, "no machine configuration at " + m.dir + "nothere"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_NE(0, client(c.user, c.password, c.account, &out));
        EXPECT_NE(std::string::npos, out.find("log-on refused: ")) << out;
        EXPECT_NE(std::string::npos, out.find(c.why)) << c.account << "\n" << out;
    }
    // The wire keeps its one code.
    std::string out;
    client(m.user, m.password + "x", m.machine + ":" + m.account, &out);
    EXPECT_NE(std::string::npos, out.find("logon 80011 (log-on failed)")) << out;
}

TEST_F(LogonCauses, NoFreeLine) {
    q4test::client holder;
    ASSERT_EQ(0, holder.start(*machine_)) << holder.log();
    std::string out;
    EXPECT_EQ(1, client(machine_->user, machine_->password, machine_->machine + ":" + machine_->account, &out));
    EXPECT_NE(std::string::npos, out.find("no free line")) << out;
    holder.finish();
    EXPECT_EQ(0, client(machine_->user, machine_->password, machine_->machine + ":" + machine_->account, &out)) << out;
}

TEST(MachineStopped, IsNamedAsTheCauseOfTheSlavesEnd) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    q4test::client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    EXPECT_GT(c.open_file("DATA"), 0);
    ASSERT_TRUE(m.stop());
    const q4test::reply r = c.req("KLOpen 0 s:DATA");
    std::string said;
    for (const std::string& l : r.lines) said += l + "\n";
    EXPECT_NE(std::string::npos, said.find("the machine " + m.machine + " is not running: it stopped")) << said;
    c.finish();
}

// A log-on to a machine that nobody is starting is refused at once, with its reason, whether the
// machine was never started or has stopped; it leaves no IPC object behind. (A client used to wait
// a minute for a machine that was not coming.)
TEST(MachineStopped, ALogOnIsRefusedAtOnceWithItsReason) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    const auto refused_at_once = [&](const char* when) {
        SCOPED_TRACE(when);
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_NE(0, m.run({booted_machine::client_path(), "-s", booted_machine::slave_path(), "-u", m.user, "-p",
                            m.password, "-a", m.machine + ":" + m.account, "--timeout", "120"},
                           &out));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_NE(std::string::npos, out.find("logon 80011")) << out;
        EXPECT_NE(std::string::npos, out.find("is not running")) << out;
        EXPECT_EQ(std::string::npos, out.find("Waiting for")) << out;
        // Far below the minute a client waits for a machine on its way up.
        EXPECT_LT(took, 20.0) << out;
        EXPECT_TRUE(m.ipcs().empty());
    };
    refused_at_once("never started");
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.stop());
    refused_at_once("stopped");
    // The machine started again takes the log-on.
    ASSERT_TRUE(m.start());
    q4test::client c;
    EXPECT_EQ(0, c.start(m)) << c.log();
    c.finish();
}

}  // namespace
