// Scanning and conversion at the program's precision.
#include <cmath>
#include <cstring>
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"

// Checks conversion between numbers and text, both on bare strings and through descriptors that
// cache the converted forms. Writing a number uses the running program's precision, while `_sr_`
// is given its precision as an argument and can fill a scan record with the state of the text. The
// tests cover the limits where scaling by 10^p reaches 2^52, the process decimal character, and
// the defaults and errors for unsuitable input. `errors` counts the recorded messages 66 that
// carry a given number, accumulating until a reset.
class Numbers : public RtTest {
protected:
    int errors(int n) {
        int k = 0;
        for (auto& c : tesk_fake::calls_with(gate::RT_MESSAGE))
            if ((int)c.args[0] == 66 && (int)c.args[1] == n) ++k;
        return k;
    }
};

TEST_F(Numbers, RsAtEveryPrecision) {
    // Column p is the text at p decimals. Digits are cut, not rounded: 2.75 at 1 gives 2.7. A
    // value just short of the next step is taken up, though: 0.12999999 at 6 scales to 129999.99
    // and gives 0.13, but at 7 it scales to 1299999.9 and is cut to 0.1299999. A nonzero negative
    // keeps its sign even when only 0 is left, unlike -0.0.
    struct { double x; const char* want[10]; } t[] = {
        {1.0 / 3, {"0", "0.3", "0.33", "0.333", "0.3333", "0.33333", "0.333333", "0.3333333", "0.33333333", "0.333333333"}},
        {2.5, {"2", "2.5", "2.5", "2.5", "2.5", "2.5", "2.5", "2.5", "2.5", "2.5"}},
        {2.75, {"2", "2.7", "2.75", "2.75", "2.75", "2.75", "2.75", "2.75", "2.75", "2.75"}},
        {0.12999999, {"0", "0.1", "0.13", "0.13", "0.13", "0.13", "0.13", "0.1299999", "0.12999999", "0.12999999"}},
        {-0.5, {"-0", "-0.5", "-0.5", "-0.5", "-0.5", "-0.5", "-0.5", "-0.5", "-0.5", "-0.5"}},
        {123.456789, {"123", "123.4", "123.45", "123.456", "123.4567", "123.45678", "123.456789", "123.456789",
                      "123.456789", "123.456789"}},
        {0.0, {"0", "0", "0", "0", "0", "0", "0", "0", "0", "0"}},
        {-0.0, {"0", "0", "0", "0", "0", "0", "0", "0", "0", "0"}},
        {9007199254740992.0, {"9007199254740992", "9007199254740992", "9007199254740992", "9007199254740992",
                              "9007199254740992", "9007199254740992", "9007199254740992", "9007199254740992",
                              "9007199254740992", "9007199254740992"}},
    };
    for (auto& c : t)
        for (int p = 0; p <= 9; ++p) {
            precision(p);
            EXPECT_EQ(c.want[p], take(_rs_(c.x))) << c.x << " at " << p;
        }
    precision(4);
    EXPECT_EQ("-0", take(_rs_(-0.00001)));
    precision(-2);  // the absolute value is used
    EXPECT_EQ("0.33", take(_rs_(1.0 / 3)));
    __call_stack[0] = nullptr;  // no running program: precision 0
    EXPECT_EQ("2", take(_rs_(2.75)));
}

