// EDITIN, INPUTERR and EDITTRAP: a variable's value edited in place on the screen through the field
// input of the run time (_P_input_at_), with an optional conversion, exit keys and the resume point
// that EDITTRAP records. An exit key before any EDITTRAP goes on at the next instruction: there is no
// resume point to go to.
#include "monitor/gate/gate_codes.h"
#include "interp/handler.h"
#include "runtime/term.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

constexpr int EDITIN_WORDS = 7;
// EDITTRAP's resume point: past itself and the two-word instruction after it.
constexpr int TRAP_SKIP_WORDS = 3;

bool unassigned(const descr_t* d) { return (d->f & ~df::NCOM) == 0; }

// The variable made a string in place: its own VAR block (a constant stays), hint 0, flags 0x404.
void make_string(descr_t* v) {
    if (!(v->f & (df::STR | df::SEL))) {
        sdata_t* s = _str_null;
        if (!unassigned(v)) {
            s = _s1_(v);
            if (s->f != sd::TMP) s = _copy_sdata(s);
        }
        d_release(v);
        v->p = s;
    }
    if (!(v->p->f & sd::STATIC)) {
        v->p->f |= sd::VAR;
        v->p->r = 0;
    }
    v->f = df::V_STR;
}

// to = from, to holding its own copy of the string; to's old contents released fully.
void assign(descr_t* to, descr_t* from) {
    d_release(to);
    *to = *from;
    to->p = _copy_sdata(from->p);
    if (!(to->p->f & sd::STATIC)) to->p->f = sd::VAR;
}

// The exit-key string of a descriptor operand: empty when unassigned. *tmp is set when the handler
// must free it afterwards.
sdata_t* keys_of(descr_t* d, bool* tmp) {
    *tmp = false;
    if (unassigned(d)) return _str_null;
    sdata_t* s = rd_str(d);
    *tmp = s->f == sd::TMP && !((d->f & df::STR) && d->p == s);
    return s;
}

int64_t switch_of(descr_t* d) { return unassigned(d) ? 0 : rd_int(d); }

// Keys, Switch: 'D' a descriptor operand, 'o' absent, 'c' an ignored immediate.
template <gate::code<gate::input_l_view> Code, char Keys, char Switch>
void editin(interp_ctx_t* c) {
    descr_t* v = op_D(c, op_w(c, 0));
    const int len = int(op_I(c, op_w(c, 1)));
    sdata_t* conv = op_S(c, op_w(c, 2));
    sdata_t* pos = op_S(c, op_w(c, 3));
    descr_t* w = op_D(c, op_w(c, 4));
    sdata_t* keys = nullptr;
    bool keys_tmp = false;
    int64_t on = 0;
    if constexpr (Keys == 'D') keys = keys_of(op_D(c, op_w(c, 5)), &keys_tmp);
    else if constexpr (Keys == 'o') (void)op_o(c, op_w(c, 5));
    if constexpr (Switch == 'D') on = switch_of(op_D(c, op_w(c, 6)));
    else if constexpr (Switch == 'o') (void)op_o(c, op_w(c, 6));
    make_string(v);
    if (w != v) assign(w, v);
    const int r = _P_input_at_(Code, pos, &w->p, len, conv, keys, int(on), c->inputnull & 0xFF);
    if (keys_tmp) str_free(&keys);
    st_itemp(c, 0, r);
    if (w != v) assign(v, w);
    if (Keys != 'c' && (Keys == 'D' || Switch == 'D') && r != 0 && c->edittrap_pc) {
        c->pc = c->edittrap_pc;
        return;
    }
    pc_step(c, EDITIN_WORDS);
}

}  // namespace

H(_44_editin_68) { editin<gate::INPUT_LN, 'c', 'c'>(c); }
H(_44_editin_1133) { editin<gate::INPUT_LN, 'D', 'D'>(c); }
H(_c743_editin_l__323) { editin<gate::INPUT_LN_, 'o', 'o'>(c); }
H(_c743_editin_l__1350) { editin<gate::INPUT_LN_, 'D', 'D'>(c); }
H(_c743_editin_l__1351) { editin<gate::INPUT_LN_, 'o', 'D'>(c); }
H(_c743_editin_l__1352) { editin<gate::INPUT_LN_, 'D', 'o'>(c); }
H(_c744_editin_ln__324) { editin<gate::INPUT_LN_, 'o', 'o'>(c); }
H(_c744_editin_ln__1353) { editin<gate::INPUT_LN_, 'D', 'D'>(c); }
H(_c744_editin_ln__1354) { editin<gate::INPUT_LN_, 'o', 'D'>(c); }
H(_c744_editin_ln__1355) { editin<gate::INPUT_LN_, 'D', 'o'>(c); }

H(_58_edit_error_88) {
    _P_inputerr(op_S(c, op_w(c, 0)));
    pc_step(c, 1);
}

H(_7e_edittrap_126) {
    c->edittrap_pc = c->pc + TRAP_SKIP_WORDS;
    pc_step(c, 0);
}
