// String functions: substrings, assignment, concatenation, CHANGE, TRIM, INDEX, OCCURS, FOLD ...
#include "rt_fixture.h"
#include "runtime/strings.h"

using Strings = RtTest;

// _P_substr_ counts from 1 but treats a start of 0 as 1, so (0, 2) of "abcdef" gives "ab". A
// length running past the end is cut: from 2 for 10 in "abc" gives "bc". A start beyond the text
// and a zero or negative length give the empty string. _P_rsubstr_ counts the same way from the
// right end.
TEST_F(Strings, SubstringsFromTheLeftAndTheRight) {
    EXPECT_EQ(take_raw(_P_substr_(T("abcdef"), 0, 2)), "ab");
    EXPECT_EQ(take_raw(_P_substr_(T("abc"), 2, 10)), "bc");
    EXPECT_EQ(take_raw(_P_substr_(T("abc"), 4, 1)), "");
    EXPECT_EQ(take_raw(_P_substr_(T("abc"), 1, 0)), "");
    EXPECT_EQ(take_raw(_P_substr_(T("abc"), 1, -1)), "");
    EXPECT_EQ(take_raw(_P_rsubstr_(T("abc"), 5)), "abc");
    EXPECT_EQ(take_raw(_P_rsubstr_(T("abc"), 2)), "bc");
    EXPECT_EQ(take_raw(_P_rsubstr_(T("abc"), 0)), "");
    // V makes a variable's string, which the call must not consume. That is why v can be read
    // again after the substring is taken, and why the test has to free it.
    sdata_t* v = V("hello");
    EXPECT_EQ(take_raw(_P_substr_(v, 2, 3)), "ell");
    EXPECT_EQ(std::string(v->s, 5), "hello");  // a VAR operand is left alone
    str_free(&v);
}

TEST_F(Strings, SubstringAssignmentCopyingForm) {
    // A start past the end pads with blanks: "X" at 5 of "ab" fills positions 3 and 4. A negative
    // start puts the new text in front, then that many blanks, then what remains after removing
    // len characters from the beginning: start -2, length 3 on "abcdef" gives "XY", two blanks and
    // "def".
    struct { const char* s; const char* nw; int start, len; const char* want; } cases[] = {
        {"abcdef", "XY", 3, 2, "abXYef"},
        {"ab", "X", 5, 1, "ab  X"},
        {"abcdef", "XY", -2, 3, "XY  def"},
        {"abcdef", "XY", 3, -4, "abXYcdef"},   // negative length inserts
        {"abcdef", "XY", 0, 1, "XYbcdef"},     // start 0 counts as 1
        {"abc", "XY", -1, 5, "XY "},
        {"abcdef", "", 2, 4, "af"},
    };
    for (auto& c : cases)
        EXPECT_EQ(take_raw(_P_ovly_subs_(T(c.s), T(c.nw), c.start, c.len)), c.want) << c.s << " " << c.start;
}

