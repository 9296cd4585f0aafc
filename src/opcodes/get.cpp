// GET: the monitor's read of routine 0x42 into one or two targets. The eight slots differ only in a
// status word and two optional operands (a string, a second target), absent as an `o` word. Targets
// are made strings before the call, a file, select list or Python object in them released first.
#include "interp/handler.h"
#include "runtime/term.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// Status: whether word 0 is the status; Str, Second: whether those operands are present.
template <bool Status, bool Str, bool Second>
void get(interp_ctx_t* c) {
    const int k = Status ? 1 : 0;
    const int a = int(op_I(c, op_w(c, k)));
    descr_t* t = op_D(c, op_w(c, k + 1));
    const int b = int(op_I(c, op_w(c, k + 2)));
    const int c3 = int(op_I(c, op_w(c, k + 3)));
    const int d = int(op_I(c, op_w(c, k + 4)));
    sdata_t* s = nullptr;
    if constexpr (Str) s = op_S(c, op_w(c, k + 5));
    else (void)op_o(c, op_w(c, k + 5));
    descr_t* t2 = nullptr;
    if constexpr (Second) t2 = op_D(c, op_w(c, k + 6));
    else (void)op_o(c, op_w(c, k + 6));
    const int e = int(op_I(c, op_w(c, k + 7)));
    sdata_t** target = st_str_target(t);
    sdata_t** target2 = t2 ? st_str_target(t2) : nullptr;
    const int ok = _P_get_(a, target, b, c3, d, s, target2, e);
    if constexpr (Status) st_I(c, op_w(c, 0), ok);
    pc_step(c, k + 8);
}

}  // namespace

H(_c720_get_288) { get<true, true, true>(c); }
H(_c720_get_1341) { get<true, true, false>(c); }
H(_c720_get_1342) { get<false, true, true>(c); }
H(_c720_get_1343) { get<false, true, false>(c); }
H(_c720_get_1344) { get<true, false, true>(c); }
H(_c720_get_1345) { get<true, false, false>(c); }
H(_c720_get_1346) { get<false, false, true>(c); }
H(_c720_get_1347) { get<false, false, false>(c); }
