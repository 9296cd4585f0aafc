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

// Whether a process runs and will go on running: not only pid_running, but also neither killed (a
// SIGKILL pending that it has not yet acted on) nor on its way out (the kernel is tearing it down:
// its memory may be gone already while it still holds its files). The test a look at a machine
// makes before it answers that the machine runs: a process killed a moment ago must count as gone,
// or a start right after a kill -9 answers "running" for a machine that is ending. Keeps errno.
inline bool pid_staying(int pid) {
    if (!pid_running(pid)) return false;
    const int saved = errno;
    bool staying = true;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char buf[2048];
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) close(fd);
    if (n > 0) {
        buf[n] = 0;
        // After the command name: state, ppid, pgrp, session, tty, tpgid, then the task's flags.
        constexpr unsigned long kTaskExiting = 0x4;
        unsigned long flags = 0;
        const char* rp = std::strrchr(buf, ')');
        if (rp && std::sscanf(rp + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) == 1 && (flags & kTaskExiting))
            staying = false;
    }
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    fd = staying ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) close(fd);
    if (n > 0) {
        buf[n] = 0;
        // The signals pending for the thread and for the process, in hexadecimal masks.
        const unsigned long long kill_bit = 1ull << (SIGKILL - 1);
        static const char* const kPending[] = {"\nSigPnd:", "\nShdPnd:"};
        for (const char* key : kPending) {
            const char* at = std::strstr(buf, key);
            unsigned long long mask = 0;
            if (at && std::sscanf(at + std::strlen(key), " %llx", &mask) == 1 && (mask & kill_bit)) staying = false;
        }
    }
    errno = saved;
    return staying;
}

}  // namespace q4
