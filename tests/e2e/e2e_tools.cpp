// The SQL tools inside a machine: with the log-on options they log on as a host program and use
// the machine (its conversions), a wrong password is refused with its own exit status, and a
// missing option value is a usage fault; without the options they still parse outside any machine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/tool_path.h"

using q4test::booted_machine;

namespace {

TEST(SqlToolsInAMachine, LogOnWithThePasswordFileAndRefuseAWrongOne) {
    booted_machine m;
    ASSERT_TRUE(m.make() && m.start());
    struct {
        std::vector<std::string> args;
        int rc;
        std::string out;  // a part the output holds
    } cases[] = {
        {{"eval", "MD2", "12345"}, 0, "123.45"},
        {{"translate", "A;1+2"}, 0, "F;1;2;+;"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(c.rc, m.run_logged_on("sqlcodes", c.args, &out)) << out;
        EXPECT_NE(std::string::npos, out.find(c.out)) << out;
    }

    {
        std::ofstream(m.dir + "wrong") << "not the password\n";
        std::string out;
        EXPECT_EQ(1, m.run({q4test::tool_path("sqlcodes"), "--machine", m.machine, "--user", m.user,
                            "--password-file", m.dir + "wrong", "--account", m.account, "eval", "MD2", "1"},
                           &out));
        EXPECT_NE(std::string::npos, out.find("log-on refused: unknown user or wrong password")) << out;
        EXPECT_EQ(2, m.run({q4test::tool_path("sqlparse"), "--machine", m.machine, "--user"}, &out)) << out;
    }

    std::string out;
    EXPECT_EQ(0, m.run({q4test::tool_path("sqlparse"), "select a from t"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("statement 1:")) << out;
    EXPECT_TRUE(m.stop());
}

}  // namespace
