// Support library: allocation, the error protocol, messages, comparisons and field helpers.
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/sql_fixture.h"

// Let a failing allocation return null under the address sanitizer, as the C library does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

using SqlSupport = SqlTest;

// The C library may answer a request for zero bytes with null, which callers would take for
// exhaustion. The wrappers must therefore return a block that can be freed. REALLOC of null acts
// as a plain allocation, and STRDUP passes null through.
TEST_F(SqlSupport, AllocationOfZeroBytesIsUsableAndRaisesNothing) {
    void* p = MALLOC(0);
    ASSERT_NE(p, nullptr);
    free(p);
    p = CALLOC(0, 8);
    ASSERT_NE(p, nullptr);
    free(p);
    p = REALLOC(nullptr, 16);
    ASSERT_NE(p, nullptr);
    free(p);
    EXPECT_EQ(errorc, 0);
    EXPECT_EQ(STRDUP(nullptr), nullptr);
}

TEST_F(SqlSupport, ExhaustionOutsideExecutionReturnsNullWithMessage100) {
    size_t huge = (size_t)1 << 62;
    EXPECT_EQ(MALLOC(huge), nullptr);
    EXPECT_EQ(errorc, 100);
    errorc = 0;
    // With a 64-bit size_t, 2^62 * 4 is 2^64 and wraps to 0. The wrapper must report this as
    // exhaustion and not treat it as a request for zero bytes.
    EXPECT_EQ(CALLOC(huge, 4), nullptr);
    EXPECT_EQ(errorc, 100);
}

// sql_fail records and returns, wherever it is called; only sql_raise and sql_leave jump, and the
// allocation wrappers never do, not even while a tree runs.
TEST_F(SqlSupport, FailReturnsAllocationNeverJumpsRaiseAndLeaveJump) {
    argerr = STRDUP("name");
    // Code 101 is recorded here as 3 and the pending argument is dropped, whereas 108 below is
    // recorded as it is.
    sql_fail(101);
    EXPECT_EQ(errorc, 3);
    EXPECT_EQ(argerr, nullptr);
    sql_fail(108);
    EXPECT_EQ(errorc, 108);

    // These locals change between setjmp and the jump back, so they must be volatile; otherwise
    // their values after the jump would be indeterminate.
    volatile int jumps = 0;
    volatile int step = 0;
    RunTimeActive = 1;
    // Control passes here three times: first with 0, then with 101 from sql_raise, then with 62
    // from sql_leave. step picks the block to run on each pass, and at 2 both blocks are skipped.
    const int got = setjmp(ErrorRecoveryPoint);
    if (got) jumps = jumps + 1;
    if (step == 0) {
        step = 1;
        errorc = 0;
        EXPECT_EQ(MALLOC((size_t)1 << 62), nullptr);
        EXPECT_EQ(errorc, 100);
        EXPECT_EQ(REALLOC(nullptr, (size_t)1 << 62), nullptr);
        sql_fail(108);
        EXPECT_EQ(errorc, 108);
        // Still zero jumps: the two failed allocations and sql_fail came back to their caller
        // although a run is active.
        EXPECT_EQ(jumps, 0);
        sql_raise(101);
    }
    if (step == 1) {
        EXPECT_EQ(got, 101);
        EXPECT_EQ(errorc, 101);
        // The jump has also ended the run and released what it held, so RunTimeActive must be set
        // again before the second part.
        EXPECT_EQ(RunTimeActive, 0);
        EXPECT_EQ(sql_fake::release_all_calls, 1);
        // a failure recorded with its argument leaves with both
        step = 2;
        RunTimeActive = 1;
        // sql_leave takes no code: it jumps with the one already in errorc, and the argument
        // survives the jump.
        errorc = 62;
        argerr = STRDUP("ITEM");
        sql_leave();
    }
    EXPECT_EQ(step, 2);
    EXPECT_EQ(got, 62);
    EXPECT_EQ(jumps, 2);
    EXPECT_STREQ(argerr, "ITEM");
    EXPECT_EQ(RunTimeActive, 0);
}

