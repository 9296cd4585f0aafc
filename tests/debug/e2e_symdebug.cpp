// The symbolic debugger scripted on a pty against a booted machine: q4debug runs an assembled
// program (with its line table and symbols) as "BP PROG" on the pty, stopped at its first line; the
// test types commands and checks the transcript against a golden file. The program's source is item
// PROG of file BP, written by a client beforehand, so the listings come from the machine. A machine
// without "debugger on" runs the same program straight through and logs the refusal.
#include <gtest/gtest.h>

#include <poll.h>
#include <cerrno>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/tool_path.h"
#include "image/catalog.h"
#include "pty_session.h"
#include "signal_in_program.h"

using q4test::booted_machine;
using q4test::client;

namespace {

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

// The source item of a program: one attribute per line.
template <size_t N>
std::string source_item(const char* const (&lines)[N]) {
    std::string t;
    for (const char* l : lines) {
        if (!t.empty()) t += '\xFE';
        t += l;
    }
    return t;
}

// A program that runs until STOPIT is set or item STOP of DATA exists, which it looks for once in
// 200,000 turns, so that a break almost always finds it running outside the monitor.
const char* const kLoopSource[] = {
    "N = 0 ; STOPIT = 0 ; OPEN 'DATA' TO F ELSE STOP ; CRT 'ready'",
    "N = N + 1",
    "IF N < 200000 THEN GOTO 2",
    "N = 0 ; READ X FROM F, 'STOP' THEN STOPIT = 1 ; IF STOPIT = 0 THEN GOTO 2",
    "CRT 'done'",
    "STOP",
};

const char kLoopProgram[] = R"(.main
.locals 8
.itemps 4
.int 200000
.str "ready"
.str "done"
.str "DATA"
.str "STOP"
.str ""
.sym N 0x200 0
.sym STOPIT 0x200 24
    .lineat 0
    .line
    let_di_2074 d0 #0
    let_di_2074 d1 #0
    let_di_1415 d3 i0
    let_di_2074 d4 #0
    open_48 x3 d6 s4 s2
    crtcrlf_93 s0
again:
    .line
    inc_i_2078 d0 #1
    .line
    lt_60 x0 d0 d3
    b_true_1002 @again x0
    .line
    let_di_2074 d0 #0
    read_56 x2 - d7 d6 s3
    b_false_1007 @look x2
    let_di_2074 d1 #1
look:
    eq_61 x0 d1 d4
    b_true_1002 @again x0
    .line
    crtcrlf_93 s1
    .line
    exit_69
)";

// A program that calls the cataloged subroutine SUBX twice; SUBX adds 10 to its argument.
const char* const kCallSource[] = {
    "N = 0",
    "CALL SUBX(N)",
    "CALL SUBX(N)",
    "CRT N",
    "STOP",
};

const char kCallProgram[] = R"(.main
.locals 4
.calls 2
.str "SUBX"
.sym N 0x200 0
    .lineat 0
    .line
    let_di_2074 d0 #0
    .line
    call_124 #0 s0 #1 #0 #-1
    .line
    call_124 #1 s0 #1 #0 #-1
    .line
    crtcrlf_1176 d0
    .line
    exit_69
)";

const char kSubProgram[] = R"(.sub 1
.argkinds D
.refs 1
.locals 2
    .lineat 0
    .line
    let_dd_1410 d0 &0
    inc_i_2078 d0 #10
    .line
    let_dd_1411 &0 d0
    return_82
)";

// q4debug run of the module on a pty: the test is the terminal.
struct pty_run : q4test::pty_session {
    bool start(const booted_machine& m, const std::string& module) {
        return q4test::pty_session::start(
            m, {q4test::tool_path("q4debug"), "run", module, "BP PROG", "--machine", m.machine, "--user",
                m.user, "--password-file", m.dir + "sym.pw", "--account", m.account});
    }
};

