// Where the build puts the project's programs, for the tests that run one: each program NAME of
// tools/ is built as tools/NAME/NAME below the build folder, which the test targets (and the machine
// library that runs programs for them) know as Q4_TEST_BINARY_DIR.
#pragma once
#include <string>

#ifndef Q4_TEST_BINARY_DIR
#error "Q4_TEST_BINARY_DIR names the build folder: set by q4_tests() for a test target"
#endif

namespace q4test {

// The built program `name` of tools/ (sqlshell, sqlplan, q4debug, vobjasm...).
inline std::string tool_path(const std::string& name) {
    return std::string(Q4_TEST_BINARY_DIR) + "/tools/" + name + "/" + name;
}

}  // namespace q4test
