// The web-services bridge: a test front end drives the client manager over a socket pair. The
// manager's process body is a small stand-in database process that answers ACQUIRE, writes on its
// terminal and exchanges U messages; the web-services driver and DoUcmd are also checked without a
// manager, and the process side's wait ends cleanly when its pipe closes or a reply is too long.
// A manager started as a fresh program shows its names, and its client's, where ps reads them.
#include "bridges_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "bridges/ws/ws.h"

namespace {

// The stand-in process: answers its ACQUIRE as PIB 5, greets on its terminal, asks the front end
// for an item with a read U message and prints what came back; with value 2 it ends at once.
int fake_body(Q4Client* c) {
    g_pQ4Client = c;
    unsigned char drop[24];
    if (read(c->msg_in, drop, sizeof drop) != sizeof drop) return -1;
    if (c->value == 2) return 0;
    if (c->value == 3) {
        wsAcquireReply(6);
        return 0;
    }
    wsAcquireReply(5);
    if (c->value == 4) {
        // Reports itself for the test of the names it shows, then waits to be ended.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(60);
        const char* probe = getenv("Q4WS_PROBE");
        char line[128];
        int k = std::snprintf(line, sizeof line, "pid:%d env:%s\n", getpid(), probe ? probe : "(none)");
        (void)!write(1, line, k);
        pause();
        return 0;
    }
    (void)!write(1, "hello", 5);
    unsigned char buf[64] = {};
    int32_t n = DoUcmd(7, wsop::READ, 11, 0, 0, buf, sizeof buf);
    char line[128];
    int k = std::snprintf(line, sizeof line, "got:%d:%.*s", n, n > 0 ? n : 0, (char*)buf);
    (void)!write(1, line, k);
    pause();   // until released
    return 0;
}

struct FrontEnd {
    int fd;
    bool send_msg(uint16_t cmd, uint16_t client, uint16_t ref, const Bytes& body) {
        DataHeader h{{htons(cmd), htons(client), 0, htons(ref)}, htonl(static_cast<uint32_t>(body.size()))};
        Bytes b((char*)&h, sizeof h);
        b += body;
        return send(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size());
    }
    bool recv_all(void* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 10000) != 1) return false;
            ssize_t k = recv(fd, (char*)p + got, n - got, 0);
            if (k <= 0) return false;
            got += k;
        }
        return true;
    }
    // The next message: header in host order and its body.
    bool next(DataHeader* h, Bytes* body) {
        if (!recv_all(h, sizeof *h)) return false;
        ConvertDataHeaderIn(h);
        body->assign(h->length, '\0');
        return h->length == 0 || recv_all(body->data(), h->length);
    }
    // Terminal output of a client up to and including the expected text.
    Bytes terminal_until(const Bytes& want) {
        Bytes all;
        DataHeader h;
        Bytes body;
        while (all.find(want) == Bytes::npos && next(&h, &body))
            if (h.h.command == wsc::SENDDATA) all += body;
        return all;
    }
};

Bytes words(std::initializer_list<uint32_t> w) {
    Bytes b;
    for (uint32_t v : w) {
        uint32_t n = htonl(v);
        b.append((char*)&n, 4);
    }
    return b;
}

struct WsTest : ::testing::Test {
    int sv[2] = {-1, -1};
    pid_t manager = -1;
    FrontEnd fe{};
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        manager = fork();
        if (manager == 0) {
            alarm(30);
            close(sv[0]);
            ws_client_body = fake_body;
            wsClientManager("tesk0", sv[1]);
            _exit(0);
        }
        close(sv[1]);
        fe.fd = sv[0];
    }
    void TearDown() override {
        close(sv[0]);
        int st;
        for (int i = 0; i < 200 && waitpid(manager, &st, WNOHANG) == 0; i++) usleep(10000);
        kill(-manager, SIGKILL);
        kill(manager, SIGKILL);
        waitpid(manager, nullptr, 0);
    }
    void greet() {
        CmndHeader g{htons(wsc::GREETING), 0, 0, 0};
        ASSERT_EQ(send(fe.fd, &g, sizeof g, 0), 8);
        CmndHeader a{};
        ASSERT_TRUE(fe.recv_all(&a, sizeof a));
        ConvertCmndHeaderIn(&a);
        EXPECT_EQ(a.command, wsc::GREETING);
        EXPECT_EQ(a.client, wsc::GREETING_ANSWER);
    }
};

