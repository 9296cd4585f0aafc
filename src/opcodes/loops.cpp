// The FOR/NEXT step instructions whose limit and step are integers: add the step to the loop
// variable, then go on with the next instruction (the next pass) or jump to the label (the loop's
// exit). The forms whose limit and step are immediates, constants or temporaries keep the variable
// an integer; the forms whose limit and step are any integers treat it as a real number, long numbers
// and multi-valued texts included. The real-valued limit and step forms are the arithmetic modes'.
//
// Contract: the limit and the step are read before the variable is touched and read again at every
// pass; reaching the limit exactly runs that pass; a step of 0 ends the loop at once unless it is a
// positive immediate (then the variable never moves and the loop runs until the body changes it).
// An integer variable whose sum would leave the 64-bit range is stepped as a double instead.
#include "interp/handler.h"
#include "runtime/elemarith.h"
#include "runtime/longnum.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// How the loop's end is decided: the sign of a positive (p) or negative (m) immediate, or the sign
// of the step read at run time (x, I, and 1 for the forms without a step).
enum class dir { up, down, by_step };

// Ended: beyond the limit in the step's direction, or at once for a step of 0 read at run time.
template <dir D, class T>
Q4_HOT bool loop_over(T x, T limit, int64_t step) {
    if constexpr (D == dir::up) return x > limit;
    else if constexpr (D == dir::down) return x < limit;
    else return step > 0 ? x > limit : step < 0 ? x < limit : true;
}

// The integer step of a variable that is not a plain integer, or whose sum overflows: its value as
// a double plus the step, stored back as an integer below 2^52 and as a double with its text above.
__attribute__((noinline)) void int_step_slow(interp_ctx_t* c, descr_t* v, int64_t step) {
    if ((v->f & df::aINT) && !(v->f & df::FLT)) {
        // A cached text of the number is dropped; the integer goes on.
        if ((v->f & (df::STR | df::SEL)) && v->p) str_free(&v->p);
        int64_t sum;
        if (!__builtin_add_overflow(v->i, step, &sum)) {
            v->i = sum;
            v->f = df::V_INT;
            return;
        }
        v->f = df::V_INT;
        _incir(v, (double)v->i + (double)step, c->precision);
        return;
    }
    double x = _r_(v);
    _incir(v, x + (double)step, c->precision);
}

// The numeric value the limit test sees: the integer, or the double of a value beyond 2^52.
Q4_HOT bool int_ended_slow(descr_t* v, int64_t limit, int64_t step, dir d) {
    if (v->f & df::INT) {
        int64_t x = v->i;
        return d == dir::up ? x > limit : d == dir::down ? x < limit : loop_over<dir::by_step>(x, limit, step);
    }
    double x = v->r, l = (double)limit;
    return d == dir::up ? x > l : d == dir::down ? x < l : loop_over<dir::by_step>(x, l, step);
}

// Integer forms: label letter B, words: label, variable, limit[, step].
template <dir D, bool LT>
Q4_HOT void int_step(interp_ctx_t* c, descr_t* v, int64_t limit, int64_t step, int nwords) {
    uint16_t* pc = c->pc;
    int64_t sum;
    bool ended;
    if (__builtin_expect(v->f == df::V_INT && !__builtin_add_overflow(v->i, step, &sum), 1)) {
        v->i = sum;
        ended = loop_over<D>(sum, limit, step);
    } else {
        int_step_slow(c, v, step);
        ended = int_ended_slow(v, limit, step, D);
    }
    if (ended)
        c->pc = LT ? c->labels[pc[1]] : pc + (int16_t)pc[1];
    else
        c->pc = pc + 1 + nwords;
}

// Real forms: the variable read as a real into its record and stepped by the record's state.
double real_step(interp_ctx_t* c, descr_t* v, int64_t step) {
    int p = c->precision;
    scan_rec_t rec{};
    double x = rd_real(v, &rec, p), s = (double)step;
    if (rec.state == scan_state::LONG && rec.str) {
        sdata_t* out = nullptr;
        double res = x + s;
        int r = _P_addsr_(&out, &rec, &res, 0, p, s);
        if (r == 0 || !out) {
            st_real(v, res);
            sd_release(out);
        } else {
            st_real_text(v, res, out, true);
        }
        return res;
    }
    if (rec.state <= scan_state::LIST) {
        if (!rec.str && (v->f & df::STR)) rec.str = v->p;
        sdata_t* out = nullptr;
        _P_addar_(&out, &rec, p, s);
        st_real_text(v, x + s, out ? out : _str_null, true);
        return x + s;
    }
    st_real(v, x + s);
    return x + s;
}

