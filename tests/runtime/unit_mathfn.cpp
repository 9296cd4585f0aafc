// SORT and SOUNDEX through the gate, local SOUNDEX, the generator, the maths and their domains.
#include <algorithm>
#include <cmath>
#include <cstring>
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"
#include "runtime/mathfn.h"

using MathFn = RtTest;

TEST_F(MathFn, SortGoesToTheMonitor) {
    // Empty text is answered locally, without a request to the monitor.
    EXPECT_EQ(take_raw(_P_sort_(T(""))), "");
    EXPECT_TRUE(tesk_fake::calls().empty());
    tesk_fake::on(gate::SORT, [](const tesk_fake::call& c) {
        // The gate argument is the address of the caller's string pointer, hence the double
        // dereference.
        sdata_t* r = *tesk_fake::arg_ptr<sdata_t*>(c, 0);
        sdata_t* a = *tesk_fake::arg_ptr<sdata_t*>(c, 1);
        EXPECT_EQ(r->l, 0);
        // The caller provides an empty result string with room for at least the source length; the
        // handler fills it in place and sets its length.
        EXPECT_GE(r->b, a->l);
        // The letter b is written as \x62 because a plain b after \xFE would be read as another
        // hex digit.
        std::memcpy(r->s, "\x61\xFE\x62", 3);
        r->l = 3;
        r->f = sd::VAR;
        return 0;
    });
    casing(false);
    EXPECT_EQ(take_raw(_P_sort_(T(M("b^a")))), M("a^b"));
    auto calls = tesk_fake::calls_with(gate::SORT);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ctx, kLevelGate);
    EXPECT_EQ(calls[0].args[2], 0u);  // the casing flag

    tesk_fake::on(gate::SORTX, [](const tesk_fake::call& c) {
        EXPECT_EQ(c.args[1], 2u);
        EXPECT_EQ(c.args[2], 3u);
        sdata_t* t = *tesk_fake::arg_ptr<sdata_t*>(c, 3);
        EXPECT_EQ(std::string(t->s, (size_t)t->l), "AL");
        sdata_t* r = *tesk_fake::arg_ptr<sdata_t*>(c, 4);
        r->s[0] = 'z';
        r->l = 1;
        return 0;
    });
    casing(true);
    EXPECT_EQ(take_raw(_P_sortx_(T("q"), 2, 3, T("AL"))), "z");
    // Here the casing flag travels in argument 5, while SORT carries it in argument 2.
    EXPECT_EQ(tesk_fake::calls_with(gate::SORTX).at(0).args[5], 1u);
}

