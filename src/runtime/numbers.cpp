// Scanning numbers and converting between strings, doubles and integers at the program's precision.
#include "runtime/numbers.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/m61.h"
#include "runtime/value.h"

namespace {
unsigned char nls_default[3] = {'$', ',', '.'};

// Keeps a precision inside 0..9 before it indexes the scale tables; _srx_ also reads _scale_down
// at the result plus 6, so that table is indexed up to 15.
inline int pidx(int p) { return p < 0 ? 0 : (p > 9 ? 9 : p); }

// Copies n bytes into a TMP block and ends them with a zero. Nothing is written when n is 0,
// because str_alloc can then hand back the shared empty string.
sdata_t* text_block(const char* t, int n) {
    sdata_t* s = str_alloc(n, sd::TMP);
    if (n) std::memcpy(s->s, t, (size_t)n);
    if (n) s->s[n] = 0;
    return s;
}

// Truncates toward zero (-2.7 gives -2). Casting a NaN or an out-of-range double is undefined in
// C++, so NaN becomes 0 and the rest clamps. The bound is 2^63, which a double holds exactly while
// INT64_MAX is not representable, hence >= and not >.
int64_t dbl_to_i64(double r) {
    if (std::isnan(r)) return 0;
    if (r >= 9.2233720368547758e18) return INT64_MAX;
    if (r <= -9.2233720368547758e18) return INT64_MIN;
    return (int64_t)r;
}

sdata_t* i64_digits(int64_t v) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", (long long)v);
    return text_block(buf, n);
}

// Caches s (a new TMP block) as d's string.
sdata_t* cache_str(descr_t* d, sdata_t* s) {
    if ((d->f & df::STR) && d->p && d->p != s) str_free(&d->p);
    // The block now belongs to the descriptor, so it must stop being TMP: the conversions free TMP
    // strings once they have read them.
    if (!(s->f & sd::STATIC)) s->f = sd::VAR;
    d->p = s;
    d->f = (d->f | df::STR) & ~df::NCOM;
    return s;
}
}  // namespace

extern "C" {

char _udeci = '.';
unsigned char* _P_nls = nls_default;

void _P_find_udeci(void) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%.1f", 0.2);
    _udeci = buf[1];
}

sdata_t* _is_(int64_t n) {
    char buf[24];
    int k = std::snprintf(buf, sizeof buf, "%lld", (long long)n);
    return text_block(buf, k);
}

// Cuts the decimals at the precision instead of rounding there. One extra digit is printed and
// dropped: at precision 4, 1.23456 prints as "1.23456" and becomes "1.2345". Rounding at the extra
// digit still absorbs binary noise, so 2.99999999 prints as "3.00000" and ends as "3".
sdata_t* _rs_(double x) {
    int p = _P_precision();
    if (p < 0) p = -p;
    if (p > 15) p = 15;
    // The largest double has 309 integer digits, so sign, separator and 16 decimals still fit.
    char buf[512];
    int n;
    if (p > 0) {
        n = std::snprintf(buf, sizeof buf, "%.*f", p + 1, x);
        char* dp = std::strchr(buf, _udeci);
        if (dp) {
            *dp = (char)_P_deci_char();
            n = (int)(dp - buf) + 1 + p;
            while (n > 0 && buf[n - 1] == '0') --n;
            // The zero stripping stops at the separator, so "100.0000" leaves "100." and then
            // "100", with its integer zeros intact.
            if (n > 0 && buf[n - 1] == (char)_P_deci_char()) --n;
        }
    } else {
        double ip;
        // "%.0f" alone would round 2.7 up to 3; taking the integer part first gives 2.
        std::modf(x, &ip);
        n = std::snprintf(buf, sizeof buf, "%.0f", ip);
    }
    const char* t = buf;
    // Negative zero compares equal to 0 but prints as "-0"; stepping over the sign gives "0".
    if (x == 0 && buf[0] == '-') {
        ++t;
        --n;
    }
    return text_block(t, n);
}

