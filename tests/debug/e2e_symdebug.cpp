// The symbolic debugger scripted on a pty against a booted machine: q4debug runs an assembled
// program (with its line table and symbols) as "BP PROG" on the pty, stopped at its first line; the
// test types commands and checks the transcript against a golden file. The program's source is item
// PROG of file BP, written by a client beforehand, so the listings come from the machine. A machine
// without "debugger on" runs the same program straight through and logs the refusal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"

using q4test::booted_machine;
using q4test::client;

namespace {

std::string tool() { return std::string(Q4_TEST_BINARY_DIR) + "/tools/q4debug/q4debug"; }
std::string assembler() { return std::string(Q4_TEST_BINARY_DIR) + "/tools/vobjasm/vobjasm"; }

// The program: its BASIC source (item PROG of BP, one attribute per line) and its assembly, one
// line-table entry per source line (entry 0 is the line before the first).
const char* const kSource[] = {
    "N = 0 ; LIM = 15 ; A(2) = 7",
    "S = 'a':@AM:'b':@VM:'c'",
    "GOSUB 100",
    "N = N + 1",
    "IF N < LIM THEN GOTO 4",
    "CRT 'done'",
    "STOP",
    "100 N = N + 10",
    "RETURN",
};

const char kProgram[] = R"(.main
.locals 8
.itemps 2
.str "a\xFEb\xFDc"
.str "done"
.sym N 0x200 0
.sym S 0x200 24
.sym LIM 0x200 48
.sym A 0x4000 192
.array 3 1 local:3
    .lineat 0
    .line
    let_di_2074 d0 #0
    let_di_2074 d2 #15
    let_di_2074 d4 #7
    .line
    let_ds_1426 d1 s0
    .line
    gosub_26 @sub
again:
    .line
    inc_i_2078 d0 #1
    .line
    lt_60 x0 d0 d2
    b_true_1002 @again x0
    .line
    crtcrlf_93 s1
    .line
    exit_69
sub:
    .line
    inc_i_2078 d0 #10
    .line
    return_82
)";

std::string source_item() {
    std::string t;
    for (const char* l : kSource) {
        if (!t.empty()) t += '\xFE';
        t += l;
    }
    return t;
}

struct pty_run {
    int master = -1;
    pid_t pid = -1;
    std::string seen;

    bool start(const booted_machine& m, const std::string& module) {
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            termios t;
            tcgetattr(0, &t);
            cfmakeraw(&t);
            tcsetattr(0, TCSANOW, &t);
            setenv("Q4_LIBDIR", m.dir.c_str(), 1);
            setenv("Q4_TMPDIR", m.dir.c_str(), 1);
            setenv("Q4_USRTMP", m.dir.c_str(), 1);
            std::vector<std::string> a = {tool(), "run", module, "BP PROG", "--machine", m.machine, "--user", m.user,
                                          "--password-file", m.dir + "sym.pw", "--account", m.account};
            std::vector<char*> argv;
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return true;
    }
    // Reads until the text ends with `end` (or the time runs out); what was read meanwhile.
    std::string until(const std::string& end, int seconds = 30) {
        const size_t from = seen.size();
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (seen.size() < from + end.size() || seen.compare(seen.size() - end.size(), end.size(), end) != 0) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char b[4096];
            const ssize_t n = read(master, b, sizeof b);
            if (n <= 0) break;
            seen.append(b, size_t(n));
        }
        return seen.substr(from);
    }
    void type(const std::string& s) { ssize_t w = write(master, s.data(), s.size()); (void)w; }
    int wait_exit() {
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < stop) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                drain();
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            pollfd p{master, POLLIN, 0};
            char b[4096];
            const ssize_t n = master >= 0 && poll(&p, 1, 100) > 0 && (p.revents & POLLIN) ? read(master, b, sizeof b) : 0;
            if (n > 0) seen.append(b, size_t(n));
            else usleep(50000);
        }
        return -1;
    }
    // What the program wrote before it ended and the test has not read yet.
    void drain() {
        for (char b[4096]; master >= 0;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) return;
            const ssize_t n = read(master, b, sizeof b);
            if (n <= 0) return;
            seen.append(b, size_t(n));
        }
    }
    ~pty_run() {
        if (pid > 0) { kill(pid, SIGKILL); waitpid(pid, nullptr, 0); }
        if (master >= 0) close(master);
    }
};

std::string lines(std::string t) { return std::regex_replace(t, std::regex("\\r\\n"), "<nl>\n"); }

std::string file_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SymbolicDebugger : public ::testing::Test {
protected:
    booted_machine m;
    std::string module;

    void boot(bool allowed) {
        ASSERT_TRUE(m.make(12, 0, {"--file", "BP=7:64"}));
        if (allowed) std::ofstream(m.config, std::ios::app) << "debugger on\n";
        std::ofstream(m.dir + "yx.log");
        std::ofstream(m.dir + "sym.pw") << m.password << "\n";
        ASSERT_TRUE(m.start());
        module = m.dir + "prog.obj";
        std::ofstream(m.dir + "prog.s") << kProgram;
        std::string out;
        ASSERT_EQ(0, m.run({assembler(), "-o", module, m.dir + "prog.s"}, &out)) << out;
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("BP");
        ASSERT_GT(f, 0) << c.log();
        ASSERT_EQ(0, c.write_item(f, "PROG", source_item())) << c.log();
        EXPECT_EQ(0, c.finish());
    }
    void TearDown() override { EXPECT_TRUE(m.stop()); }
};

