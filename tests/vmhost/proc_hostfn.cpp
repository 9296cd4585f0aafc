// The socket, TLS and PAM host functions against real peers: a loopback listener served by a child
// process, a TLS server with a certificate made by the test (the client checks the chain and the
// host name), and host-user authentication through a PAM service file in the test's own folder.
// Encrypt and Decrypt are checked against OpenSSL's command-line tool on the same key, initialisation
// value and data. Every case that may change the process's identity or state runs in a child.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fstream>
#include <iterator>
#include <vector>
#include "common/machine/test_machine.h"
#include "q4/sdata.h"
#include "vmhost/hostfn.h"

namespace {

// Runs fn in a child that ends with the test; its exit status (0 when fn returned true).
template <class F>
int in_child(F fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(fn() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A listening loopback socket made through the host functions; its port.
int listener(int* port) {
    const int s = p_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    *port = p_bind(s, AF_INET, int64_t(htonl(INADDR_LOOPBACK)), 0);
    if (*port <= 0 || listen(s, 4) != 0) return -1;
    return s;
}

// A child that accepts one connection and echoes what it reads, upper-cased.
pid_t echo_server(int s) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        unsigned char peer[PX_ADDR_AREA] = {};
        int port = 0;
        const int c = p_accept(s, peer, &port);
        char buf[256];
        const int64_t n = c < 0 ? -1 : p_recvfrom(c, buf, sizeof buf, 0, peer, &port);
        for (int64_t i = 0; i < n; ++i) buf[i] = char(toupper(buf[i]));
        if (n > 0) send(c, buf, size_t(n), 0);
        _exit(0);
    }
    return pid;
}

TEST(HostfnSocket, TalksToALoopbackServer) {
    int port = 0;
    const int s = listener(&port);
    ASSERT_GE(s, 0);
    const pid_t srv = echo_server(s);
    const int c = p_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, p_connect(c, AF_INET, "127.0.0.1", port));
    ASSERT_EQ(5, send(c, "hello", 5, 0));
    char buf[16] = {};
    unsigned char peer[PX_ADDR_AREA] = {};
    int from = 0;
    EXPECT_EQ(5, p_recvfrom(c, buf, sizeof buf, 0, peer, &from));
    EXPECT_STREQ("HELLO", buf);
    close(c);
    close(s);
    waitpid(srv, nullptr, 0);
    // Nobody listens any more: the connect fails and says so.
    const int d = p_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(-1, p_connect(d, AF_INET, "127.0.0.1", port));
    close(d);
}

// A caller that does not want the sender's address or port passes null for it: the datagram is
// still received and nothing is stored through the null output.
TEST(HostfnSocket, ReceiveWithoutAskingForTheSender) {
    const int r = socket(AF_INET, SOCK_DGRAM, 0), w = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(r, 0);
    ASSERT_GE(w, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(r, reinterpret_cast<sockaddr*>(&a), &len));
    unsigned char peer[PX_ADDR_AREA] = {};
    int from = 0;
    struct { const char* what; void* addr; int* port; } cases[] = {
        {"neither", nullptr, nullptr}, {"port only", nullptr, &from}, {"address only", peer, nullptr}};
    for (auto& k : cases) {
        ASSERT_EQ(3, sendto(w, "abc", 3, 0, reinterpret_cast<sockaddr*>(&a), sizeof a)) << k.what;
        char buf[8] = {};
        EXPECT_EQ(3, p_recvfrom(r, buf, sizeof buf, 0, k.addr, k.port)) << k.what;
        EXPECT_STREQ("abc", buf) << k.what;
    }
    EXPECT_NE(0, from);
    EXPECT_EQ(127, peer[0]);
    close(r);
    close(w);
}

// A Unix socket path longer than an address holds is refused, not cut short or overrun.
TEST(HostfnSocket, UnixPathsAreBounded) {
    const int s = p_socket(AF_UNIX, SOCK_STREAM, 0);
    const std::string path = "/tmp/" + std::string(200, 'p');
    EXPECT_EQ(-1, p_bind(s, AF_UNIX, int64_t(reinterpret_cast<intptr_t>(path.c_str())), 0));
    EXPECT_EQ(-1, p_connect(s, AF_UNIX, path.c_str(), 0));
    close(s);
}

// ---- TLS ----