TEST_F(SqlSupport, MessagesNameTheItemAndCarryTheArgument) {
    // With no return code set, nothing is sent.
    cmd_complete_msg();
    EXPECT_TRUE(sql_fake::messages.empty());
    returnc = 503;
    argreturn = 12;
    cmd_complete_msg();
    errorc = 26;
    error_msg();
    errorc = 3;
    argerr = STRDUP("CUSTOMERS");
    error_msg();
    // error_msg uses up the argument and clears the pointer. The code is padded to three digits,
    // so 26 reads "SQL026", and the part after the bar stays empty without an argument.
    EXPECT_EQ(argerr, nullptr);
    ASSERT_EQ(sql_fake::messages.size(), 3u);
    EXPECT_EQ(sql_fake::messages[0], "SQL503|12");
    EXPECT_EQ(sql_fake::messages[1], "SQL026|");
    EXPECT_EQ(sql_fake::messages[2], "SQL003|CUSTOMERS");
}

TEST_F(SqlSupport, CaseInsensitiveComparisons) {
    EXPECT_LT(cistrcmp("abc", "ABD"), 0);
    EXPECT_EQ(cistrcmp("abc", "ABC"), 0);
    EXPECT_GT(cistrcmp("abcd", "ABC"), 0);
    // Null sorts below the empty text, and two nulls are equal.
    EXPECT_EQ(cistrcmp(nullptr, ""), -1);
    EXPECT_EQ(cistrcmp("", nullptr), 1);
    EXPECT_EQ(cistrcmp(nullptr, nullptr), 0);
    // 0xE9 is 233 unsigned and so above 'z' (122); as a signed char it would be negative and sort
    // below.
    EXPECT_GT(cistrcmp("\xE9", "z"), 0);  // bytes compare unsigned
    // The casing setting governs vcistrcmp alone; cistrcmp ignores case under either setting.
    sql_fake::casing = 1;
    EXPECT_NE(vcistrcmp("abc", "ABC"), 0);
    EXPECT_EQ(cistrcmp("abc", "ABC"), 0);
    sql_fake::casing = 0;
    EXPECT_EQ(vcistrcmp("abc", "ABC"), 0);
}

