// Items larger than the buffer pool, through clients of a booted machine with a 2 MB pool: a read
// walks the item's chain a frame at a time, the run time's direct read and the monitor's alike, so
// it never holds the pool (no "pool full" in the error log); a read beside a session that rewrites
// the item gets one whole text or the other; writers of such items at once all finish.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "machine_look.h"

namespace {

using namespace q4test::codes;

using q4test::booted_machine;
using q4test::client;

const std::vector<std::string> kSmallPool = {"--core-kb", "2048"};
constexpr uint32_t kDiskKb = 96 * 1024;

// A text of `bytes` bytes in which every line names its place, made of `letter` otherwise.
std::string big_text(size_t bytes, char letter) {
    std::string t;
    t.reserve(bytes + 64);
    while (t.size() < bytes) t += std::string(40, letter) + std::to_string(t.size()) + "\xFE";
    t.resize(bytes);
    return t;
}

int pool_full_records(const booted_machine& m) {
    int n = 0;
    for (int c : q4test::error_log_codes(m.dir + "yx.log")) n += c == q4::kLogPoolFull;
    return n;
}

TEST(LargeItems, AnItemThreeTimesThePoolReadsWholeWithoutHoldingThePool) {
    booted_machine m;
    ASSERT_TRUE(m.make(4, kDiskKb, kSmallPool) && m.start()) << "the machine did not boot";
    const std::string text = big_text(6u << 20, 'q');
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, c.write_item(f, "BIG", text));
    for (int i = 0; i < 2; ++i) {
        std::string got;
        ASSERT_EQ(kOk, c.read_item(f, "BIG", &got)) << "read " << i;
        EXPECT_TRUE(got == q4test::shown(text)) << "read " << i << ": " << got.size() << " bytes";
    }
    // Inside a transaction that has written, the read goes to the monitor's own READ.
    ASSERT_EQ(kOk, c.req(kBegin).code);
    ASSERT_EQ(kOk, c.write_item(f, "MARK", "x"));
    std::string via_monitor;
    ASSERT_EQ(kOk, c.read_item(f, "BIG", &via_monitor));
    EXPECT_TRUE(via_monitor == q4test::shown(text)) << via_monitor.size() << " bytes through the monitor";
    EXPECT_EQ(kOk, c.req(kRollback).code);
    // Another session's small write goes on meanwhile as ever.
    client o;
    ASSERT_EQ(kOk, o.start(m)) << o.log();
    const int of = o.open_file("DATA");
    EXPECT_EQ(kOk, o.write_item(of, "SMALL", "beside"));
    EXPECT_EQ(0, o.finish());
    EXPECT_EQ(0, c.finish());
    EXPECT_EQ(0, pool_full_records(m)) << "a read waited for a buffer until the pool counted as full";
    EXPECT_TRUE(m.stop());
}

// A reader and a rewriter of the same large item at once: every read is one of the two texts whole.
TEST(LargeItems, ReadsBesideARewriterOfTheItemGetWholeTexts) {
    booted_machine m;
    ASSERT_TRUE(m.make(4, kDiskKb, kSmallPool) && m.start()) << "the machine did not boot";
    const std::string a = big_text(3u << 20, 'a'), b = big_text(3u << 20, 'b');
    {
        client c;
        ASSERT_EQ(kOk, c.start(m)) << c.log();
        ASSERT_EQ(kOk, c.write_item(c.open_file("DATA"), "SHARED", a));
    }
    const std::string shown_a = q4test::shown(a), shown_b = q4test::shown(b);
    const bool ok = q4test::in_parallel(m, 2, [&](int s, client& c) {
        const int f = c.open_file("DATA");
        if (f <= 0) return 1;
        for (int i = 0; i < 8; ++i) {
            if (s == 0) {
                if (c.write_item(f, "SHARED", i % 2 ? a : b) != kOk) return 2;
                continue;
            }
            std::string got;
            if (c.read_item(f, "SHARED", &got) != kOk) return 3;
            if (got != shown_a && got != shown_b) {
                std::fprintf(stderr, "read %d: %zu bytes, neither text\n", i, got.size());
                return 4;
            }
        }
        return 0;
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(m.stop());
}

}  // namespace

// Writers of items larger than the pool at once, each in its own group: every write is taken and
// every item reads back as its writer left it. (Each writer fills the pool with frames of its own
// update; none may wait for the others for ever, nor give up.)
TEST(LargeItems, WritersOfItemsLargerThanThePoolAtOnceAllFinish) {
    booted_machine m;
    ASSERT_TRUE(m.make(4, kDiskKb, kSmallPool) && m.start()) << "the machine did not boot";
    const bool ok = q4test::in_parallel(m, 3, [](int s, client& c) {
        const int f = c.open_file("DATA");
        if (f <= 0) return 1;
        const std::string id = "W" + std::to_string(s);
        std::string last;
        for (int i = 0; i < 3; ++i) {
            last = big_text(3u << 20, char('a' + 3 * s + i));
            if (c.write_item(f, id, last) != kOk) return 2;
        }
        std::string got;
        if (c.read_item(f, id, &got) != kOk) return 3;
        return got == q4test::shown(last) ? 0 : 4;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(0, pool_full_records(m));
    EXPECT_TRUE(m.stop());
}
