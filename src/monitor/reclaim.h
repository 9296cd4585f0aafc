// Lines of processes that are gone (reclaim.cpp): telling them and taking them back.
#pragma once
#include <cstdint>
#include "q4/pib.h"
#include "monitor/reap.h"

namespace mon {

// Whether the process of a line that has a pid no longer runs, or its pid now names another process;
// or, for a line being taken back (pid word below 0), whether the taker was killed half-way.
bool line_process_gone(const PIB* p);
uint64_t process_start_ticks(int32_t pid);          // from /proc; 0 unknown
// Releases the locks left on a free line (pid 0), holding the line meanwhile; false when the line was
// not free (or is this process's own).
bool free_line_locks_release(int line);

}  // namespace mon
