// Fuzz target over the slave's request loop. The input is what arrives on the request pipe after a
// successful log-on: any number of requests (size word, count word, block, the words in host byte
// order), well-formed or not. It goes into the request pipe, whose write end is then closed, and
// api_serve_requests runs in process over the recording host-program interface until the pipe ends.
// The replies go to a second pipe, drained afterwards.
//
// A KLSubCall hands the request pipe to the subroutine as its terminal input, and the call drops
// what the subroutine leaves unread: a client never sends its next request before the answer. So
// the input is written at once up to and including each KLSubCall, and the rest only once every
// request before it is answered, by a feeder thread that plays the client (only for an input that
// holds a KLSubCall: the hand-over between two threads costs most of a run's time).
//
// Besides crashes, leaks and sanitizer findings, the target stops on a broken reply stream: every
// request whose block arrived whole gets exactly one reply (a length word and a packet the codec
// reads back), and the loop only stops at the end of the input or at a size below 1.
//
// Slot 66 (a code without a function) gets an echo handler here, so that requests reach a handler:
// it reads every argument through the handler accessors and answers 0, the argument count and
// arguments 1.. as received. It is entered only for a request whose argument 0 is the integer 66.
//
// KLExecute (slot 15) answers with a stream, not a reply, and then reads the parent's three bytes
// from the request pipe, so the requests after it are no longer framed as the input frames them:
// its slot is emptied here (answered as unsupported). Its stream is covered by the command
// handlers' own tests; the one argument it reads goes through api_arg_copy, which the echo covers.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "api/api.h"
#include "api/pipe.h"

namespace {

constexpr int kEchoSlot = 66;
constexpr int kExecuteSlot = 15;
constexpr int kSubCallSlot = 52;
constexpr int kMaxMessage = 1 << 16;  // blocks above this are refused and read past
constexpr size_t kMaxInput = 1 << 17;

int req[2] = {-1, -1};  // request pipe: the harness writes [1], the loop reads [0]
int rep[2] = {-1, -1};  // reply pipe: the loop writes [1], the harness drains [0]
size_t input_cap = 0;
qzrpcdata reply_args[QZRPC_MAX_ARGS + 1];
volatile unsigned sink;

[[noreturn]] void fail(const char* what, long a, long b) {
    fprintf(stderr, "api_requests: %s (%ld, %ld)\n", what, a, b);
    abort();
}

void echo_handler() {
    if (args_read[0].datatype != QZRPC_TYPE_INT || args_read[0].arg.qz_int != kEchoSlot)
        fail("handler entered for a request whose argument 0 is not its code", args_read[0].datatype,
             args_read[0].arg.qz_int);
    unsigned sum = 0;
    for (int i = 0; i < num_args_read; i++) {
        sum += (unsigned)api_arg_int(i);
        klstring s = api_arg_str(i);
        for (int k = 0; k < s.len; k++) sum += (unsigned char)s.text[k];
        char* c = nullptr;
        if (api_arg_copy(i, &c) == 0) {
            sum += (unsigned)strlen(c);
            free(c);
        }
    }
    sink = sum;
    std::vector<qzrpcdata> list((size_t)num_args_read + 1);
    memset(list.data(), 0, sizeof(qzrpcdata) * list.size());
    api_set_int(&list[0], 0);
    api_set_int(&list[1], num_args_read);
    for (int i = 1; i < num_args_read; i++) list[(size_t)i + 1] = args_read[i];
    api_send_reply(num_args_read + 1, list.data());
}

int pipe_with_room(int fds[2]) {
    if (pipe(fds) != 0) return -1;
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    // A writer never waits: a full pipe fails the write instead (the readers wait for their input).
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    return fcntl(fds[1], F_GETPIPE_SZ);
}

bool setup() {
    if (qzrpc_init() != 0) return false;
    qzrpc_set_current_version(1);
    qzrpc_max_message_size = kMaxMessage;
    transport_type = QZRPC_TRANSPORT_NETWORK;
    q4_logged_on = 1;
    APIFunctions[kEchoSlot] = echo_handler;
    APIFunctions[kExecuteSlot] = nullptr;
    return true;
}

// Requests of the input the loop must answer: those whose block arrived whole, up to the first
// size below 1.
long expected_replies(const uint8_t* d, size_t n) {
    long replies = 0;
    size_t off = 0;
    while (n - off >= 8) {
        int32_t size;
        memcpy(&size, d + off, 4);
        off += 8;
        if (size < 1 || (size_t)size > n - off) break;
        off += (size_t)size;
        replies++;
    }
    return replies;
}

// Reads exactly n bytes of fd into out: false when the pipe ended first.
bool read_exact(int fd, std::vector<char>* out, size_t n) {
    char buf[65536];
    while (n > 0) {
        ssize_t r = read(fd, buf, n < sizeof buf ? n : sizeof buf);
        if (r <= 0) return false;
        out->insert(out->end(), buf, buf + r);
        n -= (size_t)r;
    }
    return true;
}

void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) abort();
        p += w;
        n -= (size_t)w;
    }
}

// A point where the client waits: the input up to `end` is written, and `replies` answers must come
// before the rest.
struct sync_point {
    size_t end;
    long replies;
};

// Whether a whole block is one the loop hands to KLSubCall: its codec reads it, and argument 0 is
// the integer 52. Run before the loop starts (the codec is not shared between threads).
bool is_subcall(const uint8_t* block, int32_t size, int32_t count) {
    static qzrpcdata scratch[API_MAX_ARGS + 1];
    if (count < 1 || count > API_MAX_ARGS || size > kMaxMessage) return false;
    std::vector<char> copy(block, block + size);
    int total = count;
    if (qzrpc_unpack_args(QZRPC_TRANSPORT_NETWORK, copy.data(), size, &total, count, 0, scratch) != 0) return false;
    return scratch[0].datatype == QZRPC_TYPE_INT && scratch[0].arg.qz_int == kSubCallSlot;
}

