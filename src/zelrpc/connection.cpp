// Zelrpc connection layer: connect and first call, calls, sending and reading whole messages over
// TCP or TLS with time-outs, read-ahead buffering, no-wait modes and the address-family preference.
#include "zelrpc/zelrpc.h"
#include "zelrpc/internal.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Keeps connections in the slots of qzconarray and runs request and reply messages over them. A
// connect reserves a slot, resolves the node, opens the socket, sets up TLS if asked and makes a
// first call; a failure at any of these stages gives the slot up again. A call loads the slot's
// protocol version into the shared globals, builds and writes one packet, then reads one reply
// into the shared read buffer. Bytes received beyond that reply wait in the slot's read-ahead
// buffer for the next read. The version and the read buffer are not per slot, so one call must
// finish before another begins.
int qzrpc_client_ipvsetting = QZRPC_IPV4;
struct timeval default_timeout = {QZRPC_DEFAULT_TIMEOUT, 0};
char qzrpcnam[] = QZRPC_DEFAULT_SERVICE;
char qzrpc_service_name[QZRPC_SERVICE_NAME_SIZE];
int ssl_read_more = 0;

static int default_transport = QZRPC_TRANSPORT_NETWORK;

// TLS objects that qzrpc_connect_secure made itself and qzrpc_close therefore frees.
static bool owns_tls[QZRPC_MAX_CONNECTIONS];

// ---------------------------------------------------------------------------------------------
// Slots

static bool id_in_range(int id) { return id >= 0 && id < QZRPC_MAX_CONNECTIONS; }
// True for a reserved slot as well as a connected one, so transfer functions test open separately.
static bool slot_used(int id) { return id_in_range(id) && qzconarray[id].used; }

// Writes the default into the caller's own struct, so a zero time-out is changed for the caller
// too. A null pointer is left null, and wait_ready then waits without limit.
static void apply_default_timeout(struct timeval* tv) {
    if (tv && tv->tv_sec == 0 && tv->tv_usec == 0) *tv = default_timeout;
}

// Releases only the memory the slot owns. It closes no socket and frees no TLS object, so
// qzrpc_close must do both first, while the slot still holds the pointers.
static void free_slot(int id) {
    qzconnection* c = &qzconarray[id];
    free(c->already_read);
    free(c->serverid);
    memset(c, 0, sizeof *c);
    // Zero is a valid descriptor, so the cleared slot needs -1 to mean that there is no socket.
    c->connection_fd = -1;
    owns_tls[id] = false;
}

// Takes the lowest free slot from QZRPC_FIRST_ID up and returns its id, or 0 when all are used.
// The slot is cleared first, because some setters accept ids that are not in use and may have left
// values there.
static int take_slot(int sock, int open) {
    for (int id = QZRPC_FIRST_ID; id <= QZRPC_LAST_ID; id++) {
        qzconnection* c = &qzconarray[id];
        if (c->used) continue;
        free_slot(id);
        c->used = 1;
        c->connection_fd = sock;
        c->open = open;
        c->transport = default_transport;
        c->version = qzrpc_current_version;
        c->promotion = qzrpc_version_promotion;
        return id;
    }
    return 0;
}

int qzrpc_add_connect(int sock) { return take_slot(sock, 1); }

// Holds a slot before there is a socket. With open at 0, reads and writes return QZRPC_E_NOTOPEN
// until qzrpc_connect_internal fills in the descriptor.
int qzrpc_reserve_connect(void) { return take_slot(-1, 0); }

int qzrpc_close(int id) {
    if (!qzrpc_read_buff.hdr) return QZRPC_E_NOBUFFERS;
    if (id < QZRPC_FIRST_ID || id > QZRPC_LAST_ID || !qzconarray[id].used) return QZRPC_E_BADID;
    qzconnection* c = &qzconarray[id];
    if (c->transport != QZRPC_TRANSPORT_NETWORK) return 0;
    // TLS objects handed in through qzrpc_set_ssl or qzrpc_set_ssl_context do not set this mark,
    // so they stay the caller's to free. For owned ones the shutdown has to come before close
    // below, as its closing alert travels over the same socket.
    if (owns_tls[id]) {
        if (c->ssl) {
            SSL_shutdown(c->ssl);
            SSL_free(c->ssl);
        }
        if (c->sctx) SSL_CTX_free(c->sctx);
    }
    int rc = 0;
    if (c->connection_fd >= 0 && close(c->connection_fd) != 0) rc = QZRPC_E_NOMEM;
    free_slot(id);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Raw transfer

// Waits until the socket is ready for `events`. 0 ready, 81015 expired, 81002 failed.
static int wait_ready(int fd, short events, const struct timeval* tv) {
    int ms = -1;
    if (tv) {
        // Microseconds are rounded up, so a tiny wait does not become a poll of 0 ms: {2, 500}
        // gives 2000 + 1499 / 1000 = 2001 ms. The sum is 64 bits wide and is capped below to what
        // poll accepts.
        long long t = (long long)tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000;
        ms = t > 0x7FFFFFFF ? 0x7FFFFFFF : (int)t;
    }
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r < 0) {
            // A signal restarts the wait with the full time, so interrupted waits can last longer
            // than tv.
            if (errno == EINTR) continue;
            return QZRPC_E_NOTOPEN;
        }
        if (r == 0) return QZRPC_E_TIMEOUT;
        return 0;
    }
}

