// The harness's run_program (api/q4client_run.h), which the README's recipes and the client suites
// run their programs through: it reads a child's output until the child ends, however long the child
// stays silent, so that a loaded machine never turns the harness's impatience into the child's
// failure.
#include <gtest/gtest.h>

#include <string>

#include "api/q4client_run.h"

namespace {

// Longer than any silence a reader could take for a hang: the child is killed by no SIGPIPE of ours.
constexpr const char* kSilentThenSpeaks = "sleep 35; echo spoke; echo also >&2";

TEST(RunProgram, AChildSilentForLongIsReadToItsEndAndKeepsItsStatus) {
    const RunResult r = run_program("/bin/sh", {"-c", kSilentThenSpeaks}, "");
    EXPECT_EQ(0, r.status) << "stdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ("spoke\n", r.out);
    EXPECT_EQ("also\n", r.err);
}

// A process the child leaves behind holding the streams does not hold up the caller past the child's
// end, and what the child wrote is all there.
TEST(RunProgram, WhatAChildLeftBehindDoesNotHoldTheReaderPastTheChildsEnd) {
    const RunResult r = run_program("/bin/sh", {"-c", "echo before; (sleep 10; echo late) & exit 3"}, "");
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_EQ("before\n", r.out);
}

}  // namespace
