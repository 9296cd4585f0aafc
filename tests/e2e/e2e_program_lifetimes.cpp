// Programs a client runs end with its session and answer rightly: a program that loops without any
// I/O, or a SLEEP, ends within a couple of seconds when its slave is asked to end (SIGTERM, SIGHUP,
// the client killed, the pipes closed by a parent that lives on) and gives its line back; a CALL recursion too deep for the process ends the
// program with a run-time error while the session goes on; a subroutine called by the client reads
// its INPUT from the request pipe, a main program is not called as a subroutine, list 0 is dropped
// after a subroutine's SELECT, and input a request leaves unread is never taken for a request. A
// slave started without its pipes, and sqlshell asked to end, end instead of waiting for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "slave_watch.h"

using q4test::client;
using q4test::execute;
using q4test::reply;
using q4test::stream;

namespace {

using namespace q4test::codes;

constexpr int kCannotCall = 30105;
// The longest a program may take to end once its session is asked to, on two loaded cores; past
// kLongest it is taken for one that never ends (or that ends only with its SLEEP 30).
constexpr double kPromptly = 8.0;
constexpr double kLongest = 20.0;
constexpr double kGiveUp = 30.0;

const char kMain[] = ".main\n.locals 8\n.rtemps 4\n.itemps 4\n.stemps 4\n.refs 4\n.precision 4\n";
// Counts for ever: no I/O, nothing that enters the machine.
const char kSpin[] = "loop:\n inc_i_2078 d0 #1\n branch_6 @loop\n";
// REC(n): calls itself with n - 1 until n is 0.
const char kRec[] =
    ".sub 1\n.argkinds D\n.refs 1\n.locals 4\n.itemps 2\n.calls 1\n.str \"REC\"\n"
    " let_dd_1410 d0 &0\n let_di_2074 d1 #0\n le_37 x0 d0 d1\n b_true_1002 @done x0\n"
    " inc_i_2078 d0 #-1\n call_124 #0 s0 #1 #0 #-1\ndone:\n return_82\n";
// A main program that calls REC 10,000 deep.
const char kRecMain[] = ".calls 1\n.str \"REC\"\n.str \"10000\"\n let_ds_1426 d0 s1\n call_124 #0 s0 #1 #0 #-1\n exit_69\n";
// ASKSUB(x): x becomes a line of terminal input.
const char kAskSub[] = ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n input_1140 d0\n let_dd_1411 &0 d0\n return_82\n";
// SELSUB(x): a SELECT command that makes list 0 hold one id.
const char kSelSub[] =
    ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n.str \"SELECT DATA WITH 1 = \\\"w7\\\"\"\n execute_443 s0\n return_82\n";

std::string subcall(const std::string& name, const std::string& arg) { return "52 1 \"" + name + "\" \"" + arg + "\""; }

class ProgramLifetimes : public q4test::machine_suite<ProgramLifetimes> {
protected:
    static void SetUpTestSuite() {
        if (!boot()) return;
        client c;
        if (c.start(*m) != kOk) return;
        const std::pair<const char*, std::string> modules[] = {
            {"SPIN", std::string(kMain) + kSpin},     {"REC", kRec},
            {"RECMAIN", std::string(kMain) + kRecMain}, {"ASKSUB", kAskSub},
            {"SELSUB", kSelSub},                       {"MAINP", std::string(kMain) + " exit_69\n"},
        };
        for (const auto& [name, source] : modules) {
            const std::vector<uint8_t> module = q4test::assemble(*m, source);
            ASSERT_FALSE(module.empty()) << name;
            ASSERT_TRUE(q4test::catalog_module(c, name, module)) << name;
        }
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        for (int k = 0; k < 10; ++k) ASSERT_EQ(kOk, c.write_item(f, "P" + std::to_string(k), "w" + std::to_string(k)));
        c.finish();
    }
};

// The slave still serves: a command runs and answers.
void still_serves(client& c) {
    const stream s = execute(c, "WHO");
    EXPECT_TRUE(s.started && s.ended) << c.log();
    EXPECT_FALSE(s.out.empty());
}

struct ending {
    const char* what;
    const char* command;
    // Asks the session to end: the client c (its slave is slave) killed, or a signal to the slave.
    void (*end)(client& c, pid_t slave);
};

void kill_client(client& c, pid_t) { kill(c.pid(), SIGKILL); }
void term_slave(client&, pid_t slave) { kill(slave, SIGTERM); }
void hang_up_slave(client&, pid_t slave) { kill(slave, SIGHUP); }

TEST_F(ProgramLifetimes, AProgramEndsWithItsSessionAndGivesItsLineBack) {
    const ending cases[] = {
        {"a loop, its client killed", "SPIN", kill_client},
        {"a loop, SIGTERM", "SPIN", term_slave},
        {"a loop, SIGHUP", "SPIN", hang_up_slave},
        {"SLEEP, its client killed", "SLEEP 30", kill_client},
        {"SLEEP, SIGHUP", "SLEEP 30", hang_up_slave},
    };
    for (const ending& e : cases) {
        SCOPED_TRACE(e.what);
        client victim;
        ASSERT_EQ(kOk, victim.start(*m)) << victim.log();
        const pid_t slave = victim.slave();
        ASSERT_GT(slave, 0);
        ASSERT_TRUE(victim.send("15 0 " + q4test::quoted(e.command)));
        usleep(300000);   // well into the program
        ASSERT_FALSE(q4test::ended(slave)) << victim.log();
        e.end(victim, slave);
        const double took = q4test::time_to_end(slave, kLongest);
        if (took < 0) kill(slave, SIGKILL);   // not left running after the test
        EXPECT_GE(took, 0) << "the slave did not end";
        EXPECT_LT(took, kPromptly) << "the slave ended only after " << took << " s";
        if (took >= 0) EXPECT_TRUE(q4test::line_freed(*m, slave));
        victim.finish();
    }
    // The others still log on and work.
    client other;
    ASSERT_EQ(kOk, other.start(*m)) << other.log();
    still_serves(other);
}

// A parent that lives on but gives up on its slave closes the slave's pipes and waits for it: a
// program that loops without entering the machine ends within a couple of seconds of the close, its
// line given back (before, it ran on for ever and the parent waited with it).
TEST_F(ProgramLifetimes, ALoopEndsWhenItsParentClosesThePipes) {
    constexpr int kGivesUpAfter = 5;   // q4client's wait for any answer (a looping program gives none)
    client victim;
    victim.timeout_s = kGivesUpAfter;
    ASSERT_EQ(kOk, victim.start(*m)) << victim.log();
    const pid_t slave = victim.slave();
    ASSERT_GT(slave, 0);
    ASSERT_TRUE(victim.send("15 0 " + q4test::quoted("SPIN")));
    // The pipes close once q4client has waited kGivesUpAfter seconds for the stream's next byte.
    const double took = q4test::time_to_end(slave, kGivesUpAfter + kLongest);
    if (took < 0) kill(slave, SIGKILL);   // not left running after the test
    ASSERT_GE(took, 0) << "the slave did not end";
    EXPECT_LT(took, kGivesUpAfter + kPromptly) << "the slave ended only " << took - kGivesUpAfter
                                               << " s after its pipes closed";
    EXPECT_GT(took, kGivesUpAfter - 1) << "the slave ended before its pipes closed: " << victim.log();
    EXPECT_TRUE(q4test::line_freed(*m, slave));
    victim.finish();
    EXPECT_NE(std::string::npos, victim.log().find("no output within")) << victim.log();
    client other;
    ASSERT_EQ(kOk, other.start(*m)) << other.log();
    still_serves(other);
}

// A CALL chain deeper than the process can hold ends the program with a run-time error; the client
// gets its answer and the session goes on (before, the slave died of SIGSEGV and answered nothing).
TEST_F(ProgramLifetimes, ARecursionTooDeepIsARunTimeErrorAndTheSessionGoesOn) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const pid_t slave = c.slave();
    reply r = c.req(subcall("REC", "50"));
    EXPECT_EQ(kOk, r.code) << c.log();
    r = c.req(subcall("REC", "10000"));
    EXPECT_NE(kOk, r.code) << c.log();
    EXPECT_NE(-1, r.code) << "no answer: " << c.log();
    EXPECT_FALSE(q4test::ended(slave));
    still_serves(c);
    EXPECT_EQ(kOk, c.req(subcall("REC", "50")).code) << "called again: " << c.log();
    // The same under a command: its program ends with the message, the stream is whole.
    const stream s = execute(c, "RECMAIN");
    ASSERT_TRUE(s.started && s.ended) << c.log();
    bool told = false;
    for (const std::string& l : s.out) told = told || l.find("Run-time error") != std::string::npos;
    EXPECT_TRUE(told) << c.log();
    r = c.req(subcall("REC", "50"));
    EXPECT_EQ(kOk, r.code) << c.log();
    EXPECT_EQ(0, c.finish());
}

