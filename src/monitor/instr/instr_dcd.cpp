// The BASIC run time's decode loop (dcd) and the opcodes it executes in the monitor: constants,
// branches, conditional branches, subroutine call and return, stores, increments and loop steps.
// Every other opcode, and every case a monitor opcode does not handle, goes to the opcode's handler
// in virtual code (its entry in the process's opcode-table frame, whose buffer the PCB's kOpTableAt
// names).
//
// Contract:
// - R6 stands on the byte before the next opcode between opcodes; multi-byte operands follow the
//   opcode big-endian, inside the opcode's frame. R3 is the value stack, R4 the descriptor register.
// - A monitor opcode either finishes (R6 on its last operand byte) or leaves the machine as it found
//   it and goes to the virtual handler. Whatever interrupts the loop (a frame fault, a slice end, an
//   exception subroutine of the run time) restarts the dcd instruction, which decodes on from R6.
// - The translated table (MCB::basic_dispatch) lets a handler be entered without a frame lookup.
//   Whether this process may use it is kept per process (lock_bropc): the opcode-table frame may be
//   a locked frame of the ABS, which no process writes once it is loaded.
#include <cstdint>
#include <cstring>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/instr/acc48.h"
#include "monitor/dcd.h"
#include "monitor/vstack.h"
#include "monitor/regs.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"

using namespace mon;

namespace {

enum step { NEXT, HANDLER, YIELD };
typedef step (*bop_fn)(uint8_t* p);

constexpr int R3 = 3, R4 = 4, R6 = 6;
constexpr int kLastByte = q4::kFrameData - 1;
constexpr int kEntry = 10;
constexpr int32_t kFar = 0x7060;          // largest branch and descriptor offset handled here
constexpr size_t kSlowAt = 0x10;          // PCB byte: bit 0x10 slow mode
constexpr uint8_t kSlow = 0x10;
constexpr size_t kStackBaseAt = 0xB8;     // PCB: the value stack's base (displacement, FID)
constexpr size_t kDescBaseAt = 0xC4;      // PCB: the descriptor base (displacement, FID)
constexpr size_t kOpTableAt = 0x3F8;      // PCB: buffer of the opcode-table frame
constexpr size_t kReturnPendingAt = 0x3EA;  // mpcb byte: bit 0x04 a return into the next frame
constexpr uint8_t kReturnPending = 0x04;
constexpr int kTranslated = 0xFC;         // the translated table covers opcodes 0x00..0xFB
constexpr uint8_t T_OFFSET = 0x00, T_NUMBER = 0x01, T_RETURN = 0x08, T_IN_FRAME = 0x0A, T_AT = 0x0B,
                  T_STRREF = 0x82, T_PROTECTED = 0x80;

bool g_translated_ok = false;             // this process may use MCB::basic_dispatch

uint8_t* pcb_at(size_t off) { return reinterpret_cast<uint8_t*>(pcb()) + off; }
int disp_of(const addr_reg* a) { return int(int64_t(a->addr - hdr(a->header)->buffer)); }
uint8_t* at(const addr_reg* a) { return reinterpret_cast<uint8_t*>(a->addr); }
bool slow() { return *pcb_at(kSlowAt) & kSlow; }

int32_t be32(const uint8_t* p) { return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]); }
int64_t be48(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = v << 8 | p[i];
    return sext48(v);
}

uint32_t fid_of(addr_reg* a) { return slot_of(a)->fid; }
int64_t unit() { return get48(&pcb()->unit_hi); }
bool is_value(uint8_t t) { return t == 0x01 || t == 0x02 || t == 0x04 || t == 0x08; }

// ---- the stack ----

int stack_bytes() { return disp_of(reg(R3)); }
uint8_t* stack_entry(int k) { return at(reg(R3)) - kEntry * k; }   // k = 1: the top entry
void drop(int k) { reg(R3)->addr -= uint64_t(kEntry * k); }

