// A program's terminal in a booted machine: q4progrun runs on a pseudo-terminal, so that its process
// gets a terminal queue paired with its process queue and PRINT and INPUT go through the machine's
// queues and the Unix terminal device. Ten thousand printed lines arrive whole and in order, then
// a line typed on the terminal is what INPUT reads. And through the slave: KLExecute of a command
// that prints ten thousand lines delivers every line, in order, then the stream's end, and the next
// request works.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "progrun_run.h"

using q4test::client;
using q4test::reply;

namespace {

constexpr int kLines = 10000;

class Terminal : public q4test::machine_suite<Terminal> {
protected:
    // Writes the program source and the password file; the program's path.
    static std::string program(const std::string& consts, const std::string& body) {
        const std::string src = m->dir + "term.s";
        std::ofstream(src) << ".main\n.locals 40\n.rtemps 4\n.itemps 20\n.stemps 4\n.refs 4\n.precision 4\n"
                           << consts << body << "\n exit_69\n";
        std::ofstream(m->dir + "term.pw") << m->password << "\n";
        chmod((m->dir + "term.pw").c_str(), 0600);
        return src;
    }

    // Starts the program on a pseudo-terminal whose master side is *master; q4progrun's process.
    static pid_t start_on_pty(const std::string& src, int* master) {
        return q4test::progrun_on_pty(*m, src, m->dir + "term.pw", master);
    }
};

// A program that prints "line 1" to "line 10000", one a line; then runs its tail.
std::string ten_thousand_lines(const std::string& tail) {
    return " let_di_2074 d1 #0\n let_di_2074 d2 #10000\n"
           "pr:\n inc_i_2078 d1 #1\n cat_1121 d3 s0 d1\n printcrlf_1157 d3\n"
           " lt_60 x1 d1 d2\n b_true_1002 @pr x1\n" +
           tail;
}

// Reads the program's output to its end, closes the master side and waits for q4progrun; its status.
int finish_on_pty(int master, pid_t c, std::string* out) {
    q4test::read_pty_until(master, out, "exit ");
    q4test::read_pty_until(master, out, "");
    close(master);
    int st = 0;
    while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
    return st;
}

// The lines of the text, CR and LF both ending a line, empty ones dropped.
std::vector<std::string> lines_of(const std::string& t) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : t) {
        if (c == '\r' || c == '\n') {
            if (!cur.empty()) v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) v.push_back(cur);
    return v;
}

// The lines of the text that the ten thousand lines' program printed ("line N"), in order.
std::vector<std::string> numbered_lines(const std::string& t) {
    std::vector<std::string> v;
    for (const std::string& l : lines_of(t))
        if (l.rfind("line ", 0) == 0) v.push_back(l);
    return v;
}

TEST_F(Terminal, ProgramOnAPtyPrintsTenThousandLinesThenInputsATypedLine) {
    const std::string src = program(".str \"line \"\n", ten_thousand_lines(" input_1140 d4\n"));
    int master = -1;
    const pid_t c = start_on_pty(src, &master);
    ASSERT_GT(c, 0);
    std::string out;
    const bool printed = q4test::read_pty_until(master, &out, "line 10000");
    EXPECT_TRUE(printed) << out.substr(0, 2000);
    // Typed only now: the read finds it in the terminal, whatever the terminal's set-up discarded.
    const char typed[] = "typed on the terminal\r";
    EXPECT_EQ(ssize_t(sizeof typed - 1), write(master, typed, sizeof typed - 1));
    finish_on_pty(master, c, &out);

    const std::vector<std::string> printed_lines = numbered_lines(out);
    ASSERT_EQ(size_t(kLines), printed_lines.size()) << out.substr(0, 2000);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ("line " + std::to_string(i + 1), printed_lines[size_t(i)]);
    EXPECT_NE(std::string::npos, out.find("d4 f=0x404 str \"typed on the terminal\"")) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_NE(std::string::npos, out.find("exit 1"));
}

