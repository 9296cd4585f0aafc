// The connection layer on 127.0.0.1: connect and calls over TCP and TLS against a forked server
// that speaks through the same library, read-ahead and time-outs on a real TCP connection.
#include "zelrpc_fixture.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using Bytes = std::vector<unsigned char>;

// Binds with port 0, so the kernel picks a free port, and hands that number back through port. On
// failure it returns -1 and leaves *port unchanged; the fixtures check for this before going on.
int listen_loopback(int* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 4) != 0) return -1;
    socklen_t l = sizeof a;
    // The address is read back because a still holds port 0 after bind; getsockname fills in the
    // number the kernel chose.
    getsockname(s, (sockaddr*)&a, &l);
    *port = ntohs(a.sin_port);
    return s;
}

// What the forked server answers to the first call.
enum class FirstReply { ServerId, Status };

// Server loop in the child: the first call gets the server id (or a failure status); a call named
// ECHO gets its arguments back; a call named COUNT gets the number of its arguments.
[[noreturn]] void serve(int lfd, SSL_CTX* sctx, FirstReply first) {
    // The child takes a single connection and then leaves. Its exit code tells the parent how it
    // ended: 2 for a failed accept, 3 for a failed TLS handshake, 4 for a read error, 0 when the
    // client closed the connection.
    int s = accept(lfd, nullptr, nullptr);
    if (s < 0) _exit(2);
    int id = qzrpc_add_connect(s);
    if (sctx) {
        SSL* ssl = SSL_new(sctx);
        SSL_set_fd(ssl, s);
        // The handshake runs on the bare socket first. The SSL object and the flag are attached to
        // the id only after it succeeds, so the first qzrpc_read_packet already goes through TLS.
        if (SSL_accept(ssl) != 1) _exit(3);
        qzrpc_set_ssl(id, ssl);
        qzrpc_set_ssl_flag(id, 1);
    }
    // One slot more than the argument limit, because a call's name arrives as an extra record
    // after its arguments.
    static qzrpcdata r[QZRPC_MAX_ARGS + 1];
    for (bool firstcall = true;; firstcall = false) {
        int n = 0;
        // No time-out is given, so the child waits for the next call. QZRPC_E_NOTOPEN is the
        // normal end here: it is what a read reports once the peer has closed.
        int rc = qzrpc_read_packet(id, &n, r, nullptr);
        if (rc) _exit(rc == QZRPC_E_NOTOPEN ? 0 : 4);
        if (firstcall) {
            // The server name, and the TLS marker on a secure connect.
            bool good = r[0].datatype == QZRPC_TYPE_CHAR && std::string(r[0].arg.qz_chr) == "q4test" &&
                        (sctx ? n == 2 && r[1].arg.qz_int == 1 : n == 1);
            // The second value reports whether the connect call looked right: 0 accepts it, 99
            // turns it down. For FirstReply::Status the first record is overwritten with 39999 and
            // sent alone, so the client gets one integer instead of an id and a status.
            qzrpcdata out[2] = {zs("server-7"), zi(good ? 0 : 99)};
            if (first == FirstReply::Status) out[0] = zi(39999);
            qzrpc_send_packet(id, 0, first == FirstReply::Status ? 1 : 2, out, nullptr, nullptr);
            continue;
        }
        // n includes the name record, so the name sits at r[n - 1] and the arguments are r[0] to
        // r[n - 2]. The name record carries the INT64 type but is read as counted text.
        std::string name = r[n - 1].datatype == QZRPC_TYPE_INT64
                               ? std::string(r[n - 1].arg.qz_str.text, r[n - 1].arg.qz_str.len)
                               : "";
        if (name == "ECHO") {
            qzrpc_send_packet(id, 0, n - 1, r, nullptr, nullptr);
        } else {
            // A call with 5 arguments and its name gives n = 6, so the reply is 5.
            qzrpcdata c = zi(n - 1);
            qzrpc_send_packet(id, 0, 1, &c, nullptr, nullptr);
        }
    }
}

