// Values of the system rather than of the operands: DATE(), TIME(), TIMEDATE(), COL1() and COL2()
// (the delimiter positions the level's last FIELD left) and SYSTEM(n) / SYSTEM(n, m).
#include "interp/handler.h"
#include "runtime/conv.h"
#include "runtime/system.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// Number offset of SYSTEM in a program running in the Kolbase flavour.
constexpr int64_t KOLBASE_SYSTEM = 1000;

enum class col { one, two };

template <col K>
Q4_HOT int64_t col_value() {
    level_state_t* ls = _P_ls();
    if (!ls) return 0;
    return K == col::one ? ls->col1 : ls->col2;
}

template <col K, char R>
Q4_HOT void col_fn(interp_ctx_t* c) {
    st_int_by<R>(c, op_w(c, 0), col_value<K>());
    pc_step(c, 1);
}

void sysfunc(interp_ctx_t* c, int64_t n, int64_t m, int nwords) {
    uint32_t wr = op_w(c, 0);
    if (c->kolbase) n += KOLBASE_SYSTEM;
    st_S(c, wr, _P_system_((int)n, (int)m));
    pc_step(c, nwords);
}

}  // namespace

H(_64_date_100) {
    st_I(c, op_w(c, 0), _P_date_());
    pc_step(c, 1);
}
H(_75_time_117) {
    st_I(c, op_w(c, 0), _P_time_());
    pc_step(c, 1);
}
H(_74_timedate_116) {
    st_S(c, op_w(c, 0), _P_timedate_());
    pc_step(c, 1);
}

H(_67_col1_103) { col_fn<col::one, 't'>(c); }
H(_67_col1_1189) { col_fn<col::one, 'x'>(c); }
H(_67_col1_1190) { col_fn<col::one, 'I'>(c); }
H(_68_col2_104) { col_fn<col::two, 't'>(c); }
H(_68_col2_1191) { col_fn<col::two, 'x'>(c); }
H(_68_col2_1192) { col_fn<col::two, 'I'>(c); }

H(_88_sysfunc_136) { sysfunc(c, op_I(c, op_w(c, 1)), -1, 2); }
H(_c76e_sysfuncnn_366) {
    int64_t n = op_I(c, op_w(c, 1));
    int64_t m = op_I(c, op_w(c, 2));
    sysfunc(c, n, m, 3);
}
