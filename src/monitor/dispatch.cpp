// The dispatcher `snu`: makes sure the process may run, attaches the PCB and the address registers
// from their save slots and enters virtual code through R1; the halts and the exit from the monitor.
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "monitor/abort_kinds.h"
#include "monitor/blocks.h"
#include "monitor/dispatch.h"
#include "monitor/locks.h"
#include "monitor/queue/queue.h"
#include "monitor/regs.h"
#include "monitor/signals.h"
#include "monitor/tape/tape.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

namespace mon {
extern bool g_dispatch_pass;

namespace {

// The process ends here with its line as it stands, as a process killed outright leaves it: the
// line's locks, pid and transaction mark stay, and the machine takes the line back (line_reclaim)
// and puts the transaction back from its file once it finds the process gone.
constexpr int kExitLineKept = 1;
[[noreturn]] void leave_line_kept() { _exit(kExitLineKept); }

}  // namespace

void govirt() {
    ws_inc(mcb()->dispatches);
    gmpcb.dsp[1] &= uint8_t(~q4::kD1Reload);
    mon_jump(reg(1)->addr, gmpcb.stack_base);
}

namespace {
int g_last_halt_code;
}  // namespace

int last_halt_code() { return g_last_halt_code; }

void retunix(int result, int code) {
    g_last_halt_code = result == -1013 ? code : 0;
    PIB* p = own_pib();
    // However the session ends (a log-off, a request to end, its client gone, an abort), what it has
    // not committed is put back while its items are still locked; when that cannot be done now the
    // process leaves its line as a killed one would, and the machine puts the transaction back.
    if (p && mcb()->pib_table && mon_up.session_end && !mon_up.session_end()) leave_line_kept();
    // The process leaves the machine (the log-off below may not come back): its group and item locks
    // go first, so that no other process waits for a holder that is gone.
    if (p && mcb()->pib_table) lock_release_process(int(p - reinterpret_cast<PIB*>(mcb()->pib_table)));
    // Its queues go too: a terminal left paired with a process that is gone could not be used again.
    if (p && mcb()->pib_table) qcb_exit();
    // Its registers' use counts go back before its line does: a log-off leaves from inside a gate
    // call with them attached, and counts kept past the line's end would pin their buffers for ever.
    // The system debugger looks at a halted process's registers first.
    const bool to_debugger = !(gmpcb.pmode & 0x01) && result == -1013 && code != 11;
    if (!to_debugger) drop_registers();
    if (gmpcb.pmode & 0x01) {
        if (!(result == -1013 && ws(gmpcb.retcode) != 0)) {
            if (p) p->pid = 0;
            if (mon_up.logoff) {
                q4::put_hw(gmpcb.work + 4, uint32_t(result));
                mon_up.logoff(result);
                result = int32_t(q4::get_hw(gmpcb.work + 4));
            }
        }
    } else if (result == -1013 && code != 11) {
        gmpcb.halt_code = uint8_t(code);
        gmpcb.sdb_reason = 2;
        if (mon_up.sdb_enter) mon_up.sdb_enter(2);
        drop_registers();
    }
    gmpcb.halt_code = uint8_t(code);
    if (p) p->pid = 0;
    mon_exit(result);
}

void halt(int code) {
    gmpcb.halt_addr = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    mon_save_regs(gmpcb.halt_regs);
    gmpcb.ctx_len = kHaltCtxLen;
    retunix(-1013, code);
}

namespace {

[[noreturn]] void end_process() {
    dar();
    MCB* m = mcb();
    PIB* p = own_pib();
    if (m->device_table) {
        uint8_t* rec = reinterpret_cast<uint8_t*>(m->device_table);
        for (int i = 0; i < m->ntapes && i < kDeviceRecords; ++i, rec += 80) {
            if (*reinterpret_cast<uint64_t*>(rec + 0x40) != gmpcb.pib) continue;
            int32_t& fd = *reinterpret_cast<int32_t*>(rec + 0x48);
            if (fd > 0) close(fd);
            fd = 0;
            *reinterpret_cast<uint64_t*>(rec + 0x08) = 0;
            *reinterpret_cast<uint64_t*>(rec + 0x40) = 0;
            rec[0x2B] &= uint8_t(~0x01);
        }
    }
    p->status &= uint8_t(~q4::kPibDispatched);
    halt(11);
}

void detach_tape_on_reason() {
    if (own_pib()->reply == 0x11) tape_detach_line();
}

}  // namespace

bool end_asked() {
    return (gmpcb.dsp[1] & q4::kD1End) || (mon_up.client_gone && mon_up.client_gone());
}

void end_if_asked() {
    if (!gmpcb.pib || !end_asked()) return;
    gmpcb.dsp[1] |= q4::kD1End;
    end_process();
}

namespace {

// What ends the wait for leave to run: the leave itself, the end of the process, or an event 4 to
// serve while waiting.
bool may_run(void* p) {
    const PIB* pib = static_cast<PIB*>(p);
    return (__atomic_load_n(&pib->status, __ATOMIC_SEQ_CST) & q4::kPibMayRun) || (gmpcb.dsp[1] & q4::kD1End) ||
           (pib->event & q4::kPibEventMask) == 4;
}

// The process may not run: wait until its PIB says it may. Every path that gives another process
// leave to run or an event also wakes it (pib_or, the process device's control codes, the
// shutdown, the flushers' resume, the tape unit's detach), and the wake-up is blocked while the
// condition is tested, so none is lost and the wait needs no time limit.
void wait_runnable() {
    PIB* p = own_pib();
    for (;;) {
        if (p->status & q4::kPibMayRun) return;
        p->status &= uint8_t(~q4::kPibDispatched);
        if (gmpcb.dsp[1] & q4::kD1End) end_process();
        if ((p->event & q4::kPibEventMask) == 4) {
            detach_tape_on_reason();
            p->event &= q4::kPibTermMask;
        }
        qwait_sleep(may_run, p);
    }
}

// Post-abort handling of a pending event (step 6). Returns when the event was dropped.
void take_event() {
    PIB* p = own_pib();
    PCB* pc = pcb();
    const int ev = p->event & q4::kPibEventMask;
    if (!ev) return;
    if (ev == q4::kEventWake) {
        detach_tape_on_reason();
        pc->abort_sub = p->reply;
    }
    if (pc->dbg_pcb == 0) { p->event &= q4::kPibTermMask; return; }
    if (pc->dbg_pcb != pc->slot[0].fid) {
        p->event &= q4::kPibTermMask;
        abort_code(abort_of_event(uint8_t(ev)));
    }
    pc->abort_code = uint8_t(ev);
    p->event &= q4::kPibTermMask;
}

}  // namespace
}  // namespace mon

