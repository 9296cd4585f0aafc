// System control (sysctl.cpp): whether a line's process lives, killing the machine's processes,
// the shutdown, the requests to the machine's signaler. A public header: the system debugger sends
// its requests through it.
#pragma once
#include "monitor/signaler.h"

extern "C" {
// Signal 0 tests, other signals are sent through the signaler; the signaler itself takes only
// signal 15 (the shutdown). 0 or -1.
int pkill(int sig, int pid);
}

namespace mon {

int test_pib(int line1);                             // 0 the process of line line1 - 1 is alive
int test_pid(int pid);                               // 0 the pid is alive
void killall(int sig);                               // every process of the machine (but this one)
void flush_system();                                 // write everything back, end the processes
void qckdown();                                      // the shutdown request
[[noreturn]] void power_down();

}  // namespace mon