// The answers of KLSubCall: INPUT reads what the client sends with the request; a main program is
// refused with 30105 and the session goes on; a subroutine's SELECT replaces list 0 as a command's
// does, instead of leaving the old list's batch to be read.
TEST_F(ProgramLifetimes, ASubroutineCallAnswersRightly) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    reply r = c.req(subcall("ASKSUB", "x") + " !input=hello\\r");
    EXPECT_EQ(kOk, r.code) << c.log();
    EXPECT_EQ(std::vector<std::string>{"hello"}, r.v);

    r = c.req("52 0 \"MAINP\"");
    EXPECT_EQ(kCannotCall, r.code) << c.log();
    still_serves(c);

    ASSERT_TRUE(execute(c, "SELECT DATA").ended);
    ASSERT_EQ(kOk, c.req("40 0").code);
    ASSERT_EQ(kOk, c.req(subcall("SELSUB", "x")).code) << c.log();
    r = c.req("40 0");
    EXPECT_EQ(kOk, r.code);
    EXPECT_EQ(std::vector<std::string>{"P7"}, r.v);
    EXPECT_EQ(kEndOfList, c.req("40 0").code);
    EXPECT_EQ(0, c.finish());
}

// Input that a request's command or subroutine does not read is dropped when it ends: it is never
// read as the next request, and the session goes on.
TEST_F(ProgramLifetimes, InputLeftUnreadIsDropped) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const pid_t slave = c.slave();
    const reply r = c.req("15 0 \"WHO\" !input=xyz\\r");
    bool ended = false;
    for (const std::string& l : r.lines) ended = ended || l == "  end";
    EXPECT_TRUE(ended) << c.log();
    still_serves(c);
    EXPECT_EQ(kOk, c.req(subcall("REC", "1") + " !input=abc\\r").code) << c.log();
    still_serves(c);
    EXPECT_FALSE(q4test::ended(slave));
    EXPECT_EQ(0, c.finish());
}

