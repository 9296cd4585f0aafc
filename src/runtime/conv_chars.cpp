// Character conversions (MC...), group extraction (G and the FIELD-style group) and fixed-width
// justification.
#include <cstring>
#include "runtime/compare.h"
#include "runtime/conv.h"
#include "runtime/dynarray.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/strings.h"
#include "runtime/translate.h"
#include "runtime/value.h"

using rtl::tx;

namespace {

// Filters, maps or slices the bytes of a string for the character, group and justification
// conversions. The character conversions write through target, which may return the source block
// itself, so their loops read a byte before writing and keep the write position at or behind the
// read position. Group extraction and justification instead build a new block and release the
// operand afterwards. Letters and digits are recognised by the shared class table, and casing_off
// wraps the group routines so that the level's casing does not affect delimiter matching.
constexpr unsigned char DIG = 0x01, LOW = 0x02, UPP = 0x04;

inline bool is_mark(unsigned char c) { return c >= mk::SVM && c <= mk::AM; }
inline bool letter(unsigned char c) { return (_chars_classes[c] & (LOW | UPP)) != 0; }
inline bool dig(unsigned char c) { return (_chars_classes[c] & DIG) != 0; }
// Changes only A to Z, whereas letter() follows the class table, so a byte may count as a letter
// and still keep its case here.
inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }
inline unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 32) : c; }

// The block a MC conversion writes into: the value itself when TMP (hint cleared), else a new TMP
// block of its length.
sdata_t* target(sdata_t* s) {
    if (s->f == sd::TMP) {
        s->r = 0;
        return s;
    }
    return rtl::fresh(s->l);
}

// Keeps the bytes that keep() accepts, up to the first 0xFF.
template <class Keep>
sdata_t* select_bytes(sdata_t* s, Keep keep) {
    if (s->l == 0) return rtl::finish(s, 0);
    const unsigned char* src = tx(s);
    int64_t n = s->l;
    sdata_t* r = target(s);
    unsigned char* w = tx(r);
    int64_t o = 0;
    // o never passes i, so compacting in place does not overwrite bytes still to be read. The
    // first 0xFF and what follows it are dropped.
    for (int64_t i = 0; i < n && src[i] != 0xFF; ++i)
        if (keep(src[i])) w[o++] = src[i];
    return rtl::finish(r, o);
}

// Maps every byte of the value's length.
template <class Map>
sdata_t* map_bytes(sdata_t* s, Map map) {
    if (s->l == 0) return rtl::finish(s, 0);
    const unsigned char* src = tx(s);
    sdata_t* r = target(s);
    unsigned char* w = tx(r);
    // The length does not change and 0xFF does not end the loop, so no finish step is needed.
    for (int64_t i = 0; i < s->l; ++i) w[i] = map(src[i]);
    return r;
}

// Runs f with the level's casing off, restoring it afterwards.
template <class F>
sdata_t* casing_off(F f) {
    // Without a level record there is no earlier setting to read, and nothing is restored
    // afterwards.
    level_state_t* ls = _P_ls();
    int was = ls ? ls->casing : 0;
    _P_casing(0);
    sdata_t* r = f();
    if (ls) _P_casing(was);
    return r;
}

}  // namespace

