// Two sessions of one booted machine, each with DATA open: the fixture of the suites that race two
// clients over the same items (lock waits, cycles of waits, transactions). The machine is the
// suite's (machine_suite); the sessions are each test's own, logged off at its end. A test of
// another suite, or of a machine of its own, opens the two with open_data_twice.
#pragma once
#include <gtest/gtest.h>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"

namespace q4test {

// Logs a and b on to m and opens DATA in each: its file number in a's session in *fa, in b's in *fb.
// Its failures are fatal (call it in ASSERT_NO_FATAL_FAILURE).
inline void open_data_twice(const booted_machine& m, client& a, client& b, int* fa, int* fb) {
    ASSERT_EQ(0, a.start(m)) << a.log();
    ASSERT_EQ(0, b.start(m)) << b.log();
    *fa = a.open_file("DATA");
    *fb = b.open_file("DATA");
    ASSERT_GT(*fa, 0);
    ASSERT_GT(*fb, 0);
}

template <class Suite>
class two_sessions : public machine_suite<Suite> {
protected:
    void SetUp() override {
        machine_suite<Suite>::SetUp();
        if (this->HasFatalFailure()) return;
        open_data_twice(*this->m, a, b, &fa, &fb);
    }
    client a, b;
    int fa = 0, fb = 0;   // DATA's file number in a's session and in b's
};

}  // namespace q4test