TEST_F(Strings, SubstringAssignmentInPlaceKeepsOrDropsTheHint) {
    descr_t d{};
    _lets(&d, T(M("aa^bbbb^cc")));
    // Keeps the block's address, so that a later comparison can tell a change made in place from a
    // copy.
    sdata_t* blk = d.p;
    // Hint: attribute 2 begins at offset 3.
    blk->r = (int32_t)((2u << sd::HINT_SHIFT) | 3u);
    _P_let_subs(&d, T("XY"), 6, 2);  // changes bytes from offset 5 on: the hint stays
    EXPECT_EQ(std::string(d.p->s, d.p->l), M("aa^bbXY^cc"));
    EXPECT_EQ(d.p, blk);  // done in the variable's own block
    EXPECT_NE(d.p->r, 0);
    _P_let_subs(&d, T("Q"), 2, 1);   // the hinted attribute begins after the change
    EXPECT_EQ(std::string(d.p->s, d.p->l), M("aQ^bbXY^cc"));
    EXPECT_EQ(d.p->r, 0);            // attribute 2 (offset 3) is not below start 2
    // The hint was dropped by the last change, so it is set again by hand; attribute 2 still
    // begins at offset 3 of "aQ^bbXY^cc".
    d.p->r = (int32_t)((2u << sd::HINT_SHIFT) | 3u);
    // Position 4 is offset 3, exactly where the hint points. The bytes before it do not change, so
    // the attribute still begins there and the hint may stay, even though the text grows by one
    // byte.
    _P_let_subs(&d, T("ZZ"), 4, 1);  // the first changed byte is the attribute's first byte
    EXPECT_EQ(d.p->r, (int32_t)((2u << sd::HINT_SHIFT) | 3u));
    EXPECT_EQ(std::string(d.p->s, d.p->l), M("aQ^ZZbXY^cc"));
    // Growing past the capacity moves the text to a new block.
    _P_let_subs(&d, T(std::string(100, 'x')), 20, 0);
    // The text had 11 bytes. Inserting at position 20 first fills positions 12 to 19 with 8
    // blanks, then adds the 100 new bytes: 11 + 8 + 100 = 119.
    EXPECT_EQ(d.p->l, 119);
    EXPECT_EQ(std::string(d.p->s + 11, 8), "        ");
    EXPECT_EQ(d.f, df::V_STR);
    str_free(&d.p);
}

TEST_F(Strings, SubstringAssignmentOfANumberOrAStaticString) {
    descr_t d{};
    // A numeric variable is turned into its text first, so positions count digits: replacing 2
    // characters from position 2 of "12345" gives "1xx45", and the variable is a string
    // afterwards.
    _leti(&d, 12345);
    _P_let_subs(&d, T("xx"), 2, 2);
    EXPECT_EQ(std::string(d.p->s, d.p->l), "1xx45");
    EXPECT_EQ(d.f, df::V_STR);
    str_free(&d.p);
    descr_t e{};
    e.f = df::V_STR;
    // The descriptor points at the shared static "0". The assignment has to give the variable its
    // own block, because writing in place would change that constant for its other users.
    e.p = _str_zero;
    _P_let_subs(&e, T("ab"), -1, 0);
    EXPECT_EQ(std::string(e.p->s, e.p->l), "ab 0");
    EXPECT_EQ(std::string(_str_zero->s, 1), "0");
    str_free(&e.p);
}

TEST_F(Strings, ConcatenationTabulationAndAppend) {
    EXPECT_EQ(take_raw(_P_cat_(T("ab"), T("cd"))), "abcd");
    EXPECT_EQ(take_raw(_P_cat_(_str_null, _str_null)), "");
    // The first argument is the number of strings that follow.
    EXPECT_EQ(take_raw(_P_mcat_(3, T("a"), _str_am, T("bc"))), M("a^bc"));
    // Tab stops lie 18 columns apart. An empty left side is filled to 18, 20 characters are filled
    // to 36 with 16 blanks, and a text already on a stop moves a full 18 further.
    EXPECT_EQ(take_raw(_P_tab_(_str_null, T("b"))), std::string(18, ' ') + "b");
    EXPECT_EQ(take_raw(_P_tab_(T(std::string(20, 'a')), T("b"))), std::string(20, 'a') + std::string(16, ' ') + "b");
    EXPECT_EQ(take_raw(_P_tab_(T(std::string(18, 'a')), T(""))), std::string(18, 'a') + std::string(18, ' '));

    descr_t d{};
    _lets(&d, T("ab"));
    // A hint for attribute 1 at offset 0. Appending changes no byte ahead of it, so it must
    // survive the whole loop, including the moves to larger blocks if the text outgrows its own.
    d.p->r = (int32_t)((1u << sd::HINT_SHIFT) | 0u);
    for (int i = 0; i < 200; ++i) _P_let_cat(&d, T("c"));
    EXPECT_EQ(d.p->l, 202);
    EXPECT_EQ(d.p->r, (int32_t)(1u << sd::HINT_SHIFT));
    EXPECT_EQ(std::string(d.p->s, 3), "abc");
    str_free(&d.p);
    descr_t n{};
    _leti(&n, 7);
    _P_let_cat(&n, T("x"));
    EXPECT_EQ(std::string(n.p->s, n.p->l), "7x");
    str_free(&n.p);
}

