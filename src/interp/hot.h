// The hottest handlers' bodies: branches, integer compares into a temporary and the integer
// increment. Their slots' handlers are defined from these, and the interpreter loop runs the same
// bodies inline for the hottest slots (no call, no reload of the handler table), so the handler
// table stays the one definition of what each slot does. Slow paths stay out of line. Also the list
// of the slots the loop runs inline (these, and the hot string forms of opcodes/hot_ops.h).
#pragma once
#include "interp/handler.h"
#include "interp/slots.h"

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

// Slots the loop runs inline, each by the kind of its body; every other slot is GENERIC (a call
// through interp_func). The letters are the slot's operand format in slots.tsv, from which its
// handler is defined: the loop runs the handler's own body for those letters (a unit test holds the
// two equal).
namespace hot {
enum kind : uint8_t {
    GENERIC, INC_I, LT, LE, EQ, B_TRUE_X, B_FALSE_X, BRANCH, CAT_Z, CAT_V, EXTRACT_ATT, LET_REPLACE, KINDS
};
struct slot_t {
    uint16_t slot;
    kind k;
    const char* letters;
};
constexpr slot_t slots[] = {
    {2078, INC_I, "ndc"},         {60, LT, "xdd"},          {37, LE, "xdd"},
    {61, EQ, "xdd"},              {1002, B_TRUE_X, "lx"},   {1007, B_FALSE_X, "lx"},
    {6, BRANCH, "l"},             {1013, CAT_Z, "zSS"},     {1120, CAT_Z, "zSS"},
    {58, CAT_V, "vvv"},           {1328, EXTRACT_ATT, "SSI"}, {1308, LET_REPLACE, "nDIIIS"},
};
// The letters of a kind's slots (every slot of a kind has the same).
constexpr const char* letters(kind k) {
    for (const slot_t& s : slots)
        if (s.k == k) return s.letters;
    return "";
}
// The kind of every slot, by slot.
struct kinds_t {
    uint8_t of[INTERP_SLOTS];
};
constexpr kinds_t kinds = [] {
    kinds_t t{};
    for (const slot_t& s : slots) t.of[s.slot] = s.k;
    return t;
}();
}  // namespace hot
