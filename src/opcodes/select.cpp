// The select-list statements: SELECT (two forms), READNEXT with and without a value position (each
// in two modes), CLEARSELECT, PASSLIST, RTNLIST and the RTNLIST clause of EXECUTE; and the
// statements that read the command that started the program (TCLREAD as a statement and as a
// function, SENTENCE()) or a procedure's input (PROCREAD, PROCWRITE). Each reads its operands,
// prepares the variables the run time's routines fill, sets the flag words and stores the found
// flag; THEN and ELSE are branches on that flag.
#include "interp/handler.h"
#include "runtime/commands.h"
#include "runtime/select.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// A target that a routine fills through &d->p: a string or list block stays in place (hint reset),
// anything else the variable held is released and it gets the empty string.
sdata_t** keep_block(descr_t* d) {
    if ((d->f & (df::STR | df::SEL)) && d->p) {
        if (!(d->p->f & sd::STATIC)) d->p->r = 0;
    } else {
        d_release(d);
        d->p = _str_null;
    }
    return &d->p;
}

// SELECT op1 TO op2. The first form ends the list op2 held and flags the new one VAR; the second
// leaves both to the routine.
template <int Mode>
void select(interp_ctx_t* c) {
    descr_t* from = op_D(c, op_w(c, 0));
    descr_t* to = op_D(c, op_w(c, 1));
    if (Mode == 0 && (to->f & df::SEL)) _P_clearselect(to, 1);
    if (to->f & (df::FILE | df::PYOBJ)) _P_release_held(to, df::FILE | df::PYOBJ);
    sdata_t** list = keep_block(to);
    to->f = df::V_STR;
    _P_select_d(from, list, Mode);
    to->f = df::V_SEL;
    if (Mode == 0 && !(to->p->f & sd::STATIC)) to->p->f |= sd::VAR;
    pc_step(c, 2);
}

template <int Mode, bool Position>
void readnext(interp_ctx_t* c) {
    const uint32_t res = op_w(c, 0);
    descr_t* id = op_D(c, op_w(c, 1));
    descr_t* list = op_D(c, op_w(c, 2));
    int64_t* position = nullptr;
    if (Position) {
        descr_t* pos = op_D(c, op_w(c, 3));
        st_int(pos, 0);
        position = &pos->i;
    }
    sdata_t** target = keep_block(id);
    const int r = _P_readnext_d_(target, list, position, Mode);
    if (r) id->f = df::V_STR;
    st_I(c, res, r);
    pc_step(c, Position ? 4 : 3);
}

// RTNLIST's preparation: a list op1 holds is ended as CLEARSELECT ends it; op1 becomes a string
// target for the list the monitor answers.
descr_t* rtnlist_target(interp_ctx_t* c) {
    descr_t* d = op_D(c, op_w(c, 0));
    if (d->f & df::SEL) _P_clearselect_var(d);
    keep_block(d);
    d->f = df::V_STR;
    return d;
}

// The command line as the monitor stores it into a fresh block, taken over by the result.
sdata_t* sentence() {
    sdata_t* s = _P_tclread_();
    if (!(s->f & sd::STATIC)) s->f = sd::TMP;
    return s;
}

}  // namespace

H(_33_select_51) { select<0>(c); }
H(_c703_select_259) { select<1>(c); }
H(_37_readnext_55) { readnext<0, false>(c); }
H(_da_readnext_218) { readnext<1, false>(c); }
H(_98_readnext_vc_152) { readnext<0, true>(c); }
H(_d9_readnext_vc_217) { readnext<1, true>(c); }

H(_c71f_clearselect_287) {
    _P_clearselect_var(op_D(c, op_w(c, 0)));
    pc_step(c, 1);
}

H(_c72c_passlist_300) {
    _P_passlist_var(op_D(c, op_w(c, 0)));
    pc_step(c, 1);
}

H(_c72d_rtnlist_301) {
    _P_rtnlist_var(rtnlist_target(c));
    pc_step(c, 1);
}

H(_c774_rtnlist_372) {
    c->rtnlist = rtnlist_target(c);
    pc_step(c, 1);
}

H(_c9_tclread_201) {
    descr_t* d = op_D(c, op_w(c, 0));
    if (d->f & df::SEL) _P_clearselect(d, 1);
    sdata_t** target = keep_block(d);
    d->f = df::V_STR;
    _P_tclread(target);
    pc_step(c, 1);
}

H(_c72e_tclread_302) {
    st_S(c, op_w(c, 0), sentence());
    pc_step(c, 1);
}

H(_c72f_sentence_303) {
    st_S(c, op_w(c, 0), sentence());
    pc_step(c, 1);
}

// PROCREAD: a target that holds a string takes the input in its own block; any other keeps what it
// holds when there is no input (ELSE) and becomes the input's string when there is.
H(_b0_procread_176) {
    const uint32_t res = op_w(c, 0);
    descr_t* d = op_D(c, op_w(c, 1));
    int r;
    if ((d->f & df::STR) && d->p && !(d->f & df::SEL)) {
        if (!(d->p->f & sd::STATIC)) d->p->r = 0;
        r = _P_procread(&d->p);
        if (r) d->f = df::V_STR;
    } else {
        sdata_t* s = _str_null;
        r = _P_procread(&s);
        if (r) {
            if (!(s->f & sd::STATIC)) s->f = sd::TMP;
            st_str(d, s);
        } else if (s != _str_null) {
            str_free(&s);
        }
    }
    st_I(c, res, r);
    pc_step(c, 2);
}

H(_b1_procwrite_177) {
    const uint32_t w = op_w(c, 0);
    sdata_t* s = op_S(c, w);
    _P_procwrite(s);
    if (!(w & opw::DESC)) sd_release(s);
    pc_step(c, 1);
}
