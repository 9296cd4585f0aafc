// The message reader over a local socket pair: header checks, read-ahead, bodies, status words,
// scrambled and compressed messages.
#include "zelrpc_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Chosen bytes go into one end of a socket pair, and qzrpc_read_packet reads the other end through
// a slot of the library's connection table. SetUp makes the pair and the slot once the base
// fixture has reset the protocol globals; TearDown closes the slot and the test's own end. Input
// is made in two ways: packet() runs the library's builder for well-formed messages, header() lays
// out words by hand for malformed ones. A test that closes or gives away the peer sets it to -1,
// so that TearDown leaves it alone.
class ZelrpcReader : public ZelrpcTest {
protected:
    int peer = -1;  // our end; the library reads the other end through slot id
    // Stays 0 until SetUp has a slot, which TearDown takes as nothing to close.
    int id = 0;
    void SetUp() override {
        ZelrpcTest::SetUp();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[0];
        // From here on the fixture reaches sv[1] only through the slot; it keeps no copy of the
        // descriptor.
        id = qzrpc_add_connect(sv[1]);
        ASSERT_GT(id, 0);
        // default_timeout is a global that one test shortens; without the saved value the short
        // wait would leak into later tests.
        saved_default = default_timeout;
    }
    void TearDown() override {
        default_timeout = saved_default;
        if (id) {
            // The close has to succeed even after a test in which the reader met a time-out or the
            // end of the stream.
            EXPECT_EQ(qzrpc_close(id), 0);
        }
        if (peer >= 0) close(peer);
    }
    // The whole text goes in one write with nobody reading meanwhile, so it has to fit the
    // socket's buffer. A failed ASSERT leaves only this helper; the test body goes on.
    void send_bytes(const Bytes& b) {
        ASSERT_EQ(write(peer, b.data(), b.size()), (ssize_t)b.size());
    }
    struct timeval saved_default;
};

// Lays out six 32-bit words, 24 bytes, most significant byte first; the third word is fixed at 0.
// The argument count is the upper half of w5: 0x00010000 means one argument.
Bytes header(uint32_t w0, uint32_t dlen, uint32_t w3, uint32_t status, uint32_t w5) {
    Bytes h;
    for (uint32_t w : {w0, dlen, 0u, w3, status, w5})
        for (int s = 24; s >= 0; s -= 8) h.push_back((unsigned char)(w >> s));
    return h;
}

// Copies the built message out of the library's buffer, so a test can hold two messages side by
// side or cut one into pieces. The string records in args point at the caller's text, which must
// live until the build is done.
Bytes packet(std::vector<qzrpcdata> args, const char* name = nullptr) {
    char* p;
    int len;
    EXPECT_EQ(qzrpc_build_packet(1, 0, (int)args.size(), args.data(), name, &p, &len), 0);
    return Bytes(p, p + len);
}

// The first read must take in more than one message and give out just the first, or the second
// would be lost with the closed peer.
TEST_F(ZelrpcReader, TwoMessagesInOneWriteAreReadOneAtATime) {
    Bytes a = packet({zi(1), zs("first")});
    Bytes b = packet({zi(2), zs("second message")}, "NAME");
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    send_bytes(both);
    close(peer);  // the second message can only come from the read-ahead buffer
    peer = -1;
    qzrpcdata r[4];
    int n = 0;
    struct timeval tv = {2, 0};
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(r[0].arg.qz_int, 1);
    EXPECT_EQ(std::string(r[1].arg.qz_str.text, r[1].arg.qz_str.len), "first");
    // What stays in the slot is exactly the second message, header included.
    EXPECT_EQ(qzconarray[id].num_already_read, (int)b.size());
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    // The name is delivered as one more value behind the arguments: two arguments and "NAME" make
    // 3.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(r[0].arg.qz_int, 2);
    EXPECT_EQ(std::string(r[1].arg.qz_str.text, r[1].arg.qz_str.len), "second message");
    EXPECT_EQ(std::string(r[2].arg.qz_str.text, r[2].arg.qz_str.len), "NAME");
    // The buffer is empty and the peer closed, so the end of the stream between two messages is
    // reported as a connection not open.
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_NOTOPEN);
}

