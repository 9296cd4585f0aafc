// The system debugger scripted on a pty against a booted machine: q4debug logs on and enters the
// debugger on the pty; the test types commands and checks the transcript against a golden file
// (addresses and live bytes masked). Another slave holds an item lock meanwhile, so the lock view
// has something to show. Afterwards q4debug prints the error log (the entry is recorded) and the
// core file the "d" command wrote. A machine whose configuration does not allow the debugger
// refuses the entry and logs the refusal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/tool_path.h"
#include "q4/errlog_rec.h"
#include "q4/mcb.h"
#include "vmhost/vmhost.h"
#include "pty_session.h"

using q4test::booted_machine;
using q4test::client;

namespace {

constexpr int kOk = 0;

// q4debug enter on a pty: the test is the terminal; its prompt is "B!".
struct pty_session : q4test::pty_session {
    bool start(const booted_machine& m) {
        std::vector<std::string> a = {q4test::tool_path("q4debug"), "enter"};
        for (const auto& s : m.logon_args()) a.push_back(s);
        return q4test::pty_session::start(m, a);
    }
    std::string cmd(const std::string& line, const std::string& prompt = "\r\nB!") {
        return q4test::pty_session::cmd(line, prompt);
    }
};

// Line ends shown.
std::string lines(std::string t) { return std::regex_replace(t, std::regex("(\\n\\r|\\r\\n)"), "<nl>\n"); }
// Native addresses masked (they move with the build), line ends shown.
std::string places(const std::string& t) { return lines(std::regex_replace(t, std::regex("\\.[0-9A-F]{16}"), ".<addr>")); }

// The transcript made comparable: live values masked, line ends shown.
std::string masked(std::string t) {
    t = std::regex_replace(t, std::regex(" \\.[0-9A-F]+="), " .<bytes>=");
    t = std::regex_replace(t, std::regex("\\.[0-9A-F]{16}"), ".<addr>");
    t = std::regex_replace(t, std::regex("(FCB|HSH)\\.[0-9A-F]{8}"), "$1.<hex>");
    return lines(t);
}

std::string file_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class SystemDebugger : public ::testing::Test {
protected:
    booted_machine m;
    void SetUp() override {
        ASSERT_TRUE(m.make());
        std::ofstream(m.config, std::ios::app) << "debugger on\n";
        // q4mkmachine installed the build's symbol file in the library folder, where the debugger
        // reads it (the transcript's "m/NAME" lookups use it).
        struct stat st;
        ASSERT_EQ(0, stat((m.dir + "sdb.sym").c_str(), &st));
        ASSERT_GT(st.st_size, 1024);
        std::ofstream(m.dir + "yx.log");   // the error log is kept only when its file exists
        ASSERT_TRUE(m.start());
    }
    void TearDown() override { EXPECT_TRUE(m.stop()); }
};

TEST_F(SystemDebugger, ScriptedSessionMatchesTheGoldenTranscript) {
    client holder;
    ASSERT_EQ(kOk, holder.start(m)) << holder.log();
    const int f = holder.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, holder.write_item(f, "locked", "v"));
    ASSERT_EQ(kOk, holder.req("43 " + std::to_string(f) + " 2 s:locked").code);

