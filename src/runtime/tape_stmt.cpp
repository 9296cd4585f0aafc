// The run time of the tape statements READT, WRITET, REWIND and WEOF: thin wrappers of the gate, the
// monitor's tape routines doing the work on the tape attached to the process.
#include "monitor/gate.h"
#include "runtime/level.h"
#include "runtime/system.h"
#include "runtime/value.h"

namespace {

void* gate_ctx() { return __CPid[__level & 15]; }

}  // namespace

extern "C" {

// The string the monitor leaves belongs to the target variable.
int _P_readt(uint32_t code, sdata_t** target) {
    const int r = tesk(gate_ctx(), code, target);
    if (*target && !((*target)->f & sd::STATIC)) (*target)->f |= sd::VAR;
    return r >= 0 ? 1 : 0;
}

int _P_writet(uint32_t code, sdata_t* s) {
    const int r = tesk(gate_ctx(), code, &s);
    sd_release(s);
    return r >= 0 ? 1 : 0;
}

int _P_rewind(uint32_t code) { return tesk(gate_ctx(), code, (int64_t)0) >= 0 ? 1 : 0; }

int _P_weof(uint32_t code) { return tesk(gate_ctx(), code, (int64_t)0) >= 0 ? 1 : 0; }

}  // extern "C"