void push_position(uint8_t type, int16_t d, uint32_t fid_stored) {
    uint8_t e[kEntry] = {type, 0};
    std::memcpy(e + 2, &d, 2);
    std::memcpy(e + 4, &fid_stored, 4);
    push_entry(e);
}

// ---- R6 ----

// R6 onto the next byte, into the next frame at its frame's end (a zero link aborts in the attach).
void step_r6() {
    addr_reg* r6 = reg(R6);
    while (disp_of(r6) >= kLastByte) {
        reg_slot* s = slot_of(r6);
        s->flags = q4::kSlotBefore;
        s->disp = -1;
        s->fid = frame_of(hdr(r6->header))->t.fwd;
        reattach(r6);
    }
    r6->addr++;
}

// A branch to n = the opcode's displacement + 1 + o, the position before the next opcode.
step branch(uint8_t* p, int32_t o) {
    addr_reg* r6 = reg(R6);
    buffer_header* h = hdr(r6->header);
    const int n = int(p - reinterpret_cast<uint8_t*>(h->buffer)) + 1 + o;
    if (n >= 0 && n <= kLastByte) {
        r6->addr = h->buffer + uint64_t(n);
        return (gmpcb.dsp[2] & q4::kD2Slice) ? YIELD : NEXT;
    }
    const frame_trailer& t = frame_of(h)->t;
    if (n >= 0 && !t.fwd) abort_reg(abort_kind::err5, r6);
    if (n < 0 && !t.back) abort_reg(abort_kind::err6, r6);
    place_by_slot(r6, fid_of(r6), int16_t(n));
    return NEXT;
}

// ---- R4 on a variable ----

// R4 on descriptor base + o (0 <= o <= 0x7060). R6 stands one byte back during the attach, so that
// a restart after a frame fault decodes the opcode again.
void r4_at_base(uint32_t o) {
    addr_reg* r4 = reg(R4);
    int16_t d;
    uint32_t fid;
    std::memcpy(&d, pcb_at(kDescBaseAt), 2);
    std::memcpy(&fid, pcb_at(kDescBaseAt + 2), 4);
    const int want = d + int(o);
    if ((r4->flags & q4::kRegAttached) && fid_of(r4) == fid && want >= 0 && want <= kLastByte) {
        r4->addr = hdr(r4->header)->buffer + uint64_t(want);
        return;
    }
    addr_reg* r6 = reg(R6);
    r6->addr--;
    place_by_slot(r4, fid, int16_t(want));
    r6->addr++;
}

// A 4-byte descriptor offset operand the monitor handles.
bool near(int32_t o) { return o >= 0 && o <= kFar; }

// Stores the 10-byte value into the variable at R4 (not one whose type byte has bit 0x80).
bool store(const uint8_t* value) {
    addr_reg* r4 = reg(R4);
    if (*at(r4) & T_PROTECTED) return false;
    std::memcpy(at(r4), value, kEntry);
    r4->flags |= q4::kRegModified;
    return true;
}

// ---- the monitor opcodes ----

step bop00(uint8_t*) { return NEXT; }   // each 0x00 of a run is a step of the loop
step bop01(uint8_t*) { return slow() ? HANDLER : NEXT; }

step bop03(uint8_t* p) {
    uint8_t e[kEntry] = {T_OFFSET, 0};
    q4::put_hw(e + 2, uint32_t(be32(p + 1)));
    push_entry(e);
    reg(R6)->addr += 4;
    return NEXT;
}

step bop05(uint8_t* p) {
    uint8_t e[kEntry] = {T_NUMBER, 0};
    put48(e + 2, be48(p + 1));
    push_entry(e);
    reg(R6)->addr += 6;
    return NEXT;
}

step bop06(uint8_t* p) {
    const int32_t o = be32(p + 1);
    if (slow() || o < -kFar || o > kFar) return HANDLER;
    return branch(p, o);
}

