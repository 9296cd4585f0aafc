// A client's command or subroutine reading what the client writes after its request: a timed read
// waits its tenths of a second, as on a terminal, not whole seconds; and what one request leaves
// unread (a line feed after the return that ended its line included) is dropped when it ends, so the
// next request's INPUT reads the next request's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "catalog_module.h"
#include "execute_stream.h"
#include "slave_watch.h"

using q4test::client;
using q4test::execute;
using q4test::stream;

namespace {

constexpr int kOk = 0;

const char kMain[] = ".main\n.locals 8\n.rtemps 4\n.itemps 8\n.stemps 4\n.refs 4\n.precision 4\n";
// Ten reads of one byte, each waiting a tenth of a second (none comes), then "waited": 1 s in all,
// 10 s were each wait rounded up to a whole second.
const char kTenWaits[] =
    ".str \"waited\"\n let_di_2074 d1 #1\n in_185 x0 d0 d1\n in_185 x0 d0 d1\n in_185 x0 d0 d1\n"
    " in_185 x0 d0 d1\n in_185 x0 d0 d1\n in_185 x0 d0 d1\n in_185 x0 d0 d1\n in_185 x0 d0 d1\n"
    " in_185 x0 d0 d1\n in_185 x0 d0 d1\n";

class ClientInput : public q4test::session_suite<ClientInput> {
protected:
    void catalog(const std::string& name, const std::string& source) {
        ASSERT_TRUE(q4test::catalog_from_bp(*m, c, name, source));
    }
};

// Ten waits of 0.1 s: about 1 s through a command and through a subroutine call, below the 10 s that
// waits rounded up to whole seconds take at the least (the bound leaves a loaded host 8 s of its own).
TEST_F(ClientInput, ATimedReadWaitsItsTenths) {
    catalog("WAITS", std::string(kMain) + kTenWaits + " printcrlf_1157 s0\n exit_69\n");
    catalog("SUBWAITS", std::string(".sub 1\n.locals 8\n.itemps 8\n.refs 1\n.argkinds D\n") + kTenWaits +
                            " let_ds_1430 &0 s0\n return_82\n");
    double t0 = q4test::seconds_now();
    const stream s = execute(c, "WAITS");
    const double command = q4test::seconds_now() - t0;
    EXPECT_EQ(std::vector<std::string>{"waited"}, q4test::shown_lines(s)) << c.log();
    t0 = q4test::seconds_now();
    const q4test::reply r = c.req("52 1 \"SUBWAITS\" \"x\"");
    const double call = q4test::seconds_now() - t0;
    EXPECT_EQ(kOk, r.code) << c.log();
    EXPECT_EQ(std::vector<std::string>{"waited"}, r.v);
    EXPECT_LT(command, 9.5);
    EXPECT_LT(call, 9.5);
    EXPECT_GT(command, 0.9) << "each read waited its time";
}

// A line ended by a return and a line feed: the line feed, left unread, does not end the next
// command's INPUT at once; a whole line left unread by a command or a subroutine is dropped too.
TEST_F(ClientInput, InputLeftUnreadGoesWithItsRequest) {
    catalog("INP", std::string(kMain) + ".str \"got:\"\n input_1140 d4\n cat_1121 d3 s0 d4\n printcrlf_1157 d3\n"
                                        " exit_69\n");
    catalog("SUBINP", ".sub 1\n.locals 4\n.refs 1\n.argkinds D\n input_1140 d0\n let_dd_1411 &0 d0\n return_82\n");
    struct row {
        bool call;            // through KLSubCall, else KLExecute
        const char* input;    // as q4client reads it
        const char* got;
    } rows[] = {
        {false, "hello\\r\\n", "hello"}, {false, "world\\r", "world"},   {false, "one\\rtwo\\r", "one"},
        {false, "three\\r", "three"},    {true, "sub\\r\\n", "sub"},      {false, "after\\r", "after"},
        {true, "left\\rover\\r", "left"}, {true, "next\\r", "next"},
    };
    for (const row& w : rows) {
        if (w.call) {
            const q4test::reply r = c.req(std::string("52 1 \"SUBINP\" \"x\" !input=") + w.input);
            EXPECT_EQ(kOk, r.code) << w.input << "\n" << c.log();
            EXPECT_EQ(std::vector<std::string>{w.got}, r.v) << w.input;
        } else {
            const stream s = execute(c, "INP", std::string(" !input=") + w.input);
            EXPECT_EQ(std::vector<std::string>{std::string("got:") + w.got}, q4test::shown_lines(s))
                << w.input << "\n" << c.log();
        }
    }
}

}  // namespace
