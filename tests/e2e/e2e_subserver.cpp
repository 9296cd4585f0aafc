// Call correlatives of the query commands, through the subroutine server: a dictionary item whose
// correlative is "CALL DOUBLER" gives each item's attribute 1 doubled, with attribute 2 of the item
// that DOUBLER reads from the command's own file by the command's own id (ACCESS(1), ACCESS(10)),
// in LIST, SORT, SELECT and COUNT; a subroutine that sets a working value (ACCESS(n) = value) sees it
// again in the same command. A subroutine that aborts ends the command with the run time's message
// and nothing listed, on a level of its own: the session goes on and its next query works.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "execute_stream.h"

using q4test::client;
using q4test::execute;
using q4test::stream;

namespace {

using lines = std::vector<std::string>;

// DOUBLER(x): x * 2, ":", attribute 2 of the item ACCESS(10) of the file ACCESS(1).
const char kDoubler[] =
    ".sub 1\n.argkinds D\n.refs 1\n.locals 6\n.itemps 1\n.int 1\n.int 10\n.str \":\"\n.str \"2\"\n"
    " access_188 d1 i0\n access_188 d2 i1\n read_56 x0 - d3 d1 d2\n extract_183 d4 d3 #2\n"
    " let_dd_1410 d0 &0\n let_ds_1426 d5 s1\n multiply_1052 d0 d0 d5\n"
    " let_ds_1426 d5 s0\n cat_58 d0 d0 d5\n cat_58 d0 d0 d4\n let_dd_1411 &0 d0\n return_82\n";
// COUNTER(x): ACCESS(20) = ACCESS(20) + 1 (a working value of the command, kept between its calls),
// and x becomes that count.
const char kCounter[] =
    ".sub 1\n.argkinds D\n.refs 1\n.locals 3\n.int 20\n.str \"1\"\n"
    " access_188 d1 i0\n let_ds_1426 d2 s0\n add_1069 d1 d1 d2\n store_access_25 i0 d1\n"
    " let_dd_1411 &0 d1\n return_82\n";
const char kAborter[] = ".sub 1\n.argkinds D\n.refs 1\n.locals 1\n.line\n abort_158\n";

// A dictionary item of attribute 1 whose correlative (attribute 8) is the text given.
std::string correlative_item(const std::string& correlative) {
    return std::string("A\xFE" "1\xFE\xFE\xFE\xFE\xFE\xFE") + correlative;
}

class SubroutineServer : public q4test::session_suite<SubroutineServer> {
protected:
    static void SetUpTestSuite() {
        if (!boot()) return;
        client c;
        if (c.start(*m) != 0) return;
        const stream made = execute(c, "CREATE-FILE NUMS");
        ASSERT_EQ(lines{"[403] File NUMS created."}, made.out) << c.log();
        const int f = c.open_file("NUMS");
        ASSERT_GT(f, 0);
        for (const auto& [id, text] : {std::pair<const char*, const char*>{"n1", "5\xFE" "a"}, {"n2", "7\xFE" "b"},
                                       {"n3", "2\xFE" "c"}})
            ASSERT_EQ(0, c.write_item(f, id, text));
        const q4test::reply d = c.req("34 1 s:NUMS");
        ASSERT_EQ(0, d.code) << c.log();
        ASSERT_GE(d.v.size(), 2u);
        const int dict = std::atoi(d.v[1].c_str());
        for (const auto& [id, sub] : {std::pair<const char*, const char*>{"DBL", "CALL DOUBLER"},
                                      {"CNT", "call  COUNTER "}, {"BAD", "CALL ABORTER"},
                                      {"GONE", "CALL NOSUCHSUB"}})
            ASSERT_EQ(0, c.write_item(dict, id, correlative_item(sub)));
        for (const auto& [name, source] : {std::pair<const char*, const char*>{"DOUBLER", kDoubler},
                                           {"COUNTER", kCounter}, {"ABORTER", kAborter}})
            ASSERT_TRUE(q4test::catalog_from_bp(*m, c, name, source));
        c.finish();
    }

    lines run(const std::string& command) { return execute(c, command).out; }
};

TEST_F(SubroutineServer, ACallCorrelativeGivesTheSubroutinesValueInEveryQuery) {
    EXPECT_EQ((lines{"n3  4:c  2", "n1  10:a  5", "n2  14:b  7", "[415] 3 items listed."}),
              run("LIST NUMS \"n3\" \"n1\" \"n2\" DBL 1"));
    EXPECT_EQ((lines{"n1  10:a", "n2  14:b", "n3  4:c", "[415] 3 items listed."}), run("SORT NUMS DBL"));
    // Conditions and sort keys take the correlative's value.
    EXPECT_EQ((lines{"n2  14:b", "[415] 1 items listed."}), run("SORT NUMS WITH DBL = \"14:b\" DBL"));
    // "4:c" > "14:b" > "10:a": texts that are no numbers compare as bytes.
    EXPECT_EQ((lines{"n3", "n2", "n1", "[415] 3 items listed."}), run("SORT NUMS BY-DSND DBL"));
    EXPECT_EQ(lines{"[407] 2 items counted."}, run("COUNT NUMS WITH DBL > \"12\""));
    EXPECT_EQ(lines{"[404] 1 items selected."}, run("SELECT NUMS WITH DBL = \"4:c\""));
    EXPECT_EQ((lines{"n3  4:c", "[415] 1 items listed."}), run("LIST NUMS DBL"));   // the active list
}

// The working values are the command's own: set by one call, read by the next in the same command,
// and each command starts again from nothing.
TEST_F(SubroutineServer, AWorkingValueSetInOneCallIsReadInTheNext) {
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ((lines{"n1  2", "n2  3", "n3  1", "[415] 3 items listed."}), run("SORT NUMS \"n3\" \"n1\" \"n2\" CNT")) << k;
}

TEST_F(SubroutineServer, AnAbortEndsTheCommandWithItsMessageAndTheSessionGoesOn) {
    const stream s = execute(c, "SORT NUMS DBL BAD");
    ASSERT_TRUE(s.started && s.ended) << c.log();
    ASSERT_EQ(1u, s.out.size()) << (s.out.empty() ? c.log() : s.out.back());
    EXPECT_EQ(0u, s.out[0].rfind("[431] Program aborted at line ", 0)) << s.out[0];
    // A subroutine the catalog does not hold ends the command as a CALL of it ends a program.
    const stream gone = execute(c, "LIST NUMS GONE");
    ASSERT_TRUE(gone.started && gone.ended) << c.log();
    ASSERT_EQ(1u, gone.out.size()) << (gone.out.empty() ? c.log() : gone.out.back());
    EXPECT_NE(std::string::npos, gone.out[0].find("NOSUCHSUB")) << gone.out[0];
    EXPECT_EQ((lines{"n1  10:a", "[415] 1 items listed."}), run("SORT NUMS \"n1\" DBL"));
    EXPECT_EQ(1u, run("WHO").size());
    EXPECT_GT(c.open_file("NUMS"), 0);
}

}  // namespace
