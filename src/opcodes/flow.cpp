// Branches, the comparisons that feed them, and the program ends END/STOP and ABORT.
#include "opcodes/handler.h"
#include "runtime/compare.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

inline void branch_if(interp_ctx_t* c, bool cond, uint16_t* target) {
    if (cond)
        c->pc = target;
    else
        pc_step(c, 2);
}

// Two integers compare exactly; anything else as the run time compares values.
inline int cmp_d(descr_t* a, descr_t* b) {
    if ((a->f & b->f & df::INT)) return a->i < b->i ? -1 : (a->i > b->i ? 1 : 0);
    return _P_cmp_(a, b);
}
inline int eq_d(descr_t* a, descr_t* b) {
    if ((a->f & b->f & df::INT)) return a->i == b->i;
    return _P_eq_(a, b) != 0;
}

// END/STOP and ABORT: show a pending message, then end with the exit code.
inline void end_program(interp_ctx_t* c, int code) {
    if (c->msg_pending) {
        c->msg_pending = 0;
        _P_out_msg();
    }
    h_exit(c, code);
}

}  // namespace

H(_06_branch_6) { c->pc = op_l(c, op_w(c, 0)); }
H(_06_branch_1000) { c->pc = op_L(c, op_w(c, 0)); }

H(_0a_b_true_10) { branch_if(c, op_c(op_w(c, 1)) != 0, op_l(c, op_w(c, 0))); }
H(_0a_b_true_1001) { branch_if(c, op_i(c, op_w(c, 1)) != 0, op_l(c, op_w(c, 0))); }
H(_0a_b_true_1002) { branch_if(c, *op_x(c, op_w(c, 1)) != 0, op_l(c, op_w(c, 0))); }
H(_0a_b_true_1003) { branch_if(c, op_B(c, op_w(c, 1)) != 0, op_l(c, op_w(c, 0))); }
H(_0a_b_true_1004) { branch_if(c, op_i(c, op_w(c, 1)) != 0, op_L(c, op_w(c, 0))); }
H(_0a_b_true_1005) { branch_if(c, op_B(c, op_w(c, 1)) != 0, op_L(c, op_w(c, 0))); }
H(_0b_b_false_11) { branch_if(c, op_c(op_w(c, 1)) == 0, op_l(c, op_w(c, 0))); }
H(_0b_b_false_1006) { branch_if(c, op_i(c, op_w(c, 1)) == 0, op_l(c, op_w(c, 0))); }
H(_0b_b_false_1007) { branch_if(c, *op_x(c, op_w(c, 1)) == 0, op_l(c, op_w(c, 0))); }
H(_0b_b_false_1008) { branch_if(c, op_B(c, op_w(c, 1)) == 0, op_l(c, op_w(c, 0))); }
H(_0b_b_false_1009) { branch_if(c, op_i(c, op_w(c, 1)) == 0, op_L(c, op_w(c, 0))); }
H(_0b_b_false_1010) { branch_if(c, op_B(c, op_w(c, 1)) == 0, op_L(c, op_w(c, 0))); }

H(_3c_lt_60) { st_itemp(c, op_w(c, 0), cmp_d(op_d(c, op_w(c, 1)), op_d(c, op_w(c, 2))) < 0); pc_step(c, 3); }
H(_3c_lt_1123) { st_itemp(c, op_w(c, 0), cmp_d(op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2))) < 0); pc_step(c, 3); }
H(_3c_lt_1124) {
    uint32_t r = op_w(c, 0);
    int v = cmp_d(op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2))) < 0;
    st_I(c, r, v);
    pc_step(c, 3);
}
H(_25_le_37) { st_itemp(c, op_w(c, 0), cmp_d(op_d(c, op_w(c, 1)), op_d(c, op_w(c, 2))) <= 0); pc_step(c, 3); }
H(_25_le_1045) { st_itemp(c, op_w(c, 0), cmp_d(op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2))) <= 0); pc_step(c, 3); }
H(_25_le_1046) {
    uint32_t r = op_w(c, 0);
    int v = cmp_d(op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2))) <= 0;
    st_I(c, r, v);
    pc_step(c, 3);
}
H(_3d_eq_61) { st_itemp(c, op_w(c, 0), eq_d(op_d(c, op_w(c, 1)), op_d(c, op_w(c, 2)))); pc_step(c, 3); }
H(_3d_eq_1125) { st_itemp(c, op_w(c, 0), eq_d(op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2)))); pc_step(c, 3); }
H(_3d_eq_1126) {
    uint32_t r = op_w(c, 0);
    int v = eq_d(op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2)));
    st_I(c, r, v);
    pc_step(c, 3);
}

H(_45_exit_69) {
    end_program(c, 1);
    if (c->hdr->nargs >= 0) _P_wrapup(0, 1);
}
H(_9e_abort_158) { end_program(c, 2); }
