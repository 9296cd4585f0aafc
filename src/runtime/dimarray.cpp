// Dimensioned arrays and the MAT assignments.
#include "runtime/dimarray.h"
#include <cstring>
#include "runtime/conv.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/strings.h"
#include "runtime/value.h"

using rtl::tx;

namespace {

// Elements one array may hold: the descriptors must be addressable by a signed 32-bit index.
constexpr int64_t MAX_ELEMS = 0x7fffffff / (int64_t)sizeof(descr_t);

// Releases everything but the string block, which the caller may reuse.
void release_but_string(descr_t* d) {
    // Read before the releases, so the test sees the flags the element came in with. Without STR
    // or SEL, p is cleared, so store_text never takes a leftover pointer for a block to reuse.
    bool has_string = d->f & (df::STR | df::SEL);
    if (d->f & df::SEL) _P_clearselect(d, 1);
    _P_release_held(d, df::FILE | df::PYOBJ);
    if (!has_string) d->p = nullptr;
}

// Stores n bytes as the element's string, reusing its block when it may.
void store_text(descr_t* d, const void* t, int64_t n) {
    release_but_string(d);
    sdata_t* b = d->p;
    // A block is reused when it is not STATIC and its capacity b holds n bytes. A longer text gets
    // a new block. The move allows for text that overlaps the block it is written to.
    if (b && !(b->f & sd::STATIC) && b->b >= n) {
        b->l = (int32_t)n;
        b->r = 0;
        if (n) std::memmove(b->s, t, (size_t)n);
    } else {
        if (b) str_free(&b);
        b = str_alloc((int)n, sd::VAR);
        if (n) std::memcpy(b->s, t, (size_t)n);
    }
    d->p = b;
    d->f = df::V_STR;
}

void empty_element(descr_t* d) { store_text(d, "", 0); }

// The string form of an element: its string, or its value converted (kept by the descriptor);
// "0" after error 10 for an unassigned element.
sdata_t* string_form(descr_t* d) {
    // A string descriptor may have a null p; the shared empty string stands in, so callers can
    // read its length and text.
    if (d->f & df::STR) return d->p ? d->p : _str_null;
    return _s1_(d);
}

// Unassigned counts as empty here, whatever the NCOM bit says; a number does not, not even 0.
bool empty_form(descr_t* d) {
    if ((d->f & ~df::NCOM) == 0) return true;
    if (d->f & df::STR) return !d->p || d->p->l == 0;
    return false;
}

// Joins the string forms of elements [from, to) with the delimiter into one new block. Unassigned
// elements are "0" after error 10 when the string forms are asked for, else empty.
sdata_t* join(descr_t* elems, int64_t from, int64_t to, unsigned char dl, int16_t flags, bool forms) {
    unsigned char* buf = nullptr;
    int64_t n = 0, cap = 0;
    for (int64_t i = from; i < to; ++i) {
        sdata_t* s = nullptr;
        // Without forms an unassigned element leaves s null: it adds no text and raises no error,
        // but its delimiter is still written.
        if (forms || (elems[i].f & ~df::NCOM) != 0) s = string_form(&elems[i]);
        // One byte is reserved for the delimiter, even before the first element, which has none.
        // The length is checked before the buffer grows, to twice the need and at least 64: a need
        // of 11 gives 64, a later need of 70 gives 140.
        int64_t need = n + (s ? s->l : 0) + 1;
        rtl::check_len(need);
        if (need > cap) {
            cap = need * 2 > 64 ? need * 2 : 64;
            buf = (unsigned char*)_P_mem_realloc(buf, (size_t)cap);
        }
        if (i > from) buf[n++] = dl;
        if (s) {
            std::memcpy(buf + n, s->s, (size_t)s->l);
            n += s->l;
            sd_release(s);
        }
    }
    sdata_t* r = str_alloc((int)n, flags);
    if (n) std::memcpy(r->s, buf, (size_t)n);
    if (buf) _P_mem_free(buf);
    return r;
}

}  // namespace