// On a terminal: HUSH ON keeps output off the screen until HUSH OFF; FILLCHARS' characters follow
// each line end until it is set empty; AUX ON copies what the screen shows to the process's printer
// hold file. (A client's command is a capture, which none of the three changes.)
TEST_F(Terminal, HushFillcharsAndAuxChangeWhatTheTerminalShows) {
    const std::string src = program(
        ".int 0\n.int 1\n.str \"before\"\n.str \"hushed\"\n.str \"filled\"\n.str \"~~\"\n.str \"\"\n"
        ".str \"copied\"\n.str \"done\"\n",
        " printcrlf_1157 s0\n hush_316 i1\n printcrlf_1157 s1\n hush_316 i0\n"
        " fillchars_348 s3\n printcrlf_1157 s2\n fillchars_348 s4\n"
        " aux_297 i1\n printcrlf_1157 s5\n aux_297 i0\n printcrlf_1157 s6\n");
    int master = -1;
    const pid_t c = start_on_pty(src, &master);
    ASSERT_GT(c, 0);
    std::string out;
    const int st = finish_on_pty(master, c, &out);
    std::vector<std::string> shown;
    for (const std::string& l : lines_of(out))
        if (l.find("before") != std::string::npos || l.find("hushed") != std::string::npos ||
            l.find("filled") != std::string::npos || l.find("copied") != std::string::npos ||
            l.find("done") != std::string::npos)
            shown.push_back(l);
    EXPECT_EQ((std::vector<std::string>{"before", "filled", "~~copied", "done"}), shown) << out;
    std::ifstream hold(m->dir + "q4hold." + std::to_string(c), std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(hold)), std::istreambuf_iterator<char>());
    EXPECT_EQ("copied\r\n", held);
    EXPECT_TRUE(WIFEXITED(st)) << "no signal: " << st;
}

double seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Reads that wait and see nothing take their time-out result and the program goes on: IN, INPUT's
// status form and GET with a wait of their own, INPUT under TIMEOUT; waits in tenths of a second
// end after those tenths; a key typed within a wait is what IN answers.
TEST_F(Terminal, TimedReadsTakeTheirTimeOutAndTheProgramGoesOn) {
    const std::string src = program(
        ".str \"begin\"\n.str \"end\"\n.str \"type\"\n",
        " let_di_2074 d13 #1\n let_di_2074 d14 #3\n let_di_2074 d15 #0\n let_di_2074 d16 #100\n"
        " let_di_2074 d17 #1\n"
        " printcrlf_1157 s0\n let_di_2074 d10 #0\n let_di_2074 d11 #10\n let_di_2074 d12 #0\n"
        "lp:\n in_185 x0 d0 d13\n b_true_1002 @got x0\n inc_i_2078 d12 #1\ngot:\n"
        " inc_i_2078 d10 #1\n lt_60 x1 d10 d11\n b_true_1002 @lp x1\n printcrlf_1157 s1\n"
        " input_73 x2 d2 d14\n cvt_id_1391 d3 x2\n"
        " get_1345 x3 d17 d4 d14 d15 d15 - - d15\n cvt_id_1391 d5 x3\n"
        " timeout_465 d17\n input_73 x4 d6 d15\n cvt_id_1391 d7 x4\n"
        " printcrlf_1157 s2\n in_185 x5 d8 d16\n cvt_id_1391 d9 x5\n");
    int master = -1;
    const pid_t c = start_on_pty(src, &master);
    ASSERT_GT(c, 0);
    std::string out;
    EXPECT_TRUE(q4test::read_pty_until(master, &out, "begin")) << out;
    const double t0 = seconds_now();
    EXPECT_TRUE(q4test::read_pty_until(master, &out, "end")) << out;
    const double ten_waits = seconds_now() - t0;
    const bool asked = q4test::read_pty_until(master, &out, "type");
    EXPECT_TRUE(asked) << out;
    if (asked) EXPECT_EQ(1, write(master, "Z", 1));
    finish_on_pty(master, c, &out);
    // Ten waits of 0.1 s: about 1 s, below the 10 s that waits rounded up to whole seconds take at the
    // least (the bound leaves a loaded host 8 s of its own).
    EXPECT_LT(ten_waits, 9.5) << out;
    EXPECT_NE(std::string::npos, out.find("d12 f=0x101 int 10")) << out;   // every IN: ELSE
    EXPECT_NE(std::string::npos, out.find("d3 f=0x101 int 0")) << out;     // INPUT with a wait: ELSE
    EXPECT_NE(std::string::npos, out.find("d5 f=0x101 int 0")) << out;     // GET with a wait: ELSE
    EXPECT_NE(std::string::npos, out.find("d7 f=0x101 int 0")) << out;     // INPUT under TIMEOUT: ELSE
    EXPECT_NE(std::string::npos, out.find("d8 f=0x101 int 90")) << out;    // the key typed: Z
    EXPECT_NE(std::string::npos, out.find("d9 f=0x101 int 1")) << out;
    EXPECT_NE(std::string::npos, out.find("exit 1")) << out;
}