TEST_F(Numbers, ScanRecord) {
    scan_rec_t r{};
    // The literal is split because a digit right after \xFD or \xFE would be taken into the
    // escape.
    char t1[] = "3\xFD" "4\xFE" "5";
    char* end;
    // The result classifies the text: 0 whole, -1 with a fraction, 1 not a number, -2 several
    // values. `len1` is the length of the first value.
    EXPECT_EQ(-2, _P_prescan_(t1, &end, &r, 0xFF));
    EXPECT_EQ(1, r.len1);
    EXPECT_EQ(2, r.natt);
    EXPECT_EQ(3, r.nval);
    r = scan_rec_t{};
    char t2[] = "007";
    EXPECT_EQ(0, _P_prescan_(t2, &end, &r, 0xFF));
    // In "007" the two leading zeros are counted apart from the one significant digit.
    EXPECT_EQ(2, r.nlead);
    EXPECT_EQ(1, r.ndig);
    r = scan_rec_t{};
    char t3[] = "1.50";
    EXPECT_EQ(-1, _P_prescan_(t3, &end, &r, 0xFF));
    // The trailing zero of 1.50 is not counted, which leaves one decimal.
    EXPECT_EQ(1, r.nfrac);
    EXPECT_EQ(1, r.dpos);
    r = scan_rec_t{};
    char t4[] = "-1.00";
    // Zeros alone after the point leave the number whole, so the result is 0 and not -1.
    EXPECT_EQ(0, _P_prescan_(t4, &end, &r, 0xFF));
    EXPECT_EQ(1, r.sign);
    EXPECT_EQ(1, r.neg);
    r = scan_rec_t{};
    char t5[] = "12x";
    EXPECT_EQ(1, _P_prescan_(t5, &end, &r, 0xFF));
    EXPECT_EQ('x', *end);
    r = scan_rec_t{};
    char t6[] = "1\xFE\xFE" "2\xFE";
    EXPECT_EQ(-2, _P_prescan_(t6, &end, &r, 0xFF));
    // The empty piece between two marks counts here but the one after the last mark does not,
    // giving 3; `nval` counts only the pieces with text, giving 2.
    EXPECT_EQ(3, r.natt);
    EXPECT_EQ(2, r.nval);
}

TEST_F(Numbers, SrAtPrecisionTwo) {
    precision(2);
    // Surplus decimals are floored, so -1.2345 becomes -1.24. A whole number also gets state -1
    // once its scaled value reaches 2^52: 45035996273705 * 100 is past it. A lone minus reads as 0
    // without an error, and exponents are refused with error 16.
    struct { const char* s; double want; int state; int err16; } t[] = {
        {"1.2345", 1.23, -1, 0}, {"-1.2345", -1.24, -1, 0}, {"12", 12, 0, 0}, {"", 0, 0, 0},
        {"-", 0, 0, 0},         {"1e5", 0, 1, 1},          {"12A", 0, 1, 1}, {"1.2.3", 0, 1, 1},
        {"45035996273704.96", 45035996273704.96, -1, 0},    {"45035996273705", 45035996273705, -1, 0},
        {"3]4", 3, -2, 0},
    };
    for (auto& c : t) {
        // Each row counts its own errors, so the earlier ones are dropped first.
        tesk_fake::reset();
        scan_rec_t r{};
        double v = _sr_(S(c.s), &r, 0xFF, 2);
        EXPECT_DOUBLE_EQ(c.want, v) << c.s;
        EXPECT_EQ(c.state, r.state) << c.s;
        EXPECT_EQ(c.err16, errors(16)) << c.s;
        if (r.str) str_free(&r.str);  // a long number's string now belongs to the record
    }
    // a STATIC string is scanned through a copy and keeps its text
    scan_rec_t r{};
    EXPECT_EQ(0, _sr_(_str_zero, &r, 0xFF, 2));
    EXPECT_EQ("0", R(_str_zero));
}

