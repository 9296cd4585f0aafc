// A suite's machine with a client logged on for each test (with the machine's error log made empty
// first, for the suites that read it), and a reply written as one line: what the tests of single
// requests and cataloged programs share.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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
        before_log_on();
        ASSERT_EQ(0, c.start(*machine_suite<Suite>::m)) << c.log();
    }
    // What a suite does to the machine before each test's client logs on.
    virtual void before_log_on() {}
    client c;
};

// session_suite whose machine's error log starts empty before each test's client logs on (the log
// takes records once it exists), read whole by error_log().
template <class Suite>
class logged_session_suite : public session_suite<Suite> {
protected:
    void before_log_on() override { std::ofstream(log_path()).close(); }
    std::string error_log() const {
        std::ifstream in(log_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static std::string log_path() { return machine_suite<Suite>::m->dir + "yx.log"; }
};

}  // namespace q4test
