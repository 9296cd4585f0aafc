// The symbolic debugger shows an element of a variable that no line has assigned yet as empty and
// goes on: q4debug runs a program on a pty, stopped at its first line before any variable is
// assigned, and the test asks for values, attributes and subvalues of them (the debugger once freed
// the run time's static empty string for such an element, and q4debug died of it).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/tool_path.h"
#include "pty_session.h"

using q4test::booted_machine;
using q4test::client;

namespace {

// N = 1 ; S = 'a' ; CRT 'done' ; STOP, one source line each.
const char kSource[] = "N = 1\xFES = 'a'\xFE" "CRT 'done'\xFESTOP";
const char kProgram[] = R"(.main
.locals 4
.str "a"
.str "done"
.sym N 0x200 0
.sym S 0x200 24
    .lineat 0
    .line
    let_di_2074 d0 #1
    .line
    let_ds_1426 d1 s0
    .line
    crtcrlf_93 s1
    .line
    exit_69
)";

TEST(DebuggerUnassigned, AnElementOfAnUnassignedVariableShowsEmptyAndTheDebuggerGoesOn) {
    booted_machine m;
    ASSERT_TRUE(m.make(12, 0, {"--file", "BP=7:64"}));
    std::ofstream(m.config, std::ios::app) << "debugger on\n";
    std::ofstream(m.dir + "sym.pw") << m.password << "\n";
    ASSERT_TRUE(m.start());
    const std::string module = m.dir + "prog.obj";
    std::ofstream(module + ".s") << kProgram;
    std::string out;
    ASSERT_EQ(0, m.run({q4test::tool_path("vobjasm"), "-o", module, module + ".s"}, &out)) << out;
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("BP");
        ASSERT_GT(f, 0) << c.log();
        ASSERT_EQ(0, c.write_item(f, "PROG", q4test::shown(kSource))) << c.log();
        EXPECT_EQ(0, c.finish());
    }
    q4test::pty_session s;
    ASSERT_TRUE(s.start(m, {q4test::tool_path("q4debug"), "run", module, "BP PROG", "--machine", m.machine,
                            "--user", m.user, "--password-file", m.dir + "sym.pw", "--account", m.account}));
    ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1")) << s.seen;
    // Each element of N and S, which no line has assigned yet: the command, a blank, nothing.
    for (const char* ask : {"\\N<1>", "\\N<1,1>", "\\N<2,1>", "\\S<2,1>", "\\S<1>", "\\N"}) {
        s.type(std::string(ask) + "\r");
        EXPECT_EQ(std::string(ask) + " \r\n*", s.until("\r\n*")) << ask;
    }
    // The debugger goes on: the program runs to its end.
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit()) << s.seen;
    EXPECT_NE(std::string::npos, s.seen.find("done")) << s.seen;
    EXPECT_TRUE(m.stop());
}

}  // namespace
