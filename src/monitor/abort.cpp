// Aborts, the service and device-call doors, and the branch instructions of the dispatch unit:
// branches, subroutine calls and returns over the PCB return stack, position and string-equality
// branches, set_table, fake_wt, the overflow-id copies and decrypt.
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/leave.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/vasm.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

extern "C" {
// Carries out aborts and the branch-type instructions for a process whose state lives in its PCB,
// the per-process gmpcb and the native frame in vregs. An abort records a code, and sometimes a
// subcode, in the PCB, then hands the process to its debugger PCB and does not return to the
// caller. Subroutine calls and returns share the 4-byte entries of the PCB return stack, and most
// transfers end in branch_to. Conditional instructions instead steer by moving r->ret past the
// bytes that follow the call. Checks that can abort come before the state they protect is changed.
void r_err7(vregs* r);
void r_illegal_dev(vregs* r);
void r_cp_extern(vregs* r);
}

namespace mon {
extern mon_routine g_service[q4::kServiceSlots];
extern mon_routine g_devcall[16];

namespace {

uint16_t cur_mode_word() { return uint16_t(ws(gmpcb.cur_mode) & 0xFFFF); }

// The abort path once the code (and subcode) is stored. errf: the debugger's stop (no restart of the
// debugger PCB on itself).
[[noreturn]] void abort_common(bool errf) {
    PCB* pc = pcb();
    PIB* p = own_pib();
    pc->dbg_flags &= uint8_t(~0x40);
    if (!fid_legal(int32_t(ws(pc->dbg_pcb)))) {
        if (p->flags & q4::kPibNoOwnPcb) {
            p->status &= uint8_t(~q4::kPibMayRun);
            dar();
            snu();
        }
        halt(14);
    }
    // slot[0].fid is the PCB's own frame, so a match means there is no other PCB to switch to. The
    // location of the abort is saved in status and acc_hi before slot 1 is overwritten with the
    // debugger's entry.
    if (!errf && pc->dbg_pcb == pc->slot[0].fid) {
        // The abort happened on the debugger PCB itself: restart it at its entry.
        dar();
        pc->status = uint16_t(pc->slot[1].disp);
        pc->acc_hi = cur_mode_word();
        pc->slot[1].disp = int16_t(pc->dbg_entry.disp);
        pc->slot[1].flags = 0;
        // The entry's mode is a frame offset from code_base: with a base of 100 and a mode of 3,
        // execution resumes in frame 103.
        set_ws(pc->slot[1].fid, ws(pc->code_base) + uint32_t(pc->dbg_entry.mode));
        // Registers 4 to 15 restart at displacement 0 of the PCB itself; slots 2 and 3 keep what
        // they held.
        for (int n = 4; n < 16; ++n) {
            pc->slot[n].flags = 0;
            pc->slot[n].disp = 0;
            pc->slot[n].fid = pc->slot[0].fid;
        }
        snu();
    }
    if (pc->abort_code == uint8_t(abort_kind::event4)) pc->abort_sub = p->reply;
    // Both words are in stored form, so the id is copied without swapping its halves.
    p->pcb_fid = pc->dbg_pcb;
    dar();
    snu();
}

inline void store_code(abort_kind code) { pcb()->abort_code = uint8_t(code); }

// rsp is a byte offset from the start of the PCB to the next free entry, so the pop steps back 4
// bytes before reading. The empty check comes first because abort_code does not return, which
// leaves rsp untouched on underflow.
void pop_return(vaddr* e) {
    PCB* pc = pcb();
    if (pc->rsp <= q4::kRstackEmpty) abort_code(abort_kind::err11);
    pc->rsp = uint16_t(pc->rsp - 4);
    std::memcpy(e, reinterpret_cast<uint8_t*>(pc) + pc->rsp, 4);
}

inline vaddr inline_target(uint64_t at) {
    vaddr v;
    std::memcpy(&v, reinterpret_cast<const void*>(at), 4);
    return v;
}

// True only for an address at the exact start of an entry in gmpcb.reg. An address inside the
// array but off an entry boundary fails the modulo test, and load_r10_r11 then yields 0 for it.
inline bool is_reg_block(uint64_t a) {
    const uint64_t lo = reinterpret_cast<uint64_t>(&gmpcb.reg[0]);
    return a >= lo && a < lo + sizeof gmpcb.reg && (a - lo) % sizeof(addr_reg) == 0;
}

// Loads r10 and r11 with the native addresses of the registers in r8 and r9.
void load_r10_r11(vregs* r) {
    r->r10 = is_reg_block(r->r8) ? reinterpret_cast<addr_reg*>(r->r8)->addr : 0;
    r->r11 = is_reg_block(r->r9) ? reinterpret_cast<addr_reg*>(r->r9)->addr : 0;
}

}  // namespace

void abort_code(abort_kind code) {
    store_code(code);
    const bool errf = code == abort_kind::errf;
    if (errf && (gmpcb.dsp[0] & q4::kD0Attached)) gmpcb.dsp[1] |= q4::kD1Reload;
    abort_common(errf);
}

void abort_reg(abort_kind code, addr_reg* r) {
    if (code == abort_kind::err8) str_clean();
    pcb()->abort_sub = r->num;
    abort_code(code);
}

void err7(vregs* r) {
    // The saved program counter points back at the failing call.
    const uint64_t call = r->ret - vcode::kCallLen;
    addr_reg* r1 = reg(1);
    // The call address is usable as a program counter only when it lies in the 4 KB page register
    // 1 is attached to; its low 12 bits then become the displacement in slot 1. Otherwise the slot
    // keeps its earlier value.
    if ((r1->flags & q4::kRegAttached) && (call & ~uint64_t(0xFFF)) == (r1->addr & ~uint64_t(0xFFF))) {
        pcb()->slot[1].disp = int16_t(call & 0xFFF);
        gmpcb.dsp[1] |= q4::kD1Reload;
    }
    str_clean();
    abort_code(abort_kind::err7);
}

// Variant 0 tries trap1 and then trap2, variant 1 tries trap1 alone, and variant 2 tries neither
// but clears the string delimiters. A trap whose four bytes are all zero counts as not set. When a
// trap is taken, branch_to does not return, so the err5 abort at the end is reached only without
// one.
void err5(addr_reg* r, int variant) {
    PCB* pc = pcb();
    pc->abort_sub = r->num;
    if (variant != 2) {
        vaddr trap{};
        uint32_t t1, t2;
        std::memcpy(&t1, &pc->trap1, 4);
        std::memcpy(&t2, &pc->trap2, 4);
        if (t1) trap = pc->trap1;
        else if (variant == 0 && t2) trap = pc->trap2;
        if (t1 || (variant == 0 && t2)) {
            // Tested here because push_return would report the same full stack as err11 instead of
            // err2.
            if (pc->rsp >= q4::kRstackFull) abort_code(abort_kind::err2);
            push_return(uint16_t(*vret_slot() & 0xFFF), int16_t(cur_mode_word()));
            slot_of(r)->flags |= q4::kSlotTrapRan;
            pc->trap_fid = slot_of(r)->fid;
            branch_to(trap);
        }
    } else {
        str_clean();
    }
    abort_code(abort_kind::err5);
}

void str_clean() {
    // The count is clamped to the size of delims so the loop cannot read past it. Only the table
    // entries listed there are zeroed, and a repeated call does no further change.
    const int n = gmpcb.ndelims < sizeof gmpcb.delims ? gmpcb.ndelims : int(sizeof gmpcb.delims);
    for (int i = 0; i < n; ++i) gmpcb.delim_table[gmpcb.delims[i]] = 0;
}

void push_return(uint16_t disp, int16_t mode) {
    PCB* pc = pcb();
    if (pc->rsp >= q4::kRstackFull) abort_code(abort_kind::err11);
    vaddr e{disp, mode};
    std::memcpy(reinterpret_cast<uint8_t*>(pc) + pc->rsp, &e, 4);
    pc->rsp = uint16_t(pc->rsp + 4);
}

void branch_to(const vaddr& target) { attr1(target); }

}  // namespace mon