step bop07(uint8_t*) {
    uint8_t e[kEntry] = {T_NUMBER, 0};
    std::memcpy(e + 2, &pcb()->unit_hi, 6);
    push_entry(e);
    return NEXT;
}

step bop08(uint8_t*) {
    const uint8_t e[kEntry] = {T_NUMBER, 0};
    push_entry(e);
    return NEXT;
}

// A string literal: a reference to the byte before it (the opcode), R6 onto its closing 0xFF.
step bop09(uint8_t* p) {
    addr_reg* r6 = reg(R6);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(hdr(r6->header)->buffer) + q4::kFrameData;
    const uint8_t* ff = static_cast<const uint8_t*>(std::memchr(p + 1, 0xFF, size_t(end - (p + 1))));
    if (!ff) return HANDLER;
    push_position(T_STRREF, int16_t(disp_of(r6)), fid_of(r6));
    r6->addr = reinterpret_cast<uint64_t>(ff);
    return NEXT;
}

// The conditional branches: the number popped, zero or not.
step branch_on(uint8_t* p, bool on_nonzero) {
    if (stack_bytes() < kEntry || stack_entry(1)[0] != T_NUMBER) return HANDLER;
    const bool nonzero = get48(stack_entry(1) + 2) != 0;
    drop(1);
    if (nonzero == on_nonzero) return branch(p, be32(p + 1));
    reg(R6)->addr += 4;
    return NEXT;
}
step bop0a(uint8_t* p) { return branch_on(p, true); }
step bop0b(uint8_t* p) { return branch_on(p, false); }

step bop15(uint8_t* p) {
    if (stack_bytes() >= 0xF82) return HANDLER;
    uint8_t e[kEntry] = {T_OFFSET, 0};
    q4::put_hw(e + 2, uint32_t(be32(p + 5)));
    q4::put_hw(e + 6, uint32_t(be32(p + 9)));
    push_entry(e);
    uint8_t f[kEntry] = {T_OFFSET, 1};
    q4::put_hw(f + 2, uint32_t(be32(p + 1)));
    push_entry(f);
    reg(R6)->addr += 12;
    return NEXT;
}

step bop18(uint8_t* p) {
    const int32_t o = be32(p + 1);
    if (stack_bytes() < kEntry || !is_value(stack_entry(1)[0]) || !near(o)) return HANDLER;
    r4_at_base(uint32_t(o));
    if (!store(stack_entry(1))) return HANDLER;
    drop(1);
    reg(R6)->addr += 4;
    return NEXT;
}

// A subroutine call: the return position pushed (room permitting), then the branch.
step bop1a(uint8_t* p) {
    addr_reg* r3 = reg(R3);
    addr_reg* r6 = reg(R6);
    const int16_t d = int16_t(disp_of(r6));
    at(r3)[0] = T_RETURN;
    at(r3)[1] = 0;
    std::memcpy(at(r3) + 2, &d, 2);
    std::memcpy(at(r3) + 4, &slot_of(r6)->fid, 4);
    const int sd = disp_of(r3);
    if (sd >= 0xF8C) {
        if (!frame_of(hdr(r3->header))->t.fwd) {
            r6->addr--;
            slot_of(r3)->disp = int16_t(sd);
            err5(r3, 0);
        }
        if (sd >= 0xF96) return HANDLER;
    }
    r3->flags |= q4::kRegModified;
    r3->addr += kEntry;
    return branch(p, be32(p + 1));
}

// The return: on at the popped position + 5 (the byte after the call's operand).
step bop52(uint8_t*) {
    if (slow() || stack_bytes() < kEntry) return HANDLER;
    addr_reg* r3 = reg(R3);
    int16_t bd;
    uint32_t bfid;
    std::memcpy(&bd, pcb_at(kStackBaseAt), 2);
    std::memcpy(&bfid, pcb_at(kStackBaseAt + 2), 4);
    if (fid_of(r3) == bfid && disp_of(r3) == bd) return HANDLER;
    const uint8_t* e = stack_entry(1);
    if (!(e[0] & T_RETURN) || (e[0] & 0x10)) return HANDLER;
    int16_t d;
    uint32_t fid;
    std::memcpy(&d, e + 2, 2);
    std::memcpy(&fid, e + 4, 4);
    drop(1);
    set_position(reg(R6), fid, int16_t(d + 4));
    return NEXT;
}

