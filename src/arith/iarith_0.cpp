// Arithmetic mode 1, the truncating mode: multiply, add, subtract and divide cores, and every mode-1
// handler of the slot table. The fast paths work on the operands cut toward zero to whole numbers
// (divide cuts its quotient at the program's precision); the long-number routines work at precision 0.
// Exactness tests still scale by the program's precision, except subtract's, which tests the plain
// difference.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "arith/arith.h"

namespace arith {
namespace {

using namespace scan_state;

__attribute__((noinline)) result add_long(bin& x, int32_t s1, int32_t s2, double b) {
    sdata_t* out = nullptr;
    double res = 0;
    int st = add_digits(x, s1, s2, b, &out, &res, 0);
    drop_both(x.r1, x.r2);
    return with_text(res, out, st);
}

__attribute__((noinline)) result add_slow(bin& x) {
    int32_t s1 = x.r1.state, s2 = x.r2.state;
    if (plain_zero(x.a, s1) || plain_zero(x.b, s2)) return pass_nonzero(x);
    if (s1 == LIST || s2 == LIST) return marks(x);
    if (s1 == 0 && s2 == 0) {
        double t = x.c->p_pow * (x.a + x.b);
        if (inside52(t) || non_finite(x.a, x.b)) return plain(std::trunc(x.a) + std::trunc(x.b));
    }
    return add_long(x, s1, s2, x.b);
}

__attribute__((noinline)) result subtract_slow(bin& x) {
    int32_t s1 = x.r1.state, s2 = x.r2.state;
    if (plain_zero(x.b, s2)) {
        if (s1 == 0) return plain(std::trunc(x.a) - std::trunc(x.b));
        return pass(x, x.w1, x.r1, x.a, x.r2);
    }
    if (s1 == LIST || s2 == LIST) return marks(x);
    // A first operand that is not a number counts as the exact number 0.
    if (s1 == NOTNUM) s1 = 0;
    if (s1 == 0 && s2 == 0 && (inside52(x.a - x.b) || non_finite(x.a, x.b)))
        return plain(std::trunc(x.a) - std::trunc(x.b));
    x.r2.value = -x.r2.value;
    x.r2.neg = !x.r2.neg;
    return add_long(x, s1, s2, -x.b);
}

__attribute__((noinline)) result multiply_slow(bin& x) {
    result r;
    if (multiply_rules(x, &r)) return r;
    int32_t sa = x.r1.state, sb = x.r2.state;
    if (sa == 0 && sb == 0) {
        double t = x.c->p_pow * (x.a * x.b);
        if (inside52(t) || non_finite(x.a, x.b)) return plain(std::trunc(x.a) * std::trunc(x.b));
    }
    return mul_digits(x, 0);
}

// ---- the exact quotient at precision 0 ----------------------------------------------------------

// The shortest fixed-point text that reads back as v, with the process's decimal character.
int exact_text(double v, char* buf, size_t n) {
    int len = 0;
    for (int k = 0; k <= 340; ++k) {
        len = std::snprintf(buf, n, "%.*f", k, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    if (char* dp = std::strchr(buf, _udeci)) *dp = (char)_P_deci_char();
    return len;
}

// The leading number of t[0..len) with its point moved k places right, as a new TMP text.
sdata_t* shifted(const char* t, int len, int k) {
    sdata_t* s = str_alloc(len + k + 2, sd::TMP);
    char* o = s->s;
    int i = 0, n = 0;
    char deci = (char)_P_deci_char();
    while (i < len && (t[i] == '-' || t[i] == '+')) o[n++] = t[i++];
    while (i < len && t[i] >= '0' && t[i] <= '9') o[n++] = t[i++];
    bool point = i < len && (t[i] == deci || t[i] == _udeci);
    if (point) ++i;
    for (int m = 0; m < k; ++m) o[n++] = point && i < len && t[i] >= '0' && t[i] <= '9' ? t[i++] : '0';
    if (point && i < len && t[i] >= '0' && t[i] <= '9') {
        o[n++] = deci;
        while (i < len && t[i] >= '0' && t[i] <= '9') o[n++] = t[i++];
    }
    if (n == 0 || (n == 1 && (o[0] == '-' || o[0] == '+'))) o[n++] = '0';
    s->l = n;
    return s;
}

// The divide fall-back of this mode. Printing a double divisor at precision 0 would round 0.1 to
// 0 (0.3 / 0.1 would divide by zero), and a double dividend would be rounded instead of cut: so each
// double enters as its exact decimal text and both operands are scaled until a double divisor is
// whole; the quotient of the scaled values is the quotient, cut to a whole number.
__attribute__((noinline)) result divide_exact(bin& x) {
    char buf[1100];
    int k = 0;
    sdata_t* tb;
    if (x.r2.state == 0) {
        int n = exact_text(x.b, buf, sizeof buf);
        const char* dp = std::strchr(buf, (char)_P_deci_char());
        k = dp ? (int)(buf + n - dp - 1) : 0;
        tb = shifted(buf, n, k);
    } else {
        tb = shifted(x.r2.str ? x.r2.str->s : "0", x.r2.str ? x.r2.str->l : 1, 0);
    }
    sdata_t* ta;
    if (x.r1.state == 0) {
        int n = exact_text(x.a, buf, sizeof buf);
        ta = shifted(buf, n, k);
    } else {
        ta = shifted(x.r1.str ? x.r1.str->s : "0", x.r1.str ? x.r1.str->l : 1, k);
    }
    drop_both(x.r1, x.r2);
    scan_rec_t ra{}, rb{};
    scan_text(ta, &ra);
    scan_text(tb, &rb);
    sdata_t* out = nullptr;
    double res = 0;
    int st = _P_divss_(0, &out, &ra, &rb, &res, 0);
    sd_release(ra.str);
    sd_release(rb.str);
    return with_text(res, out, st);
}

__attribute__((noinline)) result divide_slow(bin& x) {
    result r;
    if (divide_rules(x, &r)) return r;
    int32_t sa = x.r1.state, sb = x.r2.state;
    double q;
    if (sa == 0 && sb == 0) {
        if (div_fast(x, &q)) return plain(q);
        if (non_finite(x.a, x.b)) return plain(x.a / x.b);
    }
    return divide_exact(x);
}

}  // namespace

template <>
struct core<1> {
    static Q4_HOT result add(bin& x) {
        if (nonzero_numbers(x)) {
            double t = x.c->p_pow * (x.a + x.b);
            if (inside52(t)) return plain(std::trunc(x.a) + std::trunc(x.b));
        }
        return add_slow(x);
    }
    static Q4_HOT result subtract(bin& x) {
        if (x.r1.state == 0 && x.r2.state == 0 && x.b != 0.0 && inside52(x.a - x.b))
            return plain(std::trunc(x.a) - std::trunc(x.b));
        return subtract_slow(x);
    }
    static Q4_HOT result multiply(bin& x) {
        if (nonzero_numbers(x)) {
            double t = x.c->p_pow * (x.a * x.b);
            if (inside52(t)) return plain(std::trunc(x.a) * std::trunc(x.b));
        }
        return multiply_slow(x);
    }
    static Q4_HOT result divide(bin& x) {
        double q;
        return nonzero_numbers(x) && div_fast(x, &q) ? plain(q) : divide_slow(x);
    }
};

}  // namespace arith

#define Q4_ARITH_M1(handler, name, form) Q4_ARITH_DEFINE(1, handler, name, form)
#define Q4_ARITH_M2(handler, name, form)
#define Q4_ARITH_M3(handler, name, form)
#include "slots_arith.h"