using namespace mon;

extern "C" {

void r_err7(vregs* r) { err7(r); }

// Device calls of a type without a driver here are illegal calls.
void r_illegal_dev(vregs* r) { err7(r); }

void r_cp_extern(vregs*) {
    PCB* pc = pcb();
    pc->status = 0;
    pc->acc_hi = 0;
}

void r_mcal_uex(vregs* r) {
    load_r10_r11(r);
    gmpcb.saved_r11 = r->r11;
    const unsigned n = unsigned(r->rdx & 0xFF);
    // err7 does not return, so the indexed call below is reached only with a number in range and a
    // routine present.
    if (n >= unsigned(q4::kServiceSlots) || !g_service[n]) err7(r);
    g_service[n](r);
}

void r_mcal_c(vregs* r) {
    load_r10_r11(r);
    gmpcb.work[2] = uint8_t(r->rdx & 0xFF);
    // The high nibble of the low byte selects the routine: 0x35 goes to entry 3, while work[2]
    // receives the whole 0x35.
    mon_routine f = g_devcall[(r->rdx >> 4) & 0x0F];
    if (!f) err7(r);
    f(r);
}

void r_b_m(vregs* r) { branch_to(inline_target(r->ret)); }
void r_b_d(vregs* r) { branch_to(inline_target(r->r11)); }

void r_bsl_m(vregs* r) {
    // The return point lies after the target stored inline behind the call, so its length is
    // added. The push must come first because branch_to does not return.
    push_return(uint16_t((r->ret + vcode::kInlineTargetLen) & 0xFFF), int16_t(cur_mode_word()));
    branch_to(inline_target(r->ret));
}

void r_bsl_l(vregs* r) {
    // Tested before the push, so the re-run call does not leave a second return entry on the
    // stack.
    if (gmpcb.dsp[2] & q4::kD2Slice) {
        // The time slice ran out: re-run the call after giving up the processor.
        r->ret -= vcode::kCallLen;
        pcb()->slot[1].disp = int16_t(r->ret & 0xFFF);
        gmpcb.dsp[1] |= q4::kD1Reload;
        dar();
        usleep(0);
        snu();
    }
    push_return(uint16_t((r->ret + vcode::kJmpNearLen) & 0xFFF), int16_t(cur_mode_word()));
}

void r_bsl_d(vregs* r) {
    push_return(uint16_t(r->ret & 0xFFF), int16_t(cur_mode_word()));
    branch_to(inline_target(r->r11));
}

void r_rtn(vregs* r) {
    gmpcb.flags06 |= 0x02;
    vaddr e;
    pop_return(&e);
    addr_reg* r1 = reg(1);
    // A return within the same mode, with register 1 attached and tracing off, stays in the same
    // frame, so only the low 12 bits of the address change: 0x5123 with a displacement of 0x200
    // becomes 0x5200. Other cases take the full branch.
    if (!(gmpcb.dsp[2] & q4::kD2Trace) && uint16_t(e.mode) == cur_mode_word() && (r1->flags & q4::kRegAttached) &&
        e.disp < q4::kFrameData) {
        r1->addr = (r1->addr & ~uint64_t(0xFFF)) | e.disp;
        mon_jump(r1->addr, gmpcb.stack_base);
    }
    branch_to(e);
}

// be_rsl / bu_rsl: the position of r9's register against the 6-byte position at r8's address + rdx.
static bool same_position(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    addr_reg* b = reinterpret_cast<addr_reg*>(r->r8);
    const uint8_t* pos = reinterpret_cast<const uint8_t*>(b->addr + r->rdx);
    uint16_t disp;
    uint32_t fid;
    std::memcpy(&disp, pos, 2);
    std::memcpy(&fid, pos + 2, 4);
    // Both frame ids are compared in stored form, so neither needs its halves swapped.
    return fid == slot_of(a)->fid && disp == uint16_t(a->addr & 0xFFF);
}
void r_be_rsl(vregs* r) { if (!same_position(r)) r->ret += vcode::kJmpNearLen; }
void r_bu_rsl(vregs* r) { if (same_position(r)) r->ret += vcode::kJmpNearLen; }

// The string-equality branches. Returns 1 equal, 0 unequal; -1 when a register moved to the next
// frame of its chain (no skip: the instruction runs again).
static int bst(vregs* r, bool xl) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    addr_reg* b = reinterpret_cast<addr_reg*>(r->r8);
    uint8_t dl = uint8_t(r->rdx & 0xFF);
    if (xl) dl = gmpcb.xlate[dl];
    // The registers point one byte before the data, so they advance before the first comparison.
    // If that would leave the frame's data area, the step is undone before sfl, and the re-run
    // makes it again.
    a->addr++;
    b->addr++;
    int da = int(a->addr & 0xFFF), db = int(b->addr & 0xFFF);
    if (da >= q4::kFrameData || db >= q4::kFrameData) {
        a->addr--;
        b->addr--;
        if (da >= q4::kFrameData) sfl(a, true);
        if (db >= q4::kFrameData) sfl(b, false);
        return -1;
    }
    // The register nearer its frame end sets the limit: with 10 bytes left in one and 50 in the
    // other, at most 10 are compared.
    const int bound = q4::kFrameData - (da > db ? da : db);
    for (int i = 0;; ++i) {
        uint8_t ca = *reinterpret_cast<uint8_t*>(a->addr), cb = *reinterpret_cast<uint8_t*>(b->addr);
        if (xl) { ca = gmpcb.xlate[ca]; cb = gmpcb.xlate[cb]; }
        const bool ea = ca >= dl, eb = cb >= dl;
        // Any byte at or above the delimiter ends a string, so two different terminators still
        // match: with dl 0xFB, 0xFF against 0xFE is equal.
        if (ea && eb) return 1;
        if (ea != eb || ca != cb) return 0;
        if (i + 1 >= bound) break;
        a->addr++;
        b->addr++;
    }
    // The bound ran out: the register at its frame end moves on; the instruction runs again.
    if ((a->addr & 0xFFF) == uint64_t(q4::kFrameData - 1)) sfl(a, true);
    if ((b->addr & 0xFFF) == uint64_t(q4::kFrameData - 1)) sfl(b, false);
    return -1;
}
// A negative result leaves ret alone so that the instruction repeats; otherwise equal skips 2
// bytes and unequal 7. The bstu forms exchange the two distances.
void r_bste(vregs* r) { int e = bst(r, false); if (e >= 0) r->ret += e ? 2 : 7; }
void r_bste_i(vregs* r) { int e = bst(r, true); if (e >= 0) r->ret += e ? 2 : 7; }
void r_bstu(vregs* r) { int e = bst(r, false); if (e >= 0) r->ret += e ? 7 : 2; }
void r_bstu_i(vregs* r) { int e = bst(r, true); if (e >= 0) r->ret += e ? 7 : 2; }

