// The dispatcher's door to the tape units: a detach that another process asked of this one (event
// reason 0x11). Kept apart from the units so that a program linking a stand-in of the monitor's
// doors does not pull the units in.
#include "monitor/tape/tape.h"

extern "C" void tape_detach_line(void) { tape::tp_detu(); }
