// Branches, the comparisons that feed them, GOSUB and its returns, ON n GOTO/GOSUB, and the
// program ends END/STOP and ABORT. A branch sets pc to its target; everything else steps past its
// operand words.
#include "interp/hot.h"
#include "runtime/compare.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// END/STOP: show a pending message, then end with the exit code. ABORT leaves its message pending:
// the interpreter shows it as the program ends and names it again in the abort's own report.
inline void end_program(interp_ctx_t* c, int code) {
    if (c->msg_pending && code != 2) {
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

H(_3c_lt_60) { cmp_x(c, op_w(c, 0), op_d(c, op_w(c, 1)), op_d(c, op_w(c, 2)), CMP_LT); }
H(_3c_lt_1123) { cmp_x(c, op_w(c, 0), op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2)), CMP_LT); }
H(_3c_lt_1124) { cmp_slow(c, op_w(c, 0), op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2)), CMP_LT, true); }
H(_25_le_37) { cmp_x(c, op_w(c, 0), op_d(c, op_w(c, 1)), op_d(c, op_w(c, 2)), CMP_LE); }
H(_25_le_1045) { cmp_x(c, op_w(c, 0), op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2)), CMP_LE); }
H(_25_le_1046) { cmp_slow(c, op_w(c, 0), op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2)), CMP_LE, true); }
H(_3d_eq_61) { cmp_x(c, op_w(c, 0), op_d(c, op_w(c, 1)), op_d(c, op_w(c, 2)), CMP_EQ); }
H(_3d_eq_1125) { cmp_x(c, op_w(c, 0), op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2)), CMP_EQ); }
H(_3d_eq_1126) { cmp_slow(c, op_w(c, 0), op_D(c, op_w(c, 1)), op_D(c, op_w(c, 2)), CMP_EQ, true); }

H(_45_exit_69) {
    end_program(c, 1);
    if (c->hdr->nargs >= 0) _P_wrapup(0, 1);
}
H(_9e_abort_158) { end_program(c, 2); }

// ---- GOSUB and RETURN ---------------------------------------------------------------------------

namespace {

// Pushes a return address, growing the stack by 8 slots into the heap when it is full.
void gosub_push(interp_ctx_t* c, uint16_t* ret) {
    if (c->gosub_top >= c->gosub_limit) {
        int64_t cap = c->gosub_block[0];
        int64_t* nb = (int64_t*)_P_mem_calloc((size_t)(cap + 8 + 1) * 8);
        std::memcpy(nb + 1, c->gosub_block + 1, (size_t)cap * 8);
        if (c->gosub_block != &c->gosub_cap) _P_mem_free(c->gosub_block);
        nb[0] = cap + 8;
        c->gosub_block = nb;
        c->gosub_limit = nb + 1 + cap + 8;
        c->gosub_top = nb + 1 + cap;
    }
    *c->gosub_top++ = (int64_t)(uintptr_t)ret;
}

}  // namespace

H(_1a_gosub_26) {
    gosub_push(c, c->pc + 2);
    c->pc = op_l(c, op_w(c, 0));
}
H(_1a_gosub_1023) {
    gosub_push(c, c->pc + 2);
    c->pc = op_L(c, op_w(c, 0));
}
namespace {

// RETURN found only the bottom sentinel: it stays, and a main program aborts with error 27 while a
// subroutine ends (its caller goes on). Should the abort return, the program still ends.
__attribute__((noinline)) void return_without_gosub(interp_ctx_t* c) {
    ++c->gosub_top;
    if (c->hdr->nargs < 0) {
        _P_abort(27);
        h_exit(c, 2);
        return;
    }
    h_exit(c, 1);
}

// Pops a return address; null when the stack held only its sentinel (which is then put back and
// the program ended as above).
Q4_HOT uint16_t* gosub_pop(interp_ctx_t* c) {
    int64_t e = *--c->gosub_top;
    if (__builtin_expect(e != 0, 1)) return (uint16_t*)(uintptr_t)e;
    return_without_gosub(c);
    return nullptr;
}

// ON n GOTO / GOSUB: the list of m branch instructions (two words each) follows the three-word
// instruction; n in 1..m goes to entry n, anything else to the instruction after the list.
Q4_HOT uint16_t* on_entry(interp_ctx_t* c, int64_t n, int64_t m) {
    return c->pc + 3 + 2 * ((n >= 1 && n <= m) ? n - 1 : m);
}
Q4_HOT void on_goto(interp_ctx_t* c, int64_t n) { c->pc = on_entry(c, n, op_i(c, op_w(c, 1))); }
Q4_HOT void on_gosub(interp_ctx_t* c, int64_t n) {
    int64_t m = op_i(c, op_w(c, 1));
    uint16_t* after = on_entry(c, m + 1, m);
    if (n >= 1 && n <= m) gosub_push(c, after);
    c->pc = on_entry(c, n, m);
}

}  // namespace

H(_52_return_82) {
    if (uint16_t* to = gosub_pop(c)) c->pc = to;
}
H(_1c_return_to_28) {
    if (gosub_pop(c)) c->pc = op_l(c, op_w(c, 0));
}
H(_1c_return_to_1040) {
    if (gosub_pop(c)) c->pc = op_L(c, op_w(c, 0));
}

H(_40_ongoto_64) { on_goto(c, *op_x(c, op_w(c, 0))); }
H(_40_ongoto_1127) { on_goto(c, rd_int(op_d(c, op_w(c, 0)))); }
H(_40_ongoto_1128) { on_goto(c, op_I(c, op_w(c, 0))); }
H(_8e_ongosub_142) { on_gosub(c, *op_x(c, op_w(c, 0))); }
H(_8e_ongosub_1302) { on_gosub(c, rd_int(op_d(c, op_w(c, 0)))); }
H(_8e_ongosub_1303) { on_gosub(c, op_I(c, op_w(c, 0))); }