// A self-signed certificate for the name "localhost" and its key, written as PEM files into dir.
bool make_certificate(const std::string& dir) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) return false;
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    bool ok = san && bc && X509_add_ext(x, san, -1) && X509_add_ext(x, bc, -1) && X509_sign(x, key, EVP_sha256());
    FILE* c = std::fopen((dir + "/cert.pem").c_str(), "w");
    FILE* k = std::fopen((dir + "/key.pem").c_str(), "w");
    ok = ok && c && k && PEM_write_X509(c, x) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    X509_EXTENSION_free(san);
    X509_EXTENSION_free(bc);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

// A child that accepts one TLS connection with the certificate and echoes one message upper-cased.
pid_t tls_server(int s, const std::string& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        unsigned char peer[PX_ADDR_AREA] = {};
        int port = 0;
        const int c = p_accept(s, peer, &port);
        int h = -1;
        if (c < 0 || p_starttls_accept(c, peer, (dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str(), &h) != 0)
            _exit(1);
        char buf[256];
        const int n = p_ssl_read(h, buf, sizeof buf);
        for (int i = 0; i < n; ++i) buf[i] = char(toupper(buf[i]));
        if (n > 0) p_ssl_write(h, buf, n);
        p_ssl_close(c, &h);
        _exit(0);
    }
    return pid;
}

class HostfnTls : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        dir = q4test::make_dir("q4tls");
        ASSERT_TRUE(make_certificate(dir));
    }
    void TearDown() override { q4test::remove_dir(dir); }
    // Connects to a TLS server under the name host; the handshake's result and the reply.
    int talk(const char* host, std::string* reply) {
        int port = 0;
        const int s = listener(&port);
        if (s < 0) return -100;
        const pid_t srv = tls_server(s, dir);
        const int c = p_socket(AF_INET, SOCK_STREAM, 0);
        int h = -1;
        const int r = p_ssl_connect(c, AF_INET, host, port, &h);
        if (r == 0) {
            p_ssl_write(h, "secret", 6);
            char buf[32] = {};
            if (p_ssl_read(h, buf, sizeof buf - 1) > 0) *reply = buf;
            p_ssl_close(c, &h);
        } else {
            close(c);
        }
        close(s);
        kill(srv, SIGKILL);
        waitpid(srv, nullptr, 0);
        return r;
    }
};

TEST_F(HostfnTls, TalksToAServerWhoseCertificateAndNameCheck) {
    const std::string ca = dir + "/cert.pem";
    px_ssl_set_ca(ca.c_str());
    std::string reply;
    EXPECT_EQ(0, talk("localhost", &reply));
    EXPECT_EQ("SECRET", reply);
    px_ssl_set_ca(nullptr);
}

TEST_F(HostfnTls, RefusesAnotherNameOrAnUnknownAuthority) {
    const std::string ca = dir + "/cert.pem";
    px_ssl_set_ca(ca.c_str());
    std::string reply;
    EXPECT_NE(0, talk("127.0.0.1", &reply));   // the certificate names localhost only
    EXPECT_EQ("", reply);
    px_ssl_set_ca(nullptr);                    // the system's authorities do not know it
    EXPECT_NE(0, talk("localhost", &reply));
    EXPECT_EQ("", reply);
}

// ---- PAM ----

