// The SQL scanner over preprocessed text: tokens, literals, escapes, words and headings.
#include <cstring>
#include <string>
#include <vector>

#include "sql/parse/sqlparse.h"
#include "sql/parse/sqlscan.h"
#include "sql_gram.hpp"
#include "sql/sql_fixture.h"

// Token numbers (fixed: part of the parse tree's contract).
enum Tokens {
    // One-character tokens have no entry because the scanner returns them as their character code:
    // ',' comes back as ',' and "!" as 33.
    T_BINARY_LITERAL = 276, T_STRING = 283, T_DATE_LITERAL = 296, T_DISTINCT = 305, T_EXACT = 309,
    T_FROM = 317, T_FUNCTIONNAME = 319, T_APPROX = 268, T_OUTER_JOIN = 357, T_SELECT = 374, T_TS_LITERAL = 395,
    T_TIME_LITERAL = 396, T_UINT = 402, T_UINT_K = 403, T_NAME = 407, T_CNC = 261, T_NEQL = 259, T_LTEQ = 258,
    T_COUNT = 291, T_GRANT = 320,
};

// Drives yylex() without the grammar, so the fixture itself sets up and frees the globals that the
// scanner fills. The node bank, main_list and Title outlive a scan, which lets a test inspect them
// until the next scan() or TearDown() releases them.
class SqlScanner : public SqlTest {
protected:
    struct Tok {
        int tok;
        std::string text;  // leaf text, "" without a leaf
        int kind;          // leaf kind, -1 without a leaf
        bool operator==(const Tok& o) const { return tok == o.tok && text == o.text && kind == o.kind; }
    };
    // Scans a private copy, since StatementPreprocessor takes the pointer's address and may change
    // it. With preprocess false the scanner gets the text as written. Token texts are copied into
    // strings, so the result stays valid after release() has freed the leaves.
    std::vector<Tok> scan(const char* sql, bool preprocess = true) {
        release();
        char* text = STRDUP(sql);
        if (preprocess) StatementPreprocessor(&text);
        // Must precede the first yylex(), which makes leaves in the global bank. A full bank links
        // to a further one, so the member keeps the head of the chain for free_nodes().
        FirstSyntaxNodeBank = LastSyntaxNodeBank = bank = new_bank();
        inside = 0;
        MakeNames = 0;
        // With this flag at 0, put_var() returns null for an unqualified column name instead of
        // entering it in the level's list.
        PushColumnFlag = 1;
        current_list = previous_list = main_list = nullptr;
        sql_scan_begin(text);
        std::vector<Tok> out;
        int t;
        while ((t = yylex()) != 0) {
            Tok k{t, "", -1};
            // yylval.nval is read just for tokens that carry a leaf; for the rest it need not
            // belong to the current token.
            bool has_leaf = t == T_NAME || t == T_STRING || t == T_UINT || t == T_UINT_K || t == 404 ||
                            t == T_EXACT || t == T_APPROX || t == T_DATE_LITERAL || t == T_TIME_LITERAL ||
                            t == T_TS_LITERAL || t == T_BINARY_LITERAL || t == T_FUNCTIONNAME;
            if (has_leaf) {
                k.kind = yylval.nval->typ;
                k.text = yylval.nval->id ? yylval.nval->id : "";
                // Joins the function's number to its name, so one text comparison checks both, as
                // in "UCASE#43".
                if (t == T_FUNCTIONNAME) k.text += "#" + std::to_string(yylval.nval->number);
            }
            out.push_back(k);
        }
        sql_scan_end();
        free(text);
        return out;
    }
    // Also runs before the first scan, when bank is still null. Each pointer is nulled after its
    // memory is freed, because TearDown() calls this again after the last scan().
    void release() {
        free_nodes(bank);
        bank = nullptr;
        GlobalListOfListsDestructor(main_list);
        main_list = current_list = previous_list = nullptr;
        free(Title);
        Title = nullptr;
    }
    void TearDown() override {
        release();
        SqlTest::TearDown();
    }
    TSyntaxNodeBank* bank = nullptr;
};

