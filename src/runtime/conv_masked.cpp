// Masked decimal conversions MR, ML and MD, their input form, and the format-mask filler. The value
// is worked on as text, byte by byte, so any number of digits stays exact.
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/conv.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/strings.h"
#include "runtime/value.h"

using rtl::tx;

namespace {

// Formats and reads decimal numbers as text. Output conversion collects its result in an obuf in a
// fixed order: prefix, digits shifted by the scale, rounding, zero suppression, thousands
// separators, then suffix; a mask in the code finally sends the text through _P_justify_. Input
// conversion goes the other way, dropping separators and moving the decimal point right by the
// scale to give a whole number. Both take their separators from _P_nls, and both must release the
// obuf themselves, since it has no destructor.
inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// An output buffer on the stack for the common sizes, on the heap for long values.
struct obuf {
    unsigned char stack[256];
    unsigned char* p;
    int64_t cap;
    int64_t n;
    // need must cover the largest n the caller will reach, insertions included, because put and
    // insert do not check the capacity.
    explicit obuf(int64_t need) : p(stack), cap((int64_t)sizeof stack), n(0) {
        if (need > cap) {
            p = (unsigned char*)_P_mem_alloc((size_t)need);
            cap = need;
        }
    }
    void put(unsigned char c) { p[n++] = c; }
    void insert(int64_t at, unsigned char c) {
        std::memmove(p + at + 1, p + at, (size_t)(n - at));
        p[at] = c;
        ++n;
    }
    void erase(int64_t at, int64_t cnt) {
        std::memmove(p + at, p + at + cnt, (size_t)(n - at - cnt));
        n -= cnt;
    }
    void release() {
        if (p != stack) _P_mem_free(p);
    }
};

// Adds 1 to the last written digit with carry; a carry reaching a non-digit (or the start) inserts
// a '1' just after it.
void carry_up(obuf& o, unsigned char D) {
    // Rounding 9.99 up turns its digits into 0.00 and then inserts a 1 in front, giving 10.00; in
    // -9.9 the 1 lands after the minus, giving -10.0.
    int64_t i = o.n - 1;
    for (; i >= 0; --i) {
        unsigned char c = o.p[i];
        if (c == D) continue;
        if (c == '9') {
            o.p[i] = '0';
            continue;
        }
        if (digit(c)) {
            o.p[i] = (unsigned char)(c + 1);
            return;
        }
        break;
    }
    o.insert(i + 1, '1');
}

constexpr const char* kMaskTooWide = "B900";

void show_b900() {
    if (_P_conv_in_gate) {
        _P_conv_held_msg = kMaskTooWide;
        return;
    }
    sdata_t* m = _cs_(kMaskTooWide);
    // The gate gets the address of m, so m is tested again before it is released.
    gate::msg_output(__CPid[__level & 15], &m);
    if (m) sd_release(m);
}

}  // namespace

