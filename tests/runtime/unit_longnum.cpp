// Long numbers against exact decimal arithmetic.
#include <gmp.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include "rt_fixture.h"
#include "runtime/longnum.h"
#include "runtime/m61.h"

namespace {

// A record as the scanner leaves it for a long number, over a VAR copy of the text.
struct lrec {
    scan_rec_t r{};
    explicit lrec(const std::string& text) {
        sdata_t* s = str_alloc((int)text.size(), sd::VAR);
        std::memcpy(s->s, text.data(), text.size());
        // The prescan wants a writable buffer. This copy dies with the constructor, so str is
        // pointed at the allocated string afterwards.
        std::string t = text;
        char* end;
        _P_prescan_(t.data(), &end, &r, 0xFF);
        // Forced whatever the prescan decided, so that short texts such as 2 also take the
        // long-number path.
        r.state = -1;
        r.str = s;
    }
    ~lrec() { str_free(&r.str); }
};

// Exact decimal: integer N scaled by 10^-f.
struct dec {
    // -1.25 is held as n = -125 and f = 2. The destructor clears n, so a dec must not be copied,
    // or the same number would be cleared twice.
    mpz_t n;
    int f;
    dec() { mpz_init(n), f = 0; }
    ~dec() { mpz_clear(n); }
};

// Collects the digits and counts those after the point: -0.05 gives the digits 005, f = 2 and n =
// -5. Characters other than digits, the point and the minus are skipped.
void parse(dec& d, const std::string& t) {
    std::string digits;
    int f = 0;
    bool point = false, neg = false;
    for (char c : t) {
        if (c == '-')
            neg = true;
        else if (c == '.')
            point = true;
        else if (c >= '0' && c <= '9') {
            digits += c;
            if (point) ++f;
        }
    }
    // mpz_set_str rejects an empty string, so a text without digits is read as 0.
    if (digits.empty()) digits = "0";
    mpz_set_str(d.n, digits.c_str(), 10);
    if (neg) mpz_neg(d.n, d.n);
    d.f = f;
}

void rescale(mpz_t out, const dec& d, int f) {  // d at f decimals, truncated
    mpz_t p;
    mpz_init(p);
    if (f >= d.f) {
        mpz_ui_pow_ui(p, 10, (unsigned long)(f - d.f));
        mpz_mul(out, d.n, p);
    } else {
        mpz_ui_pow_ui(p, 10, (unsigned long)(d.f - f));
        // tdiv rounds toward zero for both signs: -1.29 at one decimal is -129 / 10 = -12, which
        // is -1.2.
        mpz_tdiv_q(out, d.n, p);
    }
    mpz_clear(p);
}

// The long-number text of n / 10^f truncated at p decimals.
std::string text_of(const mpz_t n, int f, int p) {
    mpz_t q;
    mpz_init_set(q, n);
    // The cut happens on the integer, before any text exists. With fewer than p decimals nothing
    // is cut and no zeros are added.
    if (f > p) {
        mpz_t d;
        mpz_init(d);
        mpz_ui_pow_ui(d, 10, (unsigned long)(f - p));
        mpz_tdiv_q(q, q, d);
        mpz_clear(d);
        f = p;
    }
    char* s = mpz_get_str(nullptr, 10, q);
    std::string t(s);
    free(s);
    mpz_clear(q);
    bool neg = t[0] == '-';
    // The sign is taken off so that zero padding goes in front of the digits and not in front of
    // the minus. For 5 with f = 2 the padded text is 005, which splits into 0 and 05 and gives
    // 0.05.
    if (neg) t.erase(0, 1);
    while ((int)t.size() <= f) t.insert(0, "0");
    std::string ip = t.substr(0, t.size() - (size_t)f), fp = t.substr(t.size() - (size_t)f);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    std::string r = ip + (fp.empty() ? "" : "." + fp);
    if (r == "0") return r;
    return neg ? "-" + r : r;
}

// Gives up to 30 whole digits and up to 9 decimals with no superfluous leading zeros. With neither
// whole digits nor decimals the result is 0 or -0, so a signed zero occurs among the operands.
std::string rnd_number(std::mt19937_64& rng) {
    int ni = (int)(rng() % 31), nf = (int)(rng() % 10);
    if (ni + nf > 40) nf = 40 - ni;
    std::string s;
    if (rng() % 2) s += '-';
    if (ni == 0)
        s += '0';
    else {
        s += (char)('1' + rng() % 9);
        for (int i = 1; i < ni; ++i) s += (char)('0' + rng() % 10);
    }
    if (nf) {
        s += '.';
        for (int i = 0; i < nf; ++i) s += (char)('0' + rng() % 10);
        // A final 0 becomes 7, so the number of decimals written is also the number that counts.
        if (s.back() == '0') s.back() = '7';
    }
    return s;
}

// Frees only TMP strings, as a result may also be a string that does not belong to the caller. The
// reference lets str_free work on the caller's own pointer, which matters because the next call
// frees a TMP string it finds there.
std::string str_and_free(sdata_t*& s) {
    std::string r(s->s, (size_t)s->l);
    if (s->f == sd::TMP) str_free(&s);
    return r;
}

}  // namespace