// Ten of the header's 24 bytes arrive first. The read that times out must keep them, since the
// next read has to begin at byte 0 of the message to make sense of it.
TEST_F(ZelrpcReader, TimeOutInTheHeaderKeepsTheBytesRead) {
    Bytes p = packet({zi(77)});
    send_bytes(Bytes(p.begin(), p.begin() + 10));
    qzrpcdata r[2];
    int n = 0;
    struct timeval tv = {0, 100000};
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_TIMEOUT);
    EXPECT_EQ(qzconarray[id].num_already_read, 10);
    send_bytes(Bytes(p.begin() + 10, p.end()));
    tv = {2, 0};
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(r[0].arg.qz_int, 77);
    // The finished message leaves nothing behind in the read-ahead count.
    EXPECT_EQ(qzconarray[id].num_already_read, 0);
}

// The header is whole and only the last 4 body bytes are missing. The caller's tv stays at 2
// seconds while the library-wide default is cut to 100 ms, and the code differs from the one for
// an unfinished header.
TEST_F(ZelrpcReader, TimeOutInTheBodyIsReportedApart) {
    default_timeout = {0, 100000};
    Bytes p = packet({zs("0123456789abcdef")});
    send_bytes(Bytes(p.begin(), p.end() - 4));
    qzrpcdata r[2];
    int n;
    struct timeval tv = {2, 0};
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_BODYTIMEOUT);
}

TEST_F(ZelrpcReader, MalformedHeadersGetTheirCodes) {
    // The rows give the reader a header without a body, so it must refuse before it waits for
    // more. 0x08010000 holds 0x0801 = 2049 in its upper half. 0x7FFFFFF0 is still positive as a
    // signed number, but adding the 24 header bytes would pass the 32-bit limit.
    struct Case {
        const char* what;
        Bytes bytes;
        int want;
    } cases[] = {
        {"bad magic", header(0x6D010000, 12, 0x02000000, 0, 0x00010000), QZRPC_E_BADMAGIC},
        {"version 3", header(0x6C030000, 12, 0x02000000, 0, 0x00010000), QZRPC_E_BADMAGIC},
        {"version 0", header(0x6C000000, 12, 0x02000000, 0, 0x00010000), QZRPC_E_BADMAGIC},
        {"data length 0", header(0x6C010000, 0, 0x02000000, 0, 0x00010000), QZRPC_E_BADLEN},
        {"negative data length", header(0x6C010000, 0x80000000u, 0x02000000, 0, 0x00010000),
         QZRPC_E_BADLEN},
        {"overlong data length", header(0x6C010000, 0x7FFFFFF0u, 0x02000000, 0, 0x00010000),
         QZRPC_E_BADLEN},
        {"2049 arguments", header(0x6C010000, 12, 0x02000000, 0, 0x08010000), QZRPC_E_BADCOUNT},
    };
    for (auto& c : cases) {
        send_bytes(c.bytes);
        qzrpcdata r[2];
        int n;
        struct timeval tv = {2, 0};
        EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), c.want) << c.what;
        // Drops whatever the refused header left in the slot, so that the next row is read from
        // its own first byte.
        qzconarray[id].num_already_read = 0;
    }
}

TEST_F(ZelrpcReader, BadValuesInABodyGetTheirCodes) {
    // One argument of type 9; then a string value that runs past the data length.
    Bytes h = header(0x6C010000, 12, 0x02000000, 0, 0x00010000);
    // Three words: length 1, type 9, and a value of 0. The data length of 12 is right, so only the
    // type can be at fault.
    Bytes body = {0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0};
    h.insert(h.end(), body.begin(), body.end());
    send_bytes(h);
    qzrpcdata r[2];
    int n;
    struct timeval tv = {2, 0};
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_BADARG);

    h = header(0x6C010000, 12, 0x02000000, 0, 0x00010000);
    // A string (type 3) that claims 9 bytes, while 12 - 8 = 4 follow its two descriptor words. It
    // is read on the same slot without a reset, so the refused body before it must have been taken
    // off the stream whole.
    body = {0, 0, 0, 9, 0, 0, 0, 3, 'a', 'b', 'c', 'd'};
    h.insert(h.end(), body.begin(), body.end());
    send_bytes(h);
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_BADLEN);
}

