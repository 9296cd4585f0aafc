// Typed values: one table of cases per operation over the run-time types.
#include <cmath>
#include <cstring>
#include <string>

#include "sql/sql_fixture.h"

using SqlTypes = SqlTest;

// Clearing the double first defines all eight bytes, as AsInt fills just four. ConvertEveryPair
// compares whole values with memcmp and would otherwise read undefined bytes.
static TSingleValue I(int v) {
    TSingleValue r;
    r.AsDouble = 0;
    r.AsInt = v;
    return r;
}
static TSingleValue D(double v) {
    TSingleValue r;
    r.AsDouble = v;
    return r;
}
static TSingleValue S(const char* s) {
    TSingleValue r;
    r.AsDouble = 0;
    // The text is duplicated so that the value owns a heap block, which release and Clean can free
    // like a real one.
    r.AsCharPtr = s ? STRDUP(s) : nullptr;
    return r;
}
static TSingleValue Mu(const char* s) {
    TSingleValue r;
    r.AsDouble = 0;
    // A null text gives a null pointer, which is the null of this type, unlike an empty text,
    // which gives a real block.
    r.AsMulti = s ? NewMultiType(s, (int)strlen(s)) : nullptr;
    return r;
}
// The bytes are compared because the result must be the exact null pattern, and == follows the
// rules of floating-point numbers instead.
static bool is_null_double(double d) { return memcmp(&d, &SqlNull_Value, 8) == 0; }

// A sample non-null value of each type (owned values are made fresh).
static TSingleValue sample(int t) {
    // The values fit the results expected in ConvertEveryPair: 7 becomes 7.0 and "42" becomes 42.
    // IT_UNKNOWN and IT_NULL take the default.
    switch (t) {
    case IT_ARITH: return D(2.5);
    case IT_LSTRING: case IT_RSTRING: return S("ab");
    case IT_BINARY: case IT_DATE: case IT_INTEGER: case IT_TIME: return I(7);
    case IT_MULTITYPE: return Mu("42");
    case IT_TIMESTAMP: return S("1*3661");
    case IT_LONGVARBINARY: {
        TSingleValue v;
        v.AsCharPtr = (char*)malloc(6);
        // The six bytes are the digit 3, a zero byte, xyz and the terminator. The zero byte in the
        // middle catches a copy that stops at the end of the text.
        memcpy(v.AsCharPtr, "3\0xyz", 6);
        return v;
    }
    default: return I(0);
    }
}
static void release(int t, TSingleValue v) {
    // The blocks are freed directly rather than through the Clean table, which is itself under
    // test. The remaining types hold plain numbers and own nothing.
    if (t == IT_LSTRING || t == IT_RSTRING || t == IT_TIMESTAMP || t == IT_LONGVARBINARY) free(v.AsCharPtr);
    if (t == IT_MULTITYPE) free(v.AsMulti);
}

