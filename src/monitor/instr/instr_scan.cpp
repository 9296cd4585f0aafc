// Delimiter moves and scans of the virtual code: 72 branch-table instructions in six families of
// twelve. miid, miidc and miidt move bytes from the register in r9 to the register in r8 until a stop
// byte has been moved; sid, sidc and sidt advance the register in r9 until it stands on a stop byte.
// The twelve members of a family differ only in the stop test (one byte given through r10, with or
// without case folding, the marks above FB/FC/FD, the delimiter table, each also negated).
//
// Contract with the virtual code:
// - Registers point at the byte last processed; every issue steps them one byte first.
// - One issue works inside one frame per register. When a register runs out of its frame's data the
//   instruction links it to the next frame and returns to the jump after the call, which issues it
//   again; only reaching a stop byte (or the count running out, for the t families) skips that jump.
//   Nothing is kept between issues but the registers and the count (the second half of
//   PCB::acc_lo).
// - The c families decrease the count by what they moved or passed and wrap below zero; the t families
//   never move or pass more than the count.
// - The table forms clear the delimiter table's listed entries on every way out, a link or an
//   end-of-chain abort included, so the virtual code sets them again before each issue.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/instr/tables.h"
#include "monitor/pxcall.h"
#include "monitor/regs.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/frame.h"
#include "q4/mpcb.h"
#include "q4/slot_walk.h"

using namespace mon;

namespace {

constexpr size_t kCountAt = 0x0E;      // PCB word: the count, low word of the accumulator
constexpr uint64_t kDispMask = 0xFFF;

enum stop_kind { S_EQ, S_EQ_I, S_NE, S_NE_I, S_FB, S_FB_N, S_FC, S_FC_N, S_FD, S_FD_N, S_TBL, S_TBL_N };
enum family { F_MIID, F_MIIDC, F_MIIDT, F_SID, F_SIDC, F_SIDT };

constexpr bool is_table(int k) { return k == S_TBL || k == S_TBL_N; }
constexpr bool is_counted(int f) { return f == F_MIIDC || f == F_MIIDT || f == F_SIDC || f == F_SIDT; }
constexpr bool is_limited(int f) { return f == F_MIIDT || f == F_SIDT; }
// The marks: x above the threshold stops the plain forms.
constexpr uint8_t threshold(int k) { return k <= S_FB_N ? 0xFB : k <= S_FC_N ? 0xFC : 0xFD; }

template <int K>
bool stops(uint8_t x, uint8_t c) {
    switch (K) {
    case S_EQ: return x == c;
    case S_EQ_I: return case_fold(x) == case_fold(c);
    case S_NE: return x != c;
    case S_NE_I: return case_fold(x) != case_fold(c);
    case S_FB: case S_FC: case S_FD: return x > threshold(K);
    case S_FB_N: case S_FC_N: case S_FD_N: return x <= threshold(K);
    case S_TBL: return gmpcb.delim_table[x] != 0;
    default: return gmpcb.delim_table[x] == 0;
    }
}

// The 16-byte mask of stop bytes for the forms a vector compare can test (equality and the marks).
template <int K>
int vector_mask(__m128i v, uint8_t c) {
    __m128i hit;
    if (K == S_EQ || K == S_NE) {
        hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(char(c)));
    } else {
        const __m128i above = _mm_set1_epi8(char(threshold(K) + 1));
        hit = _mm_cmpeq_epi8(_mm_max_epu8(v, above), v);   // x >= threshold + 1
    }
    const int m = _mm_movemask_epi8(hit);
    const bool negated = K == S_NE || K == S_FB_N || K == S_FC_N || K == S_FD_N;
    return negated ? (~m & 0xFFFF) : m;
}

constexpr bool vectorised(int k) { return k != S_EQ_I && k != S_NE_I && !is_table(k); }

// Index of the first stop byte among p[0..n), or n.
template <int K>
size_t find_stop(const uint8_t* p, size_t n, uint8_t c) {
    size_t i = 0;
    if (vectorised(K)) {
        for (; i + 16 <= n; i += 16) {
            const int m = vector_mask<K>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), c);
            if (m) return i + size_t(__builtin_ctz(unsigned(m)));
        }
    }
    for (; i < n; ++i)
        if (stops<K>(p[i], c)) return i;
    return n;
}

// Moves up to n bytes from s to d, testing each byte as it was copied; answers the number moved,
// the stop byte included. Overlapping runs are copied byte by byte, so a run that catches its own
// copies behaves as the byte loop of the instruction.
template <int K>
size_t move_until(const uint8_t* s, uint8_t* d, size_t n, uint8_t c, bool* stopped) {
    const bool apart = s + n <= d || d + n <= s;
    if (apart) {
        const size_t k = find_stop<K>(s, n, c);
        *stopped = k < n;
        const size_t moved = *stopped ? k + 1 : n;
        std::memcpy(d, s, moved);
        return moved;
    }
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
        if (stops<K>(d[i], c)) { *stopped = true; return i + 1; }
    }
    *stopped = false;
    return n;
}

uint16_t count_get() {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(pcb()) + kCountAt, 2);
    return v;
}
void count_put(uint16_t v) { std::memcpy(reinterpret_cast<uint8_t*>(pcb()) + kCountAt, &v, 2); }

