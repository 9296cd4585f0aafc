// Conversion-code parser and the ICONV, OCONV and FMT dispatch.
#include "runtime/conv.h"
#include <cstdio>
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/strings.h"
#include "runtime/translate.h"
#include "runtime/value.h"

using rtl::tx;

// Turns a value and a conversion code into a result block: the entry points parse the code into a
// conv_t, whose kind selects the numeric, group or character routine. A code the parser refuses,
// whether malformed or simply not handled here, goes to by_monitor, which also sets the conversion
// status. The entry points take over their operands; value and code may be the same block, so the
// code is released separately only when the pointers differ. A conv_t holds an offset into the
// code rather than a copy of the mask, so a numeric mask needs its code block until formatting is
// done.
int _P_monitor_conv_status;

namespace {

unsigned char zero_status[4];

// The low four bits of the level select the context, so the index stays within 0 to 15.
inline void* gate_ctx() { return __CPid[__level & 15]; }

inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Calls the monitor's conversion processor (ICONV or OCONV) with a fresh result block of the value's
// length plus extra bytes (empty until the monitor fills it), and consumes the operands.
sdata_t* by_monitor(gate::code<gate::iconv_view> conversion, sdata_t* value, sdata_t* code, int extra) {
    // The sum is made in 64 bits, so a length near the int limit cannot wrap before check_len sees
    // it.
    int64_t room = (int64_t)value->l + extra;
    rtl::check_len(room);
    sdata_t* result = str_alloc((int)room, sd::TMP);
    result->l = 0;
    // The monitor gets the addresses of the pointers, so result may come back changed or null and
    // is examined again below.
    _P_monitor_conv_status = gate::call(gate_ctx(), conversion, &result, &value, &code);
    if (code != value) sd_release(code);
    sd_release(value);
    if (!result) return _str_null;
    // Marked TMP, the block can be reused in place by a later conversion; a static block keeps its
    // flags.
    if (!(result->f & sd::STATIC)) result->f = sd::TMP;
    if (result->l == 0 && !(result->f & sd::STATIC)) {
        str_free(&result);
        return _str_null;
    }
    return result;
}

// The value itself when TMP, else a TMP copy.
sdata_t* unconverted(sdata_t* value) { return rtl::own(value); }

// Parses the MC letters from k; returns the conversion number or 0 when not local.
int parse_mc(const unsigned char* t, int64_t n, int64_t k, int mode) {
    // Past the end this yields 0xFF, which matches none of the letters tested below, so looking
    // ahead needs no length check.
    auto at = [&](int64_t i) -> unsigned char { return i < n ? _chars_upr[t[i]] : 0xFF; };
    unsigned char c = at(k);
    if (k >= n || c < '/' || c > 'X') return 0;
    int num = 0;
    // end is where the recognised letters stop, and the last line requires the code to stop there
    // too: MCU is accepted, MCUX yields 0.
    int64_t end = k + 1;
    switch (c) {
        case 'A':
            if (at(k + 1) == 'N') num = 13, end = k + 2;
            else num = 1;
            break;
        case 'N':
            if (at(k + 1) == 'A') num = 13, end = k + 2;
            else num = 4;
            break;
        case 'D':
        case 'X':
            if (k + 2 != n) return 0;  // exactly one further byte of any value
            // The two directions mirror each other: D on output and X on input give 2, the
            // _P_conv_mcd_ route, while D on input and X on output give 9, the _P_xtd_ route.
            if (c == 'D') num = mode == conv_mode::ICONV ? 9 : 2;
            else num = mode == conv_mode::ICONV ? 2 : 9;
            return num;
        case 'L': num = 3; break;
        case 'P': num = 5; break;
        case 'S': num = 6; break;
        case 'T': num = 7; break;
        case 'U': num = 8; break;
        case '/':
            // The letters after the slash are tried longest first: /AN gives 12, /A gives 10 and
            // /N gives 11.
            if (at(k + 1) == 'A') {
                if (at(k + 2) == 'N') num = 12, end = k + 3;
                else num = 10, end = k + 2;
            } else if (at(k + 1) == 'N') {
                num = 11, end = k + 2;
            } else
                return 0;
            break;
        default:
            return 0;
    }
    return end == n ? num : 0;
}

}  // namespace