// Puts n bytes back at the front of the slot's read-ahead buffer.
static int push_back(qzconnection* c, const char* bytes, int n) {
    if (n <= 0) return 0;
    // Computed in 64 bits so that the size check sees the true sum before it is narrowed to int.
    // The buffer grows with some spare room, which saves a realloc on small later additions.
    int64_t need = (int64_t)c->num_already_read + n;
    if (need > c->len_already_read) {
        int64_t size = need + QZRPC_READAHEAD_EXTRA;
        if (size > 0x7FFFFFFF) return QZRPC_E_NOMEM;
        char* p = (char*)realloc(c->already_read, (size_t)size);
        if (!p) return QZRPC_E_NOMEM;
        c->already_read = p;
        c->len_already_read = (int)size;
    }
    // Older bytes shift back by n, since the returned bytes were received before them. With "cd"
    // held and "ab" put back, the buffer becomes "abcd".
    if (c->num_already_read) memmove(c->already_read + n, c->already_read, (size_t)c->num_already_read);
    memcpy(c->already_read, bytes, (size_t)n);
    c->num_already_read += n;
    return 0;
}

// Sends all count bytes or returns an error. The time-out applies to each wait for the socket, not
// to the whole transfer. check asks for QZRPC_E_WOULDBLOCK instead of waiting, and counts only on
// a non-blocking slot and only until the first bytes are out.
int qzrpc_writen(int id, const char* buf, int count, struct timeval* timeout, int check) {
    if (!slot_used(id)) return QZRPC_E_BADID;
    qzconnection* c = &qzconarray[id];
    if (!c->open) return QZRPC_E_NOTOPEN;
    int done = 0;
    while (done < count) {
        if (!c->nonblocking) check = 0;
        if (!(c->nowaitsnd && check && c->nonblocking)) {
            int r = wait_ready(c->connection_fd, POLLOUT, timeout);
            if (r) return r;
        }
        int n;
        if (c->ssl_flag) {
            if (!c->ssl) return QZRPC_E_TLS;
            // SSL_get_error also looks at the thread's OpenSSL error queue, so an old entry left
            // there could make this call's result look like a failure.
            ERR_clear_error();
            n = SSL_write(c->ssl, buf + done, count - done);
            if (n <= 0) {
                int e = SSL_get_error(c->ssl, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    if (check) return QZRPC_E_WOULDBLOCK;
                    // The retry passes the same pointer and length, because done has not moved;
                    // OpenSSL expects this of a repeated SSL_write.
                    continue;
                }
                if (e == SSL_ERROR_ZERO_RETURN) return QZRPC_E_NOTOPEN;
                return QZRPC_E_TLS;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would by default end the process.
            n = (int)send(c->connection_fd, buf + done, (size_t)(count - done), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (check) return QZRPC_E_WOULDBLOCK;
                    continue;
                }
                return QZRPC_E_NOTOPEN;
            }
            if (n == 0) return QZRPC_E_NOTOPEN;
        }
        done += n;
        // Once part of the message is out the rest must follow, or the peer would be left with
        // half a message. From here on the loop waits rather than returning QZRPC_E_WOULDBLOCK.
        check = 0;
    }
    return 0;
}