    pty_session s;
    ASSERT_TRUE(s.start(m));
    std::string t = s.until("\r\nB!");
    ASSERT_NE(std::string::npos, t.find("<BRK>")) << t;
    struct step {
        const char* line;
        const char* title;
        bool live;   // the output shows live values, masked
    } steps[] = {
        {"\r", "an empty line prompts again", true},
        {"zz\r", "a letter outside the table", true},
        {"x\r", "the saved registers", true},
        {"p0;8\r\r", "PIB 0", true},
        {"p1.20;2\r\r", "PIB 1 from offset 0x20: its number", true},
        {"p9999\r", "a PIB beyond the table", true},
        {"p3,2\r", "a PIB number with a decimal offset", true},
        {"1;4\r\r", "frame 1", true},
        {"99999999\r", "a FID beyond the highest", true},
        {"H1;8\r\r", "the buffer header of frame 1", true},
        {"m.0;4\r", "memory that is not mapped", true},
        {"m/magic\r\r", "a field of the process's own block by its name", false},
        {"m/nosuchfield\r", "a name the symbol file does not have", true},
        {"ml.2d8c;2\r.0a0b\r", "two bytes of the process's own block stored", false},
        {"ml.2d8c;2\r[1234\r", "a word stored in native order", false},
        {"ml.2d8c;2\r[12\r", "two digits alone: the high byte of the word", false},
        {"ml.2d8c;2\rc\r\r", "the same place shown again as characters", false},
        {"ml.2d8c;3\r+5\r", "a number does not fit a window of 3", false},
        {"ml.2d8c;2\r\r", "what is stored there now", false},
        {"i\r", "the item locks: one held by another process", true},
        {"i s\r", "the item locks counted", true},
        {"s2\r", "a free system semaphore", true},
        {"slt\r", "the lock-trace switch", true},
        {"gl\r", "the group locks", true},
        {"Sb\r", "a buffer scan that selects nothing", true},
        {"Shs\r", "buffers with a write hold, counted", true},
        {"bl\r", "no breakpoint planted", true},
        {"bo-\r", "the origin at the code base", false},
        {"bao3990\r", "the code base is write-protected: no trap goes in", false},
        {"bl\r", "no breakpoint planted still", true},
        {"bd4\r", "a breakpoint number out of range", true},
        {"bd\r", "a breakpoint number missing", true},
        {"df99999\r", "a core dump whose frame is beyond the highest FID", true},
        {"d\r", "a second dump while the core file exists", true},
        {"e\r", "the switch on", true},
        {"e\r", "and off again", true},
        {"y!\r", "the semaphore bypass on", true},
        {"y\r", "and off", true},
        {"k\r", "kill without a PIB", true},
        {"g5\r", "go to a frame without a displacement", true},
        {"v\r", "no debugger PCB to hand over to", true},
        {"q\rn", "quit answered no", true},
        {"f\r", "the modified buffers written", true},
    };
    std::string transcript;
    transcript += masked(t);
    for (const auto& st : steps) {
        s.type(st.line);
        const std::string out = s.until("\r\nB!");
        transcript += "## " + std::string(st.title) + "\n" + (st.live ? masked(out) : places(out));
    }
    // A long line keeps its first 123 characters and the rest is neither stored nor echoed.
    {
        s.type(std::string(200, 'z') + "\r");
        const std::string out = s.until("\r\nB!");
        EXPECT_EQ(std::string::npos, out.find(std::string(124, 'z'))) << out;
        EXPECT_NE(std::string::npos, out.find(std::string(123, 'z') + " CMD?")) << out;
    }
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit()) << s.seen;
    transcript += "## leave\n" + masked(s.seen.substr(s.seen.rfind("B!") + 2));

    const std::string golden = file_text(Q4_SYSDEBUG_GOLDEN);
    if (getenv("Q4_UPDATE_GOLDEN")) std::ofstream(Q4_SYSDEBUG_GOLDEN) << transcript;
    EXPECT_EQ(golden, transcript);

    // The core file: owner-only, the release label section alone (the frame asked for was refused).
    struct stat cs;
    ASSERT_EQ(0, lstat((m.dir + "yx.core").c_str(), &cs));
    EXPECT_EQ(0600u, cs.st_mode & 0777);
    std::string out;
    EXPECT_EQ(0, m.run({q4test::tool_path("q4debug"), "core", m.dir + "yx.core"}, &out)) << out;
    EXPECT_EQ(0u, out.find("M id=4000")) << out;
    EXPECT_NE(std::string::npos, out.find(" release=10.3.2.M2\n")) << "the monitor's release label: " << out;
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;

    // The error log holds the entry (code 40).
    EXPECT_EQ(0, m.run({q4test::tool_path("q4debug"), "log", m.dir + "yx.log"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("code=40 name=debugger-entry")) << out;
    EXPECT_NE(std::string::npos, out.find(" release=10.3.2.M2 ")) << "one release label: " << out;
    EXPECT_EQ(0, holder.finish());
}

// "?" shows the help text that q4mkmachine installed in the machine's folder.
TEST_F(SystemDebugger, HelpShowsTheInstalledText) {
    pty_session s;
    ASSERT_TRUE(s.start(m));
    s.until("\r\nB!");
    s.type("?\r");
    std::string out = s.until("\r\nB!", 5);
    // The pager may wait at the end of the text: a key leaves it, and the debugger asks again.
    if (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\nB!") != 0) {
        s.type("q");
        out += s.until("\r\nB!", 20);
    }
    EXPECT_NE(std::string::npos, out.find("System debugger commands")) << lines(out);
    EXPECT_NE(std::string::npos, out.find("this text")) << lines(out);
    // One screen of 80 columns: no line is folded, and the pager has no second page.
    std::istringstream help(file_text(m.dir + "sdb.help"));
    int count = 0;
    for (std::string l; std::getline(help, l); count++) EXPECT_LE(l.size(), 79u) << l;
    EXPECT_LE(count, 23);
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit());
}

