// MATCH patterns: the direct pass, the automaton, and the bad patterns.
#include "rt_fixture.h"
#include "runtime/match.h"

using Match = RtTest;

namespace {
int match(const std::string& s, const std::string& p) { return _P_match_(T(s), T(p)); }
}  // namespace

TEST_F(Match, PatternsAndStrings) {
    struct { const char* s; const char* p; int want; } cases[] = {
        {"123", "3N", 1},        {"12", "3N", 0},         {"1234", "3N", 0},     {"abc", "3A", 1},
        {"ab1", "3A", 0},        {"a-1", "1A1X1N", 1},    {"555-1234", "3N'-'4N", 1},
        {"555-1234", "3N\"-\"4N", 1}, {"555.1234", "3N'-'4N", 0}, {"ABC", "3a", 1},
        {"x", "", 0},            {"", "", 1},             {"anything", "0X", 1}, {"", "0X", 1},
        {"hello.txt", "0X'.txt'", 1}, {"a.txt.txt", "0X'.txt'", 1}, {"a.txt.doc", "0X'.txt'", 0},
        {"12ab", "0N0A", 1},     {"ab12", "0N0A", 0},     {"12ab", "0N2A", 1},   {"x12", "1A0N", 1},
        {"x", "1A0N", 1},        {"a12b", "1A0N1A", 1},   {"ab", "1A0N1A", 1},   {"1", "0N1N", 1},
        {"12", "0N1N", 1},       {"", "0N1N", 0},         {"x", "0N1N", 0},      {"ab-cd", "2A-2A", 1},
        {"abc", "'ab", 0},       {"ab", "'ab", 1},        {"a1b2", "00X2N", 0},  {"12", "00X2N", 1},
        {"abc", "0X'b'0X", 1},   {"ac", "0X'b'0X", 0},    {"123", "10N", 0},
    };
    for (auto& c : cases) EXPECT_EQ(match(c.s, c.p), c.want) << "'" << c.s << "' MATCH '" << c.p << "'";
    EXPECT_TRUE(rt_errors().empty());
}

TEST_F(Match, LiteralsFoldUnderCasingOff) {
    EXPECT_EQ(match("abc", "'ABC'"), 0);
    EXPECT_EQ(match("abc", "0X'C'"), 0);
    casing(false);
    EXPECT_EQ(match("abc", "'ABC'"), 1);
    EXPECT_EQ(match("abc", "0X'C'"), 1);
    EXPECT_EQ(match("aBc", "A0Xc"), 1);
}

TEST_F(Match, BadCountsReportError19) {
    for (const char* p : {"3Z", "0Z", "3", "1A0N3", "0X3Q"}) {
        tesk_fake::reset();
        EXPECT_EQ(match("abc", p), 0) << p;
        EXPECT_EQ(rt_errors(), std::vector<int>{19}) << p;
    }
}

TEST_F(Match, ALongPatternGrowsTheStateTable) {
    // 60 literal states after a zero count: well beyond the 20 states of the first table.
    std::string lit(60, 'q');
    EXPECT_EQ(match("zz" + lit, "0X'" + lit + "'"), 1);
    EXPECT_EQ(match("zz" + lit.substr(1), "0X'" + lit + "'"), 0);
    std::string pat = "0A";
    std::string text;
    for (int i = 0; i < 30; ++i) {
        pat += "1N0A";
        text += "ab" + std::to_string(i % 10);
    }
    EXPECT_EQ(match(text, pat), 1);
    unsigned char buf[4 * MATCH_INITIAL_STATES] = {};
    const unsigned char p[] = "0X'abcdefghijklmnopqrstuvwxyz'";
    unsigned char* tab = _build_match_nfa_(buf, p, sizeof p - 1);
    ASSERT_NE(tab, nullptr);
    EXPECT_NE(tab, buf);
    int acc = tab[2] << 8 | tab[3];
    EXPECT_EQ(acc, 29);   // skip, loop taking 'a', 25 more letters, last, accepting
    EXPECT_EQ(tab[4 * 1 + 3], 0x40);      // state 1 is a skip state
    EXPECT_EQ(tab[4 * 2 + 1], 0x80);      // state 2 loops on any byte
    EXPECT_EQ(tab[4 * 2 + 2], 'a');
    const unsigned char t[] = "xxabcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(_run_match_nfa_(tab, t, sizeof t - 1), 1);
    _P_mem_free(tab);
}

TEST_F(Match, HugeCountsAreBounded) {
    // A count far beyond the text cannot match and builds nothing.
    EXPECT_EQ(match("abc", "0X99999999999999N"), 0);
    EXPECT_TRUE(rt_errors().empty());
    EXPECT_EQ(match("abc", "99999999999999N"), 0);
    // A pattern that needs more states than the table can number is a bad pattern.
    unsigned char buf[4 * MATCH_INITIAL_STATES] = {};
    const unsigned char p[] = "0X70000N";
    EXPECT_EQ(_build_match_nfa_(buf, p, sizeof p - 1), nullptr);
}