class LongNum : public RtTest {};

TEST_F(LongNum, AddExamples) {
    sdata_t* out = nullptr;
    double r;
    // -1 means the result is in the text. 4503599627370495 + 1 reaches 2^52 and gets it, as do the
    // sums of fractional operands below, even 1.5 + 2.5 = 4. The whole sum 2 + 3 returns 0 and is
    // also in r.
    EXPECT_EQ(-1, _P_addrr_(&out, &r, 0, 4503599627370495.0, 1));
    EXPECT_EQ("4503599627370496", str_and_free(out));
    EXPECT_EQ(0, _P_addrr_(&out, &r, 0, 2, 3));
    EXPECT_EQ(5.0, r);
    EXPECT_EQ("5", str_and_free(out));
    EXPECT_EQ(-1, _P_addrr_(&out, &r, 2, 0.1, 0.2));
    EXPECT_EQ("0.3", str_and_free(out));
    EXPECT_EQ(-1, _P_addrr_(&out, &r, 2, 1.5, 2.5));
    EXPECT_EQ("4", str_and_free(out));
    EXPECT_EQ(-1, _P_addrr_(&out, &r, 2, -1.5, 0.25));
    EXPECT_EQ("-1.25", str_and_free(out));
    EXPECT_EQ(3.0, _P_add_(4, 1, 2));
    // Compared exactly on purpose: plain binary addition gives 0.30000000000000004, so the
    // function has to clean up the result to the nearest double of 0.3.
    EXPECT_EQ(0.3, _P_add_(4, 0.1, 0.2));
    EXPECT_EQ(0.1, _P_sub_(4, 0.3, 0.2));
    _P_nls[2] = ',';
    EXPECT_EQ(-1, _P_addrr_(&out, &r, 2, 0.5, 0.25));
    EXPECT_EQ("0.75", str_and_free(out));  // the system point, not the process's character
}

TEST_F(LongNum, DivMulExamples) {
    sdata_t* out = nullptr;
    double r;
    // 1 / 3 is cut at two decimals. The quotient fits a double, so out is not touched.
    _P_divrr_(0, &out, &r, 2, 1, 3);
    EXPECT_EQ(0.33, r);
    EXPECT_EQ(nullptr, out);
    _P_divrr_(0, &out, &r, 2, -7, 2);
    EXPECT_EQ(-3.5, r);
    _P_modrr_(&out, &r, 2, -7, 2);
    // The remainder takes the sign of the dividend: -7 = -3 * 2 - 1.
    EXPECT_EQ(-1.0, r);
    lrec s("12.34");
    _P_mulsr_(&out, &s.r, &r, 2, 0.125);  // multiplies by 0.13
    // 12.34 * 0.13 = 1.6042, cut to 1.60, and the trailing zero is dropped.
    EXPECT_EQ("1.6", str_and_free(out));
    std::string t30 = "123456789012345678901234567890";
    lrec a(t30), b(t30);
    EXPECT_EQ(-1, _P_mulss_(&out, &a.r, &b.r, &r, 4));
    EXPECT_EQ("15241578753238836750495351562536198787501905199875019052100", str_and_free(out));
    lrec big("-98765432109876543210");
    EXPECT_EQ(-1, _P_mulsr_(&out, &big.r, &r, 0, 3));
    EXPECT_EQ("-296296296329629629630", str_and_free(out));
    // Both factors are 2^52 - 1, exact as doubles, but the 32-digit product is not, so it comes
    // back as text.
    EXPECT_EQ(-1, _P_mulrr_(&out, &r, 0, 4503599627370495.0, 4503599627370495.0));
    EXPECT_EQ("20282409603651661416747996545025", str_and_free(out));
    EXPECT_EQ(-1, _P_divss_(0, &out, &big.r, &s.r, &r, 2));
    EXPECT_EQ("-8003681694479460551.86", str_and_free(out));
}