TEST_F(Numbers, SrAtEveryPrecision) {
    // the value keeps p decimals by flooring once the text has more
    const char* text = "-12.3456789012";
    // At 4 decimals flooring gives -12.3457, while writing the same number as text would cut it to
    // -12.3456.
    double want[10] = {-13, -12.4, -12.35, -12.346, -12.3457, -12.34568, -12.345679, -12.345679, -12.34567891,
                       -12.345678902};
    for (int p = 0; p <= 9; ++p) {
        scan_rec_t r{};
        EXPECT_DOUBLE_EQ(want[p], _sr_(S(text), &r, 0xFF, p)) << p;
        EXPECT_EQ(-1, r.state);
        if (r.str) str_free(&r.str);
    }
    // whole numbers: state 0 until 10^p times the value reaches 2^52
    for (int p = 0; p <= 9; ++p) {
        scan_rec_t r{};
        // At p = 2 the limit is 45035996273704: one less stays at state 0 and one more gives -1.
        // Stepping one to either side avoids the value that floor itself may have cut.
        double lim = std::floor(4503599627370496.0 / std::pow(10.0, p));
        std::string below = std::to_string((long long)lim - 1), at = std::to_string((long long)lim + 1);
        _sr_(S(below), &r, 0xFF, p);
        EXPECT_EQ(0, r.state) << below << " at " << p;
        scan_rec_t r2{};
        _sr_(S(at), &r2, 0xFF, p);
        EXPECT_EQ(-1, r2.state) << at << " at " << p;
        if (r2.str) str_free(&r2.str);
    }
}

TEST_F(Numbers, ProcessDecimalCharacter) {
    // Entry 2 is the decimal character. `_sr_` then takes both the comma and the point, while
    // `_rs_` writes the comma.
    _P_nls[2] = ',';
    EXPECT_DOUBLE_EQ(1.5, _sr_(S("1,5"), nullptr, 0xFF, 4));
    EXPECT_DOUBLE_EQ(1.5, _sr_(S("1.5"), nullptr, 0xFF, 4));
    EXPECT_EQ("1,5", take(_rs_(1.5)));
    sdata_t* v = SV("2,25");
    EXPECT_DOUBLE_EQ(2.25, _sr_(v, nullptr, 0xFF, 4));
    EXPECT_EQ("2,25", R(v));  // a VAR string is read through a copy
    str_free(&v);
    EXPECT_EQ(1, _si_(S("1,9")));
    // Unlike `_sr_`, `_si_` refuses the point once the comma is set, giving 0 and error 16.
    EXPECT_EQ(0, _si_(S("1.5")));
    EXPECT_EQ(1, errors(16));
    double out = 0;
    EXPECT_EQ(1, _srn_(S("3,5"), &out));
    EXPECT_DOUBLE_EQ(3.5, out);
}

TEST_F(Numbers, SiIsSrn) {
    EXPECT_EQ(12, _si_(S("12.9")));
    EXPECT_EQ(-7, _si_(S("-7")));
    EXPECT_EQ(3, _si_(S("+3")));
    EXPECT_EQ(0, _si_(_str_null));
    // All 64 bits: 2^32 + 1 is not narrowed to 1.
    EXPECT_EQ(4294967297LL, _si_(S("4294967297")));
    EXPECT_EQ(-9223372036854775807LL, _si_(S("-9223372036854775807")));
    EXPECT_EQ(0, errors(16));
    // A bad character makes the whole result 0; the leading 1 is not kept.
    EXPECT_EQ(0, _si_(S("1x")));
    EXPECT_EQ(1, errors(16));
    EXPECT_EQ("0", take(_is_(0)));
    EXPECT_EQ("-2147483648", take(_is_(INT32_MIN)));
    EXPECT_EQ("4294967303", take(_is_(4294967303LL)));
    EXPECT_EQ("-9223372036854775808", take(_is_(INT64_MIN)));
    // Starting from 7 shows that a refusal writes 0 to the output instead of leaving it alone.
    double out = 7;
    EXPECT_EQ(0, _srn_(S("1E3"), &out));
    EXPECT_EQ(0, out);
    EXPECT_EQ(0, _srn_(S("0x10"), &out));
    EXPECT_EQ(0, _srn_(S(std::string(51, '1')), &out));
    EXPECT_EQ(0, _srn_(S("12 "), &out));
    EXPECT_EQ(1, _srn_(S("12"), &out));
    EXPECT_EQ(12, out);
    precision(4);
    // 900719925474 * 10^4 is 9007199254740000, so the call returns 0 although the text is a valid
    // number.
    EXPECT_EQ(0, _srn_(S("900719925474"), &out));  // times 10^4 beyond 2^52: the value is kept
    EXPECT_EQ(900719925474.0, out);
}

