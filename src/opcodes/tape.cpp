// The tape statements READT and READTX, WRITET and WRITETX, REWIND and WEOF: each chooses the gate
// code of its form from the pending ON ERROR marker, calls its run-time routine, consumes the marker
// and stores the success flag in its integer temporary.
#include "monitor/gate_codes.h"
#include "interp/handler.h"
#include "runtime/system.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// The code of the form, and the ON ERROR marker consumed: it applies to one tape statement.
uint32_t form(interp_ctx_t* c, uint32_t plain, uint32_t on_error) { return c->onerror ? on_error : plain; }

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

template <uint32_t Plain, uint32_t OnError>
void readt(interp_ctx_t* c) {
    descr_t* d = op_D(c, op_w(c, 1));
    string_target(d);
    const uint32_t code = form(c, Plain, OnError);
    finish(c, _P_readt(code, &d->p), 2);
}

template <uint32_t Plain, uint32_t OnError>
void writet(interp_ctx_t* c) {
    sdata_t* s = op_S(c, op_w(c, 1));
    const uint32_t code = form(c, Plain, OnError);
    finish(c, _P_writet(code, s), 2);
}

}  // namespace

H(_ab_readt_171) { readt<gate::TAPE_READT, gate::TAPE_READT_ERR>(c); }
H(_a9_readtx_169) { readt<gate::TAPE_READTX, gate::TAPE_READTX_ERR>(c); }
H(_ac_writet_172) { writet<gate::TAPE_WRITET, gate::TAPE_WRITET_ERR>(c); }
H(_c775_writetx_373) { writet<gate::TAPE_WRITETX, gate::TAPE_WRITETX_ERR>(c); }
H(_ad_rewind_173) { finish(c, _P_rewind(form(c, gate::TAPE_REWIND, gate::TAPE_REWIND_ERR)), 1); }
H(_7f_weof_127) { finish(c, _P_weof(form(c, gate::TAPE_WEOF, gate::TAPE_WEOF_ERR)), 1); }