template <bool LT>
Q4_HOT void real_form(interp_ctx_t* c, int64_t limit, int64_t step, int nwords) {
    uint16_t* pc = c->pc;
    double x = real_step(c, op_D(c, pc[2]), step);
    if (loop_over<dir::by_step>(x, (double)limit, step))
        c->pc = LT ? c->labels[pc[1]] : pc + (int16_t)pc[1];
    else
        c->pc = pc + 1 + nwords;
}

}  // namespace

// 0x1b: explicit step. Operand words: label, variable, limit, step.
H(_1b_fornext_27) { int_step<dir::up, false>(c, op_d(c, op_w(c, 1)), op_c(op_w(c, 2)), op_p(op_w(c, 3)), 4); }
H(_1b_fornext_1024) { int_step<dir::up, false>(c, op_D(c, op_w(c, 1)), op_c(op_w(c, 2)), op_p(op_w(c, 3)), 4); }
H(_1b_fornext_1025) { int_step<dir::up, false>(c, op_D(c, op_w(c, 1)), *op_x(c, op_w(c, 2)), op_p(op_w(c, 3)), 4); }
H(_1b_fornext_1026) { int_step<dir::down, false>(c, op_d(c, op_w(c, 1)), op_c(op_w(c, 2)), op_c(op_w(c, 3)), 4); }
H(_1b_fornext_1027) { int_step<dir::down, false>(c, op_D(c, op_w(c, 1)), op_c(op_w(c, 2)), op_c(op_w(c, 3)), 4); }
H(_1b_fornext_1028) { int_step<dir::down, false>(c, op_D(c, op_w(c, 1)), *op_x(c, op_w(c, 2)), op_c(op_w(c, 3)), 4); }
H(_1b_fornext_1029) { int_step<dir::by_step, false>(c, op_D(c, op_w(c, 1)), op_c(op_w(c, 2)), *op_x(c, op_w(c, 3)), 4); }
H(_1b_fornext_1030) { int_step<dir::by_step, false>(c, op_D(c, op_w(c, 1)), *op_x(c, op_w(c, 2)), *op_x(c, op_w(c, 3)), 4); }
H(_1b_fornext_1031) { int_step<dir::by_step, true>(c, op_D(c, op_w(c, 1)), *op_x(c, op_w(c, 2)), *op_x(c, op_w(c, 3)), 4); }
H(_1b_fornext_1038) {
    int64_t limit = op_I(c, op_w(c, 2)), step = op_I(c, op_w(c, 3));
    real_form<false>(c, limit, step, 4);
}
H(_1b_fornext_1039) {
    int64_t limit = op_I(c, op_w(c, 2)), step = op_I(c, op_w(c, 3));
    real_form<true>(c, limit, step, 4);
}

// 0xdb: step 1. Operand words: label, variable, limit.
H(_db_fornext_219) { int_step<dir::up, false>(c, op_d(c, op_w(c, 1)), op_c(op_w(c, 2)), 1, 3); }
H(_db_fornext_1366) { int_step<dir::up, false>(c, op_D(c, op_w(c, 1)), op_c(op_w(c, 2)), 1, 3); }
H(_db_fornext_1367) { int_step<dir::up, false>(c, op_D(c, op_w(c, 1)), op_i(c, op_w(c, 2)), 1, 3); }
H(_db_fornext_1368) { int_step<dir::up, false>(c, op_D(c, op_w(c, 1)), *op_x(c, op_w(c, 2)), 1, 3); }
H(_db_fornext_1369) { int_step<dir::up, true>(c, op_D(c, op_w(c, 1)), *op_x(c, op_w(c, 2)), 1, 3); }
H(_db_fornext_1370) { int_step<dir::up, true>(c, op_D(c, op_w(c, 1)), op_i(c, op_w(c, 2)), 1, 3); }
H(_db_fornext_1386) { real_form<false>(c, op_I(c, op_w(c, 2)), 1, 3); }
H(_db_fornext_1387) { real_form<true>(c, op_I(c, op_w(c, 2)), 1, 3); }