// Reads an optional sign and digits and skips a fraction, so "-12.75" gives -12. Empty text gives
// 0 without an error; other leftover characters raise error 16 and give 0. The string is released
// on every path.
int64_t _si_(sdata_t* s) {
    if (s->l == 0) {
        sd_release(s);
        return 0;
    }
    unsigned char* p = sd_text(s);
    // This end byte is neither digit nor separator, so the loops below need no length check.
    p[s->l] = 0xFF;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    } else if (*p == '+')
        ++p;
    // All 64 bits are kept (a longer text wraps, as the sum of its digits would).
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (uint64_t)(*p++ - '0');
    if (*p == _P_deci_char()) {
        ++p;
        while (*p >= '0' && *p <= '9') ++p;
    }
    // Decided before the release, since it still reads the string. The position test rejects a
    // 0xFF byte that lies inside the text.
    bool bad = !(*p == 0xFF && p == sd_text(s) + s->l);
    sd_release(s);
    if (bad) {
        _P_err_num(16);
        return 0;
    }
    // Negating while unsigned lets the digits of INT64_MIN through without signed overflow.
    if (neg) v = 0u - v;
    return (int64_t)v;
}

// Checks the text and fills rec for _srx_. The result is 0 for a whole number, -1 for a fraction
// that is not all zeros, -2 when a mark ended the first value, and 1 for bad text, with *end at
// the offending character. Several counters are only added to, so the caller must pass a zeroed
// record. The text must be writable.
int _P_prescan_(char* text, char** end, scan_rec_t* rec, int term) {
    unsigned char* t = (unsigned char*)text;
    unsigned char* p = t;
    unsigned char tc = (unsigned char)term;
    unsigned char deci = _P_deci_char();
    rec->state = 0;
    rec->nlead = 0;
    if (*p == '+' || *p == '-') {
        rec->sign = 1;
        if (*p == '-') rec->neg = 1;
        ++p;
    }
    int phase = 0;  // 0 before digits, 1 integer part, 2 fraction
    int trail = 0;
    bool mark = false;
    for (;; ++p) {
        unsigned char c = *p;
        if (c == tc || c == 0) break;
        if (c == mk::AM || c == mk::VM || c == mk::SVM) {
            rec->len1 = (int32_t)(p - t);
            rec->state = -2;
            mark = true;
            break;
        }
        // Either decimal character is accepted and overwritten with the system's, because strtod
        // reads no other.
        if (c == deci || c == (unsigned char)_udeci) {
            if (phase == 2) {
                rec->state = 1;
                *end = (char*)p;
                return 1;
            }
            *p = (unsigned char)_udeci;
            rec->dpos = (int32_t)(p - t);
            rec->nfrac = 0;
            phase = 2;
            trail = 0;
        } else if (c == '0') {
            // Zeros ahead of the first other digit are counted apart: "007" gives nlead 2 and ndig
            // 1.
            if (phase == 0)
                rec->nlead++;
            else if (phase == 1)
                rec->ndig++;
            else {
                rec->nfrac++;
                trail++;
            }
        } else if (c >= '1' && c <= '9') {
            if (phase == 2) {
                rec->nfrac++;
                trail = 0;
            } else {
                phase = 1;
                rec->ndig++;
            }
        } else {
            rec->state = 1;
            *end = (char*)p;
            return 1;
        }
    }
    // Counts attributes and values over the whole text. With ^ for AM and ] for VM, "1]2^3" adds 2
    // values at the ^ and 1 at the end: natt 2, nval 3. An AM directly after another adds an
    // attribute but no value.
    if (mark) {
        unsigned char c = *p;
        int cnt = 0;
        bool last_am = false;
        if (c == mk::AM) {
            rec->natt = 1;
            rec->nval = 1;
            last_am = true;
        } else if (c == mk::VM)
            cnt = 1;
        for (++p;; ++p) {
            c = *p;
            if (c == tc || c == 0) break;
            if (c == mk::VM) {
                cnt++;
                last_am = false;
            } else if (c == mk::AM) {
                if (!last_am) rec->nval += cnt ? cnt + 1 : 1;
                rec->natt++;
                cnt = 0;
                last_am = true;
            } else
                last_am = false;
        }
        // The last attribute has no AM behind it and is counted here; a trailing AM adds none.
        if (!last_am) {
            rec->nval += cnt ? cnt + 1 : 1;
            rec->natt++;
        }
    }
    // "1.250" has 3 decimals and 1 trailing zero, leaving 2; "5.00" leaves 0 and stays whole. The
    // test that follows also replaces -2, so a fraction before a mark reports -1.
    rec->nfrac -= trail;
    if (rec->nfrac != 0) rec->state = -1;
    *end = (char*)p;
    return rec->state;
}

