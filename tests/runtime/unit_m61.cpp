// Fixed-point arithmetic at p decimals, against exact integer arithmetic.
#include <gmp.h>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include "monitor/gate/gate_codes.h"
#include "rt_fixture.h"
#include "runtime/m61.h"

// Checks multiply, divide and modulo on numbers kept at p decimals. An operand becomes the integer
// trunc(fbump(10^p * x)), the operation is done on those integers with truncation toward zero, and
// the double nearest to the integer result over 10^p is expected back. Hand-worked cases come
// first, then the same rules are rebuilt with GMP in `scaled` and `nearest` and compared bit for
// bit. `errors24` counts the gate messages whose second argument is 24, and the count accumulates
// within a test.
class M61 : public RtTest {
protected:
    int errors24() {
        int k = 0;
        for (auto& c : tesk_fake::calls_with(gate::RT_MESSAGE))
            if (c.args[1] == 24) ++k;
        return k;
    }
};

TEST_F(M61, Tables) {
    for (int k = 0; k < 16; ++k) {
        // Powers of ten up to 10^15 are exact in a double, so equality is strict; the negative
        // powers are not, so they get a few units of tolerance.
        EXPECT_EQ(std::pow(10.0, k), _scale_up[k]);
        EXPECT_DOUBLE_EQ(std::pow(10.0, -k), _scale_down[k]);
    }
    for (int k = 0; k < 10; ++k) {
        // The bound is 2^52 - 1 divided by 10^k and floored, the largest whole value whose scaled
        // form stays below 2^52.
        EXPECT_EQ(std::floor(4503599627370495.0 / std::pow(10.0, k)), _max_di_[k]);
        EXPECT_EQ((int32_t)std::pow(10.0, k), _s32[k]);
    }
    EXPECT_EQ(4503599.0, _max_di_[9]);
}

TEST_F(M61, Fbump) {
    EXPECT_EQ(1.0000000000000002, fbump(1.0));
    EXPECT_EQ(-1.0000000000000002, fbump(-1.0));
    EXPECT_EQ(0.0, fbump(0.0));
    // The product falls one step short of 29, so a plain trunc would give 28. Moving one step away
    // from zero first restores 29.
    double x = 0.29 * 100;
    EXPECT_EQ(28.999999999999996, x);
    EXPECT_EQ(29.0, std::trunc(fbump(x)));
}

