// Comparison and casing.
#include "runtime/compare.h"
#include <cmath>
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/level.h"
#include "runtime/m61.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

// Orders and matches values of several shapes: text, descriptors, elements inside a delimited
// array, matrix cells and whole lists. Descriptor comparisons try both operands as numbers at the
// level's precision first; when either fails to convert, both go as strings through compare_text,
// which folds bytes by the level's table. _P_compare releases its operands, so a search that tests
// one value many times must hold it first and unhold it afterwards. The array scans have no length
// checks and depend on a 0xFF stop byte written after the text.
const unsigned char* _P_fold_table() {
    level_state_t* ls = _P_ls();
    if (ls && ls->fold) return ls->fold;
    if (ls && !ls->casing) return _chars_upr;
    return _chars_std;
}

namespace {

// Keeps a precision inside the 0 to 13 range used to index the scale tables: -2 gives 0, 20 gives
// 13.
inline int pidx(int p) { return p < 0 ? 0 : (p > 13 ? 13 : p); }

// Numeric-looking: first byte a digit, the decimal character or a sign; further bytes digits or
// the decimal character, at most one of it.
bool numeric_looking(const unsigned char* t, int n, unsigned char deci) {
    if (n <= 0) return false;
    int points = 0;
    unsigned char c = t[0];
    if (c == deci)
        points++;
    else if (!((c >= '0' && c <= '9') || c == '+' || c == '-'))
        return false;
    for (int i = 1; i < n; ++i) {
        c = t[i];
        if (c == deci) {
            if (++points > 1) return false;
        } else if (!(c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

int sgn(long v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Text order is found first and then overruled when both sides look numeric: "10" against "9" is
// -1 as text, but the integer lengths 2 and 1 turn it into 1.
int compare_text(const unsigned char* a, int la, const unsigned char* b, int lb) {
    const unsigned char* F = _P_fold_table();
    // An empty operand is settled by length alone, so it sorts below any other text, "-5"
    // included.
    if (la == 0 || lb == 0) return sgn((long)la - lb);
    int n = la < lb ? la : lb;
    int ans = 0;
    for (int i = 0; i < n; ++i)
        if (F[a[i]] != F[b[i]]) {
            ans = F[a[i]] > F[b[i]] ? 1 : -1;
            break;
        }
    // From here the answer can be larger than 1 in size: "abc" against "a" gives 2. Callers may
    // rely on the sign only.
    if (ans == 0) ans = la - lb;
    if (ans == 0) return 0;
    unsigned char deci = _P_deci_char();
    if (!numeric_looking(a, la, deci) || !numeric_looking(b, lb, deci)) return ans;
    int sa = 1, sb = 1, ia = 0, ib = 0;
    if (a[0] == '-' || a[0] == '+') {
        if (a[0] == '-') sa = -1;
        ia = 1;
    }
    if (b[0] == '-' || b[0] == '+') {
        if (b[0] == '-') sb = -1;
        ib = 1;
    }
    if (sa != sb) return sa > sb ? 1 : -1;
    int ka = ia, kb = ib;
    while (ka < la && a[ka] != deci) ++ka;
    while (kb < lb && b[kb] != deci) ++kb;
    int inta = ka - ia, intb = kb - ib;
    // More integer digits means a greater size, and sa turns the order round for negatives: "-10"
    // against "-9" gives 1 * -1 = -1.
    if (inta != intb) return (inta > intb ? 1 : -1) * sa;
    // Same sign and integer length: compare both operands to their ends.
    int i = ia, j = ib;
    // The integer parts are equally long here, so any decimal characters line up and a byte by
    // byte walk compares digits of equal weight.
    while (i < la && j < lb) {
        if (F[a[i]] != F[b[j]]) return (F[a[i]] > F[b[j]] ? 1 : -1) * sa;
        ++i;
        ++j;
    }
    // One is a prefix of the other: the longer is greater in size when its rest holds a non-zero
    // digit; otherwise the two are numerically equal and the text order stands.
    const unsigned char* rest = i < la ? a + i : b + j;
    int nrest = i < la ? la - i : lb - j;
    for (int k = 0; k < nrest; ++k)
        if (rest[k] >= '1' && rest[k] <= '9') return (i < la ? 1 : -1) * sa;
    // "1.50" against "1.5" ends here with the length difference 1, so equal amounts written
    // differently still do not compare as 0.
    return ans;
}

// A descriptor's number: aFLT, aINT, else _rn1_.
bool as_number(descr_t* d, double* x) {
    if (d->f & df::aFLT) {
        *x = d->r;
        return true;
    }
    if (d->f & df::aINT) {
        *x = (double)d->i;
        return true;
    }
    return _rn1_(d, x) != 0;
}

// Hands out the descriptor's own string, not a copy, when it has one; passing that to _P_compare
// can therefore release the block the descriptor points to.
sdata_t* str_of(descr_t* d) { return (d->f & df::STR) ? d->p : _s1_(d); }

bool eq_at(double x, double y) {
    int p = _P_precision();
    if (p >= 0) {
        p = pidx(p);
        // Digits past the scaled precision are cut off, not rounded, after fbump has adjusted the
        // product.
        return std::trunc(fbump(x * _scale_up[p])) == std::trunc(fbump(y * _scale_up[p]));
    }
    double t = _scale_down[pidx(-p)];
    double d = x - y;
    // A negative precision is a tolerance: -3 uses _scale_down[3]. The bounds are strict, so a
    // difference of exactly t is unequal, in step with cmp_at.
    return d > -t && d < t;
}

int cmp_at(double x, double y) {
    int p = _P_precision();
    double d = x - y;
    if (p >= 0) {
        // The tolerance is taken two table steps finer than the precision, so 4 uses entry 6.
        // Testing x == y first also catches equal infinities, whose difference is not a number.
        if (x == y || std::fabs(d) < _scale_down[pidx(p + 2)]) return 0;
        return x > y ? 1 : -1;
    }
    double t = _scale_down[pidx(-p)];
    if (d >= t) return 1;
    if (d <= -t) return -1;
    return 0;
}

}  // namespace

extern "C" {

void _P_casing(int on) {
    level_state_t* ls = _P_ls();
    if (!ls) return;
    ls->casing = on ? 1 : 0;
    // fold and casing must change together: _P_fold_table prefers fold and looks at casing only
    // when fold is null.
    ls->fold = on ? _chars_std : _chars_upr;
    ls->convert = on ? _chars_std : _chars_flp;
}

int _P_compare(sdata_t* a, sdata_t* b) {
    int ans = compare_text((unsigned char*)a->s, a->l, (unsigned char*)b->s, b->l);
    // The same block may be passed twice; this test keeps it from being released twice.
    if (a != b) sd_release(b);
    sd_release(a);
    return ans;
}

int _P_eq_(descr_t* a, descr_t* b) {
    // Two integers are compared exactly, without the precision that eq_at would apply.
    if ((a->f & df::aINT) && (b->f & df::aINT)) return a->i == b->i;
    double x, y;
    bool nx = as_number(a, &x);
    bool ny = as_number(b, &y);
    if (!nx || !ny) {
        sdata_t* sa = str_of(a);
        sdata_t* sb = str_of(b);
        return _P_compare(sa, sb) == 0;
    }
    return eq_at(x, y);
}

int _P_cmp_(descr_t* a, descr_t* b) {
    if ((a->f & df::aINT) && (b->f & df::aINT)) return a->i > b->i ? 1 : (a->i < b->i ? -1 : 0);
    double x, y;
    bool nx = as_number(a, &x);
    bool ny = as_number(b, &y);
    if (!nx || !ny) {
        sdata_t* sb = str_of(b);
        sdata_t* sa = str_of(a);
        return _P_compare(sa, sb);
    }
    return cmp_at(x, y);
}

int _P_int_eq1_(descr_t* a, int n) {
    double x;
    if (as_number(a, &x)) return eq_at(x, (double)n);
    sdata_t* s = str_of(a);
    sdata_t* t = _is_(n);
    // compare_text returns 0 only for equal lengths, so a difference settles it. _P_compare is not
    // reached on this path, hence the two releases here.
    if (s->l != t->l) {
        sd_release(s);
        sd_release(t);
        return 0;
    }
    return _P_compare(s, t) == 0;
}

int _P_int_cmp1_(descr_t* a, int n) {
    double x;
    if (as_number(a, &x)) return cmp_at(x, (double)n);
    int c = _P_compare(str_of(a), _is_(n));
    // Reduces a possible length difference from compare_text to -1, 0 or 1.
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // extern "C"

namespace {

struct walker {
    unsigned char* end;  // the 0xFF stop after the text
    int vn, sn, walk;
};

// From the start of a value, to subvalue number sn (stopping early at a higher mark or the end).
unsigned char* seek_sub(unsigned char* p, int sn) {
    for (int k = 1; k < sn; ++k) {
        while (*p < mk::SVM) ++p;
        // With too few subvalues p stays on the higher mark, so the caller's scan stops at once
        // and reads an empty element.
        if (*p != mk::SVM) return p;
        ++p;
    }
    return p;
}

// From the start of an attribute, to value vn and subvalue sn.
unsigned char* seek_val(unsigned char* p, int vn, int sn) {
    for (int k = 1; k < vn; ++k) {
        while (*p < mk::VM) ++p;
        if (*p != mk::VM) return p;
        ++p;
    }
    return seek_sub(p, sn);
}

// Tests one element against v; returns 1, 0, or -1 for a bad operator.
int test_elem(int op, descr_t* sc, const unsigned char* e, int n, descr_t* v) {
    sdata_t* b = sc->p;
    // The scratch block is reused from element to element and replaced only when too small; the
    // shared _str_null is neither written nor freed.
    if (!b || b == _str_null || b->b < n) {
        if (b && b != _str_null) str_free(&b);
        b = n > 0 ? str_alloc(n, sd::VAR) : _str_null;
    }
    if (b != _str_null) {
        b->l = n;
        b->r = 0;
        std::memcpy(b->s, e, (size_t)n);
    }
    sc->p = b;
    // Resetting the type word keeps a number flag left from an earlier element from being taken
    // for this one.
    sc->f = df::V_STR;
    switch (op) {
    case 1: return _P_eq_(sc, v);
    case 2: return !_P_eq_(sc, v);
    case 3: return _P_cmp_(sc, v) < 0;
    case 4: return _P_cmp_(sc, v) > 0;
    case 5: return _P_cmp_(sc, v) <= 0;
    case 6: return _P_cmp_(sc, v) >= 0;
    case 7: return _P_match_(sc->p, str_of(v)) != 0;
    // The -1 ends the search; a 0 would let it walk on and raise the error again for each element.
    default: _P_err_num(901); return -1;
    }
}

// The search of _P_compare_extract without the release of its operands.
int extract_search(int op, int walk, sdata_t* array, int attr, int value, int sub, descr_t* v) {
    // Walk bits 4, 2 and 1 step through attributes, values and subvalues. Value 0 without the
    // value walk means the whole attribute, so a subvalue number has no meaning.
    if (value == 0 && !(walk & 2)) sub = 0;
    unsigned char* t = (unsigned char*)array->s;
    // Every scan below ends on this byte, so the block needs room for one byte past its text.
    t[array->l] = 0xFF;
    // A walked level starts after the given position: attribute 2 with bit 4 begins at 3, and 0
    // begins at 1.
    int an = attr + ((walk & 4) ? 1 : 0);
    int vn = value + ((walk & 2) ? 1 : 0);
    int sn = sub + ((walk & 1) ? 1 : 0);
    // The deepest level addressed sets where an element ends; with only an attribute given, its
    // value marks are part of the tested text.
    unsigned char stop = (sub != 0 || (walk & 1)) ? mk::SVM : ((value != 0 || (walk & 2)) ? mk::VM : mk::AM);
    unsigned char* p = t;
    for (int k = 1; k < an; ++k) {
        while (*p < mk::AM) ++p;
        // A missing attribute leaves p on the stop byte, and an empty element is still tested
        // once.
        if (*p == 0xFF) break;
        ++p;
    }
    p = seek_val(p, vn, sn);
    descr_t sc;
    std::memset(&sc, 0, sizeof sc);
    int ok = 0;
    for (;;) {
        unsigned char* e = p;
        while (*e < stop) ++e;
        ok = test_elem(op, &sc, p, (int)(e - p), v);
        if (ok < 0) {
            ok = 0;
            break;
        }
        if (ok || *e == 0xFF) break;
        unsigned char d = *e;
        if (d == mk::SVM && (walk & 1)) {
            p = e + 1;
            continue;
        }
        // The subvalue number is fixed or used up in this value, so the rest of it is skipped and
        // the next value is entered at sn again.
        if (d <= mk::SVM && (walk & 2)) {
            // next value of the attribute, at its subvalue number
            while (*e < mk::VM) ++e;
            if (*e == mk::VM) {
                p = seek_sub(e + 1, sn);
                continue;
            }
            d = *e;
        }
        if (d == mk::VM && (walk & 2)) {
            p = seek_sub(e + 1, sn);
            continue;
        }
        // Each further attribute is entered at the same starting value and subvalue as the first.
        if (walk & 4) {
            while (*e < mk::AM) ++e;
            if (*e == mk::AM) {
                p = seek_val(e + 1, vn, sn);
                continue;
            }
        }
        break;
    }
    if (sc.p && sc.p != _str_null) str_free(&sc.p);
    return ok;
}

// The extra bit makes the flag word differ from TMP, so releases during the search leave the
// string alone.
void hold(descr_t* v) {
    if ((v->f & df::STR) && v->p && !(v->p->f & sd::STATIC)) v->p->f |= sd::HELD;
}
void unhold(descr_t* v) {
    if ((v->f & df::STR) && v->p && !(v->p->f & sd::STATIC)) {
        v->p->f &= ~sd::HELD;
        // A temporary whose release was put off is freed now, and the STR bit is cleared so the
        // descriptor no longer claims it.
        if (v->p->f == sd::TMP) {
            str_free(&v->p);
            v->f &= ~df::STR;
        }
    }
}

}  // namespace

extern "C" {

int _P_compare_extract(int op, int walk, sdata_t* array, int attr, int value, int subvalue, descr_t* v) {
    hold(v);
    int ok = extract_search(op, walk, array, attr, value, subvalue, v);
    // Released only after the search, which reads and points into this text.
    sd_release(array);
    unhold(v);
    return ok;
}

int _P_cmp_mat_ext_(int op, int flags, descr_t* elems, int row, int rows, int col, int cols, int attr, int value,
                    int subvalue, descr_t* v) {
    hold(v);
    int ok = 0;
    // The walk counts in 64 bits: a row or column of 2147483647 is a bound the counter must pass.
    int64_t r0 = (flags & 0x10) ? 1 : row, r1 = (flags & 0x10) ? rows : row;
    int64_t c0 = (flags & 8) ? 1 : col, c1 = (flags & 8) ? cols : col;
    for (int64_t r = r0; r <= r1 && !ok; ++r) {
        for (int64_t c = c0; c <= c1 && !ok; ++c) {
            // A row or column the flags do not cover is checked against the dimensions: outside
            // them it matches nothing.
            if (r < 1 || c < 1 || r > rows || c > cols) continue;
            // Cells lie row by row, counted from 1: row 2, column 3 of 4 columns is index 4 * 1 +
            // 2 = 6.
            descr_t* e = &elems[(int64_t)cols * (r - 1) + (c - 1)];
            if (op < 1 || op > 7) {
                _P_err_num(901);
                // The break leaves only the column loop; moving r past r1 ends the row loop too.
                r = r1 + 1;
                break;
            }
            if (flags & 0x20) {
                ok = extract_search(op, flags, str_of(e), attr, value, subvalue, v);
                hold(v);
                continue;
            }
            switch (op) {
            case 1: ok = _P_eq_(e, v); break;
            case 2: ok = !_P_eq_(e, v); break;
            case 3: ok = _P_cmp_(e, v) < 0; break;
            case 4: ok = _P_cmp_(e, v) > 0; break;
            case 5: ok = _P_cmp_(e, v) <= 0; break;
            case 6: ok = _P_cmp_(e, v) >= 0; break;
            case 7: ok = _P_match_(str_of(e), str_of(v)) != 0; break;
            }
        }
    }
    unhold(v);
    return ok;
}

// Splits list1 by whether each element also occurs in list2, keeping list1's order and duplicates.
// Either target may be null, and its elements are then dropped.
void _P_comparest(sdata_t* list1, sdata_t* list2, sdata_t** only, sdata_t** both) {
    const unsigned char* F = _P_fold_table();
    unsigned char* a = (unsigned char*)list1->s;
    unsigned char* b = (unsigned char*)list2->s;
    int la = list1->l, lb = list2->l;
    a[la] = 0xFF;
    b[lb] = 0xFF;
    // An output receives at most list1's own bytes and marks, so this size is enough for the
    // unchecked copies below.
    int size = la > lb ? la : lb;
    sdata_t** outs[2] = {only, both};
    for (sdata_t** o : outs) {
        if (!o) continue;
        if (*o && !(((*o)->f) & sd::STATIC) && (*o)->b >= size) {
            (*o)->l = 0;
            (*o)->r = 0;
        } else {
            if (*o) str_free(o);
            *o = str_alloc(size, sd::VAR);
            if (*o != _str_null) (*o)->l = 0;
        }
    }
    bool trail[2] = {false, false};
    int i = 0;
    // Running to la inclusive handles the element after the last mark; an empty list counts as one
    // empty element.
    while (i <= la) {
        int s = i;
        while (i < la && a[i] <= 0xFA) ++i;
        int n = i - s;
        // look the element up in list2
        bool found = false;
        int j = 0;
        while (j <= lb && !found) {
            int t = j;
            while (j < lb && b[j] <= 0xFA) ++j;
            if (j - t == n) {
                int k = 0;
                while (k < n && F[a[s + k]] == F[b[t + k]]) ++k;
                found = k == n;
            }
            ++j;
        }
        sdata_t** o = found ? both : only;
        int which = found ? 1 : 0;
        if (o && *o != _str_null) {
            sdata_t* w = *o;
            std::memcpy(w->s + w->l, a + s, (size_t)n);
            w->l += n;
            trail[which] = false;
            if (i < la) {
                // The mark that followed the element in list1 is copied, so different marks
                // survive in the result.
                w->s[w->l++] = (char)a[i];
                trail[which] = true;
            }
        }
        ++i;
    }
    for (int k = 0; k < 2; ++k) {
        sdata_t** o = outs[k];
        // Drops a mark with nothing after it: for A and B against a list holding B, "only"
        // collects A plus a mark and ends as A.
        if (o && *o != _str_null && trail[k] && (*o)->l > 0) (*o)->l--;
    }
    sd_release(list1);
    sd_release(list2);
}

// The gate gets the addresses of these local parameters, so a pointer replaced through them does
// not reach the caller.
int _P_compare_ma(void* a1, void* a2, void* a3) { return gate::compare_ma(__CPid[__level & 15], &a1, &a2, &a3); }

}  // extern "C"
