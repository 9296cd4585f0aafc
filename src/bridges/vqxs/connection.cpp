// VQXS connection: the URL into its parameter list (util.cpp keeps the list), opening the TCP socket (and TLS on it),
// the handshake, reconnect and logon sequence, and releasing a connection.
//
// A failed open or handshake leaves no socket, TLS object or record behind. The password is kept
// only in the request record and sent in the logon request; it is never part of an error text.
#include "bridges/vqxs/internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vqxs_wire;

namespace {

constexpr char URL_PREFIX[] = "vqxs://";
constexpr char DEFAULT_TRANSACTION_ISOLATION_LEVEL = '2';
constexpr char DEFAULT_AUTO_COMMIT = '1';
constexpr char DEFAULT_AUTO_ROLLBACK = '0';
constexpr char DEFAULT_CCI = '1';

int fail_url(const char* text) {
    logError(vqxs_err::BAD_URL, text);
    return -1;
}

// Copies [p, p+n) into a fixed field; a text that does not fit is refused rather than cut.
int copy_field(char* field, size_t size, const char* p, size_t n, const char* what) {
    if (n >= size) {
        logErrorF(vqxs_err::BAD_URL, "URL %s is longer than %zu characters.", what, size - 1);
        return -1;
    }
    memcpy(field, p, n);
    field[n] = 0;
    return 0;
}

int parse_query(vqxs_connection* c, const char* p) {
    while (*p) {
        const char* eq = strchr(p, '=');
        if (!eq) return 0;  // a key without '=' ends the parameters quietly
        const char* end = strchr(eq + 1, '&');
        size_t vlen = end ? (size_t)(end - eq - 1) : strlen(eq + 1);
        if (putValue(c->pParameters, p, (size_t)(eq - p), eq + 1, vlen) != 0)
            return logError(vqxs_err::NO_MEMORY, "parseURL: unable to save a key/value."), -1;
        if (!end) return 0;
        p = end + 1;
    }
    return 0;
}

int parseURL(vqxs_connection* c, const char* url) {
    if (strlen(url) >= sizeof c->URL) return fail_url("URL is longer than 4095 characters.");
    strcpy(c->URL, url);
    if (strncmp(url, URL_PREFIX, strlen(URL_PREFIX)) != 0) return fail_url("URL must start with vqxs://");
    const char* host = url + strlen(URL_PREFIX);
    size_t hlen = strcspn(host, ":?");
    if (copy_field(c->remoteHost, sizeof c->remoteHost, host, hlen, "host") != 0) return -1;
    const char* p = host + hlen;
    if (*p == ':') {
        size_t plen = strcspn(p + 1, "?");
        if (copy_field(c->remotePort, sizeof c->remotePort, p + 1, plen, "port") != 0) return -1;
        p += 1 + plen;
    }
    return *p == '?' ? parse_query(c, p + 1) : 0;
}

int set_nodelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close_transport(vqxs_connection* c) {
    if (c->ssl) {
        SSL_shutdown(c->ssl);
        SSL_free(c->ssl);
        c->ssl = nullptr;
    }
    if (c->ctx) {
        SSL_CTX_free(c->ctx);
        c->ctx = nullptr;
    }
    if (c->socket >= 0) close(c->socket);
    c->socket = -1;
    if (c->pRequest) c->pRequest->socket = -1;
}

void init_tls_once() {
    static bool done = false;
    if (done) return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    done = true;
}

// Names the host the certificate must be for: an address literal or a DNS name.
int expect_host(SSL* ssl, const char* host) {
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1 ? 0 : -1;
    if (SSL_set1_host(ssl, host) != 1) return -1;
    SSL_set_tlsext_host_name(ssl, host);
    return 0;
}

// A blocking handshake still ends: the socket's own time-outs bound each step.
void bound_blocking_io(int fd) {
    timeval t = {vqxs_io_timeout_ms / 1000, (vqxs_io_timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Starts TLS on the still-blocking socket and checks the server's certificate against the system's
// trusted certificates and the URL's host.
int connect_SSL(vqxs_connection* c) {
    init_tls_once();
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (!c->ctx) return logError(vqxs_err::TLS, "SSL not supported."), -1;
    SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    bound_blocking_io(c->socket);
    bool ok = SSL_CTX_set_default_verify_paths(c->ctx) == 1 && (c->ssl = SSL_new(c->ctx)) != nullptr &&
              expect_host(c->ssl, c->remoteHost) == 0 && SSL_set_fd(c->ssl, c->socket) == 1 &&
              SSL_connect(c->ssl) == 1 && SSL_get_verify_result(c->ssl) == X509_V_OK;
    if (!ok) {
        ERR_clear_error();
        if (c->ssl) SSL_free(c->ssl);
        c->ssl = nullptr;
        SSL_CTX_free(c->ctx);
        c->ctx = nullptr;
        return logError(vqxs_err::TLS, "Failed to establish an SSL connection"), -1;
    }
    return 0;
}

int set_nonblocking(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK); }

struct socket_texts {
    const char* open;
    const char* connect;
    const char* options;
};

// A new socket connected to c->server with TCP_NODELAY; -1 after recording the failure.
int connect_socket(vqxs_connection* c, const socket_texts& t) {
    if (!getprotobyname("tcp")) return logError(vqxs_err::NO_MEMORY, "failed to get tcp protocol information (getprotobyname)"), -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return logError(vqxs_err::IO, t.open), -1;
    if (connect(fd, (const sockaddr*)&c->server, sizeof c->server) != 0) {
        close(fd);
        return logError(vqxs_err::IO, t.connect), -1;
    }
    if (set_nodelay(fd) != 0) {
        close(fd);
        return logError(vqxs_err::IO, t.options), -1;
    }
    return fd;
}

int resolve(vqxs_connection* c) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(c->remoteHost, nullptr, &hints, &res) != 0 || !res) {
        logError(vqxs_err::IO, "vqxs_open: gethostbyname unable to resolve host name.");
        return -1;
    }
    c->server = *(const sockaddr_in*)res->ai_addr;
    freeaddrinfo(res);
    if (!*c->remotePort) strcpy(c->remotePort, DEFAULT_VQXS_PORT);
    c->server.sin_port = htons((uint16_t)atoi(c->remotePort));
    return 0;
}

// The request record from which every request is written: the URL's credentials, else the
// installation's settings (empty when the installation has none).
int make_request(vqxs_connection* c) {
    vqxs_request* r = (vqxs_request*)calloc(1, sizeof(vqxs_request));
    if (!r) return logError(vqxs_err::NO_MEMORY, "vqxs_open: Unable to allocate VQXS_REQUEST"), -1;
    c->pRequest = r;
    const char* user = getValue(c->pParameters, "user");
    const char* pwd = getValue(c->pParameters, "pass");
    if (!*user) user = DEFAULT_VQXS_USER;
    if (!*pwd) pwd = DEFAULT_VQXS_PWD;
    if (strlen(user) >= sizeof r->userName || strlen(pwd) >= sizeof r->userPwd)
        return fail_url("URL user or pass is longer than 1023 characters.");
    strcpy(r->userName, user);
    strcpy(r->userPwd, pwd);
    r->socket = c->socket;
    r->pConnection = c;
    r->clientPortId = -1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parameters

// ---------------------------------------------------------------------------------------------
// Open, reconnect, handshake and release

void vqxs_release_connection(vqxs_connection* c) {
    if (!c) return;
    close_transport(c);
    List_deleteList(c->pParameters);
    if (c->pRequest) explicit_bzero(c->pRequest->userPwd, sizeof c->pRequest->userPwd);
    free(c->pRequest);
    free(c->pErrorMsg);
    free(c);
}

vqxs_connection* vqxs_open(const char* url) {
    vqxs_connection* c = (vqxs_connection*)calloc(1, sizeof(vqxs_connection));
    if (!c) return logError(vqxs_err::NO_MEMORY, "Unable to allocate pVQXS_connection"), nullptr;
    c->socket = -1;
    c->clientPortId = -1;
    c->pParameters = List_createList(deleteParameter);
    static const socket_texts texts = {"vqxs_open: Error opening socket",
                                       "vqxs_open: connect() failed, Unable to connect to server.",
                                       "vqxs_open: Error setting socket options."};
    bool ok = c->pParameters && parseURL(c, url) == 0 && resolve(c) == 0 &&
              (c->socket = connect_socket(c, texts)) >= 0;
    if (ok) {
        c->localPort = c->server.sin_port;
        c->transactionIsolationLevel = DEFAULT_TRANSACTION_ISOLATION_LEVEL;
        c->autoCommit = DEFAULT_AUTO_COMMIT;
        c->autoRollback = DEFAULT_AUTO_ROLLBACK;
        c->cci = DEFAULT_CCI;
        c->isSSL = strcasecmp(getValue(c->pParameters, "ssl"), "true") == 0;
        ok = make_request(c) == 0 && (!c->isSSL || connect_SSL(c) == 0) && set_nonblocking(c->socket) == 0;
    }
    if (!ok) {
        vqxs_release_connection(c);
        return nullptr;
    }
    return c;
}

int vqxs_reconnect(vqxs_connection* c) {
    static const socket_texts texts = {"Error opening socket", "Error connecting to server",
                                       "Error setting socket options."};
    close_transport(c);
    c->socket = connect_socket(c, texts);
    if (c->socket < 0) return -1;
    if ((c->isSSL && connect_SSL(c) != 0) || set_nonblocking(c->socket) != 0) {
        close_transport(c);
        return -1;
    }
    c->localPort = c->server.sin_port;
    c->pRequest->socket = c->socket;
    return 0;
}

// Handshake on a first socket (which the server answers with the client's port id), reconnect,
// handshake again with that id, then log on. The caller releases the connection on failure.
int establishOperation(vqxs_connection* c) {
    int rc = JCASpecificRequest_writeJCARequest(c, JCA_FIRST_HANDSHAKE);
    close_transport(c);
    if (rc != 0) return logError(vqxs_err::PROTOCOL, "establishOperation: handshake failed"), -1;
    if (vqxs_reconnect(c) != 0)
        return logError(vqxs_err::IO, "vxqs_connect reconnect after handshake failed."), -1;
    if (JCASpecificRequest_writeJCARequest(c, JCA_SECOND_HANDSHAKE) != 0)
        return logError(vqxs_err::IO, "establishOperation failed"), -1;
    if (SessionRequest_writeSessionRequest(c, LOGON_OPERATION) != 0)
        return logError(vqxs_err::IO, "LOGON_OPERATION failed"), -1;
    return 0;
}
