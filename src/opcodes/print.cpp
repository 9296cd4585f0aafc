// Printing and output control: PRINT and CRT with and without a line end, PROMPT, HEADING, FOOTING,
// PAGE, PRINTER, PRINT ON, BREAK, ECHO, OUT, CAPTURING, CASING, crtf, the cursor function @(col, row),
// the CAPTURING var and RETURNING var markers, and the terminal and spooler statements that reach the
// run time by number (HUSH, AUX, SPOOLQ, PRINTCHAR, OUTX, SPOOLER, CHAP, TA, STUFFIB, FILLCHARS). Each
// handler fetches its operand, calls the run time's routine (which consumes a TMP string) and moves
// on; none examines the value it passes.
#include "interp/handler.h"
#include "runtime/compare.h"
#include "runtime/ext.h"
#include "runtime/term.h"

#define H(name) extern "C" void name(interp_ctx_t* c)

namespace {

template <char L>
void text_stmt(interp_ctx_t* c, void (*routine)(sdata_t*)) {
    routine(str_by<L>(c, op_w(c, 0)));
    pc_step(c, 1);
}

void int_stmt(interp_ctx_t* c, void (*routine)(int)) {
    routine(int(op_I(c, op_w(c, 0))));
    pc_step(c, 1);
}

// @(col, row): both operands passed unchanged; their meaning lies in _P_at2_.
template <char Col>
int64_t cursor_operand(interp_ctx_t* c, uint32_t w) {
    if constexpr (Col == 'c') return op_c(w);
    else if constexpr (Col == 't') return rd_int(op_d(c, w));
    else return op_I(c, w);
}

template <char Res, char Arg>
void cursor(interp_ctx_t* c) {
    const int col = int(cursor_operand<Arg>(c, op_w(c, 1)));
    const int row = int(cursor_operand<Arg>(c, op_w(c, 2)));
    sdata_t* s = _P_at2_(col, row);
    if constexpr (Res == 'z') c->stemps[op_w(c, 0)] = s;
    else st_S(c, op_w(c, 0), s);
    pc_step(c, 3);
}

// A statement of the extended dispatcher with one integer: the whole 64-bit value goes on, and the
// routine's answer (TA's success) is dropped.
void ext_int_stmt(interp_ctx_t* c, int fn) {
    (void)_P_ext_(2, fn, op_I(c, op_w(c, 0)));
    pc_step(c, 1);
}

// A statement of the extended dispatcher with one string, which the dispatcher consumes.
void ext_text_stmt(interp_ctx_t* c, int fn) {
    (void)_P_ext_(2, fn, op_S(c, op_w(c, 0)));
    pc_step(c, 1);
}

}  // namespace

H(_50_printcrlf_80) { text_stmt<'s'>(c, _P_print); }
H(_50_printcrlf_1157) { text_stmt<'S'>(c, _P_print); }
H(_5a_printcat_90) { text_stmt<'s'>(c, _P_print_n); }
H(_5a_printcat_1174) { text_stmt<'S'>(c, _P_print_n); }
H(_5d_crtcrlf_93) { text_stmt<'s'>(c, _P_crt); }
H(_5d_crtcrlf_1176) { text_stmt<'S'>(c, _P_crt); }
H(_54_crtcat_84) { text_stmt<'s'>(c, _P_crt_n); }
H(_54_crtcat_1161) { text_stmt<'S'>(c, _P_crt_n); }
H(_27_prompt_39) { text_stmt<'s'>(c, _P_prompt); }
H(_27_prompt_1049) { text_stmt<'S'>(c, _P_prompt); }
H(_48_heading_72) { text_stmt<'s'>(c, _P_heading); }
H(_48_heading_1139) { text_stmt<'S'>(c, _P_heading); }
H(_8d_footing_141) { text_stmt<'S'>(c, _P_footing); }

H(_70_page_112) {
    _P_page();
    pc_step(c, 0);
}
H(_a3_page_exp_163) { int_stmt(c, _P_page_n); }
H(_42_printer_66) { int_stmt(c, _P_printer); }
H(_5c_print_on_92) {
    _P_print_on(int(op_i(c, op_w(c, 0))));
    pc_step(c, 1);
}
H(_5c_print_on_1175) { int_stmt(c, _P_print_on); }
H(_8f_break_143) { int_stmt(c, _P_break); }
H(_90_echo_144) { int_stmt(c, _P_echo); }
H(_ba_out_186) { int_stmt(c, _P_out); }
H(_c4_capturing_196) { int_stmt(c, _P_capturing); }
H(_c700_casing_256) { int_stmt(c, _P_casing); }
H(_c75d_crtf_349) {
    _P_crtf();
    pc_step(c, 0);
}

H(_79_cursor_121) { cursor<'z', 'c'>(c); }
H(_79_cursor_1232) { cursor<'z', 't'>(c); }
H(_79_cursor_1233) { cursor<'S', 't'>(c); }
H(_79_cursor_1234) { cursor<'S', 'I'>(c); }

// The next extended EXECUTE takes these pointers and clears them.
H(_c772_capturing_370) {
    c->capturing = op_D(c, op_w(c, 0));
    pc_step(c, 1);
}
H(_c773_returning_371) {
    c->returning = op_D(c, op_w(c, 0));
    pc_step(c, 1);
}

H(_c73c_hush_316) { ext_int_stmt(c, ext::HUSH); }
H(_c729_aux_297) { ext_int_stmt(c, ext::AUX); }
H(_c72a_spoolq_298) { ext_int_stmt(c, ext::SPOOLQ); }
H(_c749_printchar_329) { ext_text_stmt(c, ext::PRINTCHAR); }
H(_c74b_outx_331) { ext_int_stmt(c, ext::OUTX); }
H(_c755_chap_341) { ext_int_stmt(c, ext::CHAP); }
H(_c759_ta_345) { ext_int_stmt(c, ext::TA); }
H(_c75b_stuffib_347) { ext_text_stmt(c, ext::STUFFIB); }
H(_c75c_fillchars_348) { ext_text_stmt(c, ext::FILLCHARS); }

// SPOOLER(a, b): both strings fetched in word order and consumed; the answer stored as an integer.
H(_c74d_spooler_333) {
    sdata_t* a = op_S(c, op_w(c, 1));
    sdata_t* b = op_S(c, op_w(c, 2));
    st_I(c, op_w(c, 0), _P_ext_(3, ext::SPOOLER, a, b));
    pc_step(c, 3);
}
