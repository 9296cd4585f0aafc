// String functions: substrings, concatenation, CHANGE, TRIM, INDEX, OCCURS, FOLD and the small ones.
#include "runtime/strings.h"
#include <cstdarg>
#include <cstring>
#include "runtime/compare.h"
#include "runtime/dynarray.h"
#include "runtime/level.h"
#include "runtime/numbers.h"

using rtl::tx;

namespace rtl {
// Works on a 64-bit length, so callers add and multiply lengths in int64_t and test the result
// here before rtl::fresh narrows it to int.
void check_len(int64_t n) {
    if (n > MAX_LEN) _P_abort(907);
}
}  // namespace rtl

namespace {

constexpr unsigned char BLANK = 0x20;

// Length of the substring assignment's result.
int64_t subs_length(int64_t n, int64_t nl, int64_t start, int64_t length) {
    if (start > 0) {
        int64_t head = start - 1;  // prefix, blanks included
        int64_t tail_from = start - 1 + length;
        int64_t tail = tail_from < n ? n - tail_from : 0;
        return head + nl + tail;
    }
    // A negative start puts the replacement in front, then -start blanks, then the text without
    // its first length bytes: n 5, nl 1, start -2, length 2 give 1 + 2 + 3 = 6.
    int64_t gap = -start;
    int64_t tail = length < n ? n - length : 0;
    return nl + gap + tail;
}

// Builds the copying form into out (room for the whole result).
void subs_copy(unsigned char* out, const unsigned char* s, int64_t n, const unsigned char* nw, int64_t nl,
               int64_t start, int64_t length) {
    // Writes exactly the number of bytes subs_length counts, so the two must change together. The
    // memcpy calls require that out overlaps neither input.
    unsigned char* w = out;
    if (start > 0) {
        int64_t head = start - 1;
        int64_t take = head < n ? head : n;
        std::memcpy(w, s, (size_t)take);
        w += take;
        // A start beyond the end of the text is reached with blanks: 3 bytes and start 6 give a
        // head of 5, so 2 blanks follow the text.
        if (head > take) {
            std::memset(w, BLANK, (size_t)(head - take));
            w += head - take;
        }
        std::memcpy(w, nw, (size_t)nl);
        w += nl;
        int64_t tail_from = start - 1 + length;
        if (tail_from < n) std::memcpy(w, s + tail_from, (size_t)(n - tail_from));
        return;
    }
    int64_t gap = -start;
    std::memcpy(w, nw, (size_t)nl);
    w += nl;
    std::memset(w, BLANK, (size_t)gap);
    w += gap;
    if (length < n) std::memcpy(w, s + length, (size_t)(n - length));
}

// Horspool search through the fold table, overlapping occurrences included; returns the offset of
// the n-th occurrence or -1.
int64_t find_nth(const unsigned char* s, int64_t n, const unsigned char* p, int64_t m, int64_t occ,
                 const unsigned char* F) {
    // The caller handles patterns of 0 and 1 byte itself, so m is at least 2 here, and occ is at
    // least 1.
    if (m > n) return -1;
    int64_t skip[256];
    for (int i = 0; i < 256; ++i) skip[i] = m;
    // The last pattern byte is left out, which keeps each skip at 1 or more and the search moving.
    // For ABC the skips are A 2, B 1 and 3 for the rest, C included.
    for (int64_t i = 0; i < m - 1; ++i) skip[F[p[i]]] = m - 1 - i;
    // Several bytes fold to one image: give each byte the skip of its image.
    int64_t sk[256];
    for (int i = 0; i < 256; ++i) sk[i] = skip[F[i]];
    int64_t pos = 0;
    while (pos + m <= n) {
        int64_t j = m - 1;
        while (j >= 0 && F[s[pos + j]] == F[p[j]]) --j;
        if (j < 0) {
            if (--occ == 0) return pos;
            // One step, not m, is what lets occurrences overlap: the second AA in AAA is found at
            // offset 1.
            pos += 1;
        } else {
            pos += sk[s[pos + m - 1]];
        }
    }
    return -1;
}

// Equal through the fold table.
bool eq_fold(const unsigned char* a, int64_t la, const unsigned char* b, int64_t lb, const unsigned char* F) {
    if (la != lb) return false;
    for (int64_t i = 0; i < la; ++i)
        if (F[a[i]] != F[b[i]]) return false;
    return true;
}

}  // namespace

