// Cataloged subroutines through the host-program interface: _CP_load makes a subroutine handle (the
// program loaded on the caller's level through the interpreter's loader), _CP_call calls it with
// string arguments that the subroutine may change.
//
// Contract: a handle whose state word is CP_FD_SUB keeps the module's entry and status pointer; the
// program stays loaded on the level until the level's modules are unloaded. The arguments are
// placed from the end of the descriptor array (argument 1 last) and copied back in the same mapping;
// the CP tables may move while the subroutine runs, so nothing of the handle is read after the
// call. No object with a destructor lives across the call: a fatal end of the subroutine (a run-time
// error, STOP, a fault) leaves it by a jump back into _CP_callv, which gives the called programs'
// frames back and fails, so that the host program's level and session go on.
#include <csignal>
#include <cstdarg>
#include <initializer_list>
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/hooks.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/value.h"
#include "vmhost/vmhost.h"

namespace {

// A host program's subroutine call in progress: the way back for a fatal end inside it, the level it
// runs on and the record the level's call stack had before it. Calls nest (a subroutine's EXECUTE
// may run a host program's call on a deeper level).
struct host_call {
    P_jmpbuf back;
    int level;
    call_stack_t* base;
    host_call* outer;
    int end_code;   // the wrap-up's exit code of a call that ended before its RETURN
    bool refused;   // the loader refused the module: nothing of it ran
};
host_call* g_host_call = nullptr;
// How the last call that failed ended: whether the subroutine ran and ended early, and its code.
bool g_ended = false;
int g_end_code = 0;

bool is_sub_handle(int h) { return h >= 0 && h < CPmaxfd && CPfd[h].state == CP_FD_SUB; }

// The descriptor of argument k (from 0) of count: argument 1 is the last descriptor.
descr_t* arg_descr(descr_t* a, int count, int k) { return &a[count - 1 - k]; }

void pass_in(descr_t* a, int count, CPSTR* const* args) {
    for (int k = 0; k < count; ++k) {
        sdata_t* s = args[k] && *args[k] ? *args[k] : _str_null;
        descr_t* d = arg_descr(a, count, k);
        if (s->l <= 0) {
            _lets_stat(d, _str_null);
        } else {
            sdata_t* copy = _copy_sdata(s);
            copy->f = sd::VAR;
            d->p = copy;
            d->f = df::V_STR;
        }
    }
}

// The descriptors' values released, none given back (a call that ended with a fatal error).
void drop_args(descr_t* a, int count) {
    for (int k = 0; k < count; ++k) _P_release_held(&a[k], df::HELD);
}

// Each argument's final value back into the caller's variable; the descriptors' strings freed. A
// number is given as its text; a variable the subroutine left unassigned as the empty string.
void pass_out(descr_t* a, int count, CPSTR* const* args) {
    for (int k = 0; k < count; ++k) {
        descr_t* d = arg_descr(a, count, k);
        sdata_t* s = _str_null;
        if ((d->f & df::STR) && d->p)
            s = d->p;
        else if (d->f & (df::INT | df::FLT | df::SEL))
            s = _s1_(d);
        if (args[k]) {
            if (!*args[k]) *args[k] = _str_null;
            _letss(args[k], s);   // takes a temporary, copies any other
            if (!((*args[k])->f & sd::STATIC)) (*args[k])->f = sd::VAR;
        } else if (s->f == sd::TMP) {
            str_free(&s);
        }
        _P_release_held(d, df::HELD);
    }
}

}  // namespace

