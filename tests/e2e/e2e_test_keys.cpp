// The keys the test machines take: a key under which a killed test left IPC objects is passed over,
// so a machine made later in a process the host gave the same id still boots. A set only its maker
// may use (as a frame test running as root leaves one) refused such a machine's semaphore set.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstring>

#include "common/machine/booted_machine.h"
#include "common/machine/test_machine.h"

namespace {

TEST(TestKeys, AKeyUnderWhichAKilledTestsSetStandsIsPassedOver) {
    const int first = q4test::make_key();
    // The key this process would be given next (the call's serial moves it by 4), under it the
    // global semaphore set a killed test would have left, open to its maker only.
    const unsigned left_key = unsigned(first + 4) | 0x80000000u;
    const int left = semget(key_t(left_key), 5, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(left, 0) << std::strerror(errno);
    bool booted = false;
    int taken = 0;
    {
        q4test::booted_machine m;
        taken = m.key;
        booted = m.make(4) && m.start();
    }
    semctl(left, 0, IPC_RMID);
    EXPECT_NE(first + 4, taken);
    EXPECT_TRUE(booted) << "the machine did not boot beside the left set";
}

}  // namespace
