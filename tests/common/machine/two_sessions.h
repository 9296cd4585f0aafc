// Two sessions of one booted machine, each with DATA open: the fixture of the suites that race two
// clients over the same items (lock waits, cycles of waits, transactions). The machine is the
// suite's (machine_suite); the sessions are each test's own, logged off at its end.
#pragma once
#include <gtest/gtest.h>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"

namespace q4test {

template <class Suite>
class two_sessions : public machine_suite<Suite> {
protected:
    void SetUp() override {
        machine_suite<Suite>::SetUp();
        if (this->HasFatalFailure()) return;
        ASSERT_EQ(0, a.start(*this->m)) << a.log();
        ASSERT_EQ(0, b.start(*this->m)) << b.log();
        fa = a.open_file("DATA");
        fb = b.open_file("DATA");
        ASSERT_GT(fa, 0);
        ASSERT_GT(fb, 0);
    }
    client a, b;
    int fa = 0, fb = 0;   // DATA's file number in a's session and in b's
};

}  // namespace q4test