// Reads at least min and at most max bytes, taking the slot's read-ahead bytes first and touching
// the socket only if those are fewer than min. nread is set to 0 at the start and gets the count
// only on success. The time-out applies to each wait, not to the whole read.
int qzrpc_readn(int id, char* buf, int min, int max, int* nread, struct timeval* timeout,
                int check) {
    if (nread) *nread = 0;
    if (!slot_used(id)) return QZRPC_E_BADID;
    qzconnection* c = &qzconarray[id];
    if (!c->open) return QZRPC_E_NOTOPEN;
    if (max < min) max = min;
    int got = 0;
    if (c->num_already_read > 0 && max > 0) {
        int take = c->num_already_read < max ? c->num_already_read : max;
        memcpy(buf, c->already_read, (size_t)take);
        c->num_already_read -= take;
        // What was not taken moves to the front. The loop below is entered only when the
        // read-ahead buffer has been emptied: if bytes remain, max was reached, and max is at
        // least min.
        memmove(c->already_read, c->already_read + take, (size_t)c->num_already_read);
        got = take;
    }
    while (got < min) {
        // In no-wait mode the first attempt goes straight to the read, which reports at once that
        // nothing is there. After the first bytes check is 0 and the loop waits as usual.
        if (!(c->nowaitrcv && check)) {
            // Decrypted bytes held by TLS are ready without the socket being readable.
            bool pending = c->ssl_flag && c->ssl && SSL_pending(c->ssl) > 0;
            if (!pending) {
                int r = wait_ready(c->connection_fd, POLLIN, timeout);
                if (r) {
                    // Keep what arrived, so that the next read gets it again.
                    if (r == QZRPC_E_TIMEOUT && push_back(c, buf, got)) return QZRPC_E_NOMEM;
                    return r;
                }
            }
        }
        int n;
        if (c->ssl_flag) {
            if (!c->ssl) return QZRPC_E_TLS;
            ERR_clear_error();
            n = SSL_read(c->ssl, buf + got, max - got);
            if (n <= 0) {
                int e = SSL_get_error(c->ssl, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    if (check) {
                        // Bytes already copied to buf, for instance from the read-ahead buffer, go
                        // back to the slot, so a caller that tries again gets the message from its
                        // start.
                        if (push_back(c, buf, got)) return QZRPC_E_NOMEM;
                        return QZRPC_E_WOULDBLOCK;
                    }
                    continue;
                }
                if (e == SSL_ERROR_ZERO_RETURN) return QZRPC_E_NOTOPEN;
                return n < 0 ? QZRPC_E_TLS : QZRPC_E_NOTOPEN;
            }
            got += n;
            // Collects the decrypted bytes TLS still holds, which needs no wait on the socket. A
            // failure here only ends the collecting; the bytes already read still count.
            while (got < max && SSL_pending(c->ssl) > 0) {
                int m = SSL_read(c->ssl, buf + got, max - got);
                if (m <= 0) break;
                got += m;
            }
        } else {
            n = (int)recv(c->connection_fd, buf + got, (size_t)(max - got), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (check && c->nowaitrcv) {
                        if (push_back(c, buf, got)) return QZRPC_E_NOMEM;
                        return QZRPC_E_WOULDBLOCK;
                    }
                    if (c->nonblocking) wait_ready(c->connection_fd, POLLIN, timeout);
                    continue;
                }
                return QZRPC_E_NOTOPEN;
            }
            // A zero can only mean that the peer closed its side: got is below min here, so the
            // requested length is above zero.
            if (n == 0) return QZRPC_E_NOTOPEN;
            got += n;
        }
        check = 0;
    }
    if (nread) *nread = got;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Messages

int qzrpc_write_message(int id, struct timeval* timeout, char* packet, int len) {
    if (len <= 0 || !packet) return QZRPC_E_BADLEN;
    if (!slot_used(id)) return QZRPC_E_BADID;
    if (!qzconarray[id].open) return QZRPC_E_NOTOPEN;
    apply_default_timeout(timeout);
    int rc = qzrpc_writen(id, packet, len, timeout, 1);
    qzrpc_reset_writesize(len);
    return rc;
}

// The packet is built with the slot's transport and compression settings, but with the protocol
// version in the globals, so that must be set beforehand, as qzrpc_call does. The sizes left in
// globals by the build are copied to the slot before anything is sent.
int qzrpc_send_packet(int id, int key, int count, qzrpcdata* args, const char* procname,
                      struct timeval* timeout) {
    if (!slot_used(id)) return QZRPC_E_BADID;
    qzconnection* c = &qzconarray[id];
    char* pkt = nullptr;
    int len = 0;
    int rc = qzrpc_build_packet_compress(c->transport, key, count, args, procname, &pkt, &len,
                                         c->compression_flag, c->compression_threshold);
    if (rc) return rc;
    c->snd_data_size = qzrpc_snd_data_size;
    c->real_data_size = qzrpc_real_data_size;
    return qzrpc_write_message(id, timeout, pkt, len);
}