// The service "q4" in a folder of the test's own: one file that lets everyone in, one that lets
// nobody in.
class HostfnPam : public ::testing::Test {
protected:
    std::string dir;
    void TearDown() override { q4test::remove_dir(dir); }
    void service(const char* module) {
        dir = q4test::make_dir("q4pam");
        FILE* f = std::fopen((dir + "/q4").c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fprintf(f, "auth required %s\naccount required %s\n", module, module);
        std::fclose(f);
    }
    static std::string me() {
        const passwd* pw = getpwuid(getuid());
        return pw ? pw->pw_name : "root";
    }
    // hostauthenticate in a child; its result (as a byte) and the effective user it left.
    int check(const std::string& user, const char* password, int account_only, uid_t* euid_after) {
        int fds[2];
        if (pipe(fds) != 0) return -100;
        const std::string d = dir;
        const int st = in_child([&] {
            px_pam_set_confdir(d.c_str());
            int32_t out[2] = {hostauthenticate(user.c_str(), password, account_only), int32_t(geteuid())};
            return write(fds[1], out, sizeof out) == ssize_t(sizeof out);
        });
        int32_t got[2] = {-99, -1};
        if (st == 0 && read(fds[0], got, sizeof got) != ssize_t(sizeof got)) got[0] = -98;
        close(fds[0]);
        close(fds[1]);
        *euid_after = uid_t(got[1]);
        return got[0];
    }
};

TEST_F(HostfnPam, ServicePermitsAndTheProcessBecomesTheUser) {
    service("pam_permit.so");
    uid_t euid = 0;
    EXPECT_EQ(0, check(me(), "any", 0, &euid));
    EXPECT_EQ(getuid(), euid);
    EXPECT_EQ(-10, check("no-such-user-q4", "any", 0, &euid));   // PAM lets it through; no such user
    EXPECT_EQ(geteuid(), euid);
}

TEST_F(HostfnPam, ServiceDeniesAndNothingChanges) {
    service("pam_deny.so");
    uid_t euid = 0;
    EXPECT_EQ(-1, check(me(), "any", 0, &euid));
    EXPECT_EQ(geteuid(), euid);
    EXPECT_EQ(-1, check(me(), nullptr, 1, &euid));   // the account check is the service's too
}

// Without a password only root or the user itself may pass: another user's account is refused to
// anyone else, whatever the service says.
TEST_F(HostfnPam, AccountOnlyNeedsRootOrTheSameUser) {
    service("pam_permit.so");
    const passwd* nobody = getpwnam("nobody");
    if (!nobody || getuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
    uid_t euid = 0;
    EXPECT_EQ(0, check("nobody", nullptr, 1, &euid));   // root may
    EXPECT_EQ(nobody->pw_uid, euid);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const std::string d = dir;
    const int st = in_child([&] {
        px_pam_set_confdir(d.c_str());
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return false;
        const int32_t r = hostauthenticate("root", nullptr, 1);
        return write(fds[1], &r, sizeof r) == ssize_t(sizeof r);
    });
    int32_t r = 99;
    ASSERT_EQ(0, st);
    ASSERT_EQ(ssize_t(sizeof r), read(fds[0], &r, sizeof r));
    EXPECT_EQ(-1, r);
    close(fds[0]);
    close(fds[1]);
}

// ---- Encrypt and Decrypt ----

using bytes = std::vector<unsigned char>;

std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// What "openssl enc" makes of data with the cipher, key and initialisation value.
bytes openssl_enc(const std::string& dir, const char* cipher, const std::string& key, const std::string& iv,
                  const bytes& data) {
    write_file(dir + "/plain", data);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execlp("openssl", "openssl", "enc", cipher, "-K", key.c_str(), "-iv", iv.c_str(), "-in",
               (dir + "/plain").c_str(), "-out", (dir + "/cipher").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? read_file(dir + "/cipher") : bytes{};
}

std::string crypt_params(const char* alg, int len, int size, const std::string& key = "") {
    std::string s = std::string(alg) + char(mk::AM) + std::to_string(len) + char(mk::AM) + std::to_string(size);
    if (!key.empty()) s += char(mk::AM) + key;
    return s;
}

// Undoes the one-call form's escaping of the marks (0xF0, then the byte's low nibble).
bytes unescape(const unsigned char* p, int n) {
    bytes b;
    for (int i = 0; i < n; ++i) b.push_back(p[i] == 0xF0 && i + 1 < n ? uint8_t(p[++i] | 0xF0) : p[i]);
    return b;
}

class HostfnCrypt : public ::testing::Test {
protected:
    std::string dir;
    unsigned char iv[32];
    bytes data;
    void SetUp() override {
        dir = q4test::make_dir("q4crypt");
        for (int i = 0; i < 32; ++i) iv[i] = uint8_t(0x10 + 7 * i);
        for (int i = 0; i < 1000; ++i) data.push_back(uint8_t((i * 131 + 17) % 256));
    }
    void TearDown() override { q4test::remove_dir(dir); }
    // Runs fn in a child with the machine's initialisation value set; the bytes it wrote to out.
    template <class F>
    bytes in_process(F fn) {
        const std::string path = dir + "/out";
        std::remove(path.c_str());
        const unsigned char* v = iv;
        const int st = in_child([&] {
            px_crypt_set_iv(v);
            bytes out;
            if (!fn(out)) return false;
            write_file(path, out);
            return true;
        });
        return st == 0 ? read_file(path) : bytes{};
    }
};

// The one-call form: AES-128 in counter mode from a fresh counter block carried in front (after the
// pair 0xF0 0x01), the key's bytes times 13, the marks escaped; OpenSSL agrees given that block.
TEST_F(HostfnCrypt, OneCallCounterModeMatchesOpenssl) {
    const std::string key = "0123456789abcdef";
    unsigned char k[16];
    for (int i = 0; i < 16; ++i) k[i] = uint8_t(key[size_t(i)] * 13);
    const bytes d = data;
    const bytes got = in_process([&](bytes& out) {
        std::string p = crypt_params("3", int(d.size()), int(2 * d.size() + 34), key);
        bytes enc(2 * d.size() + 34);
        int n = 0;
        if (Encrypt(p.data(), d.data(), enc.data(), &n) != 0 || enc[0] != 0xF0 || enc[1] != 0x01) return false;
        out = unescape(enc.data() + 2, n - 2);
        bytes back(d.size() + 16);
        std::string q = crypt_params("3", n, 0, key);
        int m = 0;
        return Decrypt(q.data(), enc.data(), back.data(), &m) == 0 && m == int(d.size()) &&
               std::memcmp(back.data(), d.data(), d.size()) == 0;
    });
    ASSERT_EQ(16 + data.size(), got.size());
    const bytes want = openssl_enc(dir, "-aes-128-ctr", hex(k, 16), hex(got.data(), 16), data);
    EXPECT_EQ(want, bytes(got.begin() + 16, got.end()));
}

// The stepwise counter stream: Encrypt's key set-up hands back the counter block, and the data in
// pieces continue one stream from it.
TEST_F(HostfnCrypt, CounterStreamInPiecesMatchesOpenssl) {
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const bytes d = data;
    const bytes got = in_process([&](bytes& out) {
        std::string p1 = crypt_params("1", 16, 16);
        int n = 0;
        out.assign(16 + d.size(), 0);
        if (Encrypt(p1.data(), key, out.data(), &n) != 0 || n != 16) return false;
        for (size_t at = 0; at < d.size(); at += 333) {
            const int piece = int(std::min<size_t>(333, d.size() - at));
            std::string p2 = crypt_params("2", piece, piece);
            if (Encrypt(p2.data(), d.data() + at, out.data() + 16 + at, &n) != 0) return false;
        }
        return true;
    });
    ASSERT_EQ(16 + data.size(), got.size());
    const bytes want = openssl_enc(dir, "-aes-128-ctr", hex(key, 16), hex(got.data(), 16), data);
    EXPECT_EQ(want, bytes(got.begin() + 16, got.end()));
}

// AES-256-CBC: a given key (zero-filled to 32 bytes) or the machine's value, a fresh vector carried
// after the byte 0x01, padded as OpenSSL pads, the last block included; decryption gives the data back.
TEST_F(HostfnCrypt, CbcMatchesOpensslAndRoundTrips) {
    for (const std::string key : {std::string("a key of our own"), std::string()}) {
        unsigned char k[32] = {};
        if (key.empty()) std::memcpy(k, iv, 32);
        else std::memcpy(k, key.data(), key.size());
        const bytes d = data;
        const bytes got = in_process([&](bytes& out) {
            std::string p0 = crypt_params("4", 0, 0), p1 = crypt_params("5", int(d.size()), 1100, key);
            int n = 0;
            if (Encrypt(p0.data(), nullptr, nullptr, &n) != 0) return false;
            out.assign(1100, 0);
            if (Encrypt(p1.data(), d.data(), out.data(), &n) != 0) return false;
            out.resize(size_t(n));
            bytes back(1100);
            std::string p2 = crypt_params("5", n, 1100, key);
            int m = 0;
            if (Decrypt(p2.data(), out.data(), back.data(), &m) != 0 || m != int(d.size()) ||
                std::memcmp(back.data(), d.data(), d.size()) != 0)
                return false;
            std::string p3 = crypt_params("6", 0, 0);
            return Encrypt(p3.data(), nullptr, nullptr, &n) == 0;
        });
        ASSERT_EQ(17u + 1008u, got.size());
        EXPECT_EQ(0x01, got[0]);
        const bytes want = openssl_enc(dir, "-aes-256-cbc", hex(k, 32), hex(got.data() + 1, 16), data);
        EXPECT_EQ(want, bytes(got.begin() + 17, got.end())) << (key.empty() ? "the machine's value" : key);
    }
}

// Values stored before each stream carried its start were made from the machine's value: they still
// decrypt, in all three forms.
TEST_F(HostfnCrypt, ValuesMadeWithTheMachineValueStillDecrypt) {
    const std::string key1 = "0123456789abcdef";
    unsigned char k1[16], k2[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, k3[32] = {};
    for (int i = 0; i < 16; ++i) k1[i] = uint8_t(key1[size_t(i)] * 13);
    const std::string key3 = "an older key";
    std::memcpy(k3, key3.data(), key3.size());
    const bytes one = openssl_enc(dir, "-aes-128-ctr", hex(k1, 16), hex(iv, 16), data);
    const bytes steps = openssl_enc(dir, "-aes-128-ctr", hex(k2, 16), hex(iv, 16), data);
    const bytes blocks = openssl_enc(dir, "-aes-256-cbc", hex(k3, 32), hex(iv, 16), data);
    ASSERT_FALSE(one.empty() || steps.empty() || blocks.empty());
    const bytes d = data;
    const bytes got = in_process([&](bytes& out) {
        bytes esc;  // the one-call form escapes the marks
        for (uint8_t c : one)
            if (c == 0xF0 || c == 0xFE || c == 0xFF) esc.push_back(0xF0), esc.push_back(c & 0x0F);
            else esc.push_back(c);
        bytes back(2000);
        int m = 0;
        std::string q = crypt_params("3", int(esc.size()), 0, key1);
        if (Decrypt(q.data(), esc.data(), back.data(), &m) != 0) return false;
        out.insert(out.end(), back.begin(), back.begin() + m);
        std::string p1 = crypt_params("1", 16, 16), p2 = crypt_params("2", int(steps.size()), 0);
        unsigned char kk[16];
        std::memcpy(kk, k2, 16);
        if (Decrypt(p1.data(), nullptr, kk, &m) != 0 || Decrypt(p2.data(), steps.data(), back.data(), &m) != 0)
            return false;
        out.insert(out.end(), back.begin(), back.begin() + int(steps.size()));
        std::string p4 = crypt_params("4", 0, 0), p5 = crypt_params("5", int(blocks.size()), 0, key3);
        if (Encrypt(p4.data(), nullptr, nullptr, &m) != 0) return false;
        if (Decrypt(p5.data(), blocks.data(), back.data(), &m) != 0) return false;
        out.insert(out.end(), back.begin(), back.begin() + m);
        return true;
    });
    bytes want;
    for (int i = 0; i < 3; ++i) want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(want, got);
}

// The machine's value from its key file: used when the file is private to its owner, refused (-4, no
// stream on another key) when others may read it, when it is a link, or when it is not 32 bytes.
TEST_F(HostfnCrypt, KeyFileIsUsedOnlyWhenPrivate) {
    const std::string path = dir + "/machine.key";
    std::string hexkey = hex(iv, 32) + "\n";
    write_file(path, bytes(hexkey.begin(), hexkey.end()));
    const std::string link = dir + "/link.key";
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    const std::string shortkey = dir + "/short.key";
    write_file(shortkey, bytes(31, 7));
    chmod(shortkey.c_str(), 0600);
    // Encrypts with the machine's value as the CBC key; the first 16 bytes of the cipher text under
    // the file's value, or the result when negative.
    auto cbc_with = [&](const std::string& file, mode_t mode) {
        chmod(path.c_str(), mode);
        const std::string out = dir + "/res";
        std::remove(out.c_str());
        const bytes d = data;
        in_child([&] {
            px_crypt_set_key_file(file.c_str());
            std::string p4 = crypt_params("4", 0, 0), p5 = crypt_params("5", 16, 0);
            unsigned char o[64];
            int n = 0;
            int r = Encrypt(p4.data(), nullptr, nullptr, &n);
            if (!r) r = Encrypt(p5.data(), d.data(), o, &n);
            bytes res = r ? bytes{uint8_t(-r)} : bytes(o, o + 17 + 32);
            write_file(out, res);
            return true;
        });
        return read_file(out);
    };
    const bytes ok = cbc_with(path, 0600);
    ASSERT_EQ(49u, ok.size());
    const bytes want = openssl_enc(dir, "-aes-256-cbc", hex(iv, 32), hex(ok.data() + 1, 16),
                                   bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(want, bytes(ok.begin() + 17, ok.end()));
    EXPECT_EQ(bytes{4}, cbc_with(path, 0640));
    EXPECT_EQ(bytes{4}, cbc_with(link, 0600));
    EXPECT_EQ(bytes{4}, cbc_with(shortkey, 0600));
    EXPECT_EQ(bytes{4}, cbc_with(dir + "/missing.key", 0600));
}

}  // namespace
