// KLSubCall: the client calls a cataloged BASIC subroutine with string arguments and gets their
// values after the call.
//
// Request: argument 1 the argument count n (0..CP_CALL_MAX_ARGS), argument 2 the subroutine's name,
// arguments 3 .. 2 + n its arguments. Answer: the return code and, when it is 0, the n arguments'
// values after the call. A count outside 0..CP_CALL_MAX_ARGS or more arguments announced than the
// request carries (the request loop's check of the signature, "is*"), or a count other than the
// module's own, is refused with CP_ERR_ARG_COUNT (the run-time error of a bad argument count) and
// nothing is called; a subroutine that cannot be loaded (no such program, a main program)
// gives API_E_SUBCALL. One that ran and ended before its RETURN is told apart: a fatal run-time error
// n answers -n (the client's codes pass run-time error numbers through negative), ABORT
// API_E_SUB_ABORTED, STOP or END API_E_SUB_STOPPED, a fault (a memory fault: the fatal report's
// wrap-up) API_E_SUB_FAULT; no argument values come back then. The standard
// descriptors that cannot be redirected give API_E_REDIRECT.
// While the subroutine runs, its terminal output goes to /dev/null (at debug level 10 and above to
// the debug log: the slave's open log, whoever started the slave, and the machine's terminal output
// turned to it) and its terminal input is what the client writes after the request, as for a
// command; input it leaves unread is dropped, and list 0 after it is the subroutine's. The slave's
// own standard descriptors are always put back. A fatal error inside the subroutine ends the session; the
// client is answered API_E_SUBCALL before the process goes.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "api/api.h"
#include "api/pipe.h"
#include "api/handlers.h"
#include "runtime/cp.h"

namespace {

constexpr int DEBUG_LOG_OUTPUT_LEVEL = 10;

struct saved_std {
    int fd[3];
};

// Points 0, 1 and 2 at the call's sink; false when any step fails (what was saved is kept). The
// debug log is the slave's open one, never opened again by its path: the slave may have left the
// user that made it (a slave started by root runs as the machine's host user after the log-on).
bool redirect(saved_std* s) {
    const int log = debugLevel >= DEBUG_LOG_OUTPUT_LEVEL ? api_debug_fd() : -1;
    for (int k = 0; k < 3; ++k) s->fd[k] = dup(k);
    // The log's descriptor may be one of 0..2 (a slave started with them closed): kept apart first.
    const int sink = log >= 0 ? fcntl(log, F_DUPFD_CLOEXEC, 3) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) return false;
    bool ok = true;
    for (int k = 0; k < 3; ++k) ok = ok && dup2(sink, k) == k;
    close(sink);
    return ok;
}

void restore(saved_std* s) {
    fflush(stdout);
    fflush(stderr);
    for (int k = 2; k >= 0; --k) {
        if (s->fd[k] < 0) continue;
        dup2(s->fd[k], k);
        close(s->fd[k]);
    }
}

// A run-time string of a string argument, cut at its first NUL; null without memory.
CPSTR arg_runtime_string(klstring k) {
    char* c = nullptr;
    if (api_str_copy(k, &c) != 0 || !c) return nullptr;
    CPSTR s = _CP_mkstr(c);
    free(c);
    return s;
}

int call_status() {
    int end = 0;
    if (_CP_errno != CP_ERR_NOT_LOADED) return _CP_errno;
    if (!_CP_call_ended(&end)) return API_E_SUBCALL;
    if (end > 0) return -end;
    if (end == CP_CALL_FAULT) return API_E_SUB_FAULT;
    return end == CP_CALL_ABORTED ? API_E_SUB_ABORTED : API_E_SUB_STOPPED;
}

// A fatal error in the subroutine (an ABORT, an OPEN without ELSE) ends the session through the
// log-off, which leaves the process by exit(): the client still gets an answer to its request.
bool g_calling = false;
void answer_at_exit() {
    if (!g_calling) return;
    g_calling = false;
    api_send_status(API_E_SUBCALL);
}

}  // namespace

void (*api_sub_output_to_stdout)(int on) = nullptr;

namespace {

// Calls the subroutine (a count other than the module's own is refused before the call); the code
// of the answer.
int call(CPSTR name, int n, CPSTR** refs) {
    static bool registered = false;
    if (!registered) registered = atexit(answer_at_exit) == 0;
    int handle = -1, rc = 0;
    g_calling = true;
    if (_CP_callv(&handle, name, n, refs) != 0) rc = call_status();
    g_calling = false;
    if (handle >= 0) _CP_free_fd(&handle);
    return rc;
}

// The answer: the return code, then (when it is 0) each value up to its first NUL.
void answer(int rc, int n, CPSTR* values) {
    qzrpcdata d[1 + CP_CALL_MAX_ARGS];
    api_set_int(&d[0], rc);
    int count = 1;
    for (int k = 0; rc == 0 && k < n; ++k, ++count) {
        CPSTR v = values[k];
        if (v->l > 0 && !(v->f & sd::STATIC)) v->s[v->l] = 0;
        api_set_str(&d[count], v->l > 0 ? v->s : "");
    }
    api_send_reply(count, d);
}

}  // namespace

extern "C" void KLSubCall(const api_req::KLSubCall& r) {
    // The request loop refused a count outside 0..CP_CALL_MAX_ARGS or beyond the request's arguments.
    const int n = r.n;
    CPSTR name = arg_runtime_string(r.name);
    CPSTR values[CP_CALL_MAX_ARGS] = {};
    CPSTR* refs[CP_CALL_MAX_ARGS] = {};
    int rc = name ? 0 : API_E_NOMEM;
    for (int k = 0; rc == 0 && k < n; ++k) {
        values[k] = arg_runtime_string(r.arg[k]);
        refs[k] = &values[k];
        if (!values[k]) rc = API_E_NOMEM;
    }
    // The name is a counted string: printed by its length, never up to a NUL that may not follow it.
    if (rc == 0 && debugLevel > 0) DebugPrint("KLSubCall InSubName.text=%.*s, numarg=%d.\n", int(name->l), name->s, n);
    if (rc == 0) {
        saved_std s;
        if (!redirect(&s)) {
            rc = API_E_REDIRECT;
        } else {
            // A handle per request, given back after it (the module stays loaded on the level). The
            // subroutine's INPUT reads what the client writes after its request, as a command's does;
            // what it leaves unread is no request, and its SELECT replaces list 0 as a command's does.
            if (api_command_input) api_command_input(1);
            const bool to_log = debugLevel >= DEBUG_LOG_OUTPUT_LEVEL && api_sub_output_to_stdout;
            if (to_log) api_sub_output_to_stdout(1);
            rc = call(name, n, refs);
            if (to_log) api_sub_output_to_stdout(0);
            if (api_command_input) api_command_input(0);
            api_pipe_discard_input(pipe_fd[0]);
            api_list0_command_ran();
        }
        restore(&s);
    }
    answer(rc, n, values);
    for (int k = 0; k < n; ++k)
        if (values[k]) _CP_str_free(values[k]);
    if (name) _CP_str_free(name);
}
