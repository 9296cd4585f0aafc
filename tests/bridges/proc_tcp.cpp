// The TCP/TLS link driver between two processes on 127.0.0.1: a driver server in a child process
// serving an in-memory file, and the driver client in the test. Items go both ways, plain and over
// TLS with certificates made for the test; a server of the wrong name, stale replies, bad markers,
// oversized name lengths, a link closed mid-transfer and an unauthenticated peer are refused.
#include "bridges_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace {

// Tests drive rp_drivertcp from both ends of a link. Where a server is needed, a Child forks it,
// wait_listening polls until the port accepts, and the test then works through helpers such as
// open_file, put, get and close_file. The peer is usually the driver's own server side, run by
// serve over a map, or fake_server, which hands each request to a callback that writes raw
// replies. TcpTest::SetUp has to run before the fork, because the child inherits the library
// directory set there. A handle and a failure share one 32-bit status, and the callers test its
// top bit to tell them apart.
constexpr char SECRET[] = "machine link secret\n";

// Binding with sin_port left at 0 makes the kernel pick an unused port, and getsockname reads back
// which one. The socket is closed before returning, so the number is not reserved: a server has to
// bind it again, and without a server a connect to it is refused.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, (sockaddr*)&a, &l);
    close(s);
    return ntohs(a.sin_port);
}

// A child process, killed by pid when the test ends.
struct Child {
    pid_t pid = -1;
    // The body runs in a forked copy of the test, so lambdas that capture by reference see the
    // values as they were at the fork, and nothing the child changes comes back.
    explicit Child(const std::function<void()>& body) {
        pid = fork();
        if (pid == 0) {
            alarm(30);   // a bounded life whatever the test does
            body();
            // _exit skips destructors and exit handlers, so the child does not run the cleanup of
            // test objects it merely copied from the parent.
            _exit(0);
        }
    }
    ~Child() {
        // The guard matters when fork has failed: kill with pid -1 would signal every process the
        // user may signal, not one child.
        if (pid > 0) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait ends, and it reaps the child so that no
            // zombie is left.
            waitpid(pid, nullptr, 0);
        }
    }
};