TEST_F(Strings, ConcatenationBeyondTheLengthLimitIsFatal907) {
    // Headers only: the sum is checked before anything is copied.
    sdata_t* a = str_alloc(8, sd::VAR);
    sdata_t* b = str_alloc(8, sd::VAR);
    // 0x7fffff00 + 0x100 is 0x80000000, one more than a signed 32-bit length can hold. Neither
    // block has that much text, so copying before the check would read far outside them.
    a->l = 0x7fffff00;
    b->l = 0x100;
    // The statement runs in a child process, so its exit leaves a and b usable here. An exit
    // status keeps 8 bits, hence 907 & 0xff, which is 139.
    EXPECT_EXIT({ _P_cat_(a, b); }, ::testing::ExitedWithCode(907 & 0xff), "");
    EXPECT_EXIT({ _P_mcat_(2, a, b); }, ::testing::ExitedWithCode(907 & 0xff), "");
    // Repeating 0x40000000 bytes twice reaches the same 0x80000000.
    a->l = 0x40000000;
    EXPECT_EXIT({ _P_str_(a, 2); }, ::testing::ExitedWithCode(907 & 0xff), "");
    // The false lengths are taken back before the blocks are released, so that the headers again
    // agree with the 8 bytes allocated.
    a->l = b->l = 0;
    str_free(&a);
    str_free(&b);
}

TEST_F(Strings, Change) {
    // The last two arguments are how many occurrences to replace, 0 meaning no limit, and which
    // occurrence to begin with. In "aXbXc", (1, 1) changes the first X and (0, 2) skips it and
    // changes the second.
    EXPECT_EQ(take_raw(_P_swap_(T("aXbXc"), T("X"), T("YY"), 0, 1)), "aYYbYYc");
    EXPECT_EQ(take_raw(_P_swap_(T("aXbXc"), T("X"), T("YY"), 1, 1)), "aYYbXc");
    EXPECT_EQ(take_raw(_P_swap_(T("aXbXc"), T("X"), T("YY"), 0, 2)), "aXbYYc");
    EXPECT_EQ(take_raw(_P_swap_(T("abab"), T("ab"), T("X"), 0, 2)), "abX");
    // There is a single "ab", so beginning with the second occurrence changes nothing.
    EXPECT_EQ(take_raw(_P_swap_(T("xab"), T("ab"), T("Y"), 0, 2)), "xab");
    EXPECT_EQ(take_raw(_P_swap_(T("aaaa"), T("aa"), T("b"), 0, 1)), "bb");  // no overlap
    EXPECT_EQ(take_raw(_P_swap_(T("abc"), T(""), T("z"), 0, 1)), "abc");
    EXPECT_EQ(take_raw(_P_swap_(T("ab"), T("abc"), T("z"), 0, 1)), "ab");
    EXPECT_EQ(take_raw(_P_swap_(T("abc"), T("b"), T(""), 0, 1)), "ac");
    casing(false);
    EXPECT_EQ(take_raw(_P_swap_(T("aXbx"), T("x"), T("-"), 0, 1)), "a-b-");
}

