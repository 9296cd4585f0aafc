// CONVERT, EXCHANGE, EBCDIC and ASCII, DTX and XTD, BLOCK.
#include "runtime/translate.h"
#include <cmath>
#include <cstring>
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/strings.h"
#include "runtime/value.h"

using rtl::tx;


namespace {

// Byte to EBCDIC: a permutation of the 256 byte values; 0xFA to 0xFF map to themselves.
constexpr unsigned char k_ae[256] = {
    0,   1,   2,   3,   55,  45,  46,  47,  22,  5,   37,  11,  12,  13,  14,  15,
    16,  17,  18,  58,  60,  61,  50,  38,  24,  25,  63,  39,  28,  29,  30,  31,
    64,  90,  127, 123, 91,  108, 80,  125, 77,  93,  92,  78,  107, 96,  75,  97,
    240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 122, 94,  76,  126, 110, 111,
    124, 193, 194, 195, 196, 197, 198, 199, 200, 201, 209, 210, 211, 212, 213, 214,
    215, 216, 217, 226, 227, 228, 229, 230, 231, 232, 233, 128, 224, 144, 95,  109,
    121, 129, 130, 131, 132, 133, 134, 135, 136, 137, 145, 146, 147, 148, 149, 150,
    151, 152, 153, 162, 163, 164, 165, 166, 167, 168, 169, 192, 106, 208, 161, 7,
    4,   6,   8,   9,   10,  19,  20,  21,  23,  26,  27,  32,  33,  34,  35,  36,
    40,  41,  42,  43,  44,  48,  49,  51,  52,  53,  54,  56,  57,  59,  62,  65,
    66,  67,  68,  69,  70,  71,  72,  73,  74,  79,  81,  82,  83,  84,  85,  86,
    87,  88,  89,  98,  99,  100, 101, 102, 103, 104, 105, 112, 113, 114, 115, 116,
    117, 118, 119, 120, 138, 139, 140, 141, 142, 143, 154, 155, 156, 157, 158, 159,
    160, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184,
    185, 186, 187, 188, 189, 190, 191, 202, 203, 204, 205, 206, 207, 218, 219, 220,
    221, 222, 223, 225, 234, 235, 236, 237, 238, 239, 250, 251, 252, 253, 254, 255,
};

// Wraps the array because a C++ function cannot return a bare array, and the inverse is computed
// by a constexpr function.
struct inverse_t {
    unsigned char t[256];
};
// Swaps index and value of k_ae: entry 65 holds 193, so slot 193 receives 65. All 256 slots are
// filled only because k_ae is a permutation; a duplicate value there would leave some slot at 0.
constexpr inverse_t make_inverse() {
    inverse_t inv{};

    for (int i = 0; i < 256; ++i) inv.t[k_ae[i]] = (unsigned char)i;
    return inv;
}
constexpr inverse_t k_inverse = make_inverse();

inline int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The level's own conversion table wins; the standard one serves when there is no level record or
// it sets none.
const unsigned char* convert_table() {
    level_state_t* ls = _P_ls();
    if (ls && ls->convert) return ls->convert;
    return _chars_std;
}

// Maps bytes through a 256-entry table. A TMP argument is rewritten in place and returned, which
// works because position i is read before it is written; any other string stays unchanged and the
// result is a new one.
sdata_t* translate(sdata_t* s, const unsigned char* tab) {
    if (s->l == 0) return rtl::finish(s, 0);
    sdata_t* r;
    if (s->f == sd::TMP) {
        r = s;
        r->r = 0;
    } else
        r = rtl::fresh(s->l);
    const unsigned char* src = tx(s);
    unsigned char* w = tx(r);
    for (int64_t i = 0; i < s->l; ++i) w[i] = tab[src[i]];
    return r;
}

// A positive decimal number from p followed by ',' or an attribute mark; -1 when malformed.
int64_t layout_number(const unsigned char* t, int64_t n, int64_t& i) {
    int64_t v = 0;
    bool any = false;
    while (i < n && t[i] >= '0' && t[i] <= '9') {
        // Growth stops once v reaches 0x7fffffff, so a long run of digits cannot overflow the
        // 64-bit value. 2147483648 still gets stored, and the range test below then rejects it.
        if (v < 0x7fffffff) v = v * 10 + (t[i] - '0');
        ++i;
        any = true;
    }
    if (!any || v <= 0 || v > 0x7fffffff) return -1;
    // The index is left on the separator, so the caller must step over it. A number that ends the
    // layout with nothing after it is malformed.
    if (i >= n || (t[i] != ',' && t[i] != mk::AM)) return -1;
    return v;
}

}  // namespace