TEST_F(SqlTypes, NullZeroAndNullTestPerType) {
    // expected message of SqlNull, Zero, IsSqlNull per type (0: the operation applies)
    const int sqlnull[12] = {107, 0, 0, 0, 108, 0, 108, 0, 0, 0, 0, 0};
    // The arrays are indexed by type number. Type 0 answers 107, other types without the operation
    // 108, and 0 means that it works.
    const int zero[12] = {107, 0, 0, 0, 108, 108, 108, 0, 108, 108, 108, 108};
    const int isnull[12] = {107, 0, 0, 0, 108, 0, 0, 0, 0, 0, 0, 0};
    for (int t = 0; t < IT_TYPES; t++) {
        errorc = 0;
        TSingleValue n = SqlNull[t]();
        EXPECT_EQ(errorc, sqlnull[t]) << "SqlNull " << t;
        // A refused SqlNull gives no value worth testing, so the null test is skipped for those
        // types.
        if (!sqlnull[t]) {
            errorc = 0;
            EXPECT_EQ(IsSqlNull[t](n), 1) << "null of " << t;
        }
        errorc = 0;
        TSingleValue z = Zero[t]();
        EXPECT_EQ(errorc, zero[t]) << "Zero " << t;
        if (!zero[t]) {
            EXPECT_EQ(IsSqlNull[t](z), 0) << "zero of " << t;
            // A zero may own memory, as the multitype does, so it goes through Clean.
            Clean[t](z);
        }
        errorc = 0;
        TSingleValue v = sample(t);
        int r = IsSqlNull[t](v);
        EXPECT_EQ(errorc, isnull[t]) << "IsSqlNull " << t;
        if (!isnull[t]) {
            // The IT_NULL sample is the number 0, yet it counts as null: for this type the type
            // decides, not the content.
            EXPECT_EQ(r, t == IT_NULL ? 1 : 0) << t;
        }
        release(t, v);
    }
    EXPECT_EQ(SqlNull[IT_DATE]().AsInt, 2147483647);
    EXPECT_TRUE(is_null_double(SqlNull[IT_ARITH]().AsDouble));
    TSingleValue zm = Zero[IT_MULTITYPE]();
    // 7 is 1 + 2 + 4, so the zero multitype starts with its text and both numbers marked as
    // present. One made from a text starts with 1 and has its numbers read later.
    EXPECT_EQ(zm.AsMulti->Flags, 7);
    Clean[IT_MULTITYPE](zm);
}

TEST_F(SqlTypes, ValuesFromItemTexts) {
    // The last argument is a divisor: 1234 / 100 gives 12.34. Both 0 and 1 leave the number as it
    // is.
    TSingleValue v = ConvertTESKTo[IT_ARITH]("1234", 4, NULLABLE, 100);
    EXPECT_DOUBLE_EQ(v.AsDouble, 12.34);
    // An empty text is null when the column is NULLABLE and zero when it is NOTNULL; dates, times
    // and texts follow the same rule below.
    EXPECT_TRUE(is_null_double(ConvertTESKTo[IT_ARITH]("", 0, NULLABLE, 1).AsDouble));
    EXPECT_EQ(ConvertTESKTo[IT_ARITH]("", 0, NOTNULL, 1).AsDouble, 0.0);
    EXPECT_EQ(ConvertTESKTo[IT_ARITH]("12", 1, NOTNULL, 0).AsDouble, 1.0);  // only length bytes are read
    // A text that does not start with a number records 109.
    ConvertTESKTo[IT_ARITH]("abc", 3, NOTNULL, 1);
    EXPECT_EQ(errorc, 109);
    errorc = 0;
    EXPECT_EQ(ConvertTESKTo[IT_DATE]("", 0, NULLABLE, 0).AsInt, 2147483647);
    EXPECT_EQ(ConvertTESKTo[IT_TIME]("", 0, NOTNULL, 0).AsInt, 0);
    EXPECT_EQ(ConvertTESKTo[IT_DATE]("-5", 2, NOTNULL, 0).AsInt, -5);
    ConvertTESKTo[IT_DATE]("x", 1, NOTNULL, 0);
    EXPECT_EQ(errorc, 109);
    errorc = 0;
    EXPECT_EQ(ConvertTESKTo[IT_LSTRING]("", 0, NULLABLE, 0).AsCharPtr, nullptr);
    TSingleValue e = ConvertTESKTo[IT_LSTRING]("", 0, NOTNULL, 0);
    EXPECT_STREQ(e.AsCharPtr, "");
    free(e.AsCharPtr);
    // Three of the six characters are taken, and the copy gets its own terminator.
    TSingleValue s = ConvertTESKTo[IT_RSTRING]("abcdef", 3, NULLABLE, 0);
    EXPECT_STREQ(s.AsCharPtr, "abc");
    free(s.AsCharPtr);
    TSingleValue m = ConvertTESKTo[IT_MULTITYPE]("x1", 2, NULLABLE, 0);
    EXPECT_STREQ(m.AsMulti->AsChar, "x1");
    EXPECT_EQ(m.AsMulti->Flags, 1);
    // The text starts 17 bytes into the block, right behind the header. Both are one allocation,
    // so one free releases them, and code that builds such a block must keep to this offset.
    EXPECT_EQ((char*)m.AsMulti->AsChar - (char*)m.AsMulti, 17);
    free(m.AsMulti);
    EXPECT_EQ(ConvertTESKTo[IT_MULTITYPE]("", 0, NULLABLE, 0).AsMulti, nullptr);
    for (int t : {IT_UNKNOWN, IT_BINARY, IT_INTEGER, IT_NULL}) {
        errorc = 0;
        ConvertTESKTo[t]("1", 1, NOTNULL, 0);
        // These types cannot be made from an item text at all and refuse even a valid "1".
        EXPECT_EQ(errorc, t == IT_UNKNOWN ? 107 : 108) << t;
    }
}

