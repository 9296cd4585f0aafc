// Dynamic-array element arithmetic: the FOR/NEXT step of a multi-valued variable, SUM, and the
// element-by-element family.
#include "runtime/elemarith.h"
#include <cmath>
#include <cstdio>
#include <cstring>
#include "runtime/level.h"
#include "runtime/longnum.h"
#include "runtime/m61.h"
#include "runtime/numbers.h"
#include "runtime/strings.h"
#include "runtime/value.h"

using rtl::tx;
// Text is read as unsigned bytes, because the ordered mark tests and the comparisons with 0xFF
// would fail where plain char is signed.
typedef unsigned char uc;

namespace {

// Clamps a precision to 0 to 9 so that it can index _scale_up and serve as the decimal count of a
// print format: -1 gives 0, 12 gives 9.
inline int pidx(int p) { return p < 0 ? 0 : (p > 9 ? 9 : p); }
// The limit beyond which a double is not trusted to hold the number exactly. Callers also test the
// value times its scale, since the fraction digits use up the same 52 bits.
inline bool big(double x) { return x >= Q4_TWO52 || x <= -Q4_TWO52; }

// Terminators are ordered mk::SVM < mk::VM < mk::AM < the end of the text (256). A value ends at a value
// or attribute mark, or at the NUL stop after the text.
inline int vterm(const delim_val_t* v) { return (*v->end == mk::VM || *v->end == mk::AM) ? *v->end : 256; }

// A growable text in run-time memory.
struct textbuf {
    // The buffer has no destructor, so its user must call release once the text has been copied
    // out.
    uc* p = nullptr;
    int64_t n = 0, cap = 0;
    // Capacity starts at 64 and doubles until the addition fits: with n = 60 and cap = 64, ten
    // more bytes need 70 and give 128. The block may move, so a source passed to put must not lie
    // inside this buffer.
    void reserve(int64_t more) {
        if (n + more <= cap) return;
        int64_t c = cap ? cap : 64;
        while (c < n + more) c *= 2;
        p = (uc*)_P_mem_realloc(p, (size_t)c);
        cap = c;
    }
    void put(const void* s, int64_t k) {
        if (k <= 0) return;
        reserve(k);
        std::memcpy(p + n, s, (size_t)k);
        n += k;
    }
    void put(uc c) {
        reserve(1);
        p[n++] = c;
    }
    // The counts n and cap keep their values while p becomes null, so nothing may be appended
    // after a release.
    void release() {
        if (p) _P_mem_free(p);
        p = nullptr;
    }
};

// Appends to a result block sized by the caller for the whole result; never writes past it.
void out_put(sdata_t* out, const void* s, int64_t k) {
    if (out == _str_null || k <= 0) return;
    // Text that does not fit is cut off without an error, so the caller's size estimate must cover
    // the whole result. The shared null string is left untouched by the test above.
    int64_t room = (int64_t)out->b - out->l;
    if (k > room) k = room;
    std::memcpy(out->s + out->l, s, (size_t)k);
    out->l += (int32_t)k;
}
void out_put(sdata_t* out, uc c) { out_put(out, &c, 1); }

// "%.*f" with p decimals, trailing fraction zeros and a bare point removed; 0 gives nothing.
int print_trim(char* buf, size_t size, double x, int p) {
    if (x == 0) return 0;
    int n = std::snprintf(buf, size, "%.*f", pidx(p), x);
    if (n < 0) return 0;
    if (n >= (int)size) n = (int)size - 1;
    // Zeros are stripped just when a decimal point is present. Thus 1.500 becomes 1.5 and 2.000
    // becomes 2, while 100 printed with no decimals keeps its zeros.
    if (std::memchr(buf, _udeci, (size_t)n)) {
        while (n > 0 && buf[n - 1] == '0') --n;
        if (n > 0 && buf[n - 1] == _udeci) --n;
    }
    // A small negative number can round to nothing: -0.00001 with four decimals prints as -0.0000,
    // is trimmed to -0 and then counts as zero, which is written as an empty element.
    if (n == 2 && buf[0] == '-' && buf[1] == '0') return 0;
    if (n == 1 && buf[0] == '0') return 0;
    return n;
}

// One element read as a number.
struct elem {
    // Points into the text given to elem_read, not into the copy, and so must not outlive that
    // text. Addition uses it to copy an element exactly as it was written.
    const uc* t;
    int64_t n;
    double v;
    bool zero;
    // Set when the value times its scale reaches 2^52, so that arithmetic on it has to go through
    // the digit-string routines.
    bool lng;
    scan_rec_t rec;
    sdata_t* text;  // TMP copy for the long-number routines
};

// Reads n bytes at t as a number at precision p. An empty or rejected element is left as a zero
// with no text, so the operation can go on with the next one. A nonzero element keeps its copy
// until elem_free.
void elem_read(elem& e, const uc* t, int64_t n, int p) {
    e.t = t;
    e.n = n;
    e.v = 0;
    e.zero = true;
    e.lng = false;
    e.text = nullptr;
    std::memset(&e.rec, 0, sizeof e.rec);
    if (n == 0) return;
    sdata_t* c = rtl::make(t, n);
    // The scanners take no length, so the copy needs a NUL stop where the element ends; in the
    // array the next byte may be a mark.
    c->s[n] = 0;
    char* end;
    if (_P_prescan_(c->s, &end, &e.rec, 0) == 1) {
        _P_err_num(16);
        str_free(&c);
        std::memset(&e.rec, 0, sizeof e.rec);
        return;
    }
    int32_t st = e.rec.state;
    double v = _srx_(c->s, &e.rec, &end, p);
    if (e.rec.state == 1) {
        str_free(&c);
        std::memset(&e.rec, 0, sizeof e.rec);
        return;
    }
    (void)st;
    e.v = v;
    e.zero = e.rec.ndig == 0 && e.rec.nfrac == 0;
    if (e.zero) {
        str_free(&c);
        return;
    }
    // With a scale of 10000, 1e12 becomes 1e16, which is above 2^52 (about 4.5e15), so the element
    // is treated as long although 1e12 itself would fit in a double.
    e.lng = big(std::fabs(e.rec.value) * _scale_up[pidx(p)]);
    e.rec.str = c;
    e.text = c;
}

// rec.str is an alias of text, not a second reference. It is cleared along with the free so that
// the record does not point at a released block.
void elem_free(elem& e) {
    if (e.text) str_free(&e.text);
    e.rec.str = nullptr;
}

enum op_t { OP_ADD, OP_MUL, OP_DIV };

// The text of one element operation, appended to out. Reports error 24 for a division by zero.
void elem_op(sdata_t* out, op_t op, elem& a, elem& b, int p) {
    // Works in doubles while both operands and the scaled result stay below 2^52; otherwise a
    // long-number routine leaves either a text in ls or a double in r, and the code after the
    // switch appends whichever was produced. A zero result appends nothing, so the element comes
    // out empty.
    char buf[512];
    int n = 0;
    sdata_t* ls = nullptr;
    double r = 0;
    switch (op) {
        case OP_ADD:
            if (a.zero && b.zero) return;
            // With one side zero the other is copied as written, not reformatted: an empty element
            // plus 1.50 gives 1.50, where a printed sum would be trimmed to 1.5.
            if (a.zero) return out_put(out, b.t, b.n);
            if (b.zero) return out_put(out, a.t, a.n);
            {
                double x = _P_add_(p, a.v, b.v);
                if (!a.lng && !b.lng && !big(x * _scale_up[pidx(p)]) && !big(x)) {
                    n = print_trim(buf, sizeof buf, x, p);
                    return out_put(out, buf, n);
                }
                // The routine is picked by which operands are long. When neither is, the sum alone
                // was too large, and both are passed as doubles.
                if (a.lng && b.lng) _P_addss_(&ls, &a.rec, &b.rec, &r, 0, 1, p);
                else if (a.lng) _P_addsr_(&ls, &a.rec, &r, 1, p, b.v);
                else if (b.lng) _P_addsr_(&ls, &b.rec, &r, 1, p, a.v);
                else _P_addrr_(&ls, &r, p, a.v, b.v);
            }
            break;
        case OP_MUL:
            if (a.zero || b.zero) return;
            {
                double x = _P_mul_(p, a.v, b.v);
                if (!a.lng && !b.lng && !big(x * _scale_up[pidx(p)]) && !big(x)) {
                    n = print_trim(buf, sizeof buf, x, p);
                    return out_put(out, buf, n);
                }
                int ret;
                if (a.lng && b.lng) ret = _P_mulss_(&ls, &a.rec, &b.rec, &r, p);
                else if (a.lng) ret = _P_mulsr_(&ls, &a.rec, &r, p, b.v);
                else if (b.lng) ret = _P_mulsr_(&ls, &b.rec, &r, p, a.v);
                else ret = _P_mulrr_(&ls, &r, p, a.v, b.v);
                // A return of 0 means that the result is in r, so a temporary text is dropped
                // here. The test of ls after the switch relies on str_free clearing the pointer.
                if (ret == 0 && ls && ls->f == sd::TMP) str_free(&ls);
            }
            break;
        case OP_DIV:
            // The dividend is tested before the divisor, so zero divided by zero gives an empty
            // element and no error 24.
            if (a.zero) return;
            if (b.zero) {
                _P_err_num(24);
                return;
            }
            {
                double x = _P_div_(p, a.v, b.v);
                if (!a.lng && !b.lng && !big(x * _scale_up[pidx(p)]) && !big(x)) {
                    // A quotient below one unit of the last decimal gives nothing instead of being
                    // rounded up: with a scale of 10000, 0.00006 scales to 0.6 and is dropped,
                    // though printing it with four decimals would show 0.0001.
                    if (std::fabs(x) * _scale_up[pidx(p)] < 1) return;
                    n = print_trim(buf, sizeof buf, x, p);
                    return out_put(out, buf, n);
                }
                int ret;
                if (a.lng && b.lng) ret = _P_divss_(0, &ls, &a.rec, &b.rec, &r, p);
                else if (a.lng) ret = _P_divsr_(0, &ls, &a.rec, &r, p, b.v);
                else if (b.lng) ret = _P_divrs_(0, &ls, &b.rec, &r, p, a.v);
                else ret = _P_divrr_(0, &ls, &r, p, a.v, b.v);
                if (ret == 0 && ls && ls->f == sd::TMP) str_free(&ls);
                if (!ls && std::fabs(r) * _scale_up[pidx(p)] < 1) return;
            }
            break;
    }
    if (ls) {
        out_put(out, ls->s, ls->l);
        if (ls->f == sd::TMP) str_free(&ls);
    } else {
        n = print_trim(buf, sizeof buf, r, p);
        out_put(out, buf, n);
    }
}

// The subvalue level of every operation. A surplus of A's or B's subvalues is copied (addition)
// or dropped (product, quotient: a surplus of the dividend's reports error 24). The pair's value
// is closed by the lower of the two elements' terminators for addition; for the others by the
// lower of the two values' own terminators.
void subval(sdata_t* out, delim_val_t* A, delim_val_t* B, int p, op_t op) {
    // Example for addition: 1 SVM 2 VM against 3 VM has one pair. It gives 4, closed by SVM as the
    // lower terminator, and then the surplus 2 and its VM are copied, making 4 SVM 2 VM. The
    // product of the same values is 3 VM.
    int n = A->nsub < B->nsub ? A->nsub : B->nsub;
    uc* a = A->start;
    uc* b = B->start;
    for (int k = 0; k < n; ++k) {
        uc* ae = a;
        while (ae < A->end && *ae != mk::SVM) ++ae;
        uc* be = b;
        while (be < B->end && *be != mk::SVM) ++be;
        elem x, y;
        elem_read(x, a, ae - a, p);
        elem_read(y, b, be - b, p);
        elem_op(out, op, x, y, p);
        elem_free(x);
        elem_free(y);
        int ta = ae < A->end ? mk::SVM : vterm(A);
        int tb = be < B->end ? mk::SVM : vterm(B);
        // For products and quotients the surplus subvalues are dropped, so the last pair must be
        // closed by the mark of the whole value. An SVM here would announce a subvalue that does
        // not follow.
        if (op != OP_ADD && k == n - 1) {
            int va = vterm(A), vb = vterm(B);
            int t = va < vb ? va : vb;
            if (t < 256) out_put(out, (uc)t);
        } else {
            int t = ta < tb ? ta : tb;
            if (t < 256) out_put(out, (uc)t);
        }
        // Steps over the terminator. After the last pair the pointer may lie beyond the value's
        // end, which does no harm because it is used again just when that side has surplus
        // subvalues.
        a = ae + 1;
        b = be + 1;
    }
    if (op == OP_ADD) {
        delim_val_t* L = A->nsub > n ? A : (B->nsub > n ? B : nullptr);
        if (L) {
            uc* from = L == A ? a : b;
            int64_t k = L->end - from;
            if (k > 0) out_put(out, from, k);
            // The end of a value can also be the NUL stop after the text, which must not be copied
            // into the result.
            if (*L->end >= mk::SVM && *L->end <= mk::AM) out_put(out, *L->end);
        }
    } else if (op == OP_DIV && A->nsub > n) {
        _P_err_num(24);
    }
}

// The attribute's terminator: the byte after its last value, or 256 at the end of the text.
int attr_term(delim_attr_t* A) {
    if (A->nvals <= 0) return 256;
    uc* e = A->first[A->nvals - 1].end;
    return (*e == mk::AM) ? mk::AM : 256;
}

// Pairs the values of two attributes. Addition copies the longer side's remaining values in one
// piece, inner marks included; a product or quotient drops them and corrects the closing mark.
void val(sdata_t* out, delim_attr_t* A, delim_attr_t* B, int p, op_t op) {
    int n = A->nvals < B->nvals ? A->nvals : B->nvals;
    for (int k = 0; k < n; ++k) subval(out, A->first + k, B->first + k, p, op);
    if (op == OP_ADD) {
        delim_attr_t* L = A->nvals > n ? A : (B->nvals > n ? B : nullptr);
        if (L) {
            uc* from = L->first[n].start;
            uc* e = L->first[L->nvals - 1].end;
            out_put(out, from, e - from);
            if (*e == mk::AM) out_put(out, (uc)mk::AM);
        }
        return;
    }
    if (op == OP_DIV && A->nvals > n) _P_err_num(24);
    if (n > 0) {
        // The mark closing the last paired value closes the attribute.
        int ta = attr_term(A), tb = attr_term(B);
        int t = ta < tb ? ta : tb;
        // subval closed the last pair at value level, which is wrong if further values were
        // dropped. For 2 VM 3 at the end of one text against 4 AM in the other, it left 8 VM; the
        // attribute terminators are 256 and AM, so the mark is replaced and the result is 8 AM.
        if (out->l > 0) {
            uc last = (uc)out->s[out->l - 1];
            bool closed = last >= mk::SVM && last <= mk::AM;
            if (closed) out->l -= 1;
            if (t < 256) out_put(out, (uc)t);
        }
    }
}

// The table ends with an entry whose nvals is -1. An attribute with 0 values is a real entry and
// is counted, so the loop must not stop at 0.
int count_attrs(delim_attr_t* t) {
    int n = 0;
    while (t[n].nvals >= 0) ++n;
    return n;
}

void attr(sdata_t* out, scan_rec_t* A, scan_rec_t* B, int p, op_t op) {
    int na = count_attrs(A->atab), nb = count_attrs(B->atab);
    int n = na < nb ? na : nb;
    for (int k = 0; k < n; ++k) {
        val(out, A->atab + k, B->atab + k, p, op);
        if (op != OP_ADD && out->l > 0) {
            uc& last = (uc&)out->s[out->l - 1];
            if (last == mk::VM || last == mk::SVM) last = mk::AM;
        }
    }
    if (op == OP_ADD) {
        scan_rec_t* L = na > n ? A : (nb > n ? B : nullptr);
        if (L) {
            delim_attr_t* at = L->atab + n;
            // An attribute without values stands for an empty end of the text, so there is nothing
            // to copy from it.
            uc* from = at->nvals > 0 ? at->first[0].start : nullptr;
            if (from) {
                uc* end = tx(L->str) + L->str->l;
                out_put(out, from, end - from);
            }
        }
        return;
    }
    if (op == OP_DIV && na > n) _P_err_num(24);
    // Drops the mark left open by unpaired attributes: 2 AM 3 times 4 AM 5 AM 6 builds 8 AM 15 AM,
    // since the second pair closes with the lower terminator, and becomes 8 AM 15.
    if (out->l > 0) {
        uc last = (uc)out->s[out->l - 1];
        if (last >= mk::SVM && last <= mk::AM) out->l -= 1;
    }
}

// Runs one array-pair operation: copies with a NUL stop, tables, the attribute level.
int pair_op(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p, op_t op) {
    sdata_t* sa = a->str ? a->str : _str_null;
    sdata_t* sb = b->str ? b->str : _str_null;
    // One byte more than the text for the NUL stop, which vterm and attr_term read when a value
    // ends at the end of the text.
    sdata_t* ca = str_alloc(sa->l + 1, sd::TMP);
    sdata_t* cb = str_alloc(sb->l + 1, sd::TMP);
    std::memcpy(ca->s, sa->s, (size_t)sa->l);
    std::memcpy(cb->s, sb->s, (size_t)sb->l);
    ca->l = sa->l;
    cb->l = sb->l;
    ca->s[ca->l] = 0;
    cb->s[cb->l] = 0;
    // The records point at the copies while the operation runs, because the tables built next hold
    // pointers into them and attr takes the end of the text from the record. The callers' strings
    // are put back before the copies are freed.
    a->str = ca;
    b->str = cb;
    int subs = ScanDelimeters(a) + ScanDelimeters(b);
    // Both texts plus 24 bytes for each counted subvalue and two spare ones: 1 VM 2 with 3 has
    // lengths 3 and 1 and three subvalues, so room is 4 + 5 * 24 = 124.
    int64_t room = (int64_t)sa->l + sb->l + (int64_t)(subs + 2) * 24;
    rtl::check_len(room);
    sdata_t* out = str_alloc((int)room, sd::TMP);
    out->l = 0;
    attr(out, a, b, p, op);
    _P_mem_free(a->vtab);
    _P_mem_free(a->atab);
    _P_mem_free(b->vtab);
    _P_mem_free(b->atab);
    a->vtab = b->vtab = nullptr;
    a->atab = b->atab = nullptr;
    a->str = sa == _str_null && !a->str ? nullptr : sa;
    b->str = sb;
    str_free(&ca);
    str_free(&cb);
    *slot = rtl::finish(out, out->l);
    return -1;
}

// The text of the new first value of a step: value + step at precision p.
void first_value_text(textbuf& tb, scan_rec_t* rec, int p, double value, double step, bool negate_first) {
    // The sum is formed in one of three ways: from the digits of the array's text if the first
    // value is too large for a double, by the long routine if just the sum is, and otherwise by
    // printing the double. A zero sum in the printed case adds nothing, leaving an empty first
    // value.
    double s = value + step;
    if (big(value)) {
        // The first value as a digit string of its own (negated for x minus the array).
        sdata_t* first = str_alloc(rec->len1 + 1, sd::TMP);
        int64_t k = 0;
        const uc* t = tx(rec->str);
        if (negate_first) {
            if (rec->len1 > 0 && t[0] == '-')
                std::memcpy(first->s, t + 1, (size_t)(rec->len1 - 1)), k = rec->len1 - 1;
            else {
                first->s[0] = '-';
                int64_t from = (rec->len1 > 0 && t[0] == '+') ? 1 : 0;
                std::memcpy(first->s + 1, t + from, (size_t)(rec->len1 - from));
                k = 1 + rec->len1 - from;
            }
        } else {
            std::memcpy(first->s, t, (size_t)rec->len1);
            k = rec->len1;
        }
        first->l = (int32_t)k;
        scan_rec_t r1;
        std::memset(&r1, 0, sizeof r1);
        r1.str = first;
        sdata_t* out = nullptr;
        double res;
        _P_addsr_(&out, &r1, &res, 1, p, step);
        if (out) {
            tb.put(out->s, out->l);
            if (out->f == sd::TMP) str_free(&out);
        }
        str_free(&first);
    } else if (big(s)) {
        sdata_t* out = nullptr;
        double res;
        _P_addrr_(&out, &res, p, value, step);
        if (out) {
            tb.put(out->s, out->l);
            if (out->f == sd::TMP) str_free(&out);
        }
    } else if (s != 0) {
        // Unlike print_trim, this keeps the trailing zeros: 1.5 plus 0.5 with two decimals is
        // written as 2.00.
        char buf[400];
        int n = std::snprintf(buf, sizeof buf, "%.*f", pidx(p), s);
        if (n >= (int)sizeof buf) n = (int)sizeof buf - 1;
        tb.put(buf, n);
    }
}

// Per-element operation of an array with a number; marks are copied.
int scalar_op(sdata_t** slot, scan_rec_t* rec, int p, double x, op_t op, bool number_first) {
    sdata_t* s = rec->str ? rec->str : _str_null;
    char xb[400];
    int xn = std::snprintf(xb, sizeof xb, "%.*f", pidx(p), x);
    if (xn >= (int)sizeof xb) xn = (int)sizeof xb - 1;
    elem ex;
    // The number is printed at the precision and read back once, so that it takes the same form as
    // an array element and elem_op can treat both operands alike.
    elem_read(ex, (const uc*)xb, xn, p);
    const uc* t = tx(s);
    int64_t n = s->l;
    int64_t elems = 1;
    for (int64_t i = 0; i < n; ++i)
        if (t[i] >= mk::SVM && t[i] <= mk::AM) ++elems;
    int64_t room = 2 * n + elems * (xn + 24);
    rtl::check_len(room);
    sdata_t* out = str_alloc((int)room, sd::TMP);
    out->l = 0;
    int64_t i = 0;
    // The bound is i <= n so that an empty element after a final mark is still visited. With the
    // number as a nonzero dividend, such an element is a zero divisor and reports error 24.
    while (i <= n) {
        int64_t e = i;
        while (e < n && !(t[e] >= mk::SVM && t[e] <= mk::AM) && t[e] != 0xFF) ++e;
        elem el;
        elem_read(el, t + i, e - i, p);
        if (number_first) elem_op(out, op, ex, el, p);
        else elem_op(out, op, el, ex, p);
        elem_free(el);
        if (e >= n || t[e] == 0xFF) break;
        out_put(out, t[e]);
        i = e + 1;
    }
    elem_free(ex);
    *slot = rtl::finish(out, out->l);
    return -1;
}

}  // namespace