step bop5f(uint8_t*) {
    if (stack_bytes() < 2 * kEntry) return HANDLER;
    const uint8_t* value = stack_entry(1);
    const uint8_t* var = stack_entry(2);
    if (!is_value(value[0]) || var[0] != T_OFFSET) return HANDLER;
    const int32_t o = int32_t(q4::get_hw(var + 2));
    if (!near(o)) return HANDLER;
    r4_at_base(uint32_t(o));
    if (!store(stack_entry(1))) return HANDLER;
    drop(2);
    return NEXT;
}

// The variable at R4 plus the unit, when it is a number that stays inside 48 bits.
bool add_unit() {
    addr_reg* r4 = reg(R4);
    uint8_t* v = at(r4);
    if (v[0] != T_NUMBER) return false;
    const int64_t x = get48(v + 2), u = unit();
    if (u > 0 ? x >= kMax48 - u : x <= kMin48 - u) return false;
    put48(v + 2, x + u);
    r4->flags |= q4::kRegModified;
    return true;
}

step bopd4(uint8_t* p) {
    const int32_t o = be32(p + 1);
    if (!near(o)) return HANDLER;
    r4_at_base(uint32_t(o));
    if (!add_unit()) return HANDLER;
    reg(R6)->addr += 4;
    return NEXT;
}

// The loop step: the variable reference on top, the limit beneath it. A variable whose step would
// leave 48 bits goes to the handler rather than wrap (a loop near the largest number would not end).
step bopdb(uint8_t* p) {
    if (stack_bytes() < 2 * kEntry) return HANDLER;
    const uint8_t* ref = stack_entry(1);
    const uint8_t* limit = stack_entry(2);
    if (limit[0] != T_NUMBER) return HANDLER;
    uint32_t fid;
    switch (ref[0]) {
    case T_OFFSET: {
        const int32_t o = int32_t(q4::get_hw(ref + 2));
        if (!near(o)) return HANDLER;
        r4_at_base(uint32_t(o));
        break;
    }
    case T_AT: {
        int16_t d;
        std::memcpy(&d, ref + 2, 2);
        std::memcpy(&fid, ref + 4, 4);
        set_position(reg(R4), fid, d);
        break;
    }
    case T_IN_FRAME: {
        const uint32_t o = q4::get_hw(ref + 6);
        if (o > uint32_t(kFar)) return HANDLER;
        std::memcpy(&fid, ref + 2, 4);
        place_by_slot(reg(R4), fid, int16_t(o));
        break;
    }
    default:
        abort_code(abort_kind::err0);
    }
    const int64_t lim = get48(limit + 2);
    if (!add_unit()) return HANDLER;
    drop(2);
    if (get48(at(reg(R4)) + 2) > lim) return branch(p, be32(p + 1));
    reg(R6)->addr += 4;
    return NEXT;
}

// Runs the loop until an opcode goes to its virtual handler; the opcode, or -1 for a slice end.
int decode() {
    for (;;) {
        reinterpret_cast<uint8_t*>(&gmpcb)[kReturnPendingAt] &= uint8_t(~kReturnPending);
        step_r6();
        uint8_t* p = at(reg(R6));
        const uint8_t op = *p;
        const uint64_t fn = gmpcb.basic_ops[op];
        if (!fn) return op;
        switch (reinterpret_cast<bop_fn>(fn)(p)) {
        case NEXT: continue;
        case HANDLER: return op;
        case YIELD: return -1;
        }
    }
}

}  // namespace

bool mon::dcd_translated_ok() { return g_translated_ok; }
int mon::dcd_run() { return decode(); }