// A request's text argument as q4client reads it.
std::string quoted(const std::string& t) {
    std::string o = "\"";
    for (char ch : t) {
        if (ch == '"' || ch == '\\') o += '\\';
        o += ch;
    }
    return o + "\"";
}

TEST_F(Terminal, ExecuteOfACommandPrintingTenThousandLinesDeliversThemAll) {
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    c.req("15 0 " + quoted("CREATE-FILE TENK 1 101"));
    const int f = c.open_file("TENK");
    ASSERT_GT(f, 0);
    std::vector<std::string> expected;
    for (int i = 1; i <= kLines; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "t%05d", i);
        ASSERT_EQ(0, c.write_item(f, id, std::string("v") + id));
        expected.push_back(std::string(id) + "  v" + id);
    }
    expected.push_back("[415] 10000 items listed.");
    const reply r = c.req("15 0 " + quoted("LIST TENK BY @ID 1"));
    std::vector<std::string> got;
    bool started = false, ended = false;
    int code1 = -1, code2 = -1;
    for (const std::string& l : r.lines) {
        if (l == "execute") started = true;
        else if (l == "  end") ended = true;
        else if (l.rfind("  | ", 0) == 0) {
            std::string t = l.substr(4);
            if (t.size() >= 2 && t.compare(t.size() - 2, 2, "\\r") == 0) t.resize(t.size() - 2);
            got.push_back(t);
        } else if (l.rfind("  codes ", 0) == 0) {
            std::sscanf(l.c_str() + 8, "%d %d", &code1, &code2);
        }
    }
    if (!got.empty() && got.back().empty()) got.pop_back();
    EXPECT_TRUE(started && ended);
    EXPECT_EQ(0, code1);
    EXPECT_EQ(0, code2);
    ASSERT_EQ(expected.size(), got.size());
    EXPECT_EQ(expected, got);
    // The session goes on.
    std::string t;
    EXPECT_EQ(0, c.read_item(f, "t00001", &t));
    EXPECT_EQ("vt00001", t);
    EXPECT_EQ(0, c.finish());
}

}  // namespace

namespace {

// A window change while a program waits for input (the terminal's size set through the master
// side, so the line's process gets its signal as from a real terminal) is no reason to end it:
// the line typed afterwards is what INPUT reads.
TEST_F(Terminal, AWindowChangeWhileWaitingForInputLeavesTheProgramRunning) {
    const std::string src = program(".str \"ready\"\n", " printcrlf_1157 s0\n input_1140 d4\n");
    int master = -1;
    const pid_t c = start_on_pty(src, &master);
    ASSERT_GT(c, 0);
    std::string out;
    ASSERT_TRUE(q4test::read_pty_until(master, &out, "ready")) << out;
    for (unsigned short cols : {100, 120}) {
        winsize w{};
        w.ws_row = 40;
        w.ws_col = cols;
        EXPECT_EQ(0, ioctl(master, TIOCSWINSZ, &w));
        pollfd p{master, POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, 300) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) out.append(buf, size_t(n));
        }
    }
    const char typed[] = "after the resize\r";
    EXPECT_EQ(ssize_t(sizeof typed - 1), write(master, typed, sizeof typed - 1));
    finish_on_pty(master, c, &out);
    EXPECT_NE(std::string::npos, out.find("d4 f=0x404 str \"after the resize\"")) << out;
    EXPECT_NE(std::string::npos, out.find("exit 1")) << out;
}