double _srx_(char* text, scan_rec_t* rec, char** end, int precision) {
    int p = pidx(precision);
    char* e;
    double v = std::strtod(text, &e);
    if (e == text) {
        unsigned char* q = (unsigned char*)text;
        if (rec->sign) ++q;
        if (*q == _P_deci_char() || *q == (unsigned char)_udeci) {
            *q = (unsigned char)_udeci;
            ++q;
        }
        // strtod found no number. Empty text, a lone sign or a lone separator counts as 0; other
        // leftovers are an error.
        if (*q != 0 && *q != 0xFF && rec->nfrac == 0 && rec->state != -2) {
            rec->state = 1;
            _P_err_num(16);
            return 0;
        }
        v = 0;
    }
    if (end && e != text) *end = e;
    rec->value = v;
    double s = std::floor(_scale_up[p] * (v + _scale_down[p + 6]));
    double r = v;
    // Only text with more significant decimals than the precision is cut; shorter text keeps
    // strtod's own value.
    if (rec->nfrac > p) r = s / _scale_up[p];
    // A whole number too large once scaled is reported like a fraction, so _r1_ does not mark it
    // as an assigned double.
    if (rec->state == 0 && (s >= Q4_TWO52 || s <= -Q4_TWO52)) rec->state = -1;
    return r;
}

double _sr_(sdata_t* s, scan_rec_t* rec, int term, int precision) {
    scan_rec_t own;
    bool mine = false;
    if (!rec) {
        std::memset(&own, 0, sizeof own);
        rec = &own;
        mine = true;
    }
    rec->str = s;
    sdata_t* w = s;
    // The scan writes into the text, so a STATIC string needs a copy, as does a string that is not
    // TMP when the two decimal characters differ.
    if ((s->f & sd::STATIC) || ((unsigned char)_udeci != _P_deci_char() && s->f != sd::TMP)) w = _copy_sdata(s);
    unsigned char* t = sd_text(w);
    // strtod needs a zero at the end; a 0xFF found there is put back afterwards.
    bool had_ff = t[w->l] == 0xFF;
    t[w->l] = 0;
    char* end;
    double v;
    if (_P_prescan_((char*)t, &end, rec, term) == 1) {
        _P_err_num(16);
        v = 0;
    } else
        v = _srx_((char*)t, rec, &end, precision);
    if (had_ff) t[w->l] = 0xFF;
    if (w->f == sd::TMP && w != _str_null) {
        // With a caller's record and state -1 the TMP block survives and rec->str still points at
        // it, so the caller takes it over. Otherwise rec->str is cleared before the block is
        // freed, leaving no dangling pointer.
        if (rec->state == -1 && rec->str == w && !mine) return v;
        if (rec->str == w) rec->str = nullptr;
        str_free(&w);
    }
    return v;
}

