// One booted machine shared by the tests of a suite: made and started before the suite's first
// test, stopped after its last. Suite is the deriving class, so each suite has a machine of its
// own; a suite that needs more of q4mkmachine (a sized file) boots with its arguments in its own
// SetUpTestSuite. m stays null when the machine did not boot, and every test of the suite fails.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/machine/booted_machine.h"

namespace q4test {

template <class Suite>
class machine_suite : public ::testing::Test {
protected:
    static inline booted_machine* m = nullptr;

    static void SetUpTestSuite() { boot(); }
    static void TearDownTestSuite() {
        if (m) m->stop();
        delete m;
        m = nullptr;
    }
    // Makes (with q4mkmachine's extra arguments) and starts the suite's machine; prepare, when given,
    // completes the made machine before it starts (e.g. lines added to its configuration).
    static bool boot(const std::vector<std::string>& mkmachine_args = {},
                     bool (*prepare)(const booted_machine&) = nullptr) {
        m = new booted_machine;
        if (m->make(12, 0, mkmachine_args) && (!prepare || prepare(*m)) && m->start()) return true;
        delete m;
        m = nullptr;
        return false;
    }
    void SetUp() override { ASSERT_NE(nullptr, m) << "the machine did not boot"; }
};

}  // namespace q4test
