// The BASIC run time's value stack and descriptor positioning: pushes and pops of 10-byte entries
// at R3 (numbers, one-character strings, descriptors, string references, 64-bit values), the string
// operand register R10 and the descriptor register R4.
//
// Contract with the virtual code:
// - R3 points at the next free entry. A push writes at R3 and adds 10; a frame with no room left
//   moves R3 to its forward link. A stack without a next frame enters the run time's exception
//   subroutine X_STACK_END with R3 back at the start of its frame.
// - A pop never crosses back into an earlier frame: an empty frame of the stack, and an entry of a
//   type the pop does not take, enter the run time's exception subroutine instead (the entry stays).
// - Exception subroutines are the entries at the given offsets of the opcode-table frame (its
//   buffer at the PCB's kOpTableAt); they return after the primitive's call. A full return stack is
//   abort code 2.
#include <cstdint>
#include <cstring>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/vstack.h"
#include "monitor/regs.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"

using namespace mon;

namespace {

constexpr int kEntry = 10;
constexpr uint8_t T_OFFSET = 0x00, T_NUMBER = 0x01, T_CHAR = 0x02, T_VALUE64 = 0x07, T_IN_FRAME = 0x0A,
                  T_AT = 0x0B, T_STRREF = 0x82;
constexpr size_t kValue64At = 0x7A0;    // PCB: the 64-bit value a pop yielded
constexpr size_t kDescBaseAt = 0xC4;    // PCB: descriptor base (displacement word, FID)
constexpr size_t kVarOffsetAt = 0x2F0;  // PCB: the variable's offset from R4, for inc_rd
constexpr size_t kOffsetFrameAt = 0x2F4;  // PCB: FID that offsets with bit 31 refer to
constexpr size_t kOpTableAt = 0x3F8;    // PCB: native address of the opcode-table frame's buffer
constexpr uint32_t kOffsetInFrame = 0x80000000u;
constexpr uint8_t kOverflow = 0x80;
// Exception subroutines of the run time (offsets in the opcode-table frame).
constexpr int X_POP_NUMBER = 0x08, X_PUSH_OFFSET = 0x0C, X_POP_STRING = 0x10, X_STACK_END = 0x34C;
constexpr int R3 = 3, R4 = 4, R10 = 10;

uint8_t* pcb_at(size_t off) { return reinterpret_cast<uint8_t*>(pcb()) + off; }
int disp_of(const addr_reg* a) { return int(int64_t(a->addr - hdr(a->header)->buffer)); }
uint8_t* top(addr_reg* r3) { return reinterpret_cast<uint8_t*>(r3->addr); }

// Enters the run time's exception subroutine at offset off of the opcode-table frame; it returns to
// the instruction after the current monitor call.
[[noreturn]] void exception(int off) {
    PCB* pc = pcb();
    if (pc->rsp >= q4::kRstackFull) abort_code(abort_kind::err2);
    push_return(uint16_t(*vret_slot() & 0xFFF), int16_t(ws(gmpcb.cur_mode) & 0xFFFF));
    uint64_t table;
    std::memcpy(&table, pcb_at(kOpTableAt), 8);
    vaddr e{};
    if (table) std::memcpy(&e, reinterpret_cast<const uint8_t*>(table) + off, 4);
    branch_to(e);
}

// The stack has no frame after R3's: R3 back to the start of its frame, then the run time.
[[noreturn]] void stack_end(addr_reg* r3) {
    PCB* pc = pcb();
    pc->abort_sub = r3->num;
    if (pc->rsp >= q4::kRstackFull) abort_code(abort_kind::err2);
    r3->addr = hdr(r3->header)->buffer;
    exception(X_STACK_END);
}

}  // namespace

// Writes one entry at R3 and steps over it, into the next frame when this one is full.
void mon::push_entry(const uint8_t* e) {
    addr_reg* r3 = reg(R3);
    std::memcpy(top(r3), e, kEntry);
    r3->flags |= q4::kRegModified;
    r3->addr += kEntry;
    if (disp_of(r3) < q4::kFrameData) return;
    const uint32_t fwd = frame_of(hdr(r3->header))->t.fwd;
    hdr(r3->header)->modified = 1;
    if (!fwd) stack_end(r3);
    place_by_slot(r3, fwd, 0);
}

