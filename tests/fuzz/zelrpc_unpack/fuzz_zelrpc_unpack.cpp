// Fuzz target over the Zelrpc data-area unpacker, the message reader and the decompressor.
// Input: byte 0 selects the target; for the unpacker bytes 1-6 give the transport, the descriptor
// count, the record count and the procedure-name length, the rest is the data area; for the
// reader the rest is what arrives on the connection.
#include "zelrpc/zelrpc.h"

#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

static qzrpcdata records[QZRPC_MAX_ARGS + 1];
volatile unsigned fuzz_sink;

static void fuzz_unpack(const uint8_t* d, size_t n) {
    if (n < 7) return;
    int transport = (d[1] & 1) ? 2 : 1;
    int total = ((d[2] << 8) | d[3]) % (QZRPC_MAX_ARGS + 2);
    int count = total ? d[4] % (total + 1) : 0;
    int namelen = (d[5] << 8 | d[6]) % 64;
    std::vector<char> area(d + 7, d + n);
    int t = total;
    int rc = qzrpc_unpack_args(transport, area.empty() ? nullptr : area.data(), (int)area.size(), &t,
                               count, namelen, records);
    // Touch what the records point at, as a caller would.
    if (rc != 0) return;
    unsigned sum = 0;
    for (int i = 0; i < count; i++) {
        const qzrpcdata& r = records[i];
        if (r.datatype == QZRPC_TYPE_STRING && r.arg.qz_str.text)
            for (int k = 0; k < r.arg.qz_str.len; k++) sum += (unsigned char)r.arg.qz_str.text[k];
        if ((r.datatype == QZRPC_TYPE_CHAR || r.datatype == QZRPC_TYPE_INT64) && r.arg.qz_chr)
            sum += (unsigned)strlen(r.arg.qz_chr);
    }
    fuzz_sink = sum;
}

static void fuzz_reader(const uint8_t* d, size_t n) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    int bufsize = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    size_t off = 0;
    while (off < n) {
        ssize_t w = write(sv[0], d + off, n - off);
        if (w <= 0) break;
        off += (size_t)w;
    }
    close(sv[0]);
    int id = qzrpc_add_connect(sv[1]);
    if (!id) {
        close(sv[1]);
        return;
    }
    qzrpc_version_promotion = 1;
    for (int i = 0; i < 8; i++) {
        int count = 0;
        struct timeval tv = {0, 1000};
        int rc = qzrpc_read_packet(id, &count, records, &tv);
        if (rc == QZRPC_E_NOTOPEN || rc == QZRPC_E_TIMEOUT || rc == QZRPC_E_BODYTIMEOUT) break;
    }
    qzrpc_close(id);
}

static void fuzz_decompress(const uint8_t* d, size_t n) {
    if (n < 2) return;
    std::vector<char> in(d + 1, d + n);
    char* out;
    int len;
    qzrpc_decompress(in.data(), (int)in.size(), &out, &len);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    static bool ready = false;
    if (!ready) {
        qzrpc_init();
        qzrpc_max_message_size = 1 << 20;
        default_timeout.tv_sec = 0;
        default_timeout.tv_usec = 1000;
        ready = true;
    }
    if (n < 1) return 0;
    switch (d[0] % 3) {
    case 0: fuzz_unpack(d, n); break;
    case 1: fuzz_reader(d + 1, n - 1); break;
    default: fuzz_decompress(d, n); break;
    }
    return 0;
}
