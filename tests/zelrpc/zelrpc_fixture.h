// Shared set-up of the Zelrpc suites: a fresh protocol state before every test.
#pragma once
#include "zelrpc/zelrpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Resets the library's global protocol settings before each test, so no test depends on the order
// they run in. The helpers after it build argument records for the codec; the text helpers store
// only a pointer, so the text must outlive the record.
class ZelrpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qzrpc_init(), 0);
        qzrpc_current_version = 1;
        qzrpc_version_promotion = 1;
        qzrpc_encryption_state = 0;
        qzrpc_encryption_type = 0;
        qzrpc_encryption_type_last = 0;
        qzrpc_cur_seqno = 0;
        qzrpc_max_message_size = QZRPC_DEFAULT_MAX_MESSAGE;
    }
};

inline qzrpcdata zi(int v) {
    qzrpcdata d{};
    d.datatype = QZRPC_TYPE_INT;
    // A scalar has a length of 1; only text records carry a byte count.
    d.datalen = 1;
    d.arg.qz_int = v;
    return d;
}
inline qzrpcdata zd(double v) {
    qzrpcdata d{};
    d.datatype = QZRPC_TYPE_DOUBLE;
    d.datalen = 1;
    d.arg.qz_dbl = v;
    return d;
}
// The record points into s, so a temporary string would leave it dangling after the full
// expression.
inline qzrpcdata zs(const std::string& s) {
    qzrpcdata d{};
    d.datatype = QZRPC_TYPE_STRING;
    d.datalen = (int)s.size();
    d.arg.qz_str.len = (int)s.size();
    d.arg.qz_str.text = const_cast<char*>(s.data());
    return d;
}
// A literal's bytes, without a temporary std::string whose buffer would die first.
inline qzrpcdata zs(const char* s) {
    qzrpcdata d{};
    d.datatype = QZRPC_TYPE_STRING;
    d.datalen = (int)std::strlen(s);
    d.arg.qz_str.len = d.datalen;
    d.arg.qz_str.text = const_cast<char*>(s);
    return d;
}
inline qzrpcdata zc(const char* s, int type = QZRPC_TYPE_CHAR) {
    qzrpcdata d{};
    d.datatype = type;
    // A null text gives a record of length 0 with a null pointer.
    d.datalen = s ? (int)std::strlen(s) : 0;
    d.arg.qz_chr = const_cast<char*>(s);
    return d;
}
inline uint32_t be32(const unsigned char* p) {
    // Widened before the shift, since a byte of 0x80 or more moved up by 24 does not fit a signed
    // int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
