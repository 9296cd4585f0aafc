// Number conversions of the virtual code: a digit added to an integer field (mdb_*, mxb_*), decimal
// and hexadecimal strings parsed into the accumulator or a native cell (mfd, mfdp, mfx), and an
// integer field written out as hexadecimal digits (mbx).
//
// Contract with the virtual code:
// - The parses step r9 before each byte and work inside one frame per issue: at a frame's end they
//   link r9 and return to the jump after the call, which issues them again. Everything they need
//   between issues is in the accumulator (or the cell), the digit limit (PCB::status's first byte),
//   the parse state (its second byte) and the overflow flag; the caller sets the accumulator to 0,
//   the state to the decimal places wanted and the limit before the first issue.
// - A number that does not fit sets the overflow flag (PCB::abort_sub bit 7); the parse then passes
//   the rest of the number's digits, so that r9 still ends after it.
// - mbx writes digits after r9; at a frame's end it keeps the digits still to write in its control
//   byte (the second half of PCB::acc_lo) and issues again; the field's end stays where it was.
#include <cstdint>
#include <cstring>
#include "monitor/blocks.h"
#include "monitor/instr/acc48.h"
#include "monitor/instr/tables.h"
#include "monitor/pxcall.h"
#include "monitor/regs.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"

using namespace mon;

namespace {

constexpr size_t kLimitAt = 0x08;    // PCB byte: digits still allowed (0: 256)
constexpr size_t kStateAt = 0x09;    // PCB byte: the parse state
constexpr size_t kMbxCtlAt = 0x0E;   // PCB byte: mbx's digit count and leading-zero bit
constexpr size_t kPointAt = 0x342;   // PCB byte: the decimal point character
constexpr size_t kPibParseAt = 0x26; // PIB byte whose bit 0x20 the parses clear
constexpr uint8_t kPibParseBit = 0x20;
constexpr uint8_t kOverflow = 0x80;

enum : uint8_t { ST_DIGIT = 0x40, ST_POINT = 0x20, ST_NEG = 0x10, ST_PLACES = 0x0F };
enum : uint8_t { CL_HEX = 0x10, CL_VALUE = 0x0F };
constexpr uint8_t kLeadingZeros = 0x80, kDigitCount = 0x7F;

uint8_t* pcb_at(size_t off) { return reinterpret_cast<uint8_t*>(pcb()) + off; }
addr_reg* areg(uint64_t block) { return reinterpret_cast<addr_reg*>(block); }
void complete(vregs* r) { r->ret += vcode::kJmpShortLen; }
bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }
uint8_t cls(uint8_t b) { return gmpcb.xlate2[b]; }

void set_overflow(bool on) {
    PCB* pc = pcb();
    pc->abort_sub = uint8_t((pc->abort_sub & ~kOverflow) | (on ? kOverflow : 0));
}
bool overflowed() { return pcb()->abort_sub & kOverflow; }

// Steps the register one byte; false when that would leave its frame's data, in which case the
// register has been linked to its next frame and the instruction is to be issued again.
bool step(addr_reg* a, bool src) {
    if (int((a->addr + 1) & 0xFFF) >= q4::kFrameData) {
        sfl(a, src);
        return false;
    }
    a->addr++;
    return true;
}
uint8_t at(const addr_reg* a) { return *reinterpret_cast<const uint8_t*>(a->addr); }

// ---- the numbers a parse builds ----

// The 48-bit accumulator: x 10 + digit as signed 48-bit arithmetic.
struct acc_number {
    int64_t get() const { return get48(&pcb()->acc_hi); }
    void put(int64_t v) const { put48(&pcb()->acc_hi, v); }
    bool times10_plus(int d) const {
        const __int128 v = __int128(get()) * 10 + d;
        if (v > kMax48 || v < kMin48) return false;
        put(int64_t(v));
        return true;
    }
    void negate() const { put(-get()); }
};

// The native 64-bit cell of mfdp. A value that would not fit a signed 64-bit number is an overflow:
// an unsigned test of the product would let 20-digit numbers through as negative ones.
struct cell_number {
    uint8_t* at;
    int64_t get() const { int64_t v; std::memcpy(&v, at, 8); return v; }
    void put(int64_t v) const { std::memcpy(at, &v, 8); }
    bool times10_plus(int d) const {
        int64_t v;
        if (__builtin_mul_overflow(get(), int64_t(10), &v) || __builtin_add_overflow(v, int64_t(d), &v)) return false;
        put(v);
        return true;
    }
    void negate() const { put(int64_t(0 - uint64_t(get()))); }
};