namespace {

void push(const uint8_t* e) { push_entry(e); }

void push_number(const void* six) {
    uint8_t e[kEntry] = {T_NUMBER, 0};
    std::memcpy(e + 2, six, 6);
    push(e);
}

// The entry below R3, popped when its type is one the pop takes; else the exception subroutine.
uint8_t* pop(bool (*takes)(uint8_t), int on_refusal) {
    addr_reg* r3 = reg(R3);
    if (disp_of(r3) < kEntry) exception(on_refusal);
    r3->addr -= kEntry;
    if (!takes(*top(r3))) {
        r3->addr += kEntry;
        exception(on_refusal);
    }
    return top(r3);
}

void clear_overflow() { pcb()->abort_sub &= uint8_t(~kOverflow); }

// R4 on the descriptor base (in place when it names the base frame already).
void r4_on_base() {
    uint32_t fid;
    int16_t d;
    std::memcpy(&d, pcb_at(kDescBaseAt), 2);
    std::memcpy(&fid, pcb_at(kDescBaseAt + 2), 4);
    set_position(reg(R4), fid, d);
}

// R4 on the variable named by an offset: the base, or the start of the frame at the PCB's
// kOffsetFrameAt for an offset with bit 31; the offset is left for inc_rd.
void r4_by_offset(uint32_t o) {
    if (o & kOffsetInFrame) {
        q4::put_hw(pcb_at(kVarOffsetAt), o & ~kOffsetInFrame);
        uint32_t fid;
        std::memcpy(&fid, pcb_at(kOffsetFrameAt), 4);
        return place_by_slot(reg(R4), fid, 0);
    }
    q4::put_hw(pcb_at(kVarOffsetAt), o);
    r4_on_base();
}

}  // namespace

void mon::pushn() { push_number(&pcb()->acc_hi); }

void mon::pushc() {
    const uint8_t e[kEntry] = {T_CHAR, gmpcb.hf_byte, 0xFF};
    push(e);
}

void mon::pushp() {
    uint8_t e[kEntry] = {T_VALUE64, 0};
    std::memcpy(e + 2, &pcb()->hf_result, 8);
    push(e);
}

extern "C" {

void r_push0(vregs*) {
    const uint8_t zero[6] = {};
    push_number(zero);
}
void r_push1(vregs*) { push_number(&pcb()->unit_hi); }
void r_pushn(vregs*) { pushn(); }

void r_pushd(vregs*) {
    addr_reg* r4 = reg(R4);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(r4->addr);
    if (d[0] == T_OFFSET) exception(X_PUSH_OFFSET);
    uint8_t e[kEntry];
    std::memcpy(e, d, kEntry);
    push(e);
}

// A string reference to the position of the register given in r8.
void r_pushs(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r8);
    uint8_t e[kEntry] = {T_STRREF, 0};
    const int16_t d = int16_t(disp_of(a));
    std::memcpy(e + 2, &d, 2);
    std::memcpy(e + 4, &slot_of(a)->fid, 4);
    push(e);
}

void r_popn(vregs*) {
    clear_overflow();
    const uint8_t* e = pop([](uint8_t t) { return t == T_NUMBER || t == T_VALUE64; }, X_POP_NUMBER);
    if (e[0] == T_NUMBER) {
        std::memcpy(&pcb()->acc_hi, e + 2, 6);
        return;
    }
    std::memcpy(&pcb()->acc_lo, e + 2, 4);
    std::memcpy(pcb_at(kValue64At), e + 2, 8);
}

void r_popln(vregs*) {
    clear_overflow();
    const uint8_t* e = pop([](uint8_t t) { return t == T_VALUE64; }, X_POP_NUMBER);
    std::memcpy(&pcb()->acc_lo, e + 2, 4);
    std::memcpy(pcb_at(kValue64At), e + 2, 8);
}

// R10 one byte before the string: stepping it reads the string's first byte.
void r_pops(vregs*) {
    const uint8_t* e = pop([](uint8_t t) { return t == T_CHAR || t == T_STRREF; }, X_POP_STRING);
    if (e[0] == T_CHAR) return copy_reg(reg(R10), reg(R3));
    int16_t d;
    uint32_t fid;
    std::memcpy(&d, e + 2, 2);
    std::memcpy(&fid, e + 4, 4);
    place_by_slot(reg(R10), fid, d);
}

// R4 on the variable whose offset is the big-endian dword after the opcode at R6.
void r_setdo(vregs*) {
    addr_reg* r6 = reg(6);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r6->addr) + 1;
    const uint32_t o = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    r6->addr += 4;
    r4_by_offset(o);
}

// R4 on the variable named by the entry at R3 (the entry itself, not the one below it).
void r_setdd(vregs*) {
    const uint8_t* e = top(reg(R3));
    uint32_t fid;
    switch (e[0]) {
    case T_OFFSET:
        return r4_by_offset(q4::get_hw(e + 2));
    case T_IN_FRAME:
        std::memcpy(pcb_at(kVarOffsetAt), e + 6, 4);
        std::memcpy(&fid, e + 2, 4);
        return place_by_slot(reg(R4), fid, 0);
    case T_AT: {
        int16_t d;
        std::memcpy(&d, e + 2, 2);
        std::memcpy(&fid, e + 4, 4);
        q4::put_hw(pcb_at(kVarOffsetAt), 0);
        return set_position(reg(R4), fid, d);
    }
    default:
        abort_code(abort_kind::err0);
    }
}

}  // extern "C"
