// Arithmetic mode 2, the program-precision mode: multiply, add, subtract and divide cores in decimal
// fixed point at the program's precision p, and every mode-2 handler of the slot table. A result stays
// a double while p decimals of it are exact; otherwise the long-number routines compute it at p.
// Operands and results are cut to p decimals, never rounded.
#include "arith/arith.h"

namespace arith {
namespace {

using namespace scan_state;

// The double sum of a and b cut to p decimals. The digit routines give a sum the sign of the
// greater cut magnitude, the first operand's on a tie, so a sum that cuts to zero keeps the first
// operand's sign (-2.5 + 2.5 is -0) where the plain double sum of two whole numbers would be +0.
// Subtract passes -b.
Q4_HOT double cut_sum(int p, double a, double b) {
    double s = _P_add_(p, a, b);
    if (__builtin_expect(s == 0.0, 0) && !(a == std::trunc(a) && b == std::trunc(b)))
        return std::copysign(0.0, a);
    return s;
}

__attribute__((noinline)) result add_slow(bin& x) {
    int32_t s1 = x.r1.state, s2 = x.r2.state;
    int p = x.c->precision;
    if (plain_zero(x.a, s1) || plain_zero(x.b, s2)) return pass_nonzero(x);
    if (s1 == LIST || s2 == LIST) return marks(x);
    double s = x.a + x.b;
    if (s1 == 0 && s2 == 0) {
        if (inside52(x.c->p_pow * s)) return plain(cut_sum(p, x.a, x.b));
        if (non_finite(x.a, x.b)) return plain(s);
    }
    sdata_t* out = nullptr;
    double res = 0;
    int st = add_digits(x, s1, s2, x.b, &out, &res, p);
    drop_both(x.r1, x.r2);
    // Beside a text of two digit strings goes the routine's double, else the plain sum.
    return with_text(s1 != 0 && s2 != 0 ? res : s, out, st);
}

__attribute__((noinline)) result subtract_slow(bin& x) {
    int32_t s1 = x.r1.state, s2 = x.r2.state;
    int p = x.c->precision;
    if (plain_zero(x.b, s2)) {
        if (s1 == 0) return plain(cut_sum(p, x.a, -x.b));
        return pass(x, x.w1, x.r1, x.a, x.r2);
    }
    if (s1 == LIST || s2 == LIST) return marks(x);
    double d = x.a - x.b;
    if (s1 == 0 && s2 == 0) {
        if (inside52(d)) return plain(cut_sum(p, x.a, -x.b));
        if (non_finite(x.a, x.b)) return plain(d);
    }
    x.r2.value = -x.r2.value;
    x.r2.neg = !x.r2.neg;
    sdata_t* out = nullptr;
    double res = d;
    int st = add_digits(x, s1, s2, -x.b, &out, &res, p);
    drop_both(x.r1, x.r2);
    return with_text(res, out, st);
}

__attribute__((noinline)) result multiply_slow(bin& x) {
    result r;
    if (multiply_rules(x, &r)) return r;
    int32_t sa = x.r1.state, sb = x.r2.state;
    if (sa == 0 && sb == 0) {
        if (inside52(x.c->p_pow * (x.a * x.b))) return plain(_P_mul_(x.c->precision, x.a, x.b));
        if (non_finite(x.a, x.b)) return plain(x.a * x.b);
    }
    return mul_digits(x, x.c->precision);
}

__attribute__((noinline)) result divide_slow(bin& x) {
    result r;
    if (divide_rules(x, &r)) return r;
    int32_t sa = x.r1.state, sb = x.r2.state;
    double q;
    if (sa == 0 && sb == 0) {
        if (div_fast_decimal(x, &q)) return plain(q);
        if (non_finite(x.a, x.b)) return plain(x.a / x.b);
    }
    return div_digits(x, x.c->precision);
}

}  // namespace

template <>
struct core<2> {
    static Q4_HOT result add(bin& x) {
        if (nonzero_numbers(x) &&
            inside52(x.c->p_pow * (x.a + x.b)))
            return plain(cut_sum(x.c->precision, x.a, x.b));
        return add_slow(x);
    }
    static Q4_HOT result subtract(bin& x) {
        if (x.r1.state == 0 && x.r2.state == 0 && x.b != 0.0 && inside52(x.a - x.b))
            return plain(cut_sum(x.c->precision, x.a, -x.b));
        return subtract_slow(x);
    }
    static Q4_HOT result multiply(bin& x) {
        if (nonzero_numbers(x) &&
            inside52(x.c->p_pow * (x.a * x.b)))
            return plain(_P_mul_(x.c->precision, x.a, x.b));
        return multiply_slow(x);
    }
    static Q4_HOT result divide(bin& x) {
        double q;
        return nonzero_numbers(x) && div_fast_decimal(x, &q) ? plain(q) : divide_slow(x);
    }
};

}  // namespace arith

#define Q4_ARITH_M1(handler, name, form)
#define Q4_ARITH_M2(handler, name, form) Q4_ARITH_DEFINE(2, handler, name, form)
#define Q4_ARITH_M3(handler, name, form)
#include "slots_arith.h"