TEST_F(WsTest, AcquireExchangeAndRelease) {
    greet();
    ASSERT_TRUE(fe.send_msg(wsc::ACQUIRE, 0xFFFF, 9, words({0, 0, 1})));
    DataHeader h;
    Bytes body;
    ASSERT_TRUE(fe.next(&h, &body));
    EXPECT_EQ(h.h.command, wsc::ACQUIRE);
    EXPECT_EQ(h.h.client, 5);
    EXPECT_EQ(h.h.reference, 9);
    // Terminal output and the process's U message, in whatever order they come.
    Bytes term;
    bool asked = false;
    while (!asked && fe.next(&h, &body)) {
        if (h.h.command == wsc::SENDDATA) term += body;
        if (h.h.command == wsc::SENDMSG) {
            ASSERT_EQ(body.size(), 28u);
            UMessage m;
            std::memcpy(&m, body.data(), 28);
            ConvertUMessageIn(&m);
            EXPECT_EQ(m.w[0], 7);
            EXPECT_EQ(m.w[1], wsop::READ);
            EXPECT_EQ(m.w[2], 11);
            asked = true;
        }
    }
    ASSERT_TRUE(asked);
    ASSERT_TRUE(fe.send_msg(wsc::SENDMSG, 5, 9, words({wsop::READ, 0, 0, 0, 5, 0, 5}) + "abcde"));
    term += fe.terminal_until("got:5:abcde");
    EXPECT_NE(term.find("hello"), Bytes::npos);
    EXPECT_NE(term.find("got:5:abcde"), Bytes::npos);
    ASSERT_TRUE(fe.send_msg(wsc::RELEASE, 5, 9, ""));
    // A client that is gone: its number no longer reaches anything, the manager carries on.
    ASSERT_TRUE(fe.send_msg(wsc::SENDBREAK, 5, 9, ""));

    ASSERT_TRUE(fe.send_msg(wsc::ACQUIRE, 0xFFFF, 10, words({0, 0, 3})));
    ASSERT_TRUE(fe.next(&h, &body));
    EXPECT_EQ(h.h.command, wsc::ACQUIRE);
    EXPECT_EQ(h.h.client, 6);
}

TEST_F(WsTest, EndedClientsAreReported) {
    greet();
    // Ends before it answers: a failed ACQUIRE.
    ASSERT_TRUE(fe.send_msg(wsc::ACQUIRE, 0xFFFF, 3, words({0, 0, 2})));
    DataHeader h;
    Bytes body;
    ASSERT_TRUE(fe.next(&h, &body));
    EXPECT_EQ(h.h.command, wsc::ACQUIRE);
    EXPECT_EQ(h.h.client, 0xFFFF);
    EXPECT_EQ(h.h.reference, 3);
    // Ends after it answered: the U message of an ended client.
    ASSERT_TRUE(fe.send_msg(wsc::ACQUIRE, 0xFFFF, 4, words({0, 0, 3})));
    ASSERT_TRUE(fe.next(&h, &body));
    EXPECT_EQ(h.h.client, 6);
    bool ended = false;
    while (!ended && fe.next(&h, &body)) {
        if (h.h.command != wsc::SENDMSG) continue;
        UMessage m;
        std::memcpy(&m, body.data(), 28);
        ConvertUMessageIn(&m);
        EXPECT_EQ(m.w[0], -1);
        EXPECT_EQ(m.w[1], wsop::ENDED);
        ended = true;
    }
    EXPECT_TRUE(ended);
}

TEST_F(WsTest, OversizedMessageEndsTheLinkNotTheMemory) {
    greet();
    DataHeader h{{htons(wsc::SENDMSG), htons(5), 0, 0}, htonl(0x7FFFFFFF)};
    ASSERT_EQ(send(fe.fd, &h, sizeof h, 0), 12);
    char b;
    pollfd pf{fe.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1);
    EXPECT_EQ(recv(fe.fd, &b, 1, 0), 0);   // the manager closed the link
}

