// The arithmetic handler template shared by the three arithmetic modes: operand fetch by letter
// with one scan record per source, the store of a double or a long number by the result letter,
// the program-counter step, and the cores every mode runs alike (MOD, the FOR/NEXT steps, the
// one-operand functions and PWR). Each mode's file (iarith_0, iarith_r, iarith_f) supplies its
// multiply, add, subtract and divide cores as core<mode> and defines its handlers from the slot
// table's generated list (slots_arith.h), so a handler is one line naming its core and its letters.
//
// Contract kept by every handler: the sources are fetched in word order; the handler keeps nothing
// between instructions; a TMP text an operand's record keeps is freed or handed to the store, never
// both; an error is reported through _P_err_num and the handler still stores its result and moves
// pc. Infinities and NaN never reach the digit routines: they stay doubles.
#pragma once
#include <cmath>
#include <cstdint>
#include "interp/handler.h"
#include "runtime/elemarith.h"
#include "runtime/longnum.h"
#include "runtime/m61.h"
#include "runtime/mathfn.h"

namespace arith {

// Run-time errors the handlers report themselves.
enum : int { ERR_NOT_NUMERIC = 16, ERR_DIVIDE_BY_ZERO = 24, ERR_SQRT_NEGATIVE = 66 };

// ---- operand letters ----------------------------------------------------------------------

// The letters of a slot packed into one constant, first letter lowest, so that a handler's form is
// a template argument: letters("uRr").
constexpr uint32_t letters(const char* s) {
    uint32_t v = 0;
    for (int k = 0; s[k] && k < 4; ++k) v |= (uint32_t)(unsigned char)s[k] << (8 * k);
    return v;
}
constexpr char letter(uint32_t form, int k) { return (char)((form >> (8 * k)) & 0xFF); }
constexpr int nletters(uint32_t form) {
    int n = 0;
    while (n < 4 && letter(form, n)) ++n;
    return n;
}

// A real temporary whose double is beyond the exact range of the precision carries the text of
// that double; scanning it makes the record a digit string (state 0 read as LONG).
void scan_text(sdata_t* t, scan_rec_t* rec);
void scan_rtemp(interp_ctx_t* c, uint32_t w, double v, scan_rec_t* rec);

// Fetches a real source operand of letter L into its record; returns its double.
template <char L>
Q4_HOT double fetch(interp_ctx_t* c, uint32_t w, scan_rec_t* rec) {
    double v;
    if constexpr (L == 'r') {
        v = op_r(c, w);
        rec->neg = v < 0;
    } else if constexpr (L == 'u') {
        v = rd_real(op_d(c, w), rec, c->precision);
    } else {
        static_assert(L == 'R');
        if (w & opw::DESC) {
            v = rd_real(op_desc(c, w), rec, c->precision);
        } else if (w & opw::CONST) {
            v = op_Rv(c, w);
        } else {
            v = c->rtemps[w];
            rec->neg = v < 0;
            if (__builtin_expect(c->rtemp_flag[w] == -1 || v > _max_di_[c->precision] ||
                                     v < -_max_di_[c->precision], 0))
                scan_rtemp(c, w, v, rec);
        }
    }
    rec->value = v;
    return v;
}

// The two sources of one instruction. A real temporary named by both words is fetched once: its
// text passes to the first record when it is read, so a second fetch would see only the double.
template <char L1, char L2>
Q4_HOT void fetch_pair(interp_ctx_t* c, uint32_t w1, uint32_t w2, scan_rec_t* r1, scan_rec_t* r2, double* a,
                       double* b) {
    *a = fetch<L1>(c, w1, r1);
    if constexpr (L1 == 'R' && L2 == 'R') {
        if (__builtin_expect(w1 == w2 && !(w1 & (opw::DESC | opw::CONST)), 0)) {
            *r2 = *r1;
            *b = *a;
            return;
        }
    }
    *b = fetch<L2>(c, w2, r2);
}

// The double of a limit or step: a temporary's text is not scanned and not consumed, because the
// loop reads the same temporary again at every pass; a descriptor's scanned copy is given back.
template <char L>
Q4_HOT double fetch_value(interp_ctx_t* c, uint32_t w) {
    if constexpr (L == 'r') {
        return op_r(c, w);
    } else {
        if (!(w & opw::DESC)) return op_Rv(c, w);
        scan_rec_t rec{};
        double v = rd_real(op_desc(c, w), &rec, c->precision);
        sd_release(rec.str);
        return v;
    }
}

// ---- results ------------------------------------------------------------------------------

// What a core decided: a double (with or without a text the store frees), a long number (a text
// with state LONG, or beyond 2^52), or nothing (the result already is the operand).
struct result {
    double v;
    sdata_t* text;
    int32_t state;
    bool none;
};
Q4_HOT result plain(double v) { return {v, nullptr, 0, false}; }
Q4_HOT result with_text(double v, sdata_t* t, int32_t st) { return {v, t, st, false}; }
Q4_HOT result nothing() { return {0, nullptr, 0, true}; }

// Stores by the result letter: u into the local descriptor, R by the word's space.
template <char L>
Q4_HOT void store(interp_ctx_t* c, uint32_t w, const result& r) {
    if (r.none) return;
    bool keep = keep_text(r.text, r.state == scan_state::LONG, r.v);
    if (L == 'u' || (w & opw::DESC)) {
        descr_t* d = L == 'u' ? op_d(c, w) : op_desc(c, w);
        if (__builtin_expect(!r.text, 1))
            st_real(d, r.v);
        else
            st_real_text(d, r.v, r.text, keep);
    } else {
        st_rtemp(c, w, r.v, r.text, keep);
    }
}

// ---- shared small rules -------------------------------------------------------------------

Q4_HOT bool plain_zero(double v, int32_t s) { return v == 0.0 && s >= 0; }
Q4_HOT bool inside52(double t) { return t < TWO_52 && t > -TWO_52; }
// A text an operand's record keeps, given back when it is TMP.
Q4_HOT void drop(scan_rec_t& r) {
    sd_release(r.str);
    r.str = nullptr;
}
// Both records' texts (once, when one temporary was read as both operands).
void drop_both(scan_rec_t& a, scan_rec_t& b);
// Neither operand may be handed to the digit routines: an infinity or a NaN.
Q4_HOT bool non_finite(double a, double b) { return !std::isfinite(a) || !std::isfinite(b); }

// One two-source instruction as a core sees it.
struct bin {
    interp_ctx_t* c;
    uint32_t wr, w1, w2;   // result, first and second operand words
    scan_rec_t r1, r2;
    double a, b;
};

// Two exact numbers, neither zero: what every fast path starts from.
Q4_HOT bool nonzero_numbers(const bin& x) {
    return x.r1.state == 0 && x.r2.state == 0 && x.a != 0.0 && x.b != 0.0;
}

// The zero rule of add and subtract: operand z (its word, record, double) passes through to the
// result, its text with it; the other operand, a zero, gives back what it kept.
Q4_HOT result pass(const bin& x, uint32_t wz, scan_rec_t& rz, double z, scan_rec_t& other) {
    if (other.str != rz.str) drop(other);
    if (rz.state == 0) return plain(z);
    if (x.wr == wz) return nothing();
    return with_text(z, rz.str, rz.state);
}
// The passed operand of add: the second when the first equals zero, else the first.
Q4_HOT result pass_nonzero(bin& x) {
    return x.a == 0.0 ? pass(x, x.w2, x.r2, x.b, x.r1) : pass(x, x.w1, x.r1, x.a, x.r2);
}
// Two whole numbers, small enough to divide as integers.
Q4_HOT bool whole_operands(const bin& x) {
    return x.a == std::trunc(x.a) && x.b == std::trunc(x.b) && std::fabs(x.a) < 0x1p62 &&
           std::fabs(x.b) < 0x1p62;
}
// The quotient of two whole numbers cut to the precision, computed exactly in integers: the doubles'
// t loses units once p_pow times the dividend passes 2^53. false when the scaled quotient is not
// inside 2^52: the exact division decides.
bool div_whole(const bin& x, double* q);

// The quotient cut to the precision from the doubles' scaled quotient t, when t is not within one
// unit in the last place below a boundary of the last decimal. false: the exact division decides.
Q4_HOT bool div_double(const bin& x, double t, double* q) {
    if (!inside52(t)) return false;
    if (t == 0) {
        *q = 0.0;
        return true;
    }
    double k = x.c->p_pow;
    *q = std::trunc(t) / k;
    return std::trunc(fbump(t)) / k == *q;
}
Q4_HOT bool div_fast(const bin& x, double* q) {
    if (__builtin_expect(whole_operands(x), 1)) return div_whole(x, q);
    return div_double(x, (x.c->p_pow * x.a) / x.b, q);
}

// Whether t, a scaled quotient of operands that carry binary error, lies so near a boundary of the
// last decimal that its cut may fall on either side: the decimal operands 0.0006 and -0.0004 give
// t = -14999.999999999996 at four decimals, two units in the last place below -15000, which the
// one-unit guard lets through. The error of t is at most four units in the last place; the margin
// is eight or more.
bool near_boundary(double t);

// div_fast for a mode whose exact division works at the same precision: an operand with a fraction
// also sends a t near a boundary to the exact division.
Q4_HOT bool div_fast_decimal(const bin& x, double* q) {
    if (__builtin_expect(whole_operands(x), 1)) return div_whole(x, q);
    double t = (x.c->p_pow * x.a) / x.b;
    return div_double(x, t, q) && (t == 0.0 || !near_boundary(t));
}

// The multi-value test: error 16 and the double 0.
result marks(bin& x);
// The rules before a quotient or remainder is computed, in their order: a plain-zero divisor is
// error 24 and 0, a plain-zero dividend beside a divisor that is not a list 0, a list error 16.
// true when one of them decided *r.
bool divide_rules(bin& x, result* r);
// multiply's: a plain zero beside a factor that is not a list gives +0, a list error 16.
bool multiply_rules(bin& x, result* r);

// The long-number routines of add (the second operand b, negated for subtract), multiply and
// divide, chosen by the two scan states, at precision P; multiply and divide free the operands'
// texts and give the routine's text, answer and double.
int add_digits(bin& x, int32_t s1, int32_t s2, double b, sdata_t** out, double* res, int P);
result mul_digits(bin& x, int P);
result div_digits(bin& x, int P);

// ---- cores shared by the modes ------------------------------------------------------------

// MOD at long-number precision P (0 in mode 1, the program's in modes 2 and 3).
result mod_slow(bin& x, int P);
Q4_HOT result mod(bin& x, int P) {
    int32_t sa = x.r1.state, sb = x.r2.state;
    if (sa == 0 && sb == 0 && x.a != 0.0 && x.b != 0.0) {
        double r = std::fmod(x.a, x.b);
        double t = std::floor(x.c->p_pow * r);
        if (t >= -TWO_52 && t <= TWO_52) return plain(r);
    }
    return mod_slow(x, P);
}

// The operations a slot names.
enum class op { multiply, add, subtract, divide, mod, tan, sin, cos, ln, exp, sqrt, pwr, fornext };

// The multiply, add, subtract and divide cores of mode M (defined by the mode's file).
template <int M>
struct core;

// Rounds a function result by the mode: mode 1 to a whole number, mode 2 to the program's
// precision (halves away from zero), mode 3 not at all.
template <int M>
Q4_HOT double round_mode(interp_ctx_t* c, double t, double h) {
    if constexpr (M == 1) return t >= 0 ? std::trunc(t + h) : std::trunc(t - h);
    if constexpr (M == 2)
        return t >= 0 ? std::trunc(t * c->p_up + h) * c->p_down : std::trunc(t * c->p_up - h) * c->p_down;
    return t;
}

// t of a one-source function before rounding; the half h of the rounding.
double fn_value(op o, double x);
constexpr double fn_half(op o) { return o == op::sqrt ? 0.01 : 0.5; }
// A TAN, LN or PWR result whose scaled value reaches 2^52 becomes the long number of its text.
result exact_test(interp_ctx_t* c, double v);

template <int M, op O, uint32_t F>
Q4_HOT void function(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0), ws = op_w(c, 1);
    scan_rec_t rec{};
    double x = fetch<letter(F, 1)>(c, ws, &rec);
    double v = round_mode<M>(c, fn_value(O, x), fn_half(O));
    result r = (O == op::tan || O == op::ln) ? exact_test(c, v) : plain(v);
    drop(rec);
    store<letter(F, 0)>(c, wr, r);
    pc_step(c, 2);
}