// Fixture with a listening socket and, after start(), one forked server. The socket listens before
// the fork, so a client may connect before the child reaches accept: the kernel queues the
// connection.
class ZelrpcConnection : public ZelrpcTest {
protected:
    int lfd = -1, port = 0;
    pid_t child = -1;
    void SetUp() override {
        ZelrpcTest::SetUp();
        lfd = listen_loopback(&port);
        ASSERT_GE(lfd, 0);
    }
    // A test that needs another listening socket must replace lfd before calling this, as the
    // child works on the copy it inherits at fork. serve never returns, so the child cannot run on
    // into the test code.
    void start(SSL_CTX* sctx = nullptr, FirstReply first = FirstReply::ServerId) {
        child = fork();
        if (child == 0) serve(lfd, sctx, first);
    }
    // Blocks until the child exits, so close the client connection first; otherwise the child
    // still waits for a call. Clearing child keeps TearDown from killing or waiting for the same
    // pid again. The result is a raw wait status, or -1 if no child ran.
    int finish() {
        int st = -1;
        if (child > 0) waitpid(child, &st, 0);
        child = -1;
        return st;
    }
    void TearDown() override {
        // Reached when a test did not call finish(), for example after a failed ASSERT. The test
        // for a positive pid matters: with -1, kill would signal every process this user may
        // signal. The waitpid afterwards keeps a zombie from staying behind.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(lfd);
    }
    std::string node() { return "127.0.0.1:" + std::to_string(port); }

    // Calls ECHO with one value of every type and checks what comes back.
    void echo_every_type(int id) {
        int32_t ints[4] = {3, -3, 1 << 30, 0};
        double dbls[3] = {0.5, -1e-300, 12345.678};
        // 70000 bytes do not fit a 16-bit length, and over TLS they need at least five records of
        // at most 16384 bytes, so the reader must join several pieces.
        std::string big(70000, 'q');
        qzrpcdata ia{}, da{};
        ia.datatype = QZRPC_TYPE_INT_ARRAY, ia.datalen = 4, ia.arg.qz_int_ptr = ints;
        da.datatype = QZRPC_TYPE_DOUBLE_ARRAY, da.datalen = 3, da.arg.qz_dbl_ptr = dbls;
        // The literals are split after \xFE and \xFD because b and c are hex digits and would be
        // taken into the escape.
        std::vector<qzrpcdata> in = {zi(-12), zd(2.75), zc("text"), zs("a\xFE" "b\xFD" "c"),
                                     ia,      da,       zc("123456789012", 6), zs(big)};
        static qzrpcdata out[QZRPC_MAX_ARGS + 1];
        int n = 0;
        struct timeval tv = {5, 0};
        // An ASSERT in this helper only leaves the helper; the calling test goes on with its next
        // line.
        ASSERT_EQ(qzrpc_call(id, "ECHO", (int)in.size(), in.data(), &n, out, &tv), 0);
        ASSERT_EQ(n, (int)in.size());
        EXPECT_EQ(out[0].arg.qz_int, -12);
        EXPECT_EQ(out[1].arg.qz_dbl, 2.75);
        EXPECT_STREQ(out[2].arg.qz_chr, "text");
        EXPECT_EQ(std::string(out[3].arg.qz_str.text, out[3].arg.qz_str.len), "a\xFE" "b\xFD" "c");
        for (int k = 0; k < 4; k++) EXPECT_EQ(out[4].arg.qz_int_ptr[k], ints[k]);
        for (int k = 0; k < 3; k++) {
            double d;
            // Values are aligned to 4 bytes, not 8, so each double is copied out instead of being
            // read through the pointer.
            std::memcpy(&d, (char*)out[5].arg.qz_dbl_ptr + 8 * k, 8);
            EXPECT_EQ(d, dbls[k]);
        }
        EXPECT_STREQ(out[6].arg.qz_chr, "123456789012");
        EXPECT_EQ(std::string(out[7].arg.qz_str.text, out[7].arg.qz_str.len), big);
    }
};

TEST_F(ZelrpcConnection, CallOverTcp) {
    start();
    int st = -1;
    struct timeval tv = {5, 0};
    int id = qzrpc_connect(node().c_str(), "q4test", &tv, &st);
    ASSERT_GT(id, 0) << st;
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(qzrpc_get_serverid(id), "server-7");
    EXPECT_STREQ(qzrpc_get_sessionipv(id), "IPV4");
    EXPECT_EQ(qzrpc_get_ssl_flag(id), 0);
    echo_every_type(id);
    // The second round uses the same connection and buffers, so it fails if the first left unread
    // bytes or stale state behind.
    echo_every_type(id);
    // Closing comes before finish(): the child's pending read then ends with QZRPC_E_NOTOPEN and
    // it exits with 0.
    EXPECT_EQ(qzrpc_close(id), 0);
    int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ZelrpcConnection, FirstCallFailureIsTheStatus) {
    start(nullptr, FirstReply::Status);
    // Starts at 0, so the 39999 checked below must have been written by the connect.
    int st = 0;
    struct timeval tv = {5, 0};
    EXPECT_EQ(qzrpc_connect(node().c_str(), "q4test", &tv, &st), 0);
    EXPECT_EQ(st, 39999);
    // Ids run from 1, since 0 means no connection. A failed connect must give its slot back, or
    // repeated failures would use up the table.
    for (int i = 1; i <= QZRPC_LAST_ID; i++) EXPECT_EQ(qzconarray[i].used, 0) << i;
}

