// Fixed-point decimal arithmetic of the M61 mode: the scale tables, fbump, and the exact
// 64/128-bit multiply, divide and remainder at p decimals.
#pragma once
#include <cstdint>

extern "C" {

extern const double _scale_up[16];    // 10^k
extern const double _scale_down[16];  // 10^-k
extern const double _max_di_[10];     // floor((2^52 - 1) / 10^k)
extern const int32_t _s32[10];        // 10^k

double fbump(double x);
int dtoii(uint32_t* high, uint32_t* low, double x);
double iitod(uint32_t high, uint32_t low);
void mul48x48(uint32_t* res, uint32_t ah, uint32_t al, uint32_t bh, uint32_t bl);
void mul64x64(uint32_t* res, uint32_t ah, uint32_t al, uint32_t bh, uint32_t bl);
// res[0..1] quotient, res[2..3] remainder. Returns 0, or -1 when the quotient would not fit in
// 64 bits (the dividend's upper 64 bits are not below the divisor); res is then left untouched.
int div128x64(uint32_t* res, uint32_t d3, uint32_t d2, uint32_t d1, uint32_t d0, uint32_t vh, uint32_t vl);
// 96-bit dividend (16-bit high word) by a 48-bit divisor: res[0..1] quotient, res[2..3] remainder.
int div96x48(uint32_t* res, uint32_t d2, uint32_t d1, uint32_t d0, uint32_t vh, uint32_t vl);

double _P_mul_(int p, double a, double b);
double _P_div_(int p, double a, double b);
double _P_mod_(int p, double a, double b);

}  // extern "C"

constexpr double Q4_TWO52 = 4503599627370496.0;
