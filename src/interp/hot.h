// The hottest handlers' bodies: branches, integer compares into a temporary and the integer
// increment. Their slots' handlers are defined from these, and the interpreter loop runs the same
// bodies inline for the hottest slots (no call, no reload of the handler table), so the handler
// table stays the one definition of what each slot does. Slow paths stay out of line.
#pragma once
#include "interp/handler.h"

// Comparison kinds of the compare handlers.
enum { CMP_LT, CMP_LE, CMP_EQ };

// Any compare the fast path does not take (not two integers; any-integer results): the run time's
// value comparison. Stores 1 or 0 by the result word (a temporary, or by st_I when any) and steps pc.
void cmp_slow(interp_ctx_t* c, uint32_t r, descr_t* a, descr_t* b, int op, bool any);
// The integer increment of a target that is not a plain integer: through its real value.
void inc_int_slow(interp_ctx_t* c, descr_t* d, int64_t inc);

Q4_HOT void branch_if(interp_ctx_t* c, bool cond, uint16_t* target) {
    if (cond)
        c->pc = target;
    else
        pc_step(c, 2);
}

// Two integers compare exactly into an integer temporary; anything else out of line.
Q4_HOT void cmp_x(interp_ctx_t* c, uint32_t r, descr_t* a, descr_t* b, int op) {
    uint16_t* pc = c->pc;
    if (__builtin_expect((a->f & b->f & df::INT) != 0, 1)) {
        int64_t x = a->i, y = b->i;
        st_itemp(c, r, op == CMP_LT ? x < y : op == CMP_LE ? x <= y : x == y);
        c->pc = pc + 4;
        return;
    }
    cmp_slow(c, r, a, b, op, false);
}

// Integer increment: an integer target adds in place (64-bit wrap).
Q4_HOT void inc_int(interp_ctx_t* c, descr_t* d, int64_t inc) {
    uint16_t* pc = c->pc;
    if (__builtin_expect((d->f & (df::aINT | df::STR)) == df::aINT, 1)) {
        d->i = (int64_t)((uint64_t)d->i + (uint64_t)inc);
        d->f = df::V_INT;
        c->pc = pc + 3;
        return;
    }
    inc_int_slow(c, d, inc);
}

// Slots the loop runs inline.
namespace hot {
constexpr uint16_t BRANCH = 6, B_TRUE_X = 1002, B_FALSE_X = 1007, LE = 37, LT = 60, EQ = 61, INC_I = 2078;
}

// One instruction: a hot slot inline, any other through the handler table.
Q4_HOT void hot_step(interp_ctx_t* c) {
    uint16_t* pc = c->pc;
    switch (*pc) {
    case hot::INC_I: inc_int(c, &c->locals_b[pc[1]], (int16_t)pc[2]); break;
    case hot::LT: cmp_x(c, pc[1], &c->locals_b[pc[2]], &c->locals_b[pc[3]], CMP_LT); break;
    case hot::LE: cmp_x(c, pc[1], &c->locals_b[pc[2]], &c->locals_b[pc[3]], CMP_LE); break;
    case hot::EQ: cmp_x(c, pc[1], &c->locals_b[pc[2]], &c->locals_b[pc[3]], CMP_EQ); break;
    case hot::B_TRUE_X: branch_if(c, c->itemps[pc[2]] != 0, pc + (int16_t)pc[1]); break;
    case hot::B_FALSE_X: branch_if(c, c->itemps[pc[2]] == 0, pc + (int16_t)pc[1]); break;
    case hot::BRANCH: c->pc = pc + (int16_t)pc[1]; break;
    default: interp_func[*pc](c);
    }
}
