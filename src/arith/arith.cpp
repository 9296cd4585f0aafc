// Out-of-line parts of the arithmetic template (arith.h): the scan of a temporary's text, the
// multi-value test, the long-number calls of add, multiply and divide at a given precision, the
// slow path of MOD, the one-source functions and the FOR/NEXT step of a variable that is not a
// plain double. Everything here runs only off the fast paths.
#include "arith/arith.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace arith {

void scan_text(sdata_t* t, scan_rec_t* rec) {
    // The scan reads up to a NUL in the block's spare byte; a constant block is not written.
    if (t->f & sd::STATIC) t = _copy_sdata(t);
    sd_text(t)[t->l] = 0;
    char* end;
    _P_prescan_(t->s, &end, rec, 0xFF);
    if (rec->state == scan_state::WHOLE) rec->state = scan_state::LONG;
    rec->str = t;
}

void scan_rtemp(interp_ctx_t* c, uint32_t w, double v, scan_rec_t* rec) {
    if (c->rtemp_flag[w] == -1 && c->rtemp_str[w]) {
        sdata_t* t = c->rtemp_str[w];
        // A text of the temporary itself becomes the operand's, which the instruction releases.
        if (!(t->f & sd::STATIC)) release_rtemp(c, w);
        scan_text(t, rec);
    }
    else if (std::isfinite(v) && !(c->rtemp_flag[w] == -1))
        // An infinity or a NaN has no digits: it stays a double.
        scan_text(_rs_(v), rec);
    rec->value = v;
}

bool div_whole(const bin& x, double* q) {
    int64_t k = (int64_t)x.c->p_pow;
    __int128 t = (__int128)(int64_t)x.a * k / (int64_t)x.b;
    if (t >= (__int128)TWO_52 || t <= -(__int128)TWO_52) return false;
    // A quotient that cuts to zero keeps the sign of the doubles' quotient, as trunc gives it.
    *q = t == 0 ? std::copysign(0.0, x.a) * std::copysign(1.0, x.b) : (double)(int64_t)t / x.c->p_pow;
    return true;
}

bool near_boundary(double t) {
    double m = std::trunc(t), d = std::fabs(t - m), margin = std::fabs(t) * 0x1p-49;
    return d <= margin || 1.0 - d <= margin;
}

void drop_both(scan_rec_t& a, scan_rec_t& b) {
    // One temporary read as both operands is one text.
    if (a.str == b.str) b.str = nullptr;
    drop(a);
    drop(b);
}

result marks(bin& x) {
    _P_err_num(ERR_NOT_NUMERIC);
    drop_both(x.r1, x.r2);
    return plain(0);
}

bool divide_rules(bin& x, result* r) {
    int32_t sa = x.r1.state, sb = x.r2.state;
    if (plain_zero(x.b, sb)) {
        _P_err_num(ERR_DIVIDE_BY_ZERO);
        drop_both(x.r1, x.r2);
        *r = plain(0);
    } else if (plain_zero(x.a, sa) && sb != scan_state::LIST) {
        drop_both(x.r1, x.r2);
        *r = plain(0);
    } else if (sa == scan_state::LIST || sb == scan_state::LIST) {
        *r = marks(x);
    } else {
        return false;
    }
    return true;
}

bool multiply_rules(bin& x, result* r) {
    int32_t sa = x.r1.state, sb = x.r2.state;
    if ((plain_zero(x.a, sa) && sb != scan_state::LIST) || (plain_zero(x.b, sb) && sa != scan_state::LIST)) {
        drop_both(x.r1, x.r2);
        *r = plain(0);
    } else if (sa == scan_state::LIST || sb == scan_state::LIST) {
        *r = marks(x);
    } else {
        return false;
    }
    return true;
}

int add_digits(bin& x, int32_t s1, int32_t s2, double b, sdata_t** out, double* res, int P) {
    if (s1 == 0 && s2 == 0) return _P_addrr_(out, res, P, x.a, b);
    if (s1 == 0) return _P_addsr_(out, &x.r2, res, 0, P, x.a);
    if (s2 == 0) return _P_addsr_(out, &x.r1, res, 0, P, b);
    return _P_addss_(out, &x.r1, &x.r2, res, 0, 0, P);
}

