// The terminal step: a process without a terminal never changes terminal modes, and a client API
// process (kind 4) keeps its descriptors as they are.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "vmhost/host.h"

extern "C" int resetdev, termflg;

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