struct TcpTest : ::testing::Test {
    TempDir lib;
    std::string pem, wrong;
    void SetUp() override {
        setenv("Q4_LIBDIR", lib.path.c_str(), 1);
        spit(lib.path + "/link.secret", SECRET);
        chmod((lib.path + "/link.secret").c_str(), 0600);
        pem = lib.path + "/server.pem";
        wrong = lib.path + "/wrong.pem";
        // A failed ASSERT in make_cert returns from make_cert alone, so SetUp goes on to the next
        // call; googletest then skips the test body because a fatal failure was recorded.
        make_cert(pem, "subjectAltName=IP:127.0.0.1,DNS:localhost");
        make_cert(wrong, "subjectAltName=DNS:other.example");
    }
    // Makes a self-signed certificate with an unencrypted key and joins both into the file out.
    // That is why the tests can pass one path as both sslcertfile and sslkeyfile. The && keeps cat
    // from running after a failed openssl.
    void make_cert(const std::string& out, const std::string& san) {
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=q4test -addext '" + san +
                          "' -keyout '" + out + ".key' -out '" + out + ".crt' >/dev/null 2>&1 && cat '" + out +
                          ".crt' '" + out + ".key' > '" + out + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static Bytes link_name(const Bytes& file, int port, const Bytes& opts, int io = 5, int idle = 10) {
        // The literals are split after \xFE because a hex escape takes in all hex digits that
        // follow, so "\xFE127" would not be the byte 0xFE and then 127.
        return file + "\xFD" + opts + "\xFE" "127.0.0.1\xFD" + std::to_string(port) + "\xFE" "2\xFE" +
               std::to_string(io) + "\xFE" + std::to_string(idle) + "\xFF";
    }
};

// The driver's slot moved into the driver bits of a handle, with no link chosen yet. Opens go to
// this value; later calls use the handle the open leaves in status.
constexpr uint32_t TCP_H = RP_SLOT_TCP << rph::DRIVER_SHIFT;

// The driver server: an in-memory file of items, served until killed.
void serve_on(rp_request rq);
void serve(int port, const Bytes& opts) {
    rp_request rq = make_request(rq::OPEN, TcpTest::link_name("", port, opts));
    rp_drivertcp(TCP_H, &rq, nullptr, 0);
    serve_on(rq);
}

// Serves the link whose open request was rq.
void serve_on(rp_request rq) {
    // The handle has to be saved first, since the same request block is reused for START_SERVER.
    uint32_t h = rq.status;
    rq.request = rq::START_SERVER;
    if (rp_drivertcp(h, &rq, nullptr, 0) != 0) _exit(3);
    std::map<Bytes, Bytes> items;
    static unsigned char buf[65536];
    for (;;) {
        rp_request in{};
        in.request = rq::READ | rqf::INWARD;
        uint32_t r = rp_drivertcp(h, &in, buf, sizeof buf);
        // A failed read, such as a peer that left or was refused, must not end the server; the
        // loop goes back to wait for the next request.
        if (r & 0x80000000u) continue;
        int code = in.request & rqf::CODE;
        // Drops the first and last byte of the name, so a three-byte name gives a one-byte id. The
        // test on namelen keeps a name of 0 or 1 bytes from turning into a huge unsigned length.
        Bytes id((char*)in.name + 1, in.namelen > 1 ? in.namelen - 2 : 0);
        // The reply starts as a copy of the request, so the fields not set below go back as they
        // came.
        rp_request out = in;
        // Storing the bare code clears INWARD, which turns the next driver call from receiving
        // into sending.
        out.request = static_cast<uint16_t>(code);
        out.status = 0;
        int32_t n = 0;
        if (code == rq::OPEN) out.position = 77;
        else if (code == rq::UPDATE) {
            items[id] = Bytes((char*)buf, in.length);
            n = in.length;   // the reply counts what was written; no data goes back
        }
        else if (code == rq::READ) {
            auto it = items.find(id);
            if (it == items.end()) out.status = rs::NOT_FOUND;
            else {
                // Relies on an item being no longer than buf, the buffer it arrived through.
                std::memcpy(buf, it->second.data(), it->second.size());
                n = static_cast<int32_t>(it->second.size());
            }
        }
        out.length = n;
        // A READ reply with data passes its byte count, 6000 for a 6000-byte item; the other
        // replies pass the whole buffer size, even for an UPDATE whose length is 6000.
        rp_drivertcp(h, &out, buf, code == rq::READ && n > 0 ? n : sizeof buf);
    }
}

// Returns status, not the call's own result: a handle on success, or a value with the top bit set.
// The same request block goes into all the tries, and a failing open says RETRY twice before the
// third call gives the final error.
uint32_t open_file(const Bytes& name) {
    rp_request rq = make_request(rq::OPEN, name);
    unsigned char buf[16];
    for (int i = 0; i < 3; i++) {
        uint32_t r = rp_drivertcp(TCP_H, &rq, buf, sizeof buf);
        if (r != rs::RETRY) break;
    }
    return rq.status;
}

// Sends the item in a single call without retrying. On success the result is the number of bytes
// the server reports as written, which the tests compare with the data's size.
uint32_t put(uint32_t h, const Bytes& id, const Bytes& data) {
    rp_request rq = make_request(rq::UPDATE, id + "\xFF");
    rq.length = static_cast<int32_t>(data.size());
    return rp_drivertcp(h, &rq, (unsigned char*)data.data(), static_cast<int32_t>(data.size()));
}

// Reads an item in pieces by repeating the call with the same request block. Each result is taken
// as the running total, so the new bytes number r - got.size(). With 6000 bytes and piece 1000 the
// totals run 1000, 2000 and so on, and the sixth equals rq.length and ends the loop. If last is
// given, it receives the latest result.
Bytes get(uint32_t h, const Bytes& id, int piece, uint32_t* last = nullptr) {
    rp_request rq = make_request(rq::READ, id + "\xFF");
    rq.request |= rqf::INWARD;
    std::vector<unsigned char> buf(piece);
    Bytes got;
    // The bound stops a transfer whose total never reaches rq.length; what was gathered so far is
    // then returned.
    for (int i = 0; i < 1000; i++) {
        uint32_t r = rp_drivertcp(h, &rq, buf.data(), piece);
        if (last) *last = r;
        // A marker text, so that a failed read cannot be mistaken for an empty or missing item,
        // which gives "".
        if (r & 0x80000000u) return "<fail>";
        if (static_cast<int32_t>(r) == rq.length) {
            got.append((char*)buf.data(), r - got.size());
            return got;
        }
        got.append((char*)buf.data(), r - got.size());
    }
    return got;
}

void close_file(uint32_t h) {
    rp_request rq = make_request(rq::CLOSE, "");
    rq.request |= rqf::INWARD;
    unsigned char buf[16];
    rp_drivertcp(h, &rq, buf, sizeof buf);
}

// Tries up to 200 times, 10 ms apart, so about two seconds, and then returns without reporting
// anything; the test's own calls fail instead. A successful probe is a real connection that the
// server sees open and close, so a server used with this must survive such a peer.
void wait_listening(int port) {
    for (int i = 0; i < 200; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, (sockaddr*)&a, sizeof a) == 0;
        close(s);
        if (ok) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(TcpTest, ItemsBothWaysPlainAndOverTls) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        int port = free_port();
        Bytes opts = tls ? "sslflag=1;sslcertfile=" + pem + ";sslkeyfile=" + pem : "sslflag=0";
        // Declared inside the loop, so this server is killed before the next round starts its own.
        Child server([&] { serve(port, opts); });
        wait_listening(port);
        uint32_t h = open_file(link_name("F", port, opts));
        ASSERT_FALSE(h & 0x80000000u) << std::hex << h;
        EXPECT_EQ(h & rph::DRIVER, TCP_H);
        Bytes small = "v1\xFEv2", big;
        // The low byte of i * 7 takes all 256 values and repeats every 256 bytes. As 1000 is not a
        // multiple of 256, neighbouring 1000-byte pieces differ, and a swapped or repeated piece
        // would show.
        for (int i = 0; i < 6000; i++) big += static_cast<char>(i * 7);
        EXPECT_EQ(put(h, "a", small), small.size());
        EXPECT_EQ(put(h, "big", big), big.size());
        EXPECT_EQ(get(h, "a", 4096), small);
        EXPECT_EQ(get(h, "big", 1000), big);
        uint32_t last = 0;
        EXPECT_EQ(get(h, "none", 100, &last), "");
        close_file(h);
    }
}

