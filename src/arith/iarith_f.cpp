// Arithmetic mode 3, the floating-point mode: multiply, add, subtract and divide in IEEE doubles with
// no exactness test, no rounding and no long-number routine, and every mode-3 handler of the slot
// table. A digit string reaches a result only when add or subtract passes an operand through beside
// a plain zero; MOD, FOR/NEXT and the functions keep the template's decimal paths at the program's
// precision.
#include "arith/arith.h"

namespace arith {
namespace {

using namespace scan_state;

// An operand that takes part in the computation: not zero, a NaN, or a digit string or a list.
inline bool live(double v, int32_t s) { return v != 0.0 || s < 0; }

__attribute__((noinline)) result add_slow(bin& x) {
    if (live(x.a, x.r1.state) && live(x.b, x.r2.state)) {
        if (x.r1.state == LIST || x.r2.state == LIST) return marks(x);
        drop_both(x.r1, x.r2);
        return plain(x.a + x.b);
    }
    return pass_nonzero(x);
}

__attribute__((noinline)) result subtract_slow(bin& x) {
    if (live(x.b, x.r2.state)) {
        if (x.r1.state == LIST || x.r2.state == LIST) return marks(x);
        drop_both(x.r1, x.r2);
        return plain(x.a - x.b);
    }
    if (x.r1.state == 0) {
        drop_both(x.r1, x.r2);
        return plain(x.a - x.b);
    }
    return pass(x, x.w1, x.r1, x.a, x.r2);
}

__attribute__((noinline)) result multiply_slow(bin& x) {
    result r;
    if (multiply_rules(x, &r)) return r;
    drop_both(x.r1, x.r2);
    return plain(x.a * x.b);
}

__attribute__((noinline)) result divide_slow(bin& x) {
    result r;
    if (divide_rules(x, &r)) return r;
    drop_both(x.r1, x.r2);
    // A digit-string divisor that the precision made 0.
    if (x.b == 0.0) {
        _P_err_num(ERR_DIVIDE_BY_ZERO);
        return plain(0);
    }
    return plain(x.a / x.b);
}

}  // namespace

template <>
struct core<3> {
    static Q4_HOT bool exact(const bin& x) { return x.r1.state == 0 && x.r2.state == 0; }
    static Q4_HOT result add(bin& x) {
        if (nonzero_numbers(x)) return plain(x.a + x.b);
        return add_slow(x);
    }
    static Q4_HOT result subtract(bin& x) {
        if (exact(x) && x.b != 0.0) return plain(x.a - x.b);
        return subtract_slow(x);
    }
    static Q4_HOT result multiply(bin& x) {
        if (nonzero_numbers(x)) return plain(x.a * x.b);
        return multiply_slow(x);
    }
    static Q4_HOT result divide(bin& x) {
        if (nonzero_numbers(x)) return plain(x.a / x.b);
        return divide_slow(x);
    }
};

}  // namespace arith

#define Q4_ARITH_M1(handler, name, form)
#define Q4_ARITH_M2(handler, name, form)
#define Q4_ARITH_M3(handler, name, form) Q4_ARITH_DEFINE(3, handler, name, form)
#include "slots_arith.h"