TEST_F(Strings, Trim) {
    // Besides the blanks at both ends, inner runs of blanks shrink to one.
    EXPECT_EQ(take_raw(_P_trim_(T("  a  b  "))), "a b");
    EXPECT_EQ(take_raw(_P_trim_(T("    "))), "");
    sdata_t* v = V(" x  y ");
    EXPECT_EQ(take_raw(_P_trim_(v)), "x y");
    EXPECT_EQ(std::string(v->s, v->l), " x  y ");
    str_free(&v);
    // For "xxaxxbxx" and the character x: L and T strip one end, B both, and A removes every x. R
    // reduces each run to a single x, also at the ends, giving "xaxbx". An empty or unknown mode
    // acts as R, and a small letter works like the capital.
    struct { const char* mode; const char* want; } cases[] = {
        {"L", "axxbxx"}, {"T", "xxaxxb"}, {"B", "axxb"}, {"A", "ab"}, {"R", "xaxbx"}, {"", "xaxbx"},
        {"l", "axxbxx"}, {"Q", "xaxbx"},
    };
    for (auto& c : cases) EXPECT_EQ(take_raw(_P_etrim_(T("xxaxxbxx"), T("x"), T(c.mode))), c.want) << c.mode;
    EXPECT_EQ(take_raw(_P_etrim_(T("xxxx"), T("x"), T("T"))), "");
    // With no trim character given, blanks are trimmed.
    EXPECT_EQ(take_raw(_P_etrim_(T("  a  "), _str_null, T("B"))), "a");
    casing(false);
    EXPECT_EQ(take_raw(_P_etrim_(T("XxaX"), T("x"), T("A"))), "a");
}

TEST_F(Strings, IndexAndOccurs) {
    EXPECT_EQ(_P_index_(T("abcabc"), T("bc"), 2), 5);
    // Occurrences may overlap here, unlike in CHANGE: "aa" is found in "aaa" at 1 and again at 2.
    EXPECT_EQ(_P_index_(T("aaa"), T("aa"), 2), 2);
    // An empty search text is found at 1 whatever occurrence is asked for, while occurrence 0 of a
    // real text gives 0.
    EXPECT_EQ(_P_index_(T("abc"), T(""), 5), 1);
    EXPECT_EQ(_P_index_(T("abc"), T("b"), 0), 0);
    EXPECT_EQ(_P_index_(T("abcb"), T("b"), 2), 4);
    EXPECT_EQ(_P_index_(T("abc"), T("bd"), 1), 0);
    EXPECT_EQ(_P_index_(T("xyzzyabcab"), T("ab"), 2), 9);
    casing(false);
    EXPECT_EQ(_P_index_(T("xABcab"), T("ab"), 2), 5);

    // Works on runs of equal neighbours and keeps one element of a run that is at least as long as
    // the count. With 1 the later "a" stays, because "b" separates it from the first run; with 2 a
    // single "a" or "b" is dropped.
    EXPECT_EQ(take_raw(_P_occurs_(T(M("a]a]b]a")), 1)), M("a]b]a"));
    EXPECT_EQ(take_raw(_P_occurs_(T(M("a]a]b]b]b")), 2)), M("a]b"));
    EXPECT_EQ(take_raw(_P_occurs_(T(M("a]b")), 2)), "");
    EXPECT_EQ(take_raw(_P_occurs_(T(M("a^a]b")), 1)), M("a^b"));  // marks need not be the same byte
    sdata_t* v = V(M("x]x"));
    EXPECT_EQ(take_raw(_P_occurs_(v, 1)), "x");
    str_free(&v);
}

