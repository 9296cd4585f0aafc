// Relay of the execute stream and the wait for traffic, over in-process pipes.
#include <gtest/gtest.h>
#include <crypt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "parent/parent.h"

namespace {

struct Chunk {
    std::string text;
    int end;
    int rc;
};

class Remap : public ::testing::Test {
protected:
    // The relay keeps undelivered bytes between calls, so it is reset on both sides of each test
    // to stop one test's leftovers reaching the next.
    void SetUp() override {
        ASSERT_EQ(0, pipe(p));
        api_read_remap_reset();
    }
    void TearDown() override {
        close(p[0]);
        // A test that closes the write end itself sets p[1] to -1 so that it is not closed twice.
        if (p[1] >= 0) close(p[1]);
        api_read_remap_reset();
    }
    void put(const std::string& s) { ASSERT_EQ((ssize_t)s.size(), write(p[1], s.data(), s.size())); }
    Chunk take(int size) {
        // The relay is told of size bytes only; the first spare byte after them must still be '#'
        // at the end.
        std::vector<char> buf((size_t)size + 8, '#');
        // The length starts at -1 and has to be set by the relay before the text is taken from it.
        klstring k = {-1, buf.data()};
        Chunk c;
        c.end = -1;
        c.rc = api_read_remap(p[0], &k, size, &c.end);
        c.text.assign(buf.data(), (size_t)k.len);
        EXPECT_EQ('#', buf[(size_t)size]) << "wrote past the buffer";
        return c;
    }
    int p[2];
};

TEST_F(Remap, LineFeedBecomesCrLfAndTheEndByteEndsTheOutput) {
    put("A\nB\x03");
    Chunk c = take(10);
    EXPECT_EQ(0, c.rc);
    EXPECT_EQ("A\r\nB", c.text);
    EXPECT_EQ(API_REMAP_END, c.end);
}

// The first call reads "A\nB" and delivers "A\r", owing the line feed. The second delivers "\nB"
// and reports a full buffer, as 0x03 is still in the pipe. The third finds it and ends with no
// text.
TEST_F(Remap, SmallBufferCarriesTheOwedLineFeedOver) {
    put("A\nB\x03");
    Chunk c = take(2);
    EXPECT_EQ("A\r", c.text);
    EXPECT_EQ(API_REMAP_FULL, c.end);
    c = take(2);
    EXPECT_EQ("\nB", c.text);
    EXPECT_EQ(API_REMAP_FULL, c.end);
    c = take(2);
    EXPECT_EQ("", c.text);
    EXPECT_EQ(API_REMAP_END, c.end);
}

TEST_F(Remap, EotKeepsTheBytesAfterItForTheNextCall) {
    // The literal is split after \x04 because c and d are hex digits and would join the escape.
    put("ab\x04" "cd\x03" "zz");
    Chunk c = take(100);
    EXPECT_EQ("ab", c.text);
    EXPECT_EQ(API_REMAP_EOT, c.end);
    c = take(100);
    EXPECT_EQ("cd", c.text);
    EXPECT_EQ(API_REMAP_END, c.end);
    // The bytes after the end byte were dropped with it: the next call reads the pipe afresh.
    put("q\x03");
    c = take(100);
    EXPECT_EQ("q", c.text);
    EXPECT_EQ(API_REMAP_END, c.end);
}

TEST_F(Remap, AFullBufferWithTheEndByteNextEndsNow) {
    put("abcd\x03" "xy");
    // Reads up to 3 bytes: "abc"; the buffer of 2 fills with "ab" and 'c' is next: type 1.
    Chunk c = take(2);
    EXPECT_EQ("ab", c.text);
    EXPECT_EQ(API_REMAP_FULL, c.end);
    // Holds "c"; then reads "d\x03": full after "cd" with 0x03 undelivered next: type 2, rest dropped.
    c = take(2);
    EXPECT_EQ("cd", c.text);
    EXPECT_EQ(API_REMAP_END, c.end);
    put("\x04");
    c = take(4);
    EXPECT_EQ("xy", c.text) << "bytes left in the pipe are not dropped";
    EXPECT_EQ(API_REMAP_EOT, c.end);
}

// Closing the write end gives end of file after "ab". Without an end byte before it, that counts
// as a failure.
TEST_F(Remap, ReadFailureIs39207WithTheBytesDelivered) {
    put("ab");
    close(p[1]);
    p[1] = -1;
    Chunk c = take(10);
    EXPECT_EQ(API_E_RELAY, c.rc);
    EXPECT_EQ("ab", c.text);
    EXPECT_EQ(API_REMAP_FAILED, c.end);
}

TEST(WaitForComms, PipeSocketTimeOutAndShortRead) {
    int p[2], s[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, s));
    int type = 0;
    // Nothing has been written and the wait is 0 seconds, so it times out at once.
    EXPECT_EQ(API_E_SLAVE_TIMEOUT, Wait_For_Comms(s[0], p[0], &type, 0));

    int32_t msg = 0x01020304;
    ASSERT_EQ(4, write(p[1], &msg, 4));
    EXPECT_EQ(0, Wait_For_Comms(s[0], p[0], &type, 5));
    EXPECT_EQ(2, type);
    // For the pipe, the wait also takes the four bytes off into qzcs_message. For the socket it
    // only reports type 1 and leaves the byte for the caller, as the read below shows.
    EXPECT_EQ(0, memcmp(&msg, qzcs_message, 4));

    ASSERT_EQ(1, write(s[1], "x", 1));
    EXPECT_EQ(0, Wait_For_Comms(s[0], p[0], &type, 5));
    EXPECT_EQ(1, type);
    char x;
    ASSERT_EQ(1, read(s[0], &x, 1));

    // Descriptors other than those of the first call are watched too.
    int q[2];
    ASSERT_EQ(0, pipe(q));
    ASSERT_EQ(4, write(q[1], &msg, 4));
    EXPECT_EQ(0, Wait_For_Comms(-1, q[0], &type, 5));
    EXPECT_EQ(2, type);

    ASSERT_EQ(2, write(p[1], "ab", 2));
    close(p[1]);
    EXPECT_EQ(API_E_SHORT_READ, Wait_For_Comms(s[0], p[0], &type, 5));

    // A preset readfrom is reported as the type even though the pipe is at end of file. It is
    // global, so it goes back to 0 afterwards.
    readfrom = 3;
    EXPECT_EQ(0, Wait_For_Comms(s[0], p[0], &type, 5));
    EXPECT_EQ(3, type);
    readfrom = 0;
    for (int fd : {p[0], s[0], s[1], q[0], q[1]}) close(fd);
}

TEST(HostPassword, MatchesOnlyItsOwnCryptHash) {
    struct crypt_data cd;
    // crypt_r needs its work area zeroed before first use.
    memset(&cd, 0, sizeof cd);
    std::string stored = crypt_r("right", "$6$saltsalt$", &cd);
    EXPECT_EQ(1, password_matches("right", stored.c_str()));
    EXPECT_EQ(0, password_matches("wrong", stored.c_str()));
    EXPECT_EQ(0, password_matches("", stored.c_str()));
    // Stored fields that are not hashes match nothing: an empty field does not admit an empty
    // password.
    for (const char* s : {"", "*", "!", "!!", "x"}) EXPECT_EQ(0, password_matches("", s)) << s;
}

}  // namespace