TEST_F(SqlSupport, StringHelpers) {
    char out[8];
    ConvertStringToUpperCase("aBc1", out);
    EXPECT_STREQ(out, "ABC1");
    // The test frees just the last s, so it relies on ConcatStrings consuming both arguments and
    // StringToPart the text it cuts. Positions count from 0, and a start past the end gives an
    // empty text.
    char* s = ConcatStrings(STRDUP("ab"), STRDUP("cd"));
    EXPECT_STREQ(s, "abcd");
    s = StringToPart(s, 1, 2);
    EXPECT_STREQ(s, "bc");
    s = StringToPart(s, 9, 2);
    EXPECT_STREQ(s, "");
    free(s);
    s = STRDUP("hello world");
    // The call replaces 5 characters from offset 6 and may move the text, hence the address of s.
    ReplaceString(&s, 6, 5, "there");
    EXPECT_STREQ(s, "hello there");
    free(s);
    s = StringOfChars('x', 3);
    EXPECT_STREQ(s, "xxx");
    free(s);
    s = LongToString(-42);
    EXPECT_STREQ(s, "-42");
    free(s);
    s = DoubleToString(0.1);
    EXPECT_STREQ(s, "0.1");
    free(s);
    s = BlockToString("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
}

// A number's text is the %.15lg form for every value, the whole numbers the fast path takes among
// them: signs, zero and minus zero, the ends of 15 digits and just past them, fractions.
TEST_F(SqlSupport, NumbersPrintAsTheFloatingFormatterPrintsThem) {
    // 999999999999999 still prints in full, while 1e15 needs 16 digits and turns into "1e+15".
    // Minus zero must keep its sign.
    const double cases[] = {0.0, -0.0, 1, -1, 7, 10, -10, 99, 100, 123456789, -987654321, 1e14, -1e14,
                            999999999999999.0, -999999999999999.0, 1e15, -1e15, 1234567890123456.0, 1e300,
                            0.5, -2.5, 0.1, 1e-7, 33.000000001, 4503599627370496.0};
    for (double x : cases) {
        char want[64];
        snprintf(want, sizeof want, "%.15lg", x);
        char* got = DoubleToString(x);
        EXPECT_STREQ(got, want) << x;
        free(got);
    }
}

TEST_F(SqlSupport, FieldExtraction) {
    const char* t = nullptr;
    int len = -1;
    // Fields count from 1, and the result tells how many are missing: field 3 of two gives 1, and
    // field 4 of a null text gives 4.
    EXPECT_EQ(ExtractField(&t, &len, "a,b", 3, ','), 1);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(t, "");
    EXPECT_EQ(ExtractField(&t, &len, "a,b", 2, ','), 0);
    // The field is a stretch of the source with no terminator of its own, so it must be read with
    // its length.
    EXPECT_EQ(std::string(t, len), "b");
    EXPECT_EQ(ExtractFields(&t, &len, "a,bb,c,d", 2, 2, ','), 0);
    EXPECT_EQ(std::string(t, len), "bb,c");
    EXPECT_EQ(ExtractField(&t, &len, nullptr, 4, ','), 4);

    int pos = 0, found = 0;
    // pos moves past the delimiter: "ab" ends at 2, so the next piece starts at 3. The last piece
    // returns 1 without setting found, and the call after it returns 0.
    EXPECT_EQ(ExtractNextToDelim(&t, &len, "ab;c", &pos, ';', &found), 1);
    EXPECT_EQ(std::string(t, len), "ab");
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(found, 1);
    found = 0;
    EXPECT_EQ(ExtractNextToDelim(&t, &len, "ab;c", &pos, ';', &found), 1);
    EXPECT_EQ(std::string(t, len), "c");
    EXPECT_EQ(found, 0);
    EXPECT_EQ(ExtractNextToDelim(&t, &len, "ab;c", &pos, ';', &found), 0);
    EXPECT_EQ(len, 0);
}

TEST_F(SqlSupport, ReplaceOneElementOfADelimitedText) {
    // Levels count from 1, so entry 0 of both arrays is a filler.
    const char delims[] = {0, ';', ','};
    char* s = nullptr;
    int c1[] = {0, 2, 3};
    // From a null text, element 2 at the ';' level and 3 at the ',' level need one ';' and two ','
    // before the value, giving ";,,x".
    Replace(&s, c1, delims, 2, "x");
    EXPECT_STREQ(s, ";,,x");
    int c2[] = {0, 1, 1};
    Replace(&s, c2, delims, 2, "a");
    EXPECT_STREQ(s, "a;,,x");
    int c3[] = {0, 2, 3};
    Replace(&s, c3, delims, 2, "yy");
    EXPECT_STREQ(s, "a;,,yy");
    // Index -1 appends a new element at its level, here after a further ';'.
    int c4[] = {0, -1, 1};
    Replace(&s, c4, delims, 2, "n");
    EXPECT_STREQ(s, "a;,,yy;n");
    free(s);
}

TEST_F(SqlSupport, RunTimeStringHelpers) {
    int v = 7;
    EXPECT_EQ(GetIntegerFromCPSTR(_CP_str_null, &v), 0);
    EXPECT_EQ(v, 0);
    CPSTR s = _CP_mkstr("12x");
    // Leading digits are enough, so "12x" gives 12. A text without any returns 1 and leaves the
    // output alone, while a null string counts as 0.
    EXPECT_EQ(GetIntegerFromCPSTR(s, &v), 0);
    EXPECT_EQ(v, 12);
    _CP_str_free(s);
    s = _CP_mkstr("x");
    v = 5;
    EXPECT_EQ(GetIntegerFromCPSTR(s, &v), 1);
    EXPECT_EQ(v, 5);
    _CP_str_full_free(&s);
    EXPECT_EQ(s, _CP_str_null);

    // Byte 0xFE separates the parts, which count from 1. A hex escape takes in any hex digits
    // after it, so a part starting with a to f would need a split literal.
    CPSTR item = _CP_mkstr("one\xFEtwo\xFEthree");
    char* a2 = ExtractCharFromCP(item, 2);
    EXPECT_STREQ(a2, "two");
    free(a2);
    _CP_str_free(item);
}

TEST_F(SqlSupport, TransactionCalls) {
    trans_lvl = 4;
    _pSQL_start_trans();
    trans_lvl = 2;
    _pSQL_start_trans();
    _pSQL_release_trans();
    EXPECT_EQ(_pSQL_commit(), 1);
    EXPECT_EQ(_pSQL_rollback(), 1);
    // The two starts show as two groups of three that differ in the last entry, "5,1" at level 4
    // and "5,0" at level 2. The release, the commit and the rollback follow in order.
    std::vector<std::string> want = {"1,0", "6,0", "5,1", "1,0", "6,0", "5,0", "6,1", "2,0", "3,0"};
    EXPECT_EQ(sql_fake::trans_calls, want);
    EXPECT_EQ(sql_fake::release_all_calls, 2);
}