// Tests for a number without raising an error, and releases s on every path.
int _srn_(sdata_t* s, double* out) {
    if (s->l > 50) {
        *out = 0;
        sd_release(s);
        return 0;
    }
    for (int i = 0; i < s->l; ++i) {
        // The mask folds lower case to upper. strtod would accept exponents and hexadecimal such
        // as "1e5" or "0x1F", which are not numbers here.
        char c = (char)(s->s[i] & 0xDF);
        if (c == 'E' || c == 'X') {
            *out = 0;
            sd_release(s);
            return 0;
        }
    }
    sdata_t* w = s;
    if ((s->f & sd::STATIC) || ((unsigned char)_udeci != _P_deci_char() && s->f != sd::TMP)) w = _copy_sdata(s);
    unsigned char* t = sd_text(w);
    t[w->l] = 0;
    for (int i = 0; i < w->l; ++i)
        if (t[i] == _P_deci_char()) t[i] = (unsigned char)_udeci;
    char* e;
    double v = std::strtod((char*)t, &e);
    int ans;
    if (e == (char*)t || e != (char*)t + w->l || std::isnan(v)) {
        *out = 0;
        ans = 0;
    } else {
        *out = v;
        double sc = v * _scale_up[pidx(_P_precision())];
        // A value too large at the current precision is still stored in *out, but the answer is 0.
        ans = (sc >= Q4_TWO52 || sc <= -Q4_TWO52) ? 0 : 1;
    }
    if (w != s) str_free(&w);
    sd_release(s);
    return ans;
}

// ---- descriptor conversions ------------------------------------------------------------------

sdata_t* _s_(descr_t* d) { return (d->f & df::STR) ? d->p : _s1_(d); }

sdata_t* _s1_(descr_t* d) {
    int32_t before = d->f;
    if (d->f & df::FLT) return cache_str(d, _rs_(d->r));
    if (d->f & df::INT) return cache_str(d, i64_digits(d->i));
    // The list's text is not cached: d stays a select list and the caller gets a separate string.
    if (d->f & df::SEL) return _P_get_str_lst(d);
    if (d->f & df::FILE)
        _P_abort(34);
    else
        _P_err_num(10);
    // If the error call returned with d's flags changed, the conversion is tried again; unchanged
    // flags give the default, which keeps the recursion from repeating the same error. The other
    // conversions do likewise.
    if (d->f != before) return _s_(d);
    return _str_zero;
}

int64_t _i_(descr_t* d) {
    if (d->f & df::INT) return d->i;
    if (d->f & df::FLT) {
        int64_t v = dbl_to_i64(d->r);
        // The cached text of the double no longer describes the value.
        if ((d->f & df::STR) && d->p) str_free(&d->p);
        d->i = v;
        // The double is given up: 2.9 becomes 2, and a later _r_ yields 2.0.
        d->f = (d->f | df::INT | df::aINT) & ~(df::FLT | df::aFLT | df::NCOM | df::STR);
        return v;
    }
    return _i1_(d);
}

int64_t _i1_(descr_t* d) {
    int32_t before = d->f;
    if (d->f & df::STR) {
        int64_t v = _si_(d->p);
        d->i = v;
        // The text stays, so after "12.75" was read as 12, _r_ can still recover the fraction from
        // it.
        d->f = (d->f | df::INT | df::aINT) & ~(df::FLT | df::aFLT | df::NCOM);
        return v;
    }
    if (d->f & df::FILE)
        _P_abort(14);
    else
        _P_err_num(10);
    if (d->f != before) return _i_(d);
    return 0;
}

double _r_(descr_t* d) {
    if (d->f & df::FLT) return d->r;
    // An integer that also has text is read from the text instead, since the integer may be a
    // truncated form.
    if ((d->f & df::INT) && !(d->f & df::STR)) {
        d->r = (double)d->i;
        d->f = (d->f & ~(df::INT | df::aINT | df::NCOM)) | df::FLT | df::aFLT;
        return d->r;
    }
    if (d->f & df::STR) {
        d->f = (d->f | df::aFLT) & ~(df::INT | df::aINT | df::NCOM);
    }
    return _r1_(d, nullptr, _P_precision());
}

double _r1_(descr_t* d, scan_rec_t* rec, int precision) {
    int32_t before = d->f;
    if (d->f & df::STR) {
        scan_rec_t own;
        if (!rec) {
            std::memset(&own, 0, sizeof own);
            rec = &own;
        }
        double v = _sr_(d->p, rec, 0xFF, precision);
        if (rec->state == 0) d->f = (d->f | df::aFLT) & ~(df::INT | df::aINT | df::NCOM);
        d->r = v;
        return v;
    }
    if (d->f & df::FILE)
        _P_abort(14);
    else
        _P_err_num(10);
    if (d->f != before) return _r_(d);
    return 0;
}