TEST(WsProcess, WithoutAManager) {
    g_pQ4Client = nullptr;
    unsigned char buf[16] = {};
    EXPECT_EQ(DoUcmd(0, wsop::LOCAL, 26, 0, 0, buf, sizeof buf), -7);
    EXPECT_EQ(Bytes((char*)buf, 7), "unknown");
    EXPECT_EQ(DoUcmd(0, wsop::LOCAL, 2, 0, 0, buf, sizeof buf), 1);
    EXPECT_EQ(DoUcmd(0, wsop::READ, 0, 0, 0, buf, sizeof buf), -1);
    rp_request rq = make_request(rq::OPEN, "F\xFF");
    EXPECT_EQ(rp_driverws(0, &rq, buf, sizeof buf), 0u);
    EXPECT_EQ(rq.status, 0xFF0AFFFFu);   // -1 with the driver number put in
    rq = make_request(rq::CLOSE, "");
    rp_driverws(0x000A0004, &rq, buf, sizeof buf);
    EXPECT_EQ(rq.status, 4u);
    rq = make_request(rq::SELECT, "");
    EXPECT_EQ(rp_driverws(0, &rq, buf, sizeof buf), rs::UNSUPPORTED);
}

// The process side against a scripted manager end: replies into the caller's buffer, end of file
// and an oversized reply.
TEST(WsProcess, RepliesAndBrokenPipes) {
    int to_proc[2], from_proc[2];
    ASSERT_EQ(pipe(to_proc), 0);
    ASSERT_EQ(pipe(from_proc), 0);
    Q4Client c{};
    c.msg_in = to_proc[0];
    c.msg_out = from_proc[1];
    c.client = 5;
    g_pQ4Client = &c;
    auto reply = [&](std::initializer_list<uint32_t> w, const Bytes& data, uint32_t claimed = 0) {
        DataHeader h{{wsc::SENDMSG, 5, 0, 0}, claimed ? claimed : static_cast<uint32_t>(28 + data.size())};
        Bytes b((char*)&h, sizeof h);
        b += words(w) + data;
        ASSERT_EQ(write(to_proc[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    };
    // A read of a 10-byte item into a 100-byte buffer through the driver.
    reply({wsop::READ, 0, 0, 0, 10, 0, 10}, "0123456789");
    rp_request rq = make_request(rq::READ, "");
    rq.w44 = 10;
    unsigned char buf[100];
    EXPECT_EQ(rp_driverws(0x000A0003, &rq, buf, sizeof buf), 10u);
    EXPECT_EQ(rq.status, 0u);
    EXPECT_EQ(rq.length, 10);
    EXPECT_EQ(buf[10], 0xFF);
    // A reply claiming more than a message may hold fails the wait.
    reply({wsop::READ, 0, 0, 0, 10, 0, 10}, "", 0x7FFFFFF0);
    EXPECT_EQ(DoUcmd(3, wsop::READ, 0, 0, 0, buf, sizeof buf), -1);
    // The manager gone: end of file fails the wait.
    close(to_proc[1]);
    c.msgs_in.end = c.msgs_in.pos = 0;
    EXPECT_EQ(DoUcmd(3, wsop::OPEN, 0, 0, 0, buf, 2), -1);
    g_pQ4Client = nullptr;
    BufferDestruct(&c.msgs_in);
    close(to_proc[0]);
    close(from_proc[0]);
    close(from_proc[1]);
}

// The names a manager and its client show where ps reads them. The manager is started as a front
// end would start it: a fresh program (this one, running only WsArgs.ManagerProgram) with the
// socket on descriptor 3, and arguments and an environment the test chose, so the size of the
// argument area is known.
struct ArgsCase {
    const char* what;
    std::vector<std::string> argv;
    const char* cf;              // "*N": a configuration name of N letters
    enum { APART, JOINED, CUT } shown;
    Bytes manager, client;       // the names as shown (APART: NUL-separated; else one string)
};

constexpr int WS_ARGS_SOCK = 3;

// The program WsArgs.NamesShowWherePsReadsThem starts: it records its argument area as the
// product's main does and runs the manager.
TEST(WsArgs, ManagerProgram) {
    const char* sock = getenv("Q4WS_TEST_SOCK");
    if (!sock) GTEST_SKIP() << "started only by WsArgs.NamesShowWherePsReadsThem";
    int argc = std::atoi(getenv("Q4WS_TEST_ARGC"));
    std::string cf = getenv("Q4WS_TEST_CF");
    if (cf[0] == '*') cf = std::string(std::atoi(cf.c_str() + 1), 'c');
    // The argv strings, found from the first: the program's main took them.
    std::vector<char*> argv;
    for (char* p = program_invocation_name; static_cast<int>(argv.size()) < argc; p += std::strlen(p) + 1)
        argv.push_back(p);
    argv.push_back(nullptr);
    wsArgsRecord(argc, argv.data());
    ws_client_body = fake_body;
    wsClientManager(cf.c_str(), std::atoi(sock));
    _exit(0);
}

TEST(WsArgs, NamesShowWherePsReadsThem) {
    const std::string long_cf(255, 'c');
    const ArgsCase cases[] = {
        {"names fit in argv", {"q4t", std::string(40, 'p')}, "tesk0", ArgsCase::APART,
         Bytes("q4WSManager\0tesk0\0", 18), Bytes("q4WS\0tesk0\0" "5\0", 13)},
        {"names run on into the environment", {"q4t"}, "tesk0", ArgsCase::JOINED, "q4WSManager tesk0", "q4WS tesk0 5"},
        {"a long configuration name", {"q4t"}, "*255", ArgsCase::CUT, "q4WSManager " + long_cf, "q4WS " + long_cf + " 5"},
    };
    for (const ArgsCase& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> env = {"GTEST_FILTER=WsArgs.ManagerProgram",
                                        "Q4WS_TEST_SOCK=" + std::to_string(WS_ARGS_SOCK),
                                        "Q4WS_TEST_ARGC=" + std::to_string(k.argv.size()),
                                        std::string("Q4WS_TEST_CF=") + k.cf, "Q4WS_PROBE=kept"};
        size_t args = 0, area = 0;
        for (const std::string& a : k.argv) args += a.size() + 1;
        area = args;
        for (const std::string& e : env) area += e.size() + 1;
        std::vector<char*> av, ev;
        for (const std::string& a : k.argv) av.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : env) ev.push_back(const_cast<char*>(e.c_str()));
        av.push_back(nullptr);
        ev.push_back(nullptr);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        pid_t manager = fork();
        if (manager == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(sv[0]);
            dup2(sv[1], WS_ARGS_SOCK);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execve("/proc/self/exe", av.data(), ev.data());
            _exit(127);
        }
        close(sv[1]);
        FrontEnd fe{sv[0]};
        CmndHeader g{htons(wsc::GREETING), 0, 0, 0};
        ASSERT_EQ(send(fe.fd, &g, sizeof g, 0), 8);
        ASSERT_TRUE(fe.recv_all(&g, sizeof g));
        Bytes manager_shows = slurp("/proc/" + std::to_string(manager) + "/cmdline");

        ASSERT_TRUE(fe.send_msg(wsc::ACQUIRE, 0xFFFF, 1, words({0, 0, 4})));
        DataHeader h;
        Bytes body;
        ASSERT_TRUE(fe.next(&h, &body));
        EXPECT_EQ(h.h.client, 5);
        Bytes term = fe.terminal_until("\n");
        int client = 0;
        char probe[32] = {};
        ASSERT_EQ(std::sscanf(term.c_str(), "pid:%d env:%31[^\r\n]", &client, probe), 2) << term;
        Bytes client_shows = slurp("/proc/" + std::to_string(client) + "/cmdline");
        // The environment moved out of the area's way: it still reads as it was set.
        EXPECT_STREQ(probe, "kept");

        for (auto [shows, want] : {std::pair{manager_shows, k.manager}, std::pair{client_shows, k.client}}) {
            switch (k.shown) {
            case ArgsCase::APART:   // the argv strings, the names in front and NULs after them
                EXPECT_EQ(shows, want + Bytes(args - want.size(), '\0'));
                break;
            case ArgsCase::JOINED:
                ASSERT_LT(want.size() + 1, area);
                EXPECT_EQ(shows, want + '\0');
                break;
            case ArgsCase::CUT:   // cut where the area ends, its last byte kept NUL
                ASSERT_GT(want.size(), area - 1);
                EXPECT_EQ(shows, want.substr(0, area - 1) + '\0');
                break;
            }
        }
        close(sv[0]);   // the front end goes: the manager ends its client and itself
        int st = 0;
        pid_t done = 0;
        for (int i = 0; i < 500 && (done = waitpid(manager, &st, WNOHANG)) == 0; i++) usleep(10000);
        if (done == 0) {
            kill(manager, SIGKILL);
            waitpid(manager, &st, 0);
        }
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}

}  // namespace
