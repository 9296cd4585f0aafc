#include "fakes/cp.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/cp.h"

namespace {
sdata_const_t<1> str_n = {0, 0, 0, 0, sd::STATIC, {0, 0}};
std::vector<std::string> calls;
int live = 0;
bool scripted = false;
int logon_result = 0;
int logon_errno = 0;

void record(const std::string& line) {
    calls.push_back(line);
    if (const char* path = getenv("FAKE_CP_LOG")) {
        if (FILE* f = fopen(path, "a")) {
            fprintf(f, "%s\n", line.c_str());
            fclose(f);
        }
    }
}

std::string text(CPSTR s) {
    if (!s) return "(null)";
    return "\"" + std::string(s->s, (size_t)s->l) + "\"";
}

void logon_script(int* result, int* err) {
    if (scripted) {
        *result = logon_result;
        *err = logon_errno;
        return;
    }
    *result = 0;
    *err = 0;
    const char* v = getenv("FAKE_CP_LOGON");
    if (!v || strcmp(v, "ok") == 0) return;
    *result = -1;
    if (strncmp(v, "fail:", 5) == 0) *err = atoi(v + 5);
}
// Set by the subroutine "DIEATEND": the log-off then ends the process by a signal.
bool g_die_at_logoff = false;

}  // namespace

extern "C" {
int _CP_errno = 0;
CPSTR _CP_str_null = reinterpret_cast<sdata_t*>(&str_n);

CPSTR _CP_mkstr(const char* c) {
    size_t n = strlen(c);
    if (n == 0) return _CP_str_null;
    sdata_t* s = (sdata_t*)malloc(sizeof(sdata_t) + n + 1);
    s->l = (int32_t)n;
    s->b = (int32_t)n;
    s->r = 0;
    s->a = 0;
    s->f = sd::VAR;
    memcpy(s->s, c, n);
    s->s[n] = 0;
    live++;
    return s;
}

void _CP_str_free(CPSTR s) {
    if (!s || (s->f & sd::STATIC)) return;
    live--;
    free(s);
}

int _CP_logon(CPSTR machine, CPSTR user, CPSTR password, CPSTR account, CPSTR account_password,
              int line, int flags) {
    record("_CP_logon machine=" + text(machine) + " user=" + text(user) + " password=" + text(password) +
           " account=" + text(account) + " account_password=" + text(account_password) +
           (account_password == _CP_str_null ? "(null string)" : "") + " line=" + std::to_string(line) +
           " flags=" + std::to_string(flags));
    int r, e;
    logon_script(&r, &e);
    if (r < 0 && e != 0) _CP_errno = e;
    return r;
}

void _CP_logoff(void) {
    record("_CP_logoff live_strings=" + std::to_string(live));
    if (g_die_at_logoff) kill(getpid(), SIGKILL);
}

// A subroutine call: "MISSING" cannot be loaded; "DIEATEND" runs as any other and makes the log-off
// end the process by SIGKILL (a slave that dies after answering every request); any other subroutine
// appends "!" to each argument.
int _CP_callv(int* handle, CPSTR name, int count, CPSTR* const* args) {
    record("_CP_callv name=" + text(name) + " count=" + std::to_string(count));
    if (name && name->l == 7 && memcmp(name->s, "MISSING", 7) == 0) {
        _CP_errno = -35;
        return -1;
    }
    if (name && name->l == 8 && memcmp(name->s, "DIEATEND", 8) == 0) g_die_at_logoff = true;
    *handle = 1;
    for (int k = 0; k < count; ++k) {
        std::string t = std::string((*args[k])->s, (size_t)(*args[k])->l) + "!";
        _CP_str_free(*args[k]);
        *args[k] = _CP_mkstr(t.c_str());
    }
    return 0;
}

// No subroutine of the fake runs and ends early: a failed call never ran it.
int _CP_call_ended(int* code) {
    if (code) *code = 0;
    return 0;
}

int _CP_free_fd(int* handle) {
    record("_CP_free_fd " + std::to_string(*handle));
    *handle = -1;
    return 0;
}
// A command writes "out <command>" to standard output and captures "captured <command>"; the
// command FAIL fails with _CP_errno -7, and the command EMPTY captures nothing.
int _CP_execute(int kind, CPSTR command, CPSTR* capturing, CPSTR* returning) {
    record("_CP_execute kind=" + std::to_string(kind) + " command=" + text(command));
    const std::string c(command->s, (size_t)command->l);
    if (c == "FAIL") {
        _CP_errno = -7;
        return -1;
    }
    printf("out %s\n", c.c_str());
    fflush(stdout);
    if (capturing && c != "EMPTY") *capturing = _CP_mkstr(("captured " + c).c_str());
    if (returning) *returning = _CP_str_null;
    return 0;
}

int _CP_unix_env(void) { return 0; }
}

void fake_cp_reset() {
    calls.clear();
    scripted = false;
    logon_result = 0;
    logon_errno = 0;
    _CP_errno = 0;
}

void fake_cp_script_logon(int result, int err) {
    scripted = true;
    logon_result = result;
    logon_errno = err;
}

const std::vector<std::string>& fake_cp_calls() { return calls; }

int fake_cp_live_strings() { return live; }