// Starts a program of the build with machine m's places in its environment, in m's folder; its
// standard input is the reading end of a pipe whose writing end goes to *input (-1: /dev/null).
pid_t start_program(const q4test::booted_machine& m, const std::vector<std::string>& argv, int* input) {
    int p[2] = {-1, -1};
    if (input && pipe(p) != 0) return -1;
    const pid_t c = fork();
    if (c == 0) {
        if (input) {
            dup2(p[0], 0);
            close(p[0]);
            close(p[1]);
        }
        if (chdir(m.dir.c_str()) != 0) _exit(126);
        setenv("Q4_LIBDIR", m.dir.c_str(), 1);
        setenv("Q4_TMPDIR", m.dir.c_str(), 1);
        setenv("Q4_USRTMP", m.dir.c_str(), 1);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    if (input) {
        close(p[0]);
        *input = p[1];
    }
    return c;
}

// The exit status of child c once it ended within limit seconds; -1 (and c killed) when it did not.
int status_within(pid_t c, double limit) {
    int st = 0;
    for (const double from = q4test::seconds_now(); q4test::seconds_now() - from < limit; usleep(5000))
        if (waitpid(c, &st, WNOHANG) == c) return st;
    kill(c, SIGKILL);
    waitpid(c, &st, 0);
    return -1;
}

TEST_F(ProgramLifetimes, ASlaveWithoutItsPipesEndsWithAnError) {
    const pid_t c = start_program(*m, {q4test::booted_machine::slave_path(), "-1", "-1"}, nullptr);
    ASSERT_GT(c, 0);
    const int st = status_within(c, 10);
    ASSERT_NE(-1, st) << "the slave waited on descriptors that are not open";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
}

// sqlshell logged on and waiting for its statements on standard input ends on SIGTERM, its line given
// back (before, only SIGKILL ended it, and such sessions held every line).
TEST_F(ProgramLifetimes, SqlshellEndsOnSigterm) {
    int input = -1;
    const pid_t c = start_program(*m, m->logged_on_argv("sqlshell"), &input);
    ASSERT_GT(c, 0);
    bool on = false;
    for (const double from = q4test::seconds_now(); !on && q4test::seconds_now() - from < kGiveUp; usleep(20000))
        on = q4test::holds_line(*m, c);
    ASSERT_TRUE(on) << "sqlshell did not log on";
    kill(c, SIGTERM);
    const int st = status_within(c, kPromptly);
    close(input);
    EXPECT_NE(-1, st) << "sqlshell did not end on SIGTERM";
    EXPECT_TRUE(q4test::line_freed(*m, c));
}

}  // namespace