result mul_digits(bin& x, int P) {
    sdata_t* out = nullptr;
    double res = 0;
    int32_t sa = x.r1.state, sb = x.r2.state;
    int st;
    if (sa == 0 && sb == 0)
        st = _P_mulrr_(&out, &res, P, x.a, x.b);
    else if (sa == 0)
        st = _P_mulsr_(&out, &x.r2, &res, P, x.a);
    else if (sb == 0)
        st = _P_mulsr_(&out, &x.r1, &res, P, x.b);
    else
        st = _P_mulss_(&out, &x.r1, &x.r2, &res, P);
    drop_both(x.r1, x.r2);
    return with_text(res, out, st);
}

result div_digits(bin& x, int P) {
    sdata_t* out = nullptr;
    double res = 0;
    int32_t sa = x.r1.state, sb = x.r2.state;
    int st;
    if (sa == 0 && sb == 0)
        st = _P_divrr_(0, &out, &res, P, x.a, x.b);
    else if (sa == 0)
        st = _P_divrs_(0, &out, &x.r2, &res, P, x.a);
    else if (sb == 0)
        st = _P_divsr_(0, &out, &x.r1, &res, P, x.b);
    else
        st = _P_divss_(0, &out, &x.r1, &x.r2, &res, P);
    drop_both(x.r1, x.r2);
    return with_text(res, out, st);
}

result mod_slow(bin& x, int P) {
    result r;
    if (divide_rules(x, &r)) return r;
    int32_t sa = x.r1.state, sb = x.r2.state;
    if (sa == 0 && sb == 0 && non_finite(x.a, x.b)) return plain(std::fmod(x.a, x.b));
    sdata_t* out = nullptr;
    double res = 0;
    int st;
    if (sa == 0 && sb == 0)
        st = _P_modrr_(&out, &res, P, x.a, x.b);
    else if (sa == 0)
        st = _P_modrs_(&out, &x.r2, &res, P, x.a);
    else if (sb == 0)
        st = _P_modsr_(&out, &x.r1, &res, P, x.b);
    else
        st = _P_modss_(&out, &x.r1, &x.r2, &res, P);
    drop_both(x.r1, x.r2);
    return with_text(res, out, st);
}

double fn_value(op o, double x) {
    switch (o) {
    case op::tan: return _P_tan_(x);
    case op::sin: return _P_sin_(x);
    case op::cos: return _P_cos_(x);
    case op::ln: return _P_ln_(x);
    case op::exp: return _P_exp_(x);
    case op::sqrt:
        if (x < 0) {
            _P_err_num(ERR_SQRT_NEGATIVE);
            return 0;
        }
        return std::sqrt(x);
    default: return x;
    }
}

result exact_test(interp_ctx_t* c, double v) {
    double t = c->p_pow * v;
    // An infinity has no digits to print: it is kept as a double.
    if (std::isfinite(v) && (t >= TWO_52 || t <= -TWO_52)) return with_text(v, _rs_(v), scan_state::LONG);
    return plain(v);
}

double step_var(interp_ctx_t* c, descr_t* v, double step, int P) {
    scan_rec_t rec{};
    double x = rd_real(v, &rec, c->precision) + step;
    if (rec.state >= 0) {
        st_real(v, x);
        return x;
    }
    sdata_t* out = nullptr;
    if (rec.state == scan_state::LONG) {
        double res = x;
        int rc = _P_addsr_(&out, &rec, &res, 0, P, step);
        sd_release(rec.str);
        if (rc == 0 || !out) {
            st_real(v, res);
            sd_release(out);
        } else {
            st_str(v, out);
            v->r = res;
        }
        return res;
    }
    // Several values: the first is stepped and the rest of the text kept.
    if (!rec.str && (v->f & df::STR)) rec.str = v->p;
    _P_addar_(&out, &rec, P, step);
    sd_release(rec.str);
    st_str(v, out ? out : _str_null);
    v->r = x;
    return x;
}

}  // namespace arith