// Reads one message in two steps: at least the header, with whatever else has already arrived,
// then the rest of the body. On success data points into the shared read buffer, so its contents
// last only until the next message is read. A non-zero status from the peer is returned as the
// result, with the output arguments left untouched.
int qzrpc_read_message(int id, int* count, char** data, int* len, int* namelen,
                       struct timeval* timeout) {
    if (!qzrpc_read_buff.hdr) return QZRPC_E_NOBUFFERS;
    if (!slot_used(id)) return QZRPC_E_BADID;
    qzconnection* c = &qzconarray[id];
    if (!c->open) return QZRPC_E_NOTOPEN;
    apply_default_timeout(timeout);

    int got = 0;
    int rc = qzrpc_readn(id, (char*)qzrpc_read_buff.hdr, QZRPC_HEADER_SIZE, qzrpc_readbufsiz, &got,
                         timeout, 1);
    if (rc) return rc;
    // The header is copied into aligned words, then converted from network byte order where the
    // transport calls for it. All fields below are taken from these host-order words.
    uint32_t w[6];
    memcpy(w, qzrpc_read_buff.hdr, sizeof w);
    if (c->transport == QZRPC_TRANSPORT_NETWORK)
        for (auto& x : w) x = ntohl(x);

    unsigned magic = w[0] >> 24, version = (w[0] >> 16) & 0xFF;
    if (magic != QZRPC_MAGIC || (version != 1 && version != 2)) return QZRPC_E_BADMAGIC;
    int32_t dlen = (int32_t)w[1];
    // A length with its top bit set comes out negative and is refused with zero. The last bound
    // keeps the sum with the header size, and the later read-ahead sizes, within an int.
    if (dlen <= 0 || dlen > qzrpc_max_message_size ||
        dlen > 0x7FFFFFFF - QZRPC_HEADER_SIZE - QZRPC_READAHEAD_EXTRA)
        return QZRPC_E_BADLEN;
    // Three one-byte fields share this word: 0x02010000 gives high 2, compressed 1 and scrambled
    // 0.
    unsigned high = w[3] >> 24, compressed = (w[3] >> 16) & 0xFF, scrambled = (w[3] >> 8) & 0xFF;
    qzrpc_encryption_type_last = (int)scrambled;
    // Only a reply read while promotion is pending may change the version. The peer's high value
    // of 2 or more selects version 2, anything lower selects 1, and the question is then closed
    // until a call loads a slot whose promotion is still set.
    if (qzrpc_version_promotion) {
        qzrpc_current_version = high >= 2 ? 2 : 1;
        qzrpc_version_promotion = 0;
    }
    int32_t status = (int32_t)w[4];
    qzrpc_cur_seqno = (qzrpc_cur_seqno + 1) % QZRPC_SEQNO_MODULO;
    // The upper half is the argument count and the lower half the name length: 0x00020005 gives
    // argc 2 and nlen 5.
    int argc = (int)(w[5] >> 16), nlen = (int)(w[5] & 0xFFFF);
    if (status == 0 && argc > QZRPC_MAX_ARGS) return QZRPC_E_BADCOUNT;

    int total = dlen + QZRPC_HEADER_SIZE;
    // The buffer must hold header and body together. Its address is taken afresh from
    // qzrpc_read_buff after this call, so no pointer into it should be kept across the line.
    if (total > qzrpc_readbufsiz && !qzrpc_incr_read_size(total)) return QZRPC_E_NOMEM;
    if (got < total) {
        // The body gets the default time-out, not the caller's, so a short wait for a message to
        // begin does not cut off one that has begun. check is 0 for the same reason.
        struct timeval body = default_timeout;
        int more = 0;
        ssl_read_more = 1;
        rc = qzrpc_readn(id, (char*)qzrpc_read_buff.hdr + got, total - got, total - got, &more,
                         &body, 0);
        ssl_read_more = 0;
        // A separate code tells the caller that the header came but the body did not, unlike a
        // time-out in which no complete header was read.
        if (rc) return rc == QZRPC_E_TIMEOUT ? QZRPC_E_BODYTIMEOUT : rc;
    } else if (got > total) {
        // The surplus belongs to the next message. If this one is 124 bytes long and 300 arrived,
        // the last 176 go to the read-ahead buffer, and the next qzrpc_readn starts with them.
        if (push_back(c, (char*)qzrpc_read_buff.hdr + total, got - total)) return QZRPC_E_NOMEM;
    }
    // The body is consumed even when the peer reports a failure, so the stream stays in step.
    if (status != 0) return status;

    qzrpc_snd_data_size = dlen;
    char* d = qzrpc_read_buff.data;
    int l = dlen;
    // Decompression comes before decryption, so a sender has to apply them the other way round.
    // The size after decompression is recorded before decryption can change l.
    if (compressed > 0 && qzrpc_decompress(d, l, &d, &l) != 0) return QZRPC_E_COMPRESS;
    qzrpc_real_data_size = l;
    if (scrambled > 0 && qzrpc_decrypt((int)scrambled, d, l, &d, &l) != 0) return QZRPC_E_SCRAMBLE;
    qzrpc_reset_readsize(l + QZRPC_HEADER_SIZE);
    if (count) *count = argc;
    if (data) *data = qzrpc_read_buff.data;
    if (len) *len = l;
    if (namelen) *namelen = nlen;
    return 0;
}

// Reads a message and unpacks it into results. total goes in as the header's argument count and
// may be changed by the unpacking; count receives it even when unpacking fails, but is not set
// when the read itself fails.
int qzrpc_read_packet(int id, int* count, qzrpcdata* results, struct timeval* timeout) {
    int argc = 0, len = 0, nlen = 0;
    char* data = nullptr;
    int rc = qzrpc_read_message(id, &argc, &data, &len, &nlen, timeout);
    if (rc) return rc;
    qzconnection* c = &qzconarray[id];
    c->snd_data_size = qzrpc_snd_data_size;
    c->real_data_size = qzrpc_real_data_size;
    int total = argc;
    rc = qzrpc_unpack_args(c->transport, data, len, &total, argc, nlen, results);
    if (count) *count = total;
    return rc;
}

