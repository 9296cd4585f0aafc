// Result stores shared by the opcode handlers: string stores, real stores that carry a decimal
// text, and the descriptor copy.
#include "opcodes/handler.h"

extern "C" {
// Select-list copy and file holder count of the run time; skipped while they are not linked in.
int _P_select_d(descr_t* d, sdata_t** sp, int flags) __attribute__((weak));
int _P_openinc_d(descr_t* d) __attribute__((weak));
}

namespace {

// Copies the l bytes into a block flagged VAR. An empty result that is STATIC keeps its flags,
// since such a block is not this variable's to mark.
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

// Makes s the string of d: a block whose flags are exactly TMP is adopted without copying, one
// with any other flag is copied, so its present holder keeps it.
void st_str(descr_t* d, sdata_t* s) {
    if ((d->f & (df::STR | df::SEL)) && d->p == s) {
        // The descriptor already holds this block: it goes on holding it as its string.
        if (d->f & df::FILE) nb_close_d(d);
        // Only the other holdings are given back here; a full d_release would also drop the block
        // that is being stored.
        if (d->f & df::SEL) nb_clearselect(d);
        if (d->f & df::PYOBJ) nb_pyfuncref(d, -1);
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

// Stores x together with its decimal text as a string variable. Without keep or without a text
// only the number is stored, and an unused temporary is freed.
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
        // For x = -5 and text "5" the copy has 2 bytes and reads "-5".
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

void st_copy(descr_t* t, descr_t* s) {
    if (t == s) return;
    if (s->f & df::SEL) {
        if (t->f & df::FILE) {
            nb_close_d(t);
            t->f &= ~(df::FILE | df::aFILE);
        }
        if (t->f & df::PYOBJ) {
            nb_pyfuncref(t, -1);
            t->f &= ~df::PYOBJ;
        }
        if (t->f & df::SEL) nb_clearselect(t);
        if ((t->f & (df::STR | df::SEL)) && t->p) {
            if (!(t->p->f & sd::STATIC)) t->p->r = 0;
        } else {
            t->p = _str_null;
        }
        t->f = df::V_STR;
        // The weak symbol is null when not linked; the list's text is then copied instead, and the
        // old block freed only after the copy exists.
        if (_P_select_d) {
            _P_select_d(s, &t->p, 0);
        } else {
            sdata_t* old = t->p;
            t->p = var_copy(s->p ? s->p : _str_null);
            if (old) str_free(&old);
        }
        t->f = df::V_SEL;
        if (t->p) take_over(t->p);
        return;
    }
    if (t->f & (df::STR | df::SEL)) {
        if (t->f & df::SEL) nb_clearselect(t);
        if (t->p) str_free(&t->p);
        t->f &= ~(df::STR | df::SEL);
    }
    // The source's holder is counted before the target's file is closed, so the count cannot run
    // out when both hold the same file.
    if ((s->f & df::FILE) && _P_openinc_d) _P_openinc_d(s);
    if (t->f & df::FILE) nb_close_d(t);
    if (t->f & df::PYOBJ) nb_pyfuncref(t, -1);
    std::memcpy((void*)t, (const void*)s, sizeof(descr_t));
    if ((s->f & df::STR) && s->p) {
        // After the memcpy both descriptors point to one block; the target needs its own, or
        // freeing one would leave the other dangling.
        t->p = _copy_sdata(s->p);
        take_over(t->p);
    }
    if (s->f & df::PYOBJ) nb_pyfuncref(s, 1);
}
