// SORT, SOUNDEX, random numbers, the mathematical functions, INT and MINIMUM/MAXIMUM/SUM.
#include "runtime/mathfn.h"
#include <cmath>
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/strings.h"
#include "runtime/value.h"

using rtl::tx;

namespace {

// Sorts, codes and computes on runtime strings and numbers. The two sorts and the second SOUNDEX
// form prepare a result block and leave the work to gate calls; the rest is computed here.
// Sorting, SOUNDEX and the minimum, maximum and sum release their string operands after the last
// use, so callers must not use them again. Logarithms and powers outside their domain raise an
// error number and give 0. Random numbers share one generator state, lsfr, kept between calls.
inline void* gate_ctx() { return __CPid[__level & 15]; }

inline int64_t casing_flag() {
    level_state_t* ls = _P_ls();
    return ls ? ls->casing : 0;
}

// A result block with the array's capacity and length 0.
sdata_t* sort_block(sdata_t* array) {
    int cap = array->b > array->l ? array->b : array->l;
    sdata_t* r = str_alloc(cap, sd::TMP);
    r->l = 0;
    return r;
}

// The gate receives the block's address, so the pointer may come back changed or null. STATIC
// strings keep their flags and are not freed; any other empty block is freed in favour of
// _str_null.
sdata_t* as_tmp_result(sdata_t* r) {
    if (!r) return _str_null;
    if (!(r->f & sd::STATIC)) r->f = sd::TMP;
    if (r->l == 0 && !(r->f & sd::STATIC)) {
        str_free(&r);
        return _str_null;
    }
    return r;
}

}  // namespace