// Makes one request and waits for its reply. The slot's version and promotion go into the globals
// first, because another slot's call may have left its own there. The id passed on is non-null in
// procname only when the caller names a procedure; the first call of a connect passes null.
int qzrpc_call(int id, const char* procname, int count, qzrpcdata* args, int* result_count,
               qzrpcdata* results, struct timeval* timeout) {
    if (count < 0 || count > QZRPC_MAX_ARGS || (count > 0 && !args)) return QZRPC_E_BADCOUNT;
    if (!slot_used(id)) return QZRPC_E_BADID;
    qzconnection* c = &qzconarray[id];
    if (!c->open) return QZRPC_E_NOTOPEN;
    apply_default_timeout(timeout);
    qzrpc_current_version = c->version;
    qzrpc_version_promotion = c->promotion;
    int rc = qzrpc_send_packet(id, 0, count, args, procname, timeout);
    if (rc) return rc;
    return qzrpc_read_packet(id, result_count, results, timeout);
}

// ---------------------------------------------------------------------------------------------
// Connect

// Splits node into host and port ("host", "host:port", "[addr]:port", "a:b:c..." an IPv6 address).
static int checknode(const char* node, char* host, size_t hostsize, int* port) {
    *port = 0;
    const char* h = node;
    size_t hl;
    const char* p = nullptr;
    if (node[0] == '[') {
        const char* close = strchr(node, ']');
        if (!close) return QZRPC_E_RESOLVE;
        h = node + 1;
        hl = (size_t)(close - h);
        if (close[1] == ':') p = close + 2;
    } else {
        const char* first = strchr(node, ':');
        // Exactly one colon separates a port: "db1:4100" gives host "db1" and port 4100. With two
        // or more, as in "::1", the whole text is the host and port stays 0, which makes the
        // caller use the default service.
        if (first && !strchr(first + 1, ':')) {
            hl = (size_t)(first - node);
            p = first + 1;
        } else {
            hl = strlen(node);
        }
    }
    if (hl >= hostsize) return QZRPC_E_RESOLVE;
    memcpy(host, h, hl);
    host[hl] = 0;
    if (p) *port = atoi(p);
    return 0;
}

// 10 for an IPv6 address, 2 for a dotted IPv4 address, 0 for a host name.
static int checknodeformat(const char* host) {
    if (strchr(host, ':')) return AF_INET6;
    int dots = 0;
    for (const char* s = host; *s; s++) {
        if (*s == '.')
            dots++;
        else if (!isdigit((unsigned char)*s))
            return AF_UNSPEC;
    }
    return dots == 3 ? AF_INET : AF_UNSPEC;
}

// Tries the addresses of one family, or of all for AF_UNSPEC, in resolver order until one
// connects. It returns 1 and hands the open socket to the caller, or 0 with the last error kept.
// tried stays false when no address matched the family.
static int try_connect(struct addrinfo* list, int family, int* sock_out, int* family_out,
                       bool* tried, int* last_errno) {
    for (struct addrinfo* a = list; a; a = a->ai_next) {
        if (family != AF_UNSPEC && a->ai_family != family) continue;
        int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) {
            *last_errno = errno;
            *tried = true;
            continue;
        }
        *tried = true;
        int r;
        do r = connect(s, a->ai_addr, a->ai_addrlen);
        while (r != 0 && errno == EINTR);
        if (r == 0) {
            *sock_out = s;
            *family_out = a->ai_family;
            return 1;
        }
        *last_errno = errno;
        // The error was saved before this call, because close may change errno.
        close(s);
    }
    return 0;
}

// TLS client set-up on a connected socket: verifies the server's certificate against tls_param
// (a PEM file) or the default trust store, and its name or address against host.
static int start_tls(int id, const char* host, const char* tls_param) {
    qzconnection* c = &qzconarray[id];
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return QZRPC_E_TLS;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int ok = tls_param && *tls_param ? SSL_CTX_load_verify_locations(ctx, tls_param, nullptr)
                                     : SSL_CTX_set_default_verify_paths(ctx);
    SSL* ssl = ok == 1 ? SSL_new(ctx) : nullptr;
    if (!ssl) {
        SSL_CTX_free(ctx);
        return QZRPC_E_TLS;
    }
    // From here on the slot owns both objects, so the error returns below free nothing: the
    // caller's qzrpc_close does it. Before this point they have to be freed on the spot.
    c->sctx = ctx;
    c->ssl = ssl;
    owns_tls[id] = true;
    X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
    // The expected identity must be set before the handshake, where the certificate is checked. An
    // address is matched against the certificate's IP entries; a name is matched as a host name
    // and also sent to the server, so that it can choose the right certificate.
    if (checknodeformat(host) != AF_UNSPEC) {
        if (X509_VERIFY_PARAM_set1_ip_asc(vp, host) != 1) return QZRPC_E_TLS;
    } else {
        if (SSL_set1_host(ssl, host) != 1) return QZRPC_E_TLS;
        SSL_set_tlsext_host_name(ssl, host);
    }
    if (SSL_set_fd(ssl, c->connection_fd) != 1) return QZRPC_E_TLS;
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) return QZRPC_E_TLS;
    // Set only after a successful handshake, since this flag is what makes qzrpc_readn and
    // qzrpc_writen go through TLS.
    c->ssl_flag = 1;
    return 0;
}

