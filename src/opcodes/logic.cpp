// The logical operators AND, OR and NOT, the pattern test MATCH, the exact string equality test,
// ASSIGNED() and the two-list comparison COMPAREST. Each stores 1 or 0 as an integer result (COMPAREST
// fills its string targets instead); truth values cover the whole 64-bit integer. The relational
// operators that feed the branches are in flow.cpp.
#include "interp/handler.h"
#include "runtime/compare.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// Exact equality of a text and a string constant: texts of different lengths are never equal (and
// never compared); equal lengths compare through the level's case-folding table.
template <char R, char A>
Q4_HOT void equals(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    sdata_t* a = str_by<A>(c, op_w(c, 1));
    sdata_t* b = op_s(c, op_w(c, 2));
    bool eq;
    if (a->l != b->l) {
        sd_release(a);
        sd_release(b);
        eq = false;
    } else {
        eq = _P_compare(a, b) == 0;
    }
    st_int_by<R>(c, wr, eq);
    pc_step(c, 3);
}

template <char R, char A>
Q4_HOT void match(interp_ctx_t* c) {
    uint32_t wr = op_w(c, 0);
    sdata_t* s = str_by<A>(c, op_w(c, 1));
    sdata_t* pat = R == 'x' ? op_s(c, op_w(c, 2)) : op_S(c, op_w(c, 2));
    st_int_by<R>(c, wr, _P_match_(s, pat) != 0);
    pc_step(c, 3);
}

// Assigned: anything in the flag word but the named-COMMON mark.
template <char R>
Q4_HOT void assigned(interp_ctx_t* c, descr_t* d) {
    st_int_by<R>(c, op_w(c, 0), (d->f & ~df::NCOM) != 0);
    pc_step(c, 2);
}

// COMPAREST: the two strings are read first, then each descriptor target is made a string target;
// the first receives the elements of the first list missing from the second, the second those that
// occur in both.
void comparest(interp_ctx_t* c, descr_t* first, descr_t* second) {
    sdata_t* a = op_S(c, op_w(c, 2));
    sdata_t* b = op_S(c, op_w(c, 3));
    sdata_t** t1 = first ? st_str_target(first) : nullptr;
    sdata_t** t2 = second ? st_str_target(second) : nullptr;
    _P_comparest(a, b, t1, t2);
    pc_step(c, 4);
}

}  // namespace

H(_21_or_33) { st_int(op_d(c, op_w(c, 0)), (*op_x(c, op_w(c, 1)) != 0) | (*op_x(c, op_w(c, 2)) != 0)); pc_step(c, 3); }
H(_21_or_1041) { st_itemp(c, op_w(c, 0), (*op_x(c, op_w(c, 1)) != 0) | (*op_x(c, op_w(c, 2)) != 0)); pc_step(c, 3); }
H(_21_or_1042) {
    int64_t a = op_B(c, op_w(c, 1)), b = op_B(c, op_w(c, 2));
    st_I(c, op_w(c, 0), (a | b) != 0);
    pc_step(c, 3);
}
H(_26_and_38) { st_int(op_d(c, op_w(c, 0)), (*op_x(c, op_w(c, 1)) != 0) & (*op_x(c, op_w(c, 2)) != 0)); pc_step(c, 3); }
H(_26_and_1047) { st_itemp(c, op_w(c, 0), (*op_x(c, op_w(c, 1)) != 0) & (*op_x(c, op_w(c, 2)) != 0)); pc_step(c, 3); }
H(_26_and_1048) {
    int64_t a = op_B(c, op_w(c, 1)), b = op_B(c, op_w(c, 2));
    st_I(c, op_w(c, 0), a != 0 && b != 0);
    pc_step(c, 3);
}
H(_23_not_35) { st_itemp(c, op_w(c, 0), *op_x(c, op_w(c, 1)) == 0); pc_step(c, 2); }
H(_23_not_1043) { st_int(op_d(c, op_w(c, 0)), *op_x(c, op_w(c, 1)) == 0); pc_step(c, 2); }
H(_23_not_1044) {
    int64_t a = op_B(c, op_w(c, 1));
    st_I(c, op_w(c, 0), a == 0);
    pc_step(c, 2);
}

H(_62_match_98) { match<'x', 'v'>(c); }
H(_62_match_1181) { match<'I', 'S'>(c); }

H(_d1_equals_209) { equals<'x', 'v'>(c); }
H(_d1_equals_1361) { equals<'t', 'v'>(c); }
H(_d1_equals_1362) { equals<'t', 'z'>(c); }
H(_d1_equals_1363) { equals<'x', 'z'>(c); }
H(_d1_equals_1364) { equals<'I', 'S'>(c); }

H(_cb_assigned_203) { assigned<'t'>(c, op_d(c, op_w(c, 1))); }
H(_cb_assigned_1359) { assigned<'x'>(c, op_d(c, op_w(c, 1))); }
H(_cb_assigned_1360) { assigned<'I'>(c, op_D(c, op_w(c, 1))); }

H(_c73b_comparest_315) { comparest(c, nullptr, op_D(c, op_w(c, 1))); }
H(_c73b_comparest_1348) { comparest(c, op_D(c, op_w(c, 0)), nullptr); }
H(_c73b_comparest_1349) { comparest(c, op_D(c, op_w(c, 0)), op_D(c, op_w(c, 1))); }
