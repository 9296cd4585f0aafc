// Dynamic-array access: the locate step, extract, replace (also in place), insert, delete, locate,
// remove, field, fieldstore, count, dcount, lower and raise.
#include "runtime/dynarray.h"
#include <emmintrin.h>
#include <climits>
#include <cstring>
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/value.h"

typedef unsigned char uc;

namespace {

// First byte at or above m in [p, end), else end. The caller's text has a 0xFF stop at end, so
// an inner 0xFF also ends the search.
inline uc* find_ge(uc* p, uc* end, uc m) {
    const __m128i lim = _mm_set1_epi8((char)m);
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128((const __m128i*)p);
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, lim), x));
        if (mask) return p + __builtin_ctz((unsigned)mask);
        p += 16;
    }
    while (p < end && *p < m) ++p;
    return p;
}

// Passes up to *count marks of the level from p, each taken off *count; a mark of a higher level,
// or the stop, ends the walk first. Where the walk ended.
inline uc* pass_marks(uc* p, uc* end, uc mark, long* count) {
    while (*count != 0 && *p <= mark) {
        p = find_ge(p, end, mark);
        if (*p == mark) {
            ++p;
            --*count;
        }
    }
    return p;
}

inline uc* text_of(sdata_t* s) { return (uc*)s->s; }

inline void release2(sdata_t* a, sdata_t* b) {
    if (b != a) sd_release(b);
    sd_release(a);
}

int left_cmp(const uc* x, int lx, const uc* e, int le, const uc* F) {
    int n = lx < le ? lx : le;
    for (int i = 0; i < n; ++i)
        if (F[x[i]] != F[e[i]]) return (int)F[x[i]] - (int)F[e[i]];
    if (lx == le) return 0;
    return lx > le ? 1 : -1;
}

int right_cmp(const uc* x, int lx, const uc* e, int le, const uc* F) {
    if (lx != le) return lx - le;
    for (int i = 0; i < lx; ++i)
        if (F[x[i]] != F[e[i]]) return (int)F[x[i]] - (int)F[e[i]];
    return 0;
}

// What a block knows of where its attributes begin. The hint word holds one attribute up to 7999
// at an offset up to 519999, with the rules every routine keeps. Beyond that reach a long array
// walked in order would be rescanned from the hinted attribute on every access, so there the word
// holds FAR_ATTR, an attribute number it never records, with a slot of the side table in its
// offset field. The slot keeps the word's own value (`near`) and where one attribute beyond the
// word's reach begins. A slot speaks for one block at one length: the word copied into another
// block, a slot taken over by another block, or a text given another length without
// sd_hint_edited reads as no hint at all; a routine that clears the word drops the record with it.
struct hint_t {
    uint32_t near;       // the word's value in its own layout; 0 = none
    uint32_t attr, off;  // attribute attr begins at offset off; attr 0 = not known
};

struct hint_rec_t {
    const sdata_t* block;
    int32_t len;
    hint_t h;
};

constexpr uint32_t FAR_ATTR = (1u << (32 - sd::HINT_SHIFT)) - 1;
constexpr int FAR_SLOT_BITS = 12;
constexpr uint32_t FAR_SLOTS = 1u << FAR_SLOT_BITS;
static_assert(FAR_ATTR > sd::HINT_MAX_ATTR && FAR_SLOTS - 1 <= sd::HINT_OFFSET_MASK);
hint_rec_t g_far[FAR_SLOTS];

