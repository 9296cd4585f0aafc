// The slave's life: start-up, handshake, log-on, request loop, end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "api/api.h"
#include "api/pipe.h"
#include "runtime/cp.h"
#include "runtime/logon.h"

extern "C" {
int comms_version = 0;
int cs_version = 0;
int q4_logged_on = 0;
char U_servermsg[API_SERVERMSG_SIZE];
int server_pid = 0;
}

int (*api_end_asked)(void) = nullptr;

namespace {

// Reads and throws away n bytes of a block that is refused. 0, or -1 when the pipe ended.
int drain(int fd, int n) {
    char buf[65536];
    while (n > 0) {
        int r = api_pipe_read(fd, buf, n < (int)sizeof buf ? n : (int)sizeof buf);
        if (r <= 0) return -1;
        n -= r;
    }
    return 0;
}

// The account text for the debug log: the account password (after the second colon) masked.
void masked_account(const char* text, char* out, size_t n) {
    const char* c1 = strchr(text, ':');
    const char* c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
    if (!c2 || !c2[1]) {
        snprintf(out, n, "%s", text);
        return;
    }
    snprintf(out, n, "%.*s:****", (int)(c2 - text), text);
}

// Copies at most 255 bytes of [b, e) into a 256-byte buffer.
void copy_part(char* dst, const char* b, const char* e) {
    size_t n = (size_t)(e - b);
    if (n > API_ACCOUNT_PART_SIZE - 1) n = API_ACCOUNT_PART_SIZE - 1;
    memcpy(dst, b, n);
    dst[n] = 0;
}

int end_slave() {
    sigquit();
    return 0;
}

// Whether fd is an open descriptor whose access mode allows `mode` (O_RDONLY or O_WRONLY).
bool descriptor_usable(int fd, int mode) {
    const int fl = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    return (fl & O_ACCMODE) == O_RDWR || (fl & O_ACCMODE) == mode;
}

// The slave has no terminal whose line a hang-up could take away: once logged on, it takes one as
// the request to end that SIGTERM is, whatever it runs at the moment.
void hang_up_ends(int) { raise(SIGTERM); }

// The log-on time-out: how long a client has, from the slave's start, to send its log-on whole (a
// client that sends nothing, or a block that stops short, is answered and the slave ends then).
// Q4_LOGON_TIMEOUT sets it in seconds (decimals allowed).
constexpr double kLogonTimeoutDefault = 30.0, kLogonTimeoutMax = 3600.0;
double g_logon_timeout = kLogonTimeoutDefault;
struct timespec g_logon_deadline;
bool g_logon_timed_out = false;

void start_logon_clock() {
    const char* v = getenv("Q4_LOGON_TIMEOUT");
    char* end = nullptr;
    const double t = v && *v ? strtod(v, &end) : 0;
    if (v && *v && end && !*end && t > 0 && t <= kLogonTimeoutMax) g_logon_timeout = t;
    clock_gettime(CLOCK_MONOTONIC, &g_logon_deadline);
    const long long ns = (long long)(g_logon_timeout * 1e9);
    g_logon_deadline.tv_sec += time_t(ns / 1000000000LL);
    g_logon_deadline.tv_nsec += long(ns % 1000000000LL);
    if (g_logon_deadline.tv_nsec >= 1000000000L) g_logon_deadline.tv_sec++, g_logon_deadline.tv_nsec -= 1000000000L;
}

int logon_ms_left() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = (long long)(g_logon_deadline.tv_sec - now.tv_sec) * 1000 +
                         (g_logon_deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : ms > 0x7fffffff ? 0x7fffffff : int(ms);
}

// A read of the handshake or the log-on block that keeps to the log-on time-out: n, or the count
// read when the input ended, failed or the time ran out first (g_logon_timed_out then set).
int logon_read(int fd, void* buf, int n) {
    int got = 0;
    while (got < n) {
        const int r = api_pipe_read_waiting(fd, (char*)buf + got, n - got, logon_ms_left(), api_end_asked);
        if (r == -1) g_logon_timed_out = true;
        if (r <= 0) break;
        got += r;
    }
    return got;
}

// A refused log-on's words: the cause (and what the start-up printed, which may quote the files the
// client named) for the parent's operator on standard error; for the client only the fixed text of
// the cause.
void refusal(int cause, const char* machine, const char* why, const char* said) {
    fprintf(stderr, "q4api_slave: log-on refused: %s\n", why ? why : api_logon_refusal(machine));
    if (said) {
        size_t n = strlen(said);
        while (n > 0 && (said[n - 1] == '\n' || said[n - 1] == '\r')) --n;
        if (n) fprintf(stderr, "q4api_slave: %s: %.*s\n", machine ? machine : "", (int)n, said);
    }
    snprintf(U_servermsg, sizeof U_servermsg, "%s", api_refusal_message(cause));
}

// The log-on's answer: the 4-byte code, and after a refusal the server message's length and text.
// Whether it went out whole and the log-on succeeded.
bool answer_logon(int32_t rc) {
    const int r = api_pipe_write_full(pipe_fd[1], &rc, 4);
    if (r == 4 && rc == 0) return true;
    if (debugLevel > 0) DebugPrint("q4api_slave: api_pipe_write 2 byte_count=%d,returncode=%d.\n", r, rc);
    int32_t ml = (int32_t)strlen(U_servermsg);
    if (r == 4 && ml > 0 && api_pipe_write_full(pipe_fd[1], &ml, 4) == 4) api_pipe_write_full(pipe_fd[1], U_servermsg, ml);
    return false;
}

// The handshake or the log-on block ended before it was whole (step names the read, r bytes of it
// came): a log-on that ran out of time is answered as refused; either way the slave ends.
int logon_cut_short(int step, int r) {
    if (debugLevel > 0) DebugPrint("q4api_slave: api_pipe_read %d byte_count=%d.\n", step, r);
    if (g_logon_timed_out) {
        char why[128];
        snprintf(why, sizeof why, "the log-on did not come whole within the log-on time-out (%g s)", g_logon_timeout);
        refusal(API_REFUSED_TIMED_OUT, nullptr, why, nullptr);
        answer_logon(API_E_LOGON);
    }
    return end_slave();
}

bool holds_nul(const klstring& s) { return s.text && s.len > 0 && memchr(s.text, 0, (size_t)s.len); }

// Once logged on, a hang-up ends the session as SIGTERM does, and SIGTERM ends the idle wait for a
// request whenever it comes.
void hang_up_ends_session() {
    struct sigaction hup = {};
    hup.sa_handler = hang_up_ends;
    hup.sa_flags = SA_RESTART;
    sigemptyset(&hup.sa_mask);
    sigaction(SIGHUP, &hup, nullptr);
    api_pipe_idle_read_ends_on_term();
}

// The request loop's steps. A request is read (its head, then its block), then dispatched to its
// handler, which writes its own reply; a request that reaches no handler is answered by the loop
// with a code of its own, and a failed read or reply ends the loop.
struct request {
    char* block;      // the argument records point into it: freed once the next request's head came
    int32_t size;     // of the block, in bytes
    int32_t count;    // of its arguments
};

// Where a request stands after a step: ready for its handler, answered (by its handler, or by the
// loop with `code`), or the end of the loop.
struct step {
    enum { ready, answer, done, end } is;
    int code;
};
constexpr step kReady = {step::ready, 0}, kDone = {step::done, 0}, kEnd = {step::end, 0};
step answer(int code) { return {step::answer, code}; }

// The loop ends: why (and how many bytes of the piece it was reading came), in the debug log.
step ends(const char* why, int bytes) {
    if (debugLevel > 0) DebugPrint("q4api_slave: %s, byte_count=%d.\n", why, bytes);
    return kEnd;
}

// The reason a request's block cannot be taken (its count or size out of bounds, no memory for it),
// or 0 with q.block allocated.
int refuse_block(request& q) {
    if (q.count < 0 || q.count > API_MAX_ARGS) return QZRPC_E_BADCOUNT;
    if (q.size > qzrpc_max_message_size) return QZRPC_E_BADLEN;
    if (!(q.block = (char*)calloc((size_t)q.size, 1))) return API_E_NOMEM;
    return 0;
}

// Reads the next request into q: its size and count, then its block. A block that cannot be taken
// is read past to its end and answered with the reason, so the pipe stays in step with the parent.
step read_request(request& q) {
    // Idle between requests: a request to end logs the process off here, as an end request does,
    // instead of at its next entry into the monitor. The size and the count come in the read that
    // ends the wait (the parent writes them together).
    int32_t head[2] = {0, 0};
    int r = api_pipe_read_idle(pipe_fd[0], head, sizeof head, api_end_asked);
    if (r < 0) {
        if (debugLevel > 0) DebugPrint1("q4api_slave: asked to end while idle.\n");
        return kEnd;
    }
    if (r < (int)sizeof head) return ends("the request pipe ended in a request's size and count", r);
    free(q.block);
    q = {nullptr, head[0], head[1]};
    if (q.size < 1) return ends("a request announced no block", q.size);
    if (const int refused = refuse_block(q)) {
        if (drain(pipe_fd[0], q.size) < 0) return ends("the request pipe ended in a refused block", 0);
        if (debugLevel > 0)
            DebugPrint("q4api_slave: request refused, size=%d, count=%d, code=%d.\n", q.size, q.count, refused);
        return answer(refused);
    }
    r = api_pipe_read_full(pipe_fd[0], q.block, q.size);
    if (r < q.size) return ends("the request pipe ended in a request's block", r);
    return kReady;
}

// Unpacks the block and runs the handler its function code names, which replies. Nothing of a
// block the codec refuses, a code without a handler or arguments the code's signature refuses
// reaches a handler: the loop answers them.
step dispatch(const request& q) {
    if (const int rc = api_args_unpack(transport_type, q.block, q.size, q.count)) {
        if (debugLevel > 0) DebugPrint("q4api_slave: request block refused, code=%d.\n", rc);
        return answer(rc);
    }
    // Argument 0 is the function code: only an integer names a function.
    const int code = q.count > 0 && args_read[0].datatype == QZRPC_TYPE_INT ? args_read[0].arg.qz_int : -1;
    if (!api_function_served(code)) return answer(API_E_UNSUPPORTED);
    if (const int refused = api_arguments_refused(code, q.count)) return answer(refused);
    U_servermsg[0] = 0;
    if (debugLevel > 8) DebugPrint("q4api_slave: function code=%d.\n", code);
    APIFunctions[code]();
    return kDone;
}

// The loop's own answer: the reply of the single code, or the end when it cannot be written.
step reply_or_end(int code) {
    if (api_send_status(code) < 0) return ends("the reply could not be written", -1);
    return kDone;
}

}  // namespace

