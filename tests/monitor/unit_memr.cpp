// The memory dump of the virtual code: hexadecimal digits of bytes inside the pool's buffers only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "monitor/frame_bed.h"
#include "monitor/mon.h"
#include "monitor/vregs.h"

extern "C" void r_memr(vregs*);

namespace {

// Two frames, the bench's whole pool.
struct memr_bed : q4test::frame_bed {
    memr_bed() : frame_bed(2) {}
    // Runs memr on the argument text placed after displacement d of frame 1; the result text.
    std::string dump(const std::string& arg, int d = 99) {
        uint8_t* at = frames + 4096 + d;
        std::memcpy(at + 1, arg.data(), arg.size());
        at[1 + arg.size()] = 0xFE;
        vregs r{};
        r.r11 = reinterpret_cast<uint64_t>(at);
        r_memr(&r);
        std::string out;
        for (const uint8_t* p = at + 1; *p != 0xFF && p < frames + 8192; ++p) out += char(*p);
        return out;
    }
};

std::string hex_of(const void* p) {
    char b[32];
    std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return b;
}

TEST(MonitorMemr, DumpsPoolBytesAndRefusesOtherAddresses) {
    memr_bed b;
    std::memcpy(b.frames + 10, "\x01\xAB\xFF", 3);
    EXPECT_EQ("01ABFF", b.dump(hex_of(b.frames + 10) + " 3"));
    EXPECT_EQ("", b.dump(hex_of(b.frames + 10) + " 0"));   // a count of 0: the mark alone
    // Outside the buffers (the process's own memory), or running past a buffer's end: nothing.
    static const char secret[] = "secret";
    EXPECT_EQ("", b.dump(hex_of(secret) + " 4"));
    EXPECT_EQ("", b.dump(hex_of(b.frames + 8190) + " 4"));
    EXPECT_EQ("", b.dump("xyz 4"));
    EXPECT_EQ("", b.dump(hex_of(b.frames) + " 99999999999999999999"));
    // The digits stop where the register's frame ends.
    EXPECT_EQ(2u * ((4000 - 1 - 3980) / 2), b.dump(hex_of(b.frames) + " 100", 3979).size());
}

}  // namespace