struct CompareCase {
    int type;
    TSingleValue (*a)();
    TSingleValue (*b)();
    int want;
};

// Every item text gives the number strtod reads from it: whole numbers (the short way), signs,
// fractions, blanks and trailing text alike.
TEST_F(SqlTypes, NumbersOfItemTextsAsStrtodReadsThem) {
    // The texts of 15 and 16 digits lie on both sides of the short way. A whole number of 15
    // digits is below 2^53 and therefore exact as a double.
    for (const char* t : {"0", "-0", "+7", "-42", "123456789012345", "-999999999999999", "1234567890123456",
                          "99999999999999999999", " 5", "5 ", "1.5", "-.25", "12abc", "1e3", "007"}) {
        errorc = 0;
        double got = ConvertTESKTo[IT_ARITH](t, (int)strlen(t), NOTNULL, 0).AsDouble;
        EXPECT_EQ(errorc, 0) << t;
        double want = strtod(t, nullptr);
        // The bytes are compared because == takes -0 and 0 for equal, and "-0" must keep its sign.
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << t << ": " << got << " for " << want;
    }
    // A sign without digits is no number, and neither is a text that starts with a letter.
    for (const char* t : {"-", "+", "x1"}) {
        errorc = 0;
        ConvertTESKTo[IT_ARITH](t, (int)strlen(t), NOTNULL, 0);
        EXPECT_EQ(errorc, 109) << t;
    }
    errorc = 0;
}