extern "C" {

// Marks are kept along with the letters, so the element structure of a dynamic array survives.
sdata_t* _P_conv_mca_(sdata_t* s) {
    return select_bytes(s, [](unsigned char c) { return letter(c) || is_mark(c); });
}
sdata_t* _P_conv_mcan_(sdata_t* s) {
    return select_bytes(s, [](unsigned char c) { return letter(c) || dig(c) || is_mark(c); });
}
sdata_t* _P_conv_mcn_(sdata_t* s) {
    return select_bytes(s, [](unsigned char c) { return dig(c) || is_mark(c); });
}
// Drops letters and keeps other bytes: a1-b gives 1-.
sdata_t* _P_conv_mcna_(sdata_t* s) {
    return select_bytes(s, [](unsigned char c) { return !letter(c); });
}
sdata_t* _P_conv_mcnn_(sdata_t* s) {
    return select_bytes(s, [](unsigned char c) { return !dig(c); });
}
sdata_t* _P_conv_mcnan_(sdata_t* s) {
    return select_bytes(s, [](unsigned char c) { return !letter(c) && !dig(c); });
}
sdata_t* _P_conv_mcl_(sdata_t* s) {
    return map_bytes(s, [](unsigned char c) { return lower(c); });
}
// Goes through the upper-case table, so it can change bytes outside a to z, unlike the plain A to
// Z shift of the lower-case conversion.
sdata_t* _P_conv_mcu_(sdata_t* s) {
    return map_bytes(s, [](unsigned char c) { return _chars_upr[c]; });
}

sdata_t* _P_conv_mcp_(sdata_t* s) {
    if (s->l == 0) return rtl::finish(s, 0);
    bool eight = _P_pib_status3 && (*_P_pib_status3 & 2);
    const unsigned char* src = tx(s);
    int64_t n = s->l;
    sdata_t* r = target(s);
    unsigned char* w = tx(r);
    int64_t o = 0;
    for (int64_t i = 0; i < n; ++i) {
        unsigned char c = src[i];
        // With the status bit off, bytes 0x7F to 0xFE become dots and 0xFF ends the value; with it
        // on, all of these are copied, 0xFF included.
        bool printable = c >= 0x20 && (c <= 0x7E || eight);
        if (!printable) {
            if (c == 0xFF) break;
            c = '.';
        }
        w[o++] = c;
    }
    return rtl::finish(r, o);
}

sdata_t* _P_conv_mcs_(sdata_t* s) {
    if (s->l == 0) return rtl::finish(s, 0);
    const unsigned char* src = tx(s);
    int64_t n = s->l;
    sdata_t* r = target(s);
    unsigned char* w = tx(r);
    // Marks and 0xFF count as sentence ends too, so each element of a dynamic array starts a new
    // sentence.
    auto ends = [](unsigned char c) { return c == '!' || c == '.' || c == '?' || c >= mk::SVM; };
    int64_t i = 0;
    w[0] = (src[0] >= 'a' && src[0] <= 'z') ? upper(src[0]) : src[0];
    if (ends(src[0])) {
        // A value that begins with a sentence end is handled by the loop below from its start.
        i = 0;
    } else
        i = 1;
    while (i < n) {
        while (i < n && !ends(src[i])) w[i] = src[i], ++i;
        if (i >= n) break;
        w[i] = src[i];  // the sentence end
        ++i;
        if (i >= n) break;
        // A sentence end directly followed by a letter or digit does not start a sentence: a.b
        // becomes A.b.
        if (dig(src[i]) || letter(src[i])) continue;
        while (i < n && !letter(src[i])) w[i] = src[i], ++i;
        if (i >= n) break;
        // The search for the letter to raise passes over digits and blanks: "hi. 2 cats" becomes
        // "Hi. 2 Cats".
        w[i] = upper(src[i]);
        ++i;
    }
    return r;
}

sdata_t* _P_conv_mct_(sdata_t* s) {
    if (s->l == 0) return rtl::finish(s, 0);
    const unsigned char* src = tx(s);
    int64_t n = s->l;
    sdata_t* r = target(s);
    unsigned char* w = tx(r);
    // True while the next letter continues a word and is to be lower case. A digit also begins a
    // word, so 2nd stays 2nd, and a mark leaves the state as it was.
    bool in_word = false;
    int64_t o = 0;
    for (int64_t i = 0; i < n; ++i) {
        unsigned char c = src[i];
        if (c == 0xFF) break;
        unsigned char cls = _chars_classes[c];
        if (cls & DIG) {
            in_word = true;
        } else if (cls & LOW) {
            if (!in_word) c = upper(c);
            in_word = true;
        } else if (cls & UPP) {
            if (in_word) c = lower(c);
            in_word = true;
        } else if (c == '\'') {
            // The word continues after an apostrophe when exactly one letter follows: don't
            // becomes Don't, but o'neil becomes O'Neil.
            in_word = i + 1 < n && letter(src[i + 1]) && !(i + 2 < n && letter(src[i + 2]));
        } else if (is_mark(c)) {
        } else {
            in_word = false;
        }
        w[o++] = c;
    }
    return rtl::finish(r, o);
}

// Reads an optional minus and the digits after it, stopping at the first other byte: -12.7 counts
// as -12, and text without leading digits as 0.
sdata_t* _P_conv_mcd_(sdata_t* s) {
    const unsigned char* t = tx(s);
    int64_t n = s->l, i = 0;
    bool neg = false;
    if (i < n && t[i] == '-') neg = true, ++i;
    double x = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') x = x * 10 + (t[i++] - '0');
    if (neg) x = -x;
    sd_release(s);
    return _P_dtx_(x);
}

sdata_t* _P_conv_mcx_(sdata_t* s) {
    // An empty value stays empty instead of being turned into a number.
    if (s->l == 0) return rtl::finish(s, 0);
    return _rs_(_P_xtd_(s));
}

sdata_t* _P_conv_group_(sdata_t* s, int64_t skip, int delim, int64_t count) {
    if (count <= 0 || s->l == 0) {
        sd_release(s);
        return _str_null;
    }
    return casing_off([&]() -> sdata_t* {
        // With casing off the delimiter is compared through the upper-case table.
        const unsigned char* F = _chars_upr;
        const unsigned char* t = tx(s);
        // The scans stop on the last byte rather than after it, so t[i] is readable in the tests
        // that follow them.
        int64_t n = s->l, last = n - 1, i = 0;
        unsigned char D = F[(unsigned char)delim];
        auto is_delim = [&](int64_t k) { return F[t[k]] == D; };
        sdata_t* r = nullptr;
        for (int64_t k = 0; k < skip; ++k) {
            while (i < last && !is_delim(i) && !is_mark(t[i])) ++i;
            // Reaching a mark or the last byte before enough groups are skipped leaves nothing to
            // extract, even when that last byte is a delimiter.
            if (is_mark(t[i]) || i == last) {
                r = _str_null;
                break;
            }
            ++i;  // the delimiter
        }
        if (!r) {
            // With A*B*C*D, skip 1 and count 2, start is 2 and the second delimiter met is at 5,
            // so the result is B*C. A mark ends the slice early.
            int64_t start = i, taken = 0, stop = -1;
            for (;;) {
                while (i < last && !is_delim(i) && !is_mark(t[i])) ++i;
                if (is_mark(t[i])) {
                    stop = i;
                    break;
                }
                if (i == last) {
                    // A delimiter in the last byte is left out when it closes the last group
                    // wanted: from A*B* with skip 1, count 1 gives B and count 2 gives B*.
                    stop = (taken + 1 == count && is_delim(i)) ? i : n;
                    break;
                }
                ++taken;
                if (taken == count) {
                    stop = i;
                    break;
                }
                ++i;
            }
            r = rtl::make(t + start, stop - start);
        }
        sd_release(s);
        return r;
    });
}

sdata_t* _P_field_group_(sdata_t* s, int64_t skip, int delim, int64_t count) {
    return casing_off([&]() -> sdata_t* {
        sdata_t* r = _str_null;
        // field_loc counts occurrences from 1 in 32 bits; the upper bound on skip keeps skip + 1
        // from overflowing, and a larger count is clamped.
        if (count > 0 && s->l > 0 && skip >= 0 && skip < 0x7fffffff) {
            unsigned char* cur = tx(s);
            int32_t len = s->l;
            int32_t occ = (int32_t)(skip + 1);
            int32_t cnt = count > 0x7fffffff ? 0x7fffffff : (int32_t)count;
            field_loc(&cur, &len, delim & 0xFF, &occ, &cnt);
            // field_loc has moved cur and len to the slice by now, and occ at 0 signals that it
            // was found.
            if (occ == 0) r = rtl::make(cur, len);
        }
        sd_release(s);
        return r;
    });
}

sdata_t* _P_rjust_(sdata_t* s, int fill, int width) {
    if (width <= 0) {
        sd_release(s);
        return _str_null;
    }
    sdata_t* r = rtl::fresh(width);
    int64_t n = s->l;
    // A value that is too long loses its left end: 12345 in width 3 gives 345.
    if (n >= width)
        std::memcpy(r->s, s->s + (n - width), (size_t)width);
    else {
        std::memset(r->s, fill, (size_t)(width - n));
        std::memcpy(r->s + (width - n), s->s, (size_t)n);
    }
    sd_release(s);
    return r;
}

sdata_t* _P_ljust_(sdata_t* s, int fill, int width) {
    if (width <= 0) {
        sd_release(s);
        return _str_null;
    }
    sdata_t* r = rtl::fresh(width);
    int64_t n = s->l;
    // Here the right end is cut instead: 12345 in width 3 gives 123.
    if (n >= width)
        std::memcpy(r->s, s->s, (size_t)width);
    else {
        std::memcpy(r->s, s->s, (size_t)n);
        std::memset(r->s + n, fill, (size_t)(width - n));
    }
    sd_release(s);
    return r;
}

}  // extern "C"