bool beyond(uint64_t a) { return (a & kDispMask) >= uint64_t(q4::kFrameData); }
size_t left_in_frame(uint64_t a) { return size_t(q4::kFrameData) - size_t(a & kDispMask); }
addr_reg* areg(uint64_t block) { return reinterpret_cast<addr_reg*>(block); }

template <int K>
void clean() {
    if (is_table(K)) str_clean();
}

// The stop byte of the .1 forms, read once at entry.
template <int K>
uint8_t stop_byte(const vregs* r) {
    return K <= S_NE_I ? *reinterpret_cast<const uint8_t*>(r->r10) : 0;
}

void complete(vregs* r) { r->ret += vcode::kJmpShortLen; }

template <int F, int K>
void move(vregs* r) {
    addr_reg* src = areg(r->r9);
    addr_reg* dst = areg(r->r8);
    const uint8_t c = stop_byte<K>(r);
    uint16_t cnt = count_get();
    if (is_limited(F) && cnt == 0) { clean<K>(); return complete(r); }
    const uint64_t s = src->addr + 1;
    if (beyond(s)) { clean<K>(); return sfl(src, true); }
    const uint64_t d = dst->addr + 1;
    if (beyond(d)) { clean<K>(); return sfl(dst, false); }
    size_t n = std::min(left_in_frame(s), left_in_frame(d));
    if (is_limited(F)) n = std::min(n, size_t(cnt));
    bool stopped;
    const size_t moved = move_until<K>(reinterpret_cast<const uint8_t*>(s), reinterpret_cast<uint8_t*>(d), n, c, &stopped);
    dst->flags |= q4::kRegModified;
    clean<K>();
    src->addr = s + moved - 1;
    dst->addr = d + moved - 1;
    if (is_counted(F)) count_put(cnt = uint16_t(cnt - moved));
    if (stopped || (is_limited(F) && cnt == 0)) return complete(r);
    if (beyond(s + moved)) return sfl(src, true);
    sfl(dst, false);
}

template <int F, int K>
void scan(vregs* r) {
    addr_reg* reg = areg(r->r9);
    const uint8_t c = stop_byte<K>(r);
    uint16_t cnt = count_get();
    if (is_limited(F) && cnt == 0) { clean<K>(); return complete(r); }
    const uint64_t s = reg->addr + 1;
    if (beyond(s)) { clean<K>(); return sfl(reg, true); }
    size_t n = left_in_frame(s);
    if (is_limited(F)) n = std::min(n, size_t(cnt));
    const size_t k = find_stop<K>(reinterpret_cast<const uint8_t*>(s), n, c);
    clean<K>();
    if (k < n) {
        reg->addr = s + k;
        if (is_counted(F)) count_put(uint16_t(cnt - k - 1));
        return complete(r);
    }
    if (is_counted(F)) count_put(cnt = uint16_t(cnt - n));
    if (is_limited(F) && cnt == 0) {
        reg->addr = s + n - 1;
        return complete(r);
    }
    sfl(reg, true);   // the register is not stored: the link places it before the next frame
}

}  // namespace

uint8_t mon::case_fold(uint8_t b) {
    if (gmpcb.xlate['a']) return gmpcb.xlate[b];   // the image's case table, once it is loaded
    return (b >= 'a' && b <= 'z') ? uint8_t(b - ('a' - 'A')) : b;
}

// The entry routines: family name, then the stop test ("." and ">" written as "_").
#define Q4_SCAN_FAMILY(fam, F, op)                                                \
    extern "C" void r_##fam##_1(vregs* r) { op<F, S_EQ>(r); }                     \
    extern "C" void r_##fam##_1_i(vregs* r) { op<F, S_EQ_I>(r); }                 \
    extern "C" void r_##fam##_1_n(vregs* r) { op<F, S_NE>(r); }                   \
    extern "C" void r_##fam##_1_i_n(vregs* r) { op<F, S_NE_I>(r); }               \
    extern "C" void r_##fam##_fb(vregs* r) { op<F, S_FB>(r); }                    \
    extern "C" void r_##fam##_fb_n(vregs* r) { op<F, S_FB_N>(r); }                \
    extern "C" void r_##fam##_fc(vregs* r) { op<F, S_FC>(r); }                    \
    extern "C" void r_##fam##_fc_n(vregs* r) { op<F, S_FC_N>(r); }                \
    extern "C" void r_##fam##_fd(vregs* r) { op<F, S_FD>(r); }                    \
    extern "C" void r_##fam##_fd_n(vregs* r) { op<F, S_FD_N>(r); }                \
    extern "C" void r_##fam(vregs* r) { op<F, S_TBL>(r); }                        \
    extern "C" void r_##fam##_n(vregs* r) { op<F, S_TBL_N>(r); }

Q4_SCAN_FAMILY(miid, F_MIID, move)
Q4_SCAN_FAMILY(miidc, F_MIIDC, move)
Q4_SCAN_FAMILY(miidt, F_MIIDT, move)
Q4_SCAN_FAMILY(sid, F_SID, scan)
Q4_SCAN_FAMILY(sidc, F_SIDC, scan)
Q4_SCAN_FAMILY(sidt, F_SIDT, scan)
#undef Q4_SCAN_FAMILY