extern "C" {

// While this is 0, random feeds back only zero bits and returns 0 each time, so a nonzero seed
// must come first.
uint32_t lsfr = 0;
const char sndx1[27] = "01230120022455012623010202";
const double _trigc = 0.017453292519943295;

sdata_t* _P_sort_(sdata_t* array) {
    if (array->l == 0) {
        sd_release(array);
        return _str_null;
    }
    sdata_t* r = sort_block(array);
    gate::sort(gate_ctx(), &r, &array, casing_flag());
    sd_release(array);
    return as_tmp_result(r);
}

sdata_t* _P_sortx_(sdata_t* array, int a, int b, sdata_t* t) {
    if (array->l == 0) {
        if (t != array) sd_release(t);
        sd_release(array);
        return _str_null;
    }
    sdata_t* r = sort_block(array);
    // Strings go to the gate as the addresses of their pointers, like every string operand.
    gate::sortx(gate_ctx(), &array, a, b, &t, &r, casing_flag());
    if (t != array) sd_release(t);
    sd_release(array);
    return as_tmp_result(r);
}

sdata_t* _P_soundex_(sdata_t* s, int type) { return type == 0 ? _P_soundex1_(s) : _P_soundex2_(s, type); }

sdata_t* _P_soundex1_(sdata_t* s) {
    if (s->l == 0) {
        sd_release(s);
        return _str_null;
    }
    const unsigned char* t = tx(s);
    char out[4] = {(char)_chars_upr[t[0]], '0', '0', '0'};
    int nd = 0;
    unsigned char prev = _chars_upr[t[0]];
    for (int64_t i = 1; i < s->l && nd < 3; ++i) {
        unsigned char c = t[i];
        if (!(_chars_classes[c] & 0x06)) break;
        unsigned char u = _chars_upr[c];
        // Compares letters, not digits: a doubled letter counts once, but different neighbours
        // with the same digit both count, so Jack gives J220. The A to Z test keeps the index
        // inside sndx1.
        if (u != prev && u >= 'A' && u <= 'Z') {
            char d = sndx1[u - 'A'];
            if (d != '0') out[1 + nd++] = d;
        }
        prev = u;
    }
    sd_release(s);
    return rtl::make(out, 4);
}

sdata_t* _P_soundex2_(sdata_t* s, int type) {
    if (s->l == 0) {
        sd_release(s);
        return _str_null;
    }
    sdata_t* r = str_alloc(s->l, sd::TMP);
    gate::soundex(gate_ctx(), &s, type, &r);
    sd_release(s);
    if (!r) return _str_null;
    if (!(r->f & sd::STATIC)) r->f = sd::TMP;
    return r;
}

void srandom_ma(uint32_t seed) { lsfr = seed; }

long random(void) noexcept {
    uint32_t s = lsfr;
    // After 31 rounds only one old bit is left, the former bit 31 now at bit 0. The mask below
    // then limits the result to 0..2147483647.
    for (int i = 0; i < 31; ++i) {
        uint32_t bit = ((s >> 31) ^ (s >> 6) ^ (s >> 4) ^ (s >> 2) ^ (s >> 1) ^ s) & 1u;
        s = (s >> 1) | (bit << 31);
    }
    lsfr = s;
    return (long)(s & 0x7fffffffu);
}

int _P_rnd_(double n) {
    double a = std::fabs(n);
    int64_t m;
    // Capping NaN and large limits keeps the cast defined and the result within int. The sign is
    // dropped, so -5.9 gives 0 to 4; a limit below 1 gives 0 without advancing the generator.
    if (std::isnan(a) || a >= 2147483648.0) m = 2147483647;
    else m = (int64_t)a;
    if (m == 0) return 0;
    return (int)(random() % m);
}

double _P_sin_(double x) { return std::sin(x * _trigc); }
double _P_cos_(double x) { return std::cos(x * _trigc); }

double _P_tan_(double x) {
    // fmod is exact, so 450 reduces to exactly 90 and meets the test below, which the rounded
    // radian value could not do.
    double r = std::fmod(x, 360.0);
    if (r == 90.0 || r == 270.0) return 0;
    return std::tan(r * _trigc);
}

double _P_exp_(double x) { return std::exp(x); }

double _P_ln_(double x) {
    if (!(x > 0)) {
        _P_err_num(67);
        return 0;
    }
    return std::log(x);
}

double _P_pwr_(double base, double power) {
    if (base == 0 && power == 0) return 1;
    // std::pow would return infinity here, and NaN for the fractional power of a negative base
    // below.
    if (base == 0 && power < 0) {
        _P_err_num(65);
        return 0;
    }
    if (base < 0 && power != std::trunc(power)) {
        _P_err_num(65);
        return 0;
    }
    return std::pow(base, power);
}

double _P_int_(scan_rec_t* in, scan_rec_t* out, double x) {
    double r = std::trunc(x);
    // Without a LONG string, out is left untouched and the returned double is the whole answer.
    if (!in || in->state != scan_state::LONG || !in->str) return r;
    sdata_t* ds = in->str;
    const unsigned char* t = tx(ds);
    int64_t n = 0;
    unsigned char deci = _P_deci_char();
    while (n < ds->l && t[n] != deci && t[n] != (unsigned char)_udeci) ++n;
    sdata_t* cut = rtl::make(t, n);
    // The magnitude of the integral part: its digits without sign and leading zeros.
    int64_t k = 0;
    if (k < n && (t[k] == '-' || t[k] == '+')) ++k;
    while (k < n && t[k] == '0') ++k;
    int64_t digits = n - k;
    // 2^52 has 16 digits, so a longer magnitude is big and one of equal length can be compared as
    // text: 4503599627370495 becomes WHOLE, 4503599627370496 stays LONG.
    bool big = digits > 16 || (digits == 16 && std::memcmp(t + k, "4503599627370496", 16) >= 0);
    if (out) {
        out->str = cut;
        out->state = big ? scan_state::LONG : scan_state::WHOLE;
    } else
        sd_release(cut);
    // Comes after the digit test because t points into ds; clearing in->str keeps the record from
    // holding a freed string.
    if (ds->f == sd::TMP) str_free(&ds);
    in->str = nullptr;
    return r;
}

double _P_minmax_(int kind, sdata_t* s) {
    double result = 0;
    bool any = false;
    const unsigned char* t = tx(s);
    int64_t n = s->l, i = 0;
    while (i < n) {
        int64_t e = i;
        while (e < n && t[e] < mk::SVM) ++e;
        if (e > i) {
            double v;
            if (_srn_(rtl::make(t + i, e - i), &v)) {
                // The first number seeds a maximum (kind 1) or minimum (kind 2), so -5 and -3 give
                // a maximum of -3 and not 0; for other kinds the sum starts from 0. Elements that
                // _srn_ turns down are skipped.
                if (!any) result = kind == 1 || kind == 2 ? v : 0;
                if (kind == 1) {
                    if (v > result) result = v;
                } else if (kind == 2) {
                    if (v < result) result = v;
                } else
                    result += v;
                any = true;
            }
        }
        i = e + 1;
    }
    sd_release(s);
    return any ? result : 0;
}

}  // extern "C"