int64_t _b_(descr_t* d) {
    if (d->f & df::aINT) return d->i;
    // Reduced to 1 or 0, because a cast would turn 0.5 into false. The integer path returns the
    // value itself, so true need not be 1.
    if (d->f & df::aFLT) return (d->r != 0 || std::isnan(d->r)) ? 1 : 0;
    return _b1_(d);
}

int64_t _b1_(descr_t* d) {
    int32_t before = d->f;
    if (d->f & df::INT) return d->i;
    if (d->f & (df::aSTR | df::STR)) {
        // Text is judged by its numeric value: "" and "0.00" are false, and "abc" raises error 16
        // and is false.
        double v = _sr_(d->p, nullptr, 0xFF, _P_precision());
        d->r = v;
        return v != 0 ? 1 : 0;
    }
    if (d->f & df::FILE)
        _P_abort(14);
    else
        _P_err_num(10);
    if (d->f != before) return _b_(d);
    return 0;
}

int _rn_(descr_t* d, double* out) {
    if (d->f & df::aFLT) {
        *out = d->r;
        return 1;
    }
    if (d->f & df::aINT) {
        *out = (double)d->i;
        return 1;
    }
    return _rn1_(d, out);
}

int _rn1_(descr_t* d, double* out) {
    int32_t before = d->f;
    if (d->f & (df::aSTR | df::STR)) {
        sdata_t* s = d->p;
        unsigned char c = s->l ? (unsigned char)s->s[0] : 0;
        // Refuses empty text and forms strtod would take, such as leading blanks or "inf".
        if (!((c >= '0' && c <= '9') || c == _P_deci_char() || c == '+' || c == '-')) {
            *out = 0;
            return 0;
        }
        return _srn_(s, out);
    }
    if (d->f & df::FILE)
        _P_abort(14);
    else
        _P_err_num(10);
    if (d->f != before) return _rn_(d, out);
    *out = 0;
    return 1;
}

sdata_t* _ss_(sdata_t* s) {
    if (s) return s;
    _P_err_num(10);
    return _str_zero;
}

// Wraps s without copying it. The old contents of d are overwritten, not released, so d must own
// nothing.
descr_t* _sd_(descr_t* d, sdata_t* s) {
    std::memset(d, 0, sizeof *d);
    d->f = df::STR;
    d->p = s;
    return d;
}

// Gives the 1-based position in s of the first wanted character or mark, or 0 if there is none.
// The first character of each marked-off element of list is wanted, up to three, compared after
// folding: "ab,c" with "," gives 3.
int _P_scan_(sdata_t* s, sdata_t* list) {
    int ans = 0;
    if (s->l > 0) {
        const unsigned char* fold = _P_fold_table();
        unsigned char want[3];
        int nw = 0;
        unsigned char* q = sd_text(list);
        q[list->l] = 0xFF;
        while (nw < 3) {
            while (*q >= mk::SVM && *q != 0xFF) ++q;  // skip marks
            if (*q == 0xFF) break;
            want[nw++] = fold[*q];
            while (*q < mk::SVM) ++q;  // skip to the next mark
        }
        unsigned char* p = sd_text(s);
        p[s->l] = 0xFF;
        unsigned char* t = p;
        for (;; ++t) {
            // Stops at a mark and also at the 0xFF end byte; the position test after the loop
            // tells the two apart.
            if (*t >= mk::SVM) break;
            unsigned char f = fold[*t];
            bool hit = false;
            for (int i = 0; i < nw; ++i)
                if (want[i] == f) hit = true;
            if (hit) break;
        }
        if (t < p + s->l) ans = (int)(t - p) + 1;
    }
    sd_release(s);
    sd_release(list);
    return ans;
}

}  // extern "C"
