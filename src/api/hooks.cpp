// Hooks of the host-program interface around the client log-on. What the machine's start-up prints
// while a client logs on (a configuration it refuses, a machine that is not running) is caught in
// a memory file rather than written to whatever the slave's standard output is, and handed back to
// the slave, which sends it to the client with a refusal. Only one log-on runs at a time.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "api/api.h"
#include "runtime/cp.h"

namespace {
int g_saved_stdout = -1, g_capture = -1;
char g_captured[API_SERVERMSG_SIZE];
}  // namespace

extern "C" {
void _CP_ProcessAttach(void) {}
void _CP_ProcessDetach(void) {}

void _CP_RedirectStdout(void) {
    if (g_capture >= 0) return;
    std::fflush(stdout);
    g_capture = memfd_create("q4-logon-output", MFD_CLOEXEC);
    g_saved_stdout = g_capture >= 0 ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
    if (g_saved_stdout < 0 || dup2(g_capture, STDOUT_FILENO) < 0) {
        if (g_saved_stdout >= 0) close(g_saved_stdout);
        if (g_capture >= 0) close(g_capture);
        g_saved_stdout = g_capture = -1;
    }
}

// What was printed since the redirect (NUL-terminated, cut to the server message's size), or null
// when nothing was caught.
char* _CP_RestoreStdout(void) {
    if (g_capture < 0) return nullptr;
    std::fflush(stdout);
    dup2(g_saved_stdout, STDOUT_FILENO);
    close(g_saved_stdout);
    ssize_t n = pread(g_capture, g_captured, sizeof g_captured - 1, 0);
    close(g_capture);
    g_saved_stdout = g_capture = -1;
    g_captured[n > 0 ? n : 0] = 0;
    return n > 0 ? g_captured : nullptr;
}
}
