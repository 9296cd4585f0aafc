// Control passed between programs and to the command processor: CALL by name (a cache entry per
// call site) and through a variable, ENTER, CHAIN, the STOP/ABORT message parts and ERROR, the ON
// ERROR marker, DEBUG, CLEAR, GETADDR, FUNCTION, the Kolbase switch, EXECUTE in its classic and
// extended forms, the TCL statement and function, and the host-function call.
//
// Contract: a CALL site reuses its loaded module only while the name asked for is the module's name
// and the image is not obsolete; a computed name that changes loads the program it names. EXECUTE
// never hands the run time a null target for a selector that reads one. The host-function call
// refuses (error 138) a table or slot outside the host's tables and an argument count above the
// number of arguments the parameter instructions prepared; a call of table 12 goes to the Python
// bridge's own entry, which converts values both ways and may store the result itself.
#include <cerrno>
#include <cctype>
#include "interp/handler.h"
#include "runtime/commands.h"
#include "runtime/select.h"
#include "vmhost/hostfn.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

constexpr int ERR_BAD_OPERAND = 2;

// The module a cache entry loaded is the one the name asks for (a leading "_" aside, letters
// compared without regard to case, as the loader compares names).
bool same_program(const char* loaded, const sdata_t* name) {
    const unsigned char* s = (const unsigned char*)name->s;
    int64_t n = name->l;
    if (n > 0 && s[0] == '_') ++s, --n;
    if (loaded[0] == '_') ++loaded;
    if ((int64_t)std::strlen(loaded) != n) return false;
    for (int64_t k = 0; k < n; ++k)
        if (std::toupper(s[k]) != std::toupper((unsigned char)loaded[k])) return false;
    return true;
}

bool obsolete(const pload_req_t* req) {
    char* image = req->statp ? *(char**)req->statp : nullptr;
    return image && (*(int32_t*)(image + pld_img::FLAGS) & IMG_OBSOLETE);
}

// Loads into req; a failure ends the program (should the abort return, false).
bool load(pload_req_t* req, sdata_t* name) {
    int r = Pload(__CPid[__level & 15], req);
    if (r == 0 && obsolete(req)) r = Pload(__CPid[__level & 15], req);
    if (r == 0) return true;
    _P_abort_not_loaded(r, name);
    return false;
}

// The CALL operands after the name: argument count, first argument descriptor (-1 none), first
// array argument (-1 none); false when they lie outside the caller's areas.
struct call_args {
    int argc;
    descr_t* args;
    arr_entry_t* arrs;
};
bool call_operands(interp_ctx_t* c, call_args* a) {
    int64_t argc = op_c(op_w(c, 2)), di = op_c(op_w(c, 3)), ai = op_c(op_w(c, 4));
    a->argc = (int)argc;
    a->args = di < 0 ? nullptr : &c->locals[di];
    a->arrs = ai < 0 ? nullptr : &c->arrays[ai];
    return argc >= 0 && di < c->hdr->nlocals && (di < 0 || di + argc <= c->hdr->nlocals) && ai < c->hdr->narrs;
}

void run_call(interp_ctx_t* c, pload_req_t* req, const call_args& a) {
    __statp = req->statp;
    req->entry(a.argc, a.args, a.arrs);
    if (c->step) {
        c->step |= 4;
        c->fast = 0;
    }
}

__attribute__((noinline, cold)) void bad_operand(interp_ctx_t* c) {
    _P_abort(ERR_BAD_OPERAND);
    h_exit(c, 2);
}

// ---- EXECUTE ---------------------------------------------------------------------------------

// Classic EXECUTE with descriptors in the first (capture) and second (returned codes) positions,
// either of which may be absent: the selector passed always names targets that are there.
void execute(interp_ctx_t* c, descr_t* first, descr_t* second) {
    sdata_t* cmd = op_S(c, op_w(c, 0));
    sdata_t** t1 = first ? st_str_target(first) : nullptr;
    sdata_t** t2 = second ? st_str_target(second) : nullptr;
    int sel = (int)op_c(op_w(c, 3));
    if (sel < EXEC_NONE || sel > EXEC_BOTH) sel = EXEC_NONE;
    if (!t1 && !t2) {
        sel = EXEC_NONE;
    } else if (!t1) {
        // Only the second position: it is the returned-codes target, passed first.
        t1 = t2;
        t2 = nullptr;
        sel = sel == EXEC_NONE ? EXEC_NONE : EXEC_RETURNING;
    } else if (!t2 && sel == EXEC_BOTH) {
        sel = EXEC_CAPTURING;
    }
    _P_execute(cmd, t1, sel == EXEC_BOTH ? t2 : nullptr, sel);
    pc_step(c, 4);
}

