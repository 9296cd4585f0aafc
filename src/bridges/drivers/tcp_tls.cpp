// TCP/TLS link driver: TLS contexts and handshakes, and the peer authentication every new data
// connection passes before a request is served.
//
// A client verifies the server's certificate chain (against the record's certificate file and the
// default paths) and that it names the host the client asked for. A server accepts a peer either by
// a client certificate it verified (validation level 2 over TLS) or by the machine's link secret:
// it sends a fresh random challenge and the client answers with HMAC-SHA256 under the secret, so
// the secret never crosses the link. The secret is the file "link.secret" of the machine's library
// folder, readable by its owner only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "bridges/drivers/tcp.h"
#include "q4/paths.h"
#include "vmhost/vmhost.h"

namespace {

constexpr int TLS_DEPTH = 4;
constexpr int AUTH_NONCE = 32;
constexpr int AUTH_MAC = 32;
constexpr int SECRET_MAX = 256;
constexpr unsigned char AUTH_BY_CERT = 0, AUTH_BY_SECRET = 1;
constexpr char SECRET_FILE[] = "link.secret";
constexpr char DEFAULT_PEM[] = "server.pem";

// Set-up codes recorded in word 44.
enum {
    TLS_E_METHOD = -2,
    TLS_E_CERT = -3,
    TLS_E_KEY = -4,
    TLS_E_MATCH = -5,
    TLS_E_VERIFY_LOC = -6,
    TLS_E_DEFAULT_PATHS = -7,
    TLS_E_HANDSHAKE = -8,
    TLS_E_NO_CERT = -10,
    TLS_E_DATE = -11,
    TLS_E_NOT_YET = -12,
    TLS_E_EXPIRED = -13,
    TLS_E_CLIENT_CHECK = -19,
};

const char* pem(const char* name) { return name[0] ? name : DEFAULT_PEM; }

int load_ctx(SSL_CTX* ctx, tcp_con* c) {
    const char* cert = pem(c->cert);
    const char* key = pem(c->key);
    if (SSL_CTX_load_verify_locations(ctx, cert, nullptr) != 1) return TLS_E_VERIFY_LOC;
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return TLS_E_DEFAULT_PATHS;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) return TLS_E_CERT;
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) return TLS_E_KEY;
    if (SSL_CTX_check_private_key(ctx) != 1) return TLS_E_MATCH;
    return 0;
}

int make_ctx(tcp_con* c, bool server, SSL_CTX** out) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return TLS_E_METHOD;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    int rc = 0;
    if (!server && access(pem(c->cert), R_OK) != 0) {
        // Without a certificate of its own the client still verifies the server by the default paths.
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) rc = TLS_E_DEFAULT_PATHS;
    } else {
        rc = load_ctx(ctx, c);
    }
    if (rc < 0) {
        SSL_CTX_free(ctx);
        return rc;
    }
    *out = ctx;
    return 0;
}

int peer_check(SSL* ssl, int level, bool client) {
    if (level < 1) return 0;
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return level == 2 ? TLS_E_NO_CERT : 0;
    int rc = sslvalidatecert(cert);
    X509_free(cert);
    if (rc < 0 && client) return TLS_E_CLIENT_CHECK;
    return rc;
}

// The handshake on the record's data socket, which from here on does not block: a peer that stays
// silent, or stops half-way, fails it within the link's time-out.
int handshake(tcp_con* c, SSL* ssl, bool server) {
    fcntl(c->dsock, F_SETFL, fcntl(c->dsock, F_GETFL) | O_NONBLOCK);
    for (;;) {
        ERR_clear_error();
        const int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (rc == 1) return 0;
        const int e = SSL_get_error(ssl, rc);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || c->iotime == 0 ||
            !tcp_wait(c->dsock, e == SSL_ERROR_WANT_WRITE, c->iotime))
            return TLS_E_HANDSHAKE;
    }
}

// The link secret of the machine, or 0 bytes when there is none fit for use.
int load_secret(unsigned char* out) {
    char path[1024];
    q4::path_join(path, sizeof path, q4::libdir(), SECRET_FILE);
    int fd = vm_machine_fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) return 0;
    struct stat st;
    int n = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
        n = static_cast<int>(read(fd, out, SECRET_MAX));
    close(fd);
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) n--;
    return n < 0 ? 0 : n;
}

