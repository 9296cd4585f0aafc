// Object modules that break the interpreter's rules, written by hand as users write them: a string
// temporary read by two instructions after one write (its block would be freed twice), and operands
// beyond the counts the module declares. vobjasm refuses each, naming the instruction and the
// reason; written anyway (--unchecked) and cataloged in a booted machine, the loader refuses it when
// a client runs it as a command or calls it, with the program, instruction and reason on the
// client's output and in the error log, and the slave lives on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "catalog_module.h"
#include "execute_stream.h"
#include "module_check.h"
#include "session_suite.h"
#include "slave_watch.h"

using q4test::execute;
using q4test::stream;

namespace {

constexpr int kCannotCall = 30105;

using q4test::bad_module;

const bad_module kBad[] = {
    {"BADTEMP",
     ".main\n.locals 4\n.stemps 2\n.str \"a\"\n.str \"b\"\n cat_1120 z0 s0 s1\n let_ds_2076 d0 z0\n"
     " let_ds_2076 d1 z0\n printcrlf_1157 d1\n exit_69\n",
     "let_ds_2076 at code byte 14: a string temporary read twice after one write"},
    {"BADLOCAL", ".main\n.locals 2\n.refs 1\n let_dd_1410 d5 &0\n exit_69\n",
     "let_dd_1410 at code byte 0: operand outside the module's areas"},
    {"BADREF", ".sub 1\n.locals 2\n.refs 1\n.argkinds D\n let_dd_1410 d0 &1\n exit_69\n",
     "let_dd_1410 at code byte 0: operand outside the module's areas"},
};

class ModuleRefusals : public q4test::logged_session_suite<ModuleRefusals> {
protected:
    void TearDown() override { c.finish(); }
    // vobjasm with the extra arguments over the source; its exit status, its messages in *log.
    int vobjasm(const bad_module& b, const std::vector<std::string>& extra, std::string* log) const {
        return q4test::vobjasm(*m, b.name, b.source, extra, log);
    }
    std::vector<uint8_t> module_file(const bad_module& b) const {
        const std::string bytes = q4test::module_bytes(*m, b.name);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
};

TEST_F(ModuleRefusals, TheAssemblerRefusesWhatTheLoaderWould) {
    for (const bad_module& b : kBad) {
        std::string log;
        EXPECT_EQ(1, vobjasm(b, {}, &log)) << b.name;
        EXPECT_NE(std::string::npos, log.find(b.why)) << b.name << ": " << log;
        EXPECT_TRUE(module_file(b).empty()) << b.name << ": nothing is written";
    }
}

TEST_F(ModuleRefusals, TheLoaderRefusesTheModuleAndTheSessionGoesOn) {
    const pid_t slave = c.slave();
    for (const bad_module& b : kBad) {
        std::string log;
        ASSERT_EQ(0, vobjasm(b, {"--unchecked"}, &log)) << log;
        ASSERT_TRUE(q4test::catalog_module(c, b.name, module_file(b))) << c.log();
        const std::string said = "[430] Program " + std::string(b.name) + " cannot run: " + b.why + ".";
        if (b.source[1] == 'm') {   // a main program: run as a command
            const stream s = execute(c, b.name);
            EXPECT_TRUE(s.started && s.ended) << b.name << "\n" << c.log();
            ASSERT_FALSE(s.out.empty()) << b.name;
            EXPECT_EQ(said, s.out[0]) << b.name;
        } else {                    // a subroutine: called
            // Not run: answered as a subroutine that could not be called, not as one that ran and
            // ended with STOP (30107).
            EXPECT_EQ(kCannotCall, c.req(std::string("52 1 \"") + b.name + "\" \"x\"").code) << c.log();
        }
        EXPECT_NE(std::string::npos, error_log().find(said)) << b.name << "\n" << error_log();
        EXPECT_FALSE(q4test::ended(slave)) << b.name << ": the slave lives";
        const stream who = execute(c, "WHO");
        EXPECT_TRUE(who.ended) << b.name << ": the next request is served";
    }
}

}  // namespace
