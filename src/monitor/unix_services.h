// Unix services (unix.cpp): clocks, sleeps, kill and the semaphore templates, each keeping errno of a
// failed call.
#pragma once
#include <cstdint>

namespace mon {

// Each keeps errno of a failed call in gmpcb.work[6..7].
void set_errno_word(int e);
int mclock();                        // process CPU time in milliseconds
int mtime();                         // reads the host clock into the clock pair; 0 or errno
uint32_t mutime();                   // seconds since the epoch
int musleep(uint32_t us);            // 0 slept, 1 failed (interrupted)
int mkill(int32_t pid, int sig);     // 0, or errno
void sem_template(int which, int semno);  // the semaphore-operation templates at gmpcb.semops
int sem_op(int which);                    // semop on one template; 0 or -1

}  // namespace mon