TEST_F(TcpTest, ServerOfAnotherNameIsRefused) {
    int port = free_port();
    Child server([&] { serve(port, "sslflag=1;sslcertfile=" + wrong + ";sslkeyfile=" + wrong); });
    wait_listening(port);
    // The client trusts the certificate but the server's name does not match the host it asked for.
    rp_request rq = make_request(rq::OPEN, link_name("F", port, "sslflag=1;sslcertfile=" + wrong + ";sslkeyfile=" + wrong));
    unsigned char buf[16];
    EXPECT_EQ(rp_drivertcp(TCP_H, &rq, buf, sizeof buf), rs::RETRY);
    EXPECT_EQ(rp_drivertcp(TCP_H, &rq, buf, sizeof buf), rs::RETRY);
    EXPECT_EQ(rp_drivertcp(TCP_H, &rq, buf, sizeof buf), rs::TLS_HANDSHAKE);
    // The failure word is negative here, whereas a refused connect leaves a positive errno in it.
    EXPECT_LT(rq.w44, 0);
}

TEST_F(TcpTest, ClientCertificateServesWithoutTheSecret) {
    // Removed before the fork, so neither end finds the secret file.
    unlink((lib.path + "/link.secret").c_str());
    int port = free_port();
    Bytes opts = "sslflag=1;sslvalidatecertlevel=2;sslcertfile=" + pem + ";sslkeyfile=" + pem;
    Child server([&] { serve(port, opts); });
    wait_listening(port);
    uint32_t h = open_file(link_name("F", port, opts));
    ASSERT_FALSE(h & 0x80000000u) << std::hex << h;
    EXPECT_EQ(put(h, "k", "v"), 1u);
    EXPECT_EQ(get(h, "k", 64), "v");
    close_file(h);
}

