// The command processor's TIME and DATE on a booted machine whose clock was set apart from the host's:
// they show the machine's time (the host's local time moved by the machine's offset), as the virtual
// code's own time does, not the host's. And SLEEP, run by a program on a terminal, ends at the
// terminal's break key instead of sleeping on, and the program goes on.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "catalog_module.h"
#include "execute_stream.h"
#include "progrun_run.h"
#include "q4/mcb.h"

using q4test::client;
using q4test::execute;
using q4test::stream;

namespace {

constexpr int32_t kAhead = 2 * 86400 + 3 * 3600 + 17 * 60;   // two days, three hours, 17 minutes
constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Sets the machine's clock offset as a change of the machine's time does (the MCB's word).
bool set_offset(const q4test::booted_machine& m, int32_t secs) {
    const int id = shmget(key_t(uint32_t(m.key) | 0x80000000u), 0, 0);
    if (id < 0) return false;
    void* g = shmat(id, nullptr, 0);
    if (g == reinterpret_cast<void*>(-1)) return false;
    static_cast<MCB*>(g)->clock_offset = secs;
    shmdt(g);
    return true;
}

std::string date_text(const tm& t) {
    char d[32];
    std::snprintf(d, sizeof d, "%02d %s %04d", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900);
    return d;
}

class TclClock : public q4test::machine_suite<TclClock> {
protected:
    std::string one_line(client& c, const std::string& command) {
        const stream s = execute(c, command);
        EXPECT_TRUE(s.started && s.ended) << command;
        std::vector<std::string> v = s.out;
        while (!v.empty() && v.back().empty()) v.pop_back();
        EXPECT_EQ(1u, v.size()) << command;
        return v.empty() ? std::string() : v[0];
    }
};

TEST_F(TclClock, TimeAndDateShowTheMachinesClock) {
    ASSERT_TRUE(set_offset(*m, kAhead));
    client c;
    ASSERT_EQ(0, c.start(*m)) << c.log();
    const time_t before = time(nullptr) + kAhead;
    const std::string t = one_line(c, "TIME"), d = one_line(c, "DATE");
    const time_t after = time(nullptr) + kAhead;
    EXPECT_EQ(0, c.finish());
    set_offset(*m, 0);
    tm lb{}, la{};
    localtime_r(&before, &lb);
    localtime_r(&after, &la);
    // "HH:MM:SS DD MON YYYY": the time between the two readings, the date of one of them.
    ASSERT_EQ(20u, t.size()) << t;
    const long secs = std::atol(t.c_str()) * 3600 + std::atol(t.c_str() + 3) * 60 + std::atol(t.c_str() + 6);
    const long from = lb.tm_hour * 3600L + lb.tm_min * 60L + lb.tm_sec;
    const long to = la.tm_hour * 3600L + la.tm_min * 60L + la.tm_sec;
    if (from <= to) {
        EXPECT_GE(secs, from) << t;
        EXPECT_LE(secs, to) << t;
    }
    const std::string date = t.substr(9);
    EXPECT_TRUE(date == date_text(lb) || date == date_text(la)) << t << " (want " << date_text(la) << ")";
    EXPECT_TRUE(d == date_text(lb) || d == date_text(la)) << d << " (want " << date_text(la) << ")";
}

// Reads the master side until `until` is seen (true), the terminal's other side closes (true, *ended
// set), or `limit` seconds pass (false).
bool read_until(int fd, std::string* text, const std::string& until, double limit, bool* ended = nullptr) {
    const time_t from = time(nullptr);
    char buf[4096];
    while (text->find(until) == std::string::npos) {
        if (difftime(time(nullptr), from) > limit) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 200);
        if (r <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (ended) *ended = true;
            return ended != nullptr;
        }
        text->append(buf, size_t(n));
    }
    return true;
}

// Runs the program (assembler text) on a new pty as a line process of machine mm, logged on as its
// user; the child's pid, with the pty's master side in *master.
pid_t run_on_pty(const q4test::booted_machine& mm, const std::string& name, const std::string& program, int* master) {
    const std::string src = mm.dir + name + ".s", pw = mm.dir + name + ".pw";
    std::ofstream(src) << program;
    std::ofstream(pw) << mm.password << "\n";
    chmod(pw.c_str(), 0600);
    return q4test::progrun_on_pty(mm, src, pw, master);
}

// Whether process pid is blocked in a sleep of the host (nanosleep, clock_nanosleep), polled for up
// to 60 s.
bool asleep_soon(pid_t pid) {
    for (int waited = 0; waited < 1200; ++waited) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        if (!f) return false;   // the program is gone
        // A program on a processor reads "running" there, not a call's number: not asleep yet.
        long call = -1;
        if ((f >> call) && (call == SYS_nanosleep || call == SYS_clock_nanosleep)) return true;
        usleep(50000);
    }
    return false;
}

