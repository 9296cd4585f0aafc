// rpcmd on the in-memory bench: the driver named by the handle gets the request block and one frame
// of data per issue; a bad driver number, a failure and the last piece complete the instruction.
#include <cstdint>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/upcalls.h"
#include "monitor/vregs.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"

extern "C" void r_rpcmd(vregs*);

namespace {

constexpr uint64_t kRet = 0x1000;
using pos = std::pair<int, int>;

struct call { uint32_t handle; void* request; unsigned char* buf; int32_t len; };
std::vector<call> g_calls;
int32_t g_reply = 0;

uint32_t fake_driver(uint32_t handle, void* request, unsigned char* buf, int32_t len) {
    g_calls.push_back({handle, request, buf, len});
    buf[0] = 'W';
    return uint32_t(g_reply);
}

int64_t g_table[17] = {16};

int64_t fake_call(const uint64_t*, unsigned number, const int64_t*, int* err) {
    *err = number == 88 ? 0 : 1;
    return number == 88 ? reinterpret_cast<int64_t>(g_table) : -1;
}

// Frame 1 the request, 2 -> 3 the data.
struct bed : q4test::frame_bed {
    uint32_t handle = 0;
    bed() : frame_bed(4) {
        link(2, 3);
        at(5, 1, 0);
        at(6, 2, 0);
        mon_up.px_call = fake_call;
        g_table[3] = reinterpret_cast<int64_t>(&fake_driver);
        g_calls.clear();
    }
    ~bed() { mon_up.px_call = nullptr; }
    uint8_t* rq() { return data(1); }
    void set_count(uint32_t n) { std::memcpy(rq() + 0x260, &n, 4); }
    uint32_t status() { uint32_t s; std::memcpy(&s, rq() + 0x258, 4); return s; }
    uint64_t issue(uint32_t driver) {
        q4::put_hw(&handle, driver << 16 | 0x42);
        vregs v{};
        v.r8 = reinterpret_cast<uint64_t>(reg(5));
        v.r9 = reinterpret_cast<uint64_t>(reg(6));
        v.r11 = reinterpret_cast<uint64_t>(&handle);
        v.ret = kRet;
        r_rpcmd(&v);
        return v.ret;
    }
};

TEST(MonitorRp, DriverGetsTheRequestAndOneFrame) {
    bed b;
    b.set_count(4000);
    b.rq()[0x25D] = 0x01;   // the driver writes into the data
    g_reply = 4000;
    EXPECT_EQ(kRet + 2, b.issue(3));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ(0x30042u, g_calls[0].handle);
    EXPECT_EQ(b.rq() + 0x258, g_calls[0].request);
    EXPECT_EQ(b.data(2), g_calls[0].buf);
    EXPECT_EQ(4000, g_calls[0].len);
    EXPECT_TRUE(bed::reg(6)->flags & q4::kRegModified);
    EXPECT_TRUE(bed::reg(5)->flags & q4::kRegModified);
    EXPECT_EQ(0x40, reinterpret_cast<uint8_t*>(&gmpcb)[0x12] & 0x40);
}

TEST(MonitorRp, ShortReplyGoesOnToTheNextFrame) {
    bed b;
    b.set_count(8000);
    g_reply = 100;
    EXPECT_EQ(kRet, b.issue(3));
    EXPECT_EQ(pos(3, 0), b.where(6));
    g_reply = 8000;
    EXPECT_EQ(kRet + 2, b.issue(3));   // the second piece ends it
    ASSERT_EQ(2u, g_calls.size());
    EXPECT_EQ(b.data(3), g_calls[1].buf);
}

TEST(MonitorRp, BadDriversAndFailures) {
    for (uint32_t driver : {0u, 2u, 17u, 255u}) {
        bed b;
        EXPECT_EQ(kRet + 2, b.issue(driver)) << driver;
        EXPECT_EQ(0x87000008u, b.status()) << driver;
        EXPECT_TRUE(g_calls.empty());
    }
    bed b;
    b.set_count(10);
    g_reply = -1;
    EXPECT_EQ(kRet + 2, b.issue(3));
    EXPECT_EQ(pos(2, 0), b.where(6));
    EXPECT_FALSE(bed::reg(6)->flags & q4::kRegModified);
}

// The data register in the middle of its frame: the driver is given the rest of the frame only.
TEST(MonitorRp, NeverBeyondTheDataFrame) {
    bed b;
    b.at(6, 2, 3000);
    b.set_count(1);
    g_reply = 1;
    EXPECT_EQ(kRet + 2, b.issue(3));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ(b.data(2) + 3000, g_calls[0].buf);
    EXPECT_EQ(1000, g_calls[0].len);
}

}  // namespace
