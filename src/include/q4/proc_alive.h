// Whether a process still runs: the one test every liveness check of the machine makes (a lock's
// holder, a signaler, a flusher, a booting process). A process that has ended but was not reaped yet
// (a zombie: its parent is gone and nothing reaps orphans) has released everything and counts as
// gone. Keeps errno.
#pragma once
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace q4 {

inline bool pid_running(int pid) {
    if (pid <= 0) return false;
    const int saved = errno;
    bool running = kill(pid, 0) == 0 || errno != ESRCH;
    if (running) {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[512];
            const ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (n > 0) {
                buf[n] = 0;
                // The state follows the command name in parentheses, which may itself hold ')'.
                const char* rp = std::strrchr(buf, ')');
                if (rp && rp[1] == ' ' && (rp[2] == 'Z' || rp[2] == 'X')) running = false;
            }
        } else if (errno == ENOENT) {
            running = false;
        }
    }
    errno = saved;
    return running;
}

}  // namespace q4