TEST_F(TcpTest, PeerWithoutTheSecretIsNotServed) {
    int port = free_port();
    Child server([&] { serve(port, "sslflag=0"); });
    wait_listening(port);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, (sockaddr*)&a, sizeof a), 0);
    // The challenge is a byte of value 1 and 32 more bytes. The junk has the 32-byte length of an
    // answer, so the server has a full answer to judge and is not left waiting for more.
    unsigned char challenge[33], junk[32] = {1};
    ASSERT_EQ(recv(s, challenge, sizeof challenge, MSG_WAITALL), 33);
    EXPECT_EQ(challenge[0], 1);
    send(s, junk, sizeof junk, 0);
    // With the time-out, a server that kept the connection open would make recv return -1 after
    // five seconds; 0 means it closed the link, and 1 that it sent something.
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char b;
    EXPECT_EQ(recv(s, &b, 1, 0), 0);   // closed without serving
    close(s);
    // The server goes on serving peers that know the secret.
    uint32_t h = open_file(link_name("F", port, "sslflag=0"));
    EXPECT_FALSE(h & 0x80000000u);
    EXPECT_EQ(put(h, "k", "v"), 1u);
    close_file(h);
}

// A raw peer that passes the challenge and then answers each request with what the case writes.
using Reply = std::function<void(int sock, const unsigned char* hdr)>;

// A listening socket on the port of 127.0.0.1 (the child ends when it cannot have one).
int listen_on(int port) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (sockaddr*)&a, sizeof a) != 0 || listen(l, 8) != 0) _exit(2);
    return l;
}

// Serves one connection at a time. It sends a challenge, reads the 32-byte answer without checking
// it, then calls reply for each 60-byte header and its name. Data after the name is not read, so
// it suits requests that carry none, such as the READs sent here.
void fake_server(int port, const Reply& reply) {
    int l = listen_on(port);
    for (;;) {
        int s = accept(l, nullptr, nullptr);
        unsigned char ch[33] = {1};
        for (int i = 1; i < 33; i++) ch[i] = static_cast<unsigned char>(i);
        send(s, ch, sizeof ch, 0);
        unsigned char mac[32];
        recv(s, mac, sizeof mac, MSG_WAITALL);
        unsigned char hdr[60];
        // A closed peer or a short header ends the loop, and the server accepts again. This is how
        // it gets past the probe of wait_listening and serves the driver's retries.
        while (recv(s, hdr, 60, MSG_WAITALL) == 60) {
            uint16_t nl;
            std::memcpy(&nl, hdr + 6, 2);
            // The length sits at offset 6 in network order. The extra byte keeps the vector
            // non-empty for a name of length 0.
            std::vector<unsigned char> name(ntohs(nl) + 1);
            recv(s, name.data(), ntohs(nl), MSG_WAITALL);
            reply(s, hdr);
        }
        close(s);
    }
}

// Writes a header word in network order: put32(h, 8, 5000) stores 00 00 13 88. memcpy avoids
// relying on the alignment of h + at.
void put32(unsigned char* h, int at, uint32_t v) {
    v = htonl(v);
    std::memcpy(h + at, &v, 4);
}
uint32_t get32(const unsigned char* h, int at) {
    uint32_t v;
    std::memcpy(&v, h + at, 4);
    return ntohl(v);
}

struct FaultCase {
    const char* what;
    Reply reply;
    // The driver is expected to leave the negative of this in w40, so the bad marker case ends
    // with -6.
    int place;
};

