// Clear answers, end to end: a write the slave cannot do as asked is refused rather than answered
// as done (an unknown lock flag, an id that a NUL would cut into another item's), an item's NULs
// are kept and read back, and every refused log-on answers 80011 after the log-on delay, leaving no
// IPC object behind, also when it names a file that is no machine's configuration.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "common/machine/test_machine.h"

using q4test::client;

namespace {

using namespace q4test::codes;

constexpr const char* kNoConfiguration =
    "Log-on refused: no usable machine configuration at the path given (name the machine by its configuration, "
    "DIR/tesk0).";

class Answers : public q4test::machine_suite<Answers> {};

TEST_F(Answers, AWriteWithAFlagNoWriteHasIsRefusedAndWritesNothing) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    const std::string fs = std::to_string(f);
    for (int flag : {2, 3, 4, 7, -1}) {
        const std::string fl = std::to_string(flag);
        EXPECT_EQ(kUnsupported, c.req("61 " + fs + " " + fl + " s:FLAGGED \"x\"").code) << flag;
        EXPECT_EQ(kUnsupported, c.req("65 " + fs + " " + fl + " 1 s:FLAGGED \"x\"").code) << flag;
    }
    EXPECT_EQ(kNoItem, c.read_item(f, "FLAGGED"));
    // The flags a write has still write.
    for (int flag : {0, 1, 5, 6}) EXPECT_EQ(kOk, c.write_item(f, "FLAGGED", "x", flag)) << flag;
}

TEST_F(Answers, AnIdWithANulNamesNoOtherItemAndAnItemKeepsItsNuls) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    const std::string fs = std::to_string(f);
    ASSERT_EQ(kOk, c.write_item(f, "NUL1", "first"));
    // Cut at its NUL the id would name NUL1: every item call refuses it instead.
    EXPECT_EQ(kItemFailed, c.req("61 " + fs + " 0 \"NUL1\\0tail\" \"second\"").code);
    EXPECT_EQ(kItemFailed, c.req("65 " + fs + " 0 1 \"NUL1\\0tail\" \"second\"").code);
    EXPECT_EQ(kItemFailed, c.req("37 " + fs + " 0 \"NUL1\\0tail\"").code);
    EXPECT_EQ(kItemFailed, c.req("42 " + fs + " 0 1 \"NUL1\\0tail\"").code);
    EXPECT_EQ(kItemFailed, c.req("14 " + fs + " 0 \"NUL1\\0tail\"").code);
    std::string text;
    EXPECT_EQ(kOk, c.read_item(f, "NUL1", &text));
    EXPECT_EQ("first", text);
    // An item's text is stored whole and read back whole, by every read, on every lock flag.
    ASSERT_EQ(kOk, c.req("61 " + fs + " 0 s:WHOLE \"before\\0after\\Flast\"").code);
    for (int lock : {0, 2, 3}) {
        ASSERT_EQ(kOk, c.read_item(f, "WHOLE", &text, lock)) << lock;
        EXPECT_EQ("before\\x00after\\Flast", text) << lock;
    }
    c.req("45 " + fs + " 1");
    struct {
        int attr;
        const char* value;
    } values[] = {{1, "before\\x00after"}, {2, "last"}};
    for (const auto& v : values) {
        q4test::reply r = c.req("42 " + fs + " 0 " + std::to_string(v.attr) + " s:WHOLE");
        ASSERT_EQ(kOk, r.code);
        ASSERT_GE(r.v.size(), 2u);
        EXPECT_EQ(v.value, r.v[1]) << v.attr;
    }
}

TEST_F(Answers, RefusedLogOnsWaitTheirDelayAndAnswer80011) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        client c;
        EXPECT_EQ(kRefused, c.start(*m, m->user, m->password + "x", m->account)) << c.log();
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::seconds(5));
    client ok;
    EXPECT_EQ(kOk, ok.start(*m)) << ok.log();
}

// A root-owned file that is no machine's configuration: its key (1, as it names none) is no
// machine's either, and nothing may stay behind under it.
// Whether the client points at the machine's folder or the folders follow from the file named, the
// answer is a refusal whose message is the message file's fixed text, and the slave ends cleanly.
TEST_F(Answers, ALogOnNamingAFileThatIsNoMachineAnswers80011AndLeavesNoIpcObject) {
    q4test::shared_key_lock only_ours(1);
    for (bool machine_env : {true, false}) {
        for (const char* file : {"/etc/passwd", "/etc/hostname", "/etc/shadow", "/nonexistent/tesk0"}) {
            SCOPED_TRACE(std::string(file) + (machine_env ? " (machine's folders)" : " (no environment)"));
            client c;
            EXPECT_EQ(kRefused, c.start_on(*m, file, m->user, m->password, m->account, machine_env)) << c.log();
            EXPECT_EQ(1, c.finish());
            EXPECT_NE(std::string::npos, c.log().find(std::string("message \"") + kNoConfiguration + "\"")) << c.log();
            EXPECT_EQ(std::string::npos, c.log().find(file)) << c.log();
            // What the file holds is not shown: its first line would be a password hash.
            EXPECT_EQ(std::string::npos, c.log().find("root:")) << c.log();
            const std::vector<std::string> left = q4test::ipcs_lines(1);
            EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
        }
    }
    client ok;
    EXPECT_EQ(kOk, ok.start(*m)) << ok.log();
}