TEST_F(MathFn, Soundex) {
    // Short codes are padded with zeros, and a non-letter ends the scan: "ab1cd" gives A100. The
    // second l of Lloyd adds nothing, yet the f after P in Pfister still counts as 1, and s and c
    // in Ashcraft each give a 2.
    struct { const char* s; const char* code; } cases[] = {
        {"robert", "R163"}, {"Rupert", "R163"}, {"Tymczak", "T522"}, {"Pfister", "P123"},
        {"Lloyd", "L300"},  {"ab1cd", "A100"},  {"x", "X000"},       {"Ashcraft", "A226"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(take_raw(_P_soundex_(T(c.s), 0)), c.code) << c.s;
    EXPECT_TRUE(tesk_fake::calls().empty());
    tesk_fake::on(gate::SOUNDEX, [](const tesk_fake::call& c) {
        EXPECT_EQ(c.args[1], 2u);
        sdata_t* r = *tesk_fake::arg_ptr<sdata_t*>(c, 2);
        std::memcpy(r->s, "XY", 2);
        r->l = 2;
        return 0;
    });
    EXPECT_EQ(take_raw(_P_soundex_(T("robert"), 2)), "XY");
    EXPECT_EQ(tesk_fake::calls_with(gate::SOUNDEX).size(), 1u);
    // Even with kind 2 empty text stays local, so the gate count remains 1.
    EXPECT_EQ(take_raw(_P_soundex_(T(""), 2)), "");
    EXPECT_EQ(tesk_fake::calls_with(gate::SOUNDEX).size(), 1u);
}

TEST_F(MathFn, SeededGeneratorRepeats) {
    std::vector<int> a, b;
    srandom_ma(12345);
    for (int i = 0; i < 50; ++i) a.push_back(_P_rnd_(1000));
    srandom_ma(12345);
    for (int i = 0; i < 50; ++i) b.push_back(_P_rnd_(1000));
    EXPECT_EQ(a, b);
    std::sort(b.begin(), b.end());
    // `unique` only drops neighbouring duplicates, so the draws are sorted first; more than 30 of
    // the 50 must differ.
    EXPECT_GT(std::unique(b.begin(), b.end()) - b.begin(), 30);  // not a constant
    // One step of the generator: 31 shifts with the taps 31, 6, 4, 2, 1, 0.
    uint32_t s = 1;
    // From s = 1 the first shift feeds in a 1 and gives 0x80000000, the second 0xC0000000.
    // `random` must return the low 31 bits of the state after all 31 shifts.
    for (int i = 0; i < 31; ++i) {
        uint32_t bit = ((s >> 31) ^ (s >> 6) ^ (s >> 4) ^ (s >> 2) ^ (s >> 1) ^ s) & 1u;
        s = (s >> 1) | (bit << 31);
    }
    srandom_ma(1);
    EXPECT_EQ(random(), (long)(s & 0x7fffffff));
    // An all-zero state feeds back only zeros, so seed 0 yields 0 forever.
    srandom_ma(0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(_P_rnd_(100), 0);
    srandom_ma(99);
    EXPECT_EQ(_P_rnd_(1), 0);
    EXPECT_EQ(_P_rnd_(0), 0);
    EXPECT_EQ(_P_rnd_(0.5), 0);
    for (int i = 0; i < 100; ++i) {
        // A negative bound counts by its magnitude: -10 gives 0 to 9.
        int r = _P_rnd_(-10);
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 9);
    }
    // The bound is far beyond an int, yet the result must not go negative; the same holds for NaN.
    int big = _P_rnd_(1e300);
    EXPECT_GE(big, 0);
    EXPECT_GE(_P_rnd_(NAN), 0);
}

TEST_F(MathFn, TrigonometryAndDomains) {
    // Angles are in degrees. Pi/2 is not exact in a double, so a plain tangent would be huge here;
    // the listed positive odd multiples of 90 must give exactly 0, but -90 does not.
    EXPECT_EQ(_P_tan_(90), 0);
    EXPECT_EQ(_P_tan_(270), 0);
    EXPECT_EQ(_P_tan_(450), 0);
    EXPECT_NE(_P_tan_(-90), 0);
    EXPECT_NEAR(_P_tan_(45), 1.0, 1e-12);
    EXPECT_NEAR(_P_sin_(30), 0.5, 1e-15);
    EXPECT_NEAR(_P_cos_(60), 0.5, 1e-15);
    EXPECT_NEAR(_P_exp_(1), M_E, 1e-15);
    EXPECT_TRUE(rt_errors().empty());
    EXPECT_EQ(_P_ln_(0), 0);
    EXPECT_EQ(_P_ln_(-1), 0);
    EXPECT_EQ(rt_errors(), (std::vector<int>{67, 67}));
    EXPECT_NEAR(_P_ln_(M_E), 1, 1e-15);
    // Clears the two errors 67 so that the next check starts from an empty list.
    tesk_fake::reset();
    EXPECT_EQ(_P_pwr_(0, 0), 1);
    EXPECT_EQ(_P_pwr_(-2, 3), -8);
    EXPECT_EQ(_P_pwr_(2, 10), 1024);
    EXPECT_TRUE(rt_errors().empty());
    // A negative base with a fractional exponent and zero with a negative exponent both give 0 and
    // error 65; -2 to the whole power 3 is allowed.
    EXPECT_EQ(_P_pwr_(-8, 1.0 / 3), 0);
    EXPECT_EQ(_P_pwr_(0, -1), 0);
    EXPECT_EQ(rt_errors(), (std::vector<int>{65, 65}));
}

TEST_F(MathFn, IntOfNumbersAndDigitStrings) {
    scan_rec_t in{}, out{};
    EXPECT_EQ(_P_int_(&in, &out, -3.7), -3);
    EXPECT_EQ(out.str, nullptr);
    // In state LONG the digits come from the text, since a double cannot hold 17 digits exactly.
    // The string moves from `in` to `out`, which leaves `in.str` null.
    in.state = scan_state::LONG;
    in.str = T("12345678901234567.89");
    _P_int_(&in, &out, 12345678901234567.89);
    ASSERT_NE(out.str, nullptr);
    EXPECT_EQ(take_raw(out.str), "12345678901234567");
    EXPECT_EQ(out.state, scan_state::LONG);
    EXPECT_EQ(in.str, nullptr);
    in.state = scan_state::LONG;
    in.str = T("-12.5");
    out = scan_rec_t{};
    EXPECT_EQ(_P_int_(&in, &out, -12.5), -12);
    EXPECT_EQ(take_raw(out.str), "-12");
    // The input was marked LONG, but -12 is small enough for the result to become WHOLE.
    EXPECT_EQ(out.state, scan_state::WHOLE);
}

TEST_F(MathFn, MinimumMaximumSum) {
    // Kind 1 is the minimum, 2 the maximum and 3 the sum, over elements parted by marks of
    // different levels; x adds nothing to the sum.
    EXPECT_EQ(_P_minmax_(3, T(M("1]2^x]3"))), 6);
    EXPECT_EQ(_P_minmax_(1, T("")), 0);
    EXPECT_EQ(_P_minmax_(2, T(M("-5\\7"))), -5);
    EXPECT_EQ(_P_minmax_(1, T(M("-5\\-7"))), -5);
    // Text that is not a plain number is skipped, not counted as 0, or the minimum here would be
    // 0. With no number at all the result is 0.
    EXPECT_EQ(_P_minmax_(1, T(M("1E5^2^0x10"))), 2);
    EXPECT_EQ(_P_minmax_(2, T(M("a^b"))), 0);
}
