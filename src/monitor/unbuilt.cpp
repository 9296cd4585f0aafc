// UNBUILT: entries of the monitor whose real code is not in the tree yet. Each stub fails the way its
// callers expect, so that the process runs without them; landing the real entry means deleting its
// stub here (and this file with the last one).
#include "monitor/gate.h"

extern "C" {

// No tape is attached to a line.
void tape_detach_line(void) {}

}  // extern "C"