void r_set_table(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    PCB* pc = pcb();
    MCB* m = mcb();
    reg_slot* s = slot_of(a);
    s->disp = 0;
    s->fid = pc->table_fid;
    if (a->flags & q4::kRegAttached) {
        buffer_header* h = hdr(a->header);
        // The modified mark moves from the register to the buffer header before the use is given
        // back; otherwise the change would be lost with the register's flags.
        if (a->flags & q4::kRegModified) h->modified = 1;
        h->referenced = 1;
        use_add(h, -1);
    }
    uint32_t stored;
    std::memcpy(&stored, &pc->table_fid, 4);
    s->flags &= uint8_t(~q4::kSlotTrapRan);
    // 0x10000 is frame id 1 with its halves swapped. Its buffer address is kept in the MCB, so the
    // register is attached directly, with a use added for it.
    if (stored == 0x10000 && m->frame1_buffer) {
        a->addr = m->frame1_buffer;
        a->header = m->frame1_header;
        use_add(hdr(a->header), 1);
        a->flags = q4::kRegAttached;
    } else {
        a->flags &= uint8_t(~(q4::kRegAttached | q4::kRegModified));
        attach(a);
    }
    r->ret += 2;
}

void r_fake_wt(vregs*) {
    buffer_header* h = hash_lookup(ws(pcb()->acc_lo));
    if (!h) return;
    if (h->wstate != q4::kWriteStateHeld) {
        h->modified = 0;
        h->referenced = 0;
    }
    // Balances the use that hash_lookup took on the buffer it found.
    use_add(h, -1);
}

