// Comparison and casing.
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"

// Checks how strings, numbers, integer constants and lists are compared at level 0, where the
// level's casing and precision change the outcome. The plain comparisons give a sign or a 0/1
// answer; the extract and matrix forms also walk through the attributes, values and subvalues of a
// string. Strings stored in a descriptor with _lets stay with it and are freed by the test. The
// unknown operator and the monitor's own comparison are checked through the calls that the gate
// recorded.
class Compare : public RtTest {};

TEST_F(Compare, CharacterTables) {
    // In these samples bit 1 marks a digit, 2 lower case and 4 upper case; 8 is added for the
    // hexadecimal letters c and F but not for z and G.
    EXPECT_EQ(0x81, _chars_classes['5']);
    EXPECT_EQ(0x8A, _chars_classes['c']);
    EXPECT_EQ(0x82, _chars_classes['z']);
    EXPECT_EQ(0x8C, _chars_classes['F']);
    EXPECT_EQ(0x84, _chars_classes['G']);
    EXPECT_EQ(0x80, _chars_classes[0xE9]);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(i, _chars_std[i]);
        int up = (i >= 'a' && i <= 'z') ? i - 32 : i;
        EXPECT_EQ(up, _chars_upr[i]);
        int fl = (i >= 'a' && i <= 'z') ? i - 32 : ((i >= 'A' && i <= 'Z') ? i + 32 : i);
        EXPECT_EQ(fl, _chars_flp[i]);
    }
}

