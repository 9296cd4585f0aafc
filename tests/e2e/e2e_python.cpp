// Python from BASIC in a booted machine: q4mkmachine installs the bridge's module and configuration
// in the machine's library folder, and an assembled program run by q4progrun calls Python through
// the host-function call of table 12. Values come back whole (an object into a variable, a string
// through the store that follows the call, a real), a failing call sets the exception @-variables
// that the program reads through the conversion's user exit, and the machine's link secret is made
// private and random. On a terminal, Python's print() and input() are the program's terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "catalog_module.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "progrun_run.h"

namespace {

class PythonBridge : public q4test::machine_suite<PythonBridge> {
protected:
    // Python reaches the host: the machine's user is its administrator, who holds the host right.
    static void SetUpTestSuite() { boot({"--system"}); }
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Runs the program (constants and body) logged on as the machine's user; q4progrun's output.
    // Writes the program and the password file; the program's path.
    static std::string program(const std::string& consts, const std::string& body) {
        const std::string src = m->dir + "python.s", pw = m->dir + "python.pw";
        std::ofstream(src) << ".main\n.locals 40\n.rtemps 4\n.itemps 20\n.stemps 4\n.refs 4\n.precision 4\n"
                           << consts << body << "\n exit_69\n";
        std::ofstream(pw) << m->password << "\n";
        chmod(pw.c_str(), 0600);
        // The embedded interpreter keeps memory of its own until the process ends.
        std::ofstream(m->dir + "lsan.supp") << "leak:libpython3\n";
        return src;
    }
    static std::string run(const std::string& consts, const std::string& body) {
        const std::string src = program(consts, body), pw = m->dir + "python.pw";
        setenv("LSAN_OPTIONS", ("suppressions=" + m->dir + "lsan.supp").c_str(), 1);
        std::string out;
        m->run({Q4_PROGRUN, src, m->machine, m->user, pw, m->account}, &out);
        unsetenv("LSAN_OPTIONS");
        return out;
    }
    bool has_python() const { return stat((m->dir + ".pyconfig").c_str(), &st_) == 0; }
    mutable struct stat st_ {};
};

void expect_lines(const std::string& out, const std::string& want) {
    std::istringstream lines(want);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << "no line \"" << line << "\" in\n" << out;
}

// Call codes of table 12: slot 5 (a module's function) with 2 to 4 arguments.
const char* kConsts =
    ".int 12846336\n"   // i0: slot 5, 4 arguments
    ".int 12780800\n"   // i1: slot 5, 3 arguments
    ".int 0\n"          // i2: the parameters' type code
    ".str \"re\"\n.str \"split\"\n.str \"\\xFD\"\n.str \"a\\xFDb\\xE9\\xFDc\"\n"           // s0..s3
    ".str \"json\"\n.str \"dumps\"\n.str \"loads\"\n.str \"{bad\"\n.str \"U91\"\n"          // s4..s8
    ".str \"@PYEXCEPTIONTYPE\"\n.str \"@PYEXCEPTIONMSG\"\n.str \"builtins\"\n.str \"len\"\n"  // s9..s12
    ".str \"float\"\n.str \"2.5\"\n";                                                     // s13, s14

// re.split on the value mark gives a list object (stored whole into d4); json.dumps of it comes back
// as text through the store that follows the call (d5); len() is an integer (d6); the variables are
// empty after a call that succeeded (d7). json.loads of bad text fails: -1 (d8), and the exception's
// type and message reach the @-variables (d10, d12). float() comes back a real (d13).
const char* kBody =
    " let_ds_1426 d0 s0\n let_ds_1426 d1 s1\n let_ds_1426 d2 s2\n let_ds_1426 d3 s3\n"
    " unix_param_2090 x1 d0 i2\n unix_param_2090 x2 d1 i2\n unix_param_2090 x3 d2 i2\n unix_param_2090 x4 d3 i2\n"
    " unix_bi_272 d4 i0\n"
    " let_ds_1426 d0 s4\n let_ds_1426 d1 s5\n"
    " unix_param_2090 x1 d0 i2\n unix_param_2090 x2 d1 i2\n unix_param_2090 x3 d4 i2\n"
    " unix_bi_272 x5 i1\n let_di_1414 d5 x5\n"
    " let_ds_1426 d0 s11\n let_ds_1426 d1 s12\n"
    " unix_param_2090 x1 d0 i2\n unix_param_2090 x2 d1 i2\n unix_param_2090 x3 d4 i2\n"
    " unix_bi_272 d6 i1\n"
    " let_ds_1426 d9 s9\n oconv_1215 d7 d9 s8\n"
    " let_ds_1426 d0 s4\n let_ds_1426 d1 s6\n let_ds_1426 d2 s7\n"
    " unix_param_2090 x1 d0 i2\n unix_param_2090 x2 d1 i2\n unix_param_2090 x3 d2 i2\n"
    " unix_bi_272 x6 i1\n cvt_id_1391 d8 x6\n"
    " oconv_1215 d10 d9 s8\n let_ds_1426 d11 s10\n oconv_1215 d12 d11 s8\n"
    " let_ds_1426 d0 s11\n let_ds_1426 d1 s13\n let_ds_1426 d2 s14\n"
    " unix_param_2090 x1 d0 i2\n unix_param_2090 x2 d1 i2\n unix_param_2090 x3 d2 i2\n"
    " unix_bi_272 d13 i1\n";

TEST_F(PythonBridge, JsonDumpsOfADynamicArrayAndAnExceptionInTheVariables) {
    if (!has_python()) GTEST_SKIP() << "no libpython3 or extension module: q4mkmachine installed no Python";
    const std::string out = run(kConsts, kBody);
    expect_lines(out,
                 "logon 0\n"
                 "d5 f=0x404 str \"[\\\"a\\\", \\\"b\\\\u00e9\\\", \\\"c\\\"]\"\n"
                 "d6 f=0x101 int 3\n"
                 "d7 f=0x404 str \"\"\n"
                 "d8 f=0x101 int -1\n"
                 "d10 f=0x404 str \"JSONDecodeError\"\n"
                 "d13 f=0x202 real 2.5\n"
                 "exit 1\n");
    EXPECT_NE(out.find("\nd4 f=0x20101 int "), std::string::npos) << out;
    EXPECT_NE(out.find("\nd12 f=0x404 str \"Expecting property name"), std::string::npos) << out;
}

// q4mkmachine wrote the bridges' files: the link secret owner-only and random, the configuration
// naming the installation's Python.
TEST_F(PythonBridge, MachineHoldsTheBridgesFiles) {
    struct stat st {};
    ASSERT_EQ(0, stat((m->dir + "link.secret").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string secret = slurp(m->dir + "link.secret");
    EXPECT_EQ(65u, secret.size());
    EXPECT_EQ(std::string::npos, secret.find_first_not_of("0123456789abcdef\n"));
    if (!has_python()) GTEST_SKIP() << "no Python installed in the machine";
    const std::string cfg = slurp(m->dir + ".pyconfig");
    EXPECT_NE(cfg.find("\nPYHOME=/usr\n"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\nPYLIB=/usr/lib/"), std::string::npos) << cfg;
    EXPECT_EQ(0, stat((m->dir + "_q4pyIO.so").c_str(), &st));
}

// Code run from a string prints on the terminal; input() prompts there and reads the typed line.
TEST_F(PythonBridge, PrintAndInputAreTheProgramsTerminal) {
    if (!has_python()) GTEST_SKIP() << "no Python installed in the machine";
    const std::string src = program(
        ".int 12650240\n.int 12780800\n.int 0\n"   // slot 7 with 1 argument, slot 5 with 3, type code
        ".str \"print('hello from', 'python')\"\n.str \"builtins\"\n.str \"input\"\n.str \"name? \"\n",
        " let_ds_1426 d0 s0\n unix_param_2090 x1 d0 i2\n unix_bi_272 d3 i0\n"
        " let_ds_1426 d0 s1\n let_ds_1426 d1 s2\n let_ds_1426 d2 s3\n"
        " unix_param_2090 x1 d0 i2\n unix_param_2090 x2 d1 i2\n unix_param_2090 x3 d2 i2\n"
        " unix_bi_272 d4 i1\n");
    const std::string pw = m->dir + "python.pw", supp = "suppressions=" + m->dir + "lsan.supp";
    int master = -1;
    const pid_t c = q4test::progrun_on_pty(*m, src, pw, &master, {"LSAN_OPTIONS=" + supp});
    ASSERT_GE(c, 0);
    std::string out;
    EXPECT_TRUE(q4test::read_pty_until(master, &out, "name? ")) << out;
    const char typed[] = "Ada\r";
    EXPECT_EQ(ssize_t(sizeof typed - 1), write(master, typed, sizeof typed - 1));
    q4test::read_pty_until(master, &out, "exit ");
    q4test::read_pty_until(master, &out, "");
    close(master);
    int st = 0;
    while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
    EXPECT_NE(std::string::npos, out.find("hello from python\r")) << out;
    EXPECT_NE(std::string::npos, out.find("d3 f=0x101 int 0")) << out;
    EXPECT_NE(std::string::npos, out.find("d4 f=0x404 str \"Ada\"")) << out;
    EXPECT_NE(std::string::npos, out.find("exit 1")) << out;
}

// Code run from a string that asks Python to exit answers -1 with SystemExit in the exception
// variables, and the program goes on: the next run answers 0 and the program reaches its end.
TEST_F(PythonBridge, AnExitInRunCodeIsThatCallsErrorAndTheProgramGoesOn) {
    if (!has_python()) GTEST_SKIP() << "no libpython3 or extension module: q4mkmachine installed no Python";
    const std::string out = run(
        ".int 12650240\n.int 0\n"   // i0: slot 7 with 1 argument; i1: the parameters' type code
        ".str \"import sys; sys.exit(3)\"\n.str \"U91\"\n.str \"@PYEXCEPTIONTYPE\"\n.str \"x = 1\"\n"
        ".str \"raise SystemExit\"\n",
        " let_ds_1426 d0 s0\n unix_param_2090 x1 d0 i1\n unix_bi_272 d1 i0\n"
        " let_ds_1426 d9 s2\n oconv_1215 d2 d9 s1\n"
        " let_ds_1426 d0 s3\n unix_param_2090 x1 d0 i1\n unix_bi_272 d3 i0\n"
        " let_ds_1426 d0 s4\n unix_param_2090 x1 d0 i1\n unix_bi_272 d4 i0\n");
    expect_lines(out,
                 "logon 0\n"
                 "d1 f=0x101 int -1\n"
                 "d2 f=0x404 str \"SystemExit\"\n"
                 "d3 f=0x101 int 0\n"
                 "d4 f=0x101 int -1\n"
                 "exit 1\n");
}

// The same through the slave: a cataloged subroutine whose code asks Python to exit answers its
// client, and the session goes on to the next call.
TEST_F(PythonBridge, AnExitInASubroutineCalledThroughTheSlaveLeavesTheSessionAlive) {
    if (!has_python()) GTEST_SKIP() << "no libpython3 or extension module: q4mkmachine installed no Python";
    q4test::client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const std::vector<uint8_t> module = q4test::assemble(
        *m, ".sub 2\n.argkinds DD\n.refs 2\n.locals 4\n.itemps 4\n.int 12650240\n.int 0\n"
            ".str \"import sys; sys.exit(3)\"\n.str \"x = 1\"\n"
            " let_ds_1426 d0 s0\n unix_param_2090 x1 d0 i1\n unix_bi_272 d1 i0\n let_dd_1411 &0 d1\n"
            " let_ds_1426 d0 s1\n unix_param_2090 x1 d0 i1\n unix_bi_272 d2 i0\n let_dd_1411 &1 d2\n"
            " return_82\n");
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(q4test::catalog_module(c, "PYEXIT", module));
    for (int round = 0; round < 2; ++round) {
        const q4test::reply r = c.req("52 2 \"PYEXIT\" \"\" \"\"");
        ASSERT_EQ(0, r.code) << round << "\n" << c.log();
        ASSERT_EQ(2u, r.v.size()) << c.log();
        EXPECT_EQ("0", r.v[0]) << "the run after the exit";   // &1
        EXPECT_EQ("-1", r.v[1]) << "the exit";                // &0
    }
    EXPECT_GT(c.open_file("DATA"), 0) << c.log();
    EXPECT_EQ(0, c.finish());
}

// A variable that holds a Python object, passed by address to a host function that writes there
// (time() of table 0), keeps its object: json.dumps of it afterwards gives the list.
TEST_F(PythonBridge, AHostCallNeverWritesOverAPythonObjectsHandle) {
    if (!has_python()) GTEST_SKIP() << "no libpython3 or extension module: q4mkmachine installed no Python";
    const std::string out = run(
        ".int 12846336\n.int 12780800\n.int 0\n.int 93696\n.int 64\n"   // callfn/4, callfn/3, type, time/1, pointer
        ".str \"re\"\n.str \"split\"\n.str \"\\xFD\"\n.str \"a\\xFDb\"\n.str \"json\"\n.str \"dumps\"\n",
        " let_ds_1426 d0 s0\n let_ds_1426 d1 s1\n let_ds_1426 d2 s2\n let_ds_1426 d3 s3\n"
        " unix_param_2090 x1 d0 i2\n unix_param_2090 x2 d1 i2\n unix_param_2090 x3 d2 i2\n unix_param_2090 x4 d3 i2\n"
        " unix_bi_272 d4 i0\n"
        " unix_param_2090 x1 d4 i4\n unix_bi_272 d6 i3\n"
        " let_ds_1426 d0 s4\n let_ds_1426 d1 s5\n"
        " unix_param_2090 x1 d0 i2\n unix_param_2090 x2 d1 i2\n unix_param_2090 x3 d4 i2\n"
        " unix_bi_272 x5 i1\n let_di_1414 d5 x5\n");
    expect_lines(out, "d5 f=0x404 str \"[\\\"a\\\", \\\"b\\\"]\"\nexit 1\n");
    EXPECT_NE(out.find("\nd4 f=0x20101 int "), std::string::npos) << out;
}

}  // namespace