// The terminal's break key, as q4mkmachine's configuration names it ("break 3", Ctrl-C).
constexpr char kBreakKey = 3;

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

    // Assembles the program's text into the module and writes its source as item PROG of BP; subs
    // are cataloged by name.
    void boot(bool allowed, const char* program = kProgram, const std::string& source = source_item(kSource),
              const std::vector<std::pair<std::string, std::string>>& subs = {}) {
        // The editor is a host command: the machine's user is its administrator (the host right).
        ASSERT_TRUE(m.make(12, 0, {"--file", "BP=7:64", "--system"}));
        if (allowed) std::ofstream(m.config, std::ios::app) << "debugger on\n";
        std::ofstream(m.dir + "yx.log");
        std::ofstream(m.dir + "sym.pw") << m.password << "\n";
        ASSERT_TRUE(m.start());
        module = m.dir + "prog.obj";
        assemble(program, module);
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("BP");
        ASSERT_GT(f, 0) << c.log();
        ASSERT_EQ(0, c.write_item(f, "PROG", source)) << c.log();
        const int md = subs.empty() ? 0 : c.open_file("MD");
        for (const auto& [name, text] : subs) {
            const std::string obj = m.dir + name + ".obj";
            assemble(text.c_str(), obj);
            std::ifstream in(obj, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string item(catalog::item_size(bytes.size()), '\0');
            item.resize(catalog::encode(bytes.data(), bytes.size(), reinterpret_cast<uint8_t*>(item.data())));
            ASSERT_GT(md, 0) << c.log();
            ASSERT_EQ(0, c.write_item(md, name, q4test::shown(item))) << c.log();
        }
        EXPECT_EQ(0, c.finish());
    }
    void assemble(const char* text, const std::string& out_path) {
        const std::string src = out_path + ".s";
        std::ofstream(src) << text;
        std::string out;
        ASSERT_EQ(0, m.run({q4test::tool_path("vobjasm"), "-o", out_path, src}, &out)) << out;
    }
    // The loop program running on the pty, past its stop at the first line where the machine
    // allows the debugger.
    void start_loop(pty_run& s, bool allowed) {
        boot(allowed, kLoopProgram, source_item(kLoopSource));
        ASSERT_TRUE(s.start(m, module));
        if (allowed) {
            ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
            s.type("g\r");
        }
        ASSERT_NE(std::string::npos, s.until("ready\r\n").find("ready")) << s.seen;
    }
    // In a child whose descriptors are set: q4debug run of the module with the machine's places.
    [[noreturn]] void exec_run() {
        setenv("Q4_LIBDIR", m.dir.c_str(), 1);
        setenv("Q4_TMPDIR", m.dir.c_str(), 1);
        setenv("Q4_USRTMP", m.dir.c_str(), 1);
        const std::string q4debug = q4test::tool_path("q4debug");
        execl(q4debug.c_str(), q4debug.c_str(), "run", module.c_str(), "BP PROG", "--machine",
              m.machine.c_str(), "--user", m.user.c_str(), "--password-file", (m.dir + "sym.pw").c_str(),
              "--account", m.account.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string error_log() {
        std::string out;
        EXPECT_EQ(0, m.run({q4test::tool_path("q4debug"), "log", m.dir + "yx.log"}, &out)) << out;
        return out;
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
    EXPECT_EQ(0, m.run({q4test::tool_path("q4debug"), "log", m.dir + "yx.log"}, &out)) << out;
    // The entry is the symbolic debugger's own record, not the system debugger's.
    EXPECT_EQ(std::string::npos, out.find("code=43 name=basic-debugger-refused")) << out;
    EXPECT_NE(std::string::npos, out.find("code=42 name=basic-debugger-entry")) << out;
    EXPECT_EQ(std::string::npos, out.find("code=40 ")) << out;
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

// "off" logs the session off from the debugger: the program does not go on and nothing complains.
TEST_F(SymbolicDebugger, OffLogsOff) {
    boot(true);
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
    s.type("off\r");
    EXPECT_EQ(0, s.wait_exit()) << lines(s.seen);
    const std::string after = s.seen.substr(s.seen.rfind("off"));
    EXPECT_EQ(std::string::npos, after.find("done")) << lines(s.seen);
    EXPECT_EQ(std::string::npos, after.find("[")) << "a message after off: " << lines(after);
}

// "edit" opens the program's source item in the host's editor ($VISUAL) through a private copy:
// a scripted editor records the copy's mode and changes one line; the item then holds the change,
// one line per attribute, and the copy is gone. An editor that fails changes nothing.
TEST_F(SymbolicDebugger, EditGoesThroughTheHostsEditorOnAPrivateCopy) {
    boot(true);
    const std::string editor = m.dir + "editor.sh", seen = m.dir + "editor.seen";
    std::ofstream(editor) << "#!/bin/sh\n"
                             "stat -c %a \"$1\" > '" << seen << "'\n"
                             "echo \"$1\" >> '" << seen << "'\n"
                             "[ -n \"$EDIT_FAIL\" ] && exit 3\n"
                             "sed -i \"s/^CRT 'done'$/CRT 'edited'/\" \"$1\"\n";
    chmod(editor.c_str(), 0755);  // run by the machine's host user
    setenv("VISUAL", editor.c_str(), 1);
    auto source = [&] {
        client c;
        EXPECT_EQ(0, c.start(m)) << c.log();
        std::string t;
        const int f = c.open_file("BP");
        EXPECT_EQ(0, c.read_item(f, "PROG", &t)) << c.log();
        EXPECT_EQ(0, c.finish());
        return t;
    };
    for (bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "the editor fails" : "the editor succeeds");
        if (fail) setenv("EDIT_FAIL", "1", 1); else unsetenv("EDIT_FAIL");
        pty_run s;
        ASSERT_TRUE(s.start(m, module));
        ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
        s.type("edit\r");
        s.until("\r\n*");
        s.type("end\r");
        EXPECT_EQ(0, s.wait_exit()) << lines(s.seen);
        std::istringstream rec(file_text(seen));
        std::string mode, path;
        std::getline(rec, mode);
        std::getline(rec, path);
        EXPECT_EQ("600", mode) << lines(s.seen);
        EXPECT_FALSE(path.empty());
        EXPECT_NE(0, access(path.c_str(), F_OK)) << "the copy was left behind: " << path;
        std::string want = source_item(kSource);
        if (!fail) want.replace(want.find("CRT 'done'"), 10, "CRT 'edited'");
        EXPECT_EQ(q4test::shown(want), source()) << lines(s.seen);
        std::remove(seen.c_str());
    }
    unsetenv("VISUAL");
    unsetenv("EDIT_FAIL");
}

// An editor that changes nothing leaves the item as it was, a line feed inside an attribute too (the
// copy shows it as a line end, which read back would be an attribute mark).
TEST_F(SymbolicDebugger, EditThatChangesNothingKeepsLineFeeds) {
    boot(true);
    const std::string editor = m.dir + "editor.sh";
    std::ofstream(editor) << "#!/bin/sh\nexit 0\n";
    chmod(editor.c_str(), 0700);
    setenv("VISUAL", editor.c_str(), 1);
    // As q4client writes and shows it: "\\n" is the line feed.
    const std::string item = source_item(kSource) + "\xFE* a\\nb";
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        ASSERT_EQ(0, c.write_item(c.open_file("BP"), "PROG", item)) << c.log();
        EXPECT_EQ(0, c.finish());
    }
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
    s.type("edit\r");
    EXPECT_NE(std::string::npos, s.until("\r\n*").find("not changed")) << lines(s.seen);
    s.type("end\r");
    EXPECT_EQ(0, s.wait_exit()) << lines(s.seen);
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    std::string t;
    EXPECT_EQ(0, c.read_item(c.open_file("BP"), "PROG", &t)) << c.log();
    EXPECT_EQ(q4test::shown(item), t);
    EXPECT_EQ(0, c.finish());
    unsetenv("VISUAL");
}

// On a line whose output is no terminal (q4debug's output goes to a pipe; its input is still a
// terminal, so that the debugger reads its commands) "edit" is refused: an editor there would
// draw on nothing the user sees. The editor is not started and the item stays as it was.
TEST_F(SymbolicDebugger, EditIsRefusedOnALineWithoutATerminal) {
    boot(true);
    const std::string editor = m.dir + "editor.sh", seen = m.dir + "editor.seen";
    std::ofstream(editor) << "#!/bin/sh\necho ran > '" << seen << "'\n";
    chmod(editor.c_str(), 0755);  // run by the machine's host user
    int term = -1, line = -1, out[2];
    ASSERT_EQ(0, openpty(&term, &line, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, pipe(out));
    int in[2] = {line, term};   // the child's input; the test types on the pty's other side
    const pid_t c = fork();
    ASSERT_GE(c, 0);
    if (c == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setsid();
        ioctl(line, TIOCSCTTY, 0);
        termios t;
        tcgetattr(line, &t);
        cfmakeraw(&t);
        tcsetattr(line, TCSANOW, &t);
        dup2(line, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (int fd : {line, term, out[0], out[1]}) close(fd);
        setenv("VISUAL", editor.c_str(), 1);
        exec_run();
    }
    close(in[0]);
    close(out[1]);
    // What it writes up to `end`, within 60 s; false when it ended or the time ran out.
    std::string text;
    auto until = [&](const std::string& end) {
        const size_t from = text.size();
        char b[4096];
        for (int waited = 0; waited < 60000;) {
            if (text.size() >= from + end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0)
                return true;
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) { waited += 200; continue; }
            const ssize_t n = read(out[0], b, sizeof b);
            if (n <= 0) return false;
            text.append(b, size_t(n));
        }
        return false;
    };
    auto type = [&](const std::string& k) { EXPECT_EQ(ssize_t(k.size()), write(in[1], k.data(), k.size())); };
    EXPECT_TRUE(until("\r\n*")) << lines(text);
    type("edit\r");
    EXPECT_TRUE(until("\r\n*")) << lines(text);
    type("end\r");
    until("no end");
    close(in[1]);
    close(out[0]);
    kill(c, SIGKILL);
    int st = 0;
    while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
    EXPECT_NE(std::string::npos, text.find(" no terminal to edit on")) << lines(text);
    EXPECT_NE(0, access(seen.c_str(), F_OK)) << "the editor ran";
    client k;
    ASSERT_EQ(0, k.start(m)) << k.log();
    std::string t;
    const int f = k.open_file("BP");
    EXPECT_EQ(0, k.read_item(f, "PROG", &t)) << k.log();
    EXPECT_EQ(0, k.finish());
    EXPECT_EQ(q4test::shown(source_item(kSource)), t);
}

// q4debug run with its input on a pipe (a script of debugger commands) and its output on another:
// the debugger reads its commands from the pipe as from a terminal, and the end of the input is a
// terminal gone, which ends the program instead of waiting for ever. Each row: what the script holds,
// whether the program then runs to its end ("done").
TEST_F(SymbolicDebugger, CommandsComeFromAPipeAndItsEndEndsTheProgram) {
    boot(true);
    const struct {
        const char* script;
        bool done;
    } rows[] = {
        {"g\r", true},
        {"?\rg\r", true},
        {"", false},
        {"?\r", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(lines(row.script));
        int in[2], out[2];
        ASSERT_EQ(0, pipe(in));
        ASSERT_EQ(0, pipe(out));
        const pid_t c = fork();
        ASSERT_GE(c, 0);
        if (c == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setsid();
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            exec_run();
        }
        close(in[0]);
        close(out[1]);
        const std::string script = row.script;
        EXPECT_EQ(ssize_t(script.size()), write(in[1], script.data(), script.size()));
        close(in[1]);
        // Everything it writes until it ends (its output closes), within 20 s.
        std::string text;
        bool ended = false;
        char b[4096];
        for (int waited = 0; waited < 20000 && !ended;) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) { waited += 200; continue; }
            const ssize_t n = read(out[0], b, sizeof b);
            if (n <= 0) ended = true;
            else text.append(b, size_t(n));
        }
        close(out[0]);
        int st = 0;
        if (!ended) kill(c, SIGKILL);
        while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
        EXPECT_TRUE(ended) << "it waited for ever: " << lines(text);
        EXPECT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        EXPECT_NE(std::string::npos, text.find("*E1")) << lines(text);
        EXPECT_EQ(row.done, text.find("done") != std::string::npos) << lines(text);
        if (script[0] == '?') {
            EXPECT_NE(std::string::npos, text.find("PROG L 1")) << lines(text);
        }
    }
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
    EXPECT_EQ(0, m.run({q4test::tool_path("q4debug"), "log", m.dir + "yx.log"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("code=43 name=basic-debugger-refused")) << out;
}

// A record of the error log as q4debug prints it, with the given code name and first data word.
bool logged(const std::string& log, const std::string& name, const std::string& first_word) {
    return std::regex_search(log, std::regex("name=" + name + " [^\n]* data=" + first_word + " "));
}

TEST_F(SymbolicDebugger, TheBreakKeyStopsARunningProgramInTheDebugger) {
    pty_run s;
    ASSERT_NO_FATAL_FAILURE(start_loop(s, true));
    // A break that meets the program inside the monitor (still finishing its output) is the
    // monitor's: the key is pressed again until the program stops.
    std::string stop;
    for (int k = 0; k < 5 && stop.find("*I") == std::string::npos; ++k) {
        usleep(200000);
        s.type(std::string(1, kBreakKey));
        stop += s.until("\r\n*", 3);
    }
    ASSERT_TRUE(std::regex_search(stop, std::regex("\\*I[234]\r\n\\*$"))) << lines(stop);
    // The stopped program's variables can be changed: the loop ends.
    EXPECT_NE(std::string::npos, s.cmd("/STOPIT\r1\r", "\r\n*").find("/STOPIT 0=1")) << lines(s.seen);
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit()) << lines(s.seen);
    EXPECT_NE(std::string::npos, s.seen.find("done")) << lines(s.seen);
    const std::string log = error_log();
    EXPECT_TRUE(logged(log, "basic-debugger-entry", "00000000")) << log;
}

TEST_F(SymbolicDebugger, WithoutTheSettingTheBreakKeyLeavesTheProgramRunning) {
    pty_run s;
    ASSERT_NO_FATAL_FAILURE(start_loop(s, false));
    // The key is pressed again until the refusal is logged (a break that meets the program inside
    // the monitor is the monitor's); the program goes on and ends by itself.
    for (int k = 0; k < 5 && !logged(error_log(), "basic-debugger-refused", "00000000"); ++k) {
        usleep(200000);
        s.type(std::string(1, kBreakKey));
        usleep(300000);
    }
    // It is still running, nothing was shown; it ends when asked to by its item.
    s.until("*", 1);
    EXPECT_EQ("ready\r\n", s.seen);
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0) << c.log();
    ASSERT_EQ(0, c.write_item(f, "STOP", "now")) << c.log();
    EXPECT_EQ(0, c.finish());
    EXPECT_EQ(0, s.wait_exit()) << lines(s.seen);
    EXPECT_NE(std::string::npos, s.seen.find("done")) << lines(s.seen);
    EXPECT_EQ(std::string::npos, s.seen.find("*I")) << lines(s.seen);
    // The break reached the program and was refused as a request for the debugger.
    const std::string log = error_log();
    EXPECT_TRUE(logged(log, "basic-debugger-refused", "00000000")) << log;
    EXPECT_EQ(std::string::npos, log.find("name=basic-debugger-entry")) << log;
}

TEST_F(SymbolicDebugger, StepsGoIntoACalledSubroutineOrOverIt) {
    boot(true, kCallProgram, source_item(kCallSource), {{"SUBX", kSubProgram}});
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
    auto where = [&] { return s.cmd("?\r", "\r\n*"); };
    s.cmd("e1\r", "\r\n*");
    EXPECT_NE(std::string::npos, s.cmd("\n", "\r\n*").find("*E2")) << lines(s.seen);
    // Ctrl-J on the CALL: the next stop is the subroutine's first line.
    EXPECT_NE(std::string::npos, s.cmd("\n", "\r\n*").find("*E1")) << lines(s.seen);
    EXPECT_NE(std::string::npos, where().find("SUBX L 1")) << lines(s.seen);
    EXPECT_NE(std::string::npos, s.cmd("\n", "\r\n*").find("*E2")) << lines(s.seen);
    // Its return: the caller's next line.
    EXPECT_NE(std::string::npos, s.cmd("\n", "\r\n*").find("*E3")) << lines(s.seen);
    EXPECT_NE(std::string::npos, where().find("PROG L 3")) << lines(s.seen);
    // Ctrl-N on the second CALL: the subroutine runs through, the stop is the caller's next line.
    EXPECT_NE(std::string::npos, s.cmd("\x0e", "\r\n*").find("*E4")) << lines(s.seen);
    EXPECT_NE(std::string::npos, where().find("PROG L 4")) << lines(s.seen);
    EXPECT_NE(std::string::npos, s.cmd("\\N\r", "\r\n*").find("\\N 20")) << lines(s.seen);
    s.type("e\r");
    s.until("\r\n*");
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit()) << lines(s.seen);
    EXPECT_NE(std::string::npos, s.seen.find("20\r\n")) << lines(s.seen);
}

TEST_F(SymbolicDebugger, ARoutineNamedBeforeItRunsIsLoadedAndStopsAtItsFirstLine) {
    boot(true, kCallProgram, source_item(kCallSource), {{"SUBX", kSubProgram}});
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
    // SUBX has not run yet: the loader places it by its name, and "b" alone breaks at its start.
    const std::string set = s.cmd("SUBX:b\r", "\r\n*");
    EXPECT_NE(std::string::npos, set.find("module not active")) << lines(set);
    EXPECT_NE(std::string::npos, set.find(" +")) << lines(set);
    EXPECT_NE(std::string::npos, s.cmd("g\r", "\r\n*").find("*b1 1")) << lines(s.seen);
    EXPECT_NE(std::string::npos, s.cmd("?\r", "\r\n*").find("SUBX L 1")) << lines(s.seen);
    // The breakpoint stays for the second CALL.
    EXPECT_NE(std::string::npos, s.cmd("g\r", "\r\n*").find("*b1 1")) << lines(s.seen);
    s.cmd("k\r", "\r\n*");
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit()) << lines(s.seen);
    EXPECT_NE(std::string::npos, s.seen.find("20\r\n")) << lines(s.seen);
}

