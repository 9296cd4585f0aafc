// Register, move and arithmetic instructions of the virtual code: set, copy, exchange, step and
// compare address registers, keep a register's position in memory (a storage register: displacement
// word, then the word-swapped FID), and multiply and divide the accumulator.
//
// Contract with the virtual code:
// - r9 is the register changed (or the first operand), r8 the second; byte offsets come in rdx.
// - A register moved inside its frame's data moves in place. Any other position is written into its
//   save slot and the register is attached again, which follows the frame links (and reports a chain
//   that ends).
// - Instructions that may need more than one frame (ladx_rr, inc_rd, align_d_r) move at most one
//   frame per issue and return to the jump after the call to be issued again; the state between
//   issues is the registers, the accumulator and the PCB's kStepAt. Completion skips that jump.
// - Multiplications set the overflow flag (PCB::abort_sub, bit 7) on a product that does not fit and
//   store its low bits anyway; the division by zero gives zero quotient and remainder.
#include <cstdint>
#include <cstring>
#include <utility>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/instr/acc48.h"
#include "monitor/pool.h"
#include "monitor/pxcall.h"
#include "monitor/regs.h"
#include "monitor/sdb_door.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/pcb.h"

using namespace mon;

namespace {

constexpr size_t kCountAt = 0x0E;       // PCB word: the count, low word of the accumulator
constexpr size_t kOperand2At = 0x1F2;   // PCB: the divisor of divx_f, then its remainder
constexpr size_t kStepAt = 0x2F0;       // PCB: signed 32-bit step of inc_rd/dec_rd (word-swapped)
constexpr uint8_t kOverflow = 0x80;     // PCB::abort_sub: the overflow flag
constexpr int kLastByte = q4::kFrameData - 1;
constexpr int kStepMax = 0x7060;        // inc_rd's step: 0xF9F + 0x7060 still fits a signed word
constexpr int64_t kMax32 = int64_t(1) << 31;

uint8_t* pcb_at(size_t off) { return reinterpret_cast<uint8_t*>(pcb()) + off; }
addr_reg* areg(uint64_t block) { return reinterpret_cast<addr_reg*>(block); }
void complete(vregs* r) { r->ret += vcode::kJmpShortLen; }

// Displacement of the register in its frame: -1 before the first data byte.
int disp_of(const addr_reg* a) { return int(int64_t(a->addr - hdr(a->header)->buffer)); }
bool in_data(int d) { return d >= 0 && d <= kLastByte; }

uint16_t count_get() {
    uint16_t v;
    std::memcpy(&v, pcb_at(kCountAt), 2);
    return v;
}
void count_put(uint16_t v) { std::memcpy(pcb_at(kCountAt), &v, 2); }

// The register moved to displacement d of its current frame, crossing frames when d is outside.
void move_to(addr_reg* a, int d) {
    if (in_data(d)) {
        a->addr = hdr(a->header)->buffer + uint64_t(d);
        return;
    }
    place_by_slot(a, slot_of(a)->fid, int16_t(d));
}

// Storage register: displacement word, FID in stored form.
void load_storage(const uint8_t* at, uint32_t* fid_stored, int16_t* d) {
    std::memcpy(d, at, 2);
    std::memcpy(fid_stored, at + 2, 4);
}

int32_t rdx32(const vregs* r) { return int32_t(uint32_t(r->rdx)); }
int16_t dx(const vregs* r) { return int16_t(uint16_t(r->rdx)); }

// ---- multiplication ----

void flag_overflow(bool on) {
    PCB* pc = pcb();
    pc->abort_sub = uint8_t((pc->abort_sub & ~kOverflow) | (on ? kOverflow : 0));
}

// The exact product of the magnitudes; the sign count odd makes the stored result negative.
struct product {
    unsigned __int128 mag;
    bool negative;
};
product multiply(int64_t a, int64_t b) {
    const unsigned __int128 ma = a < 0 ? uint64_t(-a) : uint64_t(a);
    const unsigned __int128 mb = b < 0 ? uint64_t(-b) : uint64_t(b);
    return {ma * mb, (a < 0) != (b < 0)};
}

void mul32(int64_t operand) {
    PCB* pc = pcb();
    const int32_t acc = int32_t(q4::get_hw(&pc->acc_lo));
    const product p = multiply(acc, operand);
    flag_overflow(p.mag >= uint64_t(kMax32));
    uint32_t v = uint32_t(uint64_t(p.mag));
    if (p.negative) v = uint32_t(0u - v);
    q4::put_hw(&pc->acc_lo, v);
}

void mul48(int64_t operand) {
    PCB* pc = pcb();
    const product p = multiply(get48(&pc->acc_hi), operand);
    flag_overflow(p.mag > uint64_t(kMax48));
    uint64_t v = uint64_t(p.mag) & ((uint64_t(1) << 48) - 1);
    if (p.negative) v = 0 - v;
    put48(&pc->acc_hi, int64_t(v));
}

const uint8_t* r11p(const vregs* r) { return reinterpret_cast<const uint8_t*>(r->r11); }
int64_t operand_h(const vregs* r) { return int8_t(*r11p(r)); }
int64_t operand_t(const vregs* r) {
    int16_t v;
    std::memcpy(&v, r11p(r), 2);
    return v;
}
int64_t operand_d(const vregs* r) { return int32_t(q4::get_hw(r11p(r))); }
int64_t operand_n32(const vregs* r) { return int32_t(uint32_t(uint16_t(r->r9)) << 16 | uint16_t(r->rdx)); }
int64_t operand_n48(const vregs* r) {
    return sext48(uint64_t(uint16_t(r->r8)) << 32 | uint64_t(uint16_t(r->r9)) << 16 | uint16_t(r->rdx));
}

}  // namespace