inline uint32_t far_slot(const sdata_t* s) {
    return (uint32_t)((((uintptr_t)s >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - FAR_SLOT_BITS));
}

inline bool word_is_far(uint32_t r) { return (r >> sd::HINT_SHIFT) == FAR_ATTR; }

hint_t hint_get(const sdata_t* s) {
    if (s->f & sd::STATIC) return hint_t{};
    uint32_t r = (uint32_t)s->r;
    if (!word_is_far(r)) return hint_t{r, 0, 0};
    const hint_rec_t& e = g_far[r & sd::HINT_OFFSET_MASK & (FAR_SLOTS - 1)];
    if (e.block == s && e.len == s->l && (r & sd::HINT_OFFSET_MASK) < FAR_SLOTS) return e.h;
    return hint_t{};
}

// Stores h as s's hint, s's text being len bytes long.
void hint_put(sdata_t* s, hint_t h, int32_t len) {
    if (s->f & sd::STATIC) return;
    if (h.attr == 0 || h.off > (uint32_t)len) {
        s->r = (int32_t)h.near;
        return;
    }
    uint32_t k = far_slot(s);
    g_far[k] = hint_rec_t{s, len, h};
    s->r = (int32_t)((FAR_ATTR << sd::HINT_SHIFT) | k);
}

inline void hint_put(sdata_t* s, hint_t h) { hint_put(s, h, s->l); }

// Attribute a was found at offset off: the word takes it when it can hold it (and then holds it
// alone, as it always did), otherwise the side record does and the word's value stays.
inline void hint_found(hint_t* h, uint32_t a, uint32_t off) {
    if (a <= sd::HINT_MAX_ATTR && off <= sd::HINT_MAX_OFFSET)
        *h = hint_t{(a << sd::HINT_SHIFT) | off, 0, 0};
    else {
        h->attr = a;
        h->off = off;
    }
}

// The nearest known attribute start at or before attribute a (unsigned, so an appending negative
// number lies past every attribute): attribute *c at offset *o, or attribute 1 at the text's start.
inline void hint_start(const hint_t& h, uint32_t a, uint32_t len, uint32_t* c, uint32_t* o) {
    *c = 1;
    *o = 0;
    uint32_t hc = h.near >> sd::HINT_SHIFT, ho = h.near & sd::HINT_OFFSET_MASK;
    if (h.near && hc && ho <= len && hc <= a) {
        *c = hc;
        *o = ho;
    }
    if (h.attr > *c && h.off <= len && h.attr <= a) {
        *c = h.attr;
        *o = h.off;
    }
}

// The hint of a result of REPLACE or INSERT at attribute attr: what the source knew of attributes
// at or before the addressed one still holds (the edit begins at that attribute's start or later).
inline hint_t hint_for(const hint_t& h, int attr) {
    hint_t r{((uint32_t)attr >= (h.near >> sd::HINT_SHIFT)) ? h.near : 0, 0, 0};
    if (h.attr && (uint32_t)attr >= h.attr) {
        r.attr = h.attr;
        r.off = h.off;
    }
    return r;
}

}  // namespace

void sd_hint_edited(sdata_t* s, int64_t from, int32_t new_len) {
    if (s->f & sd::STATIC) return;
    hint_t h = hint_get(s);
    if ((int64_t)(h.near & sd::HINT_OFFSET_MASK) > from) h.near = 0;
    if ((int64_t)h.off > from) h.attr = h.off = 0;
    hint_put(s, h, new_len);
}

void sd_hint_moved(const sdata_t* from, sdata_t* to) {
    if (to->f & sd::STATIC) return;
    hint_t h = hint_get(from);
    if (h.attr && h.off > (uint32_t)from->l) h.attr = h.off = 0;
    hint_put(to, h, to->l);
}