bool mac_of(const unsigned char* nonce, unsigned char* mac) {
    unsigned char secret[SECRET_MAX];
    int n = load_secret(secret);
    if (n == 0) return false;
    unsigned int ml = AUTH_MAC;
    bool ok = HMAC(EVP_sha256(), secret, n, nonce, AUTH_NONCE, mac, &ml) != nullptr;
    OPENSSL_cleanse(secret, sizeof secret);
    return ok;
}

}  // namespace

int sslvalidatecert(X509* cert) {
    if (!cert) return TLS_E_NO_CERT;
    int c = X509_cmp_current_time(X509_get0_notBefore(cert));
    if (c == 0) return TLS_E_DATE;
    if (c > 0) return TLS_E_NOT_YET;
    c = X509_cmp_current_time(X509_get0_notAfter(cert));
    if (c == 0) return TLS_E_DATE;
    if (c < 0) return TLS_E_EXPIRED;
    return 0;
}

int tcp_tls_server_ctx(tcp_con* c) { return c->sctx ? 0 : make_ctx(c, true, &c->sctx); }
int tcp_tls_client_ctx(tcp_con* c) { return c->cctx ? 0 : make_ctx(c, false, &c->cctx); }

int tcp_tls_accept(tcp_con* c) {
    int mode = c->level == 2 ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
               : c->level == 1 ? SSL_VERIFY_PEER
                               : SSL_VERIFY_NONE;
    SSL_CTX_set_verify(c->sctx, mode, nullptr);
    SSL_CTX_set_verify_depth(c->sctx, TLS_DEPTH);
    c->sssl = SSL_new(c->sctx);
    if (!c->sssl) return TLS_E_VERIFY_LOC;
    SSL_set_fd(c->sssl, c->dsock);
    int rc = handshake(c, c->sssl, true);
    return rc < 0 ? rc : peer_check(c->sssl, c->level, false);
}

int tcp_tls_connect(tcp_con* c) {
    c->cssl = SSL_new(c->cctx);
    if (!c->cssl) return TLS_E_VERIFY_LOC;
    SSL_set_verify(c->cssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_verify_depth(c->cssl, TLS_DEPTH);
    X509_VERIFY_PARAM* vp = SSL_get0_param(c->cssl);
    in_addr ip;
    if (inet_pton(AF_INET, c->host, &ip) == 1) X509_VERIFY_PARAM_set1_ip_asc(vp, c->host);
    else {
        SSL_set1_host(c->cssl, c->host);
        SSL_set_tlsext_host_name(c->cssl, c->host);
    }
    SSL_set_fd(c->cssl, c->dsock);
    int rc = handshake(c, c->cssl, false);
    return rc < 0 ? rc : peer_check(c->cssl, c->level, true);
}

void tcp_tls_close(tcp_con* c) {
    for (SSL** s : {&c->sssl, &c->cssl}) {
        if (*s) {
            SSL_shutdown(*s);
            SSL_free(*s);
        }
        *s = nullptr;
    }
}

void tcp_tls_free(tcp_con* c) {
    tcp_tls_close(c);
    SSL_CTX_free(c->sctx);
    SSL_CTX_free(c->cctx);
    c->sctx = c->cctx = nullptr;
}

bool tcp_auth_server(tcp_con* c) {
    tcp_fail f{};
    bool by_cert = c->tls && c->level == 2 && c->sssl;
    unsigned char msg[1 + AUTH_NONCE];
    msg[0] = by_cert ? AUTH_BY_CERT : AUTH_BY_SECRET;
    if (by_cert) return tcp_move(c, msg, 1, true, c->iotime, &f);
    unsigned char expect[AUTH_MAC], got[AUTH_MAC];
    if (RAND_bytes(msg + 1, AUTH_NONCE) != 1 || !mac_of(msg + 1, expect)) return false;
    if (!tcp_move(c, msg, sizeof msg, true, c->iotime, &f)) return false;
    if (!tcp_move(c, got, AUTH_MAC, false, c->iotime, &f)) return false;
    return CRYPTO_memcmp(expect, got, AUTH_MAC) == 0;
}

bool tcp_auth_client(tcp_con* c) {
    tcp_fail f{};
    unsigned char msg[1 + AUTH_NONCE], mac[AUTH_MAC];
    if (!tcp_move(c, msg, 1, false, c->iotime, &f)) return false;
    if (msg[0] == AUTH_BY_CERT) return c->tls != 0;
    if (msg[0] != AUTH_BY_SECRET || !tcp_move(c, msg + 1, AUTH_NONCE, false, c->iotime, &f)) return false;
    if (!mac_of(msg + 1, mac)) return false;
    return tcp_move(c, mac, AUTH_MAC, true, c->iotime, &f);
}