// A program that prints "asleep", runs the command through EXECUTE and prints "awake".
std::string execute_between(const char* command) {
    return std::string(".main\n.locals 8\n.rtemps 4\n.itemps 4\n.stemps 4\n.refs 4\n.precision 4\n") +
           ".str \"asleep\"\n.str \"" + command + "\"\n.str \"awake\"\n" +
           " printcrlf_1157 s0\n execute_443 s1\n printcrlf_1157 s2\n exit_69\n";
}

// A program on a terminal of machine mm runs SLEEP 120 through EXECUTE and the terminal's break key
// is pressed: the sleep ends at once and the break is the program's own pending break after its
// EXECUTE. Where the machine allows the debugger, the program stops in it and "g" lets it go on;
// elsewhere it goes on by itself. Either way it ends as after a sleep that was not broken (the
// run's last line is "exit N"), its session whole.
void break_the_sleep(const q4test::booted_machine& mm, bool debugger) {
    int master = -1;
    const pid_t c = run_on_pty(mm, "sleeper", execute_between("SLEEP 120"), &master);
    ASSERT_GE(c, 0);
    std::string out;
    EXPECT_TRUE(read_until(master, &out, "asleep", 60)) << out;
    // The break key is the terminal's interrupt character, pressed once the program sleeps (one that
    // came before its EXECUTE would be the program's own break, and SLEEP would then run its time).
    EXPECT_TRUE(asleep_soon(c)) << "the program did not begin its sleep";
    termios t{};
    EXPECT_EQ(0, tcgetattr(master, &t));
    const char brk = char(t.c_cc[VINTR]);
    EXPECT_EQ(1, write(master, &brk, 1));
    if (debugger) {
        // The stop ("*I" and the reason), then the debugger's prompt.
        EXPECT_TRUE(read_until(master, &out, "\r\n*I", 30)) << "no debugger stop after the break: " << out;
        std::string rest = out.substr(out.find("\r\n*I") + 4);
        EXPECT_TRUE(read_until(master, &rest, "\r\n*", 30)) << out << rest;
        out = out.substr(0, out.find("\r\n*I") + 4) + rest;
        EXPECT_EQ(std::string::npos, out.find("awake")) << out;
        EXPECT_EQ(2, write(master, "g\r", 2));
    }
    EXPECT_TRUE(read_until(master, &out, "\nexit ", 30)) << "a break did not end SLEEP 120, or ended the session: " << out;
    EXPECT_NE(std::string::npos, out.find("awake\r\n")) << "the program did not go on after the break: " << out;
    kill(c, SIGKILL);
    close(master);
    int st = 0;
    while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
}

TEST_F(TclClock, ABreakEndsSleepAndTheProgramGoesOn) {
    break_the_sleep(*m, false);
    q4test::booted_machine dbg;
    ASSERT_TRUE(dbg.make());
    std::ofstream(dbg.config, std::ios::app) << "debugger on\n";
    ASSERT_TRUE(dbg.start());
    break_the_sleep(dbg, true);
    EXPECT_TRUE(dbg.stop());
}