TEST_F(ZelrpcConnection, RefusedAndUnresolvable) {
    int st = 0;
    struct timeval tv = {2, 0};
    // With the listener closed, port still names a port nobody listens on, so the kernel refuses
    // the connect. lfd becomes -1 so that TearDown does not close a descriptor number that may
    // have been reused.
    close(lfd);
    lfd = -1;
    EXPECT_EQ(qzrpc_connect(node().c_str(), "q4test", &tv, &st), 0);
    EXPECT_EQ(st, QZRPC_E_REFUSED);
    EXPECT_EQ(qzrpc_connect("", "q4test", &tv, &st), 0);
    EXPECT_EQ(st, QZRPC_E_RESOLVE);
    // A bracket that is never closed leaves no way to tell address from port, and counts as a
    // resolve error.
    EXPECT_EQ(qzrpc_connect("[::1:4000", "q4test", &tv, &st), 0);
    EXPECT_EQ(st, QZRPC_E_RESOLVE);
    // The top-level name .invalid is reserved and never resolves.
    EXPECT_EQ(qzrpc_connect("no-such-host.invalid:4000", "q4test", &tv, &st), 0);
    EXPECT_EQ(st, QZRPC_E_RESOLVE);
}

TEST_F(ZelrpcConnection, BracketedIpv6NodeWithPort) {
    int s6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (s6 < 0 || bind(s6, (sockaddr*)&a, sizeof a) != 0 || listen(s6, 1) != 0) {
        if (s6 >= 0) close(s6);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    socklen_t l = sizeof a;
    getsockname(s6, (sockaddr*)&a, &l);
    // The IPv6 socket takes the place of the fixture's listener before start(), so the child
    // accepts on it and TearDown closes it.
    close(lfd);
    lfd = s6;
    start();
    int st = -1;
    struct timeval tv = {5, 0};
    // The brackets separate the colons of the address from the colon before the port.
    std::string n6 = "[::1]:" + std::to_string(ntohs(a.sin6_port));
    int id = qzrpc_connect(n6.c_str(), "q4test", &tv, &st);
    ASSERT_GT(id, 0) << st;
    EXPECT_STREQ(qzrpc_get_sessionipv(id), "IPV6");
    EXPECT_EQ(qzrpc_close(id), 0);
}

TEST_F(ZelrpcConnection, NodeWithoutPortFallsBackToTheDefaultPort) {
    // The service "qzrpc" is not known here, so the connect resolves again with port 31438.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // The port is fixed here, so connections of an earlier run still in TIME_WAIT could otherwise
    // block the bind.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(QZRPC_DEFAULT_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 1) != 0) {
        close(s);
        GTEST_SKIP() << "port 31438 is in use";
    }
    // If the host knows the service name, the connect would go to that service's port and the
    // fallback would not be tested.
    if (getservbyname(QZRPC_DEFAULT_SERVICE, "tcp")) {
        close(s);
        GTEST_SKIP() << "this host names the service";
    }
    close(lfd);
    lfd = s;
    start();
    int st = -1;
    struct timeval tv = {5, 0};
    int id = qzrpc_connect("127.0.0.1", "q4test", &tv, &st);
    ASSERT_GT(id, 0) << st;
    EXPECT_EQ(qzrpc_close(id), 0);
}

