// The log-on block as a client that does not play by the rules sends it, straight over the slave's
// pipes: a block that stops short, or nothing at all, is answered 80011 and the slave ends within
// the log-on time-out; a user name or a password holding a NUL is refused as a wrong one (the check
// once saw them cut at the NUL and let them in). The slave a root-started client gets takes the
// host user's environment: USYSTEM(22, "HOME") in its program gives the host user's home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "zelrpc/zelrpc.h"

namespace {

using namespace q4test::codes;

using q4test::client;
constexpr int kCommsVersion = 4, kClientVersion = 6;
// The slave's log-on time-out in these tests, and the most any answer may take beyond it.
constexpr const char* kTimeout = "1";
constexpr int kAnswerWithinMs = 15000;

// A slave started over two pipes, as a parent server starts it; its standard error in a file.
struct raw_slave {
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string err_path;

    bool start(const q4test::booted_machine& m) {
        int req[2], rep[2];
        if (pipe(req) != 0 || pipe(rep) != 0) return false;
        err_path = m.dir + "slave.err." + std::to_string(getpid());
        const std::string slave = q4test::booted_machine::slave_path();
        const std::string in = std::to_string(req[0]), out = std::to_string(rep[1]);
        std::vector<std::string> env_s = {"Q4_LIBDIR=" + m.dir, "Q4_TMPDIR=" + m.dir, "Q4_USRTMP=" + m.dir,
                                          std::string("Q4_LOGON_TIMEOUT=") + kTimeout};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "Q4_", 3) != 0) env_s.push_back(*e);
        std::vector<char*> env;
        for (std::string& s : env_s) env.push_back(s.data());
        env.push_back(nullptr);
        const char* argv[] = {slave.c_str(), in.c_str(), out.c_str(), nullptr};
        pid = fork();
        if (pid == 0) {
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            close(req[1]);
            close(rep[0]);
            execve(argv[0], const_cast<char**>(argv), env.data());
            _exit(127);
        }
        close(req[0]);
        close(rep[1]);
        to = req[1];
        from = rep[0];
        char gga[3];
        return pid > 0 && read_within(gga, 3) && std::memcmp(gga, "GGA", 3) == 0;
    }
    bool send(const std::string& bytes) { return write(to, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    // n bytes of the reply pipe within the answer's bound.
    bool read_within(void* buf, size_t n) {
        size_t got = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWithinMs);
        while (got < n) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
            pollfd p{from, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            const ssize_t r = read(from, static_cast<char*>(buf) + got, n - got);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    // The log-on's answer: its code (-1 when none came in time), the server message in *msg.
    int answer(std::string* msg) {
        int32_t code = -1, len = 0;
        if (!read_within(&code, 4)) return -1;
        if (code != 0 && read_within(&len, 4) && len > 0 && len < 4096) {
            msg->assign(size_t(len), '\0');
            if (!read_within(msg->data(), size_t(len))) msg->clear();
        }
        return code;
    }
    // Whether the slave ended within the bound (it is killed otherwise).
    bool ended() {
        for (int waited = 0; waited < kAnswerWithinMs; waited += 20) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
            usleep(20000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    std::string err() const {
        std::ifstream f(err_path);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    ~raw_slave() {
        if (to >= 0) close(to);
        if (from >= 0) close(from);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!err_path.empty()) unlink(err_path.c_str());
    }
};

std::string word(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The log-on block of the five arguments (counted strings: a NUL goes as it is) with its head: the
// Zelrpc version, the block's size and its count.
std::string logon_block(const std::string& user, const std::string& password, const std::string& account) {
    std::string pw = password;
    for (char& c : pw) c = char(c ^ kCommsVersion);
    std::string texts[3] = {user, pw, account};
    qzrpcdata list[5];
    std::memset(list, 0, sizeof list);
    list[0].datatype = list[1].datatype = QZRPC_TYPE_INT;
    list[0].datalen = list[1].datalen = 1;
    list[0].arg.qz_int = kCommsVersion;
    list[1].arg.qz_int = kClientVersion;
    for (int k = 0; k < 3; ++k) {
        list[2 + k].datatype = QZRPC_TYPE_STRING;
        list[2 + k].datalen = list[2 + k].arg.qz_str.len = int(texts[k].size());
        list[2 + k].arg.qz_str.text = texts[k].data();
    }
    char* pkt = nullptr;
    int len = 0;
    if (qzrpc_build_packet(QZRPC_TRANSPORT_NETWORK, 0, 5, list, nullptr, &pkt, &len) != 0) return "";
    const std::string block(pkt + QZRPC_HEADER_SIZE, size_t(len - QZRPC_HEADER_SIZE));
    return word(1) + word(int32_t(block.size())) + word(5) + block;
}

class LogonBlock : public q4test::machine_suite<LogonBlock> {
protected:
    static void SetUpTestSuite() {
        qzrpc_init();
        boot();
    }
    std::string account() const { return m->machine + ":" + m->account; }
};

// The block sent whole with the right answers logs on: the driver itself is sound.
TEST_F(LogonBlock, TheRightAnswersLogOn) {
    raw_slave s;
    ASSERT_TRUE(s.start(*m)) << s.err();
    ASSERT_TRUE(s.send(logon_block(m->user, m->password, account())));
    std::string msg;
    EXPECT_EQ(kOk, s.answer(&msg)) << s.err();
}

// A name or a password with a NUL in it and the right text before the NUL: refused as a wrong
// password (code, no message, the same cause on standard error).
TEST_F(LogonBlock, ANameOrPasswordHoldingANulIsRefused) {
    struct Case {
        const char* what;
        std::string user, password;
    } cases[] = {
        {"name", m->user + std::string("\0x", 2), m->password},
        {"password", m->user, m->password + std::string("\0junk", 5)},
        {"name ending in a NUL", m->user + std::string("\0", 1), m->password},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        raw_slave s;
        ASSERT_TRUE(s.start(*m)) << s.err();
        ASSERT_TRUE(s.send(logon_block(c.user, c.password, account())));
        std::string msg;
        EXPECT_EQ(kRefused, s.answer(&msg)) << s.err();
        EXPECT_EQ("", msg);
        EXPECT_TRUE(s.ended());
        EXPECT_NE(std::string::npos, s.err().find("log-on refused: unknown user or wrong password")) << s.err();
    }
}

// A client that sends nothing after the handshake, or a block shorter than its head says: answered
// 80011 with the time-out's text once the log-on time-out has run, and the slave ends.
TEST_F(LogonBlock, AShortOrMissingBlockIsAnsweredWithinTheTimeOut) {
    const std::string whole = logon_block(m->user, m->password, account());
    struct Case {
        const char* what;
        std::string sent;
    } cases[] = {
        {"nothing", ""},
        {"the head alone", whole.substr(0, 12)},
        {"half the block", whole.substr(0, 12 + (whole.size() - 12) / 2)},
        {"part of the head", whole.substr(0, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        raw_slave s;
        // timed from before the slave starts: its log-on time-out runs from its handshake, inside
        // start(), which a loaded machine can make long
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(s.start(*m)) << s.err();
        ASSERT_TRUE(s.send(c.sent));
        std::string msg;
        EXPECT_EQ(kRefused, s.answer(&msg)) << s.err();
        EXPECT_EQ("Log-on refused: the log-on did not come whole within the log-on time-out.", msg);
        EXPECT_TRUE(s.ended());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(took, 0.9);
        EXPECT_NE(std::string::npos, s.err().find("within the log-on time-out (1 s)")) << s.err();
    }
}

// USYSTEM(22, "HOME") in a subroutine of the session: the home of the user the slave runs as (the
// machine's host user when root started it), not the caller's.
TEST_F(LogonBlock, HomeIsTheHostUsersHome) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const std::vector<uint8_t> module =
        q4test::assemble(*m, ".sub 1\n.argkinds D\n.refs 1\n.locals 1\n.int 22\n.str \"HOME\"\n"
                             " usystem_361 d0 i0 s0\n let_dd_1411 &0 d0\n return_82\n");
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(q4test::catalog_module(c, "HOMEOF", module));
    const q4test::reply r = c.req("52 1 \"HOMEOF\" \"\"");
    ASSERT_EQ(kOk, r.code) << c.log();
    ASSERT_EQ(1u, r.v.size());
    const passwd* pw = geteuid() == 0 ? getpwnam(q4test::booted_machine::test_host_user()) : getpwuid(geteuid());
    ASSERT_NE(nullptr, pw);
    std::string home = r.v[0];
    if (!home.empty() && home.back() == '\\') home = home.substr(0, home.rfind("\\S"));
    if (geteuid() == 0) EXPECT_EQ(pw->pw_dir, home);
    else EXPECT_EQ(getenv("HOME") ? getenv("HOME") : "", home);
}

}  // namespace
