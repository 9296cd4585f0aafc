// An ABORT's report with its own text reaches the error log (and, under a command, the client's
// output), also from a client's subroutine, which has no terminal.
#include <gtest/gtest.h>

#include <string>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "execute_stream.h"
#include "session_suite.h"

namespace {

constexpr int kAborted = 30106, kSubCall = 52;

constexpr const char* kAbortText = "no such product P1";

std::string aborting(bool sub) {
    return std::string(sub ? ".sub 1\n.argkinds D\n.refs 1\n" : ".main\n") + ".locals 1\n.str \"" + kAbortText +
           "\"\n stop_138 s0\n abort_158\n";
}

class AbortReport : public q4test::logged_session_suite<AbortReport> {};

TEST_F(AbortReport, AnAbortIsLoggedWithItsOwnText) {
    ASSERT_TRUE(q4test::catalog_module(c, "QUITSUB", q4test::assemble(*m, aborting(true))));
    ASSERT_TRUE(q4test::catalog_module(c, "QUITMAIN", q4test::assemble(*m, aborting(false))));
    EXPECT_EQ(kAborted, c.req(std::to_string(kSubCall) + " 1 \"QUITSUB\" \"\"").code) << c.log();
    const std::string logged = error_log();
    EXPECT_NE(std::string::npos, logged.find("Program aborted at line")) << logged;
    EXPECT_NE(std::string::npos, logged.find(std::string("(") + kAbortText + ")")) << logged;
    // Under a command the client reads the text and the report; the log holds the second abort too.
    const q4test::stream s = q4test::execute(c, "QUITMAIN");
    std::string said;
    for (const std::string& l : s.out) said += l + "\n";
    EXPECT_NE(std::string::npos, said.find(kAbortText)) << said;
    EXPECT_NE(std::string::npos, said.find("Program aborted at line")) << said;
    const std::string after = error_log();
    EXPECT_NE(after.find("Program aborted at line"), after.rfind("Program aborted at line")) << after;
    EXPECT_EQ(kAborted, c.req(std::to_string(kSubCall) + " 1 \"QUITSUB\" \"\"").code) << "the session goes on";
}

}  // namespace
