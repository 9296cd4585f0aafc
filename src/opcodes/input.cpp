// INPUT in its six forms with and without a status, INPUTIF, INPUTNULL, IN, DATA, TIMEOUT, WAKEUP,
// SEND and RQM, and the input settings that reach the run time by number (CLEARDATA, INPUTCLEAR,
// INPUTPARITY, INPUTCTRL). A status form uses its plain code word once after INPUTIF (and clears the flag); a
// target is made a string before the read, a file, select list or Python object in it released
// first, so nothing it held is lost behind the text read.
#include "monitor/gate/gate_codes.h"
#include "interp/handler.h"
#include "runtime/ext.h"
#include "runtime/term.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

// One read through the routine of the form's operand list: a plain form with no length or with one,
// a status form adds the wait.
int read(gate::code<gate::input_view> code, sdata_t** t, int) { return _P_input(code, t); }
int read(gate::code<gate::input_l_view> code, sdata_t** t, int len) { return _P_input_l(code, t, len); }
int read(gate::code<gate::input_x_view> code, sdata_t** t, int, int wait) { return _P_input_x(code, t, wait); }
int read(gate::code<gate::input_l_x_view> code, sdata_t** t, int len, int wait) {
    return _P_input_l_x(code, t, len, wait);
}

// Status forms: x D I (no length) or x D I I (length); the extra integer, the wait, comes last.
template <auto Plain, auto Status, bool Length>
void input_status(interp_ctx_t* c) {
    descr_t* d = op_D(c, op_w(c, 1));
    const int len = Length ? int(op_I(c, op_w(c, 2))) : 0;
    const int extra = int(op_I(c, op_w(c, Length ? 3 : 2)));
    sdata_t** t = st_str_target(d);
    int ok;
    if (c->inputif) {
        c->inputif = 0;
        ok = read(Plain, t, len);
    } else {
        ok = read(Status, t, len, extra);
    }
    st_itemp(c, op_w(c, 0), ok);
    pc_step(c, Length ? 4 : 3);
}

template <auto Plain, bool Length>
void input_plain(interp_ctx_t* c) {
    descr_t* d = op_D(c, op_w(c, 0));
    const int len = Length ? int(op_I(c, op_w(c, 1))) : 0;
    read(Plain, st_str_target(d), len);
    pc_step(c, Length ? 2 : 1);
}

void in_stmt(interp_ctx_t* c, descr_t* d, int limit) {
    st_int(d, 0);
    (void)_P_in(&d->i, limit);
}

}  // namespace

H(_49_input_73) { input_status<gate::INPUT, gate::INPUT_X, false>(c); }
H(_49_input_1140) { input_plain<gate::INPUT, false>(c); }
H(_86_input_n_134) { input_status<gate::INPUT_N, gate::INPUT_N_X, false>(c); }
H(_86_input_n_1280) { input_plain<gate::INPUT_N, false>(c); }
H(_96_input_l_150) { input_status<gate::INPUT_L, gate::INPUT_L_X, true>(c); }
H(_96_input_l_1313) { input_plain<gate::INPUT_L, true>(c); }
H(_97_input_ln_151) { input_status<gate::INPUT_LN, gate::INPUT_LN_X, true>(c); }
H(_97_input_ln_1314) { input_plain<gate::INPUT_LN, true>(c); }
H(_c745_input_l__325) { input_status<gate::INPUT_L_, gate::INPUT_L__X, true>(c); }
H(_c745_input_l__1356) { input_plain<gate::INPUT_L_, true>(c); }
H(_c2_input_ln__194) { input_status<gate::INPUT_LN_, gate::INPUT_LN__X, true>(c); }
H(_c2_input_ln__1333) { input_plain<gate::INPUT_LN_, true>(c); }

H(_c771_inputif_369) {
    c->inputif = 1;
    (void)_P_inputif();
    pc_step(c, 0);
}

H(_46_inputnull_70) {
    c->inputnull = _P_inputnull_(op_S(c, op_w(c, 0))) & 0xFF;
    pc_step(c, 1);
}

H(_b9_in_185) {
    descr_t* d = op_D(c, op_w(c, 1));
    const int limit = int(op_I(c, op_w(c, 2)));
    st_int(d, 0);
    st_itemp(c, op_w(c, 0), _P_in(&d->i, limit));
    pc_step(c, 3);
}
H(_b9_in_1329) {
    in_stmt(c, op_D(c, op_w(c, 0)), -1);
    pc_step(c, 1);
}

H(_8c_data_140) {
    _P_stk_data(op_S(c, op_w(c, 0)));
    pc_step(c, 1);
}
H(_c7d1_timeout_465) {
    _P_timeout(int(op_I(c, op_w(c, 0))));
    pc_step(c, 1);
}
H(_c741_wakeup_321) {
    const int n = int(op_I(c, op_w(c, 1)));
    st_I(c, op_w(c, 0), _P_wakeup(n));
    pc_step(c, 2);
}
H(_c72b_send_299) {
    const int a = int(op_I(c, op_w(c, 1)));
    sdata_t* s = op_S(c, op_w(c, 2));
    const int b = int(op_I(c, op_w(c, 3)));
    st_I(c, op_w(c, 0), _P_send_(a, s, b));
    pc_step(c, 4);
}
H(_5e_rqm_94) {
    _P_sleep(op_S(c, op_w(c, 0)));
    pc_step(c, 1);
}

H(_c747_cleardata_327) {
    (void)_P_ext_(1, ext::CLEARDATA);
    pc_step(c, 0);
}
H(_c73a_inputclear_314) {
    (void)_P_ext_(1, ext::INPUTCLEAR);
    pc_step(c, 0);
}
// The whole 64-bit value goes on; INPUTCTRL's success is dropped.
H(_c748_inputparity_328) {
    (void)_P_ext_(2, ext::INPUTPARITY, op_I(c, op_w(c, 0)));
    pc_step(c, 1);
}
H(_c75a_inputctrl_346) {
    (void)_P_ext_(2, ext::INPUTCTRL, op_I(c, op_w(c, 0)));
    pc_step(c, 1);
}
