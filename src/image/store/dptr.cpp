// D-pointers (see dptr.h): their text written and read.
#include "image/store/dptr.h"
#include <cstdio>
#include <cstring>
#include "q4/sdata.h"

// Converts a file reference to and from text whose attributes, split by attribute marks, hold
// type, base, modulo and flags. The mod word packs modulo and flag bits together, so writing masks
// them apart and parsing joins them again. Both directions return -1 on failure, and parsing then
// leaves the caller's file_ref untouched.
int dptr_format(const file_ref* fr, uint8_t* out, size_t cap) {
    char flags[3] = {0, 0, 0};
    int nf = 0;
    if (fr->mod & fr_mod::UPDATES) flags[nf++] = dptr::kFlagUpdates;
    if (fr->mod & fr_mod::CASE_SENSITIVE) flags[nf++] = dptr::kFlagCase;
    int n = std::snprintf(reinterpret_cast<char*>(out), cap, "%c%c%d%c%u%c%s", dptr::kType, mk::AM, fr->base,
                          mk::AM, fr->mod & fr_mod::MODULO, mk::AM, flags);
    // A length equal to cap means the NUL displaced the last character, so it is refused too.
    return n < 0 || size_t(n) >= cap ? -1 : n;
}

namespace {

// Attribute k (from 1) of text as [*b, *e); false when the text has fewer attributes.
bool attribute(const uint8_t* t, size_t n, int k, size_t* b, size_t* e) {
    size_t i = 0;
    for (int a = 1; a < k; a++) {
        const void* am = std::memchr(t + i, mk::AM, n - i);
        if (!am) return false;
        i = size_t(static_cast<const uint8_t*>(am) - t) + 1;
    }
    // After a trailing mark i equals n, giving an empty attribute, not a missing one.
    const void* am = std::memchr(t + i, mk::AM, n - i);
    *b = i;
    *e = am ? size_t(static_cast<const uint8_t*>(am) - t) : n;
    return true;
}

bool number(const uint8_t* t, size_t b, size_t e, uint32_t max, uint32_t* v) {
    // Ten digits reach at most 9999999999, which fits x, so max can wait until after the loop.
    if (b == e || e - b > 10) return false;
    uint64_t x = 0;
    for (size_t i = b; i < e; i++) {
        if (t[i] < '0' || t[i] > '9') return false;
        x = x * 10 + uint64_t(t[i] - '0');
    }
    if (x > max) return false;
    *v = uint32_t(x);
    return true;
}

}  // namespace

int dptr_parse(const uint8_t* t, size_t n, file_ref* fr) {
    size_t b, e;
    uint32_t base, modulo;
    if (!attribute(t, n, dptr::TYPE, &b, &e) || e - b != 1 || t[b] != uint8_t(dptr::kType)) return -1;
    if (!attribute(t, n, dptr::BASE, &b, &e) || !number(t, b, e, 0x7FFFFFFF, &base)) return -1;
    // The mask as maximum keeps the modulo out of the flag bits.
    if (!attribute(t, n, dptr::MODULO, &b, &e) || !number(t, b, e, fr_mod::MODULO, &modulo) || !modulo)
        return -1;
    uint32_t flags = 0;
    // Missing flags mean none set; an unknown character refuses the whole text.
    if (attribute(t, n, dptr::FLAGS, &b, &e))
        for (size_t i = b; i < e; i++) {
            if (t[i] == uint8_t(dptr::kFlagUpdates)) flags |= fr_mod::UPDATES;
            else if (t[i] == uint8_t(dptr::kFlagCase)) flags |= fr_mod::CASE_SENSITIVE;
            else return -1;
        }
    *fr = file_ref{0, modulo | flags, int32_t(base)};
    return 0;
}
