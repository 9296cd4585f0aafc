// Correlative translation (A and IF to F) and evaluation of the result over items with values,
// subvalues and missing attributes.
#include <gtest/gtest.h>

#include "sql/correl_fixture.h"
#include "fakes/sql_cp_fake.h"
#include "sql/codes/pcodes.h"

namespace {

struct Golden {
    const char* correlative;
    const char* f;         // the translation
    // Attributes are parted by ^, values by ] and subvalues by \, so 1\2]3^10 has two values in
    // attribute 1, the first of them with two subvalues, and 10 in attribute 2.
    const char* item;      // with visible marks
    const char* result;    // the evaluation, with visible marks
};

// clang-format off
const Golden golden[] = {
    {"A;1+2",                 "F;1;2;+;",            "5^7",            "12"},
    {"A1+2",                  "F;1;2;+;",            "5^7",            "12"},
    {"A3;1-2",                "F;1;2;-;",            "5^7",            "-2"},
    {"A;1<2",                 "F;1;2;>;",            "5^7",            "1"},
    {"A;1>2",                 "F;1;2;<;",            "10^9",           "1"},
    {"A;1>2",                 "F;1;2;<;",            "A10^A9",         "0"},
    {"A;1>=2",                "F;1;2;=<;",           "7^7",            "1"},
    {"A;1>=2",                "F;1;2;=<;",           "6^7",            "0"},
    {"A;1<=2",                "F;1;2;=>;",           "6^7",            "1"},
    {"A;1#2",                 "F;1;2;#;",            "6^7",            "1"},
    {"A;1=2",                 "F;1;2;=;",            "abc^ABC",        "1"},
    {"A;1 AND 2 OR 3",        "F;1;2;&;3;!;",        "1^0^0",          "0"},
    {"A;1 AND 2 OR 3",        "F;1;2;&;3;!;",        "1^0^5",          "1"},
    {"a;1 and 2",             "F;1;2;&;",            "1^2",            "1"},
    {"A;S(5)",                "F;Q;5;S;",            "^^^^1]2\\3]4",   "10"},
    {"A;R(1,2)",              "F;1;2;R;",            "17^5",           "2"},
    {"A;5[1,3]",              "F;5;1;3;[];",         "2^^3^^HELLO",    "ELL"},
    {"A;5[\"2\",\"9\"]",      "F;5;\"2\";\"9\";[];", "^^^^HELLO",      "ELLO"},
    {"A;1:\"-\":2",           "F;1;\"-\";:;2;:;",    "AB^CD",          "AB-CD"},
    {"A;1+2*3",               "F;1;2;3;*;+;",        "1^2^3",          "7"},
    {"A;(1+2)*3",             "F;1;2;+;3;*;",        "1^2^3",          "9"},
    {"A;1/2",                 "F;1;2;/;",            "7^0",            "0"},
    {"A;1/2",                 "F;1;2;/;",            "7^2",            "3"},
    {"A;1+4",                 "F;1;4;+;",            "5^6",            "5"},
    {"A;0:\"/\":999",         "F;0;\"/\";:;999;:;",  "ab^c",           "ID1/4"},
    {"A;NV",                  "F;NV;",               "x",              "1"},
    {"A;1+2R",                "F;1;2R;+;",           "1]2]3^10",       "11]12]13"},
    {"A;1+2",                 "F;1;2;+;",            "1]2]3^10",       "11]2]3"},
    {"A;1+2",                 "F;1;2;+;",            "1\\2]3^10]20",   "11\\2]23"},
    {"A;1=2",                 "F;1;2;=;",            "a]b^a]c",        "1]0"},
    {"A;1(MCU)",              "F;1;(MCU);",          "ab]cd\\e",       "AB]CD\\E"},
    {"IF 1=1 THEN 2 ELSE 3",  "F;1;1;=;JF %4;2;J %5;~%4;3;~%5;X;", "a^b^c", "b"},
    {"if 1 = 2 then 2 else 3", "F;1;2;=;JF %4;2;J %5;~%4;3;~%5;X;", "a^b^c", "c"},
    {"IF 1 THEN \"Y\"",       "F;1;JF %4;\"Y\";~%4;X;", "1",            "Y"},
    {"IF 1 ELSE \"N\"",       "F;1;JT %4;\"N\";~%4;X;", "0",            "N"},
    {"IF 1 ELSE \"N\"",       "F;1;JT %4;\"N\";~%4;X;", "3",            ""},
    {"IF 1=\"1\" THEN IF 2=\"2\" THEN \"A\" ELSE \"B\" ELSE \"C\" END",
     "F;1;\"1\";=;JF %4;2;\"2\";=;JF %7;\"A\";J %8;~%7;\"B\";~%8;X;J %5;~%4;\"C\";~%5;X;", "1^2", "A"},
    {"IF 1=\"1\" THEN IF 2=\"2\" THEN \"A\" ELSE \"B\" ELSE \"C\" END",
     "F;1;\"1\";=;JF %4;2;\"2\";=;JF %7;\"A\";J %8;~%7;\"B\";~%8;X;J %5;~%4;\"C\";~%5;X;", "1^3", "B"},
    {"IF 1=\"1\" THEN IF 2=\"2\" THEN \"A\" ELSE \"B\" ELSE \"C\" END",
     "F;1;\"1\";=;JF %4;2;\"2\";=;JF %7;\"A\";J %8;~%7;\"B\";~%8;X;J %5;~%4;\"C\";~%5;X;", "2^2", "C"},
    {"IF 1>2 THEN 1[\"1\",\"2\"] ELSE S(2)",
     "F;1;2;<;JF %4;1;\"1\";\"2\";[];J %5;~%4;Q;2;S;~%5;X;", "1^4]5", "9"},
    {"IF 1>2 THEN 1[\"1\",\"2\"] ELSE S(2)",
     "F;1;2;<;JF %4;1;\"1\";\"2\";[];J %5;~%4;Q;2;S;~%5;X;", "HELLO^", "HE"},
};
// clang-format on

TEST_F(CorrelTest, GoldenTranslationsAndTheirValues) {
    PCodesInitialize();
    sql_fake::today = 21000;
    // Operands are pushed in source order and order comparisons are mirrored: 1>2 becomes 1;2;<,
    // which asks whether the top of the stack is less than the entry below it. Over 10^9 that is 9
    // < 10, hence 1.
    for (const Golden& g : golden) {
        // Nested IFs need distinct labels: in the nested rows the outer one uses %4 and %5, the
        // inner one %7 and %8.
        std::string f = translate(g.correlative);
        EXPECT_EQ(f, g.f) << g.correlative;
        // The text just produced is evaluated, not g.f. Without R a missing value counts as 0, so
        // 1+2 over 1]2]3^10 gives 11]2]3, while 2R repeats the 10 and gives 11]12]13.
        EXPECT_EQ(evaluate(f, g.item), g.result) << g.correlative << " over " << g.item;
        // The loop doesn't clear errorc, so a row that leaves it set can make later rows fail here
        // too.
        EXPECT_EQ(errorc, 0) << g.correlative;
    }
}

TEST_F(CorrelTest, OtherCodesComeBackUnchanged) {
    for (const char* code : {"F;1;2;+", "MD2", "G0*1", "TCUST;X;;2"}) EXPECT_EQ(translate(code), code);
}

TEST_F(CorrelTest, SyntaxErrorsGiveTheSharedEmptyString) {
    // Each text breaks off before its construct is complete, except the last, where a second
    // operand follows a finished expression.
    for (const char* bad : {"A;1+", "IF 1", "IF 1 THEN", "A;(1+2", "A;\"abc", "A;5[1,2", "A;S(1", "A;1 2"}) {
        EXPECT_EQ(translate(bad), "<failed>") << bad;
        // Must stop the test on null, because the next line builds a std::string from the pointer.
        ASSERT_NE(ErrorMessage, nullptr);
        // rfind with position 0 can match only at the start, so this is a prefix test and the
        // quoted text after it is left open.
        EXPECT_EQ(std::string(ErrorMessage).rfind("Syntax Error in :", 0), 0u) << bad;
    }
}

TEST_F(CorrelTest, TextsBeyondTheBuffersFailCleanly) {
    std::string longer = "A;1";
    while (longer.size() < 12000) longer += "+1";
    EXPECT_EQ(translate(longer), "<failed>");
    std::string name = "A;N(" + std::string(100, 'X') + ")";
    EXPECT_EQ(translate(name), "<failed>");
    // The parentheses balance, so only the size or depth of the text can make it fail.
    std::string deep = "A;" + std::string(5000, '(') + "1" + std::string(5000, ')');
    EXPECT_EQ(translate(deep), "<failed>");
    std::string ifs;
    // ELSE may be left out, so the final 2 completes all 250 nested IFs and the text is refused
    // for its size, not its grammar.
    for (int i = 0; i < 250; i++) ifs += "IF 1 THEN ";
    EXPECT_EQ(translate(ifs + "2"), "<failed>");
}

class NamedAttributes : public CorrelTest {
protected:
    int dict = -1;
    void SetUp() override {
        CorrelTest::SetUp();
        auto& d = sql_fake::files["CUST,dict"];
        // Attribute 2 holds the attribute number and attribute 8 the code, here 3 and A;2*3. An
        // empty attribute 8, as in QTY, means no code.
        d["TOTAL"] = marks("A^3^^^^^^A;2*3");
        d["PRICE"] = marks("A^4^^^^^^MD2");
        d["QTY"] = marks("A^5^^^^^^");
        d["FSUM"] = marks("A^9^^^^^^F;1;2;+");
        // The code names its own entry, so expanding it would never end without a limit.
        d["LOOP"] = marks("A^1^^^^^^A;N(LOOP)+1");
        d["OWN"] = marks("A^1^^^^^^A;1+1");
        CPSTR level = _CP_mkstr("dict"), name = _CP_mkstr("CUST");
        _CP_open(&dict, level, name);
        _CP_str_free(level);
        _CP_str_free(name);
    }
};

TEST_F(NamedAttributes, AreTranslatedInPlaceOrPushedWithTheirCode) {
    // An A or F code in the definition replaces the name, without its own F; prefix, and the
    // attribute number 3 is not used. Other codes are attached to the number, as in 4(MD2).
    EXPECT_EQ(translate("A;N(TOTAL)+1", dict), "F;2;3;*;1;+;");
    EXPECT_EQ(translate("A;N(PRICE)", dict), "F;4(MD2);");
    EXPECT_EQ(translate("A;N(QTY)", dict), "F;5();");
    EXPECT_EQ(translate("A;N(FSUM):\"x\"", dict), "F;1;2;+;\"x\";:;");
    EXPECT_EQ(translate("IF N(TOTAL) > 1 THEN N(TOTAL) ELSE 1", dict),
              "F;2;3;*;1;<;JF %4;2;3;*;J %5;~%4;1;~%5;X;");
    // Attribute 1 is empty: 4 * 5 + 0.
    EXPECT_EQ(evaluate(translate("A;N(TOTAL)+1", dict), "^4^5"), "20");
    EXPECT_EQ(evaluate(translate("A;N(QTY)", dict), "^^^^9"), "9");
}

TEST_F(NamedAttributes, MissingDefinitionsAndEndlessRecursionFail) {
    EXPECT_EQ(translate("A;N(NOPE)", dict), "<failed>");
    EXPECT_EQ(translate("A;N(LOOP)", dict), "<failed>");
    // The message quotes the text that was asked for, without A;, and not the definition's
    // N(LOOP)+1.
    EXPECT_STREQ(ErrorMessage, "Syntax Error in :N(LOOP)");
    CPSTR r = TranslateCorrelation(dict, "NOPE", _CP_str_null);
    // Compares pointers: failure returns the shared empty string itself, not a new empty one.
    EXPECT_EQ(r, _CP_str_null);
    EXPECT_STREQ(ErrorMessage, "Invalid Attribute:NOPE");
    EXPECT_EQ(take(TranslateCorrelation(dict, "OWN", _CP_str_null)), "F;1;1;+;");
}

}  // namespace