TEST_F(LongNum, OutParameterHandling) {
    double r;
    sdata_t* out = S("old");  // a TMP string found in out is freed first
    lrec a("1.5"), b("2");
    EXPECT_EQ(-1, _P_addss_(&out, &a.r, &b.r, &r, 0, 0, 2));
    EXPECT_EQ("3.5", str_and_free(out));
    lrec c("1"), d("2");
    // Cleared so that the null check below proves the call wrote no string. A whole, small sum
    // without the keep argument is delivered in r alone.
    out = nullptr;
    EXPECT_EQ(0, _P_addss_(&out, &c.r, &d.r, &r, 0, 0, 2));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(3.0, r);
    EXPECT_EQ(0, _P_addss_(&out, &c.r, &d.r, &r, 0, 1, 2));  // keep
    EXPECT_EQ("3", str_and_free(out));
    // a subtraction is an addition with neg flipped
    lrec e("0.5"), f("0.25");
    f.r.neg = 1;
    _P_addss_(&out, &e.r, &f.r, &r, 0, 1, 4);
    EXPECT_EQ("0.25", str_and_free(out));
    // Now the first operand is the negative one: -0.5 + 0.25 = -0.25.
    e.r.neg = 1;
    f.r.neg = 0;
    _P_addss_(&out, &e.r, &f.r, &r, 0, 1, 4);
    EXPECT_EQ("-0.25", str_and_free(out));
    char w[] = "00123456";
    // 20 bytes leave room for the sign and the point, which are added in place to the 8 digits.
    sdata_t* work = str_alloc(20, sd::TMP);
    std::memcpy(work->s, w, 8);
    // The digits 00123456 with 3 decimals stand for 123.456. The leading zeros go, the value is
    // cut to 2 decimals, and the negative flag puts a minus in front.
    EXPECT_EQ(-1, _P_remove_lead0_add_sign_(&r, work, 0, 8, 1, 3, 2));
    EXPECT_EQ("-123.45", R(work));
    str_free(&work);
    char t[16] = "12345000";
    // The pointer passed is one past the last digit. Three zeros go and a point comes in, so the
    // text is 3 - 1 = 2 characters shorter, 6 instead of 8.
    EXPECT_EQ(3 - 1, _P_remove_tail0_add_deci_(t + 8, 5));  // 12345000 with 5 decimals: 123.45
    EXPECT_EQ(std::string("123.45"), std::string(t, 6));
}

// Random operands of up to 40 digits at every precision: sums, products, quotients and remainders
// against exact decimal arithmetic, with results on both sides of 2^52.
TEST_F(LongNum, DifferentialAgainstExactDecimals) {
    // A fixed seed makes each run use the same operands, so a failure can be repeated from the
    // trace.
    std::mt19937_64 rng(111);
    mpz_t x, y, t, p10;
    mpz_inits(x, y, t, p10, nullptr);
    for (int p = 0; p <= 9; ++p) {
        // The process precision is set along with the p passed to each call, so that the two
        // agree.
        precision(p);
        mpz_ui_pow_ui(p10, 10, (unsigned long)p);
        for (int i = 0; i < 300; ++i) {
            std::string sa = rnd_number(rng), sb = rnd_number(rng);
            SCOPED_TRACE(sa + " , " + sb + " p=" + std::to_string(p));
            lrec a(sa), b(sb);
            dec da, db;
            parse(da, sa);
            parse(db, sb);
            sdata_t* out = nullptr;
            double r;
            // sum
            int f = da.f > db.f ? da.f : db.f;
            // Both operands are brought to the larger number of decimals, which loses nothing. The
            // exact sum is then cut only once, in text_of.
            rescale(x, da, f);
            rescale(y, db, f);
            mpz_add(t, x, y);
            std::string want = text_of(t, f, p);
            _P_addss_(&out, &a.r, &b.r, &r, 0, 1, p);
            ASSERT_EQ(want, str_and_free(out)) << "add";
            // r has to be the double nearest to the cut text, even when the result is delivered as
            // a string.
            ASSERT_EQ(std::strtod(want.c_str(), nullptr), r);
            // difference
            b.r.neg = !b.r.neg;
            mpz_sub(t, x, y);
            want = text_of(t, f, p);
            _P_addss_(&out, &a.r, &b.r, &r, 0, 1, p);
            ASSERT_EQ(want, str_and_free(out)) << "sub";
            // The flag is flipped back because the product, quotient and remainder use the same
            // record.
            b.r.neg = !b.r.neg;
            // product
            mpz_mul(t, da.n, db.n);
            want = text_of(t, da.f + db.f, p);
            _P_mulss_(&out, &a.r, &b.r, &r, p);
            ASSERT_EQ(want, str_and_free(out)) << "mul";
            // the quotient of the dividend at 2p decimals by the divisor at p, and the remainder of
            // the two at p decimals (a dividend smaller than the divisor is the remainder as it is)
            rescale(x, da, 2 * p);
            rescale(y, db, p);
            // A divisor such as 0.004 is zero at two decimals, so the test is on the rescaled
            // value. Division and remainder come last in the loop body, so continue skips just
            // these two.
            if (mpz_sgn(y) == 0) continue;
            mpz_tdiv_q(t, x, y);
            // Dividing 2p decimals by p decimals leaves p. For 1 / 3 at p = 2 that is 10000 / 300
            // = 33, or 0.33.
            want = text_of(t, p, p);
            int ret = _P_divss_(0, &out, &a.r, &b.r, &r, p);
            ASSERT_EQ(std::strtod(want.c_str(), nullptr), r) << "div " << want;
            if (ret == -1) ASSERT_EQ(want, str_and_free(out)) << "div";
            else ASSERT_EQ(nullptr, out);
            rescale(x, da, p);
            if (mpz_cmpabs(x, y) < 0) {
                // The larger of the two counts keeps text_of from cutting anything: a dividend of
                // 0.005 with a divisor of 1 stays 0.005 even at p = 2.
                want = text_of(da.n, da.f, da.f > p ? da.f : p);
            } else {
                mpz_tdiv_r(t, x, y);
                want = text_of(t, p, p);
            }
            ret = _P_modss_(&out, &a.r, &b.r, &r, p);
            ASSERT_EQ(std::strtod(want.c_str(), nullptr), r) << "mod " << want;
            if (ret == -1) ASSERT_EQ(want, str_and_free(out)) << "mod";
        }
    }
    mpz_clears(x, y, t, p10, nullptr);
}