void mon::place_by_slot(addr_reg* a, uint32_t fid_stored, int16_t d) {
    reg_slot* s = slot_of(a);
    s->fid = fid_stored;
    s->disp = d;
    s->flags &= uint8_t(~q4::kSlotBefore);
    reattach(a);
}

void mon::set_position(addr_reg* a, uint32_t fid_stored, int16_t d) {
    if ((a->flags & q4::kRegAttached) && slot_of(a)->fid == fid_stored && in_data(d)) {
        a->addr = hdr(a->header)->buffer + uint64_t(d);
        return;
    }
    place_by_slot(a, fid_stored, d);
}

void mon::copy_reg(addr_reg* to, const addr_reg* from) {
    if (from == to) return;
    use_add(hdr(from->header), 1);
    if (to->flags & q4::kRegAttached) leave(to);
    to->addr = from->addr;
    to->header = from->header;
    to->flags = from->flags;
    slot_of(to)->flags = slot_of(const_cast<addr_reg*>(from))->flags;
    slot_of(to)->fid = slot_of(const_cast<addr_reg*>(from))->fid;
}

extern "C" {

// ---- setting, copying and exchanging registers ----

void r_mov_nr(vregs* r) {
    uint32_t fid;
    q4::put_hw(&fid, uint32_t(r->rdx));
    set_position(areg(r->r9), fid, int16_t(uint16_t(r->r8)));
}

void r_mov_rr(vregs* r) { copy_reg(areg(r->r8), areg(r->r9)); }

void r_xrr_rr(vregs* r) {
    addr_reg* a = areg(r->r9);
    addr_reg* b = areg(r->r8);
    reg_slot* sa = slot_of(a);
    reg_slot* sb = slot_of(b);
    std::swap(sa->flags, sb->flags);
    const uint32_t f = sa->fid;
    sa->fid = sb->fid;
    sb->fid = f;
    std::swap(a->addr, b->addr);
    std::swap(a->header, b->header);
    std::swap(a->flags, b->flags);
}

// No bound check: the caller keeps the result inside the frame's data (or one byte before it).
void r_sra(vregs* r) {
    addr_reg* to = areg(r->r9);
    addr_reg* from = areg(r->r8);
    if (to != from) {
        use_add(hdr(from->header), 1);
        if (to->flags & q4::kRegAttached) leave(to);
        to->addr = from->addr;
        to->header = from->header;
        to->flags = from->flags;
        slot_of(to)->fid = slot_of(from)->fid;
    }
    to->addr += uint64_t(int64_t(rdx32(r)));
}

// ---- storage registers ----

// A register standing before its frame is stored as the last byte of the preceding frame. Before the
// first frame of a chain there is none: the position is stored as displacement -1 of the frame
// itself, which mov_sr puts back before that frame rather than on a FID 0 that no disk holds.
void r_mov_rs(vregs* r) {
    addr_reg* a = areg(r->r9);
    addr_reg* st = areg(r->r8);
    uint8_t* at = reinterpret_cast<uint8_t*>(st->addr + uint64_t(int64_t(rdx32(r))));
    int16_t d = int16_t(disp_of(a));
    uint32_t fid = slot_of(a)->fid;
    if (d < 0) {
        const uint32_t back = frame_of(hdr(a->header))->t.back;
        if (back) {
            fid = back;
            d = kLastByte;
        } else {
            fid = hdr(a->header)->fid;
            d = -1;
        }
    }
    std::memcpy(at, &d, 2);
    std::memcpy(at + 2, &fid, 4);
    st->flags |= q4::kRegModified;
}

void r_mov_sr(vregs* r) {
    addr_reg* a = areg(r->r9);
    const addr_reg* st = areg(r->r8);
    uint32_t fid;
    int16_t d;
    load_storage(reinterpret_cast<const uint8_t*>(st->addr + uint64_t(int64_t(rdx32(r)))), &fid, &d);
    if (d == -1) {
        reg_slot* s = slot_of(a);
        s->fid = fid;
        s->disp = -1;
        s->flags |= q4::kSlotBefore;
        reattach(a);
        return;
    }
    set_position(a, fid, d);
}

// ---- distances ----

void r_lad_rs(vregs* r) {
    addr_reg* a = areg(r->r9);
    const addr_reg* b = areg(r->r8);
    uint32_t fid;
    int16_t d;
    load_storage(reinterpret_cast<const uint8_t*>(hdr(b->header)->buffer + uint16_t(r->rdx)), &fid, &d);
    if (fid != slot_of(a)->fid) abort_code(abort_kind::err0);
    const int diff = disp_of(a) - d;
    count_put(uint16_t(diff < 0 ? -diff : diff));
}

void r_lad_rr(vregs* r) {
    addr_reg* a = areg(r->r9);
    addr_reg* b = areg(r->r8);
    if (slot_of(a)->fid != slot_of(b)->fid) abort_code(abort_kind::err0);
    const int diff = disp_of(a) - disp_of(b);
    count_put(uint16_t(diff < 0 ? -diff : diff));
}

void r_ladx_rr(vregs* r) {
    addr_reg* a = areg(r->r9);
    const addr_reg* b = areg(r->r8);
    PCB* pc = pcb();
    const uint32_t acc = q4::get_hw(&pc->acc_lo);
    if (a->header == b->header) {
        q4::put_hw(&pc->acc_lo, acc + uint32_t(disp_of(b) - disp_of(a)));
        return complete(r);
    }
    q4::put_hw(&pc->acc_lo, acc + uint32_t(q4::kFrameData));
    place_by_slot(a, slot_of(a)->fid, int16_t(disp_of(a) + q4::kFrameData));
}

// ---- stepping ----

void r_inc_r(vregs* r) {
    addr_reg* a = areg(r->r9);
    const int d = disp_of(a);
    if (d < kLastByte) {
        a->addr++;
        return;
    }
    const uint32_t fwd = frame_of(hdr(a->header))->t.fwd;
    if (!fwd) {
        // Back to the instruction's start, so that a trap routine's return issues it again.
        r->ret = (r->ret & ~uint64_t(0xFFF)) | instr_offset(r->ret);
        slot_of(a)->disp = kLastByte;
        err5(a, 0);
    }
    place_by_slot(a, fwd, 0);
}

void r_dec_r(vregs* r) {
    addr_reg* a = areg(r->r9);
    const int d = disp_of(a);
    if (d > 0) {
        a->addr--;
        return;
    }
    place_by_slot(a, slot_of(a)->fid, int16_t(d - 1));
}

void r_inc_rt(vregs* r) {
    addr_reg* a = areg(r->r9);
    move_to(a, disp_of(a) + dx(r));
}

void r_dec_rt(vregs* r) {
    addr_reg* a = areg(r->r9);
    move_to(a, disp_of(a) - dx(r));
}

// inc_rd and dec_rd (a backward move is a negative step): at most 0x7060 bytes per issue, so that
// the displacement written into the save slot stays a signed word.
void r_inc_rd(vregs* r) {
    addr_reg* a = areg(r->r9);
    int32_t v = int32_t(q4::get_hw(pcb_at(kStepAt)));
    if (v > kStepMax || v < -kStepMax) {
        const int step = v > 0 ? kStepMax : -kStepMax;
        v -= step;
        q4::put_hw(pcb_at(kStepAt), uint32_t(v));
        place_by_slot(a, slot_of(a)->fid, int16_t(disp_of(a) + step));
        return;
    }
    move_to(a, disp_of(a) + v);
    complete(r);
}

// The register to the next displacement that is a multiple of 4, zero-filling what it passes.
void r_align_d_r(vregs* r) {
    addr_reg* a = areg(r->r9);
    const int d = disp_of(a);
    if (d >= kLastByte) return sfl(a, false);
    const int left = kLastByte - d;
    const int k = left % 4;
    if (k == 0) {
        a->addr++;
        return complete(r);
    }
    a->flags |= q4::kRegModified;
    uint8_t* p = reinterpret_cast<uint8_t*>(a->addr);
    count_put(uint16_t(count_get() + k));
    std::memset(p + 1, 0, size_t(k));
    if (left > k) {
        a->addr += uint64_t(k + 1);
        return complete(r);
    }
    a->addr += uint64_t(k);
    sfl(a, false);
}

// ---- multiplication and division ----

void r_mul_n(vregs* r) { mul32(operand_n32(r)); }
void r_mul_h(vregs* r) { mul32(operand_h(r)); }
void r_mul_t(vregs* r) { mul32(operand_t(r)); }
void r_mul_d(vregs* r) { mul32(operand_d(r)); }
void r_mulx_n(vregs* r) { mul48(operand_n48(r)); }
void r_mulx_h(vregs* r) { mul48(operand_h(r)); }
void r_mulx_t(vregs* r) { mul48(operand_t(r)); }
void r_mulx_d(vregs* r) { mul48(operand_d(r)); }
void r_mulx_f(vregs* r) { mul48(get48(r11p(r))); }

// Truncation toward zero: the quotient takes the sign of dividend x divisor, the remainder the
// dividend's. The overflow flag is not touched.
void r_divx_f(vregs*) {
    PCB* pc = pcb();
    const int64_t a = get48(&pc->acc_hi);
    const int64_t b = get48(pcb_at(kOperand2At));
    put48(&pc->acc_hi, b ? a / b : 0);
    put48(pcb_at(kOperand2At), b ? a % b : 0);
}

}  // extern "C"
