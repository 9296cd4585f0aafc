// A suite's machine with a client logged on for each test, and a reply written as one line: what the
// tests of single requests and cataloged programs share.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"

namespace q4test {

// The reply as one line: the code, then every value, separated by '|'.
inline std::string reply_line(const reply& r) {
    std::string s = std::to_string(r.code);
    for (const std::string& v : r.v) s += "|" + v;
    return s;
}

// machine_suite whose every test starts with client c logged on to the suite's machine.
template <class Suite>
class session_suite : public machine_suite<Suite> {
protected:
    void SetUp() override {
        machine_suite<Suite>::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(0, c.start(*machine_suite<Suite>::m)) << c.log();
    }
    client c;
};

}  // namespace q4test