template <class N>
void finish(vregs* r, const N& n) {
    if (*pcb_at(kStateAt) & ST_NEG) n.negate();
    reinterpret_cast<uint8_t*>(own_pib())[kPibParseAt] &= uint8_t(~kPibParseBit);
    complete(r);
}

// After an overflow: passes the rest of the number (its digits, and a point with the digits after it
// while decimal places are wanted), then finishes.
template <class N>
void pass_rest(vregs* r, addr_reg* a, const N& n) {
    uint8_t& state = *pcb_at(kStateAt);
    for (;;) {
        const uint8_t b = at(a);
        const bool point = (state & ST_PLACES) && !(state & ST_POINT) && b == *pcb_at(kPointAt);
        if (!is_digit(b) && !point) return finish(r, n);
        if (point) state |= ST_POINT;
        if (!step(a, true)) return;
    }
}

template <class N>
void overflow(vregs* r, addr_reg* a, const N& n) {
    set_overflow(true);
    pass_rest(r, a, n);
}

// The decimal places still wanted after the last digit read: the number scaled up for each.
template <class N>
void scale_and_finish(vregs* r, addr_reg* a, const N& n) {
    uint8_t& state = *pcb_at(kStateAt);
    while (state & ST_PLACES) {
        if (!n.times10_plus(0)) return overflow(r, a, n);
        state = uint8_t(state - 1);
    }
    finish(r, n);
}

template <class N>
void decimal_places(vregs* r, addr_reg* a, const N& n) {
    uint8_t& state = *pcb_at(kStateAt);
    for (;;) {
        if (!(state & ST_PLACES)) return finish(r, n);
        const uint8_t b = at(a);
        if (!is_digit(b)) return scale_and_finish(r, a, n);
        if (!n.times10_plus(b - '0')) return overflow(r, a, n);
        state = uint8_t(state - 1);
        if (!step(a, true)) return;
    }
}

template <class N>
void integer_digits(vregs* r, addr_reg* a, const N& n) {
    uint8_t& state = *pcb_at(kStateAt);
    uint8_t& limit = *pcb_at(kLimitAt);
    for (;;) {
        const uint8_t b = at(a);
        if (!is_digit(b)) break;
        state |= ST_DIGIT;
        if (!n.times10_plus(b - '0')) return overflow(r, a, n);
        if (--limit == 0) return finish(r, n);
        if (!step(a, true)) return;
    }
    if (!(state & ST_PLACES)) return finish(r, n);
    if (at(a) != *pcb_at(kPointAt)) return scale_and_finish(r, a, n);
    state |= ST_POINT;
    if (!step(a, true)) return;
    decimal_places(r, a, n);
}

template <class N>
void parse_decimal(vregs* r, const N& n) {
    addr_reg* a = areg(r->r9);
    uint8_t& state = *pcb_at(kStateAt);
    if (!step(a, true)) return;
    if ((state & (ST_DIGIT | ST_POINT)) && overflowed()) return pass_rest(r, a, n);
    if (state & ST_POINT) return decimal_places(r, a, n);
    if (state & ST_DIGIT) return integer_digits(r, a, n);
    set_overflow(false);
    const uint8_t b = at(a);
    if (b == '+' || b == '-') {
        if (b == '-') state |= ST_NEG;
        if (!step(a, true)) return;
    }
    integer_digits(r, a, n);
}

// ---- digit into a field ----

// Fields of 1, 2, 4 and 6 bytes in the machine's layout, read and written as unsigned numbers
// (the 6-byte one as a signed 48-bit number).
template <int W>
uint64_t field_get(const uint8_t* p) {
    if (W == 1) return *p;
    if (W == 2) { uint16_t v; std::memcpy(&v, p, 2); return v; }
    if (W == 4) return q4::get_hw(p);
    return uint64_t(get48(p));
}
template <int W>
void field_put(uint8_t* p, uint64_t v) {
    if (W == 1) *p = uint8_t(v);
    else if (W == 2) { const uint16_t w = uint16_t(v); std::memcpy(p, &w, 2); }
    else if (W == 4) q4::put_hw(p, uint32_t(v));
    else put48(p, int64_t(v));
}
template <int W>
constexpr uint64_t field_mask() { return W == 6 ? (uint64_t(1) << 48) - 1 : (uint64_t(1) << (8 * W)) - 1; }

uint8_t* field_at(const vregs* r) {
    return reinterpret_cast<uint8_t*>(areg(r->r8)->addr + uint64_t(int64_t(int32_t(uint32_t(r->rdx)))));
}