namespace {

// The locate step with both the word's hint and the side record's position.
void locate_core(uc** text, int32_t* len, int32_t* attr, int32_t* value, int32_t* subvalue, uc* level_mark,
                 hint_t* h, bool nohint) {
    *level_mark = mk::AM;
    uc* t = *text;
    int32_t L = *len;
    // Counts still to go; a negative number (the position past the end) stays as given.
    if (L == 0) {
        if (*attr > 0) (*attr)--;
        if (*value > 0) (*value)--;
        if (*subvalue > 0) (*subvalue)--;
        return;
    }
    if (*attr == 0) {
        if (*value > 0) (*value)--;
        if (*subvalue > 0) (*subvalue)--;
        *len = 0;
        return;
    }
    uc* end = t + L;
    *end = 0xFF;
    int32_t a = *attr;
    uint32_t c = 1, o = 0;
    if (!nohint) hint_start(*h, (uint32_t)a, (uint32_t)L, &c, &o);
    uc* p = t + o;
    long cnt = a < 0 ? LONG_MAX : (long)a - (long)c + 1;
    cnt--;
    p = pass_marks(p, end, mk::AM, &cnt);
    if (a >= 0) *attr = (int32_t)cnt;
    if (cnt == 0 && !nohint) hint_found(h, (uint32_t)a, (uint32_t)(p - t));
    uc mark = mk::AM;
    if (*value != 0) {
        mark = mk::VM;
        int32_t v = *value;
        long vc = v < 0 ? LONG_MAX : (long)v - 1;
        p = pass_marks(p, end, mk::VM, &vc);
        if (v > 0) *value = (int32_t)vc;
        if (*subvalue != 0) {
            mark = mk::SVM;
            int32_t s = *subvalue;
            long sc = s < 0 ? LONG_MAX : (long)s - 1;
            p = pass_marks(p, end, mk::SVM, &sc);
            if (s > 0) *subvalue = (int32_t)sc;
        }
    } else {
        if (*p != 0xFF)
            *subvalue = 0;
        else if (*subvalue > 0)
            (*subvalue)--;
    }
    *level_mark = mark;
    *text = p;
    *len = (int32_t)(find_ge(p, end, mark) - p);
}

// The locate step on a block's text, its hint read and written back.
void locate_in(sdata_t* s, uc** p, int32_t* len, int32_t* a, int32_t* v, int32_t* sv, uc* mark, hint_t* h) {
    bool st = (s->f & sd::STATIC) != 0;
    *h = hint_get(s);
    *p = text_of(s);
    *len = s->l;
    locate_core(p, len, a, v, sv, mark, h, st);
    hint_put(s, *h);
}

// Where REPLACE and INSERT write: the outcome of steps 1 to 3.
struct edit_at {
    int pos;        // offset of the element
    int elen;       // its length
    int am, vm, sm; // marks to write before the new text
    int front;      // attribute mark after the new text (attribute 0)
    uc mark;        // level mark of the address
    hint_t hint;    // the array's hint as the locate step left it
};

void plan_edit(sdata_t* array, int a, int v, int s, edit_at* e) {
    if (a == 0) v = 0;
    if (v == 0) s = 0;
    uc* t = text_of(array);
    int L = array->l;
    e->hint = hint_get(array);
    e->front = 0;
    if (a < 0) {
        e->pos = L;
        e->elen = 0;
        v = v > 0 ? v - 1 : -1;  // marks before the new text; any negative number: none
        s = s > 0 ? s - 1 : -1;
        e->mark = mk::AM;
        e->am = (L == 0 || t[L - 1] == 0xFF) ? 0 : 1;
    } else {
        e->front = (a == 0 && L > 0) ? 1 : 0;
        uc* p;
        int32_t len, aa = a, vv = v, ss = s;
        locate_in(array, &p, &len, &aa, &vv, &ss, &e->mark, &e->hint);
        e->pos = (int)(p - t);
        e->elen = len;
        e->am = aa;
        v = v < 0 ? v : vv;
        s = s < 0 ? s : ss;
    }
    const uc* before = e->pos > 0 ? t + e->pos - 1 : nullptr;
    if (v < 0)
        e->vm = (e->am > 0 || !before || *before >= mk::AM) ? 0 : 1;
    else
        e->vm = v;
    if (s < 0)
        e->sm = (e->am > 0 || e->vm > 0 || !before || *before >= mk::VM) ? 0 : 1;
    else
        e->sm = s;
}

inline uc* put_marks(uc* w, const edit_at& e) {
    std::memset(w, mk::AM, (size_t)e.am);
    w += e.am;
    std::memset(w, mk::VM, (size_t)e.vm);
    w += e.vm;
    std::memset(w, mk::SVM, (size_t)e.sm);
    return w + e.sm;
}

}  // namespace

