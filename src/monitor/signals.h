// Signals (signal.cpp): the interrupt codes the host's handler posts, the work a signal leaves for the
// dispatcher, and repeated break keys.
#pragma once
#include <cstdint>
#include "q4/signal_codes.h"

namespace mon {

// Interrupt codes from the host's signal handler: the one list both sides include.
using enum q4::sig_code;
// Work a signal leaves for the dispatcher (gmpcb.sig_deferred): nothing of it is safe inside a handler.
enum : uint32_t {
    SIGD_LOG_TERMINATE = 0x01,   // error-log event 3 (terminate request to a process without a line)
    SIGD_LOG_TRAP = 0x02,        // error-log event 5 with the saved context
    SIGD_DEBUGGER = 0x04,        // the system debugger after a fatal trap
    SIGD_DEBUGGER_BREAK = 0x08,  // the system debugger after a break key (its reason kept apart)
};
void sig_run_deferred();
// Posts interrupt code to the process (from sigmon, inside the signal handler); 0, or -2 for an
// unknown negative code.
int sigmon_sv(int code);
// The count of repeated break keys (gmpcb.brk_count, the first one's time in brk_time): true on the
// fifth within six seconds of the first, which starts the count again.
bool repeated_break();

}  // namespace mon
