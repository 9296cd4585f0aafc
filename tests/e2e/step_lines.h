// The answers of a test program that logs on to a booted machine and answers each step of its
// command line on a line of standard output (q4cpcalls, q4rpcmd): run, its log-on line checked.
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"

namespace q4test {

// The lines after the log-on line ("logon 0", which must come first).
inline std::vector<std::string> step_lines(const booted_machine& m, const std::vector<std::string>& argv) {
    std::string out;
    m.run(argv, &out);
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_FALSE(lines.empty() || lines[0] != "logon 0") << out;
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

}  // namespace q4test