TEST_F(Numbers, DescriptorConversions) {
    descr_t d{};
    _letr(&d, 2.9);
    EXPECT_EQ(2, _i_(&d));
    // The integer replaces the double in the descriptor, so the fraction is gone for later reads.
    EXPECT_EQ(df::INT | df::aINT, d.f);
    EXPECT_EQ(2, _i_(&d));
    _letr(&d, 1.5);
    sdata_t* s = _s_(&d);
    EXPECT_EQ("1.5", R(s));
    // Here the text is cached beside the double, which stays valid.
    EXPECT_EQ(df::V_FLT_STR, d.f);
    EXPECT_EQ(sd::VAR, s->f);
    EXPECT_EQ(1, _i_(&d));  // the cached text of 1.5 goes with the double
    EXPECT_FALSE(d.f & df::STR);
    descr_t t{};
    _lets(&t, S("42"));
    EXPECT_EQ(42, _r_(&t));
    // Reading text as a number keeps the text and adds the number as a second form.
    EXPECT_EQ(df::V_STR | df::aFLT, t.f);
    EXPECT_EQ(42, _i1_(&t));
    EXPECT_TRUE(t.f & df::INT);
    str_free(&t.p);
    descr_t n{};
    _leti(&n, -17);
    EXPECT_EQ("-17", R(_s_(&n)));
    str_free(&n.p);
    double x = 0;
    descr_t w{};
    _lets(&w, S("abc"));
    EXPECT_EQ(0, _rn_(&w, &x));
    EXPECT_EQ(1, _b_(&w) == 0);
    str_free(&w.p);
    // unassigned: error 10 and the defaults
    descr_t u{};
    // Reading an unassigned descriptor yields a usable default: the shared zero string, or 0.
    EXPECT_EQ(_str_zero, _s_(&u));
    EXPECT_EQ(0, _i_(&u));
    EXPECT_EQ(0, _r_(&u));
    EXPECT_EQ(4, errors(10) + (_b_(&u) == 0 ? 1 : 0));
    // An unassigned descriptor counts as numeric here and gives 0, whereas "abc" above returned 0
    // for failure.
    EXPECT_EQ(1, _rn_(&u, &x));
    EXPECT_EQ(0, x);
    descr_t sd;
    _sd_(&sd, _str_am);
    EXPECT_EQ(df::STR, sd.f);
    // The descriptor points at the given string itself, not at a copy.
    EXPECT_EQ(_str_am, sd.p);
    EXPECT_EQ(_str_zero, _ss_(nullptr));
}

TEST_F(Numbers, FileAsNumberAborts) {
    // Both settings must be in place before the conversion, because the abort leaves through the
    // exit routine.
    ls()->mode_bits = lsm::WRAP_ON_ERROR;
    ls()->exit_routine = test_exit_routine;
    descr_t f{};
    f.f = df::FILE;
    // The first return of `setjmp` is 0 and runs the conversion; the exit path jumps back here
    // with a nonzero value. FAIL is reached only if the conversion returns normally.
    if (setjmp(g_exit_jb) == 0) {
        _i_(&f);
        FAIL() << "abort returned";
    }
    EXPECT_EQ(14, g_exit_code);
    EXPECT_EQ(nullptr, __structure[0]);
}

TEST_F(Numbers, ScanForCharacters) {
    // The result is the 1-based position of the first character found in the set, or 0 if the text
    // ends without one.
    EXPECT_EQ(4, _P_scan_(S("abc,def"), S(",^;")));
    EXPECT_EQ(0, _P_scan_(S("abcdef"), S(",")));
    EXPECT_EQ(3, _P_scan_(S("ab^c"), S("x")));  // a mark stops the walk
    EXPECT_EQ(0, _P_scan_(_str_null, S("x")));
    EXPECT_EQ(0, _P_scan_(S("abc"), S("B")));
    _P_casing(0);
    // With casing off the letters are folded, so B now finds the b at position 2.
    EXPECT_EQ(2, _P_scan_(S("abc"), S("B")));
}