TEST_F(SqlScanner, WordsKeepTheirCaseAndReservedWordsGiveTokens) {
    auto t = scan("select a,b from t");
    std::vector<Tok> want = {{T_SELECT, "", -1}, {T_NAME, "a", 4}, {',', "", -1},
                             {T_NAME, "b", 4},   {T_FROM, "", -1}, {T_NAME, "t", 4}};
    EXPECT_EQ(t, want);
    EXPECT_EQ(is_reswrd("SELECT"), T_SELECT);
    EXPECT_EQ(is_reswrd("select"), 0);  // upper case only
    EXPECT_EQ(is_reswrd("CHAR"), 281);
    EXPECT_EQ(is_reswrd("UNION"), 400);
    EXPECT_EQ(is_reswrd("NULL"), 347);
    EXPECT_EQ(is_reswrd("LONGVARBINARYX"), 0);
    EXPECT_EQ(is_reswrd("ABCDEFGHIJKLMNOPQ"), 0);
    int words = 0;
    // The sum over the table's entries counts the reserved words, so adding or removing a word
    // changes the total expected below.
    for (int n = 0; n < 14; n++) words += resndx[n].siz;
    EXPECT_EQ(words, 124);
}

// A value that fails the calendar or clock check is not an error but falls back by its notation:
// single quotes give T_STRING, double quotes T_NAME, and an escape T_NAME with the opening quote
// kept in the text. Leap years count: 2000-02-29 is a date, 2001-02-29 a string. Fractions of a
// second are dropped, so 12:30:45.123 leaves 12:30:45.
TEST_F(SqlScanner, DateTimeAndTimestampLiterals) {
    struct Row {
        const char* sql;
        Tok want;
    } rows[] = {
        {"'2001-12-31'", {T_DATE_LITERAL, "2001-12-31", 1}},
        {"'2001-13-01'", {T_STRING, "2001-13-01", 6}},
        {"'2001-12-32'", {T_STRING, "2001-12-32", 6}},
        {"'2001-02-31'", {T_STRING, "2001-02-31", 6}},  // February has no 31st
        {"'2001-04-31'", {T_STRING, "2001-04-31", 6}},
        {"'2000-02-29'", {T_DATE_LITERAL, "2000-02-29", 1}},
        {"'2001-02-29'", {T_STRING, "2001-02-29", 6}},
        {"\"2001-02-30\"", {T_NAME, "2001-02-30", 6}},
        {"{d '2001-13-01'}", {T_NAME, "'2001-13-01", 6}},
        {"{d '2001-11-30'}", {T_DATE_LITERAL, "2001-11-30", 1}},
        {"'12:30:45.123'", {T_TIME_LITERAL, "12:30:45", 7}},
        {"'24:00:00'", {T_STRING, "24:00:00", 6}},
        {"{t '23:00:01'}", {T_TIME_LITERAL, "23:00:01", 7}},
        {"{t '24:00:01'}", {T_NAME, "'24:00:01", 6}},
        {"'2001-12-31:12:30:45'", {T_TS_LITERAL, "2001-12-31:12:30:45", 12}},
        {"'2001-12-31 12:30:45.5'", {T_TS_LITERAL, "2001-12-31 12:30:45", 12}},
        {"{ts '2001-12-31 12:30:45'}", {T_TS_LITERAL, "2001-12-31 12:30:45", 12}},
        {"{ts '2001-11-31 12:30:45'}", {T_NAME, "'2001-11-31 12:30:45", 6}},
    };
    for (auto& r : rows) {
        auto t = scan(r.sql);
        // Stops the test before t[0] is read from an empty result.
        ASSERT_EQ(t.size(), 1u) << r.sql;
        EXPECT_EQ(t[0], r.want) << r.sql;
    }
}

