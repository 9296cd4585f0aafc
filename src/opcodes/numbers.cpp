// Numeric functions: ABS, unary minus and INT (one real source, a real or long-number result, on
// the arithmetic template's fetch and store), RND, NUM, ALPHA, the list functions MAXIMUM, MINIMUM,
// SUMMATION and SUM, and the hexadecimal conversions DTX and XTD.
//
// Contract: a source is fetched as the arithmetic template fetches it, except that a real temporary
// named by y carries its long-number text as the value whatever its size. A real temporary whose
// text an instruction takes (edits, frees or passes on) no longer claims it afterwards, so no later
// read of that temporary meets a freed text.
#include "arith/arith.h"
#include "runtime/compare.h"
#include "runtime/elemarith.h"
#include "runtime/mathfn.h"
#include "runtime/strings.h"
#include "runtime/translate.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// Source of letter L into the operand record; ylong tells a y temporary holding a long number (the
// result is then a long number whatever its size).
template <char L>
Q4_HOT double source(interp_ctx_t* c, uint32_t w, scan_rec_t* op, bool* ylong) {
    *ylong = false;
    if constexpr (L == 'y') {
        double a = c->rtemps[w];
        op->value = a;
        op->neg = a < 0;
        if (c->rtemp_flag[w] == -1 && c->rtemp_str[w]) {
            op->state = scan_state::LONG;
            op->str = c->rtemp_str[w];
            *ylong = true;
            release_rtemp(c, w);
        }
        return a;
    } else {
        double a = arith::fetch<L>(c, w, op);
        // A real temporary read through R: its text, if the scan took it, is the instruction's now.
        if (L == 'R' && !(w & opw::SPACES) && op->str && op->str == c->rtemp_str[w]) release_rtemp(c, w);
        return a;
    }
}

// Stores a result v with an optional text t (long number when state is LONG or |v| > 2^52).
template <char L>
Q4_HOT void result(interp_ctx_t* c, uint32_t w, double v, sdata_t* t, int32_t state) {
    if constexpr (L == 'y') {
        st_rtemp(c, w, v, t, keep_text(t, state == scan_state::LONG, v));
    } else {
        arith::store<L>(c, w, arith::with_text(v, t, state));
    }
}

// The operand text without a leading '-': a TMP text edited in place, any other copied first.
sdata_t* unsigned_text(sdata_t* t) {
    if (t->f != sd::TMP) t = _copy_sdata(t);
    if (t->l > 0 && t->s[0] == '-') {
        std::memmove(t->s, t->s + 1, (size_t)t->l);   // the spare byte moves down with the text
        t->l -= 1;
    }
    return t;
}

// The operand text negated: a new text, the operand's given back.
sdata_t* negated_text(sdata_t* t) {
    int n = t->l;
    bool neg = n > 0 && t->s[0] == '-';
    sdata_t* r = str_alloc(neg ? n - 1 : n + 1, sd::TMP);
    if (neg) {
        std::memcpy(r->s, t->s + 1, (size_t)n - 1);
    } else {
        r->s[0] = '-';
        std::memcpy(r->s + 1, t->s, (size_t)n);
    }
    sd_release(t);
    return r;
}

enum class fn { abs, negate, integer };

template <fn F, char R, char S>
Q4_HOT void unary(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    scan_rec_t op{}, res{};
    bool ylong;
    double a = source<S>(c, op_w(c, 1), &op, &ylong);
    double v;
    sdata_t* text = nullptr;
    int32_t state = ylong ? scan_state::LONG : scan_state::WHOLE;
    if constexpr (F == fn::abs) {
        v = a >= 0 ? a : -a;
        if (op.state < 0 && op.str) text = unsigned_text(op.str);
    } else if constexpr (F == fn::negate) {
        v = -a;
        if (op.state <= scan_state::LIST) {
            _P_err_num(arith::ERR_NOT_NUMERIC);
            sd_release(op.str);
        } else if (op.state == scan_state::LONG && op.str) {
            text = negated_text(op.str);
        }
    } else {
        if (ylong) res.state = scan_state::LONG;
        v = _P_int_(&op, &res, a);
        text = res.str;
        state = res.state;
        sd_release(op.str);
    }
    result<R>(c, wr, v, text, state);
    pc_step(c, 2);
}

// RND: 0 to n - 1 for n the magnitude of the value.
template <char R, char S>
Q4_HOT void rnd(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    scan_rec_t op{};
    bool ylong;
    double v = source<S>(c, op_w(c, 1), &op, &ylong);
    int n = _P_rnd_(v);
    if (op.state != 0) sd_release(op.str);
    if constexpr (R == 't') st_int(op_d(c, wr), n);
    else st_I(c, wr, n);
    pc_step(c, 2);
}

