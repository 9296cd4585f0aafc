// A debugger tool run on a pty that the test plays the terminal of: start it with its arguments
// (the machine's folders in its environment), read what it writes up to an expected ending, type,
// and wait for its end. What the program wrote just before it ended may still wait in the pty when
// its exit is seen, so the wait reads the pty empty afterwards; the child ends with the test.
#pragma once
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"

namespace q4test {

struct pty_session {
    int master = -1;
    pid_t pid = -1;
    std::string seen;   // everything read so far

    // Runs argv on a new pty in raw mode, with the machine's library and temporary folders (the
    // product sets the terminal's own modes, its break key among them, as the machine names them).
    bool start(const booted_machine& m, std::vector<std::string> argv) {
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            termios t;
            tcgetattr(0, &t);
            cfmakeraw(&t);
            tcsetattr(0, TCSANOW, &t);
            setenv("Q4_LIBDIR", m.dir.c_str(), 1);
            setenv("Q4_TMPDIR", m.dir.c_str(), 1);
            setenv("Q4_USRTMP", m.dir.c_str(), 1);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        return true;
    }
    // Reads until the text ends with `end` (or the time runs out); what was read meanwhile.
    std::string until(const std::string& end, int seconds = 30) {
        const size_t from = seen.size();
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (seen.size() < from + end.size() || seen.compare(seen.size() - end.size(), end.size(), end) != 0) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !read_some(left)) break;
        }
        return seen.substr(from);
    }
    void type(const std::string& s) { ssize_t w = write(master, s.data(), s.size()); (void)w; }
    // Types a command line and returns what came back up to the next prompt.
    std::string cmd(const std::string& line, const std::string& prompt) {
        type(line);
        return until(prompt);
    }
    // Waits up to `seconds` for the program to end (reading what it still writes); its exit status,
    // 128 + the signal that ended it, or -1 when it is still running.
    int wait_exit(int seconds = 30) {
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < stop) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                drain();
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (master < 0 || !read_some(100)) usleep(50000);
        }
        return -1;
    }
    // Reads what is left: until the pty reports the other side gone or stays silent for a second.
    void drain() {
        while (master >= 0 && read_some(1000)) {}
    }
    ~pty_session() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }

private:
    // One read of what is there within ms; false when nothing came (silence, or the other side gone).
    bool read_some(int ms) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return false;
        char b[4096];
        const ssize_t n = read(master, b, sizeof b);
        if (n <= 0) return false;
        seen.append(b, size_t(n));
        return true;
    }
};

}  // namespace q4test