TEST_F(SystemDebugger, TheCoreFileIsNotWrittenThroughALink) {
    // A link planted where the core file goes is not followed: the dump answers "-".
    const std::string victim = m.dir + "victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(0, symlink(victim.c_str(), (m.dir + "yx.core").c_str()));
    pty_session s;
    ASSERT_TRUE(s.start(m));
    s.until("\r\nB!");
    EXPECT_EQ("d-\r\nB!", s.cmd("d\r"));
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit());
    EXPECT_EQ("keep", file_text(victim));
}

TEST_F(SystemDebugger, EndOfInputLeavesTheDebuggerWithoutAFault) {
    pty_session s;
    ASSERT_TRUE(s.start(m));
    ASSERT_NE(std::string::npos, s.until("\r\nB!").find("<BRK>"));
    close(s.master);   // the terminal hangs up: the line reads as "q" and the answer as end of input
    s.master = -1;
    const int rc = s.wait_exit();
    EXPECT_NE(-1, rc) << "the debugger did not end";
    EXPECT_NE(128 + SIGSEGV, rc);
    EXPECT_NE(128 + SIGABRT, rc);
}

// Whether process pid has ended (gone, or a zombie its parent has not collected yet).
bool ended(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST_F(SystemDebugger, KillAndWaitEndsTheProcessOfAnotherLine) {
    client victim;
    ASSERT_EQ(kOk, victim.start(m)) << victim.log();
    const pid_t slave = victim.slave();
    ASSERT_GT(slave, 0);
    // WHO answers the line (the PIB number) first.
    const q4test::reply who = victim.req("15 0 \"WHO\"");
    std::string line;
    for (const std::string& l : who.lines)
        if (l.rfind("  | ", 0) == 0 && line.empty()) line = l.substr(4, l.find(' ', 4) - 4);
    ASSERT_FALSE(line.empty()) << victim.log();

    pty_session s;
    ASSERT_TRUE(s.start(m));
    ASSERT_NE(std::string::npos, s.until("\r\nB!").find("<BRK>"));
    // "kw" asks the signaler to end it, then waits (a dot a second) until its PIB is free, and
    // kills it after ten seconds. The slave, idle between requests, logs off at once: its PIB is
    // free within a second or two, and it ends by itself.
    const std::string out = s.cmd("kw" + line + "\r");
    EXPECT_TRUE(std::regex_match(out, std::regex("kw[0-9]+[\r\n]+\\.{0,2}[\r\n]+B!"))) << lines(out);
    for (int i = 0; i < 50 && !ended(slave); ++i) usleep(100000);
    EXPECT_TRUE(ended(slave));
    // A PIB number beyond the table, and none at all.
    EXPECT_EQ("kw99999 CMD?\r\nB!", s.cmd("kw99999\r"));
    EXPECT_EQ("kw CMD?\r\nB!", s.cmd("kw\r"));
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit());
    victim.finish();
    EXPECT_NE(std::string::npos, victim.log().find("slave exit 0")) << victim.log();
}

