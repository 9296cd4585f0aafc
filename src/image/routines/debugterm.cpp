// The symbolic debugger's terminal: output straight to the terminal seam and a line input that keeps
// the key that ended the line, which the debugger's commands tell apart (Enter shows nothing, line
// feed steps, Ctrl-N steps over). A terminal that is gone answers -1 at once, so a process without
// one (a client's slave) never waits in the debugger. A process whose input is no terminal (a pipe
// or a file: a script of debugger commands) reads its lines from that input, whose end is a terminal
// gone: its queue has no terminal paired with it, and a wait on the queue alone would never end.
#include "image/routines/debugterm.h"

#include <cerrno>
#include <unistd.h>
#include "image/term_dev.h"
#include "image/routines/common.h"
#include "monitor/queue/queue.h"
#include "q4/mpcb.h"
#include "q4/qcb.h"
#include "runtime/level.h"

namespace vr {

namespace {

constexpr unsigned char kCR = 13, kLF = 10, kCtrlN = 14, kBS = 8, kDEL = 127;
constexpr int kLineMax = 200;   // longer input is neither stored nor echoed
constexpr int kGone = -1;

bool ends_line(unsigned char c) { return c == kCR || c == kLF || c == kCtrlN; }

// One key of the line: from the terminal seam, or from the process's own input where no terminal
// is paired with its queue and nothing waits in the queue. 1, or -1 when the input is gone (a break
// during the read answers -1 too, and the debugger serves it and asks again).
int next_key(unsigned char* c) {
    const QCB* q = qcb_own();
    const int fd = gmpcb.ftty[0];
    if (!q || q->partner || fd < 0 || isatty(fd) || q4q_term_count() > 0) return term_dev.read(c, -1);
    for (;;) {
        const ssize_t n = read(fd, c, 1);
        if (n == 1) return 1;
        if (n < 0 && errno == EINTR && !__break) continue;
        return -1;
    }
}

}  // namespace

int r_debug_out(gate::debug_out_view v, int, int) {
    const text t = text_of(v.text());
    if (t.n) term_dev.write(reinterpret_cast<const char*>(t.p), t.n);
    return 0;
}

int r_debug_read(gate::debug_read_view v, int, int) {
    const char prompt = char(v.prompt() & 0xFF);
    if (prompt) term_dev.write(&prompt, 1);
    unsigned char buf[kLineMax + 1];
    int n = 0;
    for (;;) {
        unsigned char c;
        if (next_key(&c) <= 0) {
            store_text(v.line(), buf, 0);
            return kGone;
        }
        if (ends_line(c)) {
            buf[n] = c;
            store_text(v.line(), buf, size_t(n) + 1);
            return n;
        }
        if (c == kBS || c == kDEL) {
            if (n > 0) {
                --n;
                term_dev.write("\b \b", 3);
            }
            continue;
        }
        if (c < 0x20 || n >= kLineMax) continue;
        buf[n++] = c;
        term_dev.write(reinterpret_cast<const char*>(&c), 1);
    }
}

}  // namespace vr