TEST_F(SqlTypes, CompareTable) {
    // -2: the comparison is refused (message in msg)
    struct Row {
        int t;
        TSingleValue a, b;
        int want;
    };
    // Null sorts below everything, even -1e300, and equals itself. IT_RSTRING puts "9" before
    // "10", where plain character order would do the reverse. INT_MIN against INT_MAX catches a
    // comparison by subtraction: the difference wraps to 1 and has the wrong sign. Timestamps go
    // by day first, so "10*5" is later than "9*86000"; then by seconds as numbers, where a missing
    // part equals 0.
    Row rows[] = {
        {IT_ARITH, D(1), D(2), -1},
        {IT_ARITH, D(SqlNull_Value), D(-1e300), -1},
        {IT_ARITH, D(SqlNull_Value), D(SqlNull_Value), 0},
        {IT_ARITH, D(3), D(SqlNull_Value), 1},
        {IT_LSTRING, S("abc"), S("ABD"), -1},
        {IT_LSTRING, S("b"), S("abc"), 1},
        {IT_LSTRING, S(nullptr), S("a"), -1},
        {IT_LSTRING, S(nullptr), S(nullptr), 0},
        {IT_RSTRING, S("9"), S("10"), -1},
        {IT_RSTRING, S("b"), S("A"), 1},
        {IT_RSTRING, S(nullptr), S("1"), -1},
        {IT_RSTRING, S("1"), S(nullptr), 1},
        {IT_RSTRING, S(nullptr), S(nullptr), 0},
        {IT_BINARY, I(-1), I(1), -1},
        {IT_DATE, I(5), I(5), 0},
        {IT_INTEGER, I(INT_MIN), I(INT_MAX), -1},
        {IT_TIME, I(60), I(59), 1},
        {IT_TIMESTAMP, S("10*5"), S("9*86000"), 1},
        {IT_TIMESTAMP, S("10"), S("10*0"), 0},
        {IT_TIMESTAMP, S("10*4"), S("10*40"), -1},
        {IT_TIMESTAMP, S(nullptr), S("1"), -1},
        {IT_TIMESTAMP, S(nullptr), S(nullptr), 0},
    };
    for (auto& r : rows) {
        errorc = 0;
        // The expected values are exactly -1, 0 and 1, so a comparison may not return a raw
        // difference.
        EXPECT_EQ(Compare[r.t](r.a, r.b), r.want) << "type " << r.t;
        EXPECT_EQ(errorc, 0);
        release(r.t, r.a);
        release(r.t, r.b);
    }
    TSingleValue m1 = Mu("abc"), m2 = Mu("ABC"), mn;
    mn.AsMulti = nullptr;
    // Multitypes are tested apart from the table because their result depends on the casing
    // setting: "abc" equals "ABC" until it is switched on below.
    EXPECT_EQ(Compare[IT_MULTITYPE](m1, m2), 0);
    EXPECT_EQ(Compare[IT_MULTITYPE](mn, m2), -1);
    EXPECT_EQ(Compare[IT_MULTITYPE](m1, mn), 1);
    EXPECT_EQ(Compare[IT_MULTITYPE](mn, mn), 0);
    sql_fake::casing = 1;
    EXPECT_NE(Compare[IT_MULTITYPE](m1, m2), 0);
    free(m1.AsMulti);
    free(m2.AsMulti);
    for (int t : {IT_UNKNOWN, IT_NULL, IT_LONGVARBINARY}) {
        // The result of a refused comparison has no meaning, so the test looks at the message
        // alone.
        errorc = 0;
        Compare[t](I(0), I(0));
        EXPECT_EQ(errorc, t == IT_UNKNOWN ? 107 : 108) << t;
    }
}

