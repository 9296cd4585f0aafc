// The out-of-line halves of the hottest handlers' bodies (hot.h): the compares the fast path does
// not take and the increment of a target that is not a plain integer. They live beside hot.h so that
// the bodies and their slow paths have one owner, whichever handler file or loop inlines them.
#include "interp/hot.h"
#include "runtime/compare.h"
#include "runtime/elemarith.h"

// Compares the fast path does not take, and every any-integer result.
__attribute__((noinline)) void cmp_slow(interp_ctx_t* c, uint32_t r, descr_t* a, descr_t* b, int op, bool any) {
    int v;
    if (op == CMP_EQ)
        v = (a->f & b->f & df::INT) ? a->i == b->i : _P_eq_(a, b) != 0;
    else {
        int k = (a->f & b->f & df::INT) ? (a->i < b->i ? -1 : a->i > b->i) : _P_cmp_(a, b);
        v = op == CMP_LT ? k < 0 : k <= 0;
    }
    if (any)
        st_I(c, r, v);
    else
        st_itemp(c, r, v);
    pc_step(c, 3);
}

// Integer increment of a target that is not a plain integer: a cached text of an integer is dropped,
// anything else is read as a real and stored back through _incir.
__attribute__((noinline)) void inc_int_slow(interp_ctx_t* c, descr_t* d, int64_t inc) {
    if (d->f & df::aINT) {
        if ((d->f & df::STR) && d->p) str_free(&d->p);
        d->i = (int64_t)((uint64_t)d->i + (uint64_t)inc);
        d->f = df::V_INT;
    } else {
        double b = _r_(d);
        _incir(d, b + (double)inc, c->precision);
    }
    pc_step(c, 2);
}