// The machine's database pause state (MCB), -1 when its segment cannot be seen.
int pause_state(const booted_machine& m) {
    const int id = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    void* g = id >= 0 ? shmat(id, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    if (g == reinterpret_cast<void*>(-1)) return -1;
    const int st = static_cast<const MCB*>(g)->pause_state;
    shmdt(g);
    return st;
}

// Whether the disk file holds text anywhere.
bool on_disk(const booted_machine& m, const std::string& text) {
    return file_text(m.dir + "disk0.dsk").find(text) != std::string::npos;
}

TEST_F(SystemDebugger, PauseKeepsWritesInThePoolAndResumeLetsThemReachTheDisk) {
    pty_session s;
    ASSERT_TRUE(s.start(m));
    ASSERT_NE(std::string::npos, s.until("\r\nB!").find("<BRK>"));
    s.cmd("Dp\r");
    for (int i = 0; i < 200 && pause_state(m) == 0; ++i) usleep(50000);
    ASSERT_NE(0, pause_state(m));
    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    const std::string text = "written while the database was paused";
    ASSERT_EQ(kOk, c.write_item(f, "paused", text));
    c.finish();
    // Paused: the flushers write nothing, however often they are asked.
    usleep(1500000);
    EXPECT_FALSE(on_disk(m, text));
    s.cmd("Dr\r");
    bool reached = false;
    for (int i = 0; i < 200 && !(reached = on_disk(m, text)); ++i) usleep(50000);
    EXPECT_TRUE(reached) << "the write reached the disk within ten seconds of the resume";
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit());
}