buffer_header* mon::pool_buffer_of(uint64_t addr) {
    const MCB* m = mcb();
    for (uint64_t a = m->headers; a && a <= m->last_header; a += sizeof(buffer_header)) {
        const uint64_t b = hdr(a)->buffer;
        if (b && addr >= b && addr < b + q4::kFrameSize) return hdr(a);
    }
    return nullptr;
}

void mon::init_basic_ops() {
    auto native = [](bop_fn f) { return reinterpret_cast<uint64_t>(f); };
    std::memset(gmpcb.basic_ops, 0, sizeof gmpcb.basic_ops);
    gmpcb.basic_ops[0x00] = native(bop00);
    gmpcb.basic_ops[0x01] = native(bop01);
    gmpcb.basic_ops[0x03] = native(bop03);
    gmpcb.basic_ops[0x05] = native(bop05);
    gmpcb.basic_ops[0x06] = native(bop06);
    gmpcb.basic_ops[0x07] = native(bop07);
    gmpcb.basic_ops[0x08] = native(bop08);
    gmpcb.basic_ops[0x09] = native(bop09);
    gmpcb.basic_ops[0x0A] = native(bop0a);
    gmpcb.basic_ops[0x0B] = native(bop0b);
    gmpcb.basic_ops[0x15] = native(bop15);
    gmpcb.basic_ops[0x18] = native(bop18);
    gmpcb.basic_ops[0x1A] = native(bop1a);
    gmpcb.basic_ops[0x52] = native(bop52);
    gmpcb.basic_ops[0x5F] = native(bop5f);
    gmpcb.basic_ops[0xD4] = native(bopd4);
    gmpcb.basic_ops[0xDB] = native(bopdb);
}

// Builds the translated table of the standard opcode-table frame (FID code base + 2) into table:
// for each opcode the native address of its handler in the resident, locked ABS frames. False when
// an entry names no such frame: the table is then not to be used.
bool mon::xlat_dcd(uint64_t* table) {
    MCB* m = mcb();
    const int frames = int(m->pcb0_fid) - int(m->abs_base);
    if (!m->abs_headers || frames <= 2) return false;
    const buffer_header* hs = reinterpret_cast<const buffer_header*>(m->abs_headers);
    const uint8_t* std_table = reinterpret_cast<const uint8_t*>(hs[2].buffer);
    for (int i = kTranslated - 1; i >= 0; --i) {
        vaddr e;
        std::memcpy(&e, std_table + 4 * i, 4);
        if (e.mode < 0 || e.mode >= frames || e.disp >= q4::kFrameData || !hs[e.mode].lockf) return false;
        table[i] = hs[e.mode].buffer + e.disp;
    }
    return true;
}

extern "C" {

// dcd (branch slot 113).
void r_dcd(vregs*) {
    const int op = decode();
    if (op < 0) {
        dar();
        snu();
    }
    uint64_t table;
    std::memcpy(&table, pcb_at(kOpTableAt), 8);
    vaddr e{};
    if (table) std::memcpy(&e, reinterpret_cast<const uint8_t*>(table) + 4 * op, 4);
    if (op < kTranslated) bop_attr1(e, op);
    attr1(e);
}

// lock_bropc (service 35): the frame holding the native address in r11 becomes the process's
// opcode-table frame; whether the translated table may be used for it is decided here, per process.
void r_lock_bropc(vregs* r) {
    MCB* m = mcb();
    buffer_header* h = pool_buffer_of(r->r11);
    if (!h) err7(r);
    if (h->lockf <= 1) h->lockf = 1;
    const uint64_t buffer = h->buffer;
    std::memcpy(pcb_at(kOpTableAt), &buffer, 8);
    g_translated_ok = ws(h->fid) == uint32_t(m->abs_base) + 2 && m->abs_headers &&
                      ws(pcb()->code_base) == uint32_t(m->abs_base) && m->basic_dispatch;
}

}  // extern "C"
