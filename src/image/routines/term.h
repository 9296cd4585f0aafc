// The image's terminal routines (routines/term.cpp), one per row of the registration table: output with
// headings, footings and pages at the terminal's depth, the printer switch, cursor codes, line and
// field input with the DATA stack, IN, GET, the error line, the sleep and SYSTEM's terminal numbers.
// Operands exactly as the run time's terminal routines pass them (runtime/term.h).
#pragma once
#include <cstdint>
#include "monitor/gate/gate_codes.h"

namespace vr {

// Reads a terminal type's definition item ("<type>": width, depth) from the machine's terminal
// definitions: 0 with both filled, or -1. The routines call it through term_definition, which the
// registration fills; while it is null they keep the sizes they have (80 by 24 at first).
int read_term_definition(const char* type, int* width, int* depth);
extern int (*term_definition)(const char* type, int* width, int* depth);

// A program's terminal output (PRINT, CRT, pages, the run time's messages): into the innermost
// EXECUTE ... CAPTURING in force (a client's command is one), else to the terminal seam. A process
// without a terminal and no capture loses it there.
void term_text(const char* p, size_t n);

// Puts the terminal seam on the monitor's queues (the process's terminal queue); the registration
// does it for every process of the product.
void term_dev_on_queues();

int r_print(gate::print_view v, int count, int op);
int r_crt(gate::crt_view v, int count, int op);
int r_crtf(gate::crtf_view v, int count, int op);
int r_printer(gate::printer_view v, int count, int op);
int r_print_on(gate::print_on_view v, int count, int op);
int r_heading(gate::heading_view v, int count, int op);
int r_footing(gate::footing_view v, int count, int op);
int r_page(gate::page_view v, int count, int op);
int r_page_n(gate::page_n_view v, int count, int op);
int r_prompt(gate::prompt_view v, int count, int op);
int r_echo(gate::echo_view v, int count, int op);
int r_setting(gate::break_set_view v, int count, int op);
int r_out(gate::out_view v, int count, int op);
// @(col, row), @(n) and the three-number form.
int r_at_monitor(gate::at_monitor_view v, int count, int op);
int r_at1(gate::at1_view v, int count, int op);
int r_at3(gate::at3_view v, int count, int op);
// INPUT by its operand list: the target; with the length; with the length and the wait; with the wait.
int r_input(gate::input_view v, int count, int op);
int r_input_l(gate::input_l_view v, int count, int op);
int r_input_l_x(gate::input_l_x_view v, int count, int op);
int r_input_x(gate::input_x_view v, int count, int op);
int r_in(gate::in_view v, int count, int op);
int r_inputif(gate::inputif_view v, int count, int op);
int r_inputerr(gate::inputerr_view v, int count, int op);
int r_get(gate::get_view v, int count, int op);
int r_data(gate::data_view v, int count, int op);
int r_sleep(gate::sleep_view v, int count, int op);
int r_timeout(gate::timeout_view v, int count, int op);
int r_system(gate::system_view v, int count, int op);
// The terminal's switches: HUSH (and its SETTING form), AUX, SPOOLQ, INPUTPARITY, TA, INPUTCTRL,
// INPUTCLEAR, CLEARDATA, STUFFIB, FILLCHARS, PRINTCHAR, OUTX.
int r_hush(gate::hush_view v, int count, int op);
int r_hush_status(gate::hush_status_view v, int count, int op);
int r_aux(gate::aux_view v, int count, int op);
int r_spoolq(gate::spoolq_view v, int count, int op);
int r_inputparity(gate::inputparity_view v, int count, int op);
int r_type_ahead(gate::ta_view v, int count, int op);
int r_inputctrl(gate::inputctrl_view v, int count, int op);
int r_inputclear(gate::inputclear_view v, int count, int op);
int r_cleardata(gate::cleardata_view v, int count, int op);
int r_stuffib(gate::stuffib_view v, int count, int op);
int r_fillchars(gate::fillchars_view v, int count, int op);
int r_printchar(gate::printchar_view v, int count, int op);
int r_outx(gate::outx_view v, int count, int op);
// WAKEUP and SEND (routines/send.cpp).
int r_wakeup(gate::wakeup_view v, int count, int op);
int r_send(gate::send_view v, int count, int op);

}  // namespace vr