TEST_F(SymbolicDebugger, AnUnrecoverableStateIsLoggedAndEndsTheProgramWithoutWaiting) {
    // A fault signal in a running program is an unrecoverable state: the debugger does not ask
    // the terminal for anything, it logs the state and the program ends.
    pty_run s;
    ASSERT_NO_FATAL_FAILURE(start_loop(s, true));
    // The same signal met inside the monitor (still writing "ready", or reading item STOP) is the
    // monitor's own fault and goes to the system debugger: it is sent at a stop that finds the
    // process in its program.
    std::string why;
    ASSERT_TRUE(q4test::signal_in_program(s.pid, q4test::tool_path("q4debug"), SIGSEGV, &why)) << why;
    const int rc = s.wait_exit();
    EXPECT_NE(-1, rc) << "the program waited: " << lines(s.seen);
    EXPECT_NE(128 + SIGSEGV, rc);
    EXPECT_NE(std::string::npos, s.seen.find("*I Workspace Inconsistency")) << lines(s.seen);
    EXPECT_EQ(std::string::npos, s.seen.find("done")) << lines(s.seen);
    const std::string log = error_log();
    EXPECT_TRUE(logged(log, "basic-debugger-entry", "f5ffffff")) << log;   // -11
}

// "debug" asks the machine's break routine for the system debugger, as a break key would: it opens
// on the same terminal, logs its entry, and "g" brings the program back to the symbolic debugger.
TEST_F(SymbolicDebugger, DebugOpensTheSystemDebuggerAndGoesBackToTheProgram) {
    boot(true);
    pty_run s;
    ASSERT_TRUE(s.start(m, module));
    ASSERT_NE(std::string::npos, s.until("\r\n*").find("*E1"));
    const std::string sys = s.cmd("debug\r", "\r\nB!");
    EXPECT_NE(std::string::npos, sys.find("<BRK>")) << lines(sys);
    const std::string back = s.cmd("g\r", "\r\n*");
    EXPECT_EQ(std::string::npos, back.find("B!")) << lines(back);
    EXPECT_NE(std::string::npos, s.cmd("?\r", "\r\n*").find("PROG L 1")) << lines(s.seen);
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit()) << lines(s.seen);
    EXPECT_NE(std::string::npos, s.seen.find("done")) << lines(s.seen);
    const std::string log = error_log();
    EXPECT_TRUE(logged(log, "debugger-entry", "00000000")) << log;
    EXPECT_TRUE(logged(log, "basic-debugger-entry", "18fcffff")) << log;   // at the program's start
}

}  // namespace