using namespace mon;

extern "C" void snu_c(void) {
    MCB* m = mcb();
    PIB* p = own_pib();
    if (gmpcb.sig_deferred) sig_run_deferred();
    gmpcb.dsp[1] |= q4::kD1Reload;
    if (!(p->status & q4::kPibMayRun)) wait_runnable();
    else if (!(p->status & q4::kPibNoFirstWait)) { usleep(50000); wait_runnable(); }
    if (m->generation != gmpcb.generation) halt(16);
    p->status |= q4::kPibDispatched;
    if (!(reg(0)->flags & q4::kRegAttached)) {
        gmpcb.dsp[1] |= q4::kD1PcbAttach;
        if (!attach_r0()) { wait_runnable(); snu(); }
    }
    gmpcb.dsp[1] &= uint8_t(~q4::kD1PcbAttach);
    PCB* pc = pcb();
    bool go_on = true;
    if (gmpcb.dsp[1] & q4::kD1End) {
        if (pc->dbg_pcb == 0) end_process();
        if (pc->dbg_pcb != pc->slot[0].fid) {
            const int16_t w = pc->w8e;
            if (w == 0 || w == -1 || w == -2) end_process();
            if (!(w >= 1 && w <= 3) && !pc->wlocks) {
                p->event = uint8_t((p->event & q4::kPibTermMask) | 14);
                go_on = false;
            }
        }
        if (go_on) goto fresh;
    }
    take_event();
fresh:
    if (gmpcb.pmode & 0x40) {
        gmpcb.dsp[1] &= uint8_t(~q4::kD1End);
        pc->slot[1].disp = 0;
        pc->slot[1].flags = 0;
        set_ws(pc->slot[1].fid, ws(pc->code_base) + 6);
        gmpcb.pmode &= uint8_t(~0x40);
    }
    set_ws(gmpcb.cur_mode, ws(pc->slot[1].fid) - ws(pc->code_base));
    g_dispatch_pass = true;
    for (int n = 15; n >= 1; --n) {
        addr_reg* r = reg(n);
        if (!(r->flags & q4::kRegAttached)) attach(r);
    }
    g_dispatch_pass = false;
    p->status |= q4::kPibDispatched;
    gmpcb.dsp[0] |= q4::kD0Attached;
    if (gmpcb.dsp[3] & 0x80) pc->dbg_flags |= 0x20; else pc->dbg_flags &= uint8_t(~0x20);
    gmpcb.dsp[2] = uint8_t((pc->dbg_flags & 0xC0) | ((gmpcb.dsp[3] & 0x40) ? 0x01 : 0));
    const uint8_t f = gmpcb.dsp[2];
    if (f) {
        if ((f & q4::kD2Watch) && mon_up.sdb_chktrc) mon_up.sdb_chktrc();
        if (pc->dbg_pcb != pc->slot[0].fid && (f & q4::kD2Resume)) {
            // Resume from a breakpoint stop with the registers saved in the PIB.
            pc->dbg_flags &= uint8_t(~0x80);
            gmpcb.dsp[1] &= uint8_t(~q4::kD1Reload);
            extern void mon_resume_ctx(const uint8_t* ctx, uint64_t target, uint64_t stack) asm("mon_resume_ctx");
            ws_inc(m->dispatches);
            mon_resume_ctx(p->bp_context, reg(1)->addr, gmpcb.stack_base);
            __builtin_unreachable();
        }
    }
    govirt();
}