extern "C" {

void extract_loc(uc** text, int32_t* len, int32_t* attr, int32_t* value, int32_t* subvalue, uc* level_mark,
                 uint32_t* hint, int nohint) {
    // A caller holding only the word cannot reach a side record: such a word reads as no hint.
    hint_t h{word_is_far(*hint) ? 0u : *hint, 0, 0};
    locate_core(text, len, attr, value, subvalue, level_mark, &h, nohint != 0);
    *hint = h.near;
}

sdata_t* _P_extract_att_(sdata_t* array, int n) {
    int L = array->l;
    if (n < 1 || L == 0) {
        sd_release(array);
        return _str_null;
    }
    uc* t = text_of(array);
    uc* end = t + L;
    *end = 0xFF;
    bool st = (array->f & sd::STATIC) != 0;
    hint_t hint = hint_get(array);
    uint32_t h = hint.near;
    if ((h & sd::HINT_OFFSET_MASK) > (uint32_t)L || (h >> sd::HINT_SHIFT) == 0) h = 0;
    uc* p = t;
    uc* q = nullptr;  // end of the attribute when found backwards
    long k = n - 1;
    if (h) {
        uint32_t c = h >> sd::HINT_SHIFT, o = h & sd::HINT_OFFSET_MASK;
        if (c <= (uint32_t)n) {
            p = t + o;
            k = n - (long)c;
        } else if ((long)c - n < n && o > 0) {
            // Backwards from the mark that ends attribute c - 1.
            uc* e = t + o - 1;
            for (long m = (long)c - 1; m > n; --m) {
                uc* f = (uc*)memrchr(t, mk::AM, (size_t)(e - t));
                e = f ? f : t;
            }
            uc* f = (uc*)memrchr(t, mk::AM, (size_t)(e - t));
            p = f ? f + 1 : t;
            q = e;
            k = 0;
        }
    }
    if (!q && hint.attr <= (uint32_t)n && (long)hint.attr > n - k && hint.off <= (uint32_t)L) {
        p = t + hint.off;
        k = n - (long)hint.attr;
    }
    while (k > 0) {
        p = find_ge(p, end, mk::AM);
        if (*p != mk::AM) {
            sd_release(array);
            return _str_null;
        }
        ++p;
        --k;
    }
    if (!q) q = find_ge(p, end, mk::AM);
    int off = (int)(p - t);
    if (!st) {
        hint_found(&hint, (uint32_t)n, (uint32_t)off);
        // Beyond the word's reach, remember where the next attribute begins: a walk in order then
        // finds it without a scan.
        if (hint.attr && q < end && *q == mk::AM && n < INT_MAX) {
            hint.attr = (uint32_t)n + 1;
            hint.off = (uint32_t)(q + 1 - t);
        }
        hint_put(array, hint);
    }
    int len = (int)(q - p);
    sdata_t* r = str_alloc(len, sd::TMP);
    if (len) std::memcpy(r->s, p, (size_t)len);
    sd_release(array);
    return r;
}

sdata_t* _P_extract_(sdata_t* array, int a, int v, int s) {
    if (v == 0 && s == 0) return _P_extract_att_(array, a);
    uc* p;
    int32_t len, aa = a, vv = v, ss = s;
    uc mark;
    hint_t hint;
    locate_in(array, &p, &len, &aa, &vv, &ss, &mark, &hint);
    if (a < 1 || v < 0 || (s < 0 && v > 0) || aa || vv || ss) len = 0;
    sdata_t* r = str_alloc(len, sd::TMP);
    if (len) std::memcpy(r->s, p, (size_t)len);
    sd_release(array);
    return r;
}

sdata_t* _P_replace_(sdata_t* array, int a, int v, int s, sdata_t* text) {
    edit_at e;
    plan_edit(array, a, v, s, &e);
    uc* t = text_of(array);
    long L = array->l, nl = text->l;
    long total = L - e.elen + e.am + e.vm + e.sm + nl + e.front;
    if (total > INT32_MAX - 32) {
        release2(array, text);
        _P_abort(907);
        return _str_null;
    }
    sdata_t* r = str_alloc((int)total, sd::TMP);
    if (total) {
        uc* w = text_of(r);
        std::memcpy(w, t, (size_t)e.pos);
        w = put_marks(w + e.pos, e);
        std::memcpy(w, text->s, (size_t)nl);
        w += nl;
        if (e.front) *w++ = mk::AM;
        std::memcpy(w, t + e.pos + e.elen, (size_t)(L - e.pos - e.elen));
        hint_put(r, hint_for(e.hint, a));
    }
    release2(array, text);
    return r;
}

void _P_let_replace(descr_t* var, int a, int v, int s, sdata_t* text) {
    if (!(var->f & (df::STR | df::SEL))) _makes_ext(var);
    sdata_t* sv = var->p;
    if (!(var->f & df::STR) || !sv || (sv->f & sd::STATIC) || sv == text) {
        sdata_t* r = _P_replace_(sv, a, v, s, text);
        _lets(var, r);
        return;
    }
    edit_at e;
    plan_edit(sv, a, v, s, &e);
    long L = sv->l, nl = text->l;
    long total = L - e.elen + e.am + e.vm + e.sm + nl + e.front;
    if (total > INT32_MAX - 32) {
        sd_release(text);
        _P_abort(907);
        return;
    }
    long tail = L - e.pos - e.elen;
    long at = e.pos + e.am + e.vm + e.sm + nl + e.front;  // where the tail goes
    sdata_t* old = nullptr;
    sdata_t* w = sv;
    if (total > sv->b) {
        w = str_alloc((int)total, sd::VAR);
        std::memcpy(w->s, sv->s, (size_t)e.pos);
        std::memcpy(w->s + at, sv->s + e.pos + e.elen, (size_t)tail);
        var->p = w;
        old = sv;
    } else if (total != L && tail > 0) {
        std::memmove(sv->s + at, sv->s + e.pos + e.elen, (size_t)tail);
    }
    uc* q = put_marks((uc*)w->s + e.pos, e);
    std::memcpy(q, text->s, (size_t)nl);
    q += nl;
    if (e.front) *q = mk::AM;
    w->l = (int32_t)total;
    hint_put(w, hint_for(e.hint, a));
    var->f = df::V_STR;
    sd_release(text);
    if (old) str_free(&old);
}

sdata_t* _P_insert_(sdata_t* array, int a, int v, int s, sdata_t* text) {
    edit_at e;
    plan_edit(array, a, v, s, &e);
    e.front = 0;
    uc* t = text_of(array);
    long L = array->l, nl = text->l;
    int follow = (e.pos < L && t[e.pos] <= e.mark) ? 1 : 0;
    long total = L + e.am + e.vm + e.sm + nl + follow;
    if (total > INT32_MAX - 32) {
        release2(array, text);
        _P_abort(907);
        return _str_null;
    }
    sdata_t* r = str_alloc((int)total, sd::TMP);
    if (total) {
        uc* w = text_of(r);
        std::memcpy(w, t, (size_t)e.pos);
        w = put_marks(w + e.pos, e);
        std::memcpy(w, text->s, (size_t)nl);
        w += nl;
        if (follow) *w++ = e.mark;
        std::memcpy(w, t + e.pos, (size_t)(L - e.pos));
        hint_put(r, hint_for(e.hint, a));
    }
    release2(array, text);
    return r;
}

sdata_t* _P_delete_(sdata_t* array, int a, int v, int s) {
    if (a == 0) v = 0;
    if (v == 0) s = 0;
    uc* t = text_of(array);
    int L = array->l;
    uc* p;
    int32_t len, aa = a, vv = v, ss = s;
    uc mark;
    hint_t hint;
    locate_in(array, &p, &len, &aa, &vv, &ss, &mark, &hint);
    if (aa || vv || ss || (L == 0 && a != 0)) {
        if (array->f == sd::TMP) return array;
        return _copy_sdata(array);
    }
    int P = (int)(p - t), n = len;
    int after = 0, before = 0;
    if (P + n < L && t[P + n] == mark && (P == 0 || t[P - 1] > t[P + n])) after = 1;
    if (P != 0 && t[P - 1] <= mark) before = 1;
    int total = L - n - after - before;
    sdata_t* r = str_alloc(total, sd::TMP);
    if (total) {
        int head = P - before;
        std::memcpy(r->s, t, (size_t)head);
        std::memcpy(r->s + head, t + P + n + after, (size_t)(L - P - n - after));
        // The result has no hint word; a side record of an attribute at or before the deleted
        // one still holds, its start untouched (a position past the new end is dropped).
        if (hint.attr && hint.attr <= (uint32_t)a) hint_put(r, hint_t{0, hint.attr, hint.off});
    }
    sd_release(array);
    return r;
}

namespace {

// LOCATE of x; extended: running off the empty last element of a list that ends with a mark counts
// that element and never finds it there (plain LOCATE finds an empty x there).
int locate_core(sdata_t* x, sdata_t* array, int a, int v, int start, int32_t* pos, sdata_t* order, bool extended) {
    const uc* F = _P_fold_table();
    uc* t = text_of(array);
    int L = array->l;
    // The array ends at its first segment mark, as it does for every other scan.
    if (const void* sm = std::memchr(t, mk::SM, (size_t)L)) L = (int)((const uc*)sm - t);
    uc* rs = t;
    uc* re = t + L;
    uc sep = mk::AM;
    if (a > 0) {
        uc* p;
        int32_t len, aa = a, vv = v, ss = 0;
        uc mark;
        hint_t hint;
        locate_in(array, &p, &len, &aa, &vv, &ss, &mark, &hint);
        rs = p;
        re = p + len;
        if (aa || vv || v < 0) re = rs;
        sep = (uc)(mark - 1);
    }
    t[L] = 0xFF;
    uc* tend = t + L;
    if (start < 1) start = 1;
    int result = 0;
    uc* q = rs;
    uc* re_loop = re;
    long k = start - 1;
    *pos = start;
    if (k > 0) {
        long found = 0;
        while (q < re) {
            uc* f = find_ge(q, re, sep);
            if (f >= re) {
                q = re;
                break;
            }
            q = f + 1;
            if (++found == k) break;
        }
        if (found < k) goto done;
        re_loop = re + 1;  // an empty element right after the last skipped separator is visited
    }
    {
        int ob = order->l > 0 ? _chars_upr[(uc)order->s[0]] : 0;
        bool asc = ob == 'A', desc = ob == 'D';
        bool right = order->l > 1 && _chars_upr[(uc)order->s[1]] == 'R';
        const uc* xs = (const uc*)x->s;
        int lx = x->l;
        if (q >= re && lx == 0) {
            result = 1;
            goto done;
        }
        uc* begin = q;
        while (q < re_loop) {
            uc* e = find_ge(q, tend, sep);
            int f = right ? right_cmp(xs, lx, q, (int)(e - q), F) : left_cmp(xs, lx, q, (int)(e - q), F);
            if (f == 0) {
                result = 1;
                goto done;
            }
            if ((asc && f < 0) || (desc && f > 0)) goto done;
            q = e + 1;
            (*pos)++;
        }
        // The array ends with the separator: its empty last element was not visited.
        if (q != begin && q == tend && q[-1] == sep) {
            if (lx == 0 && !extended)
                result = 1;
            else
                (*pos)++;
        }
    }
done:
    if (x != array) sd_release(x);
    if (order != array && order != x) sd_release(order);
    sd_release(array);
    return result;
}

}  // namespace

int _P_locate(sdata_t* x, sdata_t* array, int a, int v, int start, int32_t* pos, sdata_t* order) {
    return locate_core(x, array, a, v, start, pos, order, false);
}

int _P_elocate(int unused, sdata_t* x, sdata_t* array, int a, int v, int start, int64_t* pos, sdata_t* order) {
    (void)unused;
    int32_t p32 = 0;
    int r = locate_core(x, array, a, v, start, &p32, order, true);
    *pos = p32;
    return r;
}

void _P_remove(sdata_t** out, sdata_t* s, int64_t* col, int64_t* code) {
    int L = s->l;
    int64_t c = *col;
    if (c < 0) c = 0;
    if (c > L) c = L;
    uc* t = text_of(s);
    t[L] = 0xFF;
    uc* b = t + c;
    uc* e = find_ge(b, t + L, 0xF9);
    *col = (e - t) + 1;
    static const int8_t codes[7] = {7, 6, 5, 4, 3, 2, 0};  // 0xF9 .. 0xFF
    *code = e < t + L ? codes[*e - 0xF9] : 0;
    int n = (int)(e - b);
    sdata_t* o = *out;
    if (o == s) {
        // REMOVE into the string it walks: keep the element, the block stays the walker's.
        sdata_t* r = str_alloc(n, sd::VAR);
        if (n) std::memcpy(r->s, b, (size_t)n);
        *out = r;
        return;
    }
    o = pstralloc(o, n);
    if (!(o->f & sd::STATIC)) {
        if (n) std::memcpy(o->s, b, (size_t)n);
        o->r = 0;
        o->a = 0;
    }
    *out = o;
    sd_release(s);
}

void field_loc(uc** cursor, int32_t* len, int delim, int32_t* occ, int32_t* cnt) {
    const uc* F = _P_fold_table();
    uc D = F[(uc)delim];
    uc* p = *cursor;
    uc* end = p + *len;
    int32_t o = *occ - 1;
    if (o != 0) {
        for (; p < end; ++p)
            if (F[*p] == D && --o == 0) {
                ++p;
                break;
            }
    }
    *cursor = p;
    *occ = o;
    uc* w = p;
    int32_t c = *cnt;
    if (c != 0) {
        for (; w < end; ++w)
            if (F[*w] == D && --c == 0) break;
    }
    if (w == end) c--;
    *cnt = c;
    *len = (int32_t)(w - p);
}

sdata_t* _P_field_(sdata_t* s, sdata_t* delim, int occ) {
    uc d;
    if (delim->l == 0) {
        delim->s[0] = (char)0xFF;
        d = 0xFF;
    } else
        d = (uc)delim->s[0];
    if (occ < 1) occ = 1;
    uc* t = text_of(s);
    uc* cur = t;
    int32_t len = s->l, o = occ, c = 1;
    field_loc(&cur, &len, d, &o, &c);
    sdata_t* r;
    level_state_t* ls = _P_ls();
    if (o != 0) {
        r = _str_null;
        if (ls) ls->col1 = ls->col2 = 0;
    } else {
        r = str_alloc(len, sd::TMP);
        if (len) std::memcpy(r->s, cur, (size_t)len);
        if (ls) {
            ls->col1 = (int32_t)(cur - t);
            ls->col2 = ls->col1 + len + 1;
        }
    }
    release2(s, delim);
    return r;
}

sdata_t* _P_field_store_(sdata_t* s, sdata_t* text, sdata_t* delim, int start, int count) {
    if (delim->l == 0) {
        sdata_t* r = s->f == sd::TMP ? s : _copy_sdata(s);
        if (text != s) sd_release(text);
        if (delim != s && delim != text) sd_release(delim);
        return r;
    }
    if (start < 1) start = 1;
    uc d = (uc)delim->s[0];
    uc* t = text_of(s);
    uc* cur = t;
    int32_t len = s->l, o = start;
    int32_t c = count < 0 ? (count == INT_MIN ? INT_MAX : -count) : count;
    field_loc(&cur, &len, d, &o, &c);
    long missing = o > 0 ? o : 0;
    uc* nt = text_of(text);
    int32_t nlen = text->l, fill = 0;
    if (count > 0) {
        uc* nc = nt;
        int32_t no = 1, ncnt = count;
        nlen = text->l;
        field_loc(&nc, &nlen, d, &no, &ncnt);
        fill = ncnt > 0 ? ncnt : 0;
    } else if (count == 0)
        fill = 1;
    long head = cur - t, rest = s->l - head - len;
    long total = head + missing + nlen + fill + rest;
    if (total > INT32_MAX - 32) {
        if (text != s) sd_release(text);
        if (delim != s && delim != text) sd_release(delim);
        sd_release(s);
        _P_abort(907);
        return _str_null;
    }
    sdata_t* r = str_alloc((int)total, sd::TMP);
    if (total) {
        uc* w = text_of(r);
        std::memcpy(w, t, (size_t)head);
        w += head;
        std::memset(w, d, (size_t)missing);
        w += missing;
        std::memcpy(w, nt, (size_t)nlen);
        w += nlen;
        std::memset(w, d, (size_t)fill);
        w += fill;
        std::memcpy(w, cur + len, (size_t)rest);
    }
    if (text != s) sd_release(text);
    if (delim != s && delim != text) sd_release(delim);
    sd_release(s);
    return r;
}

int _P_count_(sdata_t* s, sdata_t* sub) {
    const uc* F = _P_fold_table();
    int n = s->l, m = sub->l;
    int count = 0;
    const uc* t = (const uc*)s->s;
    const uc* u = (const uc*)sub->s;
    if (n < m)
        count = 0;
    else if (m == 0)
        count = n;
    else if (m == 1) {
        uc want = F[u[0]];
        for (int i = 0; i < n; ++i)
            if (F[t[i]] == want) ++count;
    } else {
        uc skip[256];
        uc dflt = (uc)(m < 255 ? m : 255);
        std::memset(skip, dflt, sizeof skip);
        for (int i = 0; i < m; ++i) {
            int d = m - 1 - i;
            skip[F[u[i]]] = (uc)(d < 255 ? d : 255);
        }
        uc last = F[u[m - 1]];
        int pos = m - 1;
        while (pos < n) {
            uc c = F[t[pos]];
            if (c == last) {
                int i = m - 2, j = pos - 1;
                while (i >= 0 && F[t[j]] == F[u[i]]) {
                    --i;
                    --j;
                }
                if (i < 0) ++count;
                ++pos;
            } else
                pos += skip[c];
        }
    }
    release2(s, sub);
    return count;
}

int _P_dcount_(sdata_t* s, sdata_t* delim) {
    if (s->l > 0 && delim->l > 0) return _P_count_(s, delim) + 1;
    release2(s, delim);
    return 0;
}

sdata_t* _P_lowraise(int direction, sdata_t* s) {
    int n = s->l;
    sdata_t* r = str_alloc(n, sd::TMP);
    const uc* t = (const uc*)s->s;
    uc* w = (uc*)r->s;
    if (direction == -1) {
        for (int i = 0; i < n; ++i) {
            uc c = t[i];
            w[i] = c == mk::AM ? mk::VM : (c == mk::VM ? mk::SVM : c);
        }
    } else {
        for (int i = 0; i < n; ++i) {
            uc c = t[i];
            w[i] = c == mk::SVM ? mk::VM : (c == mk::VM ? mk::AM : c);
        }
    }
    return r;
}

}  // extern "C"
