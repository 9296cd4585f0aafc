// A program cataloged anew is what the next CALL runs, in every session: one session calls SUBX, a
// second catalogs a new SUBX with the command CATALOG, and the first session's next subroutine call
// (KLSubCall, whose level keeps its modules between requests) and its next command that runs a
// program calling SUBX both run the new version; so does a program that catalogs SUBX anew between
// two CALLs of it. Cataloging the first version back is seen again (a module of the same bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"

using q4test::client;
using q4test::execute;
using q4test::stream;

namespace {

constexpr int kOk = 0;

// SUBX(x): x becomes x + the step.
std::string subx(const std::string& step) {
    return ".sub 1\n.argkinds D\n.refs 1\n.locals 3\n.str \"" + step +
           "\"\n let_dd_1410 d0 &0\n let_ds_1426 d1 s0\n add_1069 d2 d0 d1\n let_dd_1411 &0 d2\n return_82\n";
}

const char kMain[] = ".main\n.locals 8\n.rtemps 4\n.itemps 4\n.stemps 4\n.refs 4\n.precision 4\n";
// CALLX: prints SUBX(1).
const char kCallX[] =
    ".calls 1\n.str \"SUBX\"\n.str \"1\"\n let_ds_1426 d0 s1\n call_124 #0 s0 #1 #0 #-1\n printcrlf_1157 d0\n exit_69\n";
// RECATX: prints SUBX(1), catalogs SUBX from BP item SUBX (which the test has made the +100 version),
// then prints SUBX(1) from the same CALL site.
const char kRecatX[] =
    ".calls 1\n.str \"SUBX\"\n.str \"1\"\n.str \"CATALOG BP SUBX\"\n let_di_2074 d1 #0\n"
    "again:\n let_ds_1426 d0 s1\n call_124 #0 s0 #1 #0 #-1\n printcrlf_1157 d0\n"
    " inc_i_2078 d1 #1\n let_di_2074 d2 #2\n le_37 x0 d2 d1\n b_true_1002 @done x0\n"
    " execute_443 s2\n branch_6 @again\ndone:\n exit_69\n";

std::string subcall(const std::string& arg) { return "52 1 \"SUBX\" \"" + arg + "\""; }

// SUBX(1) through the client's subroutine call: its value, or the failure's code.
std::string called(client& c) {
    const q4test::reply r = c.req(subcall("1"));
    if (r.code != kOk || r.v.size() != 1) return "code " + std::to_string(r.code);
    return r.v[0];
}

// What CALLX printed.
std::string ran(client& c) {
    const stream s = execute(c, "CALLX");
    const std::vector<std::string> lines = q4test::shown_lines(s);
    return lines.size() == 1 ? lines[0] : "printed " + std::to_string(lines.size()) + " lines";
}

class Recatalog : public q4test::machine_suite<Recatalog> {
protected:
    static void SetUpTestSuite() {
        if (!boot()) return;
        client c;
        if (c.start(*m) != kOk) return;
        for (const auto& [name, source] : {std::pair<const char*, std::string>{"CALLX", std::string(kMain) + kCallX},
                                           {"RECATX", std::string(kMain) + kRecatX}}) {
            const std::vector<uint8_t> module = q4test::assemble(*m, source);
            ASSERT_FALSE(module.empty()) << name;
            ASSERT_TRUE(q4test::catalog_module(c, name, module)) << name;
        }
        c.finish();
    }
};

TEST_F(Recatalog, ASessionThatCalledTheOldVersionRunsTheNewOneAtItsNextCall) {
    client a, b;
    ASSERT_EQ(kOk, a.start(*m)) << a.log();
    ASSERT_EQ(kOk, b.start(*m)) << b.log();
    ASSERT_TRUE(q4test::catalog_from_bp(*m, b, "SUBX", subx("10")));
    ASSERT_EQ("11", called(a));
    ASSERT_EQ("11", ran(a));
    // Each new version, and the first one cataloged back, in both of A's ways of calling it.
    for (const char* step : {"100", "1000", "10"}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(q4test::catalog_from_bp(*m, b, "SUBX", subx(step)));
        const std::string want = std::to_string(1 + std::stoi(step));
        EXPECT_EQ(want, called(a)) << a.log();
        EXPECT_EQ(want, ran(a));
        EXPECT_EQ(want, called(b));
        client fresh;
        ASSERT_EQ(kOk, fresh.start(*m)) << fresh.log();
        EXPECT_EQ(want, called(fresh));
        fresh.finish();
    }
    a.finish();
    b.finish();
}

// A program that catalogs SUBX anew between two CALLs from one site runs the new version at the
// second; the program itself goes on to its end.
TEST_F(Recatalog, AProgramSeesItsOwnCatalogAtItsNextCall) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "SUBX", subx("10")));
    EXPECT_EQ("11", called(c));
    // BP's SUBX now holds the +100 version, cataloged by the program itself.
    const std::vector<uint8_t> module = q4test::assemble(*m, subx("100"));
    const int bp = c.open_file("BP");
    ASSERT_GT(bp, 0);
    ASSERT_EQ(kOk, c.write_item(bp, "SUBX", q4test::hex_lines(std::string(module.begin(), module.end()))));
    const stream s = execute(c, "RECATX");
    EXPECT_EQ((std::vector<std::string>{"11", "[423] Program SUBX cataloged.", "101"}), q4test::shown_lines(s));
    EXPECT_EQ("101", called(c));
    c.finish();
}

}  // namespace
