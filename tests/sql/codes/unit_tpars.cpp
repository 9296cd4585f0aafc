// The table-driven recogniser: matchers of the token classes, sub-grammars and accepting records.
#include <gtest/gtest.h>

#include <cstring>

#include "sql/codes/tpars.h"

namespace {

// Builds small grammars out of STATE records and runs TPARS() on them, which returns 0 for a match
// and 1 for a failure. Options go in through the global _pflag, and the last match comes back in
// _pstpt, _pstcn and _pnum, so these must be read before the next call. The tests cover single
// token classes first, then sub-grammars, where the position has to be restored or advanced
// correctly, and finally the limit on nesting.
#define E(cls, flags, kw, next) {nullptr, (int)(cls) | (int)(flags), (const void*)(kw), next, nullptr, nullptr, 0}
#define END_OF_GRAMMAR {nullptr, TP_END, nullptr, nullptr, nullptr, nullptr, 0}

// One record of the given class, accepting: TPARS leaves the match at _pstpt/_pstcn.
static int match_one(int cls, const void* kw, const char* text) {
    STATE g[] = {E(cls, TP_ACCEPT | TP_LAST, kw, nullptr), END_OF_GRAMMAR};
    return TPARS(g, text);
}

class Tpars : public ::testing::Test {
protected:
    void SetUp() override {
        // The option flags are global and some tests set them, so they are cleared before each
        // test.
        _pflag = 0;
        _tpdeb = nullptr;
    }
};

TEST_F(Tpars, KeywordsMatchAsPrefixesAndInEitherCaseOnlyWithTheOption) {
    EXPECT_EQ(match_one(TP_KEYWORD, "IF", "IFX"), 0);
    EXPECT_EQ(_pstcn, 2);
    EXPECT_EQ(match_one(TP_KEYWORD, "THEN", "then"), 1);
    _pflag = TPF_UPPER_KEYWORDS;
    EXPECT_EQ(match_one(TP_KEYWORD, "THEN", "then"), 0);
    EXPECT_EQ(match_one(TP_KEYWORD, "THEN", "the"), 1);
}

TEST_F(Tpars, NumbersInTheirBases) {
    struct Case {
        const char* text;
        int64_t value;
        // Counts the characters consumed, prefix included: 017 is octal, 8 + 7 = 15, with length
        // 3, and 0x with no digits after it gives 0 with length 2.
        long length;
    } cases[] = {{"0x1F", 31, 4}, {"017", 15, 3}, {"0x ", 0, 2}, {"0", 0, 1}, {"1234;", 1234, 4}, {"0XfF", 255, 4}};
    for (const Case& c : cases) {
        ASSERT_EQ(match_one(TP_NUMBER, nullptr, c.text), 0) << c.text;
        EXPECT_EQ(_pnum, c.value) << c.text;
        EXPECT_EQ(_pstcn, c.length) << c.text;
    }
    EXPECT_EQ(match_one(TP_NUMBER, nullptr, "x1"), 1);
}

TEST_F(Tpars, CharacterClassesAndUpperCase) {
    EXPECT_EQ(match_one(TP_ALFA, nullptr, "g"), 0);
    EXPECT_EQ(match_one(TP_ALFA, nullptr, "1"), 1);
    EXPECT_EQ(match_one(TP_DIGIT, nullptr, "7"), 0);
    EXPECT_EQ(match_one(TP_EOS, nullptr, ""), 0);
    EXPECT_EQ(match_one(TP_EOS, nullptr, "\n"), 0);
    EXPECT_EQ(match_one(TP_EOS, nullptr, "a"), 1);
    EXPECT_EQ(match_one(TP_BLANK, nullptr, " \t x"), 0);
    EXPECT_EQ(_pstcn, 3);
    EXPECT_EQ(match_one(TP_STRING, nullptr, "ab1 c"), 0);
    EXPECT_EQ(_pstcn, 3);
    // With this option blanks belong to the string, so ab1 c matches as five characters and ends
    // at the semicolon.
    _pflag = TPF_BLANKS_IN_STRING;
    EXPECT_EQ(match_one(TP_STRING, nullptr, "ab1 c;"), 0);
    EXPECT_EQ(_pstcn, 5);
    EXPECT_EQ(match_one(TP_SYMBOL, "\xFD", "\xFD"), 0);
    EXPECT_EQ(match_one(TP_ANY, nullptr, ""), 1);
    EXPECT_EQ(ToUpper('q'), 'Q');
    EXPECT_EQ(ToUpper('1'), '1');
    // The distance between the cases varies above ASCII: 0x20 here, 0x50 for 0xE0 and 1 for 0xF1,
    // so no single offset would do.
    EXPECT_EQ(ToUpper(0xA0), 0x80);
    EXPECT_EQ(ToUpper(0xE0), 0x90);
    EXPECT_EQ(ToUpper(0xF1), 0xF0);
    EXPECT_EQ(TstChar[0x14], TC_BLANK);
}

// "AB" or "AC": a sub-grammar that fails after its first token puts the position back.
const STATE SubAB[] = {E(TP_KEYWORD, TP_LAST, "A", nullptr), E(TP_KEYWORD, TP_ACCEPT | TP_LAST, "B", nullptr),
                       END_OF_GRAMMAR};
// Records up to the one with TP_LAST are alternatives, tried in order; a match with no next state
// goes on after that record, here to the end-of-text check.
const STATE TopABorAC[] = {
    E(TP_SUB, 0, SubAB, nullptr),
    E(TP_KEYWORD, TP_LAST, "AC", nullptr),
    E(TP_EOS, TP_ACCEPT | TP_LAST, nullptr, nullptr),
    END_OF_GRAMMAR,
};

TEST_F(Tpars, FailedSubGrammarRestoresThePosition) {
    // SubAB takes the A and fails on C. Only from the restored start can the keyword AC match.
    EXPECT_EQ(TPARS(TopABorAC, "AC"), 0);
    EXPECT_EQ(TPARS(TopABorAC, "AB"), 0);
    EXPECT_EQ(TPARS(TopABorAC, "AD"), 1);
}

TEST_F(Tpars, AcceptingMatchCountsIntoTheSubGrammarLength) {
    const STATE g[] = {E(TP_SUB, TP_LAST, SubAB, nullptr), E(TP_KEYWORD, TP_ACCEPT | TP_LAST, "C", nullptr),
                       END_OF_GRAMMAR};
    const char* text = "ABC";
    EXPECT_EQ(TPARS(g, text), 0);
    // C is found at offset 2 only if the B that ended the sub-grammar was counted in its length.
    EXPECT_EQ(_pstpt, text + 2);
    EXPECT_EQ(_pstcn, 1);
}

// Deeply nested text fails instead of exhausting the stack.
const STATE Nest[] = {E(TP_SYMBOL, TP_LAST, "(", nullptr), E(TP_SUB, 0, Nest, nullptr),
                      E(TP_EMPTY, TP_LAST, nullptr, nullptr), E(TP_SYMBOL, TP_ACCEPT | TP_LAST, ")", nullptr),
                      END_OF_GRAMMAR};

TEST_F(Tpars, NestingIsBounded) {
    std::string ok = std::string(50, '(') + std::string(50, ')');
    EXPECT_EQ(TPARS(Nest, ok.c_str()), 0);
    // The text is balanced and fits the grammar, so only the depth limit can refuse it.
    std::string deep = std::string(100000, '(') + std::string(100000, ')');
    EXPECT_EQ(TPARS(Nest, deep.c_str()), 1);
}

}  // namespace
