// Address registers: attach to a buffer (following the frame links when the displacement left the
// frame), detach all, step to the next frame of a chain, enter code at a mode entry, the link services
// and the block copies through chained buffers.
#include <cstdint>
#include <cstring>
#include "monitor/abort_kinds.h"
#include "monitor/blocks.h"
#include "monitor/dcd.h"
#include "monitor/disk.h"
#include "monitor/leave.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

extern "C" {
void r_vattach(vregs* r);
void r_rdlink(vregs* r);
void r_wtlink(vregs* r);
}

namespace mon {

bool g_dispatch_pass = false;   // set while the dispatcher attaches the registers from their slots

// Gives up the register's hold on its buffer; r must be attached. The change mark goes to the
// header before the use count drops, so the buffer is never without a holder while the change is
// still unrecorded. The address is not saved in the slot: a caller that needs it stores it first,
// as dar does.
void leave(addr_reg* r) {
    buffer_header* h = hdr(r->header);
    if (r->flags & q4::kRegModified) h->modified = 1;
    h->referenced = 1;
    use_add(h, -1);
    r->flags &= uint8_t(~(q4::kRegAttached | q4::kRegModified));
}

// Where the register lands comes from its save slot alone, since leave stores nothing there; a new
// position must be in the slot before this call.
void reattach(addr_reg* r) {
    if (r->flags & q4::kRegAttached) leave(r);
    attach(r);
}

// Turns the slot's frame and displacement into an address, one frame or one contiguous run per
// pass. The use count that hash_lookup raised stays as the register's hold on success; the paths
// that go on to another frame give it back first. Expects r unattached, as an older hold would be
// overwritten and never returned.
void attach(addr_reg* r) {
    reg_slot* s = slot_of(r);
    const bool trap_ran = s->flags & q4::kSlotTrapRan;
    s->flags &= uint8_t(~q4::kSlotTrapRan);
    for (;;) {
        uint32_t fid = ws(s->fid);
        buffer_header* h = hash_lookup(fid);
        // The code below uses h, so neither call may come back here. By now the slot holds the
        // position reached in earlier passes, so a later attach goes on from that frame and not
        // from the start of the chain.
        if (!h) {
            if (!fid_legal(int32_t(fid))) abort_reg(abort_kind::err8, r);
            ffault(fid);
        }
        // The hold is dropped before the wait and the frame looked up afresh, because a buffer
        // without a hold may have been given to another frame by the time the wait ends.
        if (__atomic_load_n(&h->busy, __ATOMIC_ACQUIRE)) {
            use_add(h, -1);
            wait_busy(h);
            continue;
        }
        int d = s->disp;
        if (d >= 0 && d < q4::kFrameData) {
            // Buffers are page-aligned, so OR adds the displacement, and the low 12 bits of an
            // address give it back later.
            r->addr = h->buffer | uint64_t(d);
            r->header = uint64_t(h);
            r->flags = uint8_t((r->flags & ~q4::kRegModified) | q4::kRegAttached);
            return;
        }
        const frame_trailer& t = frame_of(h)->t;
        if (d >= q4::kFrameData) {
            // The links are copied out while the buffer is still held; after use_add the trailer
            // may belong to another frame.
            const int c = t.following;
            const uint32_t fwd = ws(t.fwd);
            use_add(h, -1);
            if (c < 0) err5(r, 2);
            if (c > 0) {
                // Frames of a contiguous run have consecutive numbers, so no link is read between
                // them. With c = 3 and d = 2 * kFrameData + 5 this ends at fid + 2, d = 5; with c
                // = 1 it stops at fid + 1, d = kFrameData + 5, and the next pass goes by that
                // frame's own trailer.
                for (int n = 0; d >= q4::kFrameData && n < c; ++n) { d -= q4::kFrameData; ++fid; }
            } else {
                if (!fwd) {
                    // In the dispatcher's pass, a register at the end of its chain whose trap has
                    // already run is left unattached and gets its mark back, instead of raising
                    // the same error again.
                    if (g_dispatch_pass && trap_ran) { s->flags |= q4::kSlotTrapRan; return; }
                    err5(r, 2);
                }
                fid = fwd;
                d -= q4::kFrameData;
            }
        } else {
            // The mark makes a negative displacement mean the byte just before this frame, not the
            // last byte of the previous one. It is used up here, so a later attach with a negative
            // displacement follows the back link.
            if (s->flags & q4::kSlotBefore) {
                s->flags &= uint8_t(~q4::kSlotBefore);
                r->addr = h->buffer - 1;
                r->header = uint64_t(h);
                r->flags = uint8_t((r->flags & ~q4::kRegModified) | q4::kRegAttached);
                return;
            }
            const int c = t.preceding;
            const uint32_t back = ws(t.back);
            use_add(h, -1);
            if (c < 0) abort_reg(abort_kind::err6, r);
            if (c > 0) {
                // The mirror of the forward run: d = -1 with c = 2 takes one step, to fid - 1 and
                // d = kFrameData - 1.
                for (int n = 0; d < 0 && n < c; ++n) { d += q4::kFrameData; --fid; }
            } else {
                if (!back) abort_reg(abort_kind::err6, r);
                fid = back;
                d += q4::kFrameData;
            }
        }
        set_ws(s->fid, fid);
        s->disp = int16_t(d);
    }
}

// R0 is found through the PIB's pcb_fid, not through a save slot, and points at the start of its
// frame. Returns false when the frame number is not legal and the PIB is marked kPibNoOwnPcb;
// without that mark the same case halts.
bool attach_r0() {
    MCB* m = mcb();
    PIB* p = own_pib();
    addr_reg* r0 = reg(0);
    if (gmpcb.pmode & 0x40) set_ws(p->pcb_fid, m->pcb0_fid + gmpcb.line);
    for (;;) {
        uint32_t fid = ws(p->pcb_fid);
        buffer_header* h = hash_lookup(fid);
        if (h && __atomic_load_n(&h->busy, __ATOMIC_ACQUIRE)) {
            use_add(h, -1);
            wait_busy(h);
            continue;
        }
        if (!h) {
            if (!fid_legal(int32_t(fid))) {
                p->status &= uint8_t(~q4::kPibMayRun);
                if (p->flags & q4::kPibNoOwnPcb) return false;
                halt(14);
            }
            ffault(fid);
        }
        h->referenced = 1;
        r0->addr = h->buffer;
        r0->header = uint64_t(h);
        r0->flags = q4::kRegAttached;
        return true;
    }
}

// Saves the attached registers' displacements in their PCB slots and gives up their holds. R0 goes
// last: its hold keeps the PCB in memory while the slots are written.
void dar() {
    addr_reg* r0 = reg(0);
    if (!(r0->flags & q4::kRegAttached)) {
        for (int n = 1; n < 16; ++n) reg(n)->flags &= uint8_t(~q4::kRegAttached);
        return;
    }
    PCB* pc = pcb();
    const uint32_t pcb_fid = hdr(r0->header)->fid;
    // Run before slots are written: a PCB whose slot 0 does not name the frame R0 is attached to
    // is not this process's, and storing into it would spoil another frame.
    auto check = [&] {
        if (pc->slot[0].fid != pcb_fid) {
            struct { uint32_t pcb, r1fid; reg_slot r1; } rec{pcb_fid, pc->slot[1].fid, pc->slot[1]};
            logerr(q4::kLogPcbMoved, &rec, sizeof rec);
            retunix(-1013, 12);
        }
    };
    addr_reg* r1 = reg(1);
    if (r1->flags & q4::kRegAttached) {
        const uint64_t page = r1->addr & ~uint64_t(0xFFF);
        buffer_header* h = hdr(r1->header);
        r1->flags &= uint8_t(~q4::kRegAttached);
        h->referenced = 1;
        use_add(h, -1);
        // With kD1Reload set, slot 1 already holds the address R1 is to be loaded from, so the old
        // position must not overwrite it.
        if (!(gmpcb.dsp[1] & q4::kD1Reload)) {
            check();
            const uint64_t ret = *vret_slot();
            uint16_t off = uint16_t(r1->addr & 0xFFF);
            // The offset word kept near the return address counts only when it lies in the page R1
            // is attached to; otherwise R1's own low 12 bits are saved.
            if (((ret - vcode::kOffsetWordBack) & ~uint64_t(0xFFF)) == page) off = instr_offset(ret);
            pc->slot[1].disp = int16_t(off);
        }
    }
    for (int n = 2; n < 16; ++n) {
        addr_reg* r = reg(n);
        if (!(r->flags & q4::kRegAttached)) continue;
        check();
        reg_slot* s = &pc->slot[n];
        buffer_header* h = hdr(r->header);
        int d = int(r->addr & 0xFFF);
        // An offset past the data is the byte before the frame: buffer - 1 ends in 0xFFF. It is
        // saved as the last data byte of the previous frame or, when there is none, as -1 with
        // kSlotBefore, which attach turns back into buffer - 1.
        if (d >= q4::kFrameData) {
            const uint32_t back = ws(frame_of(h)->t.back);
            if (!back) { s->flags |= q4::kSlotBefore; d = -1; }
            else { set_ws(s->fid, back); d = q4::kFrameData - 1; }
        }
        s->disp = int16_t(d);
        leave(r);
    }
    gmpcb.dsp[2] &= uint8_t(~(0x04 | 0x40 | 0x80));
    // The slots were written straight into the PCB without marking R0 modified, so the header is
    // marked here whatever R0's flags say.
    buffer_header* ph = hdr(r0->header);
    ph->modified = 1;
    ph->referenced = 1;
    use_add(ph, -1);
    r0->flags &= uint8_t(~(q4::kRegAttached | q4::kRegModified));
    gmpcb.dsp[1] &= uint8_t(~q4::kD1PcbAttach);
    gmpcb.dsp[0] &= uint8_t(~q4::kD0Attached);
}

// Unlike dar, this leaves the save slots untouched: the registers' current positions are lost.
void drop_registers() {
    for (int n = 0; n < 16; ++n) {
        addr_reg* r = reg(n);
        if (!(r->flags & q4::kRegAttached)) continue;
        // The PCB is marked changed as dar marks it: the process's last state is written back.
        if (n == 0) r->flags |= q4::kRegModified;
        leave(r);
    }
    gmpcb.dsp[1] &= uint8_t(~q4::kD1PcbAttach);
    gmpcb.dsp[0] &= uint8_t(~q4::kD0Attached);
}

// Moves the register to just before the first byte of the next frame, so that an advance by one
// lands on that byte. At the end of the chain the current displacement is saved and err5 raised.
void sfl(addr_reg* r, bool src) {
    reg_slot* s = slot_of(r);
    buffer_header* h = hdr(r->header);
    const uint32_t fwd = ws(frame_of(h)->t.fwd);
    if (!fwd) {
        s->disp = int16_t(r->addr & 0xFFF);
        err5(r, src ? 1 : 0);
    }
    // Without kSlotBefore, attach would take -1 back over the link to the frame just left. The
    // slot is complete before leave and attach, so a frame fault in attach finds the new position
    // there.
    s->flags = q4::kSlotBefore;
    set_ws(s->fid, fwd);
    s->disp = -1;
    leave(r);
    attach(r);
}

// Does not return: the stack starts again at stack_base, and attr1 relies on this, as its code
// after a jump would otherwise enter the next path.
void jump_r1() { mon_jump(reg(1)->addr, gmpcb.stack_base); }

// Enters code at e.disp of frame code_base + e.mode. Slot 1 is filled before anything else can
// leave this function, so every later exit finds the entry point there and not the old position.
void attr1(const vaddr& e) {
    MCB* m = mcb();
    PCB* pc = pcb();
    addr_reg* r1 = reg(1);
    if (e.mode <= 0) abort_reg(abort_kind::err8, r1);
    const uint32_t fid = ws(pc->code_base) + uint32_t(e.mode);
    set_ws(pc->slot[1].fid, fid);
    pc->slot[1].disp = int16_t(e.disp);
    set_ws(gmpcb.cur_mode, uint32_t(uint16_t(e.mode)));
    const uint8_t tr = gmpcb.dsp[2];
    if (tr) {
        if (tr & q4::kD2Trace) {
            if (r1->flags & q4::kRegAttached) leave(r1);
            if (pc->dbg_pcb != pc->slot[0].fid) pc->dbg_flags |= 0x02;
            abort_code(abort_kind::errf);
        }
        if (tr & q4::kD2Slice) {
            gmpcb.dsp[1] |= q4::kD1Reload;
            // R1 is let go before dar, which saves R1 only while it is attached; the entry point
            // in slot 1 therefore stands.
            if (r1->flags & q4::kRegAttached) leave(r1);
            dar();
            snu();
        }
        if ((tr & q4::kD2Watch) && mon_up.sdb_chktrc) mon_up.sdb_chktrc();
    }
    // These headers are indexed directly by mode, with no hash lookup to raise the use count, so
    // it is raised by hand below.
    if (m->abs_headers && ws(pc->code_base) == m->abs_base) {
        if (r1->flags & q4::kRegAttached) use_add(hdr(r1->header), -1);
        pc->slot[1].flags = 0;
        buffer_header* h = reinterpret_cast<buffer_header*>(m->abs_headers) + e.mode;
        r1->addr = h->buffer + e.disp;
        r1->header = uint64_t(h);
        r1->flags = q4::kRegAttached;
        use_add(h, 1);
        jump_r1();
    }
    if (r1->flags & q4::kRegAttached) leave(r1);
    buffer_header* h = hash_lookup(fid);
    // The quick path: the count raised by hash_lookup becomes R1's hold. A frame that is absent or
    // busy, or a displacement beyond its data, goes through attach, which does its own lookup,
    // hence the count given back below.
    if (h && !__atomic_load_n(&h->busy, __ATOMIC_ACQUIRE) && e.disp < q4::kFrameData) {
        pc->slot[1].flags = 0;
        r1->addr = h->buffer + e.disp;
        r1->header = uint64_t(h);
        r1->flags = q4::kRegAttached;
        jump_r1();
    }
    if (h) use_add(h, -1);
    gmpcb.dsp[1] |= q4::kD1Reload;
    attach(r1);
    gmpcb.dsp[1] &= uint8_t(~q4::kD1Reload);
    jump_r1();
}

// Entry of a BASIC opcode's virtual handler: when this process may use the translated table
// (lock_bropc) and no dispatcher flag but the watch check is set, R1 is entered at the translated
// address of the opcode without an attach; otherwise as attr1.
void bop_attr1(const vaddr& e, int index) {
    PCB* pc = pcb();
    MCB* m = mcb();
    // No return is needed after attr1, which never comes back.
    if (!dcd_translated_ok() || !m->basic_dispatch || index < 0 || index >= 0xFC || e.mode <= 0 ||
        (gmpcb.dsp[2] & ~q4::kD2Watch))
        attr1(e);
    pc->slot[1].disp = int16_t(e.disp);
    set_ws(pc->slot[1].fid, uint32_t(m->abs_base) + uint32_t(e.mode));
    set_ws(gmpcb.cur_mode, uint32_t(uint16_t(e.mode)));
    if ((gmpcb.dsp[2] & q4::kD2Watch) && mon_up.sdb_chktrc) mon_up.sdb_chktrc();
    const uint64_t target = reinterpret_cast<const uint64_t*>(m->basic_dispatch)[index];
    reg(1)->addr = target;
    mon_jump(target, gmpcb.stack_base);
}

namespace {
// Copies count bytes between native memory and a chain of buffers; both pointers stand one byte
// before the first byte. Returns 0 when all is copied, else the bytes left where next_header ends
// the chain. With 4 data bytes left in the frame and count = 10, it copies 4, then 6 from the next
// buffer; without a next buffer it returns 6.
int chain_copy(uint16_t count, uint8_t* native, uint8_t* vside, bool to_frames) {
    int left = count;
    uint8_t* v = vside + 1;
    uint8_t* n = native + 1;
    for (;;) {
        const uint64_t base = uint64_t(v) & ~uint64_t(0xFFF);
        int room = q4::kFrameData - int(uint64_t(v) - base);
        // A pointer that stood on the last data byte, or beyond it, leaves no room: nothing is
        // copied and the copy moves to the next buffer.
        if (room < 0) room = 0;
        const int k = left < room ? left : room;
        if (to_frames) std::memcpy(v, n, size_t(k)); else std::memcpy(n, v, size_t(k));
        left -= k;
        n += k;
        if (!left) return 0;
        const uint64_t next = reinterpret_cast<frame*>(base)->t.next_header;
        if (!next) return left;
        v = reinterpret_cast<uint8_t*>(hdr(next)->buffer);
    }
}
}  // namespace

int mtv_copy(uint16_t count, uint8_t* native, uint8_t* vside) { return chain_copy(count, native, vside, true); }
int vtm_copy(uint16_t count, uint8_t* native, uint8_t* vside) { return chain_copy(count, native, vside, false); }

}  // namespace mon

using namespace mon;

// vattach (branch slot 1): the register in r9 has a new displacement in its save slot.
extern "C" void r_vattach(vregs* r) {
    reattach(reinterpret_cast<addr_reg*>(r->r9));
}

// Copies the links of the frame the register is attached to into the PCB, in their stored form
// without ws; r_wtlink puts them back the same way.
extern "C" void r_rdlink(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    const frame_trailer& t = frame_of(hdr(a->header))->t;
    PCB* pc = pcb();
    pc->lk_following = t.following;
    pc->lk_fwd = t.fwd;
    pc->lk_back = t.back;
    pc->lk_preceding = t.preceding;
}

extern "C" void r_wtlink(vregs* r) {
    addr_reg* a = reinterpret_cast<addr_reg*>(r->r9);
    frame_trailer& t = frame_of(hdr(a->header))->t;
    PCB* pc = pcb();
    t.following = pc->lk_following;
    t.fwd = pc->lk_fwd;
    t.back = pc->lk_back;
    t.preceding = pc->lk_preceding;
    // The register carries the change until leave passes it to the buffer header.
    a->flags |= q4::kRegModified;
}
