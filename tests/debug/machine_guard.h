// The frame machine of a test goes when the test ends, after a failed assertion too.
#pragma once
#include "common/machine/test_machine.h"

struct machine_guard {
    q4test::frame_machine& mc;
    ~machine_guard() { q4test::destroy(mc); }
};