TEST_F(TcpTest, BadRepliesAreRefusedCleanly) {
    // Builds a reply header from values the case may falsify. claimed goes into the length word on
    // its own, so it can disagree with the data really sent.
    auto answer = [](int s, const unsigned char* req, uint32_t txid, uint32_t marker, int16_t namelen,
                     const Bytes& data, int32_t claimed) {
        unsigned char h[60] = {};
        put32(h, 8, static_cast<uint32_t>(claimed));
        put32(h, 52, marker);
        put32(h, 56, txid);
        uint16_t w = htons(rq::READ | rqf::INWARD), nl = htons(static_cast<uint16_t>(namelen));
        std::memcpy(h + 4, &w, 2);
        std::memcpy(h + 6, &nl, 2);
        (void)req;
        // Without MSG_NOSIGNAL, writing to a link the driver has already dropped could kill this
        // server by SIGPIPE, and the remaining tries would find nobody.
        send(s, h, 60, MSG_NOSIGNAL);
        send(s, data.data(), data.size(), MSG_NOSIGNAL);
    };
    const FaultCase cases[] = {
        {"bad marker", [&](int s, const unsigned char* r) { answer(s, r, get32(r, 56), 0x12345678, 0, "", 0); }, 6},
        {"oversized name length",
         [&](int s, const unsigned char* r) { answer(s, r, get32(r, 56), rp_tcp_marker, 32767, "", 0); }, 7},
        {"closed mid-transfer",
         [&](int s, const unsigned char* r) {
             // Marker and transaction number are right; just the length is false, 100 bytes sent
             // of 5000 claimed. The caller's buffer holds 8000, so the missing data is what fails,
             // not the room for it.
             answer(s, r, get32(r, 56), rp_tcp_marker, 0, Bytes(100, 'x'), 5000);
             // Gives the client an end of file at once, where an open but idle link would make it
             // wait for its time-out.
             shutdown(s, SHUT_RDWR);
         },
         15},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        int port = free_port();
        Child server([&] { fake_server(port, c.reply); });
        wait_listening(port);
        rp_request rq = make_request(rq::OPEN, link_name("", port, "sslflag=0"));
        rp_drivertcp(TCP_H, &rq, nullptr, 0);
        uint32_t h = rq.status;
        rp_request rd = make_request(rq::READ, "x\xFF");
        rd.request |= rqf::INWARD;
        std::vector<unsigned char> buf(8000);
        uint32_t results[3];
        // The same request block goes through all three tries; the first two report RETRY and the
        // third the lasting error.
        for (uint32_t& r : results) r = rp_drivertcp(h, &rd, buf.data(), 8000);
        EXPECT_EQ(results[0], rs::RETRY);
        EXPECT_EQ(results[1], rs::RETRY);
        EXPECT_EQ(results[2], rs::LINK);
        EXPECT_EQ(rd.w40, -c.place);
    }
}

TEST_F(TcpTest, StaleRepliesAreSkippedWithTheirData) {
    int port = free_port();
    Child server([&] {
        fake_server(port, [](int s, const unsigned char* r) {
            uint32_t tx = get32(r, 56);
            // The order matters: the reply with the previous number comes first, so the client
            // must drop its header and all 3000 data bytes to find the next header. Those bytes
            // are also more than the 100-byte buffer the caller gives.
            for (uint32_t t : {tx - 1, tx}) {
                Bytes data = t == tx ? "fresh" : Bytes(3000, 's');
                unsigned char h[60] = {};
                put32(h, 8, static_cast<uint32_t>(data.size()));
                put32(h, 52, rp_tcp_marker);
                put32(h, 56, t);
                uint16_t w = htons(rq::READ | rqf::INWARD);
                std::memcpy(h + 4, &w, 2);
                send(s, h, 60, MSG_NOSIGNAL);
                send(s, data.data(), data.size(), MSG_NOSIGNAL);
            }
        });
    });
    wait_listening(port);
    rp_request rq = make_request(rq::OPEN, link_name("", port, "sslflag=0"));
    rp_drivertcp(TCP_H, &rq, nullptr, 0);
    EXPECT_EQ(get(rq.status, "x", 100), "fresh");
}

TEST_F(TcpTest, NoTimeOutFailsEveryTransfer) {
    int port = free_port();
    // The I/O time-out is 0 and nothing listens on the port, yet the expected end is TIMEOUT, not
    // the CONNECT status of a refused link.
    rp_request rq = make_request(rq::OPEN, link_name("", port, "sslflag=0", 0));
    rp_drivertcp(TCP_H, &rq, nullptr, 0);
    uint32_t h = rq.status;
    rp_request rd = make_request(rq::READ, "x\xFF");
    rd.request |= rqf::INWARD;
    unsigned char buf[64];
    uint32_t r = 0;
    for (int i = 0; i < 3; i++) r = rp_drivertcp(h, &rd, buf, sizeof buf);
    EXPECT_EQ(r, rs::TIMEOUT);
}

