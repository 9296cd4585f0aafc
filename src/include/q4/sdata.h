// String block of the BASIC run time: a 16-byte header followed by the text and one spare byte.
// The spare byte just after the text (at offset l, never beyond b) always lies inside the block, so
// scanners may put an end stop there without reallocating.
#pragma once
#include <cstddef>
#include <cstdint>

struct sdata_t {
    int32_t l;   // length of the text
    int32_t b;   // capacity in text bytes; 0 in the static constants
    int32_t r;   // extraction hint (read unsigned): attribute << 19 | byte offset; 0 = none
    int16_t a;   // reserved, 0
    int16_t f;   // ownership flags (sd::TMP, sd::VAR, sd::STATIC, sd::HELD)
    char s[];    // the text (not NUL-terminated)
};

// Ownership flags of sdata_t::f. A block is consumable when f == TMP exactly, constant when the
// STATIC bit is set, owned by a variable when the VAR bit is set.
namespace sd {
constexpr int16_t TMP = 0;
constexpr int16_t VAR = 1;
constexpr int16_t STATIC = 2;
constexpr int16_t HELD = 4;
}  // namespace sd

// Hint layout.
namespace sd {
constexpr int HINT_SHIFT = 19;
constexpr uint32_t HINT_OFFSET_MASK = (1u << 19) - 1;
constexpr uint32_t HINT_MAX_ATTR = 7999;
constexpr uint32_t HINT_MAX_OFFSET = 519999;
}  // namespace sd

// Mark characters.
namespace mk {
constexpr unsigned char SM = 0xFF;   // segment mark: ends every scan
constexpr unsigned char AM = 0xFE;   // attribute mark
constexpr unsigned char VM = 0xFD;   // value mark
constexpr unsigned char SVM = 0xFC;  // subvalue mark
constexpr unsigned char TM = 0xFB;   // text mark
}  // namespace mk

// A static constant block with room for its text and the spare byte.
template <int N>
struct sdata_const_t {
    int32_t l, b, r;
    int16_t a, f;
    char s[N + 1];
};

static_assert(sizeof(sdata_t) == 16, "sdata_t header is 16 bytes");
static_assert(offsetof(sdata_t, l) == 0 && offsetof(sdata_t, b) == 4 && offsetof(sdata_t, r) == 8);
static_assert(offsetof(sdata_t, a) == 12 && offsetof(sdata_t, f) == 14 && offsetof(sdata_t, s) == 16);
static_assert(offsetof(sdata_const_t<1>, s) == 16);