TEST_F(SqlTypes, ArithmeticTables) {
    // message expected of each operation per type: Add, Subtract, Multiply, Divide, Negate
    const int add[12] = {107, 0, 108, 108, 0, 0, 0, 108, 108, 0, 108, 108};
    // Multiply, Divide and Negate work on IT_ARITH and IT_INTEGER alone. Dates, times and binaries
    // can be added and subtracted but not multiplied, which is why two arrays serve the five
    // tables.
    const int mul[12] = {107, 0, 108, 108, 108, 108, 0, 108, 108, 108, 108, 108};
    for (int t = 0; t < IT_TYPES; t++) {
        // Zero operands suit every type here, since a refused operation has no need to look at
        // them. Dividing the integer 0 by 0 must give no message either; it yields null.
        TSingleValue a = I(0), b = I(0);
        struct {
            TBinaryFunc* table;
            const int* msg;
        } ops[] = {{Add, add}, {Subtract, add}, {Multiply, mul}, {Divide, mul}};
        for (auto& op : ops) {
            errorc = 0;
            op.table[t](a, b);
            EXPECT_EQ(errorc, op.msg[t]) << "type " << t;
        }
        errorc = 0;
        Negate[t](a);
        EXPECT_EQ(errorc, mul[t]) << "negate type " << t;
    }
    // numbers
    EXPECT_EQ(Add[IT_ARITH](D(1.5), D(2)).AsDouble, 3.5);
    EXPECT_EQ(Subtract[IT_ARITH](D(1.5), D(2)).AsDouble, -0.5);
    EXPECT_EQ(Multiply[IT_ARITH](D(1.5), D(2)).AsDouble, 3.0);
    EXPECT_EQ(Divide[IT_ARITH](D(3), D(2)).AsDouble, 1.5);
    // Division by zero and overflow of doubles give infinity, not null and not a message.
    EXPECT_TRUE(std::isinf(Divide[IT_ARITH](D(1), D(0)).AsDouble));
    EXPECT_TRUE(std::isinf(Multiply[IT_ARITH](D(1e300), D(1e300)).AsDouble));
    EXPECT_EQ(Negate[IT_ARITH](D(2)).AsDouble, -2.0);
    // a null operand gives the null result, also through negation
    for (TBinaryFunc f : {Add[IT_ARITH], Subtract[IT_ARITH], Multiply[IT_ARITH], Divide[IT_ARITH]}) {
        // Null is tried on both sides, because a check of one operand alone would pass half of
        // these cases.
        EXPECT_TRUE(is_null_double(f(D(SqlNull_Value), D(1)).AsDouble));
        EXPECT_TRUE(is_null_double(f(D(1), D(SqlNull_Value)).AsDouble));
    }
    EXPECT_TRUE(is_null_double(Negate[IT_ARITH](D(SqlNull_Value)).AsDouble));
    // integers: 32-bit wrap on overflow, division by zero gives null and never traps
    EXPECT_EQ(Add[IT_INTEGER](I(2), I(3)).AsInt, 5);
    EXPECT_EQ(Add[IT_DATE](I(10), I(-3)).AsInt, 7);
    EXPECT_EQ(Subtract[IT_TIME](I(10), I(3)).AsInt, 7);
    // The operand starts at INT_MAX - 1 because INT_MAX is itself the null that SqlNull gives for
    // a date. Signed overflow is undefined in C++, so the wrap must be made in unsigned arithmetic
    // or a wider type.
    EXPECT_EQ(Add[IT_INTEGER](I(INT_MAX - 1), I(2)).AsInt, INT_MIN);
    EXPECT_EQ(Subtract[IT_INTEGER](I(INT_MIN), I(1)).AsInt, INT_MAX);
    // The product is 2^32, whose low 32 bits are 0.
    EXPECT_EQ(Multiply[IT_INTEGER](I(65536), I(65536)).AsInt, 0);
    EXPECT_EQ(Multiply[IT_INTEGER](I(-4), I(5)).AsInt, -20);
    // The quotient -3.5 is cut towards zero to -3, not rounded down to -4.
    EXPECT_EQ(Divide[IT_INTEGER](I(-7), I(2)).AsInt, -3);
    EXPECT_EQ(Divide[IT_INTEGER](I(7), I(0)).AsInt, SqlNull_Int_Value);
    // The true quotient 2147483648 is one more than an int can hold, and the processor's division
    // may trap on it. The case therefore needs a check of its own besides the one for zero.
    EXPECT_EQ(Divide[IT_INTEGER](I(INT_MIN), I(-1)).AsInt, INT_MIN);
    EXPECT_EQ(Negate[IT_INTEGER](I(INT_MIN)).AsInt, INT_MIN);
    EXPECT_EQ(Negate[IT_INTEGER](I(5)).AsInt, -5);
    // Null must be recognised before the addition, or adding 1 would turn it into an ordinary
    // number.
    EXPECT_EQ(Add[IT_INTEGER](I(SqlNull_Int_Value), I(1)).AsInt, SqlNull_Int_Value);
    EXPECT_EQ(Divide[IT_INTEGER](I(1), I(SqlNull_Int_Value)).AsInt, SqlNull_Int_Value);
    EXPECT_EQ(Negate[IT_INTEGER](I(SqlNull_Int_Value)).AsInt, SqlNull_Int_Value);
}

