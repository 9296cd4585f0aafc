// Stand-in for the monitor's entries that the host calls and that the monitor does not build yet
// (teskmon, sigmon, pgetpid, and the flusher and signaler requests). A suite links it before the
// monitor's library, so the linker takes these and never the monitor's own stubs. The stand-in
// teskmon does the least the monitor does for a starting process: it records the start-up record it
// was given, builds a PIB table in the frame memory when the machine has none, writes the process's
// pid into its PIB (the booting line 0 stands in as the machine's signaler), opens the connection
// gate again, then calls the test's hook (if any) and returns its result (default: a normal halt,
// -1013 with halt code 11).
#pragma once
#include "q4/pinfo.h"
#include "monitor/gate/gate.h"

extern "C" {
extern pinfo_t fake_teskmon_record;     // copy of the record at entry
extern int fake_teskmon_calls;
extern int (*fake_teskmon_hook)(pinfo_t* p);
// Called while the process still holds the connection gate, before the stand-in opens it.
extern void (*fake_teskmon_gate_hook)(pinfo_t* p);

extern volatile int fake_sigmon_code;   // last code posted (0x7fffffff: none)
extern volatile int fake_sigmon_calls;
extern volatile int fake_sigmon_w1, fake_sigmon_w2;
extern void* volatile fake_sigmon_regs;
}
