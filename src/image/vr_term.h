// The image's terminal routines (vr_term.cpp), one per row of the registration table: output with
// headings, footings and pages at the terminal's depth, the printer switch, cursor codes, line and
// field input with the DATA stack, IN, GET, the error line, the sleep and SYSTEM's terminal numbers.
// Operands exactly as the run time's terminal routines pass them (runtime/term.h).
#pragma once
#include <cstdint>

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

int r_print(const uint64_t* a, int count, int op);
int r_crt(const uint64_t* a, int count, int op);
int r_crtf(const uint64_t* a, int count, int op);
int r_printer(const uint64_t* a, int count, int op);
int r_print_on(const uint64_t* a, int count, int op);
int r_heading(const uint64_t* a, int count, int op);
int r_footing(const uint64_t* a, int count, int op);
int r_page(const uint64_t* a, int count, int op);
int r_prompt(const uint64_t* a, int count, int op);
int r_echo(const uint64_t* a, int count, int op);
int r_setting(const uint64_t* a, int count, int op);
int r_out(const uint64_t* a, int count, int op);
int r_at(const uint64_t* a, int count, int op);
int r_input(const uint64_t* a, int count, int op);
int r_in(const uint64_t* a, int count, int op);
int r_inputif(const uint64_t* a, int count, int op);
int r_inputerr(const uint64_t* a, int count, int op);
int r_get(const uint64_t* a, int count, int op);
int r_data(const uint64_t* a, int count, int op);
int r_sleep(const uint64_t* a, int count, int op);
int r_timeout(const uint64_t* a, int count, int op);
int r_system(const uint64_t* a, int count, int op);
// The terminal's switches: HUSH (and its SETTING form), AUX, SPOOLQ, INPUTPARITY, TA, INPUTCTRL,
// INPUTCLEAR, CLEARDATA, STUFFIB, FILLCHARS, PRINTCHAR, OUTX.
int r_hush(const uint64_t* a, int count, int op);
int r_aux(const uint64_t* a, int count, int op);
int r_spoolq(const uint64_t* a, int count, int op);
int r_inputparity(const uint64_t* a, int count, int op);
int r_type_ahead(const uint64_t* a, int count, int op);
int r_inputctrl(const uint64_t* a, int count, int op);
int r_inputclear(const uint64_t* a, int count, int op);
int r_cleardata(const uint64_t* a, int count, int op);
int r_stuffib(const uint64_t* a, int count, int op);
int r_fillchars(const uint64_t* a, int count, int op);
int r_printchar(const uint64_t* a, int count, int op);
int r_outx(const uint64_t* a, int count, int op);
// WAKEUP and SEND (vr_send.cpp).
int r_wakeup(const uint64_t* a, int count, int op);
int r_send(const uint64_t* a, int count, int op);

}  // namespace vr
