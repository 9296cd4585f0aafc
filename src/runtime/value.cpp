// String blocks, static constants and the assignment family.
#include "runtime/value.h"
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include "runtime/level.h"
#include "runtime/hooks.h"
#include "runtime/numbers.h"

namespace {
template <int N>
constexpr sdata_const_t<N> konst(const char (&t)[N + 1]) {
    sdata_const_t<N> c{N, 0, 0, 0, sd::STATIC, {}};
    for (int i = 0; i < N; ++i) c.s[i] = t[i];
    return c;
}
}  // namespace

extern "C" {

sdata_const_t<0> _str_n = {0, 0, 0, 0, sd::STATIC, {0}};
sdata_const_t<1> _str_z = konst<1>("0");
sdata_const_t<1> _str__am = konst<1>("\xFE");
sdata_const_t<1> _str__vm = konst<1>("\xFD");
sdata_const_t<1> _str__svm = konst<1>("\xFC");
sdata_const_t<3> _str__U91 = konst<3>("U91");
sdata_const_t<17> _str__PYEXCEPTIONTYPE = konst<17>("@PYEXCEPTIONTYPE\xFE");
sdata_const_t<16> _str__PYEXCEPTIONMSG = konst<16>("@PYEXCEPTIONMSG\xFE");
sdata_const_t<22> _str__PYEXCEPTIONTRACEBACK = konst<22>("@PYEXCEPTIONTRACEBACK\xFE");

sdata_t* _str_null = (sdata_t*)&_str_n;
sdata_t* _str_zero = (sdata_t*)&_str_z;
sdata_t* _str_am = (sdata_t*)&_str__am;
sdata_t* _str_vm = (sdata_t*)&_str__vm;
sdata_t* _str_svm = (sdata_t*)&_str__svm;
sdata_t* _str_U91 = (sdata_t*)&_str__U91;
sdata_t* _str_PYEXCEPTIONTYPE = (sdata_t*)&_str__PYEXCEPTIONTYPE;
sdata_t* _str_PYEXCEPTIONMSG = (sdata_t*)&_str__PYEXCEPTIONMSG;
sdata_t* _str_PYEXCEPTIONTRACEBACK = (sdata_t*)&_str__PYEXCEPTIONTRACEBACK;

sdata_t* _str_bucket[8];

}  // extern "C"

// The string-block cache: freed small blocks, by allocation size 24, 32 .. 80 bytes, chained through
// the first word of their text, at most 256 per list, so that short-lived results (an extracted
// attribute, a substring) do not go through the system allocator each time. _P_free_str_tbl gives
// them all back (memory recovery, end of the first level). Left out under the address sanitizer,
// which must see every block freed.
namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCache = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)  // clang's spelling
constexpr bool kCache = false;
#else
constexpr bool kCache = true;
#endif
#else
constexpr bool kCache = true;
#endif
int g_bucket_count[8];

inline int bucket_of(size_t size) { return size <= 80 ? (int)((size + 7) / 8) - 3 : -1; }
}  // namespace

extern "C" {

sdata_t* str_alloc(int length, int flags) {
    if (length <= 0) return _str_null;
    long lb = (long)length + length / 16;
    if (lb > INT32_MAX - 32) lb = length;  // no room for the slack near the largest length
    int b = lb < 6 ? 6 : (int)lb;
    size_t size = (size_t)b + 17;
    int k = kCache ? bucket_of(size) : -1;
    sdata_t* s;
    if (k >= 0 && _str_bucket[k]) {
        s = _str_bucket[k];
        std::memcpy(&_str_bucket[k], s->s, sizeof(sdata_t*));
        --g_bucket_count[k];
    } else
        s = (sdata_t*)_P_mem_alloc(k >= 0 ? (size_t)(k + 3) * 8 : size);
    s->l = length;
    s->b = b;
    s->r = 0;
    s->a = 0;
    s->f = (int16_t)flags;
    return s;
}

void str_free(sdata_t** pp) {
    sdata_t* s = *pp;
    *pp = nullptr;
    if (!s || (s->f & sd::STATIC)) return;
    if (kCache && s->b >= 6) {
        int k = bucket_of((size_t)s->b + 17);
        // Every string block has room for b + 17 bytes, so the system allocator gave it at least
        // that rounded up to 8: enough for any block of its list.
        if (k >= 0 && g_bucket_count[k] < 256) {
            std::memcpy(s->s, &_str_bucket[k], sizeof(sdata_t*));
            _str_bucket[k] = s;
            ++g_bucket_count[k];
            return;
        }
    }
    _P_mem_free(s);
}

// The cache lists are chained through the first word of the text.
void _P_free_str_tbl(void) {
    for (int i = 0; i < 8; ++i) {
        sdata_t* s = _str_bucket[i];
        while (s) {
            sdata_t* next;
            std::memcpy(&next, s->s, sizeof next);
            _P_mem_free(s);
            s = next;
        }
        _str_bucket[i] = nullptr;
        g_bucket_count[i] = 0;
    }
}

sdata_t* pstralloc(sdata_t* s, int length) {
    if (!s) return str_alloc(length, sd::TMP);
    if (!(s->f & sd::STATIC) && s->b >= length) {
        s->l = length < 0 ? 0 : length;
        return s;
    }
    int flags = (s->f & (sd::VAR | sd::STATIC)) ? sd::VAR : sd::TMP;
    sdata_t* n = str_alloc(length, flags);
    if (n != _str_null) n->r = s->r;
    str_free(&s);
    return n;
}

sdata_t* _copy_sdata(sdata_t* s) {
    sdata_t* n = str_alloc(s->l, sd::TMP);
    if (s->l > 0) std::memcpy(n->s, s->s, (size_t)s->l);
    return n;
}

sdata_t* _ccs_(int c) {
    sdata_t* n = str_alloc(1, sd::TMP);
    n->s[0] = (char)c;
    return n;
}

sdata_t* _cs_(const char* text) {
    size_t n = std::strlen(text);
    sdata_t* s = str_alloc((int)n, sd::TMP);
    if (n) std::memcpy(s->s, text, n);
    return s;
}

}  // extern "C"