TEST_F(SqlTypes, CopyAndClean) {
    for (int t = 1; t < IT_TYPES; t++) {
        // Copying an IT_NULL value is refused with 108, which is checked at the end of the test.
        if (t == IT_NULL) continue;
        TSingleValue v = sample(t);
        errorc = 0;
        TSingleValue c = Copy[t](v);
        EXPECT_EQ(errorc, 0) << t;
        if (t == IT_LONGVARBINARY) {
            // Compare refuses this type, so the bytes are compared directly, past the zero byte in
            // the middle. The pointers must differ, as the copy is a block of its own.
            EXPECT_NE(c.AsCharPtr, v.AsCharPtr);
            EXPECT_EQ(memcmp(c.AsCharPtr, "3\0xyz", 5), 0);
        } else {
            EXPECT_EQ(Compare[t](v, c), 0) << t;
        }
        // Both values are cleaned. If the copy shared its block with the source, the second call
        // would free it twice.
        Clean[t](c);
        Clean[t](v);
        EXPECT_EQ(errorc, 0) << t;
    }
    TSingleValue n;
    n.AsCharPtr = nullptr;
    // The null of the pointer types is copied as null and needs no block.
    EXPECT_EQ(Copy[IT_LSTRING](n).AsCharPtr, nullptr);
    EXPECT_EQ(Copy[IT_MULTITYPE](n).AsMulti, nullptr);
    EXPECT_EQ(Copy[IT_LONGVARBINARY](n).AsCharPtr, nullptr);
    Copy[IT_NULL](n);
    EXPECT_EQ(errorc, 108);
}

// Convert[target][source]: the function each cell holds, as a letter: R returns the cell as is,
// X refuses (113), D multitype to double, I multitype to int, S multitype to text, i int to
// double, n null to double, N null to int, M null to multitype.
static const char* const convert_table[12] = {
    // source: U A L R B D I M N T S V
    "XXXXXXXXXXXX",  // UNKNOWN
    "XRXXXiiDnXXX",  // ARITH
    "XXRRXXXSRXXR",  // LSTRING
    "XXRRXXXSRXXX",  // RSTRING
    "XXXXXXXXXXXX",  // BINARY
    "XXXXXRXINXXX",  // DATE
    "XXXXXXRINXXX",  // INTEGER
    "XXXXXXXRMXXX",  // MULTITYPE
    "RRRRRRRRRRRR",  // NULL
    "XXXXXXXINRXX",  // TIME
    "XXXXXXXSMXRX",  // TIMESTAMP
    "XXXXXXXXXXXR",  // LONGVARBINARY
};

TEST_F(SqlTypes, ConvertEveryPair) {
    for (int to = 0; to < IT_TYPES; to++) {
        for (int from = 0; from < IT_TYPES; from++) {
            // The letter in the row of the target and the column of the source names the expected
            // behaviour; the two nested loops cover the whole table.
            char want = convert_table[to][from];
            TSingleValue v = sample(from);
            errorc = 0;
            TSingleValue r = Convert[to][from](v);
            SCOPED_TRACE(testing::Message() << "to " << to << " from " << from);
            switch (want) {
            case 'X': EXPECT_EQ(errorc, 113); break;
            // All eight bytes must match, so for pointer types the result is the very same block
            // as the source.
            case 'R': EXPECT_EQ(errorc, 0); EXPECT_EQ(memcmp(&r, &v, 8), 0); break;
            case 'i': EXPECT_EQ(r.AsDouble, 7.0); break;
            case 'D': EXPECT_EQ(r.AsDouble, 42.0); break;
            case 'I': EXPECT_EQ(r.AsInt, 42); break;
            case 'S': EXPECT_STREQ(r.AsCharPtr, "42"); break;
            case 'n': EXPECT_TRUE(is_null_double(r.AsDouble)); break;
            case 'N': EXPECT_EQ(r.AsInt, SqlNull_Int_Value); break;
            case 'M': EXPECT_EQ(r.AsMulti, nullptr); break;
            }
            // A conversion that applies must also leave no message, whatever value it gave.
            if (want != 'X') {
                EXPECT_EQ(errorc, 0);
            }
            // The source alone is released, and after the checks: an R result points to the same
            // block, so freeing r too would free it twice.
            release(from, v);
        }
    }
}

