// WAKEUP and SEND: the statements through which a program reaches another process of the machine by
// its line number, on the monitor's queues. WAKEUP gives the line's process leave to run and wakes
// it; SEND writes a text to a line's terminal, the program's own or, from one of the machine's
// control paths, any other (a user's program cannot write onto another user's terminal). Both answer
// 0, or -1 for the ELSE clause (no such line or process, not allowed, the terminal gone or full).
#include <cstdint>
#include "image/routines/common.h"
#include "image/routines/term.h"
#include "monitor/queue/queue.h"

namespace vr {

namespace {
constexpr char kLineEnd[] = "\r\n";
constexpr int kElse = -1;
}  // namespace

// WAKEUP: the line number.
int r_wakeup(gate::wakeup_view v, int, int) { return q4q_wake_line(v.n()) == 0 ? 0 : kElse; }

// SEND: the line (below 0 the own one), &text, a flag (nonzero: the text ends with a new line),
// &error word (left 0: nothing here ends the program).
int r_send(gate::send_view v, int, int) {
    const int line = v.line();
    const text t = text_of(v.text());
    if (t.n > size_t(INT32_MAX)) return kElse;
    if (q4q_send_line(line, t.p, int(t.n)) != 0) return kElse;
    if (v.flag() != 0 && q4q_send_line(line, kLineEnd, int(sizeof kLineEnd - 1)) != 0) return kElse;
    return 0;
}

}  // namespace vr