// Shared by all connects and overwritten by the next one, so the server id is copied out of it
// into the slot.
static qzrpcdata first_call_results[QZRPC_MAX_ARGS + 1];

// Returns the new slot id, or 0 with the reason in status. st carries the first failure through
// the stages, each of which runs only while st is 0, so that one clean-up at the end serves them
// all.
int qzrpc_connect_internal(const char* node, const char* server, struct timeval* timeout,
                           int* status, int ssl_on, const char* tls_param) {
    int st = 0;
    if (status) *status = 0;
    if (!node || !*node) {
        if (status) *status = QZRPC_E_RESOLVE;
        return 0;
    }
    apply_default_timeout(timeout);
    int id = qzrpc_reserve_connect();
    if (!id) {
        if (status) *status = QZRPC_E_NOSLOT;
        return 0;
    }
    struct addrinfo* res = nullptr;
    char host[256];
    int port = 0;
    st = checknode(node, host, sizeof host, &port);
    if (!st) {
        char service[32];
        if (port)
            snprintf(service, sizeof service, "%d", port);
        else
            snprintf(service, sizeof service, "%s", qzrpcnam);
        int numeric = checknodeformat(host);
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = numeric;
        if (numeric == AF_UNSPEC) {
            if (qzrpc_client_ipvsetting == QZRPC_IPV4) hints.ai_family = AF_INET;
            if (qzrpc_client_ipvsetting == QZRPC_IPV6) hints.ai_family = AF_INET6;
        }
        if (getaddrinfo(host, service, &hints, &res) != 0) {
            res = nullptr;
            bool retried = false;
            // The system may not know the default service name, so the lookup is repeated with the
            // default port number. A port given in node does not take this path unless its text
            // equals that name.
            if (strcmp(service, qzrpcnam) == 0) {
                snprintf(service, sizeof service, "%d", QZRPC_DEFAULT_PORT);
                retried = getaddrinfo(host, service, &hints, &res) == 0;
            }
            if (!retried) {
                res = nullptr;
                st = QZRPC_E_RESOLVE;
            }
        }
        if (!st) {
            int pref = qzrpc_client_ipvsetting;
            // With a numeric host or a single-family setting the lookup was already restricted, so
            // one pass over the list is enough. The mixed settings need two passes, preferred
            // family first. QZRPC_IPVANY matches neither pair and tries all addresses in resolver
            // order.
            bool fixed = numeric != AF_UNSPEC || pref == QZRPC_IPV4 || pref == QZRPC_IPV6;
            int fam1 = AF_UNSPEC, fam2 = -1;
            if (!fixed) {
                if (pref == QZRPC_IPV4_IPV6) fam1 = AF_INET, fam2 = AF_INET6;
                if (pref == QZRPC_IPV6_IPV4) fam1 = AF_INET6, fam2 = AF_INET;
            }
            int sock = -1, fam = 0, last_errno = 0;
            bool tried = false;
            int ok = try_connect(res, fam1, &sock, &fam, &tried, &last_errno);
            if (!ok && fam2 != -1) ok = try_connect(res, fam2, &sock, &fam, &tried, &last_errno);
            if (!ok) {
                if (!tried)
                    st = QZRPC_E_CONNFAIL;
                else if (last_errno == ETIMEDOUT)
                    st = QZRPC_E_TIMEOUT;
                else if (last_errno == ECONNREFUSED)
                    st = QZRPC_E_REFUSED;
                else
                    st = last_errno ? last_errno : QZRPC_E_CONNFAIL;
            } else {
                qzconnection* c = &qzconarray[id];
                c->connection_fd = sock;
                c->open = 1;
                c->transport = QZRPC_TRANSPORT_NETWORK;
                c->nonblocking = 0;
                c->ipvsetting = fam;
                // The first call goes out as version 1 with promotion on, and the reply then
                // settles the version for the connection.
                c->version = 1;
                c->promotion = 1;
                if (ssl_on) st = start_tls(id, host, tls_param);
            }
        }
    }

    if (!st) {
        qzrpcdata args[2];
        memset(args, 0, sizeof args);
        const char* svc = server ? server : "";
        args[0].datatype = QZRPC_TYPE_CHAR;
        args[0].datalen = (int)strlen(svc);
        args[0].arg.qz_chr = const_cast<char*>(svc);
        int nargs = 1;
        if (ssl_on) {
            args[1].datatype = QZRPC_TYPE_INT;
            args[1].datalen = 4;
            args[1].arg.qz_int = 1;
            nargs = 2;
        }
        int rcount = 0;
        qzrpcdata* r = first_call_results;
        int rc = qzrpc_call(id, nullptr, nargs, args, &rcount, r, timeout);
        if (rc) {
            st = rc;
        } else if (rcount == 2) {
            if (r[1].datatype != QZRPC_TYPE_INT)
                st = QZRPC_E_BADLEN;
            else if (r[1].arg.qz_int != 0)
                st = r[1].arg.qz_int;
            else if (r[0].datatype != QZRPC_TYPE_CHAR && r[0].datatype != QZRPC_TYPE_STRING)
                st = QZRPC_E_BADLEN;
            else if (r[0].datalen > 0) {
                const char* text =
                    r[0].datatype == QZRPC_TYPE_CHAR ? r[0].arg.qz_chr : r[0].arg.qz_str.text;
                char* copy = (char*)malloc((size_t)r[0].datalen + 1);
                if (!copy) {
                    st = QZRPC_E_NOMEM;
                } else {
                    memcpy(copy, text, (size_t)r[0].datalen);
                    copy[r[0].datalen] = 0;
                    qzconarray[id].serverid = copy;
                }
            }
        } else if (rcount == 1) {
            if (r[0].datatype == QZRPC_TYPE_INT && r[0].arg.qz_int != 0) st = r[0].arg.qz_int;
        } else {
            st = QZRPC_E_BADCOUNT;
        }
    }

    // The address list is needed only until a socket is connected, and is freed here on both the
    // success and the failure path.
    if (res) freeaddrinfo(res);
    if (st) {
        // An open slot has a socket and perhaps TLS objects to release, so it takes the full
        // close. One that was never connected has only its own memory to clear.
        if (qzconarray[id].open)
            qzrpc_close(id);
        else
            free_slot(id);
        if (status) *status = st;
        return 0;
    }
    // qzrpc_read_message left the agreed version in the globals; storing it here lets later calls
    // on this slot load it again.
    qzconarray[id].version = qzrpc_current_version;
    qzconarray[id].promotion = qzrpc_version_promotion;
    return id;
}

