// Assembled programs run in a booted machine by q4progrun, logged on as the machine's user, and the
// check of their output: shared by the suites that drive programs (Q4_PROGRUN is the suite's path
// of the built program). A program run on a pseudo-terminal is the terminal's line process; the test
// plays the terminal from the master side.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"

namespace q4test {

// Writes the program (constants and body after the usual header, an exit at the end) into the
// machine's folder and runs it; q4progrun's output, its exit status in *status.
inline std::string run_program(const booted_machine& m, const std::string& consts, const std::string& body,
                               int* status) {
    const std::string src = m.dir + "program.s", pw = m.dir + "progrun.pw";
    std::ofstream(src) << ".main\n.locals 40\n.rtemps 4\n.itemps 20\n.stemps 4\n.refs 4\n.precision 4\n"
                       << consts << body << "\n exit_69\n";
    {
        std::ofstream p(pw);
        p << m.password << "\n";
    }
    chmod(pw.c_str(), 0600);
    std::string out;
    *status = m.run({Q4_PROGRUN, src, m.machine, m.user, pw, m.account}, &out);
    // The sanitizer build's reports of the program's process (a leak, undefined behaviour).
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
    EXPECT_EQ(std::string::npos, out.find("runtime error:")) << out;
    return out;
}

// Starts q4progrun with the program src (the password in the file pw) on a new pseudo-terminal, with
// the machine's folders and the variables of env ("NAME=value") in its environment; its pid (it is
// killed when the test ends), the master side in *master.
inline pid_t progrun_on_pty(const booted_machine& m, const std::string& src, const std::string& pw,
                            int* master, const std::vector<std::string>& env = {}) {
    std::fflush(nullptr);
    const pid_t c = forkpty(master, nullptr, nullptr, nullptr);
    if (c == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("Q4_LIBDIR", m.dir.c_str(), 1);
        setenv("Q4_TMPDIR", m.dir.c_str(), 1);
        setenv("Q4_USRTMP", m.dir.c_str(), 1);
        for (const std::string& v : env) putenv(strdup(v.c_str()));
        execl(Q4_PROGRUN, Q4_PROGRUN, src.c_str(), m.machine.c_str(), m.user.c_str(), pw.c_str(),
              m.account.c_str(), "--terminal", static_cast<char*>(nullptr));
        _exit(127);
    }
    return c;
}

// Reads the master side onto *text until `until` has been seen (or the child ends, or 60 s pass
// with nothing read): whether it was seen (with `until` empty, whether the child ended).
inline bool read_pty_until(int fd, std::string* text, const std::string& until) {
    char buf[8192];
    for (int quiet = 0; quiet < 600;) {
        if (!until.empty() && text->find(until) != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            ++quiet;
            continue;
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return until.empty();
        text->append(buf, size_t(n));
        quiet = 0;
    }
    return false;
}

// Every expected line is a line of the output.
inline void expect_lines(const std::string& out, const std::string& want) {
    std::istringstream lines(want);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << "no line \"" << line << "\" in\n"
                                                                            << out;
}

}  // namespace q4test