extern "C" {

int _CP_load(int* handle, CPSTR name) {
    if (!handle) return _CP_errno = CP_ERR_NOT_LOADED, -1;
    if (is_sub_handle(*handle)) return 0;
    pload_req_t req{};
    req.name = name ? name : _str_null;
    if (rt_pload(cp_gate_ctx(), &req) != 0 || !req.entry) return _CP_errno = CP_ERR_NOT_LOADED, -1;
    int h = _CP_new_fd();
    if (h < 0) return _CP_errno = CP_ERR_NOT_LOADED, -1;
    CPfd[h] = cp_fd_entry{0, 0, CP_FD_SUB};
    CPfdP[h] = cp_fdp_entry{reinterpret_cast<void*>(req.entry), req.statp};
    *handle = h;
    return 0;
}

int _CP_callv(int* handle, CPSTR name, int count, CPSTR* const* args) {
    if (count < 0 || count > CP_CALL_MAX_ARGS) return _CP_errno = CP_ERR_ARG_COUNT, -1;
    g_ended = false;
    if (_CP_load(handle, name) != 0) return -1;
    // A count the subroutine does not take would end the level with a fatal error inside the call;
    // a main program is no subroutine at all, and is not run.
    const int want = rt_hooks.module_args ? rt_hooks.module_args(CPfdP[*handle].p1) : RT_MODULE_UNKNOWN;
    if (want == RT_MODULE_MAIN) return _CP_errno = CP_ERR_NOT_LOADED, -1;
    if (want >= 0 && want != count) return _CP_errno = CP_ERR_ARG_COUNT, -1;
    pload_entry_t entry = reinterpret_cast<pload_entry_t>(CPfdP[*handle].p0);
    __statp = CPfdP[*handle].p1;
    descr_t* a = count > 0 ? static_cast<descr_t*>(_P_mem_calloc(sizeof(descr_t) * size_t(count))) : nullptr;
    pass_in(a, count, args);
    const int lv = __level & 15;
    sighndl_t saved = __sighndl[lv];
    __sighndl[lv] = _P_handle_sig;
    host_call hc{};
    hc.level = lv;
    hc.base = __call_stack[lv];
    hc.outer = g_host_call;
    g_host_call = &hc;
    const bool ended = _P_setjmp(hc.back) != 0;
    if (!ended) entry(count, a, nullptr);
    g_host_call = hc.outer;
    __sighndl[__level & 15] = saved;
    if (a) {
        if (ended)
            drop_args(a, count);
        else
            pass_out(a, count, args);
        _P_mem_free(a);
    }
    if (ended) {
        g_ended = !hc.refused;
        g_end_code = hc.refused ? 0 : hc.end_code;
        return _CP_errno = CP_ERR_NOT_LOADED, -1;
    }
    return 0;
}

int _CP_call_ended(int* code) {
    if (code) *code = g_ended ? g_end_code : 0;
    return g_ended ? 1 : 0;
}

void _P_host_call_refused(void) {
    if (!_P_host_call_on_level()) return;
    g_host_call->refused = true;
    _P_host_call_end(0);
}

int _P_host_call_on_level(void) { return g_host_call && g_host_call->level == (__level & 15); }

void _P_host_call_end(int exit_code) {
    host_call* hc = g_host_call;
    if (!_P_host_call_on_level()) return;
    hc->end_code = exit_code;
    if (rt_hooks.interp_release) rt_hooks.interp_release(hc->level, hc->base);
    __call_stack[hc->level] = hc->base;
    __break = 0;
    __sig_num = 0;
    __wrappingup = 0;
    rt_pyfuncexit(1);
    // A fault handler that ends the call leaves the signal's handler by this jump, and the fault
    // signals (taken without being blocked) must stay deliverable.
    InSegv = 0;
    sigset_t faults;
    sigemptyset(&faults);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaddset(&faults, sig);
    sigprocmask(SIG_UNBLOCK, &faults, nullptr);
    _P_longjmp(hc->back, 1);
}

int _CP_call(int* handle, CPSTR name, int count, ...) {
    if (count < 0 || count > CP_CALL_MAX_ARGS) return _CP_errno = CP_ERR_ARG_COUNT, -1;
    CPSTR* args[CP_CALL_MAX_ARGS] = {};
    va_list ap;
    va_start(ap, count);
    for (int k = 0; k < count; ++k) args[k] = va_arg(ap, CPSTR*);
    va_end(ap);
    return _CP_callv(handle, name, count, args);
}

}  // extern "C"
