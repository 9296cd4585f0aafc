// The process's argument area: the argv strings and, where they follow without a gap, the
// environment strings. What ps shows of a process is read from this area, so the web-services
// manager and the processes it starts name themselves by writing their names into it.
//
// Contract: wsArgsRecord runs once, first in main, before anything keeps a pointer into argv or
// the environment. It moves every string that lies in the area to the heap and points argv,
// environ and the C library's program names at the copies, so rewriting the area changes what
// the process shows and nothing that the process reads. wsArgsShow writes only inside the area
// and leaves its last byte NUL; a title longer than the area is cut.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridges/ws/ws.h"

WsArgArea g_wsArgs = {nullptr, 0, 0};

namespace {

// The copy of the environment lives as long as the process. It is held here as well as in environ:
// the C library's clean-up at exit (which a leak checker runs) clears environ, and the copy must not
// then look lost.
char** volatile g_env_copy = nullptr;   // volatile: a store nothing reads is kept

char* copy_string(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

// The strings of list (count n, or up to a null entry when n < 0) that run on from at without a
// gap; at is moved past the last of them. Returns how many.
int contiguous(char* const* list, int n, char** at) {
    int k = 0;
    for (; (n < 0 || k < n) && list[k] && list[k] == *at; k++) *at += std::strlen(list[k]) + 1;
    return k;
}

// Copies of the first n strings of list in a fresh array of size entries (the rest copied as
// pointers, the end null); null when memory runs out, with nothing left allocated.
char** moved(char* const* list, int n, int size) {
    char** out = static_cast<char**>(std::calloc(static_cast<size_t>(size) + 1, sizeof(char*)));
    for (int i = 0; out && i < size; i++) {
        out[i] = i < n ? copy_string(list[i]) : list[i];
        if (out[i]) continue;
        for (int j = 0; j < i; j++) std::free(out[j]);
        std::free(out);
        out = nullptr;
    }
    return out;
}

void point_program_names(const char* old0, char* new0) {
    size_t n = std::strlen(new0);
    if (program_invocation_name >= old0 && program_invocation_name <= old0 + n)
        program_invocation_name = new0 + (program_invocation_name - old0);
    if (program_invocation_short_name >= old0 && program_invocation_short_name <= old0 + n)
        program_invocation_short_name = new0 + (program_invocation_short_name - old0);
}

}  // namespace

extern "C" {

void wsArgsRecord(int argc, char** argv) {
    if (g_wsArgs.start || argc < 1 || !argv || !argv[0]) return;
    char* start = argv[0];
    char* end = start;
    int nargs = contiguous(argv, argc, &end);
    char* args_end = end;
    int nenv = 0, env_size = 0;
    if (nargs == argc && environ) {
        nenv = contiguous(environ, -1, &end);
        while (environ[env_size]) env_size++;
    }
    char** args = moved(argv, nargs, nargs);
    char** env = nenv > 0 && args ? moved(environ, nenv, env_size) : nullptr;
    if (!args || (nenv > 0 && !env)) {
        // Without the copies the area cannot be written safely: the process keeps its names.
        if (args)
            for (int i = 0; i < nargs; i++) std::free(args[i]);
        std::free(args);
        return;
    }
    point_program_names(start, args[0]);
    for (int i = 0; i < nargs; i++) argv[i] = args[i];
    std::free(args);
    // The old array is left alone: it is the one the process started with, or the C library's.
    if (env) {
        environ = env;
        g_env_copy = env;
    }
    g_wsArgs = WsArgArea{start, static_cast<int32_t>(args_end - start), static_cast<int32_t>(end - start)};
}

void wsArgsShow(const char* const* names, int n) {
    WsArgArea a = g_wsArgs;
    if (!a.start || a.length < 1) return;
    size_t need = 0;
    for (int i = 0; i < n; i++) need += std::strlen(names[i]) + 1;
    // Names that fit in the argv strings stay apart, one argument each. A title that runs on into
    // the environment strings is shown by the kernel only up to its first NUL, so there the names
    // are one string, separated by blanks.
    bool apart = need <= static_cast<size_t>(a.args);
    size_t room = static_cast<size_t>(a.length) - 1;   // the last byte stays NUL
    std::memset(a.start, 0, static_cast<size_t>(a.length));
    size_t at = 0;
    for (int i = 0; i < n && at < room; i++) {
        if (i > 0 && !apart) a.start[at++] = ' ';
        size_t k = std::strlen(names[i]);
        if (k > room - at) k = room - at;
        std::memcpy(a.start + at, names[i], k);
        at += k + (apart ? 1 : 0);
    }
}

}  // extern "C"