extern "C" {

// Adds a number to the first value and copies the rest unchanged: 5 AM 7 with step 2 at precision
// 0 gives 7 AM 7. The record must already hold the first value and its length len1, which is
// clamped to the text here.
int _P_addar_(sdata_t** slot, scan_rec_t* rec, int p, double step) {
    if (!rec || !rec->str) {
        _P_err_num(16);
        *slot = _str_null;
        return -1;
    }
    textbuf tb;
    first_value_text(tb, rec, p, rec->value, step, false);
    sdata_t* s = rec->str;
    int64_t from = rec->len1 < 0 ? 0 : (rec->len1 > s->l ? s->l : rec->len1);
    tb.put(s->s + from, s->l - from);
    rtl::check_len(tb.n);
    *slot = rtl::make(tb.p, tb.n);
    tb.release();
    return -1;
}

// Computes x minus the array. The first value is negated and x added to it; the other elements
// have nothing to be subtracted from and are just negated. For x = 10 and 3 AM 4, the first value
// becomes 7 and the 4 goes to _P_nega_.
int _P_subra_(sdata_t** slot, scan_rec_t* rec, int p, double x) {
    if (!rec || !rec->str) {
        _P_err_num(16);
        *slot = _str_null;
        return -1;
    }
    textbuf tb;
    first_value_text(tb, rec, p, -rec->value, x, true);
    sdata_t* s = rec->str;
    int64_t from = rec->len1 < 0 ? 0 : (rec->len1 > s->l ? s->l : rec->len1);
    if (from < s->l) {
        // The rest, from the first mark on, negated element by element.
        tb.put(s->s[from]);
        scan_rec_t r2;
        std::memset(&r2, 0, sizeof r2);
        r2.str = rtl::make(s->s + from + 1, s->l - from - 1);
        sdata_t* neg = nullptr;
        _P_nega_(&neg, &r2);
        if (neg) {
            tb.put(neg->s, neg->l);
            sd_release(neg);
        }
        sd_release(r2.str);
    }
    rtl::check_len(tb.n);
    *slot = rtl::make(tb.p, tb.n);
    tb.release();
    return -1;
}

// Multiplication and division by a number reach all elements, unlike _P_addar_, which changes the
// first value alone. The last argument tells which side the number stands on, which matters for
// division.
int _P_mular_(sdata_t** slot, scan_rec_t* rec, int p, double x) { return scalar_op(slot, rec, p, x, OP_MUL, false); }
int _P_divar_(sdata_t** slot, scan_rec_t* rec, int p, double x) { return scalar_op(slot, rec, p, x, OP_DIV, false); }
int _P_divra_(sdata_t** slot, scan_rec_t* rec, int p, double x) { return scalar_op(slot, rec, p, x, OP_DIV, true); }

// Sums away the lowest mark level present in the array and keeps the higher ones: in 1 VM 2 VM 3
// AM 4 the lowest mark is VM, so 1, 2 and 3 form a group and the result is 6 AM 4. Takes over the
// caller's reference to the array.
sdata_t* _P_sum_(sdata_t* array, int p) {
    if (array->l == 0) {
        sd_release(array);
        return _str_zero;
    }
    const uc* t = tx(array);
    int64_t n = array->l;
    for (int64_t i = 0; i < n; ++i)
        if (t[i] == 0xFF) {
            n = i;
            break;
        }
    uc m = 0;
    for (int64_t i = 0; i < n; ++i)
        if (t[i] >= mk::SVM && t[i] <= mk::AM && (m == 0 || t[i] < m)) m = t[i];
    bool marks = m != 0;
    if (!marks) m = mk::AM;
    level_state_t* ls = _P_ls();
    int32_t saved_mode = ls ? ls->mode_bits : 0;
    // Elements that are not numbers are skipped without a message. The saved bits are put back
    // after the loop, and no return lies between the two.
    if (ls) ls->mode_bits |= lsm::NO_MESSAGES;
    textbuf out;
    auto elem_end = [&](int64_t i) {
        while (i < n && !(t[i] >= mk::SVM && t[i] <= mk::AM)) ++i;
        return i;
    };
    int64_t i = 0;
    bool first = true;
    for (;;) {
        int64_t e = elem_end(i);
        int term = e < n ? t[e] : 256;
        if (term == m || (first && !marks)) {
            // A group: this element and each following one while the one taken ended at m.
            double dt = 0;
            sdata_t* st = nullptr;  // the running total as a digit string
            for (;;) {
                e = elem_end(i);
                term = e < n ? t[e] : 256;
                if (e > i) {
                    sdata_t* c = rtl::make(t + i, e - i);
                    c->s[e - i] = 0;
                    scan_rec_t rec;
                    std::memset(&rec, 0, sizeof rec);
                    char* end;
                    if (_P_prescan_(c->s, &end, &rec, 0) != 1) {
                        double v = _srx_(c->s, &rec, &end, p);
                        if (rec.state != 1) {
                            // A digit string (fraction digits, or beyond 2^52) is added exactly.
                            bool elong = rec.state == scan_state::LONG;
                            if (!st && !elong) {
                                dt += v;
                                // The total is kept as a double until it reaches 2^52, then as a
                                // digit string. That string is freed at the next addition, so a
                                // result of _rs_ that is not a temporary is copied first.
                                if (big(dt)) {
                                    st = _rs_(dt);
                                    if (st->f != sd::TMP) st = _copy_sdata(st);
                                }
                            } else {
                                sdata_t* res = nullptr;
                                double r = 0;
                                int ret;
                                scan_rec_t ra;
                                std::memset(&ra, 0, sizeof ra);
                                if (st) {
                                    ra.str = st;
                                    if (elong) {
                                        rec.str = c;
                                        ret = _P_addss_(&res, &ra, &rec, &r, 0, 0, p);
                                        // The record only borrowed c, which is freed below, so the
                                        // pointer is taken back.
                                        rec.str = nullptr;
                                    } else
                                        ret = _P_addsr_(&res, &ra, &r, 0, p, v);
                                } else {
                                    rec.str = c;
                                    // The total is still a double but the element is a digit
                                    // string, so the operands swap places and the total is added
                                    // to the element.
                                    ret = _P_addsr_(&res, &rec, &r, 0, p, dt);
                                    rec.str = nullptr;
                                }
                                if (st) str_free(&st);
                                if (ret == -1 && res) {
                                    scan_rec_t rr;
                                    std::memset(&rr, 0, sizeof rr);
                                    if (res->f != sd::TMP) res = _copy_sdata(res);
                                    // The sum is read back to decide its form: it stays a digit
                                    // string while the state is LONG, and otherwise the total
                                    // returns to a plain double.
                                    double again = _sr_(res, &rr, 0, p);
                                    if (rr.state == scan_state::LONG && rr.str) {
                                        st = rr.str;
                                    } else {
                                        dt = again;
                                    }
                                } else {
                                    if (res && res->f == sd::TMP) str_free(&res);
                                    dt = r;
                                }
                            }
                        }
                    }
                    str_free(&c);
                }
                if (term != m) break;
                i = e + 1;
            }
            if (st) {
                out.put(st->s, st->l);
                str_free(&st);
            } else {
                sdata_t* r = _rs_(dt);
                out.put(r->s, r->l);
                sd_release(r);
            }
        } else {
            // An element outside a group is copied as written, without rounding, and an empty one
            // becomes 0.
            if (e > i) out.put(t + i, e - i);
            else out.put('0');
        }
        first = false;
        if (e >= n) break;
        out.put(t[e]);
        i = e + 1;
    }
    if (ls) ls->mode_bits = saved_mode;
    rtl::check_len(out.n);
    sdata_t* r = rtl::make(out.p, out.n);
    out.release();
    sd_release(array);
    return r;
}

// Builds the value and attribute tables for the text up to its end or first NUL byte and returns
// the number of subvalues, which pair_op uses for sizing. The table entries point into the text,
// so it must stay in place while they are used. The caller frees vtab and atab.
int ScanDelimeters(scan_rec_t* rec) {
    sdata_t* s = rec->str ? rec->str : _str_null;
    uc* t = tx(s);
    int64_t n = s->l;
    int64_t nv = 1, na = 1;
    for (int64_t i = 0; i < n && t[i] != 0; ++i) {
        if (t[i] == mk::VM) ++nv;
        else if (t[i] == mk::AM) ++nv, ++na;
    }
    delim_val_t* vt = (delim_val_t*)_P_mem_calloc((size_t)(nv + 1) * sizeof(delim_val_t));
    delim_attr_t* at = (delim_attr_t*)_P_mem_calloc((size_t)(na + 1) * sizeof(delim_attr_t));
    int64_t iv = 0, ia = 0;
    int total = 0;
    int cnt = 0;
    uc* vstart = t;
    uc* astart = t;
    int64_t afirst = 0;
    int64_t i = 0;
    for (; i < n && t[i] != 0; ++i) {
        uc c = t[i];
        if (c == mk::SVM) {
            ++cnt;
        } else if (c == mk::VM || c == mk::AM) {
            vt[iv] = {cnt + 1, vstart, t + i};
            total += cnt + 1;
            ++iv;
            cnt = 0;
            vstart = t + i + 1;
            if (c == mk::AM) {
                at[ia] = {(int32_t)(iv - afirst), vt + afirst};
                ++ia;
                afirst = iv;
                astart = t + i + 1;
            }
        }
    }
    uc* end = t + i;
    // A last attribute with no text gets an entry with 0 values, as in 1 AM or an empty string.
    // After 1 VM the attribute already has a value, so the empty text behind the mark counts as a
    // second one.
    if (iv > afirst || end > astart) {
        vt[iv] = {cnt + 1, vstart, end};
        total += cnt + 1;
        ++iv;
        at[ia] = {(int32_t)(iv - afirst), vt + afirst};
        ++ia;
    } else {
        at[ia] = {0, vt + iv};
        ++ia;
    }
    at[ia] = {-1, nullptr};
    rec->vtab = vt;
    rec->atab = at;
    return total;
}

int _P_addaa_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p) { return pair_op(slot, a, b, p, OP_ADD); }
int _P_mulaa_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p) { return pair_op(slot, a, b, p, OP_MUL); }
int _P_divaa_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p) { return pair_op(slot, a, b, p, OP_DIV); }

