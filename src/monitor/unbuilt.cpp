// Strong stubs of monitor entries whose owners are not built yet. Each fails the way its callers
// expect; building the real entry deletes its stub here.
#include "monitor/monitor.h"

namespace mon {

// The monitor-level BASIC value stack: until it exists a pushed value stays where the push takes it
// from (the PCB accumulator, gmpcb +0x20, PCB +0x7A8), which is where its callers read it back.
void pushn() {}
void pushc() {}
void pushp() {}

}  // namespace mon
