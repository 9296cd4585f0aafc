// The process's monitor control block and the monitor's table of upward calls: data only, in a file
// of their own, so that a library that only reads them (the image's routines, the host) does not
// draw the dispatch tables and the gate into its tests.
#include "monitor/upcalls.h"
#include "q4/mpcb.h"

extern "C" {
alignas(4096) mpcb gmpcb;
mon_upcalls mon_up;
}
