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

}  // namespace mon
