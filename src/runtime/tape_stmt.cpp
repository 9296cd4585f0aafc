// The run time of the tape statements READT, WRITET, REWIND and WEOF: thin wrappers of the gate, the
// monitor's tape routines doing the work on the tape attached to the process.
#include "monitor/gate/gate_calls.h"
#include "runtime/level.h"
#include "runtime/system.h"
#include "runtime/value.h"

namespace {

void* gate_ctx() { return __CPid[__level & 15]; }

}  // namespace

extern "C" {

// The string the monitor leaves belongs to the target variable.
int _P_readt(gate::code<gate::tape_readt_view> code, sdata_t** target) {
    const int r = gate::call(gate_ctx(), code, target);
    if (*target && !((*target)->f & sd::STATIC)) (*target)->f |= sd::VAR;
    return r >= 0 ? 1 : 0;
}

int _P_writet(gate::code<gate::tape_writet_view> code, sdata_t* s) {
    const int r = gate::call(gate_ctx(), code, &s);
    sd_release(s);
    return r >= 0 ? 1 : 0;
}

int _P_rewind(gate::code<gate::tape_rewind_view> code) { return gate::call(gate_ctx(), code) >= 0 ? 1 : 0; }

int _P_weof(gate::code<gate::tape_weof_view> code) { return gate::call(gate_ctx(), code) >= 0 ? 1 : 0; }

}  // extern "C"
