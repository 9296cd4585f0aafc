// TCP/TLS link driver: bounded transfers over a connection's data socket, through TLS when it is
// on. The lowest file of the driver: the handshakes, the exchange and the entry all move their bytes
// here, and it calls none of them. A transfer waits with poll, never a signal, and fills in where and
// why it failed.
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include "bridges/drivers/tcp.h"

void tcp_fail_at(tcp_fail* f, uint32_t status, int place, int err) {
    f->status = status;
    f->place = place;
    f->err = err;
}

bool tcp_move(tcp_con* c, unsigned char* p, int n, bool out, int timeout, tcp_fail* f) {
    if (timeout == 0) {
        tcp_fail_at(f, rs::TIMEOUT, 0, 0);
        return false;
    }
    SSL* ssl = c->role == TCP_CLIENT ? c->cssl : c->sssl;
    for (int at = 0; at < n;) {
        if (!ssl || SSL_pending(ssl) == 0 || out) {
            pollfd pf{c->dsock, static_cast<short>(out ? POLLOUT : POLLIN), 0};
            int r = poll(&pf, 1, timeout < 0 ? -1 : timeout * 1000);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                tcp_fail_at(f, rs::TIMEOUT, 11, ETIMEDOUT);
                return false;
            }
        }
        ssize_t k;
        if (ssl) {
            k = out ? SSL_write(ssl, p + at, n - at) : SSL_read(ssl, p + at, n - at);
            if (k <= 0) {
                int e = SSL_get_error(ssl, static_cast<int>(k));
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                tcp_fail_at(f, rs::LINK, e == SSL_ERROR_ZERO_RETURN ? 15 : 14, errno);
                return false;
            }
        } else {
            k = out ? send(c->dsock, p + at, n - at, MSG_NOSIGNAL) : recv(c->dsock, p + at, n - at, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) {
                tcp_fail_at(f, rs::LINK, errno == EPIPE ? 13 : 14, errno);
                return false;
            }
            if (k == 0) {
                tcp_fail_at(f, rs::LINK, 15, 0);
                return false;
            }
        }
        at += static_cast<int>(k);
    }
    return true;
}
