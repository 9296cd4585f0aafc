// The reply side of the slave: the two pipes' descriptors and the framing of every reply, whoever
// writes it (the request loop's own answers, each handler's one reply). A reply is the native 4-byte
// length and a whole Zelrpc packet, written in one go; a packet the codec cannot build is replaced
// by one of the codec's code alone, and when even that fails by one laid out by hand, so the parent
// always gets a reply.
#include <stdint.h>
#include <string.h>

#include "api/api.h"
#include "api/pipe.h"

extern "C" {
int pipe_fd[2] = {-1, -1};
int transport_type = QZRPC_TRANSPORT_NETWORK;
const char* ProcName = nullptr;
}

namespace {

// A reply of one integer, laid out by hand: used only when the codec cannot build one.
int fallback_packet(int code, unsigned char* p) {
    uint32_t w[9];
    w[0] = ((uint32_t)(0x6C00 | (qzrpc_current_version & 0xff)) << 16) | (uint32_t)(qzrpc_cur_seqno & 0xffff);
    qzrpc_cur_seqno = (qzrpc_cur_seqno + 1) % QZRPC_SEQNO_MODULO;
    w[1] = 12;
    w[2] = 0;
    w[3] = 0x02000000;
    w[4] = 0;
    w[5] = 1u << 16;
    w[6] = 1;  // descriptor: length 1, type 0
    w[7] = 0;
    w[8] = (uint32_t)code;
    for (int i = 0; i < 9; i++) {
        p[4 * i] = (unsigned char)(w[i] >> 24);
        p[4 * i + 1] = (unsigned char)(w[i] >> 16);
        p[4 * i + 2] = (unsigned char)(w[i] >> 8);
        p[4 * i + 3] = (unsigned char)w[i];
    }
    return 36;
}

}  // namespace

int api_send_reply(int count, qzrpcdata* list) {
    char* pkt = nullptr;
    int len = 0;
    unsigned char fallback[36];
    int rc = qzrpc_build_packet(transport_type, 0, count, list, ProcName, &pkt, &len);
    if (rc != 0) {
        if (debugLevel > 0) DebugPrint("q4api_slave: reply not built, code=%d.\n", rc);
        qzrpcdata d;
        api_set_int(&d, rc);
        if (qzrpc_build_packet(transport_type, 0, 1, &d, ProcName, &pkt, &len) != 0) {
            len = fallback_packet(rc, fallback);
            pkt = (char*)fallback;
        }
    }
    int32_t l = len;
    return api_pipe_write2(pipe_fd[1], &l, 4, pkt, len);
}

int api_send_status(int code) {
    qzrpcdata d;
    api_set_int(&d, code);
    return api_send_reply(1, &d);
}

void api_set_int(qzrpcdata* d, int v) {
    memset(d, 0, sizeof *d);
    d->datatype = QZRPC_TYPE_INT;
    d->datalen = 1;
    d->arg.qz_int = v;
}

void api_set_str(qzrpcdata* d, const char* text) { api_set_bytes(d, text, text ? (int)strlen(text) : 0); }

void api_set_bytes(qzrpcdata* d, const char* text, int len) {
    memset(d, 0, sizeof *d);
    d->datatype = QZRPC_TYPE_STRING;
    int n = text && len > 0 ? len : 0;
    d->datalen = n;
    d->arg.qz_str.len = n;
    d->arg.qz_str.text = (char*)text;
}