TEST_F(SqlTypes, MultitypeReadsItsTextOnceAndTreatsEmptyTextApart) {
    TSingleValue e = Mu("");
    // An empty text is null as a double but 0 as an integer. The two conversions together bring
    // Flags to 7.
    EXPECT_TRUE(is_null_double(Convert[IT_ARITH][IT_MULTITYPE](e).AsDouble));
    EXPECT_EQ(Convert[IT_INTEGER][IT_MULTITYPE](e).AsInt, 0);
    EXPECT_EQ(e.AsMulti->Flags, 7);
    free(e.AsMulti);
    TSingleValue m = Mu("12.5");
    EXPECT_EQ(Convert[IT_ARITH][IT_MULTITYPE](m).AsDouble, 12.5);
    // The integer is 12.5 cut to 12.
    EXPECT_EQ(Convert[IT_INTEGER][IT_MULTITYPE](m).AsInt, 12);
    m.AsMulti->AsChar[0] = '9';  // cached values are used from now on
    // The text now reads "92.5", yet the number is still 12.5. Code that changes the text of a
    // multitype must therefore also reset its flags.
    EXPECT_EQ(Convert[IT_ARITH][IT_MULTITYPE](m).AsDouble, 12.5);
    free(m.AsMulti);
    TSingleValue bad = Mu("abc");
    // A text that is no number records 109, and the second conversion records it again, so the
    // first failure is not kept as a valid number.
    Convert[IT_DATE][IT_MULTITYPE](bad);
    EXPECT_EQ(errorc, 109);
    errorc = 0;
    Convert[IT_ARITH][IT_MULTITYPE](bad);
    EXPECT_EQ(errorc, 109);
    free(bad.AsMulti);
    TSingleValue n;
    n.AsMulti = nullptr;
    // A null multitype becomes the integer null, without a message.
    EXPECT_EQ(Convert[IT_TIME][IT_MULTITYPE](n).AsInt, SqlNull_Int_Value);
}

// Rendering as text: what concatenation and the report show of each type.
TEST_F(SqlTypes, ConvertToStringPerType) {
    struct Row {
        int t;
        TSingleValue v;
        const char* want;  // null: null text
        int msg;
    };
    // Dates, times and timestamps keep their stored form, so day -3 gives "-3" and an hour gives
    // "3600"; no calendar text is made. A null value gives a null text without a message, while a
    // type that cannot be shown gives a null text with one.
    Row rows[] = {
        {IT_ARITH, D(0.1), "0.1", 0},
        {IT_ARITH, D(1e20), "1e+20", 0},
        {IT_ARITH, D(SqlNull_Value), nullptr, 0},
        {IT_LSTRING, S("ab"), "ab", 0},
        {IT_RSTRING, S(nullptr), nullptr, 0},
        {IT_BINARY, I(1), nullptr, 113},
        {IT_DATE, I(-3), "-3", 0},
        {IT_INTEGER, I(SqlNull_Int_Value), nullptr, 0},
        {IT_MULTITYPE, Mu("x y"), "x y", 0},
        {IT_TIME, I(3600), "3600", 0},
        {IT_TIMESTAMP, S("1*2"), "1*2", 0},
        {IT_NULL, I(0), nullptr, 108},
        {IT_LONGVARBINARY, I(0), nullptr, 108},
        {IT_UNKNOWN, I(0), nullptr, 107},
    };
    for (auto& r : rows) {
        errorc = 0;
        char* s = ConvertToString[r.t](r.v);
        EXPECT_EQ(errorc, r.msg) << r.t;
        if (r.want)
            EXPECT_STREQ(s, r.want) << r.t;
        else
            EXPECT_EQ(s, nullptr) << r.t;
        // The text is freed apart from the value it was made from, so the conversion must return a
        // new block even for values that are texts already. For null texts free does nothing.
        free(s);
        if (r.t != IT_LONGVARBINARY) release(r.t, r.v);
    }
}

