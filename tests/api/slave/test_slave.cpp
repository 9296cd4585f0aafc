// The slave for tests: the request loop of q4_api over the recording stand-in of the host-program
// interface. With API_TEST_ECHO_SLOT=N an echo handler serves code N: it answers 0, the argument
// count, then arguments 1.. as received. An echo whose argument 1 is the integer -9999 answers with
// a record the codec refuses to pack, to show the reply that goes out when a packet cannot be built.
// With API_TEST_STREAM_SLOT=N code N answers like a command run: the start word, the text of
// argument 1 as output (then as many bytes of input as argument 2 says, read from the request
// pipe), the end byte 0x03, then the codes 7 and 0 when the parent sends "GGA".
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "api/api.h"
#include "api/pipe.h"

namespace {
void echo_handler() {
    std::vector<qzrpcdata> list((size_t)num_args_read + 1);
    memset(list.data(), 0, sizeof(qzrpcdata) * list.size());
    api_set_int(&list[0], 0);
    api_set_int(&list[1], num_args_read);
    for (int i = 1; i < num_args_read; i++) list[(size_t)i + 1] = args_read[i];
    if (num_args_read > 1 && args_read[1].datatype == QZRPC_TYPE_INT && args_read[1].arg.qz_int == -9999)
        list[2].datatype = 9;
    api_send_reply(num_args_read + 1, list.data());
}
void stream_handler() {
    int32_t zero = 0;
    api_pipe_write_full(pipe_fd[1], &zero, 4);
    klstring t = api_arg_str(1);
    if (t.len > 0) api_pipe_write_full(pipe_fd[1], t.text, t.len);
    // Argument 2: bytes of standard input to read from the request pipe and echo.
    int n = num_args_read > 2 ? api_arg_int(2) : 0;
    if (n > 0 && n < 4096) {
        char in[4096];
        int got = api_pipe_read_full(pipe_fd[0], in, n);
        if (got > 0) api_pipe_write_full(pipe_fd[1], in, got);
    }
    api_pipe_write_full(pipe_fd[1], "\x03", 1);
    char gga[3];
    if (api_pipe_read_full(pipe_fd[0], gga, 3) == 3 && memcmp(gga, "GGA", 3) == 0) {
        int32_t codes[2] = {7, 0};
        api_pipe_write_full(pipe_fd[1], codes, 8);
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (const char* s = getenv("API_TEST_ECHO_SLOT")) {
        int n = atoi(s);
        if (n >= 0 && n < API_NFUNCTIONS) APIFunctions[n] = echo_handler;
    }
    if (const char* s = getenv("API_TEST_STREAM_SLOT")) {
        int n = atoi(s);
        if (n >= 0 && n < API_NFUNCTIONS) APIFunctions[n] = stream_handler;
    }
    return q4api_slave_main(argc, argv);
}