TEST_F(M61, WideIntegerHelpers) {
    uint32_t h, l;
    // The return value is the sign and h:l holds the magnitude, so `iitod` below gives back a
    // positive number.
    EXPECT_EQ(1, dtoii(&h, &l, -9007199254740991.0));
    EXPECT_EQ(0x1FFFFFu, h);
    EXPECT_EQ(0xFFFFFFFFu, l);
    EXPECT_EQ(9007199254740991.0, iitod(h, l));
    EXPECT_EQ(0, dtoii(&h, &l, 0.0));
    EXPECT_EQ(0u, h | l);
    uint32_t r[4];
    // Words run from high to low: (2^64 - 1)^2 is 2^128 - 2^65 + 1.
    mul64x64(r, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(0xFFFFFFFFu, r[0]);
    EXPECT_EQ(0xFFFFFFFEu, r[1]);
    EXPECT_EQ(0u, r[2]);
    EXPECT_EQ(1u, r[3]);
    uint32_t q[4];
    // The quotient sits in q[0..1] and the remainder in q[2..3]: 100 / 7 is 14 remainder 2.
    EXPECT_EQ(0, div128x64(q, 0, 0, 0, 100, 0, 7));
    EXPECT_EQ(14u, q[1]);
    EXPECT_EQ(2u, q[3]);
    // a quotient wider than 64 bits is refused, not truncated
    EXPECT_EQ(-1, div128x64(q, 0, 1, 0, 0, 0, 1));
    EXPECT_EQ(-1, div128x64(q, 0, 0, 5, 5, 0, 0));
    EXPECT_EQ(0, div96x48(q, 0, 0, 10, 0, 3));
    EXPECT_EQ(3u, q[1]);
}

TEST_F(M61, Examples) {
    // Operands are cut before the multiply: at 0 decimals 2.9 becomes 2, so the result is 4, not
    // 8. At 1 decimal, 29 * 29 = 841, cut to 84, gives 8.4.
    EXPECT_EQ(4.0, _P_mul_(0, 2.9, 2.9));
    EXPECT_EQ(8.4, _P_mul_(1, 2.9, 2.9));
    EXPECT_EQ(3.3, _P_mul_(2, 1.1, 3));
    EXPECT_EQ(0.06, _P_mul_(2, 0.125, 0.5));
    EXPECT_EQ(-0.06, _P_mul_(2, -0.125, 0.5));
    EXPECT_EQ(0.3333, _P_div_(4, 1, 3));
    EXPECT_EQ(0.29, _P_div_(2, 0.29, 1));
    EXPECT_EQ(-3.5, _P_div_(2, -7, 2));
    EXPECT_EQ(0, errors24());
    // At 2 decimals 0.001 scales to 0, so this is a division by zero: result 0 and one message 24.
    EXPECT_EQ(0.0, _P_div_(2, 1, 0.001));
    EXPECT_EQ(1, errors24());
    EXPECT_EQ(1.0, _P_mod_(0, 7, 2));
    // The remainder takes the sign of the dividend.
    EXPECT_EQ(-1.0, _P_mod_(0, -7, 2));
    EXPECT_EQ(1.5, _P_mod_(1, 7.5, 2));
    EXPECT_EQ(0.0, _P_mod_(2, 5, 0));
    EXPECT_EQ(2, errors24());
    // operands of 49 bits and more take the 64 x 64 multiply
    EXPECT_EQ(2814749767106575.0, _P_mul_(0, 562949953421315.0, 5));
}

namespace {
// trunc(fbump(10^p * x)) as a signed exact integer.
void scaled(mpz_t out, int p, double x) {
    double a = std::trunc(fbump(_scale_up[p] * x));
    mpz_set_d(out, a);
}
// The nearest double of q / 10^p.
double nearest(const mpz_t q, int p) {
    // With a null buffer GMP allocates the text itself, and the caller must free it.
    char* s = mpz_get_str(nullptr, 10, q);
    std::string t(s);
    free(s);
    bool neg = t[0] == '-';
    // The sign comes off first so that the zero padding lands before the digits: -6 at p = 2 goes
    // "6", "006", "0.06" and returns -0.06.
    if (neg) t.erase(0, 1);
    while ((int)t.size() <= p) t.insert(0, "0");
    t.insert(t.size() - (size_t)p, ".");
    double v = std::strtod(t.c_str(), nullptr);
    return neg ? -v : v;
}
}  // namespace

// Random operands below 2^53 once scaled, at every precision, including products and quotients
// far beyond 2^52 and 2^64 (the long-number path) and back.
TEST_F(M61, DifferentialAgainstExactIntegers) {
    std::mt19937_64 rng(61);
    mpz_t A, B, T, Q, P10;
    mpz_inits(A, B, T, Q, P10, nullptr);
    int checked = 0;
    for (int p = 0; p <= 9; ++p) {
        mpz_ui_pow_ui(P10, 10, (unsigned long)p);
        for (int i = 0; i < 1500; ++i) {
            // magnitudes spread over the whole range: digits 1 .. 15
            auto rnd = [&]() {
                // A plain draw below 10^15 would nearly always have 14 or 15 digits; picking the
                // digit count first makes small values just as likely.
                int digits = 1 + (int)(rng() % 15);
                double v = (double)(rng() % 1000000000000000ull);
                v = std::fmod(v, std::pow(10.0, digits));
                double lim = std::floor(9007199254740991.0 / _scale_up[p]);
                while (std::fabs(v) > lim) v = std::floor(v / 10);
                // Dividing by at most 10^p leaves no more than p decimals, so scaling gets the
                // whole number back.
                v = v / _scale_up[(int)(rng() % (p + 1))];
                return (rng() & 1) ? -v : v;
            };
            double a = rnd(), b = rnd();
            scaled(A, p, a);
            scaled(B, p, b);
            // multiply: trunc(A * B / 10^p)
            mpz_mul(T, A, B);
            mpz_tdiv_q(Q, T, P10);
            double want = nearest(Q, p);
            ASSERT_EQ(want, _P_mul_(p, a, b)) << "mul p=" << p << " " << a << " " << b;
            if (mpz_sgn(B) != 0) {
                // The dividend is multiplied by 10^p first so that the integer quotient still
                // carries p decimals.
                mpz_mul(T, A, P10);
                mpz_tdiv_q(Q, T, B);
                want = nearest(Q, p);
                ASSERT_EQ(want, _P_div_(p, a, b)) << "div p=" << p << " " << a << " " << b;
                mpz_tdiv_r(Q, A, B);
                want = nearest(Q, p);
                ASSERT_EQ(want, _P_mod_(p, a, b)) << "mod p=" << p << " " << a << " " << b;
            }
            ++checked;
        }
    }
    mpz_clears(A, B, T, Q, P10, nullptr);
    EXPECT_EQ(15000, checked);
}

TEST_F(M61, ProductBeyond64BitsIsExact) {
    // (2^52 - 1)^2 at precision 0 needs a 104-bit quotient
    double a = 4503599627370495.0;
    mpz_t T;
    mpz_init(T);
    mpz_set_d(T, a);
    mpz_mul(T, T, T);
    EXPECT_EQ(nearest(T, 0), _P_mul_(0, a, a));
    EXPECT_EQ(-nearest(T, 0), _P_mul_(0, -a, a));
    // and a quotient beyond 2^64: 9e6 / 0.000000001 at precision 9
    mpz_t A, B;
    mpz_inits(A, B, nullptr);
    // The scaled operands are 9 * 10^15, still below 2^53, and 1, so the quotient is 9 * 10^24,
    // which takes 83 bits.
    scaled(A, 9, 9000000.0);
    scaled(B, 9, 0.000000001);
    mpz_mul_ui(T, A, 1000000000ul);
    mpz_tdiv_q(T, T, B);
    EXPECT_GT(mpz_sizeinbase(T, 2), 64u);
    EXPECT_EQ(nearest(T, 9), _P_div_(9, 9000000.0, 0.000000001));
    mpz_clears(A, B, nullptr);
    mpz_clear(T);
}