TEST_F(SqlTypes, ColumnTypesThatMayBeCombined) {
    auto vt = [](TValueTypeId id) {
        TValueType t;
        // The other fields are cleared so that the outcome rests on the type alone.
        memset(&t, 0, sizeof t);
        t.TypeId = id;
        return t;
    };
    // rows: a's type; columns: b's type U DEC CHAR VARCHAR DATE TIME TS LVB NULL; 0 combines
    const char* table[9] = {"011111111", "101111110", "010011110", "010011110", "111101110",
                            "111110110", "111111010", "---------", "000000000"};
    for (int a = 0; a < 9; a++) {
        for (int b = 0; b < 9; b++) {
            TValueType ta = vt((TValueTypeId)a), tb = vt((TValueTypeId)b);
            errorc = 0;
            // The function is picked by the type of a and then looks at b. The order matters: CHAR
            // accepts an unknown b, but an unknown a refuses CHAR.
            int r = ValueTypeCompare[a](&ta, &tb);
            // A dash marks a row where the function itself refuses with 108 and its result is not
            // looked at.
            if (table[a][b] == '-') {
                EXPECT_EQ(errorc, 108);
            } else {
                EXPECT_EQ(r, table[a][b] - '0') << a << " with " << b;
            }
        }
    }
}

// A decimal's text against "%.*f" of its ShownDecimal, the form it always had: whole numbers of
// units (written without a double's formatting), values between them, halves, values past the
// quick form's bound, signs, zeros and scales from -1 to 15; and a room too small, as snprintf.
TEST_F(SqlTypes, DecimalTextAsPrintfFormatsIt) {
    // 2^40 and 2^40 - 1 stand on both sides of a power of two, 9007199254740993 has no exact
    // double, and 5e-324 is the smallest one above zero. Values such as 1.005 look like halves but
    // are stored slightly off.
    const double values[] = {0,        -0.0,      1,          -1,         7,          10,       123,
                             -123,     0.5,       -0.5,       1.5,        2.5,        0.05,     -0.05,
                             0.125,    1.005,     0.1,        0.7,        -0.001,     99.995,   1234.5678,
                             1e12,     1099511627776.0,       1099511627775.0,        -1099511627775.0,
                             4e15,     9007199254740993.0,    1e20,       -1e300,     12345678.9,
                             3.14159265358979,    1.0 / 3,    -2.0 / 3,   5e-324,     0.045};
    for (double v : values)
        for (int scale = -1; scale <= 15; scale++)
            for (double m : {1.0, 1e-3, 1e3}) {
                // The factors move each value by three places either way, which gives more
                // fractions and larger numbers from the same list.
                const double x = v * m;
                // The longest text comes from -1e300 * 1000 at scale 15: a sign, 304 digits, the
                // point and 15 decimals make 321 characters, so 512 are enough.
                char want[512], got[512];
                // A scale of -1 is expected to print like 0.
                const int s = scale < 0 ? 0 : scale;
                snprintf(want, sizeof want, "%.*f", s, ShownDecimal(x, s));
                const int n = DecimalText(x, scale, got, sizeof got);
                EXPECT_STREQ(got, want) << x << " at scale " << scale;
                // The result is the length without the terminator, as with snprintf.
                EXPECT_EQ(n, (int)strlen(want)) << x << " at scale " << scale;
                char* made = FormatDecimal(x, scale);
                // The pointer is used right below, so a null must end the test here.
                ASSERT_NE(made, nullptr);
                EXPECT_STREQ(made, want);
                free(made);
            }
    for (double x : {-123.25, 12.5, 1.0 / 3}) {
        // Room for three characters and the terminator: "-123.25" is cut to "-12" but still
        // returns 7, the length it needed. "0.33" is too long by just the terminator. The start
        // value "xyz" shows up if nothing is written.
        char small[4] = "xyz", want[4];
        EXPECT_EQ(DecimalText(x, 2, small, sizeof small), snprintf(want, sizeof want, "%.2f", x));
        EXPECT_STREQ(small, want);
    }
}