void api_serve_requests(void) {
    hang_up_ends_session();
    request q = {nullptr, 0, 0};
    for (step s = kDone; s.is != step::end;) {
        s = read_request(q);
        if (s.is == step::ready) s = dispatch(q);
        if (s.is == step::answer) s = reply_or_end(s.code);
    }
    // The records point into the last block: nothing of it outlives the loop.
    api_args_clear(0);
    num_args_read = 0;
    free(q.block);
}

void sigquit(void) {
    if (q4_logged_on) {
        q4_logged_on = 0;
        _CP_logoff();
    }
    _CP_ProcessDetach();
}

void api_unencrypt(char* password) {
    for (char* p = password; *p; p++) *p = (char)(*p ^ (comms_version & 0xff));
}

int get_account(klstring* account) {
    int rc = 0;
    comms_version = args_read[0].arg.qz_int;
    cs_version = args_read[1].arg.qz_int;
    account->len = 0;
    account->text = nullptr;
    if (comms_version < 2 || comms_version > 4)
        rc = API_E_COMMS_VERSION;
    else if (cs_version < 2 || cs_version > 6)
        rc = API_E_CLIENT_VERSION;
    else {
        klstring a = api_arg_str(4);
        rc = api_str_copy(a, &account->text);
        if (rc == 0) account->len = a.len;
    }
    if (debugLevel > 0) {
        DebugPrint("q4api_slave: logon_q4 returncode=%d\n", rc);
        DebugPrint("q4api_slave: logon_q4 account->len=%d\n", account->len);
        if (account->len > 0) {
            // The account password never goes into the log.
            char shown[3 * API_ACCOUNT_PART_SIZE + 8];
            masked_account(account->text, shown, sizeof shown);
            DebugPrint("q4api_slave: logon_q4 account->text=%s\n", shown);
        }
    }
    return rc;
}

