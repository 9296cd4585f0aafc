// The terminal seam on the monitor's queues: inside a process of a machine the terminal routines
// write and read through the process's terminal queue (stacked input and keyboard translation
// included). The registration installs these operations; a program that never registers the image
// keeps the seam's default on descriptors 0 and 1.
#include <climits>
#include "image/term_dev.h"
#include "image/routines/term.h"
#include "monitor/queue/queue.h"
#include "runtime/level.h"

namespace {

// Answers of q4q_term_read besides a character.
constexpr int kTimedOut = -13, kInterrupted = -18, kNothing = -19;

int queue_write(const char* p, size_t n) {
    while (n) {
        const int part = n > size_t(INT_MAX) ? INT_MAX : int(n);
        if (q4q_term_write(p, part) != 0) return -1;
        p += part;
        n -= size_t(part);
    }
    return 0;
}

int queue_read(unsigned char* c, int wait_ms) {
    for (;;) {
        const int r = q4q_term_read_ms(wait_ms);
        if (r >= 0) {
            *c = (unsigned char)r;
            return 1;
        }
        if (r == kTimedOut || r == kNothing) return 0;
        // A break ends the wait so that the run time serves it and asks again; another signal
        // only interrupted the sleep.
        if (r == kInterrupted && !__break) continue;
        return -1;
    }
}

int queue_ready() { return q4q_term_count() > 0 ? 1 : 0; }

}  // namespace

void vr::term_dev_on_queues() { term_dev = term_dev_ops{queue_write, queue_read, queue_ready}; }
