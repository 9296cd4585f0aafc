// Assembled programs run in a booted machine by q4progrun, logged on as the machine's user, and the
// check of their output: shared by the suites that drive programs (Q4_PROGRUN is the suite's path
// of the built program).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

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

// Every expected line is a line of the output.
inline void expect_lines(const std::string& out, const std::string& want) {
    std::istringstream lines(want);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << "no line \"" << line << "\" in\n"
                                                                            << out;
}

}  // namespace q4test