// The stream ends inside the body. That is reported as a closed connection, not as a body
// time-out, because no more bytes can come.
TEST_F(ZelrpcReader, TruncatedMessageAtEndOfStream) {
    Bytes p = packet({zs("abcdefgh")});
    send_bytes(Bytes(p.begin(), p.end() - 3));
    close(peer);
    peer = -1;
    qzrpcdata r[2];
    int n;
    struct timeval tv = {2, 0};
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_NOTOPEN);
}

// A status word other than 0 becomes the return value. The 4 body bytes still have to be consumed:
// the next header starts at byte 28, and reading it at byte 24 would give a bad magic.
TEST_F(ZelrpcReader, StatusIsReturnedAndTheBodySkipped) {
    Bytes h = header(0x6C010000, 4, 0x02000000, 30096, 0);
    Bytes body = {1, 2, 3, 4};
    h.insert(h.end(), body.begin(), body.end());
    Bytes next = packet({zi(5)});
    h.insert(h.end(), next.begin(), next.end());
    send_bytes(h);
    qzrpcdata r[2];
    int n;
    struct timeval tv = {2, 0};
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), 30096);
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(r[0].arg.qz_int, 5);
}

TEST_F(ZelrpcReader, FirstMessagePromotesTheVersion) {
    EXPECT_EQ(qzrpc_current_version, 1);
    send_bytes(packet({zi(1)}));  // high-version byte 2
    qzrpcdata r[2];
    int n;
    struct timeval tv = {2, 0};
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(qzrpc_current_version, 2);
    EXPECT_EQ(qzrpc_version_promotion, 0);
    // Promotion works once: the first message cleared its flag, so after this step back to 1 the
    // second message leaves the version alone.
    qzrpc_set_current_version(1);
    send_bytes(packet({zi(1)}));
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(qzrpc_current_version, 1);  // promotion is off
}

