// The gate: connect, function call and disconnect of a program level, the resume service by which
// virtual code hands its result back, and cp_extern.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/gate/gate.h"
#include "monitor/gate/gate_calls.h"
#include "monitor/gate/vroutine.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/asm_offsets.h"
#include "q4/buffer.h"
#include "q4/cp_context.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

extern "C" {

[[noreturn]] void cp_exit_to_caller(cp_context* ctx, int result);
int gate_c(void* context, uint32_t code, const uint64_t* regargs, const uint64_t* stackargs, uint64_t gate_sp);
void r_cp_resume(vregs* r);
}

namespace mon {
namespace {

int back_to_caller(int result) {
    if (reg(0)->flags & q4::kRegAttached) {
        const int lv = pcb()->level;
        if (lv >= 0 && lv <= 15) __level = lv;
    }
    __incrun = 1;
    return result;
}

// Brings the entry-table frame in and keeps its buffer address in gmpcb.entry_buf.
int load_entry_table() {
    PCB* pc = pcb();
    PIB* p = own_pib();
    const uint32_t fid = ws(pc->code_base) + 5;
    set_ws(gmpcb.fid_work, fid);
    buffer_header* h = hash_lookup(fid);
    if (!h) {
        gmpcb.entry_buf = 0;
        p->flags |= q4::kPibBatch;
        int rc = 0;
        h = read_in(fid, &rc);
        if (!h) {
            write_amp();
            return -1;
        }
    }
    h->lockf = q4::kLockPrivate;
    gmpcb.entry_buf = h->buffer;
    use_add(h, -1);
    return 0;
}

int connect(void* out, uint64_t ret_in_gate) {
    if (!(reg(0)->flags & q4::kRegAttached)) return -2;
    PCB* pc = pcb();
    MCB* m = mcb();
    // The context frame must be resident: it is not read in here.
    buffer_header* h = hash_lookup(ws(pc->ctx_fid));
    if (!h) return -2;
    cp_context* ctx = reinterpret_cast<cp_context*>(buf_of(h) + q4::kCtxDisp);
    *static_cast<cp_context**>(out) = ctx;
    vroutine_served_context_ends(ctx);
    ws_inc(m->connect_seq);
    ctx->seq = m->connect_seq;
    set_ws(ctx->arg0, uint32_t(gmpcb.cp_args[0]));
    ctx->sp = gmpcb.connect_sp;
    ctx->susp_sp = gmpcb.stack_base;
    ctx->connect_ret = ret_in_gate;
    const uint64_t* rec = reinterpret_cast<const uint64_t*>(gmpcb.cp_args[1]);
    if (rec) {
        ctx->rec[0] = rec[0];
        ctx->rec[1] = rec[1];
        ctx->rec[2] = rec[2];
        ctx->ret = rec[1];
    }
    h->modified = 1;
    // Kept in memory from here on, as the resume service keeps it: a context frame written out
    // between the connect and the first resume would leave the caller without its way back.
    h->lockf |= q4::kLockInMemory;
    use_add(h, -1);
    return load_entry_table();
}

}  // namespace
}  // namespace mon

using namespace mon;

extern "C" int gate_c(void* context, uint32_t code, const uint64_t* regargs, const uint64_t* stackargs,
                      uint64_t gate_sp) {
    __incrun = 0;
    const int count = int(code >> 24);
    // The gate's entry hands its four register words and its stack: the operands past four are read there.
    assert(regargs && gate_sp && (count <= 4 || stackargs));
    if (count > q4::kMaxCpArgs) return back_to_caller(kVRoutineNone);   // refused: nothing copied
    {
        // A call from inside a routine of the same level is served at once, before the argument block,
        // the call's fields or the return point of the call being served are touched.
        int result = 0;
        if (context && vroutine_nested(context, code, regargs, stackargs, count, gate_sp, &result)) return result;
    }
    std::memset(&gmpcb.g_clear0, 0, 0x10);
    gmpcb.g_count = uint8_t(count);
    gmpcb.g_class = uint8_t(code >> 16);
    const int func = int((code >> 8) & 0xFF);
    const int op = int(code & 0xFF);
    set_ws(gmpcb.g_func, uint32_t(func));
    gmpcb.g_op = uint8_t(op);
    const int n = count ? count : 1;
    for (int i = 0; i < n; ++i) gmpcb.cp_args[i] = i < 4 ? regargs[i] : stackargs[i - 4];

    if (func == 0) {
        gmpcb.connect_sp = gate_sp - 8;
        if (!context) return back_to_caller(-2);
        return back_to_caller(connect(context, reinterpret_cast<uint64_t>(__builtin_return_address(0))));
    }
    cp_context* ctx = static_cast<cp_context*>(context);
    if (!ctx || !(reg(0)->flags & q4::kRegAttached)) return back_to_caller(kVRoutineNone);
    PCB* pc = pcb();
    if (func == 1) {
        vroutine_served_context_ends(ctx);
        const bool end = gmpcb.dsp[1] & q4::kD1End;
        if (!end && !gmpcb.resume_addr) return back_to_caller(kVRoutineNone);   // nothing to resume
        ctx->sp = gate_sp;
        ctx->ret = *reinterpret_cast<const uint64_t*>(gate_sp + GATE_SAVED);
        ctx->seq = 0;
        pc->cp_args = reinterpret_cast<uint64_t>(gmpcb.cp_args);
        // The virtual process resumes on its suspended stack, but never above the disconnecting
        // caller's frames: a log-off called deeper than the connect would run over them, and the
        // log-off returns into them. Virtual code keeps nothing on the native stack between issues.
        gmpcb.stack_base = ctx->susp_sp < gate_sp - 8 ? ctx->susp_sp : gate_sp - 8;
        if (end) {
            dar();
            snu();
        }
        mon_jump(gmpcb.resume_addr, gmpcb.stack_base);
    }
    if (!gmpcb.entry_buf) return back_to_caller(kVRoutineNone);
    vaddr e;
    std::memcpy(&e, reinterpret_cast<const void*>(gmpcb.entry_buf + 4 * uint64_t(func)), 4);
    if (e.mode <= 0 || e.disp >= q4::kFrameData) return back_to_caller(kVRoutineNone);   // no routine
    ctx->sp = gate_sp;
    ctx->ret = *reinterpret_cast<const uint64_t*>(gate_sp + GATE_SAVED);
    gmpcb.stack_base = gate_sp - 8;
    pc->g_zero = 0;
    pc->g_count = uint8_t(count);
    pc->g_func = uint8_t(func);
    pc->g_op = uint8_t(op);
    pc->cp_args = reinterpret_cast<uint64_t>(gmpcb.cp_args);
    attr1(e);
}

// The resume service (service 54): the virtual side's way back to the native caller.
extern "C" void r_cp_resume(vregs* r) {
    gmpcb.resume_addr = r->ret;
    PCB* pc = pcb();
    buffer_header* h = hash_lookup(ws(pc->ctx_fid));
    if (!h) {
        pc->status = 0xFFFF;
        return;
    }
    h->lockf = q4::kLockInMemory;
    use_add(h, -1);
    h->modified = 1;
    const int32_t result = int32_t(q4::get_hw(buf_of(h) + q4::kCtxResultDisp));
    cp_context* ctx = reinterpret_cast<cp_context*>(buf_of(h) + q4::kCtxDisp);
    const int lv = pc->level;
    if (lv >= 0 && lv <= 15) __level = lv;
    __incrun = 1;
    cp_exit_to_caller(ctx, result);
}
