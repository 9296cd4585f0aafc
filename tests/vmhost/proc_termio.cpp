// The terminal step: a process without a terminal never changes terminal modes, and a client API
// process (kind 4) keeps its descriptors as they are.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "common/machine/test_machine.h"
#include "q4/mpcb.h"
#include "vmhost/vmhost.h"
#include "vmhost/host.h"

extern "C" int resetdev, termflg;
extern "C" void _P_set_teskterm(int fd, const char* stty);

namespace {

// Runs fn in a child with standard input and output on plain files; its exit code.
int in_child_without_terminal(int (*fn)()) {
    const pid_t c = fork();
    if (c == 0) {
        const int in = open("/dev/null", O_RDONLY);
        char name[] = "/tmp/q4termio.XXXXXX";
        const int out = mkstemp(name);
        unlink(name);
        dup2(in, 0);
        dup2(out, 1);
        _exit(fn());
    }
    int st = 0;
    waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

}  // namespace

TEST(Termio, AClientApiProcessLeavesTheTerminalAndItsDescriptors) {
    EXPECT_EQ(0, in_child_without_terminal([]() {
        isphant = 4;
        ttynm[0] = 0;
        const int before = fcntl(1, F_GETFL);
        char stty[1] = "";
        tesk_init_termio(stty);
        if (pinfo.ftty_in != -1 || pinfo.ftty_out != -1) return 1;
        if (resetdev != 1 || termflg) return 2;
        return fcntl(1, F_GETFL) == before && fcntl(0, F_GETFD) >= 0 ? 0 : 3;
    }));
}

TEST(Termio, OutputToAFileWithoutATerminalNameChangesNoModes) {
    EXPECT_EQ(0, in_child_without_terminal([]() {
        isphant = 0;
        ttynm[0] = 0;
        pinfo.own_pib = 0;
        char stty[1] = "";
        tesk_init_termio(stty);
        if (pinfo.ftty_in != 0 || pinfo.ftty_out != 1) return 1;
        if (resetdev != -1 || termflg) return 2;
        _P_reset_term();
        _P_set_term();
        return termflg ? 3 : 0;
    }));
}

namespace {

unsigned char g_lang_seen[1696];
void record_lang(const unsigned char* file) { std::memcpy(g_lang_seen, file, sizeof g_lang_seen); }

// Writes a language file of n bytes (tables filled with a pattern) and returns its path.
std::string lang_file(size_t n, unsigned char fifth) {
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(i * 7 + 3);
    std::memcpy(b.data(), "LANG", n < 4 ? n : 4);
    if (n > 4) b[4] = fifth;
    char name[] = "/tmp/q4lang.XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(write(fd, b.data(), n), ssize_t(n));
    close(fd);
    return name;
}

int load_lang_in_child(const std::string& path) {
    const pid_t c = fork();
    if (c == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        static char name[256];
        snprintf(name, sizeof name, "%s", path.c_str());
        pinfo.langname = name;
        vm_up.lang_tables = record_lang;
        tesk_init_set_lang();
        const unsigned char* f = static_cast<const unsigned char*>(pinfo.langtbl);
        if (!f || std::memcmp(f, "LANG", 5) != 0) _exit(10);
        if (std::memcmp(gmpcb.xlate, f + 160, 256) || std::memcmp(gmpcb.xlate2, f + 416, 256) ||
            std::memcmp(gmpcb.xlate3, f + 672, 256))
            _exit(11);
        if (std::memcmp(g_lang_seen, f, sizeof g_lang_seen)) _exit(12);
        // The language word (file bytes 4-7) is kept with each 16-bit half's bytes exchanged.
        const uint32_t want = uint32_t(f[5]) | uint32_t(f[4]) << 8 | uint32_t(f[7]) << 16 | uint32_t(f[6]) << 24;
        uint32_t kept;
        std::memcpy(&kept, reinterpret_cast<const uint8_t*>(&gmpcb) + 2, sizeof kept);
        _exit(kept == want && want != 0 ? 0 : 13);
    }
    int st = 0;
    waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

}  // namespace

// A language file fills the monitor's three tables and reaches the run time's hook; a short one, or
// one whose fifth byte is not zero, ends the process with status 1.
TEST(Termio, TheLanguageFileFillsTheTables) {
    struct { size_t n; unsigned char fifth; int status; } cases[] = {{1696, 0, 0}, {1695, 0, 1}, {1696, 'X', 1}, {3, 0, 1}};
    for (auto& c : cases) {
        const std::string path = lang_file(c.n, c.fifth);
        EXPECT_EQ(load_lang_in_child(path), c.status) << c.n << " " << int(c.fifth);
        unlink(path.c_str());
    }
    EXPECT_EQ(load_lang_in_child("/nonexistent/q4-no-language"), 1);
}

namespace {

// Runs fn in a child whose controlling terminal (descriptors 0 to 2) is a new pty, as a line
// process of a terminal user; its exit code.
int on_a_pty(int (*fn)()) {
    int master = -1;
    const pid_t c = forkpty(&master, nullptr, nullptr, nullptr);
    if (c == 0) {
        isphant = 0;
        pinfo.own_pib = 1;
        _exit(fn());
    }
    char buf[512];
    int st = 0;
    for (;;) {   // the pty is drained so that the child never blocks writing to it
        if (waitpid(c, &st, WNOHANG) == c) break;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && read(master, buf, sizeof buf) <= 0) { waitpid(c, &st, 0); break; }
    }
    close(master);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

char g_out[64];

}  // namespace

// "clocal off" in the configuration (clocal 0, and the configuration's clocal flag that any clocal
// line sets) clears CLOCAL in the machine's mode, so the line sees its carrier go; the default
// (clocal 30) sets it; an stty string that names clocal leaves it as the stty command made it.
TEST(Termio, ClocalOffClearsTheLocalModeOfTheLine) {
    struct { int clocal; const char* stty; bool before, after; } cases[] = {
        {0, "", true, false}, {30, "", false, true}, {0, "true clocal", true, true},
    };
    for (auto& k : cases) {
        static int clocal;
        static const char* stty;
        static bool before, after;
        clocal = k.clocal, stty = k.stty, before = k.before, after = k.after;
        EXPECT_EQ(0, on_a_pty([]() {
            termios t;
            tcgetattr(1, &t);
            t.c_cflag = before ? (t.c_cflag | CLOCAL) : (t.c_cflag & ~tcflag_t(CLOCAL));
            tcsetattr(1, TCSANOW, &t);
            pinfo.clocal = clocal;
            clocal_flag_global = 1;
            _P_set_teskterm(1, stty);
            tcgetattr(1, &t);
            return bool(t.c_cflag & CLOCAL) == after ? 0 : 1;
        })) << k.clocal << " '" << k.stty << "'";
    }
}

// The stty string of the start-up runs with the terminal as its input, whatever descriptor 0 is.
TEST(Termio, TheSttyStringRunsOnTheTerminal) {
    char dir[] = "/tmp/q4stty.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    snprintf(g_out, sizeof g_out, "%s/tty", dir);
    EXPECT_EQ(0, on_a_pty([]() {
        char want[64];
        snprintf(want, sizeof want, "%s", ttyname(1));
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        ttynm[0] = 0;
        static char stty[128];
        snprintf(stty, sizeof stty, "tty > %s", g_out);
        tesk_init_termio(stty);
        FILE* f = fopen(g_out, "r");
        char got[64] = {};
        if (!f || !fgets(got, sizeof got, f)) return 2;
        fclose(f);
        got[strcspn(got, "\n")] = 0;
        return strcmp(got, want) == 0 ? 0 : 1;
    }));
    unlink(g_out);
    rmdir(dir);
}
