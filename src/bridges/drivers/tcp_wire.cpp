// TCP/TLS link driver: bounded transfers over a connection's data socket, through TLS when it is
// on. The lowest file of the driver: the handshakes, the exchange and the entry all move their bytes
// here, and it calls none of them. A transfer waits with poll, never a signal, and fills in where and
// why it failed.
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include "bridges/drivers/tcp.h"

void tcp_fail_at(tcp_fail* f, uint32_t status, int place, int err) {
    f->status = status;
    f->place = place;
    f->err = err;
}

bool tcp_wait(int fd, bool out, int timeout) {
    for (;;) {
        pollfd pf{fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
        int r = poll(&pf, 1, timeout < 0 ? -1 : timeout * 1000);
        if (r < 0 && errno == EINTR) continue;
        return r != 0;
    }
}

namespace {

// Bytes through the TLS session: its socket does not block, and each step that must wait for the
// peer waits at most the time-out, whatever the step (a record cut short, a renegotiation).
bool tls_move(SSL* ssl, int fd, unsigned char* p, int n, bool out, int timeout, tcp_fail* f) {
    for (int at = 0; at < n;) {
        ERR_clear_error();
        const int k = out ? SSL_write(ssl, p + at, n - at) : SSL_read(ssl, p + at, n - at);
        if (k > 0) {
            at += k;
            continue;
        }
        const int e = SSL_get_error(ssl, k);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (tcp_wait(fd, e == SSL_ERROR_WANT_WRITE, timeout)) continue;
            tcp_fail_at(f, rs::TIMEOUT, 11, ETIMEDOUT);
            return false;
        }
        tcp_fail_at(f, rs::LINK, e == SSL_ERROR_ZERO_RETURN ? 15 : 14, errno);
        return false;
    }
    return true;
}

}  // namespace

bool tcp_move(tcp_con* c, unsigned char* p, int n, bool out, int timeout, tcp_fail* f) {
    if (timeout == 0) {
        tcp_fail_at(f, rs::TIMEOUT, 0, 0);
        return false;
    }
    SSL* ssl = c->role == TCP_CLIENT ? c->cssl : c->sssl;
    if (ssl) return tls_move(ssl, c->dsock, p, n, out, timeout, f);
    for (int at = 0; at < n;) {
        if (!tcp_wait(c->dsock, out, timeout)) {
            tcp_fail_at(f, rs::TIMEOUT, 11, ETIMEDOUT);
            return false;
        }
        const ssize_t k = out ? send(c->dsock, p + at, n - at, MSG_NOSIGNAL) : recv(c->dsock, p + at, n - at, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            tcp_fail_at(f, rs::LINK, errno == EPIPE ? 13 : 14, errno);
            return false;
        }
        if (k == 0) {
            tcp_fail_at(f, rs::LINK, 15, 0);
            return false;
        }
        at += static_cast<int>(k);
    }
    return true;
}
