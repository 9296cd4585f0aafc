// The symbolic debugger's terminal (routines/debugterm.cpp): its output and its line input, apart from the
// program's own PRINT and INPUT so that neither pages, headings nor the DATA stack touch them.
#pragma once
#include <cstdint>
#include "monitor/gate/gate_codes.h"

namespace vr {

// (&text): the bytes to the terminal as they are.
int r_debug_out(gate::debug_out_view v, int count, int op);
// (prompt character, &line): shows the prompt and reads a line, echoed, backspace erasing; the line
// is stored with the key that ended it (carriage return, line feed or Ctrl-N) as its last byte.
// The answer is the line's length without that key, or -1 when the terminal is gone.
int r_debug_read(gate::debug_read_view v, int count, int op);

}  // namespace vr