TEST_F(ZelrpcConnection, FamilyPreferenceOrdersTheAddressesOfAName) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    bool v4 = false;
    if (getaddrinfo("localhost", "1", &hints, &res) == 0) {
        for (addrinfo* r = res; r; r = r->ai_next) {
            v4 |= r->ai_family == AF_INET;
        }
        freeaddrinfo(res);
    }
    if (!v4) GTEST_SKIP() << "localhost has no IPv4 address";
    // The server listens on IPv4 only: preference IPV6 finds nothing to connect to, IPV6_IPV4
    // falls back to IPv4 after the IPv6 addresses.
    struct timeval tv = {5, 0};
    int st = 0;
    std::string n = "localhost:" + std::to_string(port);
    qzrpc_set_ipv("IPV6");
    EXPECT_EQ(qzrpc_connect(n.c_str(), "q4test", &tv, &st), 0);
    // Either error is right, depending on the host: if localhost has no IPv6 address there is
    // nothing to resolve to, and if it has one, nobody listens there.
    EXPECT_TRUE(st == QZRPC_E_RESOLVE || st == QZRPC_E_REFUSED) << st;
    qzrpc_set_ipv("IPV6_IPV4");
    start();
    int id = qzrpc_connect(n.c_str(), "q4test", &tv, &st);
    // Set before the ASSERT, which would leave the test at once on failure and keep the IPV6_IPV4
    // preference in force.
    qzrpc_set_ipv("IPV4");
    ASSERT_GT(id, 0) << st;
    EXPECT_STREQ(qzrpc_get_sessionipv(id), "IPV4");
    EXPECT_EQ(qzrpc_close(id), 0);
}

// A self-signed certificate for 127.0.0.1 made with the OpenSSL API, written to a private folder.
struct Cert {
    std::string dir, cert_file;
    EVP_PKEY* key = nullptr;
    X509* x = nullptr;
    Cert() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/q4zelrpc-XXXXXX";
        dir = mkdtemp(tmpl);
        cert_file = dir + "/cert.pem";
        key = EVP_EC_gen("P-256");
        x = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from one minute ago until one hour ahead, so a small clock difference does not
        // make the certificate look not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* nm = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(nm, "CN", MBSTRING_ASC, (const unsigned char*)"127.0.0.1", -1, -1, 0);
        // Issuer and subject are the same name, which makes the certificate its own trust anchor:
        // a client given cert.pem can verify the server with it alone.
        X509_set_issuer_name(x, nm);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        // OpenSSL matches an IP address against this extension and not against the common name, so
        // the CN alone would not pass an address check.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        // Signing comes last because the signature covers the fields and extensions set above; a
        // later change would make it invalid.
        X509_sign(x, key, EVP_sha256());
        FILE* f = fopen(cert_file.c_str(), "w");
        PEM_write_X509(f, x);
        fclose(f);
    }
    ~Cert() {
        X509_free(x);
        EVP_PKEY_free(key);
        std::filesystem::remove_all(dir);
    }
    // The caller owns the context and frees it. The context takes its own references to
    // certificate and key, so ~Cert may still free its own.
    SSL_CTX* server_ctx() {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(c, x);
        SSL_CTX_use_PrivateKey(c, key);
        return c;
    }
};

TEST_F(ZelrpcConnection, CallOverTls) {
    Cert cert;
    SSL_CTX* sctx = cert.server_ctx();
    // The context exists before the fork, so the child inherits a copy. The parent's copy is still
    // the parent's to free.
    start(sctx);
    int st = -1;
    struct timeval tv = {5, 0};
    int id = qzrpc_connect_secure(node().c_str(), "q4test", &tv, &st, cert.cert_file.c_str());
    ASSERT_GT(id, 0) << st;
    EXPECT_EQ(qzrpc_get_ssl_flag(id), 1);
    EXPECT_NE(qzrpc_get_ssl(id), nullptr);
    EXPECT_STREQ(qzrpc_get_serverid(id), "server-7");
    echo_every_type(id);
    // Many small calls: replies that TLS hands over in pieces or together.
    for (int i = 0; i < 20; i++) {
        // Call i sends i + 1 arguments of value i, so the last one sends 20 arguments and expects
        // 20 back.
        std::vector<qzrpcdata> in(i + 1, zi(i));
        qzrpcdata out[2];
        int n = 0;
        ASSERT_EQ(qzrpc_call(id, "COUNT", i + 1, in.data(), &n, out, &tv), 0);
        EXPECT_EQ(out[0].arg.qz_int, i + 1);
    }
    EXPECT_EQ(qzrpc_close(id), 0);
    int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    SSL_CTX_free(sctx);
}

