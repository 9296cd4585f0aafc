// A refused log-on, as the person who tried it meets it: the wire keeps the one code 80011, and the
// tools say why on standard error (an unknown user and a wrong password alike, the account told
// apart only once they were right; a path that names no configuration; no free line). A machine
// that stops under a connected client is named as the cause of the slave's end.
#include <gtest/gtest.h>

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

}  // namespace
