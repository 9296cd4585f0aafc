/*
 * Checks that a 32-bit value stored by halves reads back unchanged, and that the library folder
 * follows the environment at each call.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "q4/hwswap.h"
#include "q4/paths.h"

TEST(HalfwordSwap, StoresHighHalfFirst) {
    unsigned char b[4];
    q4::put_hw(b, 0x10000);
    // The high half 0x0001 comes first, low byte leading: 01 00, then 00 00.
    const unsigned char want[4] = {1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(b, want, 4));
    EXPECT_EQ(0x10000u, q4::get_hw(b));
    for (uint32_t v : {0u, 1u, 0xffffu, 0x12345678u, 0xffffffffu}) {
        q4::put_hw(b, v);
        EXPECT_EQ(v, q4::get_hw(b));
    }
}

TEST(Paths, DefaultsAndRedirection) {
    unsetenv("Q4_LIBDIR");
    EXPECT_STREQ("/usr/lib/tesk/", q4::libdir());
    setenv("Q4_LIBDIR", "/x/lib", 1);
    EXPECT_STREQ("/x/lib/", q4::libdir());
    // A final slash already there is not doubled.
    setenv("Q4_LIBDIR", "/y/", 1);
    EXPECT_STREQ("/y/", q4::libdir());
    unsetenv("Q4_LIBDIR");
}
