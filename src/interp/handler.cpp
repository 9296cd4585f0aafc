// Result stores shared by the opcode handlers: string stores and real stores that carry a decimal
// text.
#include "interp/handler.h"

namespace {

sdata_t* var_copy(sdata_t* s) {
    sdata_t* n = str_alloc(s->l, sd::VAR);
    if (s->l > 0) std::memcpy(n->s, s->s, (size_t)s->l);
    if (n->l == 0 && !(n->f & sd::STATIC)) n->f = sd::VAR;
    return n;
}

void take_over(sdata_t* s) {
    if (!(s->f & sd::STATIC)) s->f |= sd::VAR;
}

}  // namespace

void st_str_slow(descr_t* d, sdata_t* s) {
    if ((d->f & (df::STR | df::SEL)) && d->p == s) {
        // The descriptor already holds this block: it goes on holding it as its string.
        if (d->f & df::SEL) _P_clearselect(d, 1);
        _P_release_held(d, df::FILE | df::PYOBJ);
        d->p = s;
        d->f = df::V_STR;
        return;
    }
    d_release(d);
    if (s->f == sd::TMP) {
        take_over(s);
        d->p = s;
    } else {
        d->p = var_copy(s);
    }
    d->f = df::V_STR;
}

void st_real_text(descr_t* d, double x, sdata_t* t, bool keep) {
    if (!keep || !t) {
        st_real(d, x);
        if (t && t->f == sd::TMP) str_free(&t);
        return;
    }
    if ((d->f & df::STR) && d->p == t) {
        d->r = x;
        d->f = df::V_STR;
        return;
    }
    d_release(d);
    if (t->f == sd::TMP) {
        take_over(t);
        d->p = t;
    } else if (x < 0 && (t->l == 0 || t->s[0] != '-')) {
        sdata_t* n = str_alloc(t->l + 1, sd::VAR);
        n->s[0] = '-';
        if (t->l > 0) std::memcpy(n->s + 1, t->s, (size_t)t->l);
        d->p = n;
    } else {
        d->p = var_copy(t);
    }
    d->r = x;
    d->f = df::V_STR;
}
