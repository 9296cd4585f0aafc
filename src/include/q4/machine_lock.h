// The running machine's lock: DIR/q4machine.running beside the configuration DIR/tesk0. A start
// takes it before it looks for a running machine and boots, and every process of the machine
// (line 0, the signaler, the flushers) holds it until the last of them ends. So a process that finds
// no machine running can tell a machine on its way up (the lock held) from one that nobody is
// starting (the lock free, or no such file: never started by q4machine).
#pragma once
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace q4 {

constexpr const char* kMachineRunningLock = "q4machine.running";

enum class machine_lock { absent, free, held, unknown };

// The state of the running lock of the machine whose configuration path is config; unknown when
// the path names no folder or the file cannot be opened (another user's, 0600).
inline machine_lock machine_lock_state(const char* config) {
    const char* slash = config ? std::strrchr(config, '/') : nullptr;
    if (!slash) return machine_lock::unknown;
    char path[1100];
    if (std::snprintf(path, sizeof path, "%.*s/%s", int(slash - config), config, kMachineRunningLock) >=
        int(sizeof path))
        return machine_lock::unknown;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return access(path, F_OK) != 0 ? machine_lock::absent : machine_lock::unknown;
    const bool taken = flock(fd, LOCK_SH | LOCK_NB) == 0;
    close(fd);
    return taken ? machine_lock::free : machine_lock::held;
}

}  // namespace q4
