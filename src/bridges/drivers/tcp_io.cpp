// TCP/TLS link driver: one exchange of a request block with the peer, the wire header and the
// retry rule (the bytes themselves move in tcp_wire.cpp). The header travels in network byte
// order; data follows it in the direction of the request (toward the client when bit 0x100 of the
// client's request is set).
//
// Transfers are bounded with poll rather than an interval timer, so a blocked peer never needs a
// signal handler of the process. Dead links are noticed through SIGIO, whose handler only sets a
// flag: the next driver call looks at the sockets with a peek, outside any signal context.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridges/drivers/tcp.h"

namespace {

// Offsets of the header words converted on the link.
constexpr int W32_AT[] = {0, 8, 12, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56};
constexpr int W16_AT[] = {4, 6, 16};

volatile sig_atomic_t sigio_seen = 0;
bool sigio_installed = false;

void to_wire(const rp_request* rq, unsigned char* w) {
    std::memcpy(w, rq, RP_HEADER);
    for (int at : W32_AT) {
        uint32_t v;
        std::memcpy(&v, w + at, 4);
        v = htonl(v);
        std::memcpy(w + at, &v, 4);
    }
    for (int at : W16_AT) {
        uint16_t v;
        std::memcpy(&v, w + at, 2);
        v = htons(v);
        std::memcpy(w + at, &v, 2);
    }
}

void from_wire(const unsigned char* w, rp_request* rq) {
    unsigned char h[RP_HEADER];
    std::memcpy(h, w, RP_HEADER);
    for (int at : W32_AT) {
        uint32_t v;
        std::memcpy(&v, h + at, 4);
        v = ntohl(v);
        std::memcpy(h + at, &v, 4);
    }
    for (int at : W16_AT) {
        uint16_t v;
        std::memcpy(&v, h + at, 2);
        v = ntohs(v);
        std::memcpy(h + at, &v, 2);
    }
    std::memcpy(rq, h, RP_HEADER);
}

// Sends the header, the name (client) and the data when it fits in the same write.
bool send_header(tcp_con* c, rp_request* rq, const unsigned char* buf, int32_t len, bool data_out, tcp_fail* f) {
    unsigned char w[RP_HEADER + RP_INLINE];
    bool client = c->role == TCP_CLIENT;
    int name = client ? (rq->namelen < 0 ? 0 : rq->namelen) : 0;
    if (name > RP_INLINE) {
        tcp_fail_at(f, rs::BAD_FILE, 7, 0);
        return false;
    }
    if (!client) rq->close_after = c->idletime == 0;
    int n = RP_HEADER + name;
    to_wire(rq, w);
    std::memcpy(w + RP_HEADER, rq->name, name);
    int32_t data = data_out ? rq->length : 0;
    if (data > 0 && data < RP_INLINE - name && data <= len) {
        std::memcpy(w + n, buf, data);
        n += data;
        c->moved = data;
    }
    return tcp_move(c, w, n, true, c->iotime, f);
}

// Reads the next header (and on the server its name) into the block. A client skips stale replies
// (another transaction number) with their data. A header that fails leaves the caller's block as it
// was, so the request can be issued again after a retry status.
bool read_header(tcp_con* c, rp_request* rq, uint16_t callers, tcp_fail* f) {
    for (;;) {
        unsigned char w[RP_HEADER];
        int t = (callers & rqf::NOWAIT) ? -1 : c->idletime ? c->idletime : c->iotime;
        if (!tcp_move(c, w, RP_HEADER, false, t, f)) return false;
        rp_request h;
        from_wire(w, &h);
        c->recvreq = h.request;
        if (h.marker != rp_tcp_marker) {
            tcp_fail_at(f, rs::LINK, 6, 0);
            return false;
        }
        // The name and the data of a header must fit the block the peer's answer lands in.
        if (h.length < 0 || h.namelen < 0 || h.namelen > RP_INLINE) {
            tcp_fail_at(f, rs::LINK, 7, 0);
            return false;
        }
        if (c->role == TCP_SERVER) {
            std::memcpy(rq, &h, RP_HEADER);
            return tcp_move(c, rq->name, h.namelen, false, c->iotime, f);
        }
        if (h.txid == tcptxid) {
            std::memcpy(rq, &h, RP_HEADER);
            return true;
        }
        unsigned char drop[TCP_DROP_PIECE];
        for (int32_t left = (h.request & rqf::INWARD) ? h.length : 0; left > 0;) {
            int k = left < TCP_DROP_PIECE ? left : TCP_DROP_PIECE;
            if (!tcp_move(c, drop, k, false, c->iotime, f)) return false;
            left -= k;
        }
    }
}

bool client_connect(tcp_con* c, rp_request* rq, tcp_fail* f) {
    if (c->iotime == 0) {
        tcp_fail_at(f, rs::TIMEOUT, 5, 0);
        return false;
    }
    c->dsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->dsock < 0) {
        tcp_fail_at(f, rs::SOCKET, 4, errno);
        return false;
    }
    if (c->tls) {
        int code = tcp_tls_client_ctx(c);
        if (code < 0) {
            rq->w44 = code;
            tcp_fail_at(f, rs::TLS_CONTEXT, 0, code);
            return false;
        }
    }
    // SIGIO is ignored until a finished exchange installs the handler: data of the exchange
    // itself must not reach the default action, which ends the process.
    signal(SIGIO, SIG_IGN);
    fcntl(c->dsock, F_SETOWN, getpid());
    fcntl(c->dsock, F_SETFL, fcntl(c->dsock, F_GETFL) | O_ASYNC);
    // Connect within the I/O time-out.
    int fl = fcntl(c->dsock, F_GETFL);
    fcntl(c->dsock, F_SETFL, fl | O_NONBLOCK);
    int rc = connect(c->dsock, reinterpret_cast<sockaddr*>(&c->addr), sizeof c->addr);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
        // The connect's own outcome is in the socket's error (a refusal is ECONNREFUSED, not the
        // EINPROGRESS of the first step); a peer that never answers is a time-out.
        socklen_t el = sizeof err;
        if (!tcp_wait(c->dsock, true, c->iotime)) err = ETIMEDOUT;
        else if (getsockopt(c->dsock, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
        rc = err == 0 ? 0 : -1;
    }
    fcntl(c->dsock, F_SETFL, fl);
    if (rc != 0) {
        tcp_fail_at(f, rs::CONNECT, 5, err);
        return false;
    }
    if (c->tls) {
        int code = tcp_tls_connect(c);
        if (code < 0) {
            rq->w44 = code;
            tcp_fail_at(f, rs::TLS_HANDSHAKE, 0, code);
            return false;
        }
    }
    if (!tcp_auth_client(c)) {
        tcp_fail_at(f, rs::CONNECT, 5, EACCES);
        return false;
    }
    c->idletime = c->iotime;
    return true;
}

bool server_accept(tcp_con* c, rp_request* rq, tcp_fail* f) {
    if (c->lsock < 0) {
        tcp_fail_at(f, rs::CONNECT, 1, 0);
        return false;
    }
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    c->dsock = accept4(c->lsock, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
    if (c->dsock < 0) {
        tcp_fail_at(f, errno == EINTR ? rs::RETRY : rs::CONNECT, 2, errno);
        return false;
    }
    c->use++;
    if (c->tls) {
        int code = tcp_tls_accept(c);
        if (code < 0) {
            rq->w44 = code;
            tcp_fail_at(f, rs::TLS_HANDSHAKE, 0, code);
            return false;
        }
    }
    int one = 1;
    if (setsockopt(c->dsock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        tcp_fail_at(f, rs::CONNECT, 3, errno);
        return false;
    }
    if (!tcp_auth_server(c)) {
        tcp_fail_at(f, rs::CONNECT, 2, EACCES);
        return false;
    }
    return true;
}

// Starts an exchange: connects or accepts as needed and moves the header.
bool tcp_start(tcp_con* c, rp_request* rq, unsigned char* buf, int32_t len, bool inward, tcp_fail* f) {
    uint16_t callers = rq->request;
    if (c->role == TCP_CLIENT) {
        if (c->dsock < 0 && !client_connect(c, rq, f)) return false;
        rq->txid = ++tcptxid;
        rq->marker = rp_tcp_marker;
        if (!send_header(c, rq, buf, len, !inward, f)) return false;
        if (inward && !read_header(c, rq, callers, f)) return false;
    } else if (!inward) {
        if (!send_header(c, rq, buf, len, (c->recvreq & rqf::INWARD) != 0, f)) return false;
    } else {
        if (c->dsock < 0 && !server_accept(c, rq, f)) return false;
        if (!read_header(c, rq, callers, f)) return false;
    }
    rq->request = callers;
    return true;
}

// Bytes of data this side moves in the exchange: the client sends only outward requests' data and
// reads only inward replies' data; the server mirrors it by the request it received.
int32_t data_bytes(tcp_con* c, const rp_request* rq, bool inward) {
    bool flows = c->role == TCP_CLIENT ? true : ((c->recvreq & rqf::INWARD) != 0) != inward;
    return flows ? rq->length : 0;
}

uint32_t tcp_failed(tcp_con* c, rp_request* rq, tcp_fail* f, bool inward, int open_file) {
    // A reply header may already have replaced the request: the caller issues the request again
    // after a retry status, so the block gets its request back.
    if (c->role == TCP_CLIENT) std::memcpy(rq, c->asked, RP_HEADER);
    c->moved = 0;
    if (f->place) {
        rq->w40 = -f->place;
        rq->w44 = f->err;
    } else if (f->err) {
        rq->w44 = f->err;   // the TLS set-up or handshake code
    }
    if (open_file >= 0) rp_fdtcp[open_file].inuse = 0;
    if (f->status == rs::RETRY) {
        if (open_file >= 0) tcp_release(c);
        return rp_fail(rq, rs::RETRY);
    }
    if (c->dsock >= 0) {
        tcp_close_data(c);
        if (c->role == TCP_SERVER) c->use--;
    }
    c->awaiting = 0;
    if (open_file >= 0) tcp_release(c);
    IOfail++;
    if (c->role == TCP_CLIENT || !(rq->request & rqf::NOWAIT)) {
        if (--IOtries > 0) return rp_fail(rq, rs::RETRY);
    }
    return rp_fail(rq, f->status);
}

}  // namespace

uint32_t tcp_exchange(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len, int fileno) {
    tcp_file* fe = &rp_fdtcp[fileno];
    tcp_con* c = fe->con;
    bool inward = rq->request & rqf::INWARD;
    int code = rp_code(rq);
    int open_file = code == rq::OPEN ? fileno : -1;
    tcp_fail f{};
    if (c->role == TCP_CLIENT && c->moved == 0) {
        rq->position = fe->remote;
        rq->driver = static_cast<uint8_t>((handle & rph::DRIVER) >> rph::DRIVER_SHIFT);
        std::memcpy(c->asked, rq, RP_HEADER);
    }
    if (c->moved == 0 && !tcp_start(c, rq, buf, len, inward, &f)) return tcp_failed(c, rq, &f, inward, open_file);
    int32_t total = data_bytes(c, rq, inward);
    while (c->moved < total) {
        int32_t k = total - c->moved;
        if (k > len) k = len;
        if (k <= 0) break;
        if (!tcp_move(c, buf, k, !inward, c->iotime, &f)) return tcp_failed(c, rq, &f, inward, open_file);
        c->moved += k;
        if (c->moved < total) {
            if (code == rq::OPEN) {
                rq->w40 = fileno + 1;
                fe->remote = rq->position;
            }
            return c->moved;
        }
    }
    if (c->role == TCP_CLIENT && !inward) {
        uint16_t callers = rq->request;
        if (!read_header(c, rq, callers, &f)) return tcp_failed(c, rq, &f, inward, open_file);
        rq->request = callers;
    }
    if (c->role == TCP_CLIENT && rq->close_after && c->dsock >= 0) {
        tcp_close_data(c);
    }
    if (c->role == TCP_SERVER && !inward && c->idletime == 0) {
        tcp_close_data(c);
        c->use--;
    }
    if (c->role == TCP_SERVER) c->awaiting = inward;
    if (c->role == TCP_SERVER && inward) rq->request = c->recvreq;
    if (c->role == TCP_CLIENT && code == rq::OPEN) {
        if (static_cast<int32_t>(rq->status) < 0) {
            fe->inuse = 0;
            tcp_release(c);
        } else {
            fe->remote = rq->position;
            rq->status = (handle & rph::DRIVER) | static_cast<uint32_t>(fileno);
        }
    } else if (c->role == TCP_CLIENT && code == rq::CLOSE) {
        rq->status = rs::OK;
        fe->inuse = 0;
        tcp_release(c);
    }
    c->moved = 0;
    if (c->role == TCP_CLIENT) tcp_sigio_arm();
    return static_cast<uint32_t>(rq->length);
}

namespace {

void on_sigio(int) { sigio_seen = 1; }

// A data socket whose peer has closed reads 0 bytes; a peek leaves live data where it is.
void reap_closed_links() {
    for (int i = 0; rp_fdcon && i < TCP_CONS; i++) {
        tcp_con* c = &rp_fdcon[i];
        if (c->use < 1 || c->dsock < 0 || c->role != TCP_CLIENT) continue;
        unsigned char b;
        ssize_t k = recv(c->dsock, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (k == 0) {
            fcntl(c->dsock, F_SETFL, fcntl(c->dsock, F_GETFL) & ~O_ASYNC);
            tcp_close_data(c);
        }
    }
}

}  // namespace

void tcp_sigio_arm(void) {
    struct sigaction sa{};
    sa.sa_handler = on_sigio;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGIO, &sa, nullptr);
    sigio_installed = true;
}

void tcp_sigio_disarm(void) {
    if (sigio_installed) {
        struct sigaction sa{};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGIO, &sa, nullptr);
        sigio_installed = false;
    }
    if (sigio_seen) {
        sigio_seen = 0;
        reap_closed_links();
    }
}
