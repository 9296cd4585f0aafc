// The request loop in process: requests written whole into a pipe whose write end is closed, the
// replies read back from a second pipe and decoded with the codec.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "api/pipe.h"

namespace {

constexpr int kSlot = 66;  // a code without a function: the tests put their own handler there
int handled = 0;

void counting_handler() {
    handled++;
    api_send_status(0);
}

class RequestLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, qzrpc_init());
        saved = APIFunctions[kSlot];
        APIFunctions[kSlot] = counting_handler;
        handled = 0;
    }
    void TearDown() override { APIFunctions[kSlot] = saved; }

    // Appends one request: size word, count word, then the data area the codec lays out for list.
    void add(std::vector<qzrpcdata> list) {
        char* pkt = nullptr;
        int len = 0;
        ASSERT_EQ(0, qzrpc_build_packet(QZRPC_TRANSPORT_NETWORK, 0, (int)list.size(), list.data(), nullptr, &pkt, &len));
        int32_t w[2] = {len - QZRPC_HEADER_SIZE, (int32_t)list.size()};
        input.append((const char*)w, 8);
        input.append(pkt + QZRPC_HEADER_SIZE, (size_t)w[0]);
    }

    // Runs the loop over the input; returns the integer code of every reply.
    std::vector<int> run() {
        std::vector<int> codes;
        int req[2], rep[2];
        if (pipe(req) != 0 || pipe(rep) != 0) return codes;
        EXPECT_EQ((int)input.size(), api_pipe_write_full(req[1], input.data(), (int)input.size()));
        close(req[1]);
        int saved_fd[2] = {pipe_fd[0], pipe_fd[1]};
        pipe_fd[0] = req[0];
        pipe_fd[1] = rep[1];
        api_serve_requests();
        pipe_fd[0] = saved_fd[0];
        pipe_fd[1] = saved_fd[1];
        close(req[0]);
        close(rep[1]);
        int32_t len;
        while (api_pipe_read_full(rep[0], &len, 4) == 4) {
            std::vector<char> pkt((size_t)len);
            if (len <= QZRPC_HEADER_SIZE || api_pipe_read_full(rep[0], pkt.data(), len) != len) break;
            qzrpcdata r[2];
            int total = 1;
            if (qzrpc_unpack_args(QZRPC_TRANSPORT_NETWORK, pkt.data() + QZRPC_HEADER_SIZE, len - QZRPC_HEADER_SIZE,
                                  &total, 1, 0, r) != 0 ||
                r[0].datatype != QZRPC_TYPE_INT)
                break;
            codes.push_back(r[0].arg.qz_int);
        }
        close(rep[0]);
        return codes;
    }

    api_handler saved = nullptr;
    std::string input;
};

qzrpcdata int_arg(int v) {
    qzrpcdata d;
    api_set_int(&d, v);
    return d;
}

// Argument 0 must be the integer code: a value of another type whose bytes happen to read as the
// code of a served slot reaches no handler; it is answered 30096 and the loop goes on.
TEST_F(RequestLoop, OnlyAnIntegerArgumentZeroNamesAFunction) {
    // A double whose low word in memory is the code.
    qzrpcdata dbl;
    memset(&dbl, 0, sizeof dbl);
    dbl.datatype = QZRPC_TYPE_DOUBLE;
    dbl.datalen = 1;
    uint64_t bits = kSlot;
    memcpy(&dbl.arg.qz_dbl, &bits, 8);
    // A counted string as long as the code.
    std::string text(kSlot, 'x');
    qzrpcdata str;
    api_set_str(&str, text.c_str());

    add({dbl});
    add({str, int_arg(1)});
    add({int_arg(kSlot), int_arg(2)});
    EXPECT_EQ((std::vector<int>{API_E_UNSUPPORTED, API_E_UNSUPPORTED, 0}), run());
    EXPECT_EQ(1, handled);
}

// The loop's one check of a request's arguments against its signature: a counted tail (KLSubCall,
// code 52) that announces more strings than the request carries, or a count outside
// 0..CP_CALL_MAX_ARGS, is answered -34 without reaching the handler; a fixed list that is short
// reaches its handler (missing arguments read as 0 and ""), and a code whose request has no handler
// (KLClearData 2, KLGetLastError 85) is answered 30096.
TEST_F(RequestLoop, SignatureRefusesACountedTailItCannotServe) {
    constexpr int kSubCall = 52, kLocate = 30, kArgCount = -34;
    api_handler saved_subcall = APIFunctions[kSubCall], saved_locate = APIFunctions[kLocate];
    APIFunctions[kSubCall] = counting_handler;
    APIFunctions[kLocate] = counting_handler;
    qzrpcdata name, value;
    api_set_str(&name, "SUB");
    api_set_str(&value, "a");
    add({int_arg(kSubCall), int_arg(1), name});                      // one announced, none sent
    add({int_arg(kSubCall), int_arg(-1), name});                     // count below 0
    add({int_arg(kSubCall), int_arg(17), name});                     // above CP_CALL_MAX_ARGS
    add({int_arg(kSubCall), int_arg(2), name, value});               // two announced, one sent
    add({int_arg(kSubCall), int_arg(1), name, value});               // served
    add({int_arg(kSubCall), int_arg(0), name, value});               // served: a string past the count
    add({int_arg(kLocate)});                                         // a short fixed list is served
    add({int_arg(2), int_arg(1)});
    add({int_arg(85)});
    std::vector<int> codes = run();
    APIFunctions[kSubCall] = saved_subcall;
    APIFunctions[kLocate] = saved_locate;
    EXPECT_EQ((std::vector<int>{kArgCount, kArgCount, kArgCount, kArgCount, 0, 0, 0, API_E_UNSUPPORTED,
                                API_E_UNSUPPORTED}),
              codes);
    EXPECT_EQ(3, handled);
}

}  // namespace
