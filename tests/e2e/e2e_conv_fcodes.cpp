// Every operator of an F code, applied to one item through each way a user reaches it: a cataloged
// program's OCONV and ICONV of the user exit U85 (the whole result), a data set's read of a field
// whose dictionary correlative is the F code, and an SQL SELECT of such a column (the first value of
// the result). The current date and time (D and T) are asked from inside the conversion's own call
// into the machine; that once ended the session ("Workspace Inconsistency").
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "conv_programs.h"
#include "common/machine/booted_machine.h"
#include "session_suite.h"

using q4test::reply;

namespace {

constexpr int kOk = 0;

const std::string AM = "\xFE", VM = "\xFD";

// The item: 1 three values, 2..4 numbers, 5..7 and 11 texts, 8 a date (3 October 2022), 9 a time
// (01:01:01), 10 zero.
const std::string kBody = "1" + VM + "2" + VM + "3" + AM + "10" + AM + "150" + AM + "2" + AM + "ABCDEF" + AM + "A10" +
                          AM + "A9" + AM + "20000" + AM + "3661" + AM + "0" + AM + "abc";
const char kId[] = "FT1";

struct f_case {
    const char* code;
    const char* whole;   // the result, values separated by \V as the client shows them
};

const f_case kCases[] = {
    {"F;1;2R;+", "11\\V12\\V13"},    // value by value, the repeat flag stands in for missing values
    {"F;1;2;+", "11\\V2\\V3"},
    {"F;3;2;-", "140"},
    {"F;3;4;*", "300"},
    {"F;3;4;*2", "30"},               // the scale divides by 10 to the power one less
    {"F;3;4;*3", "3"},
    {"F;3;4;/", "75"},
    {"F;3;10;/", "0"},                // a zero divisor
    {"F;3;'7';R", "3"},               // the remainder
    {"F;5;'-';:", "ABCDEF-"},
    {"F;5;'2';'3';[]", "BCD"},
    {"F;1;S", "6"},
    {"F;3;2;_;-", "-140"},            // exchange
    {"F;3;P;+", "300"},               // duplicate
    {"F;3;Q", "150"},
    {"F;3;X", "150"},
    {"F;Cabc", "abc"},
    {"F;'q'", "q"},
    {"F;\\\"q\\\"", "q"},
    {"F;LPV", "1"}, {"F;NB", "1"}, {"F;ND", "1"}, {"F;NI", "1"}, {"F;NS", "1"}, {"F;NV", "1"},
    {"F;0", "FT1"},
    {"F;999", "45"},                  // the item's length
    {"F;2;'9';>", "0"}, {"F;2;'9';<", "1"}, {"F;2;'10';=", "1"}, {"F;2;'10';#", "0"},
    {"F;2;'11';=>", "1"}, {"F;2;'9';<=", "1"},
    {"F;6;7;<", "0"}, {"F;6;7;>", "1"},   // texts compare as texts: A10 before A9
    {"F;2;10;&", "0"}, {"F;2;3;&", "1"}, {"F;10;10;!", "0"}, {"F;2;10;!", "1"},
    {"F;2;JT %1;'no';J %2;~%1;'yes';~%2;X", "yes"},
    {"F;10;JT %1;'no';J %2;~%1;'yes';~%2;X", "no"},
    {"F;10;JF %1;'no';J %2;~%1;'yes';~%2;X", "yes"},
    {"F;8;(D4/)", "10/03/2022"}, {"F;8;(DM)", "10"}, {"F;8;(DY)", "2022"}, {"F;9;(MTS)", "01:01:01"},
    {"F;11;(MCU)", "ABC"}, {"F;3;(MD2)", "1.50"}, {"F;8;(D4/);'-';:;9;(MT);:", "10/03/2022-01:01"},
    {"F;T;'86400';>", "1"},           // the time of day is below a day's seconds
    {"F;T;'0';<", "1"},              // the time of day is above 0 (as '86400' is above it)
    {"F;D;8;-;'1000';>", "0"},        // today is more than 1000 days after the item's date
};

// The first value of a result, as a field or a column shows it.
std::string first_value(const std::string& whole) { return whole.substr(0, whole.find("\\V")); }

// OUT = OCONV(VALUE, CODE) and OUT = ICONV(VALUE, CODE) (the client's first argument is the last
// parameter), and TODAY = DATE().
const char* const kConvSub = q4test::kOconvSub;
const char* const kIconvSub = q4test::kIconvSub;
const char kTodaySub[] = ".sub 1\n.argkinds D\n.refs 1\n.locals 1\n date_100 d0\n let_dd_1411 &0 d0\n return_82\n";

class FCodes : public q4test::session_suite<FCodes> {
protected:
    static void SetUpTestSuite() {
        boot({"--file", "FT=7:64", "--file", "BP=7:64"});
        if (!m) return;
        q4test::client c;
        ASSERT_EQ(kOk, c.start(*m)) << c.log();
        ASSERT_TRUE(q4test::catalog_module(c, "CONV", q4test::assemble(*m, kConvSub)));
        ASSERT_TRUE(q4test::catalog_module(c, "ICONVS", q4test::assemble(*m, kIconvSub)));
        ASSERT_TRUE(q4test::catalog_module(c, "TODAY", q4test::assemble(*m, kTodaySub)));
        const int f = c.open_file("FT");
        ASSERT_GT(f, 0);
        ASSERT_EQ(kOk, c.write_item(f, kId, kBody));
        const reply d = c.req("34 1 s:FT");
        ASSERT_EQ(kOk, d.code) << c.log();
        const int dict = std::atoi(d.v[1].c_str());
        // Column ID: the item's id, as SQL names it; column Cn: attribute 0 (one value, the id), the F
        // code its correlative.
        ASSERT_EQ(kOk, c.write_item(dict, "ID", "A" + AM + "0" + AM + AM + AM + AM + AM + AM + AM + "L" + AM + "10"));
        for (size_t k = 0; k < std::size(kCases); ++k)
            ASSERT_EQ(kOk, c.write_item(dict, "C" + std::to_string(k),
                                        "A" + AM + "0" + AM + AM + AM + AM + AM + AM + unescape(kCases[k].code) + AM +
                                            "L" + AM + "10"));
    }
    static std::string unescape(const std::string& s) {
        std::string r;
        for (size_t i = 0; i < s.size(); ++i) r += s[i] == '\\' && i + 1 < s.size() ? s[++i] : s[i];
        return r;
    }
    // The program's conversion of the call string for the code by U85: its result.
    std::string by_program(const char* program, const char* code) {
        const std::string call = std::string(code) + "\\F0\\F" + kId + "\\F" + escaped_body();
        const reply r = c.req(std::string("52 3 \"") + program + "\" \"U85\" \"" + call + "\" \"old\"");
        return r.code == kOk && r.v.size() == 3 ? r.v[2] : "failed: " + q4test::reply_line(r);
    }
    static std::string escaped_body() {
        std::string e;
        for (char ch : kBody) e += ch == AM[0] ? "\\F" : ch == VM[0] ? "\\V" : std::string(1, ch);
        return e;
    }
    int today() {
        const reply r = c.req("52 1 \"TODAY\" \"\"");
        return r.code == kOk && r.v.size() == 1 ? std::atoi(r.v[0].c_str()) : -1;
    }
};

TEST_F(FCodes, EachOperatorThroughAProgramsOconvAndIconv) {
    for (const f_case& k : kCases) {
        EXPECT_EQ(k.whole, by_program("CONV", k.code)) << "OCONV " << k.code << "\n" << c.log();
        EXPECT_EQ(k.whole, by_program("ICONVS", k.code)) << "ICONV " << k.code << "\n" << c.log();
    }
}

TEST_F(FCodes, EachOperatorThroughADataSetsField) {
    const int f = c.open_file("FT");
    ASSERT_GT(f, 0);
    std::string fields, want = "0|0\\R|0\\R|";
    for (size_t k = 0; k < std::size(kCases); ++k) {
        fields += (k ? "\\F" : "") + ("C" + std::to_string(k));
        want += (k ? "\\F" : "") + first_value(kCases[k].whole);
    }
    EXPECT_EQ(want, q4test::reply_line(c.req("78 " + std::to_string(f) + " 0 \"FT1\" \"\" \"" + fields + "\"")))
        << c.log();
}

TEST_F(FCodes, EachOperatorThroughAnSqlColumn) {
    std::string columns, want = "row: FT1";
    for (size_t k = 0; k < std::size(kCases); ++k) {
        columns += ", C" + std::to_string(k);
        want += "|" + unescape(first_value(kCases[k].whole));
    }
    std::string out;
    ASSERT_EQ(0, m->run_logged_on("sqlshell", {"--cursor", "select ID" + columns + " from ft"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find(want + "\n")) << want << "\n" << out;
}

// D and T give the machine's date and time: D is the day a program's DATE() gives just before or
// just after, in either form; T shows as a time of day.
TEST_F(FCodes, TheCurrentDateAndTimeAreTheMachines) {
    const int before = today();
    const std::string d = by_program("CONV", "F;D"), shown = by_program("CONV", "F;D;(D4/)");
    const std::string t = by_program("CONV", "F;T;(MTS)");
    const int after = today();
    ASSERT_GT(before, 0);
    EXPECT_TRUE(d == std::to_string(before) || d == std::to_string(after)) << d << " " << before << " " << after;
    const reply b = c.req("33 \"" + std::to_string(before) + "\" \"D4/\"");
    const reply a = c.req("33 \"" + std::to_string(after) + "\" \"D4/\"");
    ASSERT_EQ(2u, b.v.size());
    ASSERT_EQ(2u, a.v.size());
    EXPECT_TRUE(shown == b.v[1] || shown == a.v[1]) << shown;
    ASSERT_EQ(8u, t.size()) << t;
    EXPECT_TRUE(t[2] == ':' && t[5] == ':' && t.find_first_not_of("0123456789:") == std::string::npos) << t;
    EXPECT_EQ(std::string::npos, c.log().find("slave signal")) << c.log();
}

}  // namespace
