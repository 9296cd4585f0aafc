// The socket and TLS host functions of table 11: thin synchronous wrappers over the system's socket
// calls taking and giving simple values (descriptors, IPv4 addresses as 32-bit network-order
// integers, IPv6 addresses as text, ports), and up to 16 TLS connections in a handle table. Sockets
// created here are recorded in px_fd and closed with their program level; TLS handles are not tied to
// levels. Clients verify the server's certificate chain and, where a host name is known, the name.
// Failures are result codes only; errno is left as the system set it.
#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include "q4/sdata.h"
#include "vmhost/hostfn.h"

namespace {


enum { F_UNIX = AF_UNIX, F_INET = AF_INET, F_INET6 = AF_INET6 };
enum { T_NOFREE = -1, T_HANDSHAKE = -6, T_CONN = -7, T_CTX = -8, T_ACCEPT = -9, T_CLASS = -10 };
// Longest address text of p_getaddrinfo's output when the caller gives no room: the plain entry
// bounds itself by this, and p_getaddrinfo_n by the room it is told.
enum { ADDRINFO_DEFAULT_ROOM = 1024 };

struct ssl_handle {
    SSL_CTX* ctx;
    SSL* ssl;
    int in_use;
    int fd;                            // descriptor the connection owns; 0 when it owns none
    unsigned char peer[PX_ADDR_AREA];
};
ssl_handle ssl_handles[PX_SSL_HANDLES];
const char* ca_file;

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// Stores an IPv4 peer as its 32-bit address and any other as IPv6 text (46 bytes of room).
void store_peer(const sockaddr_storage& a, void* addr_out, int* port_out, bool v6_for_other) {
    // A caller may leave out either output: only what it asked for is stored.
    const bool v4 = a.ss_family == AF_INET;
    if (!v4 && a.ss_family != AF_INET6 && !v6_for_other) return;
    if (port_out) *port_out = port_of(a);
    if (!addr_out) return;
    if (v4)
        memcpy(addr_out, &reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr, 4);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, static_cast<char*>(addr_out),
                  PX_IP6_TEXT);
}

// A Unix-domain address; a path longer than the address holds is refused.
bool unix_addr(const char* path, sockaddr_un* u, socklen_t* len) {
    size_t n = strlen(path);
    if (n > PX_UNIX_PATH_MAX || n >= sizeof u->sun_path) return errno = ENAMETOOLONG, false;
    memset(u, 0, sizeof *u);
    u->sun_family = AF_UNIX;
    memcpy(u->sun_path, path, n);
    *len = socklen_t(n + 2);
    return true;
}

addrinfo* resolve(const char* host, int port, int family, int flags) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    return getaddrinfo(host, service, &hints, &res) == 0 ? res : nullptr;
}

int new_handle() {
    for (int i = 0; i < PX_SSL_HANDLES; i++)
        if (!ssl_handles[i].in_use) {
            ssl_handles[i] = ssl_handle{};
            ssl_handles[i].in_use = 1;
            return i;
        }
    return -1;
}

void sslcleanup(int h) {
    ssl_handle& r = ssl_handles[h];
    r.in_use = 0;
    if (r.ssl) {
        SSL_shutdown(r.ssl);
        SSL_free(r.ssl);
    }
    if (r.ctx) SSL_CTX_free(r.ctx);
    if (r.fd > 0) close(r.fd);
    r.ssl = nullptr, r.ctx = nullptr, r.fd = 0;
}

