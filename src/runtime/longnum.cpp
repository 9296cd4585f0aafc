// Long numbers: exact decimal arithmetic on digit strings, truncated at the program's precision.
//
// Internally a number is a magnitude of decimal digits (most significant first, values 0..9) with
// a count of fraction digits, and a sign. Work arrays come from _P_mem_alloc and are given back
// before each routine returns.
#include "runtime/longnum.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "runtime/level.h"
#include "runtime/m61.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

typedef unsigned char uc;

namespace {

inline int pidx(int p) { return p < 0 ? 0 : (p > 9 ? 9 : p); }

struct dnum {
    uc* d;     // digits 0..9, most significant first
    int n;     // number of digits
    int frac;  // how many of them are fraction digits
    bool neg;
};

void dn_free(dnum* x) {
    if (x->d) _P_mem_free(x->d);
    x->d = nullptr;
    x->n = 0;
}

void dn_alloc(dnum* x, int n) {
    x->d = (uc*)_P_mem_alloc((size_t)(n > 0 ? n : 1));
    x->n = n;
    x->frac = 0;
    x->neg = false;
}

// Digits of a text: optional signs, integer digits, a point (_udeci or the process's decimal
// character), fraction digits; stops at anything else. Trailing fraction zeros are dropped.
void dn_parse(dnum* x, const uc* t, int len, bool* text_neg) {
    int i = 0;
    bool neg = false;
    while (i < len && (t[i] == '-' || t[i] == '+' || t[i] == ' ')) {
        if (t[i] == '-') neg = !neg;
        ++i;
    }
    dn_alloc(x, len - i + 1);
    int n = 0, frac = 0;
    bool point = false;
    for (; i < len; ++i) {
        uc c = t[i];
        if (c >= '0' && c <= '9') {
            x->d[n++] = (uc)(c - '0');
            if (point) frac++;
        } else if (!point && (c == (uc)_udeci || c == _P_deci_char())) {
            point = true;
        } else
            break;
    }
    while (frac > 0 && x->d[n - 1] == 0) {
        --n;
        --frac;
    }
    x->n = n;
    x->frac = frac;
    x->neg = neg;
    if (text_neg) *text_neg = neg;
}

// A long-number operand from its scan record.
void dn_from_rec(dnum* x, scan_rec_t* r) {
    bool tneg = false;
    if (r->str) {
        dn_parse(x, (const uc*)r->str->s, r->str->l, &tneg);
    } else {
        char buf[400];
        int k = std::snprintf(buf, sizeof buf, "%.15f", r->value);
        dn_parse(x, (const uc*)buf, k, &tneg);
    }
    // A record that was never scanned carries its sign in the text; a scanned one in neg (which a
    // subtraction flips).
    if (r->ndig == 0 && r->sign == 0 && r->neg == 0)
        x->neg = tneg;
    else
        x->neg = r->neg != 0;
}

// A double printed with "%.*f" at p decimals (the printing rounds).
void dn_from_double(dnum* x, double v, int p) {
    char buf[400];
    int k = std::snprintf(buf, sizeof buf, "%.*f", p, v);
    bool tneg;
    dn_parse(x, (const uc*)buf, k, &tneg);
}

// An integer-valued double as digits with frac fraction digits.
void dn_from_scaled(dnum* x, double v, int frac, bool neg) {
    char buf[400];
    int k = std::snprintf(buf, sizeof buf, "%.0f", std::fabs(v));
    dn_alloc(x, k);
    for (int i = 0; i < k; ++i) x->d[i] = (uc)(buf[i] - '0');
    x->frac = frac;
    x->neg = neg;
}

// Moves x to f fraction digits (f >= x->frac): appends zeros.
void dn_scale_to(dnum* x, int f) {
    if (f <= x->frac) return;
    int add = f - x->frac;
    uc* d = (uc*)_P_mem_alloc((size_t)(x->n + add));
    if (x->n) std::memcpy(d, x->d, (size_t)x->n);
    std::memset(d + x->n, 0, (size_t)add);
    _P_mem_free(x->d);
    x->d = d;
    x->n += add;
    x->frac = f;
}

// Drops fraction digits beyond f (truncation).
void dn_trunc_to(dnum* x, int f) {
    if (x->frac > f) {
        x->n -= x->frac - f;
        x->frac = f;
    }
}

// Leading zeros of a magnitude (a digit string of an integer).
int lead0(const uc* d, int n) {
    int i = 0;
    while (i < n && d[i] == 0) ++i;
    return i;
}

int cmp_mag(const uc* a, int na, const uc* b, int nb) {
    int ia = lead0(a, na), ib = lead0(b, nb);
    int la = na - ia, lb = nb - ib;
    if (la != lb) return la > lb ? 1 : -1;
    int c = la ? std::memcmp(a + ia, b + ib, (size_t)la) : 0;
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

// r = a + b (integers as digit strings); r has max(na, nb) + 1 digits.
void add_mag(dnum* r, const uc* a, int na, const uc* b, int nb) {
    int n = (na > nb ? na : nb) + 1;
    dn_alloc(r, n);
    int carry = 0;
    for (int i = 0; i < n; ++i) {
        int da = i < na ? a[na - 1 - i] : 0, db = i < nb ? b[nb - 1 - i] : 0;
        int s = da + db + carry;
        carry = s >= 10;
        r->d[n - 1 - i] = (uc)(s - (carry ? 10 : 0));
    }
}

// r = a - b with a >= b.
void sub_mag(dnum* r, const uc* a, int na, const uc* b, int nb) {
    dn_alloc(r, na);
    int borrow = 0;
    for (int i = 0; i < na; ++i) {
        int da = a[na - 1 - i], db = i < nb ? b[nb - 1 - i] : 0;
        int s = da - db - borrow;
        borrow = s < 0;
        r->d[na - 1 - i] = (uc)(s + (borrow ? 10 : 0));
    }
}

void mul_mag(dnum* r, const uc* a, int na, const uc* b, int nb) {
    int n = na + nb;
    dn_alloc(r, n);
    uint32_t* acc = (uint32_t*)_P_mem_calloc(sizeof(uint32_t) * (size_t)(n + 1));
    for (int i = na - 1; i >= 0; --i) {
        if (!a[i]) continue;
        for (int j = nb - 1; j >= 0; --j) acc[i + j + 1] += (uint32_t)a[i] * b[j];
        // keep the column sums small
        if (((na - i) & 63) == 0)
            for (int k = n; k > 0; --k) {
                acc[k - 1] += acc[k] / 10;
                acc[k] %= 10;
            }
    }
    for (int k = n - 1; k > 0; --k) {
        acc[k - 1] += acc[k] / 10;
        acc[k] %= 10;
    }
    for (int k = 0; k < n; ++k) r->d[k] = (uc)acc[k];
    _P_mem_free(acc);
}

// q = a / b, rem = a % b (integers); b must not be 0.
void divmod_mag(dnum* q, dnum* rem, const uc* a, int na, const uc* b, int nb) {
    int ib = lead0(b, nb);
    b += ib;
    nb -= ib;
    dn_alloc(q, na > 0 ? na : 1);
    std::memset(q->d, 0, (size_t)q->n);
    // the running remainder, one digit longer than the divisor
    uc* r = (uc*)_P_mem_calloc((size_t)nb + 1);
    int nr = nb + 1;
    for (int i = 0; i < na; ++i) {
        std::memmove(r, r + 1, (size_t)nr - 1);
        r[nr - 1] = a[i];
        int digit = 0;
        while (cmp_mag(r, nr, b, nb) >= 0) {
            int borrow = 0;
            for (int k = 0; k < nr; ++k) {
                int dr = r[nr - 1 - k], db = k < nb ? b[nb - 1 - k] : 0;
                int s = dr - db - borrow;
                borrow = s < 0;
                r[nr - 1 - k] = (uc)(s + (borrow ? 10 : 0));
            }
            ++digit;
        }
        q->d[i] = (uc)digit;
    }
    if (na == 0) q->d[0] = 0;
    if (rem) {
        dn_alloc(rem, nr);
        std::memcpy(rem->d, r, (size_t)nr);
    }
    _P_mem_free(r);
}

bool is_zero(const dnum* x) { return lead0(x->d, x->n) == x->n; }

// Signed addition of two aligned numbers (same frac).
void add_signed(dnum* r, const dnum* a, const dnum* b) {
    if (a->neg == b->neg) {
        add_mag(r, a->d, a->n, b->d, b->n);
        r->neg = a->neg;
    } else if (cmp_mag(a->d, a->n, b->d, b->n) >= 0) {
        sub_mag(r, a->d, a->n, b->d, b->n);
        r->neg = a->neg;
    } else {
        sub_mag(r, b->d, b->n, a->d, a->n);
        r->neg = b->neg;
    }
    r->frac = a->frac;
}

// The long number of x at precision p: truncated at p decimals, '-' unless zero, _udeci as the
// point, no leading or trailing zeros. Sets *result and returns 0 or -1 (see the header).
sdata_t* make_long(const dnum* x0, int p, double* result, int* ret) {
    dnum padded{};
    const dnum* x = x0;
    if (x0->n < x0->frac + 1) {  // fewer digits than the fraction needs: zeros in front
        int n = x0->frac + 1;
        dn_alloc(&padded, n);
        std::memset(padded.d, 0, (size_t)(n - x0->n));
        if (x0->n) std::memcpy(padded.d + (n - x0->n), x0->d, (size_t)x0->n);
        padded.frac = x0->frac;
        padded.neg = x0->neg;
        x = &padded;
    }
    int frac = x->frac;
    int keep = frac > p ? p : frac;  // fraction digits kept
    int intn = x->n - frac;
    const uc* d = x->d;
    int i = 0;
    while (i < intn && d[i] == 0) ++i;
    int fn = keep;
    while (fn > 0 && d[intn + fn - 1] == 0) --fn;
    bool zero = (i == intn) && fn == 0;
    int len = (zero ? 1 : 0) + (!zero && x->neg ? 1 : 0) + (i == intn ? (zero ? 0 : 1) : intn - i) + (fn ? 1 + fn : 0);
    sdata_t* s = str_alloc(len, sd::TMP);
    char* w = s->s;
    if (zero)
        *w++ = '0';
    else {
        if (x->neg) *w++ = '-';
        if (i == intn)
            *w++ = '0';
        else
            for (int k = i; k < intn; ++k) *w++ = (char)('0' + d[k]);
        if (fn) {
            *w++ = _udeci;
            for (int k = 0; k < fn; ++k) *w++ = (char)('0' + d[intn + k]);
        }
    }
    s->s[len] = 0;
    *result = std::strtod(s->s, nullptr);
    double sc = std::floor(_scale_up[pidx(p)] * *result);
    *ret = (frac > 0 || sc >= Q4_TWO52 || sc <= -Q4_TWO52) ? -1 : 0;
    if (x == &padded) dn_free(&padded);
    return s;
}

void free_tmp_out(sdata_t** out) {
    if (out && *out && (*out)->f == sd::TMP) str_free(out);
}

// Hands the string over by the rule of addsr/addss: kept when -1 or keep, else freed.
int deliver(sdata_t** out, sdata_t* s, int ret, int keep) {
    if (ret == -1 || keep)
        *out = s;
    else {
        str_free(&s);
        *out = nullptr;
    }
    return ret;
}

// Sum of two numbers at precision p (aligned first).
sdata_t* sum_of(dnum* a, dnum* b, int p, double* result, int* ret) {
    int f = a->frac > b->frac ? a->frac : b->frac;
    dn_scale_to(a, f);
    dn_scale_to(b, f);
    dnum r{};
    add_signed(&r, a, b);
    sdata_t* s = make_long(&r, p, result, ret);
    dn_free(&r);
    return s;
}

sdata_t* product_of(dnum* a, dnum* b, int p, double* result, int* ret) {
    dnum r{};
    mul_mag(&r, a->d, a->n, b->d, b->n);
    r.frac = a->frac + b->frac;
    r.neg = a->neg != b->neg;
    sdata_t* s = make_long(&r, p, result, ret);
    dn_free(&r);
    return s;
}

// The remainder of a by b at p decimals, both cut to p. A dividend smaller in magnitude than the
// divisor is the remainder as it stands, with every fraction digit it has: cut to p it would lose
// the value it is (0.001 MOD 7 is 0.001).
sdata_t* remainder_of(dnum* a, dnum* b, int p, double* result) {
    dnum ap{}, r{};
    dn_alloc(&ap, a->n);
    if (a->n) std::memcpy(ap.d, a->d, (size_t)a->n);
    ap.frac = a->frac;
    dn_scale_to(&ap, p);
    dn_trunc_to(&ap, p);
    sdata_t* s;
    int dummy;
    if (cmp_mag(ap.d, ap.n, b->d, b->n) < 0) {
        s = make_long(a, a->frac > p ? a->frac : p, result, &dummy);
    } else {
        dnum q{};
        divmod_mag(&q, &r, ap.d, ap.n, b->d, b->n);
        r.frac = p;
        r.neg = a->neg;
        s = make_long(&r, p, result, &dummy);
        dn_free(&q);
    }
    dn_free(&ap);
    dn_free(&r);
    return s;
}

// The quotient of a by b cut to p decimals. The divisor is taken at p decimals and the dividend at
// 2p, which is all of it that can reach the p-th decimal of the quotient: cutting it to p first
// would lose the decimals a divisor below 1 brings up (12.3456 / 0.5 is 24.69 at two decimals).
sdata_t* quotient_of(dnum* a, dnum* b, int p, double* result) {
    dn_scale_to(a, 2 * p);
    dn_trunc_to(a, 2 * p);
    dnum q{};
    divmod_mag(&q, nullptr, a->d, a->n, b->d, b->n);
    q.frac = p;
    q.neg = a->neg != b->neg;
    int dummy;
    sdata_t* s = make_long(&q, p, result, &dummy);
    dn_free(&q);
    return s;
}

// Quotient or remainder of a by b, whose divisor is taken at p decimals (truncated).
sdata_t* divide(int rem, dnum* a, dnum* b, int p, double* result, int* ret) {
    dn_scale_to(b, p);
    dn_trunc_to(b, p);
    if (is_zero(b)) {
        _P_err_num(24);
        *result = 0;
        *ret = 0;
        return _cs_("0");
    }
    sdata_t* s = rem ? remainder_of(a, b, p, result) : quotient_of(a, b, p, result);
    *ret = (std::fabs(*result) >= Q4_TWO52 || s->l > 14) ? -1 : 0;
    return s;
}

// An operand of a division made from a scanned digit string, or from a double at the precision.
auto from_rec(scan_rec_t* s) {
    return [s](dnum* x, int) { dn_from_rec(x, s); };
}
auto from_double(double v) {
    return [v](dnum* x, int p) { dn_from_double(x, v, p); };
}

// The quotient (or remainder) of the two operands, which make_a and make_b make at the precision
// index p names, handed out as deliver does; the operands go with it.
template <class MakeA, class MakeB>
int divide_out(int rem, sdata_t** out, double* result, int p, MakeA make_a, MakeB make_b) {
    p = pidx(p);
    free_tmp_out(out);
    dnum a{}, b{};
    make_a(&a, p);
    make_b(&b, p);
    int ret;
    sdata_t* r = divide(rem, &a, &b, p, result, &ret);
    dn_free(&a);
    dn_free(&b);
    return deliver(out, r, ret, 0);
}

}  // namespace

extern "C" {

int _P_remove_tail0_add_deci_(char* end, int nfrac) {
    if (nfrac <= 0) return 0;
    char* first = end - nfrac;
    int keep = nfrac;
    while (keep > 0 && first[keep - 1] == '0') --keep;
    if (keep == 0) return nfrac;  // the point goes too
    std::memmove(first + 1, first, (size_t)keep);
    *first = _udeci;
    return nfrac - keep - 1;
}

int _P_remove_lead0_add_sign_(double* result, sdata_t* s, int start, int ndig, int neg, int nfrac, int p) {
    dnum x{};
    dn_alloc(&x, ndig);
    for (int i = 0; i < ndig; ++i) {
        char c = s->s[start + i];
        x.d[i] = (uc)((c >= '0' && c <= '9') ? c - '0' : 0);
    }
    x.frac = nfrac;
    x.neg = neg != 0;
    int ret;
    sdata_t* t = make_long(&x, p, result, &ret);
    dn_free(&x);
    int n = t->l <= s->b ? t->l : s->b;
    std::memcpy(s->s, t->s, (size_t)n);
    s->l = n;
    s->r = 0;
    str_free(&t);
    return ret;
}

int _P_addrr_(sdata_t** out, double* result, int p, double a, double b) {
    p = pidx(p);
    dnum x{}, y{};
    double da = std::floor(_scale_up[p] * (std::fabs(a) + _scale_down[p + 2]));
    double db = std::floor(_scale_up[p] * (std::fabs(b) + _scale_down[p + 2]));
    dn_from_scaled(&x, da, p, a < 0);
    dn_from_scaled(&y, db, p, b < 0);
    int ret;
    *out = sum_of(&x, &y, p, result, &ret);
    dn_free(&x);
    dn_free(&y);
    return ret;
}

int _P_addsr_(sdata_t** out, scan_rec_t* s, double* result, int keep, int p, double x) {
    p = pidx(p);
    free_tmp_out(out);
    dnum a{}, b{};
    dn_from_rec(&a, s);
    int k = a.frac > p ? a.frac : p;
    double sc = std::fabs(x) * (k < 16 ? _scale_up[k] : std::pow(10.0, k));
    if (sc >= 1e15 || sc != std::floor(sc))
        dn_from_double(&b, x, p);
    else
        dn_from_scaled(&b, sc, k, x < 0);
    int ret;
    sdata_t* r = sum_of(&a, &b, p, result, &ret);
    dn_free(&a);
    dn_free(&b);
    return deliver(out, r, ret, keep);
}

int _P_addss_(sdata_t** out, scan_rec_t* s1, scan_rec_t* s2, double* result, int raw, int keep, int p) {
    p = pidx(p);
    free_tmp_out(out);
    dnum a{}, b{};
    dn_from_rec(&a, s1);
    dn_from_rec(&b, s2);
    if (raw) a.neg = b.neg = false;
    int ret;
    sdata_t* r = sum_of(&a, &b, p, result, &ret);
    dn_free(&a);
    dn_free(&b);
    return deliver(out, r, ret, keep);
}

int _P_subsi_(scan_rec_t* a, scan_rec_t* b) {
    // a's digit string minus b's, written back into a's string with its length kept.
    if (!a->str || !b->str) return -1;
    dnum x{}, y{};
    dn_parse(&x, (const uc*)a->str->s, a->str->l, nullptr);
    dn_parse(&y, (const uc*)b->str->s, b->str->l, nullptr);
    int f = x.frac > y.frac ? x.frac : y.frac;
    dn_scale_to(&x, f);
    dn_scale_to(&y, f);
    int ret = -1;
    if (cmp_mag(x.d, x.n, y.d, y.n) >= 0 && !(a->str->f & sd::STATIC)) {
        dnum r{};
        sub_mag(&r, x.d, x.n, y.d, y.n);
        r.frac = f;
        double v;
        int dummy;
        sdata_t* t = make_long(&r, f, &v, &dummy);
        int n = t->l <= a->str->b ? t->l : a->str->b;
        std::memcpy(a->str->s, t->s, (size_t)n);
        a->str->l = n;
        a->str->r = 0;
        a->value = v;
        str_free(&t);
        dn_free(&r);
        ret = 0;
    }
    dn_free(&x);
    dn_free(&y);
    return ret;
}

int _P_mulss_(sdata_t** out, scan_rec_t* s1, scan_rec_t* s2, double* result, int p) {
    p = pidx(p);
    dnum a{}, b{};
    dn_from_rec(&a, s1);
    dn_from_rec(&b, s2);
    int ret;
    *out = product_of(&a, &b, p, result, &ret);
    dn_free(&a);
    dn_free(&b);
    return ret;
}

// s times a double factor: a whole factor as it is, a fractional one rounded half up at p decimals.
static int mul_by_double(sdata_t** out, dnum* a, double* result, int p, double x) {
    dnum b{};
    double ax = std::fabs(x);
    if (ax == std::floor(ax)) {
        // A whole factor adds no decimals: the product keeps every decimal of the digit string.
        dn_from_scaled(&b, ax, 0, x < 0);
        if (a->frac > p) p = a->frac;
    }
    else if (ax * _scale_up[p + 1] >= Q4_TWO52)
        dn_from_double(&b, x, p);  // too large to round through a double: printed at p decimals
    else {
        double r = std::floor((5 + ax * _scale_up[p + 1]) / 10);
        dn_from_scaled(&b, r, p, x < 0);
    }
    int ret;
    *out = product_of(a, &b, p, result, &ret);
    dn_free(&b);
    return ret;
}

int _P_mulsr_(sdata_t** out, scan_rec_t* s, double* result, int p, double x) {
    p = pidx(p);
    dnum a{};
    dn_from_rec(&a, s);
    int ret = mul_by_double(out, &a, result, p, x);
    dn_free(&a);
    return ret;
}

int _P_mulrr_(sdata_t** out, double* result, int p, double a, double b) {
    p = pidx(p);
    dnum x{};
    int ret;
    if (std::fabs(a) < 90071993.0) {
        dn_from_double(&x, b, p);
        ret = mul_by_double(out, &x, result, p, a);
    } else if (std::fabs(b) < 90071993.0) {
        dn_from_double(&x, a, p);
        ret = mul_by_double(out, &x, result, p, b);
    } else {
        dnum y{};
        dn_from_double(&x, a, p);
        dn_from_double(&y, b, p);
        *out = product_of(&x, &y, p, result, &ret);
        dn_free(&y);
    }
    dn_free(&x);
    return ret;
}

int _P_divss_(int rem, sdata_t** out, scan_rec_t* s1, scan_rec_t* s2, double* result, int p) {
    return divide_out(rem, out, result, p, from_rec(s1), from_rec(s2));
}

int _P_divsr_(int rem, sdata_t** out, scan_rec_t* s, double* result, int p, double x) {
    return divide_out(rem, out, result, p, from_rec(s), from_double(x));
}

int _P_divrs_(int rem, sdata_t** out, scan_rec_t* s, double* result, int p, double x) {
    return divide_out(rem, out, result, p, from_double(x), from_rec(s));
}

int _P_divrr_(int rem, sdata_t** out, double* result, int p, double a, double b) {
    return divide_out(rem, out, result, p, from_double(a), from_double(b));
}

int _P_modrr_(sdata_t** out, double* result, int p, double a, double b) { return _P_divrr_(1, out, result, p, a, b); }
int _P_modrs_(sdata_t** out, scan_rec_t* s, double* result, int p, double x) { return _P_divrs_(1, out, s, result, p, x); }
int _P_modsr_(sdata_t** out, scan_rec_t* s, double* result, int p, double x) { return _P_divsr_(1, out, s, result, p, x); }
int _P_modss_(sdata_t** out, scan_rec_t* s1, scan_rec_t* s2, double* result, int p) {
    return _P_divss_(1, out, s1, s2, result, p);
}

double _P_add_(int p, double a, double b) {
    if (a == std::floor(a) && b == std::floor(b)) return a + b;
    sdata_t* s = nullptr;
    double r;
    _P_addrr_(&s, &r, p, a, b);
    if (s && s->f == sd::TMP) str_free(&s);
    return r;
}

double _P_sub_(int p, double a, double b) { return _P_add_(p, a, -b); }

int _P_nega_(sdata_t** slot, scan_rec_t* rec) {
    sdata_t* src = rec->str ? rec->str : _str_null;
    const uc* t = (const uc*)src->s;
    int n = 0;
    while (n < src->l && t[n] != 0 && t[n] != 0xFF) ++n;
    // each element grows by at most one byte
    int elems = 1;
    for (int i = 0; i < n; ++i)
        if (t[i] >= mk::SVM) ++elems;
    sdata_t* r = str_alloc(n + elems, sd::TMP);
    uc* w = r == _str_null ? nullptr : (uc*)r->s;
    int len = 0;
    int i = 0;
    while (w && i <= n) {
        int s0 = i;
        while (i < n && t[i] < mk::SVM) ++i;
        const uc* e = t + s0;
        int el = i - s0;
        if (el > 0) {
            int body = (e[0] == '-' || e[0] == '+') ? 1 : 0;
            // zero: only zeros and at most one decimal character after the sign
            bool zero = el > body;
            int zeros = 0, points = 0;
            for (int k = body; k < el && zero; ++k) {
                if (e[k] == '0')
                    zeros++;
                else if ((e[k] == (uc)_udeci || e[k] == _P_deci_char()) && points == 0)
                    points++;
                else
                    zero = false;
            }
            zero = zero && zeros > 0;
            if (e[0] == '-' || zero) {
                std::memcpy(w + len, e + body, (size_t)(el - body));
                len += el - body;
            } else {
                w[len++] = '-';
                std::memcpy(w + len, e + body, (size_t)(el - body));
                len += el - body;
            }
        }
        if (i < n) w[len++] = t[i];
        ++i;
    }
    if (w) {
        r->l = len;
        if (len == 0) str_free(&r), r = _str_null;
    }
    *slot = r;
    return -1;
}

}  // extern "C"