// Breakpoint stop: regs is the register block of the signal context (15 registers, the stack pointer,
// the interrupted address in slot 16). Saves the context, places R1 on the breakpoint and aborts with
// code 15 so the process continues on its debugger PCB.
extern "C" void sstp_save(const uint64_t* regs) {
    using namespace mon;
    const uint64_t at = regs[16];
    gmpcb.halt_addr = at;
    std::memcpy(gmpcb.halt_regs, regs, sizeof gmpcb.halt_regs);
    gmpcb.ctx_len = 0x80;
    addr_reg* r1 = reg(1);
    const bool on_r1 = (r1->flags & q4::kRegAttached) && (at & ~uint64_t(0xFFF)) == (r1->addr & ~uint64_t(0xFFF));
    if (!on_r1 || reinterpret_cast<const uint8_t*>(at)[0] != 0xCD || reinterpret_cast<const uint8_t*>(at)[1] != 0x06)
        abort_code(abort_kind::err0);
    PCB* pc = pcb();
    pc->slot[1].disp = int16_t(at & 0xFFF);
    if (pc->dbg_pcb != pc->slot[0].fid) {
        pc->dbg_flags |= 0x80;
        std::memcpy(own_pib()->bp_context, &gmpcb.halt_addr, sizeof own_pib()->bp_context);
    }
    gmpcb.dsp[1] |= q4::kD1Reload;
    abort_code(abort_kind::errf);
}