TEST_F(Strings, Fold) {
    // Breaks at the last blank that fits the width and drops that blank; a word longer than the
    // width is cut. A null delimiter stands for the value mark.
    EXPECT_EQ(take_raw(_P_fold_(T("the quick brown fox"), T("10"), _str_null)), M("the quick]brown fox"));
    EXPECT_EQ(take_raw(_P_fold_(T("abcdefghij"), T("4"), T("*"))), "abcd*efgh*ij");
    EXPECT_EQ(take_raw(_P_fold_(T("abcd efgh"), T("4"), T("*"))), "abcd*efgh");
    // The widths are used in turn and the last one repeats: 3 takes "ab" with its blank, then 2
    // gives "cd", "ef" and "gh".
    EXPECT_EQ(take_raw(_P_fold_(T("ab cdefgh"), T("3,2"), T("*"))), "ab*cd*ef*gh");
    // A width of 0 falls back to 25.
    EXPECT_EQ(take_raw(_P_fold_(T(std::string(30, 'a')), T("0"), T("*"))), std::string(25, 'a') + "*aaaaa");
    // A width list of any length: the 70th width still applies.
    std::string widths, text, want;
    // Sixty-nine widths of 1 take one x each. The 70th is 2 and takes the last x with the first y,
    // leaving one y over; if that width were lost, the pieces would end "x*y*y".
    for (int i = 0; i < 70; ++i) {
        widths += i == 69 ? "2," : "1,";
        text += "x";
        want += i < 69 ? "x*" : "";
    }
    text += "yy";
    want += "xy*y";
    EXPECT_EQ(take_raw(_P_fold_(T(text), T(widths), T("*"))), want);
}

TEST_F(Strings, SmallFunctions) {
    EXPECT_EQ(take_raw(_P_str_(T("ab"), 3)), "ababab");
    EXPECT_EQ(take_raw(_P_str_(T("x"), -1)), "");
    EXPECT_EQ(take_raw(_P_str_(T("x"), 4)), "xxxx");
    EXPECT_EQ(take_raw(_P_space_(3)), "   ");
    EXPECT_EQ(take_raw(_P_space_(-3)), "");
    EXPECT_EQ(take_raw(_P_char_(65)), "A");
    // The number is taken modulo 256, so -1 acts as 255 and 256 as 0. Code 255 gives an empty
    // string instead of a byte, and _P_seq_ mirrors this by answering 255 for an empty string.
    EXPECT_EQ(take_raw(_P_char_(-1)), "");
    EXPECT_EQ(take_raw(_P_char_(255)), "");
    EXPECT_EQ(take_raw(_P_char_(256)), std::string(1, '\0'));
    EXPECT_EQ(_P_seq_(T("")), 255);
    EXPECT_EQ(_P_seq_(T("\xC1")), 0xC1);
    EXPECT_EQ(_P_alpha_(T("abC")), 1);
    EXPECT_EQ(_P_alpha_(T("ab1")), 0);
    EXPECT_EQ(_P_alpha_(T("")), 0);
    // Empty text, a lone sign and a lone point count as numeric; a second point or a sign anywhere
    // but in front does not.
    struct { const char* s; int want; } nums[] = {{"+12.5", 1}, {"1-2", 0}, {"1.2.3", 0}, {"", 1},
                                                  {"-", 1},     {".", 1},   {"12a", 0},   {"--1", 0}};
    for (auto& c : nums) EXPECT_EQ(_P_num_(T(c.s)), c.want) << c.s;
    // _P_nls[2] is the decimal character _P_num_ accepts. Once it is a comma, "1,5" is a number
    // and "1.5" is not.
    _P_nls[2] = ',';
    EXPECT_EQ(_P_num_(T("1,5")), 1);
    EXPECT_EQ(_P_num_(T("1.5")), 0);
}

TEST_F(Strings, Quotes) {
    // _P_quote_ does not consume its operand, so the same s serves three calls and is freed by the
    // test.
    sdata_t* s = T("x'abc'y");
    EXPECT_EQ(take_raw(_P_quote_(s, '\'')), "abc");
    EXPECT_EQ(take_raw(_P_quote_(s, '"')), "");
    // The character must occur twice: one x, like the unclosed quote below, encloses nothing and
    // gives an empty string.
    EXPECT_EQ(take_raw(_P_quote_(s, 'x')), "");
    str_free(&s);
    s = T("x'abc");
    EXPECT_EQ(take_raw(_P_quote_(s, '\'')), "");
    EXPECT_EQ(take_raw(_P_quote_ma(s, '"')), "\"x'abc\"");
    str_free(&s);
    // A null string stays empty and is not turned into a pair of quotes.
    EXPECT_EQ(take_raw(_P_quote_ma(_str_null, '"')), "");
}