void drain_errors() {
    char text[256];
    while (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
}

// Server side: context with the certificate and its key, a connection object on fd, the handshake.
int server_start(int h, const char* cert, const char* key) {
    ssl_handle& r = ssl_handles[h];
    r.ctx = SSL_CTX_new(TLS_server_method());
    if (!r.ctx || SSL_CTX_use_certificate_file(r.ctx, cert, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(r.ctx, key, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(r.ctx) != 1) {
        drain_errors();
        return T_CTX;
    }
    if (!(r.ssl = SSL_new(r.ctx))) return T_CONN;
    return 0;
}

int server_handshake(int h) {
    ssl_handle& r = ssl_handles[h];
    if (SSL_set_fd(r.ssl, r.fd) != 1 || SSL_accept(r.ssl) != 1) {
        drain_errors();
        return T_HANDSHAKE;
    }
    return 0;
}

// Client side: the chain is verified against the trusted authorities, and the host name when one is
// known, before any data moves.
int client_handshake(int h, int sock, const char* host) {
    ssl_handle& r = ssl_handles[h];
    r.ctx = SSL_CTX_new(TLS_client_method());
    if (!r.ctx) return T_HANDSHAKE;
    SSL_CTX_set_verify(r.ctx, SSL_VERIFY_PEER, nullptr);
    if ((ca_file ? SSL_CTX_load_verify_locations(r.ctx, ca_file, nullptr)
                 : SSL_CTX_set_default_verify_paths(r.ctx)) != 1)
        return drain_errors(), T_HANDSHAKE;
    if (!(r.ssl = SSL_new(r.ctx))) return T_HANDSHAKE;
    if (host && *host) {
        unsigned char probe[sizeof(in6_addr)];
        bool literal = inet_pton(AF_INET, host, probe) == 1 || inet_pton(AF_INET6, host, probe) == 1;
        if (literal) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(r.ssl), host) != 1) return T_HANDSHAKE;
        } else {
            SSL_set_tlsext_host_name(r.ssl, host);
            if (SSL_set1_host(r.ssl, host) != 1) return T_HANDSHAKE;
        }
    }
    if (SSL_set_fd(r.ssl, sock) != 1 || SSL_connect(r.ssl) != 1 ||
        SSL_get_verify_result(r.ssl) != X509_V_OK) {
        drain_errors();
        return T_HANDSHAKE;
    }
    return 0;
}

int connect_tls(int sock, const char* host, int* handle_out) {
    int h = new_handle();
    *handle_out = h;
    if (h < 0) return T_NOFREE;
    int r = client_handshake(h, sock, host);
    if (r) {
        sslcleanup(h);
        *handle_out = -1;
    }
    return r;
}

ssl_handle* live(int h) {
    return (h >= 0 && h < PX_SSL_HANDLES && ssl_handles[h].in_use) ? &ssl_handles[h] : nullptr;
}

}  // namespace

extern "C" {

void px_ssl_set_ca(const char* file) { ca_file = file; }

int p_accept(int sock, void* addr_out, int* port_out) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int fd = accept(sock, reinterpret_cast<sockaddr*>(&a), &len);
    if (fd < 0) return fd;
    store_peer(a, addr_out, port_out, false);
    return fd;
}

int p_accept_rec(int sock, void* addr_out, int* port_out) { return p_accept(sock, addr_out, port_out); }

int p_bind(int sock, int family, int64_t address, int port) {
    int r = 0;
    if (family == F_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = uint32_t(address);
        r = bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else if (family == F_INET6) {
        addrinfo* res = resolve(reinterpret_cast<const char*>(address), port, AF_INET6, AI_PASSIVE);
        if (!res) return -1;
        r = bind(sock, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
    } else if (family == F_UNIX) {
        sockaddr_un u;
        socklen_t len;
        if (!unix_addr(reinterpret_cast<const char*>(address), &u, &len)) return -1;
        r = bind(sock, reinterpret_cast<sockaddr*>(&u), len);
    }
    if (r < 0) return -1;
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&own), &len) < 0) return -1;
    return (family == F_INET || family == F_INET6) ? port_of(own) : 0;
}

int p_connect(int sock, int family, const char* host, int port) {
    if (family == F_UNIX) {
        sockaddr_un u;
        socklen_t len;
        if (!unix_addr(host, &u, &len)) return -1;
        return connect(sock, reinterpret_cast<sockaddr*>(&u), len) == 0 ? 0 : -1;
    }
    addrinfo* res = resolve(host, port, family, 0);
    if (!res) return -1;
    int r = connect(sock, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return r == 0 ? 0 : -1;
}

int p_socket(int family, int type, int protocol) {
    int fd = socket(family, type, protocol);
    if (fd > 0) px_open(uintptr_t(fd), PXK_SOCKET);
    return fd;
}

int consume_socket(int family, int type, int protocol, int cls) {
    int kind = cls == '/' ? PXK_SOCK_UNIX : cls == '0' ? PXK_SOCK_0 : cls == '1' ? PXK_FD : 0;
    if (!kind) return T_CLASS;
    int fd = socket(family, type, protocol);
    if (fd > 0) px_open(uintptr_t(fd), kind);
    return fd;
}

uint32_t getnamedhost(const char* name) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
    uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

int64_t p_recvfrom(int sock, void* buf, int64_t size, int flags, void* addr_out, int* port_out) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(sock, buf, size_t(size), flags, reinterpret_cast<sockaddr*>(&a), &len);
    if (n >= 0) store_peer(a, addr_out, port_out, true);
    return n;
}