// Computes a - b as a + (-b), so that surplus elements of b come out negated: 5 minus 2 VM 3 gives
// 3 VM -3. The record of b carries the negated text just for the call and gets its own string
// back.
int _P_subaa_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p) {
    sdata_t* own = b->str;
    sdata_t* neg = nullptr;
    _P_nega_(&neg, b);
    b->str = neg;
    _P_addaa_(slot, a, b, p);
    if (neg) sd_release(neg);
    b->str = own;
    return -1;
}

// The counterpart of _P_addar_ for a step given as a digit string: the first value is added
// through _P_addss_, and the text from len1 on is copied unchanged.
int _P_addas_(sdata_t** slot, scan_rec_t* a, scan_rec_t* b, int p) {
    sdata_t* s = a->str ? a->str : _str_null;
    int64_t len1 = a->len1 < 0 ? 0 : (a->len1 > s->l ? s->l : a->len1);
    sdata_t* first = rtl::make(s->s, len1);
    scan_rec_t r1;
    std::memset(&r1, 0, sizeof r1);
    r1.str = first;
    sdata_t* out = nullptr;
    double res;
    _P_addss_(&out, &r1, b, &res, 0, 1, p);
    textbuf tb;
    if (out) {
        tb.put(out->s, out->l);
        if (out->f == sd::TMP) str_free(&out);
    }
    tb.put(s->s + len1, s->l - len1);
    sd_release(first);
    rtl::check_len(tb.n);
    *slot = rtl::make(tb.p, tb.n);
    tb.release();
    return -1;
}