// ---- host-function call ----------------------------------------------------------------------

// Code word of the host-function call: slot in bits 8-15, argument count in 16-19, table in 20-23;
// as a host-function number: table in 12-15, count in 8-11, slot in 0-7.
Q4_HOT unsigned host_number(int64_t code) { return (unsigned)((uint64_t)code >> 8) & 0xFFFF; }

// A Python call: the bridge may have stored the result itself (pc moved), else it goes to the target
// as any host function's integer result.
void py_call(interp_ctx_t* c, uint32_t wr) {
    const uint16_t* at = c->pc;
    int64_t r = interp_pyfunc(c);
    c->nparams = 0;
    if (c->pc != at) return;
    st_I(c, wr, r);
    pc_step(c, 2);
}

}  // namespace

// ---- CALL, ENTER, CHAIN ------------------------------------------------------------------------

H(_7c_call_124) {
    int64_t site = op_c(op_w(c, 0));
    sdata_t* name = op_S(c, op_w(c, 1));
    call_args a;
    if (site < 0 || site >= c->hdr->ncalls || !call_operands(c, &a)) {
        sd_release(name);
        return bad_operand(c);
    }
    pload_req_t* req = &c->calls[site];
    req->name = name;
    if (req->modname && !same_program(req->modname, name)) req->modname = nullptr;
    if (req->modname)
        __modname = req->modname;
    else
        req->entry = nullptr;
    if ((!req->entry || obsolete(req)) && !load(req, name)) return;
    run_call(c, req, a);
    req->name = nullptr;
    sd_release(name);
    pc_step(c, 5);
}

H(_7b_call_indirect_123) {
    sdata_t* name = op_S(c, op_w(c, 1));
    call_args a;
    if (!call_operands(c, &a)) {
        sd_release(name);
        return bad_operand(c);
    }
    if (name->l > 0) {
        pload_req_t req{};
        req.name = name;
        if (!load(&req, name)) return;
        run_call(c, &req, a);
    }
    sd_release(name);
    pc_step(c, 5);
}

H(_a8_enter_168) {
    _P_enter(op_S(c, op_w(c, 0)));
    pc_step(c, 1);
}
H(_65_chain_101) {
    _P_chain(op_S(c, op_w(c, 0)));
    _P_wrapup(0, 1);
}

// ---- messages, markers and small statements ----------------------------------------------------

H(_8a_stop_138) {
    ++c->msg_pending;
    _P_build_msg(op_S(c, op_w(c, 0)));
    pc_step(c, 1);
}
H(_c709_error_265) {
    c->msg_pending = 0;
    _P_out_msg();
    pc_step(c, 0);
}
H(_1e_onerror_30) {
    c->onerror = 1;
    pc_step(c, 0);
}
H(_a0_debug_160) {
    _P_debug();
    pc_step(c, 0);
}
H(_6a_clear_106) {
    _P_clear(c->hdr->nargs < 0);
    pc_step(c, 0);
}
H(_3b_getaddr_59) {
    c->refs[op_w(c, 0)] = op_d(c, op_w(c, 1));
    pc_step(c, 2);
}
H(_3b_getaddr_1122) {
    c->refs[op_w(c, 0)] = op_D(c, op_w(c, 1));
    pc_step(c, 2);
}
H(_c770_function_368) {
    _P_function((int)op_I(c, op_w(c, 0)));
    pc_step(c, 1);
}
H(_c7d0_kolbase_464) {
    c->kolbase = 1;
    _P_kolbase();
    pc_step(c, 0);
}

// ---- EXECUTE and TCL -----------------------------------------------------------------------------

H(_bb_execute_187) { execute(c, nullptr, nullptr); }
H(_bb_execute_1330) { execute(c, op_D(c, op_w(c, 1)), nullptr); }
H(_bb_execute_1331) { execute(c, nullptr, op_D(c, op_w(c, 2))); }
H(_bb_execute_1332) { execute(c, op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2))); }

