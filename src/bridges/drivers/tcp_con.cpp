// TCP/TLS link driver: the end of a connection record's data socket and of the record itself. It
// stands above the TLS file, whose session it closes, and below the exchange and the entry, which
// both end connections.
#include <unistd.h>
#include "bridges/drivers/tcp.h"

void tcp_close_data(tcp_con* c) {
    tcp_tls_close(c);
    if (c->dsock >= 0) close(c->dsock);
    c->dsock = -1;
    c->moved = 0;
}

void tcp_release(tcp_con* c) {
    if (c->use > 0) c->use--;
    if (c->use > 0) return;
    tcp_close_data(c);
    if (c->lsock >= 0) close(c->lsock);
    c->lsock = -1;
    tcp_tls_free(c);
}