template <uint32_t F>
Q4_HOT void power(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    scan_rec_t rb{}, rp{};
    double base, pw;
    fetch_pair<letter(F, 1), letter(F, 2)>(c, op_w(c, 1), op_w(c, 2), &rb, &rp, &base, &pw);
    result r = exact_test(c, _P_pwr_(base, pw));
    drop_both(rb, rp);
    store<letter(F, 0)>(c, wr, r);
    pc_step(c, 3);
}

// FOR/NEXT: steps the loop variable and tells the new value as a double.
double step_var(interp_ctx_t* c, descr_t* v, double step, int P);

// Whether the loop is over, by the mode's test: mode 1 compares whole parts (for the 0x1b form
// at the precision, as truncating mode does), mode 2 the values at the precision, mode 3 the doubles.
template <int M, bool STEP1>
Q4_HOT bool loop_over(interp_ctx_t* c, double x, double L, double S) {
    if (!(S > 0) && !(S < 0)) return true;
    double k = M == 1 ? (STEP1 ? 1.0 : c->p_pow) : c->p_up;
    double xs = M == 3 ? x : std::trunc(k * x), ls = M == 3 ? L : std::trunc(k * L);
    return S > 0 ? xs > ls : xs < ls;
}

template <int M, uint32_t F>
Q4_HOT void fornext(interp_ctx_t* c) {
    constexpr bool step1 = nletters(F) == 3;   // 0xdb: l, the variable, the limit
    uint32_t wl = op_w(c, 0), wv = op_w(c, 1);
    double L = fetch_value<letter(F, 2)>(c, op_w(c, 2));
    double S = 1.0;
    if constexpr (!step1) S = fetch_value<letter(F, 3)>(c, op_w(c, 3));
    descr_t* v = letter(F, 1) == 'd' ? op_d(c, wv) : op_D(c, wv);
    double x;
    if (__builtin_expect(v->f == df::V_FLT, 1)) {
        // A double variable: one addition, no range test (it never becomes a digit string here).
        x = v->r + S;
        v->r = x;
    } else {
        x = step_var(c, v, S, M == 1 ? 0 : c->precision);
    }
    if (loop_over<M, step1>(c, x, L, S))
        c->pc = letter(F, 0) == 'l' ? op_l(c, wl) : op_L(c, wl);
    else
        pc_step(c, step1 ? 3 : 4);
}