TEST_F(SymbolicDebugger, ScriptedSessionMatchesTheGoldenTranscript) {
    boot(true);
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    std::string t = s.until("\r\n*");
    ASSERT_NE(std::string::npos, t.find("*E1")) << t;
    struct step {
        const char* line;
        const char* title;
    } steps[] = {
        {"?\r", "where, and the object module verifies"},
        {"l*\r", "the whole source from the machine's item"},
        {"l2-3\r", "lines 2 to 3"},
        {"l 8,20\r", "a range past the end"},
        {"\\N\r", "a variable not assigned yet"},
        {"\\NOSUCH\r", "an unknown name"},
        {"b$=8\r", "a line breakpoint in the subroutine"},
        {"b$=4\r", "a line breakpoint after it"},
        {"d\r", "the tables"},
        {"g\r", "resumed: the first breakpoint stops in the subroutine"},
        {"s\r", "the GOSUB stack: where it returns to"},
        {"?!\r", "the call stack"},
        {"g\r", "resumed: the second breakpoint stops after the subroutine"},
        {"\\N\r", "the subroutine ran"},
        {"\\LIM+2*3\r", "precedence"},
        {"\\8/2*2\r", "a term's right operand is the whole term"},
        {"\\(1+2)*3\r", "parentheses"},
        {"\\S\r", "a dynamic array, marks shown"},
        {"\\S<2,1>\r", "one value of it"},
        {"/S<2,1>\rB\r", "that value changed"},
        {"\\S\r", "only that value changed"},
        {"\\A(2)\r", "an array element"},
        {"\\A(4)\r", "a subscript out of range"},
        {"/A(2)\r8\r", "an element changed"},
        {"/N\r12\r", "a variable changed"},
        {"/*\r", "every variable"},
        {"k\r", "every breakpoint removed"},
        {"b N=14\r", "a breakpoint on a condition"},
        {"n\r", "n without a number stops at the next hit"},
        {"g\r", "stopped when the condition held"},
        {"e1\r", "stepping one line at a time"},
        {"c\r", "the line listed at each step"},
        {"\n", "a step"},
        {"\n", "another step"},
        {"t N\r", "a trace"},
        {"\n", "a step shows the trace"},
        {"u\r", "u without a variable"},
        {"p\r", "p without an expression"},
        {"xx\r", "a command that does not exist"},
        {"#\r", "no error entered the debugger"},
        {"k\r", "breakpoints removed"},
        {"e\r", "stepping off"},
    };
    std::string transcript = lines(t);
    for (const auto& st : steps) {
        s.type(st.line);
        const std::string out = s.until("\r\n*");
        transcript += "## " + std::string(st.title) + "\n" + lines(out);
    }
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit()) << s.seen;
    const std::string tail = s.seen.substr(s.seen.rfind("\r\n*") + 3);
    transcript += "## resumed to the end\n" + lines(tail);

    const std::string golden = file_text(Q4_SYMDEBUG_GOLDEN);
    if (getenv("Q4_UPDATE_GOLDEN")) std::ofstream(Q4_SYMDEBUG_GOLDEN) << transcript;
    EXPECT_EQ(golden, transcript);

    std::string out;
    EXPECT_EQ(0, m.run({tool(), "log", m.dir + "yx.log"}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("code=41")) << out;
}

TEST_F(SymbolicDebugger, EndTheProgramFromTheDebugger) {
    boot(true);
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
    s.type("end\r");
    EXPECT_EQ(0, s.wait_exit()) << s.seen;
    EXPECT_EQ(std::string::npos, s.seen.find("done")) << s.seen;
}

TEST_F(SymbolicDebugger, AHungUpTerminalEndsTheProgramInsteadOfWaiting) {
    boot(true);
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
    close(s.master);
    s.master = -1;
    const int rc = s.wait_exit();
    EXPECT_NE(-1, rc) << "the program did not end";
    EXPECT_NE(128 + SIGSEGV, rc);
    EXPECT_NE(128 + SIGABRT, rc);
}

TEST_F(SymbolicDebugger, AMachineWithoutTheSettingRunsTheProgramAndLogsTheRefusal) {
    boot(false);
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    EXPECT_EQ(0, s.wait_exit()) << s.seen;
    EXPECT_NE(std::string::npos, s.seen.find("done")) << s.seen;
    EXPECT_EQ(std::string::npos, s.seen.find("*E1")) << s.seen;
    std::string out;
    EXPECT_EQ(0, m.run({tool(), "log", m.dir + "yx.log"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("code=41")) << out;
}

}  // namespace
