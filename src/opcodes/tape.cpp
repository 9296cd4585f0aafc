// The tape statements READT and READTX, WRITET and WRITETX, REWIND and WEOF: each chooses the gate
// code of its form from the pending ON ERROR marker, calls its run-time routine, consumes the marker
// and stores the success flag in its integer temporary.
#include "monitor/gate/gate_codes.h"
#include "interp/handler.h"
#include "runtime/system.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// The code of the form (the ON ERROR one while the marker is pending): both forms share their operands.
template <class View>
gate::code<View> form(interp_ctx_t* c, gate::code<View> plain, gate::code<View> on_error) {
    return c->onerror ? on_error : plain;
}

void finish(interp_ctx_t* c, int ok, int nwords) {
    c->onerror = 0;
    st_itemp(c, op_w(c, 0), ok);
    pc_step(c, nwords);
}

// The target of a read holds a string before the read, whatever the outcome: a string or list block
// stays in place (its extraction hint cleared), anything else is given up for the empty string.
void string_target(descr_t* d) {
    if ((d->f & (df::STR | df::SEL)) && d->p) {
        d->p->r = 0;
    } else {
        d_release(d);
        d->p = _str_null;
    }
    d->f = df::V_STR;
}

void readt(interp_ctx_t* c, gate::code<gate::tape_readt_view> plain, gate::code<gate::tape_readt_view> on_error) {
    descr_t* d = op_D(c, op_w(c, 1));
    string_target(d);
    finish(c, _P_readt(form(c, plain, on_error), &d->p), 2);
}

void writet(interp_ctx_t* c, gate::code<gate::tape_writet_view> plain, gate::code<gate::tape_writet_view> on_error) {
    sdata_t* s = op_S(c, op_w(c, 1));
    finish(c, _P_writet(form(c, plain, on_error), s), 2);
}

}  // namespace

H(_ab_readt_171) { readt(c, gate::TAPE_READT, gate::TAPE_READT_ERR); }
H(_a9_readtx_169) { readt(c, gate::TAPE_READTX, gate::TAPE_READTX_ERR); }
H(_ac_writet_172) { writet(c, gate::TAPE_WRITET, gate::TAPE_WRITET_ERR); }
H(_c775_writetx_373) { writet(c, gate::TAPE_WRITETX, gate::TAPE_WRITETX_ERR); }
H(_ad_rewind_173) { finish(c, _P_rewind(form(c, gate::TAPE_REWIND, gate::TAPE_REWIND_ERR)), 1); }
H(_7f_weof_127) { finish(c, _P_weof(form(c, gate::TAPE_WEOF, gate::TAPE_WEOF_ERR)), 1); }
