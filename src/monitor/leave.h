// Halting, leaving the monitor and the end of a process that was asked to end (dispatch.cpp): what
// the levels below the dispatcher (the disks, the pool, the registers, the aborts) call to stop.
#pragma once

namespace mon {

// The halt code of a process whose own control block found no buffer in the pool (every buffer held
// a frame no write-back pass could write: the disk full or failing); a log-on refused so says why.
constexpr int kHaltNoControlBlock = 21;

[[noreturn]] void halt(int code);
[[noreturn]] void retunix(int result, int code);
// The halt code with which the process last left the monitor, 0 when it left otherwise. It outlives
// the exit (the process's control block does not: the machine's memory goes with it), so that a host
// program refused at its start can tell why.
int last_halt_code();
// Whether the process was asked to end: a SIGTERM (the machine's kill) noted by the signal door, or
// its client gone (mon_up.client_gone). A wait that can last calls end_if_asked in its loop, which
// then ends the process as the dispatcher does (its locks, queues and line given back, the log-off
// run) instead of waiting on for something that may never come.
bool end_asked();
void end_if_asked();

}  // namespace mon
