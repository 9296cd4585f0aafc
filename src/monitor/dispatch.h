// The dispatcher (dispatch.cpp): entering virtual code; halting, leaving the monitor and the end of a
// process that was asked to end are leave.h's, which the levels below the dispatcher call.
#pragma once
#include "monitor/leave.h"

namespace mon {

[[noreturn]] void govirt();

}  // namespace mon