// A window change while the program computes (not waiting for input) is no reason to end it
// either: the program goes on where it was, and the line typed later is what INPUT reads.
TEST_F(Terminal, AWindowChangeWhileTheProgramComputesLeavesItRunning) {
    const std::string src = program(".str \"ready\"\n.str \"waiting\"\n",
                                    " printcrlf_1157 s0\n let_di_2074 d5 #0\n let_di_2074 d6 #100\n let_di_2074 d2 #30000\n"
                                    "outer:\n let_di_2074 d1 #0\n"
                                    "spin:\n inc_i_2078 d1 #1\n lt_60 x1 d1 d2\n b_true_1002 @spin x1\n"
                                    " inc_i_2078 d5 #1\n lt_60 x2 d5 d6\n b_true_1002 @outer x2\n"
                                    " printcrlf_1157 s1\n input_1140 d4\n");
    int master = -1;
    const pid_t c = start_on_pty(src, &master);
    ASSERT_GT(c, 0);
    std::string out;
    ASSERT_TRUE(q4test::read_pty_until(master, &out, "ready")) << out;
    for (unsigned short cols : {90, 110, 130}) {
        winsize w{};
        w.ws_row = 30;
        w.ws_col = cols;
        EXPECT_EQ(0, ioctl(master, TIOCSWINSZ, &w));
    }
    const bool waiting = q4test::read_pty_until(master, &out, "waiting");
    EXPECT_TRUE(waiting) << out;
    const char typed[] = "after the computing\r";
    if (waiting) EXPECT_EQ(ssize_t(sizeof typed - 1), write(master, typed, sizeof typed - 1));
    finish_on_pty(master, c, &out);
    EXPECT_NE(std::string::npos, out.find("d4 f=0x404 str \"after the computing\"")) << out;
    EXPECT_NE(std::string::npos, out.find("exit 1")) << out;
}

// Whether the terminal whose master side is fd fills up: output waits unread on it, and no more
// comes a moment later (the program waits for room). Polled for a generous time.
bool terminal_full(int fd) {
    auto unread = [fd] {
        int n = -1;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    for (const double from = seconds_now(); seconds_now() - from < 30; usleep(20000)) {
        const int n = unread();
        if (n <= 0) continue;
        usleep(100000);
        if (unread() == n) return true;
    }
    return false;
}

// Signals that the process catches and goes on after (SIGUSR1) come while the program's writes wait
// for room on a terminal nobody reads: once the reader reads again, every line arrives, whole and
// in order (before, a write interrupted before it had written anything dropped the rest of its piece).
TEST_F(Terminal, SignalsWhileTheTerminalIsFullLoseNoOutput) {
    const std::string src = program(".str \"line \"\n", ten_thousand_lines(""));
    int master = -1;
    const pid_t c = start_on_pty(src, &master);
    ASSERT_GT(c, 0);
    std::string out;
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(terminal_full(master)) << "the program never filled the terminal";
        // The first signal may end a write that had written part of its piece (a short count); the
        // next ones meet a write that has written nothing yet.
        for (int s = 0; s < 3; ++s) {
            ASSERT_EQ(0, kill(c, SIGUSR1));
            usleep(30000);
        }
        // Some room, so that the next wait is a new one.
        char buf[2048];
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) out.append(buf, size_t(n));
        }
    }
    q4test::read_pty_until(master, &out, "");
    close(master);
    int st = 0;
    while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
    const std::vector<std::string> got = numbered_lines(out);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ("line " + std::to_string(i + 1), got[i]) << "output lost before it";
    EXPECT_EQ(size_t(kLines), got.size());
    EXPECT_NE(std::string::npos, out.find("exit 1")) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

}  // namespace
