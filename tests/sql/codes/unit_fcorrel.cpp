// The F-correlative evaluator: operators, jumps and labels, and the value-by-value run time.
#include <gtest/gtest.h>

#include "sql/correl_fixture.h"
#include "fakes/sql_cp_fake.h"
#include "sql/codes/pcodes.h"

namespace {

struct Eval {
    const char* f;
    const char* item;
    const char* result;
};

// clang-format off
const Eval cases[] = {
    {"F;1;2;*2",                 "150^2",        "30"},
    {"F;1;2;*3",                 "150^2",        "3"},
    {"F;1;2;*1",                 "150^2",        "300"},
    {"F;1;2;*",                  "150^2",        "300"},
    {"F;1;2;/",                  "5^0",          "0"},
    {"F;C-9223372036854775808;C-1;/", "",        "-9223372036854775808"},
    {"F;C9223372036854775807;C1;+", "",          "-9223372036854775808"},
    {"F;C12;C5;R",               "",             "2"},
    {"F;C12;C0;R",               "",             "0"},
    {"F;1;P;+",                  "4",            "8"},
    {"F;1;2;_;-",                "10^3",         "-7"},
    {"F;Cabc",                   "",             "abc"},
    {"F;Cab;Ccd;:",              "",             "abcd"},
    {"F;'x y';\"z\";:",          "",             "x yz"},
    {"F;LPV;NB;+",               "",             "2"},
    {"F;D",                      "",             "21000"},
    {"F;T",                      "",             "3600"},
    {"F;999",                    "abc^de",       "6"},
    {"F;0",                      "x",            "ID1"},
    {"F;1;X",                    "7",            "7"},
    {"F;1;S",                    "1]2\\3]x]4",   "10"},
    {"F;1;C1;C2;[]",             "abc]defg",     "ab]"},
    {"F;1;C0;C9;[]",             "abc",          "abc"},
    {"F;1;C5;C2;[]",             "abc",          ""},
    {"F;1;2;&",                  "1]1]0]x]^1]0]0]y]1", "1]0]0]1]0"},
    {"F;1;2;!",                  "1]0]0]]^0]0]]]", "1]0]1]0]0"},
    {"F;1;2;=",                  "10.0]A^10]a",  "1]1"},
    {"F;1;2;<",                  "A10^A9",       "0"},
    {"F;1;2;>",                  "A10^A9",       "1"},
    {"F;1;2R;+",                 "1]2]3^10",     "11]12]13"},
    {"F;1R;2;+",                 "1^1]2]3",      "2]3]4"},
    {"F;1;2;+",                  "1]2]3^10",     "11]2]3"},
    {"F;1;2R;+",                 "1\\2]3^10",    "11\\12]13"},
    {"F;1;C0;#;JF %1;Ca;~%10;Cb;~%1;Cc", "0",    "c"},
    {"F;C1;JT L2;Ca;J L3;~L2;Cb;~L3",    "",     "b"},
    {"F;C0;JT L2;Ca;J L3;~L2;Cb;~L3",    "",     "a"},
    {"f;1;2;+",                  "1^2",          "3"},
    {"F;1(MCU)",                 "ab]c",         "AB]C"},
    {"F;1(MCU\xFDMD2)",          "12",           "0.12"},
    {"F;1()",                    "ab",           "ab"},
};
// clang-format on

class FCorrel : public CorrelTest {
protected:
    void SetUp() override {
        CorrelTest::SetUp();
        PCodesInitialize();
    }
};

TEST_F(FCorrel, OperatorsAndJumps) {
    // The multiplication rows show the scaling: 150 times 2 is 300, *2 divides that by 10 to give
    // 30 and *3 by 100 to give 3. Sums and quotients beyond 64 bits wrap, so the largest number
    // plus 1 gives the smallest. In F;1;C1;C2;[] the constants have one value each, so the second
    // value of abc]defg gets no start or length and comes out empty.
    for (const Eval& c : cases) {
        errorc = 0;
        EXPECT_EQ(evaluate(c.f, c.item), c.result) << c.f << " over " << c.item;
        EXPECT_EQ(errorc, 0) << c.f;
    }
}

TEST_F(FCorrel, FailuresGiveTheEmptyStringAndMessage117) {
    // The cases are a jump back to an earlier label, an unknown label, too few operands on the
    // stack, an unclosed parenthesis or quote and an unknown operator.
    for (const char* bad : {"F;~L1;C1;JT L1", "F;C1;JT NOWHERE;C2", "F;1;+", "F;_", "F;P", "F;1;(MD2", "F;?",
                            "F;\"open", "F;1;S;C2;[]"}) {
        // Without this reset the code left by the previous case would satisfy the check below even
        // if this one succeeded.
        errorc = 0;
        EXPECT_EQ(evaluate(bad, "5"), "") << bad;
        // The empty string alone proves nothing, since a valid code such as F;1;C5;C2;[] over abc
        // gives it too.
        EXPECT_EQ(errorc, MSG_CORRELATIVE) << bad;
    }
}

TEST_F(FCorrel, ComparisonAndWalkers) {
    // Two numbers compare by value, so 9 comes before 10. A9 and A10 are not numbers and compare
    // as text, where 9 sorts after 1.
    EXPECT_LT(CmpStr("9", "10", 0), 0);
    EXPECT_GT(CmpStr("A9", "A10", 0), 0);
    // The last argument selects case: 0 ignores it, 1 makes it count.
    EXPECT_EQ(CmpStr("abc", "ABC", 0), 0);
    EXPECT_NE(CmpStr("abc", "ABC", 1), 0);
    EXPECT_LT(CmpStr("ab", "abc", 0), 0);
    EXPECT_EQ(CmpStr("-1.50", "-1.5", 0), 0);
    int len, zero, point;
    // The result is 2 for a number with a decimal point, 1 for a whole number and 0 for anything
    // else.
    EXPECT_EQ(IsItANumber("-0.00", &len, &zero, &point), 2);
    EXPECT_EQ(zero, 1);
    EXPECT_EQ(point, 2);
    // The value mark ends the number after two characters. The literal is split because \xFD3
    // would be read as one longer hex escape.
    EXPECT_EQ(IsItANumber("12\xFD" "3", &len, &zero, &point), 1);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(IsItANumber("1.2.3", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(IsItANumber("", nullptr, nullptr, nullptr), 0);
    std::string t = marks("a]]bc\\d");
    EXPECT_EQ(Dcount(t.c_str(), 0), 3);
    EXPECT_EQ(Dcount("", 0), 1);
    // With 1 the count is of subvalues and stops at the value mark, so d is not counted.
    EXPECT_EQ(Dcount(marks("b\\c]d").c_str(), 1), 2);
    Pstr p;
    Init_Pstr(&p, t.c_str(), 0);
    EXPECT_EQ(GetNextValue(&p), 1);
    // An empty value is reported as -1, because 0 is kept for the end of the text.
    EXPECT_EQ(GetNextValue(&p), -1);
    EXPECT_EQ(GetNextValue(&p), 4);
    EXPECT_EQ(GetNextValue(&p), 0);
    EXPECT_EQ(FetchValue(t.c_str(), 0), 1);
    EXPECT_EQ(P_strlen(marks("bc\\d]x").c_str(), 1), 2);
}

// F codes of a column reach the database's user exit with the code, the value number, the item id
// and the body; the stand-in answers with this evaluator, as the database would.
TEST_F(FCorrel, FCodesThroughTheProcessingCodeEvaluator) {
    std::string seen;
    // The lambda refers to the local variable seen, so it must not be called once this test has
    // returned.
    sql_fake::u85 = [&](const std::string& arg) {
        seen = arg;
        // Only the first three marks separate fields; the body has attribute marks of its own and
        // must stay whole. For F;1;2;+^2^K1^5^7 they stand at 7, 9 and 12, which leaves 5^7.
        size_t a = arg.find('\xFE'), b = arg.find('\xFE', a + 1), c = arg.find('\xFE', b + 1);
        CPSTR id = _CP_mkstr(arg.substr(b + 1, c - b - 1).c_str());
        std::string body = arg.substr(c + 1);
        CPSTR item = _CP_mkstrl(body.data(), (int)body.size());
        std::string code = arg.substr(0, a);
        std::string r = take(ProcessCorrelation(nullptr, id, item, code.c_str()));
        _CP_str_free(id);
        _CP_str_free(item);
        return r;
    };
    CPSTR id = _CP_mkstr("K1");
    std::string b = marks("5^7");
    CPSTR body = _CP_mkstrl(b.data(), (int)b.size());
    char* out = nullptr;
    // The value x does not appear in the request: the 12 comes from attributes 1 and 2 of the
    // body.
    ASSERT_EQ(PCodesProcess("F;1;2;+", nullptr, id, body, 2, "x", &out), 0);
    EXPECT_STREQ(out, "12");
    EXPECT_EQ(visible(seen), "F;1;2;+^2^K1^5^7");
    free(out);
    _CP_str_free(id);
    _CP_str_free(body);
}

}  // namespace
