// UNBUILT: entries of the monitor whose real code is not in the tree yet. Each stub fails the way its
// callers expect, so that the process runs without them; landing the real entry means deleting its
// stub here (and this file with the last one).
#include "monitor/gate.h"

extern "C" {

// The main entry: no machine can be run yet, the start-up reports a failed monitor.
int teskmon(void*) { return -1; }

// The signal door: the interrupt is dropped.
int sigmon(int, void*, int, int, int) { return 0; }

// No process of the machine is known.
int pgetpid(void*, int) { return -1; }

// Nothing to flush: no flusher is running.
void flushsystem(void) {}

// No tape is attached to a line.
void tape_detach_line(void) {}

}  // extern "C"