TEST_F(Compare, CompareStrings) {
    // Numeric text is not compared byte by byte, so 9 is below 10. Zeros still count, though: 007
    // ranks above 12, and 12.0 above 12. One operand that is no number, as in 1a against 10,
    // brings text order.
    struct { const char* a; const char* b; int sign; } t[] = {
        {"", "x", -1},      {"", "", 0},         {"9", "10", -1},     {"007", "12", 1},  {"-5", "3", -1},
        {"-12", "-13", 1},  {"AB", "ABC", -1},   {"ABC", "AB", 1},    {"ABC", "abc", -1}, {"b", "a", 1},
        {"12", "12.5", -1}, {"12.5", "12", 1},   {"-12", "-12.5", 1}, {"1.5", "1.45", 1}, {"12.0", "12", 1},
        {".5", ".45", 1},   {"+3", "-3", 1},     {"1a", "10", 1},     {"12", "12", 0},   {"3.14", "3.14", 0},
    };
    for (auto& c : t) {
        int r = _P_compare(S(c.a), S(c.b));
        EXPECT_EQ(c.sign, r > 0 ? 1 : (r < 0 ? -1 : 0)) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(-1, _P_compare(S("AB"), S("ABC")));
    EXPECT_EQ(2, _P_compare(S("ABCD"), S("AB")));  // the length difference itself
    _P_casing(0);
    EXPECT_EQ(0, _P_compare(S("abc"), S("ABC")));
    EXPECT_EQ(_chars_flp, ls()->convert);
    _P_casing(1);
    EXPECT_EQ(_chars_std, ls()->fold);
}

static descr_t num(double x) {
    descr_t d{};
    _letr(&d, x);
    return d;
}

TEST_F(Compare, EqualityAndOrderAtPrecision) {
    precision(4);
    // Equality cuts both numbers to four decimals, giving 0.3333 twice; rounding would give 0.3333
    // and 0.3334.
    descr_t a = num(0.33333), b = num(0.33339);
    EXPECT_EQ(1, _P_eq_(&a, &b));
    precision(0);
    a = num(1.9), b = num(1.2);
    EXPECT_EQ(1, _P_eq_(&a, &b));
    // Ordering is finer than equality: 1.9 and 1.2 are both cut to 1 and count as equal, yet their
    // difference still ranks them.
    EXPECT_EQ(1, _P_cmp_(&a, &b));
    precision(2);
    a = num(1.001), b = num(1.009);
    EXPECT_EQ(1, _P_eq_(&a, &b));
    EXPECT_EQ(-1, _P_cmp_(&a, &b));
    a = num(1.00001), b = num(1.00002);
    EXPECT_EQ(0, _P_cmp_(&a, &b));
    precision(-1);  // a tolerance of 10^-1
    a = num(1.05), b = num(1.0);
    EXPECT_EQ(1, _P_eq_(&a, &b));
    EXPECT_EQ(0, _P_cmp_(&a, &b));
    a = num(1.2);
    EXPECT_EQ(1, _P_cmp_(&a, &b));
    precision(4);
    descr_t i1{}, i2{};
    _leti(&i1, 5);
    _leti(&i2, 7);
    EXPECT_EQ(-1, _P_cmp_(&i1, &i2));
    EXPECT_EQ(0, _P_eq_(&i1, &i2));
    descr_t s1{}, s2{};
    _lets(&s1, S("abc"));
    _lets(&s2, S("ABC"));
    EXPECT_EQ(0, _P_eq_(&s1, &s2));
    _P_casing(0);
    EXPECT_EQ(1, _P_eq_(&s1, &s2));
    _P_casing(1);
    descr_t n1{};
    _lets(&n1, S("10"));
    descr_t n2 = num(9);
    EXPECT_EQ(1, _P_cmp_(&n1, &n2));  // numeric, not text order
    str_free(&s1.p);
    str_free(&s2.p);
    str_free(&n1.p);
}

TEST_F(Compare, AgainstIntegerConstant) {
    descr_t a{};
    _lets(&a, S("X5"));
    // X5 is no number, so the constant is compared as text, while 05 further down equals 5 by
    // value.
    EXPECT_EQ(0, _P_int_eq1_(&a, 5));
    EXPECT_EQ(1, _P_int_cmp1_(&a, 5));
    descr_t b{};
    _lets(&b, S("05"));
    EXPECT_EQ(1, _P_int_eq1_(&b, 5));
    EXPECT_EQ(0, _P_int_cmp1_(&b, 5));
    EXPECT_EQ(-1, _P_int_cmp1_(&b, 6));
    str_free(&a.p);
    str_free(&b.p);
}

TEST_F(Compare, CompareExtract) {
    descr_t v{};
    _lets(&v, S("B"));
    // The second argument adds up the levels to walk: 4 for attributes, 2 for values, 1 for
    // subvalues. With 0 just the addressed piece is compared.
    EXPECT_EQ(1, _P_compare_extract(1, 4, S("A^B"), 0, 0, 0, &v));
    EXPECT_EQ(1, _P_compare_extract(1, 0, S("A^B"), 2, 0, 0, &v));
    EXPECT_EQ(0, _P_compare_extract(1, 0, S("A^B"), 1, 0, 0, &v));
    EXPECT_EQ(1, _P_compare_extract(1, 2, S("A^x]B"), 2, 0, 0, &v));
    EXPECT_EQ(1, _P_compare_extract(1, 1, S("A^x]y\\B"), 2, 2, 0, &v));
    // Value 2 holds y and C. The B sits in value 3, out of reach until the next call also walks
    // the values.
    EXPECT_EQ(0, _P_compare_extract(1, 1, S("A^x]y\\C]B"), 2, 2, 0, &v));
    EXPECT_EQ(1, _P_compare_extract(1, 3, S("A^x]y\\C]B"), 2, 0, 0, &v));
    EXPECT_EQ(1, _P_compare_extract(1, 7, S("A^x]y\\C^q]z\\B"), 0, 0, 0, &v));
    EXPECT_EQ(1, _P_compare_extract(3, 4, S("C^A"), 0, 0, 0, &v));  // A < B
    // attribute 0 without the attribute walk: the first attribute (the TMP array is used, then freed)
    EXPECT_EQ(1, _P_compare_extract(1, 0, S("B^x"), 0, 0, 0, &v));
    EXPECT_EQ(0, _P_compare_extract(1, 0, S("x^B"), 0, 0, 0, &v));
    EXPECT_EQ(sd::VAR, v.p->f);  // the held mark is cleared again
    tesk_fake::reset();
    // Operator 9 is unknown: the answer is 0 and error 901 goes out through the gate.
    EXPECT_EQ(0, _P_compare_extract(9, 4, S("B"), 0, 0, 0, &v));
    ASSERT_EQ(1u, tesk_fake::calls_with(gate::RT_MESSAGE).size());
    EXPECT_EQ(901u, tesk_fake::calls_with(gate::RT_MESSAGE)[0].args[1]);
    // a TMP value string is consumed
    descr_t t{};
    _sd_(&t, S("B"));
    EXPECT_EQ(1, _P_compare_extract(1, 4, S("A^B"), 0, 0, 0, &t));
    str_free(&v.p);
}

TEST_F(Compare, MatrixElements) {
    descr_t m[6]{};
    const char* vals[6] = {"a", "b", "c", "d", "x^B", "f"};
    for (int i = 0; i < 6; ++i) _lets(&m[i], S(vals[i]));
    descr_t v{};
    _lets(&v, S("d"));
    // The six descriptors act as 2 rows of 3, which puts d at row 2, column 1. Bit 0x08 walks the
    // columns and 0x10 the rows, so 0x08 alone sees a, b and c.
    EXPECT_EQ(1, _P_cmp_mat_ext_(1, 0x18, m, 1, 2, 1, 3, 0, 0, 0, &v));
    EXPECT_EQ(0, _P_cmp_mat_ext_(1, 0x08, m, 1, 2, 1, 3, 0, 0, 0, &v));
    EXPECT_EQ(1, _P_cmp_mat_ext_(1, 0x00, m, 2, 2, 1, 3, 0, 0, 0, &v));
    descr_t b{};
    _lets(&b, S("B"));
    EXPECT_EQ(1, _P_cmp_mat_ext_(1, 0x18 | 0x20 | 4, m, 1, 2, 1, 3, 0, 0, 0, &b));
    EXPECT_EQ(sd::VAR, b.p->f);
    for (auto& d : m) str_free(&d.p);
    str_free(&v.p);
    str_free(&b.p);
}

TEST_F(Compare, ListComparison) {
    sdata_t* only = _str_null;
    sdata_t* both = _str_null;
    _P_comparest(S("A^B^C"), S("C^A"), &only, &both);
    EXPECT_EQ("B", R(only));
    // Common elements keep the order of the first list, not the C, A of the second.
    EXPECT_EQ("A^C", R(both));
    EXPECT_EQ(sd::VAR, only->f);
    sdata_t* keep = both;
    _P_comparest(S("x]y"), S("y"), &only, &both);  // reused blocks
    EXPECT_EQ(keep, both);
    EXPECT_EQ("x", R(only));
    EXPECT_EQ("y", R(both));
    _P_casing(0);
    // A null result pointer skips that list. With casing off b matches B, and the first list's
    // spelling is kept.
    _P_comparest(S("a^b"), S("B"), nullptr, &both);
    EXPECT_EQ("b", R(both));
    str_free(&only);
    str_free(&both);
}

TEST_F(Compare, MonitorCompare) {
    void* seen[3] = {};
    tesk_fake::on(gate::COMPARE_MA, [&](const tesk_fake::call& c) {
        // The pointers are made-up numbers, so the handler reads the operands but must not follow
        // them.
        for (int i = 0; i < 3; ++i) seen[i] = *tesk_fake::arg_ptr<void*>(c, (size_t)i);
        return 3;
    });
    EXPECT_EQ(3, _P_compare_ma((void*)1, (void*)2, (void*)3));
    EXPECT_EQ(1u, tesk_fake::calls_with(gate::COMPARE_MA).size());
    EXPECT_EQ((void*)1, seen[0]);
    EXPECT_EQ((void*)3, seen[2]);
}

TEST_F(Compare, MatchOperator) {
    descr_t v{};
    // Operator 7 takes the value as a pattern, one letter and then two digits, which B12 fits.
    _lets(&v, S("1A2N"));
    EXPECT_EQ(1, _P_compare_extract(7, 4, S("x^B12^y"), 0, 0, 0, &v));
    EXPECT_EQ(0, _P_compare_extract(7, 4, S("x^y"), 0, 0, 0, &v));
    str_free(&v.p);
}