namespace {

// A select list and its string, or a string: released; the rest of d is left for the caller.
void release_sel_str(descr_t* d) { _P_release_held(d, df::STR | df::SEL); }

// Everything but a Python reference (the assignments of numbers leave that to _incir).
void release_all(descr_t* d) { _P_release_held(d, df::FILE | df::STR | df::SEL); }

// Copies the text of s into d->p, reusing d->p when it is not STATIC and large enough. d->p must
// be a block the descriptor owns or null.
void copy_into(sdata_t** v, sdata_t* s) {
    sdata_t* old = *v;
    int n = s->l;
    if (old && !(old->f & sd::STATIC) && old->b >= n) {
        old->l = n;
        old->r = 0;
        old->a = 0;
        if (n) std::memmove(old->s, s->s, (size_t)n);
        return;
    }
    sdata_t* b = str_alloc(n, sd::VAR);
    if (n) std::memcpy(b->s, s->s, (size_t)n);
    if (old) str_free(&old);
    *v = b;
}

}  // namespace

extern "C" {

void _letd(descr_t* d, descr_t* src) {
    // No caller: the interpreter's assignment opcodes copy descriptors themselves.
    (void)d;
    (void)src;
}

void _leti(descr_t* d, int64_t n) {
    release_all(d);
    d->i = n;
    d->f = df::V_INT;
}

void _letr(descr_t* d, double x) {
    release_all(d);
    d->r = x;
    d->f = df::V_FLT;
}

void _lets(descr_t* d, sdata_t* s) {
    if (s->f == sd::TMP) {
        release_sel_str(d);
        s->f = sd::VAR;
        d->p = s;
        d->f = df::V_STR;
        return;
    }
    if (d->f & df::FILE) _P_close_d(d);
    if (d->f & df::SEL) {
        _P_clearselect(d, 1);
        if (d->p) str_free(&d->p);
    }
    if (!(d->f & df::STR) && !(d->f & df::SEL)) d->p = nullptr;
    if (d->p == s) {  // assigning a variable's own block to itself
        d->f = df::V_STR;
        return;
    }
    copy_into(&d->p, s);
    d->f = df::V_STR;
}

void _lets_tmp(descr_t* d, sdata_t* s) {
    if (d->p != s) release_sel_str(d);
    if (!(s->f & sd::STATIC)) s->f |= sd::VAR;
    d->p = s;
    d->f = df::V_STR;
}

void _lets_stat(descr_t* d, sdata_t* s) {
    if (d->f & df::SEL) {
        _P_clearselect(d, 1);
        if (d->p) str_free(&d->p);
    }
    if (!(d->f & (df::STR | df::SEL))) d->p = nullptr;
    if (d->p != s) copy_into(&d->p, s);
    d->f = df::V_STR;
}

void _lets_null(descr_t* d) {
    if (d->f & df::SEL) {
        _P_clearselect(d, 1);
        if (d->p) str_free(&d->p);
    }
    if ((d->f & df::STR) && d->p && !(d->p->f & sd::STATIC)) {
        d->p->l = 0;
        d->p->r = 0;
        d->p->a = 0;
    } else {
        d->p = _str_null;
    }
    d->f = df::V_STR;
}

void _letss(sdata_t** v, sdata_t* s) {
    if (s->f == sd::TMP) {
        if (*v && *v != s) str_free(v);
        s->f = sd::VAR;
        *v = s;
        return;
    }
    if (*v == s) return;
    copy_into(v, s);
}

void _makes_nof(descr_t* d) {
    if (!(d->f & (df::STR | df::SEL))) d->p = _str_null;
    if (!(d->p->f & sd::STATIC)) d->p->r = 0;
}

void _makes(descr_t* d) {
    _makes_nof(d);
    d->f = df::V_STR;
}

void _makes_ext(descr_t* d) {
    if (!(d->f & (df::STR | df::SEL))) {
        sdata_t* s;
        int f = d->f & ~df::NCOM;
        if (f == 0)
            s = _str_null;
        else if (f & df::FLT)
            s = _rs_(d->r);
        else if (f & df::INT) {
            char buf[24];
            int n = std::snprintf(buf, sizeof buf, "%lld", (long long)d->i);
            s = str_alloc(n, sd::TMP);
            std::memcpy(s->s, buf, (size_t)n);
        } else {
            s = _s1_(d);
            // _s1_ leaves a converted string owned by d; an error gives a static constant.
            if (d->f & df::STR && d->p == s) {
                d->f = df::V_STR;
                return;
            }
        }
        if (!(s->f & sd::STATIC)) s->f = sd::VAR;
        d->p = s;
    }
    d->f = df::V_STR;
}

void _incir(descr_t* d, double x, int precision) {
    release_all(d);
    if (d->f & df::PYOBJ) rt_pyfuncref(d, -1);
    d->r = x;
    d->f = df::V_FLT;
    if (precision == -1) d->r = x < 0 ? std::floor(x) : std::ceil(x);
    if (d->r >= 4503599627370496.0 || d->r <= -4503599627370496.0) {
        // _s1_ caches the string beside the double: 0x206.
        _s1_(d);
        d->f = df::V_FLT_STR;
        return;
    }
    d->i = (int64_t)d->r;
    d->f = df::V_INT;
}

void _inci(descr_t* d, int n, int precision, void* ictx) {
    (void)ictx;
    if (d->f & df::aINT) {
        if ((d->f & df::STR) && d->p) str_free(&d->p);
        d->f = df::V_INT;
        d->i += n;
        return;
    }
    double v;
    if (d->f & df::FLT)
        v = d->r;
    else if ((d->f & df::INT) && !(d->f & df::STR)) {
        v = (double)d->i;
        d->f = (d->f & ~(df::INT | df::aINT)) | df::FLT | df::aFLT;
        d->r = v;
    } else
        v = _r1_(d, nullptr, precision);
    _incir(d, v + n, precision);
}

void _P_release_held(descr_t* d, int32_t what) {
    int32_t f = d->f & what;
    if (f & df::FILE) {
        _P_close_d(d);
        d->f &= ~(df::FILE | df::aFILE);
    }
    if (f & (df::STR | df::SEL)) {
        // A select list is released before the block that holds its text is freed.
        if (d->f & df::SEL) _P_clearselect(d, 1);
        if (d->p) str_free(&d->p);
        d->f &= ~(df::STR | df::SEL);
    }
    if (f & df::PYOBJ) {
        rt_pyfuncref(d, -1);
        d->f &= ~df::PYOBJ;
    }
}

void _P_copy_descr(descr_t* t, descr_t* s) {
    if (t == s) return;
    if (s->f & df::SEL) {
        // The target keeps its string block (hint reset) for the select-list copy to replace.
        _P_release_held(t, df::FILE | df::PYOBJ);
        if (t->f & df::SEL) _P_clearselect(t, 1);
        if ((t->f & (df::STR | df::SEL)) && t->p) {
            if (!(t->p->f & sd::STATIC)) t->p->r = 0;
        } else {
            t->p = _str_null;
        }
        t->f = df::V_STR;
        _P_select_d(s, &t->p, 0);
        t->f = df::V_SEL;
        if (t->p && !(t->p->f & sd::STATIC)) t->p->f |= sd::VAR;
        return;
    }
    _P_release_held(t, df::STR | df::SEL);
    // The source's file gets its new holder before the target's old one is dropped, so that a
    // file held by both is never left without a holder.
    if (s->f & df::FILE) _P_openinc_d(s);
    _P_release_held(t, df::FILE | df::PYOBJ);
    std::memcpy((void*)t, (const void*)s, sizeof(descr_t));
    if ((s->f & df::STR) && s->p) {
        t->p = _copy_sdata(s->p);
        if (!(t->p->f & sd::STATIC)) t->p->f |= sd::VAR;
    }
    if (s->f & df::PYOBJ) rt_pyfuncref(s, 1);
}

}  // extern "C"