extern "C" {

// Resizes in place: elements keep their linear index, not their row and column. Going from 2 by 3
// to 3 by 4 keeps indexes 0 to 5 and zeroes 6 to 11. The table may move, so pointers into it do
// not survive the call.
void _P_redim(array_entry_t* a, int rows, int cols) {
    if (rows < 1 || cols < 1 || (int64_t)rows * cols > MAX_ELEMS) {
        _P_abort(DIM_ABORT);
        return;
    }
    int64_t nn = (int64_t)rows * cols;
    // The old count must be taken before rows and cols are overwritten; the release of the tail
    // and the zeroing of new elements both depend on it.
    int64_t on = (int64_t)a->rows * a->cols;
    a->rows = rows;
    a->cols = cols;
    if (!a->elems) {
        a->elems = (descr_t*)_P_mem_calloc((size_t)nn * sizeof(descr_t));
        return;
    }
    // Elements past the new end are released while the table still holds them; after the
    // reallocation they could not be reached.
    for (int64_t i = nn; i < on; ++i) d_release(&a->elems[i]);
    a->elems = (descr_t*)_P_mem_realloc(a->elems, (size_t)nn * sizeof(descr_t));
    if (nn > on) std::memset(a->elems + on, 0, (size_t)(nn - on) * sizeof(descr_t));
}

// Unlike _P_redim this keeps no contents: each old element is released and the new table starts
// zeroed, which means unassigned.
void _P_newdim(array_entry_t* a, int rows, int cols) {
    if (rows < 1 || cols < 1 || (int64_t)rows * cols > MAX_ELEMS) {
        _P_abort(DIM_ABORT);
        return;
    }
    int64_t on = (int64_t)a->rows * a->cols;
    if (a->elems) {
        for (int64_t i = 0; i < on; ++i) d_release(&a->elems[i]);
        _P_mem_free(a->elems);
    }
    a->rows = rows;
    a->cols = cols;
    a->elems = (descr_t*)_P_mem_calloc((size_t)rows * (size_t)cols * sizeof(descr_t));
}

void _P_free_redim_array(descr_t* elems, int count) {
    if (!elems) return;
    for (int i = 0; i < count; ++i)
        if ((elems[i].f & df::STR) && elems[i].p) str_free(&elems[i].p);
    _P_mem_free(elems);
}

void _P_let_dmatd(descr_t* elems, int count, descr_t* src) {
    for (int i = 0; i < count; ++i) _P_copy_descr(&elems[i], src);
}

void _P_let_dmati(descr_t* elems, int count, int64_t n) {
    for (int i = 0; i < count; ++i) {
        d_release(&elems[i]);
        elems[i].i = n;
        elems[i].f = df::V_INT;
    }
}

void _P_let_dmatr(descr_t* elems, int count, double x) {
    for (int i = 0; i < count; ++i) {
        d_release(&elems[i]);
        elems[i].r = x;
        elems[i].f = df::V_FLT;
    }
}

void _P_let_dmats(descr_t* elems, int count, sdata_t* s) {
    // An element that already holds s is left alone. The others get their own copies, so s is
    // released once, after the last of them.
    for (int i = 0; i < count; ++i)
        if (elems[i].p != s || !(elems[i].f & df::STR)) store_text(&elems[i], s->s, s->l);
    sd_release(s);
}

// Copies by linear index, ignoring rows and columns. With na 3 and nb 5, a[2] ends as b[2], b[3]
// and b[4] joined by attribute marks.
void _P_let_dmat_dmat(descr_t* a, int na, descr_t* b, int nb) {
    if (nb > na) {
        for (int i = 0; i < na; ++i) _P_copy_descr(&a[i], &b[i]);
        if (na <= 0) return;
        descr_t* last = &a[na - 1];
        for (int i = na; i < nb; ++i) {
            // String forms owned by the descriptors are VAR (or constant); a TMP one (a select
            // list's ids) is the concatenation's to consume.
            sdata_t* r = _P_mcat_(3, string_form(last), _str_am, string_form(&b[i]));
            // The old value goes only after the concatenation, which may have read its string. The
            // result then becomes VAR because the descriptor keeps it; the shared null string must
            // not have its flags changed.
            d_release(last);
            if (r != _str_null) r->f = sd::VAR;
            last->p = r;
            last->f = df::V_STR;
        }
        return;
    }
    for (int i = 0; i < nb; ++i) _P_copy_descr(&a[i], &b[i]);
    for (int i = nb; i < na; ++i) {
        d_release(&a[i]);
        // Zero flags make store_text drop the old pointer and allocate a fresh block.
        a[i].f = 0;
        empty_element(&a[i]);
    }
}

void _P_let_dmat_dyn(descr_t* elems, int count, sdata_t* s) {
    const unsigned char* t = tx(s);
    int64_t n = s->l, i = 0;
    int filled = 0;
    bool overflow = false;
    for (int k = 0; k < count; ++k) {
        // Only i beyond n means the text is used up. At i equal to n one empty field remains, so
        // an empty string fills one element and a text ending in a mark gives a last empty one.
        if (i > n) {
            // Elements left over.
            empty_element(&elems[k]);
            continue;
        }
        int64_t e = i;
        while (e < n && t[e] != mk::AM) ++e;
        // The last element takes the rest, marks included: three attributes into two elements
        // leave the second and third together in element 2, and -1 is recorded below.
        if (k == count - 1 && e < n) {
            e = n;
            overflow = true;
        }
        store_text(&elems[k], t + i, e - i);
        ++filled;
        __maxdyncnt = filled;
        i = e + 1;
    }
    __inmat[__level & 15] = overflow ? -1 : filled;
    sd_release(s);
}

// Trailing empty elements are dropped, inner ones kept: "a", unassigned, "c", "" gives "a", an
// empty attribute and "c". If all are empty the result is an empty string.
void _P_let_dyn_dmat(sdata_t** target, descr_t* elems, int count) {
    int last = count - 1;
    while (last >= 0 && empty_form(&elems[last])) --last;
    sdata_t* r = join(elems, 0, last + 1, mk::AM, sd::VAR, false);
    if (*target) str_free(target);
    *target = r;
}

sdata_t* _P_matbuild_(descr_t* elems, int count, sdata_t* start, sdata_t* end, sdata_t* delim) {
    int64_t st = 1, en = count;
    unsigned char dl = mk::AM;
    // HELD is set during the conversion so that the argument outlives it: its text may still be
    // needed as the delimiter, and it is released below.
    auto numeric = [](sdata_t* a, double* v) {
        int16_t f = a->f;
        a->f |= sd::HELD;
        int ok = _srn_(a, v);
        a->f = f;
        return ok != 0;
    };
    // The arguments shift: a non-numeric start is itself the delimiter and the other two are
    // ignored; a non-numeric end after a numeric start is the delimiter and delim is ignored. Only
    // the first byte counts, and fractions are cut off.
    if (start) {
        double v;
        if (numeric(start, &v)) {
            st = (int64_t)v;
            if (end) {
                if (numeric(end, &v)) {
                    en = (int64_t)v;
                    if (delim && delim->l) dl = tx(delim)[0];
                } else if (end->l)
                    dl = tx(end)[0];
            } else if (delim && delim->l)
                dl = tx(delim)[0];
        } else if (start->l)
            dl = tx(start)[0];
    }
    sd_release(start);
    if (end && end != start) sd_release(end);
    if (delim && delim != start && delim != end) sd_release(delim);
    // A start beyond the end is not corrected; it yields an empty string.
    if (en <= 0 || en > count) en = count;
    if (st <= 0) st = 1;
    // Trailing elements whose string form is empty are dropped (unassigned ones count as "0").
    while (en >= st && (elems[en - 1].f & df::STR) && (!elems[en - 1].p || elems[en - 1].p->l == 0)) --en;
    // The 1-based inclusive range becomes a half-open one from 0: 2 to 4 is passed as 1 and 4.
    return join(elems, st - 1, en, dl, sd::TMP, true);
}

// Elements outside start to end stay untouched, and a start past the end stores nothing and
// returns 0. A null delim means the attribute mark, an empty one puts each byte in its own
// element.
int _P_matparse_(descr_t* elems, int count, int start, int end, sdata_t* s, sdata_t* delim) {
    bool each_byte = delim && delim->l == 0;
    unsigned char dl = (delim && delim->l) ? tx(delim)[0] : mk::AM;
    int64_t first = start <= 0 ? 1 : start;
    int64_t last = (end <= 0 || end > count) ? count : end;
    const unsigned char* t = tx(s);
    int64_t n = s->l, i = 0;
    int cnt = 0;
    bool overflow = false;
    int64_t k = first;
    if (first <= last) {
        // The loop below does not run for an empty text, which still counts as one empty field.
        if (n == 0) {
            empty_element(&elems[k - 1]);
            cnt = 1;
            ++k;
        }
        while (k <= last && i < n) {
            int64_t e;
            if (each_byte) e = i + 1;
            else {
                e = i;
                while (e < n && t[e] != dl) ++e;
            }
            // The last element of the range takes the remaining text, but -1 is returned only if
            // it is also the array's last. Three fields into elements 2 to 3 of 5 return 2; into 4
            // to 5 they return -1.
            if (k == last && e < n) {
                e = n;
                if (last == count) overflow = true;
            }
            store_text(&elems[k - 1], t + i, e - i);
            ++cnt;
            ++k;
            i = each_byte ? e : e + 1;
            // A delimiter ending the text leaves one more empty field.
            if (!each_byte && i == n && e < n && k <= last) {
                empty_element(&elems[k - 1]);
                ++cnt;
                ++k;
            }
        }
        for (; k <= last; ++k) empty_element(&elems[k - 1]);
    }
    sd_release(s);
    if (delim && delim != s) sd_release(delim);
    int result = overflow ? -1 : cnt;
    // The low four bits of the level choose the slot, so levels 16 apart share one.
    __inmat[__level & 15] = result;
    return result;
}

}  // extern "C"