// A break pressed while a program's EXECUTE runs a cataloged program that loops through the monitor
// (a write and a read each turn, until item STOP of DATA exists) is served as any break of a running
// program: where machine mm allows the debugger the looping program stops in it and "g" lets it go
// on; elsewhere it goes on by itself. The session stays whole, and once the loop ends the program
// that ran EXECUTE goes on.
void break_the_looper(const q4test::booted_machine& mm, bool debugger) {
    {
        client k;
        ASSERT_EQ(0, k.start(mm)) << k.log();
        const std::vector<uint8_t> looper = q4test::assemble(mm,
            ".main\n.locals 8\n.itemps 4\n.str \"DATA\"\n.str \"STOP\"\n.str \"\"\n.str \"looping\"\n"
            ".str \"SCRATCH\"\n"
            " open_48 x3 d6 s2 s0\n crtcrlf_93 s3\n"
            "again:\n write_57 s3 d6 s4\n read_56 x2 - d7 d6 s1\n b_false_1007 @again x2\n exit_69\n");
        ASSERT_FALSE(looper.empty());
        ASSERT_TRUE(q4test::catalog_module(k, "LOOPER", looper)) << k.log();
        EXPECT_EQ(0, k.finish());
    }
    int master = -1;
    const pid_t c = run_on_pty(mm, "runner", execute_between("LOOPER"), &master);
    ASSERT_GE(c, 0);
    std::string out;
    EXPECT_TRUE(read_until(master, &out, "looping", 60)) << out;
    termios t{};
    EXPECT_EQ(0, tcgetattr(master, &t));
    const char brk = char(t.c_cc[VINTR]);
    bool ended = false;
    if (debugger) {
        usleep(300000);
        EXPECT_EQ(1, write(master, &brk, 1));
        EXPECT_TRUE(read_until(master, &out, "\r\n*I", 30, &ended) && !ended) << "no debugger stop after the break: " << out;
        std::string rest = out.substr(out.find("\r\n*I") + 4);
        EXPECT_TRUE(read_until(master, &rest, "\r\n*", 30, &ended) && !ended) << out << rest;
        EXPECT_EQ(2, write(master, "g\r", 2));
    } else {
        // Most of a turn is spent inside the monitor; the key is pressed a few times so that one
        // surely meets the process there. The session must still be there after each.
        for (int k = 0; k < 3 && !ended; ++k) {
            usleep(300000);
            EXPECT_EQ(1, write(master, &brk, 1));
            read_until(master, &out, "\nexit ", 0, &ended);
        }
        EXPECT_FALSE(ended) << "the break ended the session: " << out;
    }
    {
        client k;
        ASSERT_EQ(0, k.start(mm)) << k.log();
        const int f = k.open_file("DATA");
        ASSERT_GT(f, 0) << k.log();
        ASSERT_EQ(0, k.write_item(f, "STOP", "now")) << k.log();
        EXPECT_EQ(0, k.finish());
    }
    // The looping program's own end prints its "exit N" line first (it is a main program too); the
    // program that ran EXECUTE then goes on and ends with its own.
    EXPECT_TRUE(read_until(master, &out, "awake\r\n", 30, &ended) && !ended)
        << "the program did not go on after its EXECUTE, or the session ended: " << out;
    const size_t awake = out.find("awake\r\n");
    std::string rest = awake == std::string::npos ? std::string() : out.substr(awake);
    EXPECT_TRUE(read_until(master, &rest, "\nexit ", 30)) << "the program did not end after its EXECUTE: " << out << rest;
    kill(c, SIGKILL);
    close(master);
    int st = 0;
    while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
}

TEST_F(TclClock, ABreakDuringAnExecutedProgramLeavesTheSessionWhole) {
    break_the_looper(*m, false);
    q4test::booted_machine dbg;
    ASSERT_TRUE(dbg.make());
    std::ofstream(dbg.config, std::ios::app) << "debugger on\n";
    ASSERT_TRUE(dbg.start());
    break_the_looper(dbg, true);
    EXPECT_TRUE(dbg.stop());
}

}  // namespace