int64_t p_sendto(int sock, const void* data, int64_t len, int flags, const char* host, int port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    if (getaddrinfo(host, service, &hints, &res) != 0 || !res) return -1;
    ssize_t n = sendto(sock, data, size_t(len), flags, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return n;
}

// One attribute per address: kind, a value mark, the address text. Output that would pass the room
// ends the list at the last whole attribute (result 0) and is always zero-terminated.
int p_getaddrinfo_n(const char* host, char* out, size_t room) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return -1;
    size_t at = 0;
    if (room) out[0] = 0;
    for (addrinfo* r = res; r; r = r->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        bool v4 = r->ai_family == AF_INET;
        const void* a = v4 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(r->ai_addr)->sin6_addr);
        inet_ntop(r->ai_family, a, text, sizeof text);
        int n = snprintf(out + at, room - at, "%s%c%s%c", v4 ? "IPv4" : "IPv6", char(mk::VM), text, char(mk::AM));
        if (n < 0 || size_t(n) >= room - at) {
            out[at] = 0;
            break;
        }
        at += size_t(n);
    }
    freeaddrinfo(res);
    return 0;
}

int p_getaddrinfo(const char* host, char* out) {
    return p_getaddrinfo_n(host, out, ADDRINFO_DEFAULT_ROOM);
}

int p_ssl_accept(int sock, unsigned char* byte_out, int* port_out, const char* cert, const char* key,
                 int* handle_out) {
    int h = new_handle();
    *handle_out = h;
    if (h < 0) return T_NOFREE;
    byte_out[0] = static_cast<unsigned char>(h);
    int r = server_start(h, cert, key);
    if (r) return sslcleanup(h), r;
    int fd = p_accept(sock, ssl_handles[h].peer, port_out);
    if (fd < 0) return sslcleanup(h), T_ACCEPT;
    ssl_handles[h].fd = fd;
    if ((r = server_handshake(h))) sslcleanup(h);
    return r;
}

int p_starttls_accept(int sock, const void* peer, const char* cert, const char* key, int* handle_out) {
    int h = new_handle();
    *handle_out = h;
    if (h < 0) return T_NOFREE;
    int r = server_start(h, cert, key);
    if (r) return sslcleanup(h), r;
    if (sock < 0) return sslcleanup(h), T_ACCEPT;
    ssl_handles[h].fd = sock;
    memcpy(ssl_handles[h].peer, peer, PX_ADDR_AREA);
    if ((r = server_handshake(h))) sslcleanup(h);
    return r;
}

int p_ssl_connect(int sock, int family, const char* host, int port, int* handle_out) {
    int h = new_handle();
    *handle_out = h;
    if (h < 0) return T_NOFREE;
    if (p_connect(sock, family, host, port) != 0) {
        sslcleanup(h);
        *handle_out = -1;
        return -1;
    }
    int r = client_handshake(h, sock, family == F_UNIX ? nullptr : host);
    if (r) {
        sslcleanup(h);
        *handle_out = -1;
    }
    return r;
}

// The caller names no server here, so the name checked is the connected peer's: its host name when
// the address has one, else its address text. Callers that know the name use
// p_starttls_connect_host.
int p_starttls_connect(int sock, int* handle_out) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char name[NI_MAXHOST] = {};
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (getnameinfo(reinterpret_cast<sockaddr*>(&a), len, name, sizeof name, nullptr, 0, NI_NAMEREQD) &&
         getnameinfo(reinterpret_cast<sockaddr*>(&a), len, name, sizeof name, nullptr, 0, NI_NUMERICHOST))) {
        *handle_out = -1;
        return -1;
    }
    return connect_tls(sock, name, handle_out);
}

int p_starttls_connect_host(int sock, const char* host, int* handle_out) {
    return connect_tls(sock, host, handle_out);
}

int p_ssl_read(int handle, void* buf, int size) {
    ssl_handle* r = live(handle);
    return r ? SSL_read(r->ssl, buf, size) : -1;
}

int p_ssl_write(int handle, const void* data, int len) {
    ssl_handle* r = live(handle);
    return r ? SSL_write(r->ssl, data, len) : -1;
}

// A descriptor the record owns is closed by the release; it is not closed a second time.
int p_ssl_close(int fd, int* handle_word) {
    int h = *handle_word, r = -1, owned = 0;
    if (h >= 0 && h < PX_SSL_HANDLES) {
        owned = ssl_handles[h].fd;
        sslcleanup(h);
        r = 0;
    }
    if (fd >= 0 && fd != owned) close(fd);
    *handle_word = 0;
    return r;
}

}  // extern "C"
