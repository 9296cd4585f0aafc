// Cataloged subroutines through the host-program interface: _CP_load makes a subroutine handle (the
// program loaded on the caller's level through the interpreter's loader), _CP_call calls it with
// string arguments that the subroutine may change.
//
// Contract: a handle whose state word is CP_FD_SUB keeps the module's entry and status pointer; the
// program stays loaded on the level until the level's modules are unloaded. The arguments are
// placed from the end of the descriptor array (argument 1 last) and copied back in the same mapping;
// the CP tables may move while the subroutine runs, so nothing of the handle is read after the
// call. No object with a destructor lives across the call (a fatal error in the subroutine ends
// the level and does not return).
#include <cstdarg>
#include "runtime/cp.h"
#include "runtime/cp_gate.h"
#include "runtime/hooks.h"
#include "runtime/level.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

namespace {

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
    if (_CP_load(handle, name) != 0) return -1;
    // A count the subroutine does not take would end the level with a fatal error inside the call.
    const int want = rt_hooks.module_args ? rt_hooks.module_args(CPfdP[*handle].p1) : -1;
    if (want >= 0 && want != count) return _CP_errno = CP_ERR_ARG_COUNT, -1;
    pload_entry_t entry = reinterpret_cast<pload_entry_t>(CPfdP[*handle].p0);
    __statp = CPfdP[*handle].p1;
    descr_t* a = count > 0 ? static_cast<descr_t*>(_P_mem_calloc(sizeof(descr_t) * size_t(count))) : nullptr;
    pass_in(a, count, args);
    const int lv = __level & 15;
    sighndl_t saved = __sighndl[lv];
    __sighndl[lv] = _P_handle_sig;
    entry(count, a, nullptr);
    __sighndl[__level & 15] = saved;
    if (a) {
        pass_out(a, count, args);
        _P_mem_free(a);
    }
    return 0;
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