// Overflow-id records: PCB working copy <-> frame trailer (trailer offsets relative to 0xFA0).
struct oid_map { uint16_t pcb; uint8_t trl; uint8_t width; };
static const oid_map kOid1[] = {{0x624, 0x28, 1}, {0x625, 0x29, 1}, {0x626, 0x2A, 2}, {0x628, 0x2C, 4},
                                {0x62C, 0x34, 2}, {0x62E, 0x30, 4}, {0x730, 0x48, 4}, {0x734, 0x4C, 4}};
static const oid_map kOid2[] = {{0x636, 0x3C, 1}, {0x637, 0x3D, 1}, {0x638, 0x3E, 2}, {0x63A, 0x40, 4},
                                {0x63E, 0x36, 2}, {0x640, 0x44, 4}, {0x738, 0x50, 4}, {0x73C, 0x54, 4}};

static uint8_t* trailer_of(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    return reinterpret_cast<uint8_t*>(hdr(a->header)->buffer) + 0xFA0;
}

void r_rd_oids(vregs* r) {
    uint8_t* t = trailer_of(r);
    uint8_t* p = reinterpret_cast<uint8_t*>(pcb());
    std::memset(p + 0x620, 0, 4);
    std::memset(p + 0x632, 0, 4);
    // Both records share the id word at trailer offset 0x38, and the bits in byte 0x17 tell which
    // of them it belongs to. An id whose bit is clear reads as zero, though its other fields are
    // still copied.
    if (t[0x17] & 0x40) std::memcpy(p + 0x620, t + 0x38, 4);
    if (t[0x17] & 0x20) std::memcpy(p + 0x632, t + 0x38, 4);
    for (const auto& m : kOid1) std::memcpy(p + m.pcb, t + m.trl, m.width);
    for (const auto& m : kOid2) std::memcpy(p + m.pcb, t + m.trl, m.width);
}