// q4client run as a stranger's parent server runs it, with no machine folder in its environment
// (the folders follow from the configuration named); its exit status, and its output and the
// slave's standard error in *out; -2 when it did not end within 30 s (a slave that waits on a FIFO
// named by fifo is then let go by opening it for writing).
int stranger_client(const std::string& machine, std::string* out, const std::string& fifo) {
    int p[2];
    if (pipe(p) != 0) return -1;
    const pid_t c = fork();
    if (c == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        for (const char* v : {"Q4_LIBDIR", "Q4_TMPDIR", "Q4_USRTMP"}) unsetenv(v);
        const std::string acct = machine + ":MAIN";
        execl(q4test::booted_machine::client_path(), "q4client", "-s", q4test::booted_machine::slave_path(), "-u",
              "eve", "-p", "eve-pw", "-a", acct.c_str(), "--timeout", "20", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    bool late = false;
    for (;;) {
        pollfd pf{p[0], POLLIN, 0};
        if (!late && poll(&pf, 1, 30000) == 0) {
            late = true;
            kill(c, SIGKILL);
            const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) close(w);
            continue;
        }
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        out->append(buf, size_t(n));
    }
    close(p[0]);
    int st = 0;
    waitpid(c, &st, 0);
    return late ? -2 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A stranger's folder beside a copy of a machine's message file names, as its machine, a link to a
// file only root may read, a FIFO, a device or the folder itself: the slave (root's, when the tests
// run as root) answers 80011 with the message file's fixed text and no byte of the file, at once (a
// FIFO once held it for ever), and says why on its standard error. The client was told the file's
// first word ("Syntax error line 1 :Hunter2secretToken").
TEST_F(Answers, AMachineNamedByAStrangerIsReadAsARegularFileAndNothingOfItIsTold) {
    q4test::shared_key_lock not_while_another_looks(1);
    const std::string folder = m->dir + "stranger/", secret = m->dir + "secret";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    {
        std::ifstream in(m->dir + "msg.txt");
        std::ofstream(folder + "msg.txt") << in.rdbuf();
        std::ofstream(secret) << "Hunter2secretToken and more\n";
    }
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, symlink(secret.c_str(), (folder + "c").c_str()));
    ASSERT_EQ(0, mkfifo((folder + "fifo").c_str(), 0644));
    struct Case {
        std::string machine, why;
    } cases[] = {
        {folder + "c", "Syntax error line 1"},
        {folder + "fifo", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {folder.substr(0, folder.size() - 1), "it is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(1, stranger_client(c.machine, &out, folder + "fifo")) << out;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 15.0);
        EXPECT_NE(std::string::npos, out.find("logon 80011")) << out;
        const size_t at = out.find("  message \"");
        ASSERT_NE(std::string::npos, at) << out;
        EXPECT_EQ(std::string("  message \"") + kNoConfiguration + "\"", out.substr(at, out.find('\n', at) - at));
        EXPECT_NE(std::string::npos, out.find("q4api_slave: log-on refused: ")) << out;
        EXPECT_NE(std::string::npos, out.find(c.why)) << out;
    }
}

// The slave's debug log at a level: only the lines the level asks for, counted strings by their length.
std::string debug_log_of(const q4test::booted_machine& m, int level, const std::string& request) {
    const std::string log = m.dir + "apidebug" + std::to_string(level) + ".log";
    setenv("APIDEBUG", (log + "!q4!" + std::to_string(level)).c_str(), 1);
    {
        client c;
        const int rc = c.start(m);
        unsetenv("APIDEBUG");
        EXPECT_EQ(kOk, rc) << c.log();
        c.req(request);
    }
    std::ifstream in(log);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST_F(Answers, DebugLinesComeOnlyAtTheirLevelAndShowCountedStringsByLength) {
    EXPECT_EQ(std::string::npos, debug_log_of(*m, 0, "39 0").find("select list")) << "level 0";
    const std::string one = debug_log_of(*m, 1, "52 0 s:NOSUCHSUB");
    EXPECT_NE(std::string::npos, one.find("KLSubCall InSubName.text=NOSUCHSUB, numarg=0.\n")) << one;
}

}  // namespace

// The disk a slave opens before it takes the machine's host user (as root, when root starts it) is
// the file of the configuration's path itself: a link the host user put in the disk's place, or a
// second name of another file, is refused, and the slave does not log on; the file behind it is not
// opened. A slave took the file behind the link, opened it for writing and logged on.
TEST_F(Answers, ASlaveOpensNoDiskThroughALinkOrASecondName) {
    const std::string disk = m->dir + "disk0.dsk", real = m->dir + "disk0.real", other = m->dir + "other.dsk";
    {
        std::ifstream in(disk, std::ios::binary);
        std::ofstream(other, std::ios::binary) << in.rdbuf();
    }
    ASSERT_EQ(0, chmod(other.c_str(), 0600));
    struct stat before{};
    ASSERT_EQ(0, stat(other.c_str(), &before));
    ASSERT_EQ(0, rename(disk.c_str(), real.c_str()));
    struct Case {
        const char* what;
        int (*plant)(const char*, const char*);
    } cases[] = {{"a link", symlink}, {"a second name", link}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(0, k.plant(other.c_str(), disk.c_str()));
        {
            client c;
            EXPECT_EQ(kRefused, c.start(*m)) << c.log();
        }
        ASSERT_EQ(0, unlink(disk.c_str()));
    }
    ASSERT_EQ(0, rename(real.c_str(), disk.c_str()));
    struct stat after{};
    ASSERT_EQ(0, stat(other.c_str(), &after));
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    client c;
    EXPECT_EQ(kOk, c.start(*m)) << "the machine's own disk opens again\n" << c.log();
}