TEST(SystemDebuggerOff, AMachineWithoutTheSettingRefusesTheEntryAndLogsIt) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    std::ofstream(m.dir + "yx.log");
    ASSERT_TRUE(m.start());
    std::vector<std::string> argv = {q4test::tool_path("q4debug"), "enter"};
    for (const auto& a : m.logon_args()) argv.push_back(a);
    std::string out;
    EXPECT_EQ(1, m.run(argv, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("does not allow the debugger")) << out;
    EXPECT_EQ(std::string::npos, out.find("B!")) << out;
    EXPECT_EQ(0, m.run({q4test::tool_path("q4debug"), "log", m.dir + "yx.log"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("code=41 name=debugger-refused")) << out;
    EXPECT_TRUE(m.stop());
}

// What q4debug prints of a log holding a process-control record and a PCB-store record: each
// under its own code and name, so that neither is read as the other.
TEST(ErrorLogReader, TellsAStuckProcessFromAMovedPcb) {
    char dir[] = "/tmp/q4errlog.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/yx.log";
    {
        std::ofstream f(path, std::ios::binary);
        auto put = [&f](int code, const std::vector<uint8_t>& data) {
            errlog_head h{};
            h.code = uint16_t(code);
            h.line = 1;
            h.length = uint16_t(data.size());
            f.write(reinterpret_cast<const char*>(&h), sizeof h);
            f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
            const uint32_t size = uint32_t(sizeof h + data.size());
            f.write(reinterpret_cast<const char*>(&size), 4);
        };
        put(q4::kLogProcessStuck, {1, 0, 2, 0});
        put(q4::kLogPcbMoved, {0, 0, 10, 0});
    }
    std::string out;
    FILE* p = popen((q4test::tool_path("q4debug") + " log " + path).c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(0, pclose(p));
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_NE(std::string::npos, out.find("code=4 name=process-stuck")) << out;
    EXPECT_NE(std::string::npos, out.find("code=28 name=pcb-moved")) << out;
}

}  // namespace

// The machine's global segment attached read-write for the test's own stores; null when unseen.
MCB* global_segment(const booted_machine& m) {
    const int id = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    void* g = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
    return g == reinterpret_cast<void*>(-1) ? nullptr : static_cast<MCB*>(g);
}

// The switch a lock view shows first: "G+", "G-", or "" when it shows none.
std::string switch_shown(const std::string& out) {
    const size_t at = out.find('G');
    return at != std::string::npos && at + 1 < out.size() ? out.substr(at, 2) : "";
}

// "gl" and "i" say "G+" while the latch of their lock table is held and "G-" while it is free;
// "gl-" frees a stuck group-lock latch (after "sure?") and says "G-"; an answer other than "y"
// leaves it held.
TEST_F(SystemDebugger, LockViewsShowTheirLatchAndGlResetFreesAStuckOne) {
    MCB* g = global_segment(m);
    ASSERT_NE(nullptr, g);
    pty_session s;
    ASSERT_TRUE(s.start(m));
    ASSERT_NE(std::string::npos, s.until("\r\nB!").find("<BRK>"));
    EXPECT_EQ("G-", switch_shown(s.cmd("gl\r")));
    EXPECT_EQ("G-", switch_shown(s.cmd("i\r")));

    __atomic_store_n(&g->gl_free_latch, uint16_t(3), __ATOMIC_SEQ_CST);   // held by line 2
    EXPECT_EQ("G+", switch_shown(s.cmd("gl\r")));
    s.type("gl-\r");
    s.until("sure?");
    EXPECT_EQ("", switch_shown(s.cmd("n")));
    EXPECT_EQ(3, __atomic_load_n(&g->gl_free_latch, __ATOMIC_SEQ_CST)) << "answered no: nothing changes";
    s.type("gl-\r");
    s.until("sure?");
    const std::string reset = s.cmd("y");
    EXPECT_EQ("G-", switch_shown(reset)) << lines(reset);
    EXPECT_EQ(0, __atomic_load_n(&g->gl_free_latch, __ATOMIC_SEQ_CST));

    __atomic_store_n(&g->il_latch, uint16_t(3), __ATOMIC_SEQ_CST);
    EXPECT_EQ("G+", switch_shown(s.cmd("i\r")));
    __atomic_store_n(&g->il_latch, uint16_t(0), __ATOMIC_SEQ_CST);
    // A request holds the latch of its group's stripe of the table: "i" shows each held one, and
    // which line holds it.
    __atomic_store_n(&g->il_stripe_latch[5 * 16], uint32_t(3), __ATOMIC_SEQ_CST);
    const std::string stripe = s.cmd("i\r");
    EXPECT_EQ("G+", switch_shown(stripe)) << lines(stripe);
    EXPECT_NE(std::string::npos, stripe.find("STR.05 PIB.0002")) << lines(stripe);
    __atomic_store_n(&g->il_stripe_latch[5 * 16], uint32_t(0), __ATOMIC_SEQ_CST);
    EXPECT_EQ("G-", switch_shown(s.cmd("i\r")));
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit());
    shmdt(g);
}

// The configuration's "shell" is the shell of the debugger's "!" command: a recording shell named
// there sees the command; the boot claims no instruction test it did not make.
TEST(SystemDebuggerShell, TheConfiguredShellRunsTheShellCommand) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    const std::string sh = m.dir + "recording-shell", seen = m.dir + "shell.seen";
    std::ofstream(sh) << "#!/bin/sh\necho \"$@\" >> " << seen << "\nexec /bin/sh \"$@\"\n";
    chmod(sh.c_str(), 0755);
    std::ofstream(m.config, std::ios::app) << "debugger on\nshell " << sh << "\n";
    std::string boot;
    ASSERT_EQ(0, m.run({booted_machine::machine_path(), "start", m.dir, "--wait", "60"}, &boot)) << boot;
    m.running = true;
    EXPECT_EQ(std::string::npos, boot.find("diagnostics")) << boot;
    pty_session s;
    ASSERT_TRUE(s.start(m));
    ASSERT_NE(std::string::npos, s.until("\r\nB!").find("<BRK>"));
    const std::string out = s.cmd("!echo from-the-debugger\r");
    EXPECT_NE(std::string::npos, out.find("from-the-debugger")) << lines(out);
    EXPECT_EQ("-c echo from-the-debugger\n", file_text(seen));
    s.type("g\r");
    EXPECT_EQ(0, s.wait_exit());
    EXPECT_TRUE(m.stop());
}