int parse_q4account(const char* text, char** machine, char** account, char** account_password) {
    *machine = *account = *account_password = nullptr;
    char* m = (char*)calloc(API_ACCOUNT_PART_SIZE, 1);
    char* a = (char*)calloc(API_ACCOUNT_PART_SIZE, 1);
    char* p = (char*)calloc(API_ACCOUNT_PART_SIZE, 1);
    if (!m || !a || !p) {
        free(m);
        free(a);
        free(p);
        return API_E_NOMEM;
    }
    const char* end = text + strlen(text);
    const char* c1 = strchr(text, ':');
    if (!c1) {
        if (gethostname(m, API_ACCOUNT_PART_SIZE - 1) != 0) {
            free(m);
            free(a);
            free(p);
            return API_E_HOSTNAME;
        }
        m[API_ACCOUNT_PART_SIZE - 1] = 0;
        copy_part(a, text, end);
    } else {
        copy_part(m, text, c1);
        const char* c2 = strchr(c1 + 1, ':');
        if (!c2) {
            copy_part(a, c1 + 1, end);
        } else {
            copy_part(a, c1 + 1, c2);
            copy_part(p, c2 + 1, end);
        }
    }
    *machine = m;
    *account = a;
    *account_password = p;
    return 0;
}

int logon_q4(klstring* user, klstring* password) {
    klstring acct;
    int rc = get_account(&acct);
    if (rc != 0) return rc;
    char *machine, *account, *account_pw;
    rc = parse_q4account(acct.text, &machine, &account, &account_pw);
    free(acct.text);
    if (rc != 0) return rc;

    // A name or password the check would see cut at a NUL is no user's: refused as a wrong one.
    if (holds_nul(*user) || holds_nul(*password)) {
        refusal(API_REFUSED_BAD_USER, machine,
                "unknown user or wrong password (the user name or password holds a NUL byte)", nullptr);
        memset(account_pw, 0, API_ACCOUNT_PART_SIZE);
        free(machine);
        free(account);
        free(account_pw);
        return API_E_LOGON;
    }
    _CP_ProcessAttach();
    CPSTR s_user = _CP_mkstr(user->text ? user->text : "");
    CPSTR s_pw = _CP_mkstr(password->text ? password->text : "");
    CPSTR s_machine = _CP_mkstr(machine);
    CPSTR s_account = _CP_mkstr(account);
    CPSTR s_acctpw = account_pw[0] ? _CP_mkstr(account_pw) : _CP_str_null;
    if (!s_user || !s_pw || !s_machine || !s_account || !s_acctpw) {
        rc = API_E_NOMEM;
    } else {
        _CP_RedirectStdout();
        if (_CP_logon(s_machine, s_user, s_pw, s_account, s_acctpw, -1, LOGON_HOST_PROGRAM) < 0) rc = API_E_LOGON;
        const char* said = _CP_RestoreStdout();
        if (rc != 0) refusal(API_REFUSED_BY_MACHINE, machine, nullptr, said);
    }
    _CP_str_free(s_user);
    _CP_str_free(s_pw);
    _CP_str_free(s_machine);
    _CP_str_free(s_account);
    if (s_acctpw != _CP_str_null) _CP_str_free(s_acctpw);
    // The password buffers are wiped before they go back.
    memset(account_pw, 0, API_ACCOUNT_PART_SIZE);
    free(machine);
    free(account);
    free(account_pw);
    if (rc == 0) q4_logged_on = 1;
    return rc;
}

