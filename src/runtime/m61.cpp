// Fixed-point decimal arithmetic at p places: scale tables, fbump, exact wide multiply and divide.
#include "runtime/m61.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "runtime/level.h"
#include "runtime/longnum.h"
#include "runtime/value.h"

// Multiplies, divides and takes remainders of doubles as integers scaled by 10^p, cutting off
// whatever lies beyond p places. Each operand is scaled, nudged by fbump and split by dtoii into a
// sign and a 64-bit magnitude in two 32-bit words; the integer work is then done in 128 bits. A
// quotient below 2^53 returns through iitod and is scaled down, a larger one goes through a digit
// string in long_quotient. Word arrays hold the most significant word first.
typedef unsigned __int128 u128;

extern "C" {

const double _scale_up[16] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
const double _scale_down[16] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15};
const double _max_di_[10] = {4503599627370495.0, 450359962737049.0, 45035996273704.0, 4503599627370.0,
                             450359962737.0,     45035996273.0,     4503599627.0,     450359962.0,
                             45035996.0,         4503599.0};
const int32_t _s32[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Moves x one unit in the last place away from zero, so that a scaled value just under an integer
// survives the truncation in dtoii: 1.15 * 100 comes out as 114.99999999999999 and would be cut to
// 114, but becomes 115 here.
double fbump(double x) {
    if (x == 0 || !std::isfinite(x)) return x;
    int e;
    std::frexp(x, &e);  // x = m * 2^e, 0.5 <= |m| < 1: the binary exponent is e - 1
    double u = std::ldexp(1.0, e - 1 - 52);
    return x < 0 ? x - u : x + u;
}

// The return value carries the sign, and high and low only the truncated magnitude. NaN gives 0;
// 2^64 and above saturate, since converting them to uint64_t would be undefined.
int dtoii(uint32_t* high, uint32_t* low, double x) {
    double a = std::trunc(std::fabs(x));
    uint64_t v;
    if (!(a == a) || a <= 0)
        v = 0;
    else if (a >= 18446744073709551615.0)
        v = UINT64_MAX;
    else
        v = (uint64_t)a;
    *high = (uint32_t)(v >> 32);
    *low = (uint32_t)v;
    return x < 0 ? 1 : 0;
}

double iitod(uint32_t high, uint32_t low) { return (double)(((uint64_t)high << 32) | low); }

static void put128(uint32_t* res, u128 v) {
    res[0] = (uint32_t)(v >> 96);
    res[1] = (uint32_t)(v >> 64);
    res[2] = (uint32_t)(v >> 32);
    res[3] = (uint32_t)v;
}

// The high words are masked to 16 bits, so callers must first check that both operands are below
// 2^48.
void mul48x48(uint32_t* res, uint32_t ah, uint32_t al, uint32_t bh, uint32_t bl) {
    uint64_t a = ((uint64_t)(ah & 0xFFFF) << 32) | al, b = ((uint64_t)(bh & 0xFFFF) << 32) | bl;
    put128(res, (u128)a * b);
}

void mul64x64(uint32_t* res, uint32_t ah, uint32_t al, uint32_t bh, uint32_t bl) {
    uint64_t a = ((uint64_t)ah << 32) | al, b = ((uint64_t)bh << 32) | bl;
    put128(res, (u128)a * b);
}

int div128x64(uint32_t* res, uint32_t d3, uint32_t d2, uint32_t d1, uint32_t d0, uint32_t vh, uint32_t vl) {
    uint64_t v = ((uint64_t)vh << 32) | vl;
    uint64_t hi = ((uint64_t)d3 << 32) | d2;
    if (v == 0 || hi >= v) return -1;  // the quotient would need more than 64 bits
    u128 n = ((u128)hi << 64) | (((uint64_t)d1 << 32) | d0);
    uint64_t q = (uint64_t)(n / v), r = (uint64_t)(n % v);
    res[0] = (uint32_t)(q >> 32);
    res[1] = (uint32_t)q;
    res[2] = (uint32_t)(r >> 32);
    res[3] = (uint32_t)r;
    return 0;
}

int div96x48(uint32_t* res, uint32_t d2, uint32_t d1, uint32_t d0, uint32_t vh, uint32_t vl) {
    uint64_t v = ((uint64_t)(vh & 0xFFFF) << 32) | vl;
    u128 n = ((u128)(d2 & 0xFFFF) << 64) | (((uint64_t)d1 << 32) | d0);
    // Holds the quotient below 2^48, a tighter limit than the 64 bits res could take.
    if (v == 0 || (n >> 48) >= v) return -1;
    uint64_t q = (uint64_t)(n / v), r = (uint64_t)(n % v);
    res[0] = (uint32_t)(q >> 32);
    res[1] = (uint32_t)q;
    res[2] = (uint32_t)(r >> 32);
    res[3] = (uint32_t)r;
    return 0;
}

}  // extern "C"