extern "C" {

// Start and length are clipped to the text: ABCDE from 4 for 9 has its length cut first to 5, then
// to the 2 bytes left, giving DE. A start below 1 counts as 1 and does not shorten the length.
sdata_t* _P_substr_(sdata_t* s, int start, int length) {
    int64_t n = s->l;
    int64_t st = start < 1 ? 1 : start;
    int64_t len = length;
    if (len > n) len = n;
    if (len <= 0 || st > n) {
        sd_release(s);
        return _str_null;
    }
    if (len > n - (st - 1)) len = n - (st - 1);
    // The whole of a TMP operand is handed back as the result without a copy, so it must not be
    // released on this path.
    if (st == 1 && len == n && s->f == sd::TMP) {
        s->r = 0;
        return s;
    }
    sdata_t* r = rtl::make(tx(s) + st - 1, len);
    sd_release(s);
    return r;
}

// The last n bytes; an n above the length takes the whole text.
sdata_t* _P_rsubstr_(sdata_t* s, int n) {
    if (n <= 0) {
        sd_release(s);
        return _str_null;
    }
    int64_t len = n > s->l ? s->l : n;
    sdata_t* r = rtl::make(tx(s) + s->l - len, len);
    sd_release(s);
    return r;
}

// The copying form of substring assignment: the result is built in a new block while both operands
// are still intact, and only then are they released. A negative length counts as 0 and a start of
// 0 as 1.
sdata_t* _P_ovly_subs_(sdata_t* s, sdata_t* repl, int start, int length) {
    int64_t len = length < 0 ? 0 : length;
    int64_t st = start == 0 ? 1 : start;
    int64_t n = s->l, nl = repl->l;
    int64_t total = subs_length(n, nl, st, len);
    rtl::check_len(total);
    sdata_t* r = rtl::fresh(total);
    if (total > 0) subs_copy(tx(r), tx(s), n, tx(repl), nl, st, len);
    // The same block may come in as both operands; it is then released once.
    if (repl != s) sd_release(repl);
    sd_release(s);
    return r;
}

// Edits the variable's own block in place when it can, and moves it to a new block only when the
// result exceeds s->b. The cases that cannot be edited go through _P_ovly_subs_: no string value,
// a static block, or a replacement that is the very block to be overwritten.
void _P_let_subs(descr_t* var, sdata_t* repl, int start, int length) {
    if (!(var->f & df::STR) || !var->p || sd_static(var->p) || var->p == repl) {
        // The variable's string value (its own block, or its value converted) goes through the
        // copying form; a TMP value that the variable does not own is consumed there.
        sdata_t* r = _P_ovly_subs_(_s_(var), repl, start, length);
        _lets(var, r);
        return;
    }
    sdata_t* s = var->p;
    int64_t len = length < 0 ? 0 : length;
    int64_t st = start == 0 ? 1 : start;
    int64_t n = s->l, nl = repl->l;
    int64_t total = subs_length(n, nl, st, len);
    rtl::check_len(total);
    sdata_t* old = nullptr;
    // Only the text is copied here; the length of the new block is set with the final s->l below.
    // The old block is kept in old and freed at the end.
    if (total > s->b) {
        sdata_t* b = str_alloc((int)total, sd::VAR);
        std::memcpy(b->s, s->s, (size_t)n);
        sd_hint_moved(s, b);
        old = s;
        s = b;
        var->p = b;
    }
    unsigned char* t = tx(s);
    if (st < 0) {
        int64_t gap = -st;
        // The tail moves before the replacement and the blanks are written, since these may cover
        // the bytes it comes from. Source and target can overlap, hence memmove.
        if (len < n) std::memmove(t + nl + gap, t + len, (size_t)(n - len));
        std::memcpy(t, tx(repl), (size_t)nl);
        std::memset(t + nl, BLANK, (size_t)gap);
        s->r = 0;
    } else {
        int64_t at = st - 1;
        // When the start lies beyond the end, blanks fill the space from n to at; tail_from is
        // then past n too, so no tail is moved.
        if (n < at) std::memset(t + n, BLANK, (size_t)(at - n));
        int64_t tail_from = at + len;
        // A replacement as long as the part it replaces leaves the tail where it is. Otherwise the
        // tail must move first: in ABCDE, 2 bytes put over the 1 at offset 1 send CDE from offset
        // 2 to 3 before B and C are overwritten.
        if (nl != len && tail_from < n) std::memmove(t + at + nl, t + tail_from, (size_t)(n - tail_from));
        std::memcpy(t + at, tx(repl), (size_t)nl);
        // The edit is reported from its first changed byte: at, or n when blanks were added from
        // there.
        sd_hint_edited(s, at < n ? at : n, (int32_t)total);
    }
    s->l = (int32_t)total;
    // The whole flag word is replaced, so no flag outside V_STR outlives the change of text.
    var->f = df::V_STR;
    // An empty result gives up the block, and the variable then points to the shared _str_null.
    if (total == 0) {
        str_free(&var->p);
        var->p = _str_null;
    }
    sd_release(repl);
    if (old) {
        old->f = sd::TMP;
        str_free(&old);
    }
}

// Joins a and b; with an empty b, a TMP a is itself the result.
sdata_t* _P_cat_(sdata_t* a, sdata_t* b) {
    int64_t total = (int64_t)a->l + b->l;
    // With one side empty the total is the length of a string that already exists, so only two
    // non-empty operands can exceed the limit.
    if (a->l && b->l) rtl::check_len(total);
    sdata_t* r;
    if (b->l == 0 && a->f == sd::TMP) {
        r = a;
        r->r = 0;
    } else {
        r = rtl::fresh(total);
        if (a->l) std::memcpy(r->s, a->s, (size_t)a->l);
        if (b->l) std::memcpy(r->s + a->l, b->s, (size_t)b->l);
        if (a != b) sd_release(a);
    }
    sd_release(b);
    return r;
}

// Takes n string pointers and walks them twice, first to add up the lengths, then to copy, so that
// one block of the final size is enough. Each operand is released right after its copy, so a TMP
// block may appear only once in the list.
sdata_t* _P_mcat_(int n, ...) {
    va_list ap;
    va_start(ap, n);
    int64_t total = 0;
    for (int i = 0; i < n; ++i) total += va_arg(ap, sdata_t*)->l;
    va_end(ap);
    rtl::check_len(total);
    sdata_t* r = rtl::fresh(total);
    int64_t at = 0;
    va_start(ap, n);
    for (int i = 0; i < n; ++i) {
        sdata_t* s = va_arg(ap, sdata_t*);
        if (s->l) std::memcpy(r->s + at, s->s, (size_t)s->l);
        at += s->l;
        sd_release(s);
    }
    va_end(ap);
    return r;
}

sdata_t* _P_tab_(sdata_t* a, sdata_t* b) {
    // Fills a to the next multiple of 18, with at least one blank: a length of 5 gets 13 blanks,
    // and a length of 18 gets 18 more, so b starts at offset 36.
    int64_t gap = 18 - (a->l % 18);
    int64_t total = (int64_t)a->l + gap + b->l;
    rtl::check_len(total);
    sdata_t* r = rtl::fresh(total);
    std::memcpy(r->s, a->s, (size_t)a->l);
    std::memset(r->s + a->l, BLANK, (size_t)gap);
    std::memcpy(r->s + a->l + gap, b->s, (size_t)b->l);
    if (a != b) sd_release(a);
    sd_release(b);
    return r;
}

// Appends in the variable's own block, copying the old text only when the total exceeds t->b.
// Appending a variable's block to itself takes the copying form instead, because the move would
// free s before its bytes are read.
void _P_let_cat(descr_t* var, sdata_t* s) {
    if ((var->f & df::STR) && var->p && !sd_static(var->p) && var->p != s) {
        sdata_t* t = var->p;
        int64_t total = (int64_t)t->l + s->l;
        rtl::check_len(total);
        if (total > t->b) {
            sdata_t* b = str_alloc((int)total, sd::VAR);
            std::memcpy(b->s, t->s, (size_t)t->l);
            b->l = t->l;
            sd_hint_moved(t, b);
            str_free(&t);
            var->p = t = b;
        }
        std::memcpy(t->s + t->l, s->s, (size_t)s->l);
        // The change begins at the old end, so this call comes before t->l takes the new length.
        sd_hint_edited(t, t->l, (int32_t)total);
        t->l = (int32_t)total;
        var->f = df::V_STR;
        sd_release(s);
        return;
    }
    sdata_t* r = _P_cat_(_s_(var), s);
    _lets(var, r);
}

// Replaces non-overlapping matches, compared through the fold table, from match number begin on
// and at most occurrences of them (0 or less: no limit). AXAXA with A to BB, occurrences 1 and
// begin 2 gives AXBBXA.
sdata_t* _P_swap_(sdata_t* s, sdata_t* from, sdata_t* to, int occurrences, int begin) {
    int64_t n = s->l, m = from->l, k = to->l;
    sdata_t* r;
    // Nothing can match, so the text comes back unchanged: s itself when TMP, otherwise a copy.
    if (m == 0 || n == 0 || m > n) {
        r = rtl::own(s);
        if (r != s) sd_release(s);
        else r->r = 0;
        if (from != s) sd_release(from);
        if (to != s && to != from) sd_release(to);
        return r;
    }
    const unsigned char* F = _P_fold_table();
    const unsigned char* t = tx(s);
    const unsigned char* f = tx(from);
    // First pass: count the replacements.
    int64_t seen = 0, done = 0;
    int64_t limit = occurrences <= 0 ? -1 : occurrences;
    for (int64_t i = 0; i + m <= n;) {
        // Comparing the first byte alone spares most positions the call to eq_fold.
        if (F[t[i]] == F[f[0]] && eq_fold(t + i, m, f, m, F)) {
            ++seen;
            if (seen >= begin && (limit < 0 || done < limit)) ++done;
            i += m;
        } else
            ++i;
    }
    // The exact size of the result; in the example above 5 + 1 * (2 - 1) = 6. The second pass has
    // to find the same matches as the first, or it would write a different number of bytes than
    // was allocated.
    int64_t total = n + done * (k - m);
    rtl::check_len(total);
    r = rtl::fresh(total);
    unsigned char* w = tx(r);
    seen = 0;
    int64_t put = 0;
    int64_t i = 0;
    while (i < n) {
        // Once put reaches done, the remaining text is copied byte by byte without further
        // comparing.
        if (put < done && i + m <= n && F[t[i]] == F[f[0]] && eq_fold(t + i, m, f, m, F)) {
            ++seen;
            if (seen >= begin) {
                std::memcpy(w, tx(to), (size_t)k);
                w += k;
                ++put;
            } else {
                // A match before begin keeps the bytes of the text, which may differ from those of
                // from under folding.
                std::memcpy(w, t + i, (size_t)m);
                w += m;
            }
            i += m;
        } else {
            *w++ = t[i++];
        }
    }
    sd_release(s);
    if (from != s) sd_release(from);
    if (to != s && to != from) sd_release(to);
    return rtl::finish(r, total);
}

// Removes leading and trailing blanks and reduces each inner run to one, in a single pass. A TMP
// operand is rewritten in place: the write position o never passes the read position i.
sdata_t* _P_trim_(sdata_t* s) {
    if (s->l == 0) return rtl::finish(s, 0);
    sdata_t* r;
    const unsigned char* src = tx(s);
    int64_t n = s->l;
    if (s->f == sd::TMP) {
        r = s;
        r->r = 0;
    } else {
        r = rtl::fresh(n);
    }
    unsigned char* w = tx(r);
    int64_t o = 0;
    bool pending = false;
    for (int64_t i = 0; i < n; ++i) {
        unsigned char c = src[i];
        if (c == BLANK) {
            // A blank is only noted, and written when another byte follows. Leading blanks are not
            // noted as o is still 0, and trailing ones are never written: a text of two blanks, A,
            // two blanks, B and a blank ends with o = 3.
            if (o > 0) pending = true;
            continue;
        }
        if (pending) {
            w[o++] = BLANK;
            pending = false;
        }
        w[o++] = c;
    }
    return rtl::finish(r, o);
}

sdata_t* _P_etrim_(sdata_t* s, sdata_t* c, sdata_t* mode) {
    const unsigned char* F = _P_fold_table();
    // The trim byte and the mode are read before their strings are released. An empty c means
    // blank, an empty mode means R.
    unsigned char ch = c->l ? F[tx(c)[0]] : F[BLANK];
    unsigned char md = mode->l ? _chars_upr[tx(mode)[0]] : 'R';
    if (c != s) sd_release(c);
    if (mode != s && mode != c) sd_release(mode);
    int64_t n = s->l;
    if (n == 0) return rtl::finish(s, 0);
    const unsigned char* src = tx(s);
    sdata_t* r = s->f == sd::TMP ? s : rtl::fresh(n);
    r->r = 0;
    unsigned char* w = tx(r);
    int64_t lo = 0, hi = n;  // [lo, hi) kept by L, T, B
    int64_t o = 0;
    switch (md) {
        case 'L':
        case 'T':
        case 'B':
            // L skips the cut at the end and T the cut at the front; B makes both. If every byte
            // is trimmed, lo and hi meet and the result is _str_null.
            if (md != 'T')
                while (lo < n && F[src[lo]] == ch) ++lo;
            if (md != 'L')
                while (hi > lo && F[src[hi - 1]] == ch) --hi;
            // The kept part may move down within the same block, hence memmove.
            std::memmove(w, src + lo, (size_t)(hi - lo));
            o = hi - lo;
            break;
        case 'A':
            for (int64_t i = 0; i < n; ++i)
                if (F[src[i]] != ch) w[o++] = src[i];
            break;
        default:
            {
                // A run is kept as its first byte as the text has it: under CASING OFF the fold
                // table maps x to X, and xxaxxbxx trimmed of x gives xaxbx, not XaXbX.
                bool in_run = false;
                for (int64_t i = 0; i < n; ++i) {
                    if (F[src[i]] == ch) {
                        if (!in_run) w[o++] = src[i];
                        in_run = true;
                        continue;
                    }
                    in_run = false;
                    w[o++] = src[i];
                }
            }
            break;
    }
    return rtl::finish(r, o);
}

// Position of the n-th occurrence counted from 1, or 0 when there is none. An empty sub answers 1
// whatever n and s are; otherwise n below 1 or an empty s answers 0.
int _P_index_(sdata_t* s, sdata_t* sub, int n) {
    int result = 0;
    if (sub->l == 0)
        result = 1;
    else if (n >= 1 && s->l > 0) {
        const unsigned char* F = _P_fold_table();
        const unsigned char* t = tx(s);
        if (sub->l == 1) {
            unsigned char c = F[tx(sub)[0]];
            // A single byte needs no skip table: each match counts left down, and the one that
            // brings it to 0 is the answer.
            int left = n;
            for (int64_t i = 0; i < s->l; ++i)
                if (F[t[i]] == c && --left == 0) {
                    result = (int)(i + 1);
                    break;
                }
        } else {
            int64_t at = find_nth(t, s->l, tx(sub), sub->l, n, F);
            result = at < 0 ? 0 : (int)(at + 1);
        }
    }
    if (sub != s) sd_release(sub);
    sd_release(s);
    return result;
}

// Splits s at each byte from mk::VM up and compares neighbouring values through the fold table.
// With n 1 the first value of each run is kept; with a larger n, one copy of each run at least n
// long. Writing ] for the mark, A]A]B gives A]B for n 1 and A for n 2.
sdata_t* _P_occurs_(sdata_t* s, int n) {
    if (n <= 0 || s->l == 0) {
        sd_release(s);
        return _str_null;
    }
    const unsigned char* F = _P_fold_table();
    int64_t len = s->l;
    // The values are read from a copy when the result is built in s's own block.
    sdata_t* src_blk = s;
    sdata_t* r;
    if (s->f == sd::TMP) {
        src_blk = _copy_sdata(s);
        r = s;
        r->r = 0;
    } else {
        r = rtl::fresh(len);
    }
    const unsigned char* t = tx(src_blk);
    unsigned char* w = tx(r);
    int64_t o = 0;
    // Walk the values: [vs, ve) with terminator at ve (ve == len: end).
    int64_t vs = 0;
    const unsigned char* prev = nullptr;
    int64_t prev_len = 0;
    int64_t run = 0;
    bool written_run = false;
    bool any = false;
    // The bound includes len, so a mark at the very end is followed by one last, empty value.
    while (vs <= len) {
        int64_t ve = vs;
        while (ve < len && t[ve] < mk::VM) ++ve;
        const unsigned char* v = t + vs;
        int64_t vl = ve - vs;
        bool same = prev && eq_fold(v, vl, prev, prev_len, F);
        if (n == 1) {
            if (!same) {
                std::memcpy(w + o, v, (size_t)vl);
                o += vl;
                if (ve < len) w[o++] = t[ve];
                any = true;
            }
        } else {
            if (same)
                ++run;
            else {
                run = 1;
                written_run = false;
            }
            // The value is written when its run reaches n, and written_run keeps a longer run from
            // writing it again.
            if (run >= n && !written_run) {
                std::memcpy(w + o, v, (size_t)vl);
                o += vl;
                if (ve < len) w[o++] = t[ve];
                written_run = true;
                any = true;
            }
        }
        prev = v;
        prev_len = vl;
        if (ve >= len) break;
        vs = ve + 1;
    }
    // The last written mark is dropped (a value written last at the end carries none).
    if (any && o > 0 && tx(r)[o - 1] >= mk::VM) {
        // Only when that mark followed the last written value.
        --o;
    }
    if (src_blk != s) str_free(&src_blk);
    return rtl::finish(r, o);
}

// Breaks s into pieces of the given widths, at a blank where possible, with the first byte of mark
// between them (mk::VM when mark is empty). THE QUICK FOX at width 5 gives THE, QUICK and FOX.
sdata_t* _P_fold_(sdata_t* s, sdata_t* widths, sdata_t* mark) {
    // Widths: one entry per number in the list (an empty or 0 entry is 25).
    const unsigned char* wp = tx(widths);
    int64_t wlen = widths->l;
    int64_t nw = 1;
    // One entry more than there are non-digits, which is exactly what the parsing loop below
    // stores in wl.
    for (int64_t i = 0; i < wlen; ++i)
        if (!(wp[i] >= '0' && wp[i] <= '9')) ++nw;
    int64_t wl_local[16];
    int64_t* wl = nw <= 16 ? wl_local : (int64_t*)_P_mem_alloc((size_t)nw * sizeof(int64_t));
    {
        int64_t k = 0, i = 0;
        for (;;) {
            int64_t v = 0;
            while (i < wlen && wp[i] >= '0' && wp[i] <= '9') {
                // Digits are ignored once v has nine of them, so a width stays at or below
                // 999999999.
                if (v < 100000000) v = v * 10 + (wp[i] - '0');
                ++i;
            }
            // A width of at least 1 also guarantees that each piece moves pos forward.
            wl[k++] = v > 0 ? v : 25;
            if (i >= wlen) break;
            ++i;  // the separator
        }
        nw = k;
    }
    unsigned char sep = mark->l ? tx(mark)[0] : mk::VM;
    if (widths != s) sd_release(widths);
    if (mark != s && mark != widths) sd_release(mark);
    int64_t n = s->l;
    if (n == 0) {
        if (wl != wl_local) _P_mem_free(wl);
        sd_release(s);
        return _str_null;
    }
    // Twice the text is the upper bound: a cut at a blank replaces that blank by the mark, and a
    // cut inside a word adds one mark to at least one byte. ABC at width 1 needs 5 of the 6 bytes.
    rtl::check_len(2 * n);
    sdata_t* r = rtl::fresh(2 * n);
    const unsigned char* t = tx(s);
    unsigned char* w = tx(r);
    int64_t o = 0, pos = 0;
    int64_t k = 0;
    while (pos < n) {
        // The last width serves all further pieces.
        int64_t wd = wl[k < nw ? k : nw - 1];
        ++k;
        int64_t rem = n - pos;
        if (rem <= wd) {
            std::memcpy(w + o, t + pos, (size_t)rem);
            o += rem;
            break;
        }
        // The blank just after a full piece is dropped, so QUICK fills a width of 5 entirely.
        if (t[pos + wd] == BLANK) {
            std::memcpy(w + o, t + pos, (size_t)wd);
            o += wd;
            w[o++] = sep;
            pos += wd + 1;
            continue;
        }
        int64_t lb = -1;
        // Otherwise the cut falls at the last blank within the width, and that blank is dropped;
        // with none there, the word is cut at the full width and no byte is lost.
        for (int64_t j = wd - 1; j >= 0; --j)
            if (t[pos + j] == BLANK) {
                lb = j;
                break;
            }
        if (lb >= 0) {
            std::memcpy(w + o, t + pos, (size_t)lb);
            o += lb;
            w[o++] = sep;
            pos += lb + 1;
        } else {
            std::memcpy(w + o, t + pos, (size_t)wd);
            o += wd;
            w[o++] = sep;
            pos += wd;
        }
    }
    if (wl != wl_local) _P_mem_free(wl);
    sd_release(s);
    return rtl::finish(r, o);
}

// A negative n counts as 0 and gives _str_null. The product is formed in 64 bits, so it cannot
// wrap before check_len sees it.
sdata_t* _P_str_(sdata_t* s, int n) {
    int64_t cnt = n < 0 ? 0 : n;
    int64_t total = cnt * s->l;
    rtl::check_len(total);
    sdata_t* r = rtl::fresh(total);
    if (total > 0) {
        if (s->l == 1)
            std::memset(r->s, s->s[0], (size_t)total);
        else
            for (int64_t i = 0; i < cnt; ++i) std::memcpy(r->s + i * s->l, s->s, (size_t)s->l);
    }
    sd_release(s);
    return r;
}

sdata_t* _P_space_(int n) {
    if (n <= 0) return _str_null;
    sdata_t* r = rtl::fresh(n);
    std::memset(r->s, BLANK, (size_t)n);
    return r;
}

// Only the low eight bits of n count, so 256 gives byte 0. Code 255 gives the empty string,
// matching _P_seq_, which answers 255 for an empty one.
sdata_t* _P_char_(int n) {
    unsigned char c = (unsigned char)(n & 0xFF);
    if (c == 0xFF) return _str_null;
    return _ccs_(c);
}

int _P_seq_(sdata_t* s) {
    int v = s->l ? tx(s)[0] : 255;
    sd_release(s);
    return v;
}

// 1 when each byte has a bit of the mask 0x06 in _chars_classes; an empty string answers 0.
int _P_alpha_(sdata_t* s) {
    int ok = s->l > 0;
    for (int64_t i = 0; ok && i < s->l; ++i)
        if (!(_chars_classes[tx(s)[i]] & 0x06)) ok = 0;
    sd_release(s);
    return ok;
}

// Accepts digits, a sign in first place and one decimal character as _P_deci_char gives it; an
// empty string answers 1.
int _P_num_(sdata_t* s) {
    unsigned char deci = _P_deci_char();
    int ok = 1;
    int points = 0;
    for (int64_t i = 0; ok && i < s->l; ++i) {
        unsigned char c = tx(s)[i];
        if (c >= '0' && c <= '9') continue;
        if ((c == '+' || c == '-') && i == 0) continue;
        // A second decimal character fails this test and falls through to ok = 0.
        if (c == deci && points++ == 0) continue;
        ok = 0;
    }
    sd_release(s);
    return ok;
}

// The text between the first two q characters: ab'cd'ef gives cd. Any q other than the two quotes,
// or a missing second quote, gives _str_null.
sdata_t* _P_quote_(sdata_t* s, int q) {
    if ((q != '\'' && q != '"') || s->l == 0) return _str_null;
    const unsigned char* t = tx(s);
    const void* a = std::memchr(t, q, (size_t)s->l);
    if (!a) return _str_null;
    const unsigned char* p1 = (const unsigned char*)a + 1;
    const void* b = std::memchr(p1, q, (size_t)(t + s->l - p1));
    if (!b) return _str_null;
    return rtl::make(p1, (const unsigned char*)b - p1);
}

// Puts q on both sides without looking for q inside the text. An empty text stays empty rather
// than becoming a pair of quotes.
sdata_t* _P_quote_ma(sdata_t* s, int q) {
    if (s->l == 0) return _str_null;
    int64_t total = (int64_t)s->l + 2;
    rtl::check_len(total);
    sdata_t* r = rtl::fresh(total);
    r->s[0] = (char)q;
    std::memcpy(r->s + 1, s->s, (size_t)s->l);
    r->s[total - 1] = (char)q;
    return r;
}

}  // extern "C"