static void write_oid(vregs* r, const oid_map* map, uint16_t idfield, uint8_t bit) {
    uint8_t* t = trailer_of(r);
    uint8_t* p = reinterpret_cast<uint8_t*>(pcb());
    std::memcpy(t + 0x38, p + idfield, 4);
    t[0x17] |= bit;
    for (int i = 0; i < 8; ++i) std::memcpy(t + map[i].trl, p + map[i].pcb, map[i].width);
    // Marks the register so that the changed trailer is passed on to the buffer header when the
    // register lets go of it.
    reinterpret_cast<addr_reg*>(r->r9)->flags |= q4::kRegModified;
}
void r_wrt_oid1(vregs* r) { write_oid(r, kOid1, 0x620, 0x40); }
void r_wrt_oid2(vregs* r) { write_oid(r, kOid2, 0x632, 0x20); }

// decrypt: a fixed permutation of the 48 bits of the accumulator (bit i of the result is bit
// (7 * i + 5) mod 48 of the value).
void r_decrypt(vregs*) {
    PCB* pc = pcb();
    const uint64_t v = (uint64_t(pc->acc_hi) << 32) | ws(pc->acc_lo);
    uint64_t out = 0;
    // Since 7 and 48 have no common factor, each source bit is used exactly once and none is lost.
    // Result bit 0 comes from bit 5, bit 1 from bit 12, and bit 7 from bit 6, as 54 wraps round.
    for (int i = 0; i < 48; ++i) out |= ((v >> ((7 * i + 5) % 48)) & 1) << i;
    pc->acc_hi = uint16_t(out >> 32);
    set_ws(pc->acc_lo, uint32_t(out));
}

}  // extern "C"