template <char R, char S>
Q4_HOT void num(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    st_int_by<R>(c, wr, _P_num_(str_by<S>(c, op_w(c, 1))));
    pc_step(c, 2);
}
template <char R, char S>
Q4_HOT void alpha(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    st_int_by<R>(c, wr, _P_alpha_(str_by<S>(c, op_w(c, 1))));
    pc_step(c, 2);
}

// MAXIMUM, MINIMUM, SUMMATION of the numeric elements of a dynamic array: always a double.
enum : int { LIST_MAX = 1, LIST_MIN = 2, LIST_SUM = 3 };
template <int K>
Q4_HOT void list_fn(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    double v = _P_minmax_(K, op_S(c, op_w(c, 1)));
    st_R(c, wr, v, nullptr, false);
    pc_step(c, 2);
}

}  // namespace

H(_41_abs_65) { unary<fn::abs, 'u', 'u'>(c); }
H(_41_abs_1129) { unary<fn::abs, 'y', 'u'>(c); }
H(_41_abs_1130) { unary<fn::abs, 'u', 'y'>(c); }
H(_41_abs_1131) { unary<fn::abs, 'y', 'y'>(c); }
H(_41_abs_1132) { unary<fn::abs, 'R', 'R'>(c); }
H(_4e_negate_78) { unary<fn::negate, 'u', 'r'>(c); }
H(_4e_negate_1146) { unary<fn::negate, 'y', 'r'>(c); }
H(_4e_negate_1147) { unary<fn::negate, 'R', 'r'>(c); }
H(_4e_negate_1148) { unary<fn::negate, 'u', 'u'>(c); }
H(_4e_negate_1149) { unary<fn::negate, 'y', 'u'>(c); }
H(_4e_negate_1150) { unary<fn::negate, 'u', 'y'>(c); }
H(_4e_negate_1151) { unary<fn::negate, 'y', 'y'>(c); }
H(_4e_negate_1152) { unary<fn::negate, 'R', 'R'>(c); }
H(_69_int_105) { unary<fn::integer, 'u', 'r'>(c); }
H(_69_int_1193) { unary<fn::integer, 'y', 'r'>(c); }
H(_69_int_1194) { unary<fn::integer, 'R', 'r'>(c); }
H(_69_int_1195) { unary<fn::integer, 'u', 'u'>(c); }
H(_69_int_1196) { unary<fn::integer, 'y', 'u'>(c); }
H(_69_int_1197) { unary<fn::integer, 'u', 'y'>(c); }
H(_69_int_1198) { unary<fn::integer, 'y', 'y'>(c); }
H(_69_int_1199) { unary<fn::integer, 'R', 'R'>(c); }

H(_60_rnd_96) { rnd<'t', 'r'>(c); }
H(_60_rnd_1177) { rnd<'I', 'r'>(c); }
H(_60_rnd_1178) { rnd<'I', 'R'>(c); }

H(_59_num_89) { num<'x', 'v'>(c); }
H(_59_num_1170) { num<'x', 'z'>(c); }
H(_59_num_1171) { num<'t', 'v'>(c); }
H(_59_num_1172) { num<'t', 'z'>(c); }
H(_59_num_1173) { num<'I', 'S'>(c); }
H(_99_alpha_153) { alpha<'x', 'z'>(c); }
H(_99_alpha_1315) { alpha<'x', 'v'>(c); }
H(_99_alpha_1316) { alpha<'t', 'z'>(c); }
H(_99_alpha_1317) { alpha<'t', 'v'>(c); }
H(_99_alpha_1318) { alpha<'I', 'S'>(c); }

H(_c734_maximum_308) { list_fn<LIST_MAX>(c); }
H(_c735_minimum_309) { list_fn<LIST_MIN>(c); }
H(_c736_summation_310) { list_fn<LIST_SUM>(c); }
H(_cf_sum_207) {
    uint32_t wr = op_w(c, 0);
    st_S(c, wr, _P_sum_(op_S(c, op_w(c, 1)), c->precision));
    pc_step(c, 2);
}

H(_b5_dtx_181) {
    uint32_t wr = op_w(c, 0);
    scan_rec_t op{};
    bool ylong;
    double v = source<'R'>(c, op_w(c, 1), &op, &ylong);
    sdata_t* t = _P_dtx_(v);
    sd_release(op.str);
    st_S(c, wr, t);
    pc_step(c, 2);
}
H(_b6_xtd_182) {
    uint32_t wr = op_w(c, 0);
    double v = _P_xtd_(op_S(c, op_w(c, 1)));
    st_R(c, wr, v, nullptr, false);
    pc_step(c, 2);
}
