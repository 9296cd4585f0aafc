// The one seam through which the image's terminal routines reach the process's terminal: bytes out,
// one byte in with a wait, and a test for type-ahead. Until the monitor's queues and device vectors
// carry a process's terminal, the default works on descriptors 0 and 1; the monitor's device replaces
// the operations at start-up. A test may put its own in.
#pragma once
#include <cstddef>

extern "C" {

struct term_dev_ops {
    // Writes n bytes; 0, or -1 when the terminal is gone.
    int (*write)(const char* p, size_t n);
    // One byte into *c: 1; 0 when wait_ms (>= 0) passed without one; -1 when the terminal is gone
    // (end of input, a hang-up). wait_ms < 0 waits for ever.
    int (*read)(unsigned char* c, int wait_ms);
    // 1 when a byte is waiting, else 0.
    int (*ready)(void);
};
extern term_dev_ops term_dev;

// The printer's sink while PRINTER ON is in force: appends to the process's hold file in the
// machine's temporary folder ("q4hold.<pid>"); 0 or -1.
int term_printer_write(const char* p, size_t n);

// The terminal's type and size as the routines use them; the type is validated (letters, digits,
// '-', '_'); an invalid or empty type keeps the previous one. width or depth 0 keeps the previous.
void term_setup(const char* type, int width, int depth);
// Forgets the terminal's pages, heading, footing, prompt and DATA stack (a new session).
void term_reset(void);

}  // extern "C"
