// Dictionary columns whose definitions carry A, IF and F correlatives, selected through sqlshell
// inside a booted machine: the engine translates each correlative and the machine's user exit U85
// evaluates it, so every row shows the computed value (never the call text, never a failure). The
// same user exit answers a client's OCONV directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"
#include "sql_compare.h"

using q4test::client;

namespace {

const std::string AM = "\xFE", VM = "\xFD";

// A dictionary definition of attribute `number` whose correlative (attribute 8) is `correlative`.
std::string column(int number, const std::string& correlative) {
    return "A" + AM + std::to_string(number) + AM + AM + AM + AM + AM + AM + correlative + AM + "L" + AM + "10";
}

class SqlCorrel : public q4test::machine_suite<SqlCorrel> {
protected:
    static void SetUpTestSuite() { boot({"--file", "PARTS=100:64"}); }
    int cursor(const std::string& sql, std::string* out) const {
        return m->run_logged_on("sqlshell", {"--cursor", sql}, out);
    }
    static int open(client& c, bool dict, const std::string& name) {
        q4test::reply r = c.req(std::string("34 ") + (dict ? "1" : "0") + " s:" + name);
        return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -1;
    }
    static std::string rows_of(const std::string& out) { return q4test::shell_rows(out); }
    // The code applied to an item by sqlcodes inside the machine ('^' an attribute mark).
    std::string sqlcodes(const std::string& code, const std::string& item, const std::string& id) const {
        std::string out;
        m->run_logged_on("sqlcodes", {"eval", code, item, id}, &out);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(SqlCorrel, CorrelativeColumnsEvaluateForEachRow) {
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const int data = open(c, false, "PARTS"), dict = open(c, true, "PARTS");
    ASSERT_GE(data, 0) << c.log();
    ASSERT_GE(dict, 0) << c.log();
    ASSERT_EQ(0, c.write_item(data, "P1", "4" + AM + "ABCDE" + AM + "1" + VM + "2" + VM + "3"));
    ASSERT_EQ(0, c.write_item(data, "P2", "12" + AM + "XY" + AM + "10"));
    ASSERT_EQ(0, c.write_item(data, "P3", "10" + AM + "Q"));
    // Each column shows one feature of the correlatives: the values expected for P1, P2 and P3.
    struct {
        const char* name;
        const char* correlative;
        const char* rows;
    } cases[] = {
        {"NO", "", "P1|P2|P3"},
        {"TWICE", "A;1*\"2\"", "8|24|20"},                                     // quoted constant
        {"BIG", "A;IF 1 > \"10\" THEN \"Y\" ELSE \"N\"", "N|Y|N"},              // > with jumps and labels
        {"SMALL", "A;IF 1 < \"10\" THEN \"Y\" ELSE \"N\"", "Y|N|N"},            // <
        {"ATLEAST", "A;IF 1 >= \"10\" THEN \"Y\" ELSE \"N\"", "N|Y|Y"},         // >= written =<
        {"ATMOST", "A;IF 1 <= \"10\" THEN \"Y\" ELSE \"N\"", "Y|N|Y"},          // <= written =>
        {"MID", "A;2[\"2\",\"3\"]", "BCD|Y|NULL"},                              // substring []
        {"REM", "A;R(1,\"5\")", "4|2|0"},                                       // remainder
        {"TOTAL", "A;S(3*1R)", "24|120|0"},                                    // repeat R and sum S
        {"SQUARE", "F;1;P;*", "16|144|100"},                                   // an F code: P duplicates
        {"LABEL", "A;0:\"-\":2", "P1-ABCDE|P2-XY|P3-Q"},                       // item id and concatenation
    };
    for (auto& k : cases) ASSERT_EQ(0, c.write_item(dict, k.name, column(k.name[0] == 'N' ? 0 : 1, k.correlative)));
    for (auto& k : cases) {
        std::string out;
        ASSERT_EQ(0, cursor(std::string("select no, ") + k.name + " from parts order by no", &out))
            << k.name << "\n" << out;
        std::string want, cells = k.rows;
        const char* ids[] = {"P1", "P2", "P3"};
        for (int i = 0; i < 3; i++) {
            size_t bar = cells.find('|');
            want += std::string("row: ") + ids[i] + "|" + cells.substr(0, bar) + "\n";
            cells = bar == std::string::npos ? "" : cells.substr(bar + 1);
        }
        EXPECT_EQ(want, rows_of(out)) << k.name << " " << k.correlative << "\n" << out;
    }
    // A WHERE clause on a correlative column sees the computed values too.
    std::string out;
    ASSERT_EQ(0, cursor("select no from parts where big = 'Y'", &out)) << out;
    EXPECT_EQ("row: P2\n", rows_of(out));
    EXPECT_EQ(0, c.finish());
}

// A correlative that names a conversion ("A4(DM)") is evaluated by the machine's user exit, inside a
// call of the machine's code: the conversion is made there too, never by a second call into it. Each
// column shows what sqlcodes computes for the same item, through sqlshell and through a client's SQL
// command alike, and no process dies.
TEST_F(SqlCorrel, ACorrelativeWithAConversionComputesAsSqlcodesDoes) {
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    ASSERT_EQ(0, q4test::execute(c, "CREATE-FILE LOANS 1 7").code1) << c.log();
    const int data = open(c, false, "LOANS"), dict = open(c, true, "LOANS");
    ASSERT_GE(data, 0) << c.log();
    ASSERT_GE(dict, 0) << c.log();
    ASSERT_EQ(0, c.write_item(data, "L1", "ada.b" + AM + AM + AM + "20000"));
    ASSERT_EQ(0, c.write_item(dict, "MEMBER", column(0, "")));
    struct {
        const char* name;
        const char* correlative;
    } cases[] = {
        {"MON", "A4(DM)"},     // a date conversion: the image's own
        {"DAY", "A4(D2/)"},
        {"AMT", "A4(MD2)"},    // a mask: the run time's own
        {"UP", "A1(MCU)"},     // an MC code: the run time's own
        {"PART", "A1(G1.1)"},  // a group
        {"BOTH", "A4(DM):\"-\":1(MCU)"},
    };
    for (auto& k : cases) ASSERT_EQ(0, c.write_item(dict, k.name, column(1, k.correlative)));
    for (auto& k : cases) {
        const std::string want = sqlcodes(k.correlative, "ada.b^^^20000", "L1");
        ASSERT_FALSE(want.empty()) << k.correlative;
        std::string out;
        ASSERT_EQ(0, cursor(std::string("select member, ") + k.name + " from loans", &out)) << k.name << "\n" << out;
        EXPECT_EQ("row: L1|" + want + "\n", rows_of(out)) << k.correlative << "\n" << out;
        const q4test::stream s = q4test::execute(c, std::string("SQL select member, ") + k.name + " from loans");
        ASSERT_TRUE(s.ended) << k.correlative << "\n" << c.log();
        std::string shown;
        for (const std::string& l : s.out) shown += l + "\n";
        EXPECT_NE(std::string::npos, shown.find("L1")) << k.correlative << "\n" << shown;
        EXPECT_NE(std::string::npos, shown.find(" " + want)) << k.correlative << "\n" << shown;
        EXPECT_NE(std::string::npos, shown.find("[SQL503] 1 rows selected.")) << k.correlative << "\n" << shown;
    }
    // The user exit asked by a client directly: the same conversion inside its call string.
    q4test::reply r = c.req("33 \"F;4;(DM)\\F0\\FL1\\Fada.b\\F\\F\\F20000\" \"U85\"");
    ASSERT_EQ(0, r.code) << c.log();
    ASSERT_GE(r.v.size(), 2u);
    EXPECT_EQ(sqlcodes("A4(DM)", "ada.b^^^20000", "L1"), r.v[1]);
    EXPECT_EQ(0, c.finish());
    EXPECT_EQ(std::string::npos, c.log().find("slave signal")) << c.log();
}

// A client's OCONV with the user exit: the call string (code, value number, id, item) evaluated
// by the same evaluator, the comparison the right way round; a code that does not parse leaves the
// value as it was.
TEST_F(SqlCorrel, TheUserExitEvaluatesACallString) {
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    struct {
        const char* call;
        const char* value;
    } cases[] = {
        {"F;1;'10';<;\\F1\\FID\\F12", "1"},
        {"F;1;'10';<;\\F1\\FID\\F9", "0"},
        {"F;2;1R;*\\F2\\FID\\F3\\F1\\V2\\V3", "6"},          // value 2 of a multivalued result
        {"F;1;JT %1;'no';J %2;~%1;'yes';~%2;X\\F0\\FID\\F5", "yes"},
        {"F;1;(\\F0\\FID\\F5", "F;1;(\\F0\\FID\\F5"},      // not a code: the value unchanged
    };
    for (auto& k : cases) {
        q4test::reply r = c.req(std::string("33 \"") + k.call + "\" \"U85\"");
        ASSERT_EQ(0, r.code) << k.call << "\n" << c.log();
        ASSERT_GE(r.v.size(), 2u) << k.call;
        EXPECT_EQ(k.value, r.v[1]) << k.call;
    }
    EXPECT_EQ(0, c.finish());
}

}  // namespace
