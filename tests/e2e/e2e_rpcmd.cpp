// Files outside the database reached the way the machine reaches them: by the monitor's rpcmd
// instruction, run as virtual code in a process logged on to a booted machine (q4rpcmd), which hands
// the request to the host-folder or TCP link driver. A dictionary link planted in a host folder is
// refused and nothing outside the folder is touched; a TLS peer that never answers costs a request
// its link's time-out, and the process goes on with its next requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/machine_suite.h"
#include "step_lines.h"

using q4test::booted_machine;

namespace {

constexpr char kDenied[] = "8000000b";
constexpr char kTlsHandshake[] = "80000026";

// Gives path to the machine's host user when the tests run as root (the machine's processes run as
// that user and must be able to reach what a test prepares for them).
void give_to_host_user(const std::string& path) {
    if (geteuid() != 0) return;
    const passwd* pw = getpwnam(booted_machine::test_host_user());
    ASSERT_NE(nullptr, pw) << booted_machine::test_host_user();
    EXPECT_EQ(0, lchown(path.c_str(), pw->pw_uid, pw->pw_gid)) << path;
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    give_to_host_user(path);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

// A peer on 127.0.0.1:port that accepts every connection and never says a word; killed by pid when
// the test ends, and bounded in life whatever the test does.
struct SilentPeer {
    pid_t pid = -1;
    explicit SilentPeer(int port) {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 16) == 0;
        EXPECT_TRUE(ok) << "port " << port;
        pid = fork();
        if (pid == 0) {
            alarm(60);
            std::vector<int> held;
            for (;;) held.push_back(accept(l, nullptr, nullptr));
        }
        close(l);
    }
    ~SilentPeer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class OutsideFiles : public q4test::machine_suite<OutsideFiles> {
protected:
    // The instructions that issue the requests go into the made machine before it boots.
    static bool place_instructions(const booted_machine& made) {
        std::string out;
        const int rc = made.run({Q4_RPCMD, "--place", made.config}, &out);
        if (rc != 0) std::fprintf(stderr, "q4rpcmd --place: %d %s\n", rc, out.c_str());
        return rc == 0;
    }
    static void SetUpTestSuite() { boot({}, place_instructions); }
    // The lines q4rpcmd answers for the steps, after its log-on line.
    std::vector<std::string> requests(const std::vector<std::string>& steps) const {
        std::vector<std::string> argv = {Q4_RPCMD, m->machine, m->user, m->dir + "password", m->account};
        argv.insert(argv.end(), steps.begin(), steps.end());
        std::vector<std::string> lines = q4test::step_lines(*m, argv);
        EXPECT_EQ(steps.size(), lines.size()) << "an answer for each step";
        lines.resize(steps.size());
        return lines;
    }
    // A private folder of the machine's folder, the host user's.
    std::string folder(const std::string& name) const {
        const std::string d = m->dir + name;
        EXPECT_EQ(0, mkdir(d.c_str(), 0700)) << d;
        give_to_host_user(d);
        return d;
    }
};

bool is_handle(const std::string& status) { return status.size() == 8 && status[0] < '8'; }

// A ".DICT" that is a link to a folder outside the file: the dictionary's open is refused, also when
// it would make a missing dictionary, and the folder outside keeps what it had; the file's data
// section opens, and the process's next command runs.
TEST_F(OutsideFiles, ADictionaryLinkIsRefusedAndNothingOutsideIsTouched) {
    folder("hostdir");
    const std::string f = folder("hostdir/f"), out = folder("hostdir/elsewhere");
    spit(out + "/secret", "secret\n");
    ASSERT_EQ(0, symlink("../elsewhere", (f + "/.DICT").c_str()));
    give_to_host_user(f + "/.DICT");
    const std::vector<std::string> r = requests({"ux:0:" + f, "ux:4:" + f, "ux:1:" + f, "exec:WHO"});
    EXPECT_EQ(kDenied, r[0]) << "the dictionary through the link";
    EXPECT_EQ(kDenied, r[1]) << "the dictionary made when missing";
    EXPECT_TRUE(is_handle(r[2])) << "the data section: " << r[2];
    EXPECT_EQ("0", r[3]) << "the next command";
    EXPECT_EQ("secret\n", slurp(out + "/secret"));
    EXPECT_EQ(std::set<std::string>{"secret"}, names_in(out));
}

// A TLS link whose peer accepts and then says nothing: the open fails as a handshake that did not
// complete within the link's time-out (1 second a try, three tries), not when the peer goes away;
// the process's next request to a driver and its next command run.
TEST_F(OutsideFiles, ASilentTlsPeerFailsTheRequestWithinTheLinksTimeOut) {
    const std::string pem = m->dir + "link.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=q4test -addext "
                            "'subjectAltName=IP:127.0.0.1' -keyout '" + pem + ".key' -out '" + pem +
                            ".crt' >/dev/null 2>&1 && cat '" + pem + ".crt' '" + pem + ".key' > '" + pem + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    chmod(pem.c_str(), 0600);
    give_to_host_user(pem);
    const std::string plain = folder("plain");
    const int port = free_port();
    SilentPeer peer(port);
    const std::string link = "F^sslflag=1;sslcertfile=" + pem + ";sslkeyfile=" + pem + "~127.0.0.1^" +
                             std::to_string(port) + "~2~1~10$";
    const std::vector<std::string> r = requests({"tcp:" + link, "ux:1:" + plain, "exec:WHO"});
    std::istringstream first(r[0]);
    std::string status;
    long err = 0, ms = -1;
    first >> status >> err >> ms;
    EXPECT_EQ(kTlsHandshake, status) << r[0];
    // Three tries of a 1-second time-out, with room for a loaded machine under the sanitizers (whose
    // key loading and handshakes cost several times their plain time: 10.1 s was seen at a load of
    // 20); a handshake without a time-out would wait for the peer, which stays until the test ends.
    EXPECT_GE(ms, 0) << r[0];
    EXPECT_LT(ms, 20000) << r[0];
    EXPECT_TRUE(is_handle(r[1])) << "the next request: " << r[1];
    EXPECT_EQ("0", r[2]) << "the next command";
}

}  // namespace
