// Drives the slave's request loop in process: one request packed as the client sends it, written to
// a pipe, served by api_serve_requests, and the reply's values read back (integers in decimal,
// strings as sent). Shared by the handler suites of tests/api.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/pipe.h"

namespace apitest {

using reply = std::vector<std::string>;  // integers in decimal, strings as sent

struct value {
    bool is_int;
    int i;
    std::string s;
};
inline value I(int v) { return {true, v, ""}; }
inline value T(const std::string& s) { return {false, 0, s}; }

// One request through the request loop over a pair of pipes; its reply's values.
inline reply request(std::vector<value> args) {
    std::vector<qzrpcdata> list(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].is_int) api_set_int(&list[i], args[i].i);
        else api_set_str(&list[i], args[i].s.c_str());
    }
    char* pkt = nullptr;
    int len = 0;
    EXPECT_EQ(0, qzrpc_build_packet(QZRPC_TRANSPORT_NETWORK, 0, (int)list.size(), list.data(), nullptr, &pkt, &len));
    std::string input;
    int32_t w[2] = {len - QZRPC_HEADER_SIZE, (int32_t)list.size()};
    input.append((const char*)w, 8);
    input.append(pkt + QZRPC_HEADER_SIZE, (size_t)w[0]);
    int req[2], rep[2];
    EXPECT_EQ(0, pipe(req));
    EXPECT_EQ(0, pipe(rep));
    api_pipe_write_full(req[1], input.data(), (int)input.size());
    close(req[1]);
    int saved[2] = {pipe_fd[0], pipe_fd[1]};
    pipe_fd[0] = req[0];
    pipe_fd[1] = rep[1];
    api_serve_requests();
    pipe_fd[0] = saved[0];
    pipe_fd[1] = saved[1];
    close(req[0]);
    close(rep[1]);
    reply out;
    int32_t rlen = 0;
    if (api_pipe_read_full(rep[0], &rlen, 4) == 4 && rlen > QZRPC_HEADER_SIZE) {
        std::vector<char> p((size_t)rlen);
        if (api_pipe_read_full(rep[0], p.data(), rlen) == rlen) {
            qzrpcdata r[9];
            const unsigned char* h = (const unsigned char*)p.data() + 20;
            int total = (h[0] << 8) | h[1];  // argument count, most significant byte first
            if (qzrpc_unpack_args(QZRPC_TRANSPORT_NETWORK, p.data() + QZRPC_HEADER_SIZE, rlen - QZRPC_HEADER_SIZE,
                                  &total, total, 0, r) == 0)
                for (int i = 0; i < total && i < 8; ++i)
                    out.push_back(r[i].datatype == QZRPC_TYPE_INT ? std::to_string(r[i].arg.qz_int)
                                                                  : std::string(r[i].arg.qz_str.text, (size_t)r[i].arg.qz_str.len));
        }
    }
    close(rep[0]);
    return out;
}

}  // namespace apitest
