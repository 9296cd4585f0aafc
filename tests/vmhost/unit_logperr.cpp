// The machine's error log: record layout, the length cap and the fill, and a log that is never created.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "common/machine/test_machine.h"
#include "q4/mpcb.h"
#include "vmhost/vmhost.h"

namespace {

// Gives each test a new directory, points Q4_USRTMP at it and reads back the bytes that logperr
// appends to yx.log there. One test leaves the file out and expects none to appear. The other
// creates it first, writes four records in a row and checks each at its own offset.
class ErrorLog : public testing::Test {
protected:
    std::string dir, log;
    void SetUp() override {
        dir = q4test::make_dir("q4logperr");
        ASSERT_FALSE(dir.empty());
        log = dir + "yx.log";
        setenv("Q4_USRTMP", dir.c_str(), 1);
    }
    void TearDown() override {
        q4test::remove_dir(dir);
        unsetenv("Q4_USRTMP");
    }
    std::vector<uint8_t> contents() const {
        std::vector<uint8_t> out;
        int fd = open(log.c_str(), O_RDONLY);
        if (fd < 0) return out;
        uint8_t b[8192];
        for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) out.insert(out.end(), b, b + n);
        close(fd);
        return out;
    }
    template <class T> static T at(const std::vector<uint8_t>& v, size_t off) {
        T x;
        // Copying the bytes, instead of casting the pointer, works at any offset whatever the
        // alignment of T. The caller has to keep off + sizeof x inside v.
        std::memcpy(&x, v.data() + off, sizeof x);
        return x;
    }
};

}  // namespace

TEST_F(ErrorLog, MissingLogDropsTheRecordAndIsNotCreated) {
    logperr(32, 5, "hello");
    struct stat st;
    EXPECT_NE(0, stat(log.c_str(), &st));
}

TEST_F(ErrorLog, RecordsAreFilledCappedAndCarryTheirTrailer) {
    close(open(log.c_str(), O_WRONLY | O_CREAT, 0644));
    gmpcb.line = 7;
    std::vector<char> big(3000, 'x');
    // The trailer value is 36 header bytes plus the capped text, rounded up to a multiple of 4: 36
    // + 5 = 41 gives 44, and 3000 is cut to 2047, so 2083 gives 2084.
    struct { int len; uint32_t trailer; } cases[] = {{5, 44}, {3000, 2084}, {0, 36}, {8, 44}};
    size_t off = 0;
    for (auto& c : cases) {
        logperr(32, c.len, big.data());
        auto v = contents();
        const int n = c.len > 2047 ? 2047 : c.len;
        ASSERT_EQ(off + c.trailer + 4, v.size()) << c.len;
        EXPECT_EQ(32, (at<uint16_t>(v, off + 12)));
        EXPECT_EQ(7, (at<uint16_t>(v, off + 14)));
        EXPECT_EQ(n, (at<uint16_t>(v, off + 18)));
        EXPECT_STREQ(monrel, reinterpret_cast<const char*>(v.data() + off + 20));
        for (int i = 0; i < n; ++i) ASSERT_EQ('x', v[off + 36 + i]);
        for (size_t i = off + 36 + n; i < off + c.trailer; ++i) EXPECT_EQ(0, v[i]) << "fill";
        EXPECT_EQ(c.trailer, (at<uint32_t>(v, off + c.trailer)));
        // Records follow each other without a gap: the first takes 44 + 4 bytes, so the second
        // starts at 48.
        off = v.size();
    }
    gmpcb.line = 0;
}
