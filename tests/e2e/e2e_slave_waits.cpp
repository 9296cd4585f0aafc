// A client's slave that waits inside a request: on an item lock another holds, or on terminal input
// of a command it runs for the client. A request to end (SIGTERM) or the client's going away (its
// pipes closed) ends the slave within a couple of seconds whatever it waits on: it logs off, its
// locks go to the others and its line is free again. A command's INPUT reads what the client writes
// on the request pipe, and a cataloged subroutine named as a command is refused with a message while
// the session goes on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/machine/client.h"
#include "catalog_module.h"
#include "common/machine/machine_suite.h"
#include "common/machine/request_codes.h"
#include "execute_stream.h"
#include "slave_watch.h"
#include "q4/buffer.h"
#include "q4/group_item.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "vmhost/vmhost.h"

using q4test::client;
using q4test::ended;
using q4test::in_machine;
using q4test::line_freed;
using q4test::seconds_now;
using q4test::time_to_end;
using q4test::execute;
using q4test::quoted;
using q4test::reply;
using q4test::stream;

namespace {

using namespace q4test::codes;

constexpr int kLockNoWait = 2;   // a read that locks the item, answering 30002 when another holds it
constexpr int kLockWait = 3;     // a read that locks the item, waiting while another holds it
// The longest a slave may take to end once asked, on two loaded cores: one that missed the signal
// waits on until kGiveUp.
constexpr double kPromptly = 10.0;
constexpr double kGiveUp = 30.0;    // past this the slave is taken for one that never ends

// Each buffer header of machine m (attached by in_machine) to f.
template <class F>
void each_buffer(const MCB* mcb, F f) {
    auto* h = reinterpret_cast<buffer_header*>(mcb->headers);
    for (uint32_t i = 0, n = q4::get_hw(&mcb->nheaders); h && i < n; ++i) f(h[i]);
}

// The header of a main program for the assembler.
const char kMain[] = ".main\n.locals 8\n.rtemps 4\n.itemps 4\n.stemps 4\n.refs 4\n.precision 4\n";
// Reads a line and prints it back after "got ".
const char kAsk[] = ".str \"got \"\n input_1140 d4\n cat_1121 d3 s0 d4\n printcrlf_1157 d3\n exit_69\n";
// Prints one line of 50 x 2^15 bytes (1.6 MB): more than the reply pipe and the client's own output
// hold while the client does not read.
std::string flood() {
    std::string src = ".str \"" + std::string(50, 'f') + "\"\n cat_1121 d3 s0 s0\n";
    for (int k = 0; k < 7; ++k) src += " cat_1121 d4 d3 d3\n cat_1121 d3 d4 d4\n";
    return src + " printcrlf_1157 d3\n exit_69\n";
}
// A subroutine of one argument, which it replaces.
const char kSub[] = ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n.str \"done\"\n let_ds_1428 &0 s0\n return_82\n";

class SlaveWaits : public q4test::machine_suite<SlaveWaits> {
protected:
    static void SetUpTestSuite() {
        if (!boot()) return;
        client c;
        if (c.start(*m) != kOk) return;
        catalog(c, "ASK", std::string(kMain) + kAsk);
        catalog(c, "ASKTWICE", std::string(kMain) + ".str \"got \"\n input_1140 d4\n cat_1121 d3 s0 d4\n"
                                                     " printcrlf_1157 d3\n input_1140 d4\n cat_1121 d3 s0 d4\n"
                                                     " printcrlf_1157 d3\n exit_69\n");
        catalog(c, "ONESUB", kSub);
        catalog(c, "FLOOD", kMain + flood());
        c.finish();
    }
    // Assembles the program and catalogs it from the program file BP under its name.
    static void catalog(client& c, const std::string& name, const std::string& source) {
        ASSERT_TRUE(q4test::catalog_from_bp(*m, c, name, source));
    }
};

// The output lines of a command, without the empty line of its (empty) captured text.
std::vector<std::string> lines_of(const stream& s) {
    std::vector<std::string> v = s.out;
    if (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

TEST_F(SlaveWaits, AProgramsInputReadsWhatTheClientWritesOnTheRequestPipe) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    // The text comes with the request, ended by a carriage return or a line feed; two lines in one
    // write feed two INPUTs.
    struct row {
        const char* program;
        const char* input;
        std::vector<std::string> out;
    } rows[] = {
        {"ASK", "hello\\r", {"got hello"}},
        {"ASK", "linefeed\\n", {"got linefeed"}},
        {"ASKTWICE", "first\\rsecond\\r", {"got first", "got second"}},
    };
    for (const row& r : rows) {
        const stream s = execute(c, r.program, std::string(" !input=") + r.input);
        EXPECT_TRUE(s.started && s.ended) << r.program << "\n" << c.log();
        std::vector<std::string> got;
        for (const std::string& l : lines_of(s))
            if (l.rfind("got ", 0) == 0) got.push_back(l);
        EXPECT_EQ(r.out, got) << r.program << " " << r.input;
    }
    // The session goes on.
    EXPECT_EQ(1u, lines_of(execute(c, "WHO")).size());
    EXPECT_EQ(0, c.finish());
}

// A subroutine has no main entry: named as a command it is refused with its message, and the slave
// lives on (before, each such command ended the slave without its log-off and kept its line, so a
// few of them locked every client out).
TEST_F(SlaveWaits, ASubroutineNamedAsACommandIsRefusedAndTheSlaveLivesOn) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const pid_t slave = c.slave();
    for (int k = 0; k < 10; ++k) {
        const stream s = execute(c, "ONESUB");
        ASSERT_TRUE(s.started && s.ended) << c.log();
        EXPECT_EQ(0, s.code1);
        ASSERT_EQ(std::vector<std::string>{"[430] Program ONESUB cannot run: it is a subroutine."}, lines_of(s));
    }
    EXPECT_FALSE(ended(slave));
    EXPECT_EQ(1u, lines_of(execute(c, "WHO")).size());
    // Called as a subroutine it still works.
    const reply r = c.req("52 1 \"ONESUB\" \"x\"");
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(std::vector<std::string>{"done"}, r.v);
    // Every line is still there for the others.
    EXPECT_TRUE(q4test::in_parallel(*m, 8, [](int, client& w) { return w.open_file("DATA") > 0 ? 0 : 1; }));
    EXPECT_EQ(0, c.finish());
}

// The frame of DATA's group that holds item id: the data section's D-pointer, read from the file's
// dictionary ("D", base, modulo, flags), names the groups. 0 when it cannot be read.
uint32_t data_group_of(client& c, const std::string& id) {
    const reply r = c.req("34 1 s:DATA");
    if (r.code != 0 || r.v.size() < 2) return 0;
    std::string dptr;
    if (c.read_item(std::atoi(r.v[1].c_str()), "DATA", &dptr) != 0) return 0;
    unsigned base = 0, modulo = 0;
    if (std::sscanf(dptr.c_str(), "D\\F%u\\F%u", &base, &modulo) != 2 || modulo == 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(id.data());
    return q4::group_fid(q4::item_hash(p, int(id.size()), false), modulo, int32_t(base));
}

// The bytes that wait unread in slave pid's reply pipe (the descriptor its second argument names),
// seen through a reading end of the same pipe opened for the moment; -1 when they cannot be seen.
int reply_backlog(pid_t pid) {
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg;
    for (int k = 0; k < 3 && std::getline(cmd, arg, '\0'); ++k) {
    }
    if (arg.empty()) return -1;
    const int fd = open(("/proc/" + std::to_string(pid) + "/fd/" + arg).c_str(), O_RDONLY | O_NONBLOCK);
    int n = -1;
    if (fd >= 0 && ioctl(fd, FIONREAD, &n) != 0) n = -1;
    if (fd >= 0) close(fd);
    return n;
}

// Whether slave pid's reply pipe fills up (more than half a pipe unread, and no less a moment later:
// the slave waits for room), polled for a generous time.
bool reply_pipe_full(pid_t pid) {
    constexpr int kHalfAPipe = 32768;
    for (const double from = seconds_now(); seconds_now() - from < kGiveUp; usleep(20000)) {
        const int n = reply_backlog(pid);
        if (n < kHalfAPipe) continue;
        usleep(100000);
        if (reply_backlog(pid) == n) return true;
    }
    return false;
}

// A process of the test that stands for a reader still reading a frame into its buffer: while it
// lives, the buffers it marked busy are waited for.
pid_t g_busy_holder = -1;

// Marks the buffer of frame fid of machine m busy, set by process pid; false when the frame is not
// resident.
bool mark_busy(const q4test::booted_machine& m, uint32_t fid, pid_t pid) {
    bool marked = false;
    in_machine(m, true, [&](MCB* mcb) {
        each_buffer(mcb, [&](buffer_header& h) {
            if (q4::get_hw(&h.fid) != fid || h.busy) return;
            __atomic_store_n(&h.busy_pid, int32_t(pid), __ATOMIC_SEQ_CST);
            __atomic_store_n(&h.busy, uint8_t(1), __ATOMIC_SEQ_CST);
            marked = true;
        });
    });
    return marked;
}

// What a slave waits on, and how it is made to wait: the client's request is sent and not answered;
// after the slave ended, what was set up for the wait is undone (null: nothing).
struct waiting {
    const char* what;
    // Sends the request that waits (other is a client of machine m that holds what it needs).
    void (*start)(const q4test::booted_machine& m, client& victim, client& other);
    void (*undo)(client& other);
};

const waiting kWaits[] = {
    {"an item lock",
     [](const q4test::booted_machine&, client& v, client& o) {
         const int f = o.open_file("DATA");
         ASSERT_GT(f, 0);
         ASSERT_EQ(kOk, o.write_item(f, "held", "x"));
         ASSERT_EQ(kOk, o.read_item(f, "held", nullptr, kLockNoWait));
         const int vf = v.open_file("DATA");
         ASSERT_EQ(f, vf);
         ASSERT_TRUE(v.send("37 " + std::to_string(vf) + " " + std::to_string(kLockWait) + " s:held"));
     },
     nullptr},
    // The client sends a command whose output is larger than the pipes hold and reads none of it.
    {"a full reply pipe",
     [](const q4test::booted_machine&, client& v, client&) {
         ASSERT_TRUE(v.send("15 0 \"FLOOD\" !noread"));
         ASSERT_TRUE(reply_pipe_full(v.slave())) << "the slave never filled the reply pipe";
     },
     nullptr},
    // The same with a reply packet larger than the pipes hold: a read of a large item.
    {"a large reply unread",
     [](const q4test::booted_machine&, client& v, client& o) {
         const int f = o.open_file("DATA");
         ASSERT_GT(f, 0);
         ASSERT_EQ(kOk, o.write_item(f, "large", std::string(300000, 'L')));
         const int vf = v.open_file("DATA");
         ASSERT_GT(vf, 0);
         ASSERT_TRUE(v.send("37 " + std::to_string(vf) + " 0 s:large !noread"));
         ASSERT_TRUE(reply_pipe_full(v.slave())) << "the slave never filled the reply pipe";
     },
     nullptr},
    {"terminal input",
     [](const q4test::booted_machine&, client& v, client&) { ASSERT_TRUE(v.send("15 0 \"ASK\"")); }, nullptr},
    // The frame of the item the slave reads is busy, being read (as it seems) by a process that lives.
    {"a busy buffer",
     [](const q4test::booted_machine& m, client& v, client& o) {
         const int f = o.open_file("DATA");
         ASSERT_GT(f, 0);
         ASSERT_EQ(kOk, o.write_item(f, "busy", "x"));
         const uint32_t fid = data_group_of(o, "busy");
         ASSERT_NE(0u, fid);
         ASSERT_NE(fid, data_group_of(o, "held")) << "the other client's item shares the frame";
         const int vf = v.open_file("DATA");
         ASSERT_GT(vf, 0);
         std::fflush(nullptr);
         g_busy_holder = fork();
         if (g_busy_holder == 0) {
             pause();
             _exit(0);
         }
         ASSERT_TRUE(mark_busy(m, fid, g_busy_holder));
         ASSERT_TRUE(v.send("37 " + std::to_string(vf) + " 0 s:busy"));
     },
     // The holder goes: the next reader takes the buffer over and reads the item.
     [](client& o) {
         if (g_busy_holder > 0) {
             kill(g_busy_holder, SIGKILL);
             waitpid(g_busy_holder, nullptr, 0);
             g_busy_holder = -1;
         }
         const int f = o.open_file("DATA");
         std::string text;
         EXPECT_EQ(kOk, o.read_item(f, "busy", &text));
         EXPECT_EQ("x", text);
     }},
};

// After the victim's slave ended: the other client takes what the victim waited for (or held).
void others_go_on(client& other) {
    const int f = other.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, other.write_item(f, "held", "y"));
    EXPECT_EQ(kOk, other.read_item(f, "held", nullptr, kLockNoWait));
    other.req("45 " + std::to_string(f) + " 0 s:held");
}

// For each way of waiting: a victim's slave made to wait is ended by end (given the victim and its
// slave), promptly, with its line freed, and the other client goes on.
void each_waiting_slave_ended_by(const q4test::booted_machine& m, void (*end)(client& victim, pid_t slave)) {
    for (const waiting& w : kWaits) {
        SCOPED_TRACE(w.what);
        client other, victim;
        ASSERT_EQ(kOk, other.start(m)) << other.log();
        ASSERT_EQ(kOk, victim.start(m)) << victim.log();
        const pid_t slave = victim.slave();
        ASSERT_GT(slave, 0);
        w.start(m, victim, other);
        if (::testing::Test::HasFatalFailure()) return;
        usleep(300000);   // well into its wait (a signal that came before would end it as well)
        ASSERT_FALSE(ended(slave));
        end(victim, slave);
        const double took = time_to_end(slave, kGiveUp);
        ASSERT_GE(took, 0) << "the waiting slave did not end";
        EXPECT_LT(took, kPromptly) << "the slave ended only after " << took << " s";
        EXPECT_TRUE(line_freed(m, slave));
        victim.finish();
        if (w.undo) w.undo(other);
        others_go_on(other);
        EXPECT_EQ(0, other.finish());
    }
}

TEST_F(SlaveWaits, SigtermEndsAWaitingSlaveWithItsLineFreed) {
    each_waiting_slave_ended_by(*m, [](client&, pid_t slave) { kill(slave, SIGTERM); });
}

// The client goes away (killed: its ends of the pipes close) while its slave waits.
TEST_F(SlaveWaits, TheClientsGoingEndsAWaitingSlaveWithItsLineFreed) {
    each_waiting_slave_ended_by(*m, [](client& victim, pid_t) { kill(victim.pid(), SIGKILL); });
}

// A log-on that finds every line taken is refused with the refusal alone: no warning about a
// carrier-detect option that a client's slave never chose.
TEST_F(SlaveWaits, ALogOnRefusedForWantOfALineSaysNothingElse) {
    std::vector<client*> held;
    int last = kOk;
    for (int k = 0; k < 64 && last == kOk; ++k) {
        held.push_back(new client);
        last = held.back()->start(*m);
    }
    EXPECT_EQ(kRefused, last);
    std::string out;
    const std::string acct = m->machine + ":" + m->account;
    m->run({q4test::booted_machine::client_path(), "-s", q4test::booted_machine::slave_path(), "-u", m->user, "-p",
            m->password, "-a", acct, "69"},
           &out);
    for (client* c : held) delete c;
    EXPECT_NE(std::string::npos, out.find("logon 80011")) << out;
    EXPECT_EQ(std::string::npos, out.find("WARNING")) << out;
}

#if !defined(__SANITIZE_ADDRESS__)
// A refused log-on under a leak checker: the slave gives back everything it took.
TEST_F(SlaveWaits, ARefusedLogOnLeaksNothing) {
    if (system("valgrind --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no valgrind";
    const std::string wrapper = m->dir + "vg-slave", log = m->dir + "vg.log";
    std::ofstream(wrapper) << "#!/bin/sh\nexec valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect "
                              "--log-file=" << log << " " << q4test::booted_machine::slave_path() << " \"$@\"\n";
    chmod(wrapper.c_str(), 0700);
    std::string out;
    const std::string acct = m->machine + ":" + m->account;
    m->run({q4test::booted_machine::client_path(), "-s", wrapper, "--timeout", "300", "-u", m->user, "-p",
            m->password + "x", "-a", acct, "69"},
           &out);
    EXPECT_NE(std::string::npos, out.find("logon 80011")) << out;
    std::ifstream in(log);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(std::string::npos, report.find("ERROR SUMMARY")) << report;
    EXPECT_FALSE(std::regex_search(report, std::regex("(definitely|indirectly) lost: [1-9]"))) << report;
}
#endif

}  // namespace