extern "C" {

// An array cannot be initialised from another array, so these macros spell out the 256 elements,
// sixteen to a group.
#define E(i) k_ae[i]
#define R16(b) E(b), E(b + 1), E(b + 2), E(b + 3), E(b + 4), E(b + 5), E(b + 6), E(b + 7), E(b + 8), E(b + 9), \
               E(b + 10), E(b + 11), E(b + 12), E(b + 13), E(b + 14), E(b + 15)
const unsigned char tblae[256] = {
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
};
#undef R16
#undef E

// Taken from the computed inverse, so a change to k_ae reaches both directions at once.
const unsigned char tblea[256] = {
#define E(i) k_inverse.t[i]
#define R16(b) E(b), E(b + 1), E(b + 2), E(b + 3), E(b + 4), E(b + 5), E(b + 6), E(b + 7), E(b + 8), E(b + 9), \
               E(b + 10), E(b + 11), E(b + 12), E(b + 13), E(b + 14), E(b + 15)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef E
};

const char dtox[17] = "0123456789ABCDEF";

// Rewrites the target in place through a byte map built beforehand, so from or to may be the
// target string itself. Bytes of from beyond the length of to are deleted from the target.
void _P_convert(sdata_t** sp, sdata_t* to, sdata_t* from) {
    sdata_t* s = *sp;
    // A static string must not be written, so the target first gets its own copy.
    if (sd_static(s)) {
        sdata_t* c = _copy_sdata(s);
        if (c != _str_null) c->f = sd::VAR;
        *sp = s = c;
    }
    if (from->l > 0 && s->l > 0) {
        const unsigned char* T = convert_table();
        unsigned char map[256];
        bool del[256] = {};
        bool mapped[256] = {};
        for (int i = 0; i < 256; ++i) map[i] = (unsigned char)i;
        const unsigned char* f = tx(from);
        const unsigned char* t = tx(to);
        int64_t nf = from->l, nt = to->l;
        // Runs backwards so that the first occurrence of a repeated byte is stored last and wins:
        // from "AA" to "XY" turns A into X.
        for (int64_t i = (nf < nt ? nf : nt) - 1; i >= 0; --i) {
            map[f[i]] = t[i];
            map[T[f[i]]] = t[i];
            mapped[f[i]] = mapped[T[f[i]]] = true;
        }
        unsigned char* w = tx(s);
        if (nt >= nf) {
            for (int64_t i = 0; i < s->l; ++i) w[i] = map[w[i]];
        } else {
            // A surplus byte that already has a mapping is not marked here: with from "ABA" and to
            // "X", B is marked and the second A is passed over.
            for (int64_t i = nt; i < nf; ++i)
                if (!mapped[f[i]]) del[f[i]] = del[T[f[i]]] = true;
            // Compacts in place; o never passes i, so no unread byte is overwritten.
            int64_t o = 0;
            for (int64_t i = 0; i < s->l; ++i)
                if (!del[w[i]]) w[o++] = map[w[i]];
            s->l = (int32_t)o;
        }
    }
    if (!sd_static(s)) s->r = 0;
    // The target stays with the caller and is not released, and a string passed as both from and
    // to is released once.
    if (from != s) sd_release(from);
    if (to != s && to != from) sd_release(to);
}

// Reads up to two hexadecimal digits: "41" gives 65, "4" followed by a non-digit gives 4, and a
// bad first digit gives 0.
int get_hex(const unsigned char* p) {
    int a = hexval(p[0]);
    if (a < 0) return 0;
    int b = hexval(p[1]);
    return b < 0 ? a : a * 16 + b;
}

// Both operands name a byte in hexadecimal: from "41" to "2A" turns A into an asterisk. Matching
// goes through the fold table, but bytes that do not match are copied unfolded.
sdata_t* _P_exchange_(sdata_t* s, sdata_t* from, sdata_t* to) {
    auto hex_of = [](sdata_t* h) {
        // 0xFF is not a hexadecimal digit, so it ends the number when the operand has fewer than
        // two characters.
        unsigned char b[2] = {0xFF, 0xFF};
        if (h->l > 0) b[0] = tx(h)[0];
        if (h->l > 1) b[1] = tx(h)[1];
        return get_hex(b);
    };
    int f = hex_of(from), t = hex_of(to);
    const unsigned char* F = _P_fold_table();
    sdata_t* r = rtl::fresh(s->l);
    const unsigned char* src = tx(s);
    unsigned char* w = tx(r);
    unsigned char ff = F[f & 0xFF];
    for (int64_t i = 0; i < s->l; ++i) w[i] = F[src[i]] == ff ? (unsigned char)t : src[i];
    sd_release(s);
    if (from != s) sd_release(from);
    if (to != s && to != from) sd_release(to);
    return r;
}

// The two tables are inverses, so either function undoes the other: 65 becomes 193 and then 65
// again.
sdata_t* _P_ebcdic_(sdata_t* s) { return translate(s, tblae); }
sdata_t* _P_ascii_(sdata_t* s) { return translate(s, tblea); }

sdata_t* _P_dtx_(double x) {
    double t = std::trunc(x);
    if (std::isnan(t) || t == HUGE_VAL) t = 0;  // no number, no digits
    if (t < 0) {
        if (t < -281474976710654.0) t = 0;
        // Negative numbers take their 48-bit two's complement form: -1 becomes 281474976710655,
        // written as twelve F digits.
        t = 281474976710656.0 + t;
    }
    // Fractions end here too, since -0.5 truncates to a negative zero, which the test for
    // negatives does not catch.
    if (t < 1) return _cs_("0");
    // The largest double has 256 hexadecimal digits.
    char buf[300];
    int n = 0;
    // Digits come out lowest first, so they are reversed into out afterwards.
    while (t >= 1 && n < (int)sizeof buf) {
        double q = std::floor(t / 16);
        int d = (int)std::fmod(t, 16);
        buf[n++] = dtox[d & 15];
        t = q;
    }
    char out[300];
    for (int i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
    return rtl::make(out, n);
}

double _P_xtd_(sdata_t* s) {
    int64_t n = s->l;
    if (n == 0) {
        sd_release(s);
        return 0;
    }
    const unsigned char* t = tx(s);
    int64_t i = 0;
    bool neg = false;
    if (t[i] == '-') neg = true, ++i;
    if (i < n && t[i] == '+') ++i;
    // Only the last twelve characters count, which keeps the value within 48 bits and so exact in
    // a double.
    if (n - i > 12) i = n - 12;
    double v = 0;
    for (; i < n; ++i) {
        int h = hexval(t[i]);
        if (h < 0) break;
        v = v * 16 + h;
    }
    sd_release(s);
    // Values with the top one of the 48 bits set are negative, mirroring _P_dtx_: "FFFFFFFFFFFF"
    // gives -1.
    if (v > 140737488355327.0) return -(281474976710656.0 - v);
    return neg ? -v : v;
}

// Lays values out in a fixed record. With ^ for the attribute mark, layout "1,5^8,3,R" and values
// "AB^7" give AB, five blanks and 007. A first pass checks the whole layout and finds the length,
// a second fills the fields.
void _P_block(sdata_t** out, sdata_t* values, sdata_t* layout) {
    const unsigned char* L = tx(layout);
    int64_t nl = layout->l;
    // Check and size.
    int64_t reclen = 0;
    bool bad = nl == 0;
    for (int64_t i = 0; i < nl && !bad;) {
        int64_t start = layout_number(L, nl, i);
        if (start < 0) {
            bad = true;
            break;
        }
        ++i;
        int64_t len = layout_number(L, nl, i);
        if (len < 0) {
            bad = true;
            break;
        }
        // The record reaches to the furthest field end, whatever the order of the items: start 8
        // with length 3 needs 10 bytes.
        if (start + len - 1 > reclen) reclen = start + len - 1;
        // The rest of the item up to the attribute mark.
        while (i < nl && L[i] != mk::AM) ++i;
        if (i < nl) ++i;
    }
    // A malformed or oversized layout yields an empty record; the fill is skipped but the
    // arguments are still released.
    if (bad || reclen > rtl::MAX_LEN) reclen = 0;
    *out = pstralloc(*out, (int)reclen);
    // The shared empty string must not be written. The blanks remain wherever no field or value
    // reaches.
    if (*out != _str_null) {
        (*out)->r = 0;
        std::memset((*out)->s, ' ', (size_t)reclen);
    }
    if (reclen > 0) {
        const unsigned char* F = _P_fold_table();
        unsigned char* rec = tx(*out);
        const unsigned char* V = tx(values);
        int64_t nv = values->l, vi = 0, li = 0;
        bool values_left = true;
        // The numbers need no second check, as the first pass accepted them and sized the record
        // to hold each field. Fields left over when the values run out stay blank.
        while (li < nl && values_left) {
            int64_t start = layout_number(L, nl, li);
            ++li;
            int64_t len = layout_number(L, nl, li);
            unsigned char type = 0;
            // A missing type leaves 0, which falls through to the plain text case.
            if (li < nl && L[li] == ',' && li + 1 < nl && L[li + 1] != mk::AM) type = F[L[li + 1]];
            while (li < nl && L[li] != mk::AM) ++li;
            if (li < nl) ++li;
            // The value.
            if (vi > nv) break;
            int64_t ve = vi;
            while (ve < nv && V[ve] != mk::AM) ++ve;
            const unsigned char* v = V + vi;
            int64_t vl = ve - vi;
            vi = ve + 1;
            // A value not ended by a mark is the last one; a mark at the very end still yields one
            // more, empty value.
            if (ve >= nv) values_left = false;
            unsigned char* field = rec + start - 1;
            if (type == 'R') {
                // Right-justified with leading zeros; a value that is too long keeps its first len
                // characters, so "12345" in three becomes "123".
                int64_t take = vl < len ? vl : len;
                std::memset(field, '0', (size_t)(len - take));
                std::memcpy(field + (len - take), v, (size_t)take);
            } else if (type == 'B' || type == 'X' || type == 'I') {
                std::memset(field, 0, (size_t)len);
                uint32_t num = 0;
                for (int64_t k = 0; k < vl; ++k) {
                    int d = type == 'X' ? hexval(v[k]) : (v[k] >= '0' && v[k] <= '9' ? v[k] - '0' : -1);
                    // Conversion stops at the first character that is not a digit of the base:
                    // "1A" reads as 26 for X but as 1 for B and I.
                    if (d < 0) break;
                    num = num * (type == 'X' ? 16 : 10) + (uint32_t)d;
                }
                unsigned char grp[4] = {0, 0, 0, (unsigned char)num};
                if (type == 'I') grp[0] = (unsigned char)num, grp[3] = 0;
                if (len >= 4)
                    std::memcpy(field + len - 4, grp, 4);
                else
                    std::memcpy(field, grp, (size_t)len);
            } else {
                // Text is left-justified over the blanks and cut at the field length.
                int64_t take = vl < len ? vl : len;
                std::memcpy(field, v, (size_t)take);
            }
        }
    }
    if (values != layout) sd_release(values);
    sd_release(layout);
}

}  // extern "C"