int qzrpc_connect(const char* node, const char* server, struct timeval* timeout, int* status) {
    return qzrpc_connect_internal(node, server, timeout, status, 0, nullptr);
}

int qzrpc_connect_secure(const char* node, const char* server, struct timeval* timeout,
                         int* status, const char* tls_param) {
    return qzrpc_connect_internal(node, server, timeout, status, 1, tls_param);
}

// ---------------------------------------------------------------------------------------------
// Settings

int qzrpc_set_transport(int id, int transport) {
    if (id < 0 || id >= QZRPC_MAX_CONNECTIONS || (id > 0 && !qzconarray[id].used))
        return QZRPC_E_BADID;
    if (id == 0)
        default_transport = QZRPC_TRANSPORT_NETWORK;
    else
        qzconarray[id].transport = QZRPC_TRANSPORT_NETWORK;
    return 0;
}

int qzrpc_get_transport(int id) {
    if (id == 0) return default_transport;
    return id_in_range(id) ? qzconarray[id].transport : -1;
}

// Id 0 is accepted without being in use, while other ids must belong to a used slot. The flag only
// selects the transfer path: with 1 and no TLS object set, reads and writes return QZRPC_E_TLS.
int qzrpc_set_ssl_flag(int id, int flag) {
    if (id < 0 || id >= QZRPC_MAX_CONNECTIONS || (id > 0 && !qzconarray[id].used))
        return QZRPC_E_BADID;
    if (flag != 0 && flag != 1) return QZRPC_E_BADSSLFLAG;
    qzconarray[id].ssl_flag = flag;
    return 0;
}

int qzrpc_get_ssl_flag(int id) { return id_in_range(id) ? qzconarray[id].ssl_flag : -1; }
struct ssl_st* qzrpc_get_ssl(int id) { return id_in_range(id) ? qzconarray[id].ssl : nullptr; }
struct ssl_ctx_st* qzrpc_get_ssl_context(int id) {
    return id_in_range(id) ? qzconarray[id].sctx : nullptr;
}
// The string belongs to the slot and is freed when the slot is closed, so a caller that needs it
// longer must copy it. It is null if the server sent no id.
char* qzrpc_get_serverid(int id) { return id_in_range(id) ? qzconarray[id].serverid : nullptr; }

