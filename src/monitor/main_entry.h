// The monitor's main entry and its process roles (main.cpp): the result codes of the main entry and
// the boot, the per-process set-up and the exit path.
#pragma once

namespace mon {

// Result codes of the main entry and the boot to the host start-up.
enum : int {
    RC_HALT = -1013,        // the monitor halted (normal end of a process and of the machine)
    RC_NO_PIB = -1014,
    RC_ABS_INVALID = -1016,
    RC_DISK_HEADER = -1018, // a disk header could not be read or is not valid (and no format asked)
    RC_POOL_TOO_SMALL = -1019, // the pool's tables leave fewer buffers than the machine runs on
    RC_QUEUE_SETUP = -1100,
};

// The monitor's main routine for the start-up record arg (called through mon_enter by teskmon).
int teskmon_sv(void* arg);
// Clears the first 1,000 bytes of gmpcb and points it at the own PIB of its line.
void mpinit();
// The per-process set-up; 0, or RC_QUEUE_SETUP.
int mpinit_sv();
// Leaves the monitor by the exit path with result (the global semaphore given back first).
[[noreturn]] void exit_path(int result);
// Releases the global semaphore (semaphore 0); false when semctl failed.
bool release_global();

}  // namespace mon
