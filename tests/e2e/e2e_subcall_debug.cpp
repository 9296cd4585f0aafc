// KLSubCall at debug level 10: the subroutine runs and its terminal output goes to the slave's debug
// log, also when root starts the slave (the log is then root's, and the slave runs as the machine's
// host user once logged on).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"

using q4test::client;

namespace {

class SubcallDebug : public q4test::machine_suite<SubcallDebug> {};

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A subroutine that prints two lines and gives its argument back changed.
const char* const kTwoLines =
    ".sub 1\n.argkinds D\n.refs 1\n.locals 1\n.str \"first line from the sub\"\n.str \"second line\"\n"
    ".str \"done\"\n printcrlf_1157 s0\n printcrlf_1157 s1\n let_ds_1428 &0 s2\n return_82\n";

TEST_F(SubcallDebug, AtLevelTenTheSubroutineRunsAndItsOutputIsInTheLog) {
    {
        client c;
        ASSERT_EQ(0, c.start(*m)) << c.log();
        ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "TWOLINES", kTwoLines));
    }
    for (int level : {10, 1}) {
        SCOPED_TRACE(level);
        const std::string log = m->dir + "subdebug" + std::to_string(level) + ".log";
        setenv("APIDEBUG", (log + "!q4!" + std::to_string(level)).c_str(), 1);
        client c;
        const int rc = c.start(*m);
        unsetenv("APIDEBUG");
        ASSERT_EQ(0, rc) << c.log();
        const q4test::reply r = c.req("52 1 s:TWOLINES s:x");
        EXPECT_EQ(0, r.code) << c.log();
        ASSERT_EQ(1u, r.v.size()) << c.log();
        EXPECT_EQ("done", r.v.back());
        // The session goes on after the call.
        EXPECT_EQ(0, c.req("52 1 s:TWOLINES s:y").code);
        c.finish();
        const std::string text = read_all(log);
        EXPECT_NE(std::string::npos, text.find("KLSubCall InSubName.text=TWOLINES")) << text;
        if (level == 10) {
            EXPECT_NE(std::string::npos, text.find("first line from the sub")) << text;
            EXPECT_NE(std::string::npos, text.find("second line")) << text;
        } else {
            EXPECT_EQ(std::string::npos, text.find("first line from the sub")) << text;
        }
    }
}

}  // namespace