namespace {

// _s32 has ten entries, so p must be held to 0..9 before it is used as an index.
inline int pidx(int p) { return p < 0 ? 0 : (p > 9 ? 9 : p); }

// The value q / 10^p, negated when neg, for a quotient too wide for the double path: written as
// a digit string and read as a long number, so the double is the nearest one to the exact result.
double long_quotient(u128 q, int p, bool neg) {
    char buf[64];
    int n = 0;
    do {
        buf[n++] = (char)('0' + (int)(q % 10));
        q /= 10;
    } while (q);
    sdata_t* s = str_alloc(n + 2, sd::TMP);
    for (int i = 0; i < n; ++i) s->s[1 + i] = buf[n - 1 - i];
    double r;
    _P_remove_lead0_add_sign_(&r, s, 1, n, neg ? 1 : 0, p, p);
    str_free(&s);
    return r;
}

u128 get128(const uint32_t* w) {
    return ((u128)w[0] << 96) | ((u128)w[1] << 64) | ((u128)w[2] << 32) | w[3];
}

}  // namespace

extern "C" {

double _P_mul_(int p, double a, double b) {
    p = pidx(p);
    // Both operands carry a factor of 10^p, so the product carries it twice and one division by
    // 10^p restores the scale. At p = 2, 1.15 * 3 is 115 * 300 = 34500, then 345, then 3.45.
    double A = fbump(_scale_up[p] * a), B = fbump(_scale_up[p] * b);
    uint32_t ah, al, bh, bl;
    int na = dtoii(&ah, &al, A), nb = dtoii(&bh, &bl, B);
    uint32_t prod[4], res[4] = {0, 0, 0, 0};
    if (ah < 0x10000 && bh < 0x10000)
        mul48x48(prod, ah, al, bh, bl);
    else
        mul64x64(prod, ah, al, bh, bl);
    bool neg = (na ^ nb) != 0;
    // A high word of 2^21 or more means a quotient of at least 2^53, where a double no longer
    // holds every integer.
    if (div128x64(res, prod[0], prod[1], prod[2], prod[3], 0, (uint32_t)_s32[p]) != 0 || res[0] >= (1u << 21))
        return long_quotient(get128(prod) / (uint32_t)_s32[p], p, neg);
    double q = iitod(res[0], res[1]);
    if (neg) q = -q;
    return q / _scale_up[p];
}

double _P_div_(int p, double a, double b) {
    p = pidx(p);
    double A = fbump(_scale_up[p] * a), B = fbump(_scale_up[p] * b);
    uint32_t ah, al, bh, bl;
    int na = dtoii(&ah, &al, A), nb = dtoii(&bh, &bl, B);
    // The test is on the scaled divisor, so 0.001 at p = 2 counts as zero.
    if (bh == 0 && bl == 0) {
        _P_err_num(24);
        return 0;
    }
    // Scaling the dividend a second time keeps p places in the quotient: at p = 4, 1 / 3 is 10000
    // * 10000 / 30000 = 3333, giving 0.3333.
    uint32_t prod[4], res[4] = {0, 0, 0, 0};
    if (ah < 0x10000)
        mul48x48(prod, ah, al, 0, (uint32_t)_s32[p]);
    else
        mul64x64(prod, ah, al, 0, (uint32_t)_s32[p]);
    bool neg = (na ^ nb) != 0;
    if (div128x64(res, prod[0], prod[1], prod[2], prod[3], bh, bl) != 0 || res[0] >= (1u << 21))
        return long_quotient(get128(prod) / (((uint64_t)bh << 32) | bl), p, neg);
    double q = iitod(res[0], res[1]);
    if (neg) q = -q;
    return q / _scale_up[p];
}

double _P_mod_(int p, double a, double b) {
    p = pidx(p);
    uint32_t dh, dl, ah, al;
    dtoii(&dh, &dl, fbump(_scale_up[p] * b));
    if (dh == 0 && dl == 0) {
        _P_err_num(24);
        return 0;
    }
    int na = dtoii(&ah, &al, fbump(_scale_up[p] * a));
    uint32_t res[4] = {0, 0, 0, 0};
    // The dividend's upper half is 0 and the divisor is not, so the quotient fits and the status
    // needs no test. At p = 2, -5.5 mod 2 leaves 550 % 200 = 150, and the dividend's sign makes it
    // -1.5.
    div128x64(res, 0, 0, ah, al, dh, dl);
    double r = iitod(res[2], res[3]);
    if (na) r = -r;
    return r / _scale_up[p];
}

}  // extern "C"