int qzrpc_set_ssl(int id, struct ssl_st* ssl) {
    if (id != 0 && !slot_used(id)) return QZRPC_E_BADID;
    qzconarray[id].ssl = ssl;
    return 0;
}

int qzrpc_set_ssl_context(int id, struct ssl_ctx_st* ctx) {
    if (id != 0 && !slot_used(id)) return QZRPC_E_BADID;
    qzconarray[id].sctx = ctx;
    return 0;
}

// Returns 0 also when the mode is already set, -1 for an id below 1, and the system's errno if the
// socket refuses the change. The slot's field changes only after the socket did, so the two agree.
int qzrpc_set_nonblocking(int id) {
    if (id < 1) return -1;
    if (!id_in_range(id)) return QZRPC_E_BADID;
    qzconnection* c = &qzconarray[id];
    if (c->nonblocking) return 0;
    int on = 1;
    if (ioctl(c->connection_fd, FIONBIO, &on) != 0) return errno;
    c->nonblocking = 1;
    return 0;
}

int qzrpc_set_blocking(int id) {
    if (id < 1) return -1;
    if (!id_in_range(id)) return QZRPC_E_BADID;
    qzconnection* c = &qzconarray[id];
    if (!c->nonblocking) return 0;
    int off = 0;
    if (ioctl(c->connection_fd, FIONBIO, &off) != 0) return errno;
    c->nonblocking = 0;
    return 0;
}

int qzrpc_get_mode_nonblocking(int id) {
    if (id < 1) return -1;
    return id_in_range(id) ? qzconarray[id].nonblocking : -1;
}

// Turning the flag on also makes the socket non-blocking, which qzrpc_writen requires before it
// honours no-wait. Turning it off leaves the socket mode as it is, and writes then wait for
// readiness first.
int qzrpc_set_nowait(int id, int flag) {
    if (id <= 0) return 0;
    if (!id_in_range(id)) return QZRPC_E_BADID;
    qzconarray[id].nowaitsnd = flag;
    if (flag) qzrpc_set_nonblocking(id);
    return 0;
}

int qzrpc_set_nowaitrcv(int id) {
    if (id <= 0) return 0;
    if (!id_in_range(id)) return QZRPC_E_BADID;
    qzconarray[id].nowaitrcv = 1;
    qzrpc_set_nonblocking(id);
    return 0;
}

int qzrpc_clear_nowaitrcv(int id) {
    if (id <= 0) return 0;
    if (!id_in_range(id)) return QZRPC_E_BADID;
    qzconarray[id].nowaitrcv = 0;
    // Both directions share one socket mode, so blocking returns only if sending does not use
    // no-wait either.
    if (!qzconarray[id].nowaitsnd) qzrpc_set_blocking(id);
    return 0;
}

int qzrpc_get_socknum(int id) {
    if (!id_in_range(id) || qzconarray[id].transport != QZRPC_TRANSPORT_NETWORK) return -1;
    return qzconarray[id].connection_fd;
}

static const struct {
    const char* name;
    int value;
} ipv_names[] = {{"IPV4", QZRPC_IPV4},
                 {"IPV6", QZRPC_IPV6},
                 {"IPV4_IPV6", QZRPC_IPV4_IPV6},
                 {"IPV6_IPV4", QZRPC_IPV6_IPV4},
                 {"IPVANY", QZRPC_IPVANY}};

// Matches without regard to case and returns the setting now in force. The default is stored
// first, so a null or unknown name selects IPv4 and does not keep the earlier choice. It affects
// later connects only.
int qzrpc_set_ipv(const char* name) {
    char up[128] = {0};
    if (name) {
        size_t i = 0;
        for (; name[i] && i < sizeof up - 1; i++) up[i] = (char)toupper((unsigned char)name[i]);
        up[i] = 0;
    }
    qzrpc_client_ipvsetting = QZRPC_IPV4;
    for (auto& n : ipv_names)
        if (strcmp(up, n.name) == 0) qzrpc_client_ipvsetting = n.value;
    return qzrpc_client_ipvsetting;
}

const char* qzrpc_get_ipv(void) {
    for (auto& n : ipv_names)
        if (n.value == qzrpc_client_ipvsetting) return n.name;
    return "IPV4";
}

// Reports the family the connection really used, not the preference. A slot with no recorded
// family, or an id out of range, reads as "IPV4".
const char* qzrpc_get_sessionipv(int id) {
    return id_in_range(id) && qzconarray[id].ipvsetting == AF_INET6 ? "IPV6" : "IPV4";
}

// A null name keeps the current one; a longer name than the array holds is cut and still
// terminated.
void qzrpc_set_service_name(const char* name) {
    if (!name) return;
    snprintf(qzrpc_service_name, sizeof qzrpc_service_name, "%s", name);
}

void qzrpc_set_debug(int level) {}
void qzrpc_set_debug_file(const char* name) {}