TEST_F(SqlScanner, NumbersAndBinaryLiterals) {
    // An exponent needs a decimal point before it: "5E3" splits into the number 5 and the name E3,
    // while "5.E3" is one approximate number.
    EXPECT_EQ(scan("5E3"), (std::vector<Tok>{{T_UINT, "5", 3}, {T_NAME, "E3", 4}}));
    EXPECT_EQ(scan("5.E3"), (std::vector<Tok>{{T_APPROX, "5.E3", 3}}));
    EXPECT_EQ(scan(".5 5. 5.25"), (std::vector<Tok>{{T_EXACT, ".5", 3}, {T_EXACT, "5.", 3}, {T_EXACT, "5.25", 3}}));
    EXPECT_EQ(scan("1.5e3"), (std::vector<Tok>{{T_APPROX, "1.5e3", 3}}));
    // Bypasses the preprocessor to show that the scanner by itself takes a signed exponent as part
    // of the number.
    EXPECT_EQ(scan("1.5e-3", false), (std::vector<Tok>{{T_APPROX, "1.5e-3", 3}}));
    EXPECT_EQ(scan("0x1F"), (std::vector<Tok>{{T_BINARY_LITERAL, "0x1", 13}, {T_NAME, "F", 4}}));
    EXPECT_EQ(scan("%0101"), (std::vector<Tok>{{T_BINARY_LITERAL, "%0101", 0}}));
    // A byte the scanner cannot place is logged, never written to the standard output (the
    // client's reply pipe in the slave).
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Here % does not start a binary literal, so its byte, 0x25, is reported on standard error and
    // skipped, and scanning goes on with the 2.
    auto pct = scan("%2");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("0x25"), std::string::npos);
    EXPECT_EQ(pct, (std::vector<Tok>{{T_UINT, "2", 3}}));
    EXPECT_EQ(scan("100K 100k"), (std::vector<Tok>{{T_UINT_K, "100K", 3}, {T_UINT_K, "100k", 3}}));
    EXPECT_EQ(scan("7M")[0].tok, 404);
}

// The opening brace and its keyword give no token of their own, except that {oj gives
// T_OUTER_JOIN; the closing brace does come back. A known function yields T_FUNCTIONNAME with its
// number, an unknown one a plain T_NAME, both in upper case.
TEST_F(SqlScanner, OdbcEscapesOperatorsAndComments) {
    auto t = scan("{fn ucase(x)} {fn myfunc(x)} {oj a}");
    std::vector<Tok> want = {{T_FUNCTIONNAME, "UCASE#43", 10}, {'(', "", -1}, {T_NAME, "x", 4}, {')', "", -1},
                             {'}', "", -1}, {T_NAME, "MYFUNC", 4}, {'(', "", -1}, {T_NAME, "x", 4},
                             {')', "", -1}, {'}', "", -1}, {T_OUTER_JOIN, "", -1}, {T_NAME, "a", 4},
                             {'}', "", -1}};
    EXPECT_EQ(t, want);
    // The comment ends at the newline, so the "!" after it is still scanned.
    auto ops = scan("a||b <> c <= d -- a comment\n!");
    std::vector<Tok> want2 = {{T_NAME, "a", 4}, {T_CNC, "", -1},  {T_NAME, "b", 4}, {T_NEQL, "", -1},
                              {T_NAME, "c", 4}, {T_LTEQ, "", -1}, {T_NAME, "d", 4}, {33, "", -1}};
    EXPECT_EQ(ops, want2);
    EXPECT_TRUE(scan("-- only a comment").empty());
}

