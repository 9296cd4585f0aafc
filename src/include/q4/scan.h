// Record of a scanned number or list of numbers (filled by _P_prescan_ and _srx_).
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/sdata.h"

struct delim_val_t;   // value table entry of an array scan (element arithmetic)
struct delim_attr_t;  // attribute table entry of an array scan

struct scan_rec_t {
    int16_t sign;      // 1: the text begins with '+' or '-'
    int16_t neg;       // 1: it begins with '-'
    int32_t ndig;      // integer digits from the first significant one on
    int32_t nfrac;     // fraction digits, trailing zeros excluded
    int32_t nlead;     // zeros before the first significant integer digit
    int32_t dpos;      // offset of the decimal character (sign included); 0 when none
    int32_t len1;      // length of the first value of a list
    int32_t natt;      // attributes counted in a list
    int32_t nval;      // values counted in a list
    delim_val_t* vtab;   // filled only by ScanDelimeters
    delim_attr_t* atab;  // filled only by ScanDelimeters
    sdata_t* str;      // the string scanned
    int32_t state;     // scan_state below
    double value;      // the value strtod read, before truncation
};

namespace scan_state {
constexpr int32_t WHOLE = 0;     // whole number within 2^52 once scaled
constexpr int32_t LONG = -1;     // fraction digits, or beyond 2^52: the text is the value
constexpr int32_t LIST = -2;     // values separated by marks, first value whole
constexpr int32_t NOTNUM = 1;    // not a number
}  // namespace scan_state

static_assert(offsetof(scan_rec_t, sign) == 0 && offsetof(scan_rec_t, neg) == 2);
static_assert(offsetof(scan_rec_t, ndig) == 4 && offsetof(scan_rec_t, nfrac) == 8);
static_assert(offsetof(scan_rec_t, nlead) == 12 && offsetof(scan_rec_t, dpos) == 16);
static_assert(offsetof(scan_rec_t, len1) == 20 && offsetof(scan_rec_t, natt) == 24);
static_assert(offsetof(scan_rec_t, nval) == 28 && offsetof(scan_rec_t, vtab) == 32);
static_assert(offsetof(scan_rec_t, atab) == 40 && offsetof(scan_rec_t, str) == 48);
static_assert(offsetof(scan_rec_t, state) == 56 && offsetof(scan_rec_t, value) == 64);
static_assert(sizeof(scan_rec_t) == 72);