extern "C" {

int32_t __maxdyncnt = 0;
unsigned char* _P_pib_status3 = zero_status + 2;

// Returns 1 when c describes the whole code. On 0 the fields may be half filled, so callers must
// not use them. The precision matters only to a format mask with two digits.
int _P_parse_conv_(const char* code, int64_t n, int mode, conv_t* c, int precision) {
    const unsigned char* t = (const unsigned char*)code;
    auto at = [&](int64_t i) -> unsigned char { return i < n ? t[i] : 0xFF; };
    auto up = [&](int64_t i) -> unsigned char { return i < n ? _chars_upr[t[i]] : 0xFF; };
    c->kind = 1;
    c->just = 'L';
    c->sign = ' ';
    c->fill = ' ';
    c->scale = 0;
    c->decimals = -1;
    // -2 tells _P_conv_mrml_ that this is OCONV, where an empty value stays empty. That routine
    // adds the 2 back, so a single Z, counted here as -1, arrives as 1.
    c->zeros = mode == conv_mode::OCONV ? -2 : 0;
    c->commas = c->nosign = c->currency = 0;
    c->mask_off = n;
    c->fill_count = 0;
    c->skip = 0;
    c->delim = ' ';
    c->count = 0;
    c->mcnum = 0;
    bool io = mode != conv_mode::FMT;
    int64_t k = 0;
    if (io) {
        if (up(0) == 'G') {
            // Group: G skip delimiter count.
            c->kind = 2;
            // G1*2 gives skip 1, delimiter * and count 2. A code that ends before the delimiter
            // leaves count at 0, for which the group routine returns the null string.
            k = 1;
            int64_t v = 0;
            while (k < n && digit(t[k])) {
                // Growth stops once v reaches 0x7fffffff, so a long run of digits is consumed
                // without overflowing 64 bits.
                if (v < 0x7fffffff) v = v * 10 + (t[k] - '0');
                ++k;
            }
            c->skip = v;
            if (k < n) {
                if (t[k] > mk::TM) return 0;
                c->delim = t[k++];
                v = 0;
                while (k < n && digit(t[k])) {
                    if (v < 0x7fffffff) v = v * 10 + (t[k] - '0');
                    ++k;
                }
                c->count = v;
            }
            return k == n;
        }
        // ICONV and OCONV codes need the M; in a format mask it is optional and skipped when
        // present.
        if (up(0) != 'M') return 0;
        k = 1;
    } else if (up(0) == 'M') {
        k = 1;
    }
    unsigned char s = up(k);
    if (k < n && s == 'C') {
        c->kind = 3;
        c->mcnum = parse_mc(t, n, k + 1, mode);
        return c->mcnum != 0;
    }
    // ICONV and OCONV require one of R, L or D here, with D justifying right; a format mask may
    // omit the letter and is then left-justified.
    if (k < n && s == 'R') c->just = 'R', ++k;
    else if (k < n && s == 'L') c->just = 'L', ++k;
    else if (k < n && s == 'D') {
        if (!io) return 0;
        c->just = 'R', ++k;
    } else {
        if (io) return 0;
        c->just = 'L';
    }
    bool to_mask = false;
    // For ICONV and OCONV one digit sets both decimals and scale, and a second digit replaces the
    // scale: MR2 gives 2 and 2, MR24 gives 2 and 4.
    if (digit(at(k))) {
        int d = at(k) - '0';
        c->decimals = d;
        if (io) c->scale = d;
        ++k;
        if (digit(at(k))) {
            d = at(k) - '0';
            // In a format mask the second digit is reduced by the precision, taken without its
            // sign and capped at 15: R26 at precision 4 gives decimals 2 and scale 2. Widening
            // before the negation covers the lowest int.
            int64_t prec = precision < 0 ? -(int64_t)precision : precision;
            if (prec > 15) prec = 15;
            c->scale = io ? d : d - (int32_t)prec;
            ++k;
            // A third digit already belongs to the mask, so option letters are not looked for: in
            // MR2310 the mask begins at 10.
            if (digit(at(k))) to_mask = true;
        }
    }
    if (!to_mask) {
        bool any = false;
        // Options may come in any order, and of C, D, E and M the last one wins.
        for (;; ++k) {
            unsigned char o = up(k);
            if (k >= n) break;
            if (o == '$') c->currency = 1;
            else if (o == ',') c->commas = 1;
            else if (o == 'C' || o == 'D' || o == 'E' || o == 'M') c->sign = o;
            else if (o == 'N') c->nosign = 1;
            else if (o == 'Z') c->zeros += 1;
            else break;
            any = true;
        }
        // An option without digits implies whole numbers: the code "MR," turns 1234.6 into 1,235.
        if (any && c->decimals == -1) c->decimals = 0;
    }
    if (k < n) {
        c->mask_off = k;
        int64_t m = k;
        if (at(m) == '(') ++m;
        unsigned char f = at(m);
        if (m < n && (f == '%' || f == '*' || f == '#')) {
            c->fill = f == '%' ? '0' : f == '*' ? '*' : ' ';
            ++m;
            int64_t v = 0;
            bool dig = false;
            while (m < n && digit(t[m])) {
                if (v < 0x7fffffff) v = v * 10 + (t[m] - '0');
                ++m;
                dig = true;
            }
            // A mask of #10 gives 10 and a bare # gives 1, but the count goes back to 0 when more
            // mask follows, as in #3-#4.
            c->fill_count = dig ? v : 1;
            bool ends = m == n || (m + 1 == n && t[m] == ')');
            if (!ends) c->fill_count = 0;
        }
        if (io)
            for (int64_t i = k; i < n; ++i)
                if (t[i] >= mk::SVM && t[i] <= mk::AM) return 0;
    }
    return 1;
}

// The numbers are those parse_mc hands out; a number outside 1 to 13 returns the value untouched.
sdata_t* fmt_mc(sdata_t* value, conv_t* c) {
    switch (c->mcnum) {
        case 1: return _P_conv_mca_(value);
        case 2: return _P_conv_mcd_(value);
        case 3: return _P_conv_mcl_(value);
        case 4: return _P_conv_mcn_(value);
        case 5: return _P_conv_mcp_(value);
        case 6: return _P_conv_mcs_(value);
        case 7: return _P_conv_mct_(value);
        case 8: return _P_conv_mcu_(value);
        case 9: {
            double x = _P_xtd_(value);
            return _rs_(x);
        }
        case 10: return _P_conv_mcna_(value);
        case 11: return _P_conv_mcnn_(value);
        case 12: return _P_conv_mcnan_(value);
        case 13: return _P_conv_mcan_(value);
    }
    return value;
}

sdata_t* _P_oconv_(sdata_t* value, sdata_t* code) {
    // This test has to come before the first byte of the code is read.
    if (code->l == 0) {
        _P_err_num(13);
        if (code != value) sd_release(code);
        return unconverted(value);
    }
    unsigned char first = _chars_upr[tx(code)[0]];
    if (first == 'M' || first == 'G') {
        conv_t c;
        if (_P_parse_conv_(code->s, code->l, conv_mode::OCONV, &c, 0)) {
            // The code goes along because the mask is still read from it; _P_conv_mrml_ releases
            // both operands.
            if (c.kind == 1)
                return _P_conv_mrml_(value, code, c.just, c.decimals, c.scale, c.zeros, c.commas, c.nosign, c.sign,
                                     c.currency, c.mask_off);
            // Group and character conversions have all they need in c, so the code can be released
            // first.
            if (code != value) sd_release(code);
            if (c.kind == 2) return _P_conv_group_(value, c.skip, c.delim, c.count);
            return fmt_mc(value, &c);
        }
    } else if (first == 'U') {
        const unsigned char* t = tx(code);
        int64_t i = 1, n = code->l;
        while (i < n && t[i] == '0') ++i;
        // The scan ends at a zero byte or a mark, and leading zeros were passed over, so U1C and
        // U001C both match. The length test below also keeps the two reads inside the code.
        int64_t e = i;
        while (e < n && t[e] != 0 && t[e] < mk::SVM) ++e;
        if (e - i == 2 && _chars_upr[t[i]] == '1' && _chars_upr[t[i + 1]] == 'C') {
            if (code != value) sd_release(code);
            sd_release(value);
            char buf[16];
            int k = std::snprintf(buf, sizeof buf, "%d", (int)__maxdyncnt);
            return rtl::make(buf, k);
        }
    }
    return by_monitor(gate::OCONV, value, code, 15);
}

sdata_t* _P_iconv_(sdata_t* value, sdata_t* code) {
    if (code->l == 0) {
        _P_err_num(13);
        if (code != value) sd_release(code);
        return unconverted(value);
    }
    unsigned char first = _chars_upr[tx(code)[0]];
    if (first == 'M' || first == 'G') {
        conv_t c;
        if (_P_parse_conv_(code->s, code->l, conv_mode::ICONV, &c, 0)) {
            // Input conversion of a numeric code uses the scale alone; decimals, options and mask
            // have no effect, so the code is no longer needed.
            if (code != value) sd_release(code);
            if (c.kind == 1) return _P_conv_mrml_iconv_(value, c.scale);
            if (c.kind == 2) return _P_conv_group_(value, c.skip, c.delim, c.count);
            return fmt_mc(value, &c);
        }
    }
    return by_monitor(gate::ICONV, value, code, 15);
}

sdata_t* _P_fmt_(sdata_t* value, sdata_t* mask) {
    // Unlike in OCONV, an empty code is no error here.
    if (mask->l == 0) {
        if (mask != value) sd_release(mask);
        return unconverted(value);
    }
    // D has to be caught before the parser, which refuses it in this mode; the fallback below
    // would then put an M in front of it.
    if (_chars_upr[tx(mask)[0]] == 'D') return by_monitor(gate::OCONV, value, mask, 20);
    conv_t c;
    if (_P_parse_conv_(mask->s, mask->l, conv_mode::FMT, &c, _P_precision())) {
        if (c.kind == 1)
            return _P_conv_mrml_(value, mask, c.just, c.decimals, c.scale, c.zeros, c.commas, c.nosign, c.sign,
                                 c.currency, c.mask_off);
        if (c.kind == 3) {
            if (mask != value) sd_release(mask);
            return fmt_mc(value, &c);
        }
    }
    // A mask the parser refuses becomes an OCONV code by putting M in front: CZ is sent as MCZ.
    int64_t n = (int64_t)mask->l + 1;
    rtl::check_len(n);
    sdata_t* code = rtl::fresh(n);
    code->s[0] = 'M';
    std::memcpy(code->s + 1, mask->s, (size_t)mask->l);
    if (mask != value) sd_release(mask);
    code->f = sd::HELD;  // kept through the call, freed here afterwards
    sdata_t* hold = code;
    sdata_t* r = by_monitor(gate::OCONV, value, code, 15);
    hold->f = sd::TMP;
    str_free(&hold);
    return r;
}

sdata_t* _P_item_conv_(sdata_t* a, sdata_t* b, sdata_t* c) {
    sdata_t* result = nullptr;
    // The gate takes c before b. The operands may share blocks, so the releases below compare
    // pointers to release each block once.
    gate::item_conv(gate_ctx(), &result, &a, &c, &b);
    sd_release(a);
    if (b != a) sd_release(b);
    if (c != a && c != b) sd_release(c);
    return result ? result : _str_null;
}

int _P_date_(void) { return gate::date(gate_ctx()); }

int _P_time_(void) { return gate::time(gate_ctx()); }

// The image hands its text back as a variable's block: marked TMP, the store takes it over
// instead of copying it and losing the block.
sdata_t* _P_timedate_(void) {
    sdata_t* result = nullptr;
    gate::timedate(gate_ctx(), &result);
    if (!result) return _str_null;
    if (!(result->f & sd::STATIC)) result->f = sd::TMP;
    return result;
}

sdata_t* _P_conv_otime_(sdata_t* value, sdata_t* code) {
    const unsigned char* t = tx(value);
    int64_t n = value->l, i = 0;
    bool neg = false;
    if (i < n && t[i] == '-') neg = true, ++i;
    int64_t secs = 0;
    while (i < n && digit(t[i])) {
        // The cap keeps secs within 64 bits while further digits are still consumed. Reading ends
        // at the first non-digit, so a fraction is dropped.
        if (secs < 100000000000LL) secs = secs * 10 + (t[i] - '0');
        ++i;
    }
    // Hours are not reduced to a day: 90000 seconds give 25:00.
    int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
    const unsigned char* ct = tx(code);
    int64_t cl = code->l;
    auto cu = [&](int64_t k) -> unsigned char { return k < cl ? _chars_upr[ct[k]] : 0; };
    // An H as the third byte of the code selects the twelve-hour clock and moves the place of the
    // S to the fourth byte: 3725 with MTHS gives 01:02:05AM.
    bool twelve = cu(2) == 'H';
    unsigned char examined = twelve ? cu(3) : cu(2);
    const char* ampm = "";
    if (twelve) {
        // Midnight and noon both leave h at 0, which is shown as 12: 0 gives 12:00AM and 43200
        // gives 12:00PM.
        if (h < 12) ampm = "AM";
        else h -= 12, ampm = "PM";
        if (h == 0) h = 12;
    }
    char buf[64];
    int k = std::snprintf(buf, sizeof buf, "%s%02lld:%02lld", neg ? "-" : "", (long long)h, (long long)m);
    if (examined == 'S') k += std::snprintf(buf + k, sizeof buf - (size_t)k, ":%02lld", (long long)s);
    k += std::snprintf(buf + k, sizeof buf - (size_t)k, "%s", ampm);
    if (code != value) sd_release(code);
    sd_release(value);
    return rtl::make(buf, k);
}

}  // extern "C"
