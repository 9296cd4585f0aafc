// TCL, EXECUTE, CHAIN, ENTER, TCLREAD, PROCREAD, PROCWRITE, ASSIGNED, the Kolbase switch, FUNCTION and
// CLEAR. A TMP command is freed once the monitor has it; a pending break is served before a command
// runs; a string the monitor did not store reads as the empty string.
#include "runtime/commands.h"
#include "monitor/gate/gate_calls.h"
#include "q4/interp_ctx.h"
#include "q4/objhdr.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

constexpr int ERR_NO_LEVEL = 211;
constexpr int ERR_ENTER_IN_SUBROUTINE = 217;

void* gate_ctx() { return __CPid[__level & 15]; }

void serve_break() {
    if (__break) _P_do_break();
}

// A command request's answer: -30 is fatal.
int checked(int r) {
    if (r == GATE_NO_LEVEL) _P_abort(ERR_NO_LEVEL);
    return r;
}

void clear_to_zero(descr_t* d, int64_t n) {
    for (int64_t k = 0; k < n; ++k) {
        d_release(&d[k]);
        d[k].i = 0;
        d[k].f = df::V_INT;
    }
}

}  // namespace

extern "C" {

void _P_tcl(sdata_t* command) {
    serve_break();
    int r = gate::tcl(gate_ctx(), &command);
    sd_release(command);
    checked(r);
}

sdata_t* _P_tcl_r(sdata_t* command) {
    serve_break();
    sdata_t* result = nullptr;
    int r = gate::tcl_result(gate_ctx(), &command, &result);
    sd_release(command);
    checked(r);
    return result ? result : _str_null;
}

int _P_execute(sdata_t* command, sdata_t** first, sdata_t** second, int n) {
    serve_break();
    int r;
    switch (n) {
    case EXEC_RETURNING: r = gate::execute_returning(gate_ctx(), &command, first); break;
    case EXEC_CAPTURING: r = gate::execute_capturing(gate_ctx(), &command, first); break;
    case EXEC_BOTH: r = gate::execute_both(gate_ctx(), &command, first, second); break;
    default: r = gate::execute(gate_ctx(), &command); break;
    }
    sd_release(command);
    return checked(r);
}

void _P_chain(sdata_t* command) {
    gate::chain(gate_ctx(), &command);
    sd_release(command);
}

void _P_enter(sdata_t* name) {
    call_stack_t* cs = _P_cs();
    if (cs && cs->caller) {
        sd_release(name);
        _P_abort(ERR_ENTER_IN_SUBROUTINE);
        return;
    }
    int r = gate::enter(gate_ctx(), name);
    if (r != 0) {
        _P_abort_msg(66, r < 0 ? -r : r, name);
        return;
    }
    sd_release(name);
    _P_wrapup(0, 0);
}

void _P_kolbase(void) { gate::kolbase(gate_ctx()); }

void _P_tclread(sdata_t** target) { gate::tclread(gate_ctx(), target); }

sdata_t* _P_tclread_(void) {
    sdata_t* s = nullptr;
    gate::tclread(gate_ctx(), &s);
    return s ? s : _str_null;
}

int _P_procread(sdata_t** target) { return gate::procread(gate_ctx(), target) >= 0 ? 1 : 0; }

void _P_procwrite(sdata_t* s) { gate::procwrite(gate_ctx(), &s); }

int _P_assigned_(const descr_t* d) { return (uint32_t(d->f) & ~uint32_t(df::NCOM)) != 0 ? 1 : 0; }

void _P_function(int n) { (void)n; }

void _P_clear(int with_common) {
    call_stack_t* cs = _P_cs();
    interp_ctx_t* ctx = cs ? cs->ictx : nullptr;
    if (ctx && ctx->hdr) {
        descr_t* lo = ctx->locals;
        descr_t* hi = lo + ctx->hdr->nlocals;
        clear_to_zero(lo, ctx->hdr->nlocals);
        // Local arrays that moved out of the frame are cleared where they are now; an argument
        // array is the caller's.
        const vobj_array_t* rec = (const vobj_array_t*)((const char*)ctx->hdr + ctx->hdr->arr_off);
        for (int k = 0; k < ctx->hdr->narrs; ++k) {
            arr_entry_t* a = &ctx->arrays[k];
            if ((rec[k].loc >> 24) != vobj_loc::LOCAL || !a->elems || (a->elems >= lo && a->elems < hi)) continue;
            clear_to_zero(a->elems, (int64_t)a->rows * a->cols);
        }
    }
    if (with_common) _P_clearcommon();
}

void _P_clearcommon(void) {
    int lv = __level & 15;
    if (__common[lv]) clear_to_zero(__common[lv], __common_size[lv] / (int64_t)sizeof(descr_t));
}

}  // extern "C"