void api_standard_descriptors(void) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        // Every lower number is open, so the open takes this one.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) exit(1);
    }
}

int q4api_slave_main(int argc, char** argv) {
    // Start-up trace, relative to the working directory.
    if (FILE* f = api_log_append(API_TRACE_FILE)) {
        fprintf(f, "q4api_slave starting, argc = %d\n", argc);
        fclose(f);
    }
    if (argc < 3) return end_slave();

    isDebug();
    if (debugLevel > 0) DebugPrint1("q4api_slave: started.\n");
    pipe_fd[0] = atoi(argv[1]);
    pipe_fd[1] = atoi(argv[2]);
    // Descriptors that are not open (or not open the right way) could never carry the handshake: the
    // slave says so and ends, instead of waiting for a request that cannot come.
    for (int k = 0; k < 2; k++) {
        if (descriptor_usable(pipe_fd[k], k == 0 ? O_RDONLY : O_WRONLY)) continue;
        fprintf(stderr, "q4api_slave: the %s descriptor %s is not open for %s\n", k == 0 ? "request" : "reply",
                argv[1 + k], k == 0 ? "reading" : "writing");
        if (debugLevel > 0) DebugPrint("q4api_slave: descriptor %d is not usable.\n", pipe_fd[k]);
        end_slave();
        return 1;
    }
    transport_type = QZRPC_TRANSPORT_NETWORK;
    setsid();
    if (debugLevel > 0) DebugPrint1("q4api_slave: init step 1.\n");

    if (qzrpc_init() != 0) {
        if (debugLevel > 0) DebugPrint1("q4api_slave:  qzrpc_init() failed.\n");
        return end_slave();
    }
    if (debugLevel > 0) DebugPrint1("q4api_slave: init step 2.\n");

    // The standard descriptors must be reopenable on /dev/null.
    int saved[3];
    for (int i = 0; i < 3; i++) saved[i] = dup(i);
    for (int i = 0; i < 3; i++) close(i);
    if (open("/dev/null", O_WRONLY) != 0) exit(1);
    if (open("/dev/null", O_RDONLY) != 1) exit(1);
    if (dup(1) != 2) exit(2);
    if (debugLevel > 0) DebugPrint1("q4api_slave: init step 3.\n");
    for (int i = 0; i < 3; i++) close(i);
    for (int i = 0; i < 3; i++) {
        if (saved[i] >= 0) {
            dup2(saved[i], i);
            close(saved[i]);
        }
    }

    server_pid = (int)getpid();
    if (debugLevel > 0) DebugPrint1("q4api_slave: init step 4.\n");
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    if (debugLevel > 0) DebugPrint1("q4api_slave: init step 5.\n");

    // Handshake, and the log-on block, within the log-on time-out.
    start_logon_clock();
    int r = api_pipe_write_full(pipe_fd[1], "GGA", 3);
    if (r < 3) {
        if (debugLevel > 0) DebugPrint("q4api_slave: api_pipe_write 1 byte_count=%d.\n", r);
        return end_slave();
    }
    int32_t version = 0, size = 0, count = 0;
    if ((r = logon_read(pipe_fd[0], &version, 4)) < 4) return logon_cut_short(1, r);
    qzrpc_set_current_version(version);
    if ((r = logon_read(pipe_fd[0], &size, 4)) < 4) return logon_cut_short(2, r);
    if ((r = logon_read(pipe_fd[0], &count, 4)) < 4) return logon_cut_short(3, r);
    num_args_read = count;
    if (size < 1) {
        if (debugLevel > 0) DebugPrint("q4api_slave: api_pipe_read 4 byte_count=%d.\n", 0);
        return end_slave();
    }

    int32_t rc = 0;
    char* block = nullptr;
    if (count < 0 || count > API_MAX_ARGS)
        rc = QZRPC_E_BADCOUNT;
    else if (size > qzrpc_max_message_size)
        rc = QZRPC_E_BADLEN;
    else if (!(block = (char*)calloc((size_t)size, 1)))
        rc = API_E_NOMEM;
    if (block) {
        // The log-on block may arrive in pieces: read until it is whole.
        if ((r = logon_read(pipe_fd[0], block, size)) < size) {
            free(block);
            return logon_cut_short(4, r);
        }
        rc = api_args_unpack(transport_type, block, size, count);
    }

    char* user = nullptr;
    char* password = nullptr;
    if (rc == 0) {
        if (debugLevel > 0) DebugPrint1("q4api_slave: getting account information.\n");
        comms_version = args_read[0].arg.qz_int;
        rc = api_str_copy(api_arg_str(2), &user);
        if (rc == 0) rc = api_str_copy(api_arg_str(3), &password);
    }
    if (debugLevel > 0) DebugPrint("q4api_slave: calling logon_q4 returncode=%d\n", rc);
    if (rc == 0) {
        // The name as the client sent it, NULs and all; the password up to the scrambled zero byte
        // that ends it, unscrambled (a NUL in it is then seen).
        klstring u = {api_arg_str(2).len, user};
        klstring p = {(int32_t)strlen(password), password};
        api_unencrypt(password);
        rc = logon_q4(&u, &p);
        if (debugLevel > 0)
            DebugPrint("q4api_slave: returned from logon_q4 returncode=%d, login_name=%s\n", rc, user);
    }
    if (password) {
        explicit_bzero(password, (size_t)api_arg_str(3).len);
        free(password);
    }
    free(user);
    free(block);  // nothing points into the log-on block after this
    api_args_clear(0);

    if (!answer_logon(rc)) return end_slave();

    api_serve_requests();
    return end_slave();
}
