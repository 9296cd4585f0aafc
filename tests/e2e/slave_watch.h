// Watching a client's slave from an end-to-end suite: whether and when its process ended, and
// whether it still holds a line of its machine (read from the machine's own segments, attached at
// the machine's addresses as its processes see them).
#pragma once
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/machine/booted_machine.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

namespace q4test {

inline double seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Whether process pid has ended (gone, or a zombie its parent has not collected yet).
inline bool ended(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Seconds until pid ended, or a negative number when it was still there after limit seconds.
inline double time_to_end(pid_t pid, double limit) {
    const double from = seconds_now();
    while (!ended(pid)) {
        if (seconds_now() - from > limit) return -1;
        usleep(2000);
    }
    return seconds_now() - from;
}

// Runs f(mcb) with machine m's global and buffer segments attached at the machine's own addresses
// (read-only unless writable), as its processes see them; false when they could not be attached.
template <class F>
bool in_machine(const booted_machine& m, bool writable, F f) {
    const int g = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    const int b = shmget(key_t(m.key), 0, 0);
    if (g < 0 || b < 0) return false;
    const int how = writable ? 0 : SHM_RDONLY;
    void* glob = shmat(g, reinterpret_cast<void*>(VM_GLOBAL_ADDR), how);
    void* bufs = shmat(b, reinterpret_cast<void*>(VM_BUFFER_ADDR), how);
    const bool ok = glob != reinterpret_cast<void*>(-1) && bufs != reinterpret_cast<void*>(-1);
    if (ok) f(static_cast<MCB*>(glob));
    if (glob != reinterpret_cast<void*>(-1)) shmdt(glob);
    if (bufs != reinterpret_cast<void*>(-1)) shmdt(bufs);
    return ok;
}

// Whether a line of machine m is still held by process pid (its PIB's pid word).
inline bool holds_line(const booted_machine& m, pid_t pid) {
    bool held = false;
    in_machine(m, false, [&](const MCB* mcb) {
        const PIB* pibs = reinterpret_cast<const PIB*>(mcb->pib_table);
        for (int i = 0; pibs && i < mcb->npibs; ++i)
            if (pibs[i].pid == pid) held = true;
    });
    return held;
}

// Whether pid's line became free within limit seconds (generous: a loaded machine).
inline bool line_freed(const booted_machine& m, pid_t pid, double limit = 30.0) {
    for (const double from = seconds_now(); seconds_now() - from < limit; usleep(20000))
        if (!holds_line(m, pid)) return true;
    return false;
}

}  // namespace q4test
