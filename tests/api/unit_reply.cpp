// Reply framing on the reply pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include "api/api.h"
#include "api/pipe.h"

namespace {

// Without the codec's buffers no packet can be built: the reply still goes out, laid out by hand
// exactly as the codec lays out one integer, holding the codec's code.
TEST(Reply, GoesOutEvenWhenNoPacketCanBeBuilt) {
    if (qzrpc_write_buff.hdr) GTEST_SKIP() << "the codec was set up by an earlier test of this process";
    int p[2];
    ASSERT_EQ(0, pipe(p));
    int saved = pipe_fd[1];
    pipe_fd[1] = p[1];
    int seq = qzrpc_cur_seqno;
    EXPECT_EQ(0, api_send_status(API_E_UNSUPPORTED));
    pipe_fd[1] = saved;
    int32_t len = 0;
    ASSERT_EQ(4, api_pipe_read_full(p[0], &len, 4));
    ASSERT_EQ(36, len);
    unsigned char b[36];
    ASSERT_EQ(36, api_pipe_read_full(p[0], b, 36));
    const unsigned char want[36] = {0x6c, 0x01, 0x00, (unsigned char)seq, 0, 0, 0, 0x0c, 0, 0, 0, 0,
                                    0x02, 0,    0,    0,                   0, 0, 0, 0,    0, 1, 0, 0,
                                    0,    0,    0,    1,                   0, 0, 0, 0,    0, 1, 0x3c, 0x6b};
    EXPECT_EQ(0, memcmp(want, b, 36));  // the value 81003
    EXPECT_EQ((seq + 1) % 8, qzrpc_cur_seqno);
    close(p[0]);
    close(p[1]);
}

}  // namespace

namespace {

TEST(Reply, StringValuesEndAtTheirFirstNul) {
    qzrpcdata d;
    api_set_str(&d, "ab\0cd");
    EXPECT_EQ(QZRPC_TYPE_STRING, d.datatype);
    EXPECT_EQ(2, d.datalen);
    EXPECT_EQ(2, d.arg.qz_str.len);
    api_set_str(&d, nullptr);
    EXPECT_EQ(0, d.arg.qz_str.len);
    api_set_int(&d, -5);
    EXPECT_EQ(QZRPC_TYPE_INT, d.datatype);
    EXPECT_EQ(1, d.datalen);
    EXPECT_EQ(-5, d.arg.qz_int);
}

}  // namespace