// Digit strings against doubles with at most p decimals, crossing 2^52 and back.
TEST_F(LongNum, StringAndDoubleOperands) {
    std::mt19937_64 rng(7);
    mpz_t x, y, t;
    mpz_inits(x, y, t, nullptr);
    for (int p = 0; p <= 9; ++p) {
        precision(p);
        for (int i = 0; i < 200; ++i) {
            std::string sa = rnd_number(rng);
            // a double near 2^52 / 10^p or small, with at most p decimals
            long long m = (long long)(rng() % 4503599627370495ull);
            // About half of the values are kept below 100000, so that small doubles are covered as
            // well as those near 2^52.
            if (rng() % 2) m %= 100000;
            int d = p ? (int)(rng() % (p + 1)) : 0;
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s%lld", (rng() % 2) ? "-" : "", m);
            std::string sx(buf);
            if (d) {
                std::string neg = sx[0] == '-' ? "-" : "";
                std::string digits = neg.empty() ? sx : sx.substr(1);
                while ((int)digits.size() <= d) digits.insert(0, "0");
                // The point is set by position in the digit string, not by dividing, so sx is
                // exact. For m = 7 and d = 2 the padded 007 becomes 0.07.
                sx = neg + digits.substr(0, digits.size() - (size_t)d) + "." + digits.substr(digits.size() - (size_t)d);
            }
            double xv = std::strtod(sx.c_str(), nullptr);
            // Skips doubles whose value scaled by 10^p reaches 2^52. At p = 9 the limit lies near
            // 4503599.6.
            if (std::fabs(xv) * _scale_up[p] >= 4503599627370496.0) continue;
            SCOPED_TRACE(sa + " , " + sx + " p=" + std::to_string(p));
            lrec a(sa);
            dec da, dx;
            parse(da, sa);
            parse(dx, sx);
            sdata_t* out = nullptr;
            double r;
            int f = da.f > dx.f ? da.f : dx.f;
            rescale(x, da, f);
            rescale(y, dx, f);
            mpz_add(t, x, y);
            _P_addsr_(&out, &a.r, &r, 1, p, xv);
            ASSERT_EQ(text_of(t, f, p), str_and_free(out)) << "addsr";
            mpz_mul(t, da.n, dx.n);
            _P_mulsr_(&out, &a.r, &r, p, xv);
            // beside a whole factor the product keeps every decimal of the digit string
            const int kept = xv == std::floor(xv) && da.f + dx.f > p ? da.f + dx.f : p;
            ASSERT_EQ(text_of(t, da.f + dx.f, kept), str_and_free(out)) << "mulsr";
        }
    }
    mpz_clears(x, y, t, nullptr);
}

TEST_F(LongNum, NegationOfEveryElement) {
    // Only the sign of each element changes, and its digits are not reformatted: +0.00 becomes
    // 0.00. Zeros and empty elements never get a minus, a plus is replaced by one, and text that
    // is no number, such as abc, simply gets one in front.
    struct { const char* in; const char* want; } t[] = {
        {"1]-2^3", "-1]2^-3"}, {"0]]+5", "0]]-5"}, {"-0", "0"}, {"+0.00", "0.00"}, {"abc", "-abc"},
        {"^", "^"},           {"-7\\8", "7\\-8"},   {"", ""},
    };
    for (auto& c : t) {
        lrec r(raw(c.in));
        sdata_t* out = nullptr;
        EXPECT_EQ(-1, _P_nega_(&out, &r.r));
        EXPECT_EQ(c.want, take(out)) << c.in;
    }
}