// Extended EXECUTE: the targets CAPTURING, RETURNING and RTNLIST named, used once and forgotten.
H(_c7bb_execute_443) {
    sdata_t* cmd = op_S(c, op_w(c, 0));
    descr_t* cap = c->capturing;
    descr_t* ret = c->returning;
    sdata_t** tc = cap ? st_str_target(cap) : nullptr;
    sdata_t** tr = ret ? st_str_target(ret) : nullptr;
    if (tc && tr)
        _P_execute(cmd, tc, tr, EXEC_BOTH);
    else if (tc)
        _P_execute(cmd, tc, nullptr, EXEC_CAPTURING);
    else if (tr)
        _P_execute(cmd, tr, nullptr, EXEC_RETURNING);
    else
        _P_execute(cmd, nullptr, nullptr, EXEC_NONE);
    // RTNLIST: the variable takes the list the command left.
    if (c->rtnlist) _P_rtnlist_var(c->rtnlist);
    c->capturing = c->returning = c->rtnlist = nullptr;
    pc_step(c, 1);
}

H(_4b_tcl_sub_75) {
    uint32_t wr = op_w(c, 0);
    st_S(c, wr, _P_tcl_r(op_S(c, op_w(c, 1))));
    pc_step(c, 2);
}
H(_4b_tcl_sub_1145) {
    _P_tcl(op_S(c, op_w(c, 0)));
    pc_step(c, 1);
}

// ---- host-function call --------------------------------------------------------------------------

namespace {
// The call in progress: its argument strings are the program's own memory, so the host's guard of
// address-taking slots accepts addresses inside their blocks (text, room and the spare byte), and
// the integer field of a variable passed by address (its eight bytes, no more).
interp_ctx_t* g_host_call;
size_t host_arg_room(const void* ptr) {
    if (!g_host_call) return 0;
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    for (int i = 1; i <= g_host_call->nparams && i < 16; ++i) {
        const int32_t n = g_host_call->param_slots[i];
        if (n < 0 || n >= 32) continue;
        if (g_host_call->param_words & (uint32_t(1) << n)) {
            const uintptr_t w = uintptr_t(g_host_call->itemps[n]);
            if (p >= w && p - w < sizeof(int64_t)) return sizeof(int64_t) - (p - w);
            continue;
        }
        const descr_t& d = g_host_call->params[n];
        if (!(d.f & df::STR) || !d.p) continue;
        const uintptr_t b = reinterpret_cast<uintptr_t>(d.p->s);
        const size_t size = size_t(d.p->b > d.p->l ? d.p->b : d.p->l) + 1;
        if (p >= b && p - b < size) return size - (p - b);
    }
    return 0;
}

// The empty slots (every slot of the message-queue and site tables, and the two site entries of the
// main one) are 32-bit functions answering -1, which the 64-bit result word holds zero-extended: the
// program is given the -1 they answer, not 4294967295. A slot with a function of its own keeps its
// result as the call returned it.
bool empty_slot(unsigned number) {
    if (!px_present(px_tbl, number)) return false;
    const px_fn* table = px_tbl[px_num_table(number)];
    const px_fn f = table[px_num_slot(number)];
    return f == reinterpret_cast<px_fn>(&px_null) || f == reinterpret_cast<px_fn>(&user0) ||
           f == reinterpret_cast<px_fn>(&user1);
}
}  // namespace

H(_c710_unix_bi_272) {
    uint32_t wr = op_w(c, 0);
    unsigned number = host_number(op_I(c, op_w(c, 1)));
    int argc = px_num_argc(number);
    if (argc > c->nparams) {
        _P_abort(PX_ERR_NOFUNC);
        h_exit(c, 2);
        return;
    }
    // Python reaches the host (hostfn_slots.tsv sorts the whole table so): only a session with the host
    // right calls it; any other gets the slot's failure value, -1, with errno EPERM.
    if (px_num_table(number) == PXT_PY && interp_pyfunc && !px_host_granted()) {
        c->nparams = 0;
        c->param_words = 0;
        errno = EPERM;
        st_I(c, wr, -1);
        pc_step(c, 2);
        return;
    }
    if (px_num_table(number) == PXT_PY && interp_pyfunc) return py_call(c, wr);
    int err = PX_ERR_NOFUNC;
    px_up.arg_room = host_arg_room;
    g_host_call = c;
    int64_t r = interp_host_call ? interp_host_call(number, &c->itemps[1], &err) : 0;
    g_host_call = nullptr;
    c->nparams = 0;
    c->param_words = 0;
    if (err) {
        _P_abort(err);
        h_exit(c, 2);
        return;
    }
    st_I(c, wr, empty_slot(number) ? int32_t(r) : r);
    pc_step(c, 2);
}
