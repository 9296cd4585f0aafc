// The dispatcher (dispatch.cpp): entering virtual code, halting, leaving the monitor, and the end of a
// process that was asked to end.
#pragma once

namespace mon {

[[noreturn]] void govirt();
[[noreturn]] void halt(int code);
[[noreturn]] void retunix(int result, int code);
// Whether the process was asked to end: a SIGTERM (the machine's kill) noted by the signal door, or
// its client gone (mon_up.client_gone). A wait that can last calls end_if_asked in its loop, which
// then ends the process as the dispatcher does (its locks, queues and line given back, the log-off
// run) instead of waiting on for something that may never come.
bool end_asked();
void end_if_asked();

}  // namespace mon