// The points after each KLSubCall, framed as expected_replies frames the input.
std::vector<sync_point> sync_points(const uint8_t* d, size_t n) {
    std::vector<sync_point> points;
    long replies = 0;
    size_t off = 0;
    while (n - off >= 8) {
        int32_t size, count;
        memcpy(&size, d + off, 4);
        memcpy(&count, d + off + 4, 4);
        if (size < 1 || (size_t)size > n - off - 8) break;
        off += 8 + (size_t)size;
        replies++;
        if (is_subcall(d + off - size, size, count)) points.push_back({off, replies});
    }
    return points;
}

// The client: the input piece by piece, each piece once the answers before it came (kept in
// *replies, a length word and a packet each); then the request pipe closed. It stops feeding when
// the reply pipe ends (the loop has stopped).
void feed_requests(const uint8_t* d, size_t n, const std::vector<sync_point>* points, std::vector<char>* replies) {
    size_t off = 0;
    long got = 0;
    bool answered = true;
    for (const sync_point& p : *points) {
        write_all(req[1], d + off, p.end - off);
        off = p.end;
        while (answered && got < p.replies) {
            int32_t len = 0;
            answered = read_exact(rep[0], replies, 4);
            if (answered) memcpy(&len, replies->data() + replies->size() - 4, 4);
            if (answered && (len < QZRPC_HEADER_SIZE || len > kMaxMessage * 4))
                fail("reply length out of bounds", len, got);
            answered = answered && read_exact(rep[0], replies, (size_t)len);
            got += answered;
        }
        if (!answered) break;
    }
    if (answered) write_all(req[1], d + off, n - off);
    close(req[1]);
    req[1] = -1;
}

// Checks every reply in all (the feeder's, then whatever came after); returns their count.
long check_replies(std::vector<char>& all) {
    char buf[65536];
    for (;;) {
        ssize_t r = read(rep[0], buf, sizeof buf);
        if (r <= 0) break;
        all.insert(all.end(), buf, buf + r);
    }
    long replies = 0;
    size_t off = 0;
    std::vector<char> area;
    while (off < all.size()) {
        if (all.size() - off < 4) fail("reply length word cut short", (long)off, (long)all.size());
        int32_t len;
        memcpy(&len, all.data() + off, 4);
        off += 4;
        if (len < QZRPC_HEADER_SIZE || (size_t)len > all.size() - off)
            fail("reply length out of bounds", len, (long)(all.size() - off));
        const unsigned char* h = (const unsigned char*)all.data() + off;
        uint32_t w[6];
        for (int i = 0; i < 6; i++)
            w[i] = (uint32_t)h[4 * i] << 24 | (uint32_t)h[4 * i + 1] << 16 | (uint32_t)h[4 * i + 2] << 8 | h[4 * i + 3];
        if (w[0] >> 24 != QZRPC_MAGIC) fail("reply without the magic byte", (long)(w[0] >> 24), replies);
        if (w[1] != (uint32_t)len - QZRPC_HEADER_SIZE) fail("reply data length disagrees", (long)w[1], len);
        if ((w[3] >> 16 & 0xff) != 0 || (w[3] >> 8 & 0xff) != 0) fail("reply compressed or scrambled", (long)w[3], 0);
        int argc = (int)(w[5] >> 16), namelen = (int)(w[5] & 0xffff);
        if (argc < 1 || namelen != 0) fail("reply argument count or name length", argc, namelen);
        // The client reads it back with the same codec.
        area.assign(all.data() + off + QZRPC_HEADER_SIZE, all.data() + off + len);
        int total = argc;
        int rc = qzrpc_unpack_args(QZRPC_TRANSPORT_NETWORK, area.data(), (int)area.size(), &total, argc, 0,
                                   reply_args);
        if (rc != 0) fail("reply the codec cannot read", rc, argc);
        if (reply_args[0].datatype != QZRPC_TYPE_INT) fail("reply without an integer code", reply_args[0].datatype, 0);
        off += (size_t)len;
        replies++;
    }
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    static bool ready = false;
    if (!ready) {
        if (!setup()) abort();
        ready = true;
    }
    if (pipe_with_room(req) < 0) abort();
    int room = pipe_with_room(rep);
    if (room < 0) abort();
    // The request pipe takes the whole input; the reply pipe takes every reply (at most 40 bytes
    // per 9 input bytes, an echo not much more than its request).
    int req_room = fcntl(req[1], F_GETPIPE_SZ);
    input_cap = (size_t)(req_room < room / 5 ? req_room : room / 5);
    if (input_cap > kMaxInput) input_cap = kMaxInput;
    if (n <= input_cap) {
        std::vector<char> replies;
        const std::vector<sync_point> points = sync_points(d, n);
        // Without a KLSubCall the whole input goes in before the loop starts, in this thread.
        if (points.empty()) feed_requests(d, n, &points, &replies);
        std::thread feeder;
        if (!points.empty()) feeder = std::thread(feed_requests, d, n, &points, &replies);
        pipe_fd[0] = req[0];
        pipe_fd[1] = rep[1];
        api_serve_requests();
        pipe_fd[0] = pipe_fd[1] = -1;
        close(rep[1]);
        rep[1] = -1;
        if (feeder.joinable()) feeder.join();
        long want = expected_replies(d, n);
        long got = check_replies(replies);
        if (got != want) fail("replies do not match the requests (got, expected)", got, want);
    }
    for (int* fd : {&req[0], &req[1], &rep[0], &rep[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    return 0;
}