// The preprocessor replaces doubled quotes and certain 8-bit bytes with low control codes, and the
// leaf texts must show them restored. A doubled quote comes back as a single one.
TEST_F(SqlScanner, QuotesAndEightBitBytesComeBackUnchanged) {
    auto t = scan("'it''s' \"say \"\"hi\"\"\" caf\xE9 '\x80\xA7\xA2\x8A\xA0\xFF'");
    std::vector<Tok> want = {{T_STRING, "it's", 6},
                             {T_STRING, "say \"hi\"", 6},
                             {T_NAME, "caf\xE9", 4},
                             {T_STRING, "\x80\xA7\xA2\x8A\xA0\xFF", 6}};
    EXPECT_EQ(t, want);
    // Conversion works in place, so the buffer must be writable. The text can only shrink: the
    // pair \x03 and \x69 becomes the one byte \xE9, taking ten bytes to nine.
    char s[] = "\x01\x02\x03\x69\x04\x05\x06\x07\x08z";
    ConvertSpecialChars(s);
    EXPECT_STREQ(s, "'\"\xE9\x80\xA7\xA2\x8A\xA0z");
}

// A heading is rebuilt from the tokens: blanks and string quotes go, COUNT and DISTINCT are in
// upper case, and a DISTINCT directly after SELECT is left out.
TEST_F(SqlScanner, HeadingsOfSelectListItems) {
    scan("select count(distinct x) ");
    EXPECT_STREQ(Title, "COUNT(DISTINCT x)");
    scan("select distinct a||'b' ");
    EXPECT_STREQ(Title, "a||b");
}

TEST_F(SqlScanner, LevelsOpenAtTheFirstWordAndAtEverySelect) {
    scan("select a from t where b in (select c from u)");
    ASSERT_NE(main_list, nullptr);
    ASSERT_NE(main_list->next, nullptr);
    EXPECT_EQ(main_list->next->parent, main_list);
    EXPECT_EQ(main_list->next->next, nullptr);
    // Here select names a privilege; opening a level for it would leave a second entry in the
    // list.
    scan("grant select on t to u");
    ASSERT_NE(main_list, nullptr);
    EXPECT_EQ(main_list->next, nullptr);  // no level for the privilege word
}

TEST_F(SqlScanner, PreprocessorEndsWordsAndEncodes) {
    // A word gets a blank after it, even before punctuation or at the end, while a quoted literal
    // gets none. An unclosed literal passes through unchanged. Some expected strings are split in
    // two because a following letter such as c would be read as part of the hex escape.
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"select a,b from t", "select a ,b from t "},
        {"x_1#2+y", "x_1#2 +y "},
        {"'a b''c'", "'a b\x01" "c'"},
        {"\"a\"\"b\"", "\"a\x02" "b\""},
        {"a\xE9(", "a\x03i (" },
        {"\x80\xA7\xA2\x8A\xA0", "\x04\x05\x06\x07\x08 "},
        {"'open", "'open"},
    };
    for (auto& r : rows) {
        char* t = STRDUP(r.in);
        StatementPreprocessor(&t);
        EXPECT_STREQ(t, r.out) << r.in;
        free(t);
    }
}

// The worst case of the preprocessor: every byte an 8-bit byte that ends a word before the next.
TEST_F(SqlScanner, PreprocessorOutputFitsTheWorstCase) {
    // Builds 150 pairs of \xE9 and a comma, then a last \xE9: 301 bytes in all.
    std::string in;
    for (int i = 0; i < 300; i++) in += i % 2 ? "," : "\xE9";
    in += "\xE9";
    char* t = STRDUP(in.c_str());
    StatementPreprocessor(&t);
    // Each pair grows from two bytes to four (\x03, i, blank, comma), giving 600; the last \xE9
    // adds its two-byte code and a blank, 603 in total.
    EXPECT_EQ(strlen(t), (size_t)(300 / 2 * 4 + 2 + 1));
    free(t);
    // The shortest such input triples in length, from one byte to three, which a buffer sized at
    // twice the text would not hold with its terminator.
    t = STRDUP("\xE9");
    StatementPreprocessor(&t);
    EXPECT_STREQ(t, "\x03i ");
    free(t);
}
