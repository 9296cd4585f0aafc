// The account's catalog of BASIC programs: how a cataloged object module is stored, so that the
// image's loader (routines/load.cpp) finds it by name and the CATALOG verb (tcl_catalog.cpp) and a client
// can write it.
//
// A cataloged program is an item of the account's master dictionary whose id is the program's name:
//   attribute 1  "PC" (a cataloged program; the loader and CATALOG leave any other item alone)
//   attribute 2  the module's stamp: a decimal number that changes when the module does, so that the
//                program cache loads a module cataloged again instead of sharing the old image
//   attribute 3  the object module (as tools/vobjasm writes it) in hexadecimal, two upper-case digits
//                a byte: hashed-file texts hold no 0xFF, so the binary module is never stored raw.
// The loader refuses an item of another form, one whose hexadecimal text is damaged and an empty
// module; verification of the module itself is the interpreter's, at the program's first entry.
// Pure functions over caller buffers: no allocation, nothing that can jump.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/sdata.h"

namespace catalog {

constexpr char kMark[] = "PC";
constexpr size_t kMarkLen = 2;
constexpr size_t kStampDigits = 10;               // a 32-bit stamp in decimal
constexpr size_t kNameMax = 55;                   // program names the cache key can hold whole

// The stamp of a module: FNV-1a of its bytes.
inline uint32_t stamp_of(const uint8_t* m, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ m[i]) * 16777619u;
    return h;
}

// Bytes of the item text of a module of n bytes.
inline size_t item_size(size_t n) { return kMarkLen + 1 + kStampDigits + 1 + 2 * n; }

// Writes the item text of the module into out (item_size(n) bytes); its length.
inline size_t encode(const uint8_t* m, size_t n, uint8_t* out) {
    static const char hex[] = "0123456789ABCDEF";
    size_t k = 0;
    for (size_t i = 0; i < kMarkLen; ++i) out[k++] = uint8_t(kMark[i]);
    out[k++] = mk::AM;
    uint32_t s = stamp_of(m, n);
    char digits[kStampDigits];
    size_t d = 0;
    do {
        digits[d++] = char('0' + s % 10);
        s /= 10;
    } while (s);
    while (d) out[k++] = uint8_t(digits[--d]);
    out[k++] = mk::AM;
    for (size_t i = 0; i < n; ++i) {
        out[k++] = uint8_t(hex[m[i] >> 4]);
        out[k++] = uint8_t(hex[m[i] & 15]);
    }
    return k;
}

inline int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// True when the item says it is a cataloged program (its first attribute is the mark).
inline bool is_catalog_item(const uint8_t* t, size_t n) {
    return n >= kMarkLen + 1 && t[0] == uint8_t(kMark[0]) && t[1] == uint8_t(kMark[1]) && t[kMarkLen] == mk::AM;
}

// The parts of a catalog item: the stamp and the module's hexadecimal text (2 * *module_n digits).
struct parts {
    uint32_t stamp;
    const uint8_t* hex;
    size_t module_n;
};
// True when t is a catalog item of a non-empty module with a well-formed stamp and even hex text.
inline bool split(const uint8_t* t, size_t n, parts* p) {
    if (!is_catalog_item(t, n)) return false;
    size_t k = kMarkLen + 1;
    uint64_t s = 0;
    size_t digits = 0;
    for (; k < n && t[k] != mk::AM; ++k, ++digits) {
        if (t[k] < '0' || t[k] > '9' || digits >= kStampDigits) return false;
        s = s * 10 + uint64_t(t[k] - '0');
    }
    if (k >= n || digits == 0 || s > UINT32_MAX) return false;
    ++k;
    size_t hex_n = n - k;
    if (hex_n == 0 || hex_n % 2) return false;
    *p = parts{uint32_t(s), t + k, hex_n / 2};
    return true;
}

// Decodes the module into out (p.module_n bytes); false on a byte that is not two hex digits.
inline bool decode(const parts& p, uint8_t* out) {
    for (size_t i = 0; i < p.module_n; ++i) {
        int hi = hex_digit(p.hex[2 * i]), lo = hex_digit(p.hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

}  // namespace catalog