// A two-source instruction of mode M: fetch, core, store, pc.
template <int M, op O, uint32_t F>
Q4_HOT void binary(interp_ctx_t* c) {
    bin x;
    x.c = c;
    x.wr = op_w(c, 0);
    x.w1 = op_w(c, 1);
    x.w2 = op_w(c, 2);
    x.r1 = scan_rec_t{};
    x.r2 = scan_rec_t{};
    fetch_pair<letter(F, 1), letter(F, 2)>(c, x.w1, x.w2, &x.r1, &x.r2, &x.a, &x.b);
    result r;
    if constexpr (O == op::add) r = core<M>::add(x);
    else if constexpr (O == op::subtract) r = core<M>::subtract(x);
    else if constexpr (O == op::multiply) r = core<M>::multiply(x);
    else if constexpr (O == op::divide) r = core<M>::divide(x);
    else r = mod(x, M == 1 ? 0 : c->precision);
    store<letter(F, 0)>(c, x.wr, r);
    pc_step(c, 3);
}

// The handler of one slot, by its operation.
template <int M, op O, uint32_t F>
Q4_HOT void run(interp_ctx_t* c) {
    if constexpr (O == op::fornext) fornext<M, F>(c);
    else if constexpr (O == op::pwr) power<F>(c);
    else if constexpr (O == op::tan || O == op::sin || O == op::cos || O == op::ln || O == op::exp ||
                       O == op::sqrt)
        function<M, O, F>(c);
    else binary<M, O, F>(c);
}

}  // namespace arith

// A mode's file defines each of its slots' handlers with this, from the generated list.
#define Q4_ARITH_DEFINE(M, handler, name, form) \
    extern "C" void handler(interp_ctx_t* c) { arith::run<M, arith::op::name, arith::letters(form)>(c); }