template <int W>
void mdb(vregs* r) {
    uint8_t* p = field_at(r);
    set_overflow(false);
    areg(r->r8)->flags |= q4::kRegModified;
    const uint8_t digit = at(areg(r->r9)) & 0x0F;   // not validated: the byte 0x41 adds 1
    if (W == 6) {
        const __int128 v = __int128(int64_t(field_get<6>(p))) * 10;
        if (v > kMax48 || v < kMin48) return set_overflow(true);
        field_put<6>(p, uint64_t(int64_t(v) + digit));
        return;
    }
    const uint64_t v = field_get<W>(p) * 10;
    if (v > field_mask<W>()) return set_overflow(true);
    field_put<W>(p, (v + digit) & field_mask<W>());
}

template <int W>
void mxb(vregs* r) {
    uint8_t* p = field_at(r);
    const uint8_t value = cls(at(areg(r->r9))) & CL_VALUE;
    field_put<W>(p, ((field_get<W>(p) << 4) + value) & field_mask<W>());
}

// ---- hexadecimal digits out ----

// Digit k of the field (0 the lowest), the field ending just before end: words most significant
// first, each little-endian.
uint8_t nibble(const uint8_t* end, int k) {
    uint16_t w;
    std::memcpy(&w, end - 2 * (k / 4 + 1), 2);
    return uint8_t(w >> (4 * (k % 4)) & 0xF);
}

}  // namespace

// The initial image of the class table of the conversions (mpcb::xlate2).
void mon::init_class_table() {
    uint8_t* t = gmpcb.xlate2;
    std::memset(t, 0, 256);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + ('a' - 'A')] = 0x20;
    for (int i = 0; i < 6; ++i) t['A' + i] = t['a' + i] = uint8_t(0x3A + i);
    for (int i = 0; i < 10; ++i) t['0' + i] = uint8_t(0x50 + i);
    for (int b = 0x80; b <= 0x9F; ++b) t[b] = 0x80;
    for (int b = 0xE0; b <= 0xF9; ++b) t[b] = 0x80;
}

extern "C" {

void r_mdb_rh(vregs* r) { mdb<1>(r); }
void r_mdb_rt(vregs* r) { mdb<2>(r); }
void r_mdb_rd(vregs* r) { mdb<4>(r); }
void r_mdb_rf(vregs* r) { mdb<6>(r); }
void r_mxb_rh(vregs* r) { mxb<1>(r); }
void r_mxb_rt(vregs* r) { mxb<2>(r); }
void r_mxb_rd(vregs* r) { mxb<4>(r); }
void r_mxb_rf(vregs* r) { mxb<6>(r); }

void r_mfd(vregs* r) { parse_decimal(r, acc_number{}); }
void r_mfdp(vregs* r) { parse_decimal(r, cell_number{reinterpret_cast<uint8_t*>(r->r8)}); }

void r_mfx(vregs* r) {
    addr_reg* a = areg(r->r9);
    uint8_t& limit = *pcb_at(kLimitAt);
    const acc_number n;
    for (;;) {
        if (!step(a, false)) return;
        const uint8_t c = cls(at(a));
        if (c & CL_HEX) {
            *pcb_at(kStateAt) |= ST_DIGIT;
            n.put(sext48(uint64_t(n.get()) << 4 | (c & CL_VALUE)));
            if (--limit != 0) continue;
        }
        reinterpret_cast<uint8_t*>(own_pib())[kPibParseAt] &= uint8_t(~kPibParseBit);
        return complete(r);
    }
}

void r_mbx(vregs* r) {
    addr_reg* a = areg(r->r9);
    const uint8_t ctl = *pcb_at(kMbxCtlAt);
    const uint8_t* end = field_at(r);
    bool writing = ctl & kLeadingZeros;
    for (int k = (ctl & kDigitCount) - 1; k >= 0; --k) {
        const uint8_t d = nibble(end, k);
        if (!writing && d == 0) continue;
        writing = true;
        if (int((a->addr + 1) & 0xFFF) >= q4::kFrameData) {
            *pcb_at(kMbxCtlAt) = uint8_t((k + 1) | kLeadingZeros);
            a->flags |= q4::kRegModified;
            return sfl(a, false);
        }
        *reinterpret_cast<uint8_t*>(++a->addr) = uint8_t(d < 10 ? '0' + d : 'A' + d - 10);
    }
    a->flags |= q4::kRegModified;
    complete(r);
}

}  // extern "C"