// These entries run one level on a result block the caller supplies. Both records need their
// tables from ScanDelimeters, the texts need a readable stop byte after their end, and out needs
// room for the whole result, with its length set to where appending starts.
void _P_addattr_(sdata_t* out, scan_rec_t* a, scan_rec_t* b, int p) { attr(out, a, b, p, OP_ADD); }
void _P_mulattr_(sdata_t* out, scan_rec_t* a, scan_rec_t* b, int p) { attr(out, a, b, p, OP_MUL); }
void _P_divattr_(sdata_t* out, scan_rec_t* a, scan_rec_t* b, int p) { attr(out, a, b, p, OP_DIV); }
void _P_addval_(sdata_t* out, delim_attr_t* a, delim_attr_t* b, int p) { val(out, a, b, p, OP_ADD); }
void _P_mulval_(sdata_t* out, delim_attr_t* a, delim_attr_t* b, int p) { val(out, a, b, p, OP_MUL); }
void _P_divval_(sdata_t* out, delim_attr_t* a, delim_attr_t* b, int p) { val(out, a, b, p, OP_DIV); }
void _P_addsubval_(sdata_t* out, delim_val_t* a, delim_val_t* b, int p) { subval(out, a, b, p, OP_ADD); }
void _P_mulsubval_(sdata_t* out, delim_val_t* a, delim_val_t* b, int p) { subval(out, a, b, p, OP_MUL); }
void _P_divsubval_(sdata_t* out, delim_val_t* a, delim_val_t* b, int p) { subval(out, a, b, p, OP_DIV); }

}  // extern "C"