TEST_F(ZelrpcReader, ScrambledAndCompressedMessagesRoundTripThroughTheSocket) {
    // A second slot writes to our peer end, so the library talks to itself.
    int wid = qzrpc_add_connect(peer);
    ASSERT_GT(wid, 0);
    // The descriptor now belongs to slot wid, which is closed at the end of the test; TearDown
    // must not close it too.
    peer = -1;
    ASSERT_EQ(qzrpc_set_compression_flag(wid, 1), 0);
    EXPECT_EQ(qzrpc_get_compression_threshold(wid), 1024);
    qzrpc_set_current_version(2);
    qzrpc_set_encryption_type(1);
    ASSERT_EQ(qzrpc_set_encryption_state(1), 0);
    std::string text;
    // 3000 times 6 bytes is 18000, far above the threshold of 1024, and the repetition makes sure
    // that compression shrinks it.
    for (int i = 0; i < 3000; i++) text += "value\xFD";
    qzrpcdata args[2] = {zi(-4), zs(text)};
    struct timeval tv = {2, 0};
    // Writer and reader share one thread, so the compressed message must fit the socket's buffer
    // before anyone reads it.
    ASSERT_EQ(qzrpc_send_packet(wid, 0, 2, args, "P", &tv), 0);
    EXPECT_LT(qzrpc_get_snd_data_size(wid), qzrpc_get_real_data_size(wid));
    qzrpcdata r[3];
    int n;
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    // The reader takes the scrambling type from the message it received and records it here.
    EXPECT_EQ(qzrpc_encryption_type_last, 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(r[0].arg.qz_int, -4);
    EXPECT_EQ(std::string(r[1].arg.qz_str.text, r[1].arg.qz_str.len), text);
    // Both slots must agree on the size before compression.
    EXPECT_EQ(qzrpc_get_real_data_size(id), qzrpc_get_real_data_size(wid));
    EXPECT_EQ(qzrpc_close(wid), 0);
}

TEST_F(ZelrpcReader, SlotsAndSettings) {
    EXPECT_EQ(qzrpc_close(0), QZRPC_E_BADID);
    EXPECT_EQ(qzrpc_close(1024), QZRPC_E_BADID);
    // A reserved slot is a valid id without a descriptor, so calls on it fail as not open and not
    // as a bad id.
    int r = qzrpc_reserve_connect();
    ASSERT_GT(r, 0);
    EXPECT_EQ(qzconarray[r].connection_fd, -1);
    qzrpcdata d = zi(1);
    int n;
    EXPECT_EQ(qzrpc_call(r, nullptr, 1, &d, &n, &d, nullptr), QZRPC_E_NOTOPEN);
    // The same unopened slot now answers with the count error: the argument count is checked
    // before the connection.
    EXPECT_EQ(qzrpc_call(r, nullptr, 2049, &d, &n, &d, nullptr), QZRPC_E_BADCOUNT);
    EXPECT_EQ(qzrpc_call(1023, nullptr, 1, &d, &n, &d, nullptr), QZRPC_E_BADID);
    EXPECT_EQ(qzrpc_close(r), 0);
    EXPECT_EQ(qzrpc_set_ssl_flag(id, 2), QZRPC_E_BADSSLFLAG);
    EXPECT_EQ(qzrpc_set_ssl_flag(1000, 1), QZRPC_E_BADID);
    EXPECT_EQ(qzrpc_set_transport(id, 2), 0);
    // A transport of 2 is accepted, yet reads back as 1.
    EXPECT_EQ(qzrpc_get_transport(id), 1);
    EXPECT_EQ(qzrpc_set_compression_flag(id, -1), -1);
    EXPECT_EQ(qzrpc_set_compression_flag_all(2), 0);
    EXPECT_EQ(qzrpc_get_compression_flag(id), 2);
    // Sending and receiving each have their own no-wait setting, but share the descriptor's one
    // non-blocking mode. The mode may be cleared only when neither wants it, which the next lines
    // walk through.
    EXPECT_EQ(qzrpc_set_nowait(id, 1), 0);
    EXPECT_EQ(qzrpc_get_mode_nonblocking(id), 1);
    EXPECT_EQ(qzrpc_set_nowaitrcv(id), 0);
    EXPECT_EQ(qzrpc_clear_nowaitrcv(id), 0);
    EXPECT_EQ(qzrpc_get_mode_nonblocking(id), 1);  // still no-wait for sending
    EXPECT_EQ(qzrpc_set_nowait(id, 0), 0);
    EXPECT_EQ(qzrpc_clear_nowaitrcv(id), 0);
    EXPECT_EQ(qzrpc_get_mode_nonblocking(id), 0);
    EXPECT_EQ(qzrpc_get_mode_nonblocking(0), -1);

    // Names match in either case and read back in capitals; an unknown name falls back to IPV4.
    struct {
        const char* in;
        int value;
        const char* name;
    } ipv[] = {{"ipv6", 10, "IPV6"},          {"IPv4_IPv6", 137, "IPV4_IPV6"},
               {"ipv6_ipv4", 138, "IPV6_IPV4"}, {"IPVANY", 139, "IPVANY"},
               {"bogus", 2, "IPV4"},          {"IPV4", 2, "IPV4"}};
    for (auto& c : ipv) {
        EXPECT_EQ(qzrpc_set_ipv(c.in), c.value) << c.in;
        EXPECT_STREQ(qzrpc_get_ipv(), c.name);
    }
}

TEST_F(ZelrpcReader, NoWaitReceiveWouldBlock) {
    ASSERT_EQ(qzrpc_set_nowaitrcv(id), 0);
    qzrpcdata r[2];
    int n;
    struct timeval tv = {2, 0};
    // With no byte there, a no-wait slot answers at once, in spite of the 2 seconds in tv.
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_WOULDBLOCK);
    Bytes p = packet({zi(8)});
    // Once bytes have arrived the rest is waited for within the time-out.
    send_bytes(Bytes(p.begin(), p.begin() + 5));
    struct timeval shortwait = {0, 100000};
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &shortwait), QZRPC_E_TIMEOUT);
    EXPECT_EQ(qzconarray[id].num_already_read, 5);  // kept for the next read
    send_bytes(Bytes(p.begin() + 5, p.end()));
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(r[0].arg.qz_int, 8);
}

}  // namespace