extern "C" {

int _P_conv_in_gate = 0;
const char* _P_conv_held_msg = nullptr;

sdata_t* _P_conv_mrml_(sdata_t* value, sdata_t* code, int just, int decimals, int scale, int zeros, int commas,
                       int nosign, int sign, int currency, int64_t mask_off) {
    // Negative zeros marks a call from OCONV. FMT goes on with an empty value, which at two
    // decimals becomes 0.00.
    if (zeros < 0) {
        if (value->l == 0) {
            if (code != value) sd_release(code);
            sd_release(value);
            return _str_null;
        }
        zeros += 2;
    }
    const unsigned char D = _P_nls[2], Tsep = _P_nls[1], C = _P_nls[0];
    const unsigned char* v = tx(value);
    int64_t vl = value->l;
    bool neg = false;
    // The minus is taken off here, so the digit steps see an unsigned number and rounding moves
    // away from zero for both signs.
    if (vl > 0 && v[0] == '-') neg = true, ++v, --vl;
    int64_t sc = scale, dec = decimals;
    // Room: prefix 2, the integer part (scaled up at most by a negative scale), the fraction,
    // a carry digit, commas, suffix 2.
    int64_t ints = vl + (sc < 0 ? -sc : 0) + 2;
    int64_t need = 2 + ints + (dec > 0 ? dec + 1 : 0) + 1 + ints / 3 + 1 + 2 + vl;
    obuf o(need);
    if (currency) o.put(C);
    if (!nosign) {
        if (sign == ' ' && neg) o.put('-');
        else if (sign == 'E') o.put(neg ? '<' : ' ');
    }
    // Without a decimals digit the value's text is copied as it stands, neither scaled nor
    // rounded.
    if (dec < 0) {
        std::memcpy(o.p + o.n, v, (size_t)vl);
        o.n += vl;
    } else {
        int64_t intlen = 0;
        while (intlen < vl && v[intlen] != D) ++intlen;
        // The number of digits that belong before the decimal point after scaling: 12345 at scale
        // 2 gives 3, hence 123.45. With a negative scale the loop pads with zeros, so 1.5 at scale
        // -2 becomes 150.
        int64_t intcount = intlen - sc;
        int64_t idx = 0;
        bool dskip = false;
        int64_t before = o.n;
        for (int64_t k = intcount; k > 0;) {
            if (idx < vl) {
                unsigned char c = v[idx++];
                if (c == D && !dskip) {
                    dskip = true;
                    continue;
                }
                o.put(c);
            } else
                o.put('0');
            --k;
        }
        if (o.n == before) o.put('0');
        if (dec > 0) o.put(D);
        // A scale beyond the integer digits needs zeros after the point first: 5 at scale 2 with
        // two decimals becomes 0.05.
        while (intcount < 0 && dec != 0) {
            o.put('0');
            ++intcount;
            --dec;
        }
        // Still negative means the decimals ran out before the value's first digit was due, so
        // that digit must not decide the rounding: 5 at scale 3 with one decimal gives 0.0.
        bool no_round = intcount < 0;
        while (dec != 0) {
            if (idx >= vl)
                o.put('0');
            else {
                unsigned char c = v[idx++];
                if (c == D && !dskip) {
                    dskip = true;
                    continue;
                }
                o.put(c);
            }
            --dec;
        }
        if (!no_round && idx < vl) {
            unsigned char d = v[idx];
            // With no decimals the next unread byte can be the decimal separator itself, so the
            // digit after it decides: 1.5 becomes 2.
            if (d == D) d = idx + 1 < vl ? v[idx + 1] : 0;
            if (digit(d) && d > '4') carry_up(o, D);
        }
    }
    if (zeros != 0) {
        // Currency and sign are stepped over so that zeros are removed behind them: 0.50 becomes
        // .50.
        int64_t i = 0;
        if (currency && i < o.n && o.p[i] == C) ++i;
        if (sign == 'E' && !nosign) {
            if (i < o.n && (o.p[i] == ' ' || o.p[i] == '<')) ++i;
        } else if (i < o.n && o.p[i] == '-')
            ++i;
        int64_t z = i;
        while (z < o.n && o.p[z] == '0') ++z;
        o.erase(i, z - i);
        // When nothing but a separator and zeros remains, the result becomes empty, prefix
        // included, and clearing sign stops a suffix from being added.
        bool zero = true;
        int64_t j = i;
        if (j < o.n) {
            if (o.p[j] != D) zero = false;
            for (++j; zero && j < o.n; ++j)
                if (o.p[j] != '0') zero = false;
        }
        if (zero) {
            o.n = 0;
            sign = ' ';
        }
    }
    if (commas) {
        // a is the start of the digits and e the end of the integer part. For 1234567 separators
        // go in at 4 and then 1, giving 1,234,567; i > a prevents one before the first digit.
        int64_t a = 0;
        while (a < o.n && !digit(o.p[a]) && o.p[a] != D) ++a;
        int64_t e = a;
        while (e < o.n && o.p[e] != D) ++e;
        // Insert from the right so the offsets to the left stay valid.
        for (int64_t i = e - 3; i > a; i -= 3) o.insert(i, Tsep);
    }
    // The side without a visible mark gets blanks of the same width, so both signs take equal
    // room.
    switch (sign) {
        case 'C':
            if (neg) o.put('C'), o.put('R');
            else o.put(' '), o.put(' ');
            break;
        case 'D':
            if (neg) o.put(' '), o.put(' ');
            else o.put('D'), o.put('B');
            break;
        case 'E': o.put(neg ? '>' : ' '); break;
        case 'M': o.put(neg ? '-' : ' '); break;
    }
    sdata_t* r;
    if (o.n == 1 && o.p[0] == C) o.n = 0;
    r = rtl::make(o.p, o.n);
    o.release();
    // mask_off equals the code's length when there is no mask, and the text is then already the
    // result.
    if (mask_off < code->l) {
        r = _P_justify_(r, just, code, mask_off);  // gives back the code, the value too when it is the code
        if (r->l == 1 && (unsigned char)r->s[0] == C) {
            str_free(&r);
            r = _str_null;
        }
        if (code != value) sd_release(value);
    } else {
        if (code != value) sd_release(code);
        sd_release(value);
    }
    return r;
}

sdata_t* _P_justify_(sdata_t* value, int just, sdata_t* code, int64_t mask_off) {
    const unsigned char* t = tx(code);
    int64_t n = code->l, k = mask_off;
    int64_t end = n;
    // A closing parenthesis is dropped only when the mask also opened with one; otherwise it is a
    // literal.
    if (k < n && t[k] == '(') {
        ++k;
        if (n > k && t[n - 1] == ')') end = n - 1;
    }
    // A mask that starts with a mark formats nothing, and the value is handed back.
    if (k < end && t[k] >= mk::SVM) {
        if (code != value) sd_release(code);
        return rtl::own(value);
    }
    // Items: one byte and a count each; never more items than mask bytes.
    struct item {
        unsigned char b;
        int64_t cnt;
    };
    // At least one item is reserved, so the size is not zero even for an empty mask.
    int64_t room = end - k > 0 ? end - k : 1;
    item local[64];
    item* items = room <= 64 ? local : (item*)_P_mem_alloc((size_t)room * sizeof(item));
    int64_t ni = 0, width = 0;
    bool too_wide = false;
    while (k < end && t[k] < mk::SVM) {
        unsigned char b = t[k++];
        // A byte without digits counts once: #10 is one item of ten places, while ### is three
        // items of one. A literal with a count is repeated, so -3 gives three hyphens.
        int64_t cnt = 1;
        if (k < end && digit(t[k])) {
            cnt = 0;
            while (k < end && digit(t[k])) {
                // The count stops growing once it passes the maximum width, so neither it nor the
                // running width can overflow before the check below.
                if (cnt <= MASK_MAX_WIDTH) cnt = cnt * 10 + (t[k] - '0');
                ++k;
            }
        }
        items[ni++] = {b, cnt};
        width += cnt;
        if (width > MASK_MAX_WIDTH) {
            too_wide = true;
            break;
        }
    }
    if (too_wide) {
        if (items != local) _P_mem_free(items);
        show_b900();
        if (code != value) sd_release(code);
        sd_release(value);
        return _str_null;
    }
    sdata_t* r = rtl::fresh(width);
    unsigned char* w = tx(r);
    const unsigned char* v = tx(value);
    int64_t vl = value->l;
    if (just == 'R') {
        // Filling from the right makes 123456789 with ###-##-#### into 123-45-6789. Value bytes
        // that do not fit are lost on the left.
        int64_t pos = width;  // fills w[pos-1] downwards
        int64_t vi = vl;      // value bytes v[0..vi) remain
        bool vneg = vl > 0 && v[0] == '-';
        for (int64_t it = ni - 1; it >= 0; --it) {
            unsigned char b = items[it].b;
            int64_t cnt = items[it].cnt;
            // Zero fill must not come before the minus, so the item's leftmost place is kept for
            // it: -5 in %4 gives -005. Setting vi to 0 then leaves items further left with fill
            // only.
            if (b == '%' && vneg && vi > 0) {
                for (int64_t j = cnt; j >= 1; --j) {
                    unsigned char c;
                    if (j >= 2 && vi > 1) c = v[--vi];
                    else if (j >= 2) c = '0';
                    else {
                        c = '-';
                        vi = 0;
                    }
                    w[--pos] = c;
                }
                continue;
            }
            for (int64_t j = 0; j < cnt; ++j) {
                unsigned char c;
                if (b == '#') c = vi > 0 ? v[--vi] : ' ';
                else if (b == '*') c = vi > 0 ? v[--vi] : '*';
                else if (b == '%') c = vi > 0 ? v[--vi] : '0';
                else c = b;
                w[--pos] = c;
            }
        }
    } else {
        // Here surplus value bytes are lost on the right: abcdef in #3 gives abc, where right
        // justification gives def.
        int64_t pos = 0, vi = 0;
        for (int64_t it = 0; it < ni; ++it) {
            unsigned char b = items[it].b;
            for (int64_t j = 0; j < items[it].cnt; ++j) {
                unsigned char c;
                if (b == '#') c = vi < vl ? v[vi++] : ' ';
                else if (b == '*') c = vi < vl ? v[vi++] : '*';
                else if (b == '%') c = vi < vl ? v[vi++] : '0';
                else c = b;
                w[pos++] = c;
            }
        }
    }
    if (items != local) _P_mem_free(items);
    if (code != value) sd_release(code);
    sd_release(value);
    return r;
}

sdata_t* _P_conv_mrml_iconv_(sdata_t* value, int scale) {
    int64_t vl = value->l;
    if (vl == 0) {
        sd_release(value);
        return _str_null;
    }
    const unsigned char D = _P_nls[2], Tsep = _P_nls[1];
    const unsigned char* v = tx(value);
    // A negative scale counts as 0, so the value is not shortened.
    int64_t sc = scale < 0 ? 0 : scale;
    obuf o(vl + sc + 3);
    int64_t i = 0;
    if (v[0] == '-') o.put('-'), ++i;
    // The place just after any minus, where a rounding carry out of the top digit is inserted.
    int64_t first_digit = o.n;
    while (i < vl && v[i] == '0') ++i;
    // Counts digits written so far; while it is 0, zeros are held back so that the result has no
    // leading zeros.
    int64_t digits = 0;
    while (i < vl && v[i] != D) {
        unsigned char c = v[i];
        if (digit(c)) o.put(c), ++digits;
        else if (c != Tsep) {
            o.release();
            return rtl::own(value);
        }
        ++i;
    }
    // With no integer digits, zeros after the point use up scale without being written: 0.05 at
    // scale 2 gives 5.
    if (digits == 0 && i < vl && v[i] == D) {
        ++i;
        while (sc != 0 && i < vl && v[i] == '0') ++i, --sc;
    } else if (i < vl && v[i] == D)
        ++i;
    bool ended = false;
    // Each round moves the point one place right, writing a zero once the digits run out: 12 at
    // scale 2 gives 1200. A non-digit ends the fraction, and the places left are padded likewise.
    for (; sc != 0; --sc) {
        if (ended || i >= vl) {
            if (digits > 0) o.put('0'), ++digits;
            continue;
        }
        unsigned char c = v[i];
        if (digit(c)) {
            if (digits > 0 || c != '0') o.put(c), ++digits;
            ++i;
        } else {
            ended = true;
            if (digits > 0) o.put('0'), ++digits;
        }
    }
    if (digits == 0) o.put('0'), ++digits;
    // The first digit beyond the scale decides the rounding: 1.239 at scale 2 gives 124. When the
    // carry runs through all digits a 1 goes in front, so 9.99 at scale 1 gives 100.
    if (!ended && i < vl && digit(v[i]) && v[i] > '4') {
        int64_t j = o.n - 1;
        for (; j >= first_digit; --j) {
            if (o.p[j] == '9') {
                o.p[j] = '0';
                continue;
            }
            o.p[j] = (unsigned char)(o.p[j] + 1);
            break;
        }
        if (j < first_digit) o.insert(first_digit, '1');
    }
    sdata_t* r = rtl::make(o.p, o.n);
    o.release();
    sd_release(value);
    return r;
}

}  // extern "C"