TEST_F(ZelrpcConnection, TlsServerWithoutTrustIsRefused) {
    Cert cert;
    SSL_CTX* sctx = cert.server_ctx();
    start(sctx);
    int st = 0;
    struct timeval tv = {5, 0};
    // The system's trust store does not know the test certificate.
    EXPECT_EQ(qzrpc_connect_secure(node().c_str(), "q4test", &tv, &st, nullptr), 0);
    EXPECT_EQ(st, QZRPC_E_TLS);
    for (int i = 1; i <= QZRPC_LAST_ID; i++) EXPECT_EQ(qzconarray[i].used, 0) << i;
    // Here finish() only reaps the child; its exit status is not checked, as the handshake is
    // meant to fail.
    finish();
    SSL_CTX_free(sctx);
}

// A raw TCP pair on 127.0.0.1: the library reads the accepted end.
class ZelrpcRawTcp : public ZelrpcTest {
protected:
    // raw is the test's end, written with plain send; id is the library's handle for the accepted
    // end. An id of 0 means nothing was registered.
    int lfd = -1, port = 0, raw = -1, id = 0;
    void SetUp() override {
        ZelrpcTest::SetUp();
        lfd = listen_loopback(&port);
        ASSERT_GE(lfd, 0);
        raw = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This returns before accept is called, because the kernel completes the connection from
        // the listen queue. One thread can therefore set up both ends.
        ASSERT_EQ(connect(raw, (sockaddr*)&a, sizeof a), 0);
        int s = accept(lfd, nullptr, nullptr);
        ASSERT_GE(s, 0);
        id = qzrpc_add_connect(s);
        ASSERT_GT(id, 0);
    }
    void TearDown() override {
        if (id) qzrpc_close(id);
        if (raw >= 0) close(raw);
        close(lfd);
    }
    void send_bytes(const Bytes& b) { ASSERT_EQ(send(raw, b.data(), b.size(), 0), (ssize_t)b.size()); }
};

Bytes packet(std::vector<qzrpcdata> args) {
    char* p;
    int len;
    EXPECT_EQ(qzrpc_build_packet(1, 0, (int)args.size(), args.data(), nullptr, &p, &len), 0);
    // The bytes are copied out because the library builds the next packet in the same write
    // buffer.
    return Bytes(p, p + len);
}

TEST_F(ZelrpcRawTcp, TwoMessagesInOneSegmentAreReadOneAtATime) {
    Bytes both = packet({zi(1), zs("one")});
    Bytes b = packet({zi(2), zs("two")});
    both.insert(both.end(), b.begin(), b.end());
    send_bytes(both);
    // Ends the stream after the second message, so the third read reports QZRPC_E_NOTOPEN instead
    // of waiting for the time-out.
    shutdown(raw, SHUT_WR);
    qzrpcdata r[3];
    int n;
    struct timeval tv = {2, 0};
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(r[0].arg.qz_int, 1);
    // The first read took both messages from the socket but returned one. The count left over must
    // be exactly the second message, which the next read then serves from the buffer.
    EXPECT_EQ(qzconarray[id].num_already_read, (int)b.size());
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(r[0].arg.qz_int, 2);
    EXPECT_EQ(std::string(r[1].arg.qz_str.text, r[1].arg.qz_str.len), "two");
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_NOTOPEN);
}

TEST_F(ZelrpcRawTcp, TimeOutInTheMiddleOfAHeaderKeepsTheBytesRead) {
    Bytes p = packet({zi(31), zs("after the pause")});
    // 12 bytes are half of the 24-byte header, so the reader does not even have a full header when
    // the time runs out.
    send_bytes(Bytes(p.begin(), p.begin() + 12));
    qzrpcdata r[3];
    int n;
    struct timeval tv = {0, 150000};
    EXPECT_EQ(qzrpc_read_packet(id, &n, r, &tv), QZRPC_E_TIMEOUT);
    EXPECT_EQ(tv.tv_usec, 150000);  // the caller's time-out is left as given
    EXPECT_EQ(qzconarray[id].num_already_read, 12);
    // Sends the rest from byte 12 on. Had the reader dropped the first half, it would now take the
    // middle of the header for its start and fail.
    send_bytes(Bytes(p.begin() + 12, p.end()));
    tv = {2, 0};
    ASSERT_EQ(qzrpc_read_packet(id, &n, r, &tv), 0);
    EXPECT_EQ(r[0].arg.qz_int, 31);
    EXPECT_EQ(std::string(r[1].arg.qz_str.text, r[1].arg.qz_str.len), "after the pause");
}

}  // namespace
