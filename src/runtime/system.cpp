// SYSTEM(n, m): four numbers answered from the level's own state, the rest by the monitor.
#include "runtime/system.h"
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/level.h"
#include "runtime/strings.h"
#include "runtime/value.h"

namespace {

// Numbers the run time answers itself.
enum : int { SYS_CASING = 28, SYS_CALLERS = 33, SYS_PRECISION_SIGN = 36, SYS_PROGRAM = 45 };

sdata_t* one_char(char ch) {
    sdata_t* s = str_alloc(1, sd::TMP);
    s->s[0] = ch;
    return s;
}

// A missing entry or module name becomes the empty string, so a caller without a name still takes
// its place in the list of _system_33.
sdata_t* name_of(const call_stack_t* cs) { return _cs_(cs && cs->modname ? cs->modname : ""); }

}  // namespace

extern "C" {

// Starts at the caller, not the running program: in C, called by B, called by A, the answer is B,
// a value mark, A. Each _P_mcat_ consumes the previous out.
sdata_t* _system_33(void) {
    call_stack_t* cs = _P_cs();
    if (!cs || !cs->caller) return _str_null;
    sdata_t* out = name_of(cs->caller);
    for (call_stack_t* k = cs->caller->caller; k; k = k->caller)
        out = _P_mcat_(3, out, _str_vm, name_of(k));
    return out;
}

sdata_t* _system_45(void) {
    call_stack_t* cs = _P_cs();
    return cs ? name_of(cs) : _str_null;
}

sdata_t* _P_system_(int n, int m) {
    level_state_t* ls = _P_ls();
    call_stack_t* cs = _P_cs();
    switch (n) {
    case SYS_CASING: return one_char(ls && ls->casing ? '1' : '0');
    case SYS_CALLERS: return _system_33();
    // Without a call stack entry the answer is 2, as for a precision of 0 or more.
    case SYS_PRECISION_SIGN: return one_char(cs && cs->precision < 0 ? '1' : '2');
    case SYS_PROGRAM: return _system_45();
    }
    // The monitor gets the address of the pointer and may leave another string or null there, so s
    // is examined again after the call.
    sdata_t* s = str_alloc(10, sd::TMP);
    s->l = 0;
    gate::system(__CPid[__level & 15], n, &s, m);
    if (!s) return _str_null;
    // A non-static answer is marked TMP so that the routine using it releases it.
    if (!(s->f & sd::STATIC)) s->f = sd::TMP;
    return s;
}

}  // extern "C"