// A client's connect call (three tries, as the entry's caller makes them): the last status, the
// failure's errno word and the wall time it took.
struct Tried {
    uint32_t status;
    int32_t w44;
    double seconds;
};
// Unlike open_file, this returns the last call's own result, along with w44 and the time for all
// tries together.
Tried try_open(const Bytes& name) {
    const auto t0 = std::chrono::steady_clock::now();
    rp_request rq = make_request(rq::OPEN, name);
    unsigned char buf[16];
    uint32_t r = 0;
    for (int i = 0; i < 3; i++) {
        r = rp_drivertcp(TCP_H, &rq, buf, sizeof buf);
        if (r != rs::RETRY) break;
    }
    return {r, rq.w44, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

// The caller owns the returned descriptor and has to close it; -1 means the connect failed.
int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST_F(TcpTest, ARefusedConnectReportsTheRefusal) {
    const Tried t = try_open(link_name("F", free_port(), "sslflag=0", 2));
    EXPECT_EQ(t.status, rs::CONNECT);
    EXPECT_EQ(t.w44, ECONNREFUSED);
}

// A peer that accepts the connection and then says nothing: the TLS handshake ends within the link's
// time-out (1 second, three tries), not when the peer goes away. The peer stays for the test's whole
// life, so the bound is loose: a sanitizer build on two loaded cores took 13 s for the three tries.
TEST_F(TcpTest, ASilentTlsServerFailsTheCallWithinTheTimeOut) {
    const int port = free_port();
    Child silent([&] {
        int l = listen_on(port);
        std::vector<int> held;
        // The accepted sockets are neither read nor closed, so the client gets no bytes and no end
        // of file.
        for (;;) held.push_back(accept(l, nullptr, nullptr));
    });
    wait_listening(port);
    const Tried t = try_open(link_name("F", port, "sslflag=1;sslcertfile=" + pem + ";sslkeyfile=" + pem, 1));
    EXPECT_EQ(t.status, rs::TLS_HANDSHAKE);
    EXPECT_LT(t.seconds, 60.0);
}

// Peers that stop half-way cost a TLS server one time-out each, and then it serves the next client:
// one that never starts its handshake, and one that sends the first bytes of a record and no more.
TEST_F(TcpTest, ATlsServerOutlivesPeersThatStopHalfWay) {
    const int port = free_port();
    const Bytes opts = "sslflag=1;sslcertfile=" + pem + ";sslkeyfile=" + pem;
    Child server([&] {
        // The server's time-outs are 1 second while the client below has 10, so the client can
        // outwait both stalled peers.
        rp_request rq = make_request(rq::OPEN, link_name("", port, opts, 1, 1));
        rp_drivertcp(TCP_H, &rq, nullptr, 0);
        serve_on(rq);
    });
    wait_listening(port);
    // wait_listening's own probe was a peer that left at once; these two stay.
    const int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    // A new client context does not verify the peer by default, so the self-signed certificate is
    // accepted here.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    const int cut = connect_to(port);
    ASSERT_GE(cut, 0);
    SSL_set_fd(ssl, cut);
    ASSERT_EQ(SSL_connect(ssl), 1);
    // A five-byte record header announcing 0x0040 = 64 bytes, followed by one of them, so the
    // server is left waiting for 63 more.
    const unsigned char record_start[] = {0x17, 0x03, 0x03, 0x00, 0x40, 0x01};
    // Sent on the bare socket, since SSL_write would produce a whole record.
    ASSERT_EQ(send(cut, record_start, sizeof record_start, 0), ssize_t(sizeof record_start));
    uint32_t h = open_file(link_name("F", port, opts, 10, 10));
    EXPECT_FALSE(h & 0x80000000u) << std::hex << h;
    // A plain test instead of ASSERT, so a failed open still reaches the cleanup below.
    if (!(h & 0x80000000u)) {
        EXPECT_EQ(put(h, "k", "v"), 1u);
        EXPECT_EQ(get(h, "k", 64), "v");
        close_file(h);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // SSL_free leaves a descriptor given through SSL_set_fd open, so it is closed here. Both
    // stalled peers stay connected until the real client has been served.
    close(cut);
    close(silent);
}

}  // namespace
