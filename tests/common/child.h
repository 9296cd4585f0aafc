// A child process of a test (test code): forked with the standard streams flushed first, so that it
// repeats no output buffered before it; killed when the test's process ends, so that a test that
// aborts leaves none behind; and, given one, with an alarm of its own, so that a child that would
// wait for good fails the test instead of holding the runner until its time-out.
#pragma once
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace q4test {

// fork()'s answer; in the child the death signal is set, and an alarm of alarm_s seconds (0: none).
inline pid_t fork_child(unsigned alarm_s) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (alarm_s) alarm(alarm_s);
    }
    return pid;
}

}  // namespace q4test
