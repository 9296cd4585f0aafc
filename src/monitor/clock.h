// Time (clock.cpp, glock.cpp's clock): the machine's date and time, the process's CPU time, the 50 ms
// sleep of a refused request, and the release label.
#pragma once
#include <cstdint>

namespace mon {

uint64_t now_ns();            // CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine
void get_time_mon();
void adj_time();
// The machine's date and time of day as get_time_mon gives them, read without touching the process's
// clock pair or the MCB, and without a call into the host's time-zone code once the process has its
// local offset (kept per process, looked up again at the next whole hour): cheap enough for a latch.
void machine_clock(uint32_t* day, uint32_t* ms);
void mcpu();
[[noreturn]] void sleep50_dispatch();
// The 50 ms sleep of a refused request (entry rqm): back to the caller when the process may go on,
// else into the dispatcher.
void sleep50();
const char* release_label();                         // the monitor's release label (clock.cpp)

}  // namespace mon
