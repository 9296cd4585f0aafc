// The slave's command, session and national-language handlers: KLExecute (a command of the command
// language whose output streams over the reply pipe), KLGetValue, KLSessionInfo, KLGetNLSInfo and
// KLSetMap. KLSubCall (cataloged subroutines) is subcall.cpp's.
//
// The execute stream, in order: a 4-byte 0 (host byte order); everything the command writes to
// standard output and standard error, then its captured output and a newline; the end byte 0x03.
// The parent then always sends three bytes: "GGA" asks for the two codes (4 bytes each: 0 when the
// command ran, else the run-time error number; then 0), anything else skips them. The standard
// descriptors point at the pipes only while the command runs and are always put back.
#include <stdio_ext.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "api/api.h"
#include "api/handlers.h"
#include "api/pipe.h"
#include "runtime/cp.h"

unsigned char U_NULLVAL = 0x81;
unsigned char U_TM = 0xFB;
unsigned char U_SM = 0xFC;
unsigned char U_VM = 0xFD;
unsigned char U_FM = 0xFE;
unsigned char U_RM = 0xFF;
const char sessionInfo[] = "Q4 Session";

void (*api_command_input)(int on) = nullptr;

namespace {

constexpr int kExecuteCapturingAndReturning = 3;
constexpr unsigned char kEndByte = 0x03;
constexpr char kCodesWanted[] = "GGA";
constexpr int kCodesAskLen = 3;

// The standard descriptors saved while a command runs (-1: not saved).
struct saved_fds {
    int fd[3];
};

void point_std_at_pipes(saved_fds* s) {
    std::fflush(stdout);
    std::fflush(stderr);
    s->fd[0] = dup(STDIN_FILENO);
    s->fd[1] = dup(STDOUT_FILENO);
    s->fd[2] = dup(STDERR_FILENO);
    dup2(pipe_fd[1], STDOUT_FILENO);
    dup2(pipe_fd[1], STDERR_FILENO);
    dup2(pipe_fd[0], STDIN_FILENO);
}

void restore_std(saved_fds* s) {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int k = 0; k < 3; ++k) {
        if (s->fd[k] < 0) continue;
        dup2(s->fd[k], k);
        close(s->fd[k]);
    }
}

// Runs the command; code 1 of the stream (0 when it ran). Whether it ran goes to *ran, its captured
// output to *captured, for the caller to send.
int run_command(const char* text, CPSTR* captured, bool* ran) {
    CPSTR cmd = _CP_mkstr(text);
    if (debugLevel > 0) DebugPrint("KLExecute cmd=%s.\n", text);
    CPSTR returned = _CP_str_null;
    *captured = _CP_str_null;
    const int r = _CP_execute(kExecuteCapturingAndReturning, cmd, captured, &returned);
    *ran = r >= 0;
    if (*ran) _CP_unix_env();
    _CP_str_free(cmd);
    _CP_str_free(returned);
    return r < 0 ? _CP_errno : 0;
}

// Sends what the command wrote through the standard descriptors, its captured output and a newline,
// then the end byte. false when the stream was cut short (the client gone, or the slave asked to end
// while the client did not read): what stdio still holds is then dropped, since flushing it later
// could wait for ever on a pipe nobody reads.
bool send_output(const CPSTR& captured, bool ran) {
    bool ok = std::fflush(stdout) == 0 && std::fflush(stderr) == 0;
    if (ok && ran) {
        const int n = captured->l;
        ok = (n <= 0 || api_pipe_write_full(STDOUT_FILENO, captured->s, n) == n) &&
             api_pipe_write_full(STDOUT_FILENO, "\n", 1) == 1;
    }
    ok = ok && api_pipe_write_full(pipe_fd[1], &kEndByte, 1) == 1;
    if (!ok) {
        __fpurge(stdout);
        __fpurge(stderr);
    }
    return ok;
}

// The parent's three bytes after the end byte, which may arrive in pieces: true when all three came
// and ask for the codes.
bool codes_asked() {
    char ask[kCodesAskLen];
    return api_pipe_read_full(pipe_fd[0], ask, kCodesAskLen) == kCodesAskLen &&
           std::memcmp(ask, kCodesWanted, kCodesAskLen) == 0;
}

void reply_ints(int a, int b, int c) {
    qzrpcdata d[3];
    api_set_int(&d[0], a);
    api_set_int(&d[1], b);
    api_set_int(&d[2], c);
    api_send_reply(3, d);
}

}  // namespace

extern "C" {

void U_clean_level(int) {}

void KLExecute(const api_req::KLExecute& r) {
    char* text = nullptr;
    if (api_str_copy(r.command, &text) != 0 || !text) text = nullptr;
    const int32_t start = 0;
    api_pipe_write_full(pipe_fd[1], &start, sizeof start);
    saved_fds s;
    point_std_at_pipes(&s);
    // The command's INPUT reads what the client writes after its request.
    if (api_command_input) api_command_input(1);
    CPSTR captured = _CP_str_null;
    bool ran = false;
    const int32_t codes[2] = {run_command(text ? text : "", &captured, &ran), 0};
    if (api_command_input) api_command_input(0);
    // The client sends its three bytes only once it has the end byte: whatever waits before that is
    // input the command left unread.
    api_pipe_discard_input(pipe_fd[0]);
    api_list0_command_ran();
    std::free(text);
    if (send_output(captured, ran) && codes_asked())
        api_pipe_write_full(pipe_fd[1], codes, sizeof codes);
    _CP_str_free(captured);
    restore_std(&s);
}

void KLGetValue(const api_req::KLGetValue& r) {
    const int key = r.key;
    int rc = 0;
    const char* value = "";
    switch (key) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 8: value = "Not implemented"; break;
    case 5: break;
    case 9: rc = API_E_VALUE_KEY9; break;
    default: rc = API_E_UNKNOWN_KEY; break;
    }
    qzrpcdata d[2];
    api_set_int(&d[0], rc);
    api_set_str(&d[1], value);
    api_send_reply(2, d);
    U_clean_level(0);
}

void KLSessionInfo(const api_req::KLSessionInfo&) {
    qzrpcdata d[3];
    api_set_int(&d[0], 0);
    api_set_str(&d[1], sessionInfo);
    api_set_int(&d[2], 1);
    api_send_reply(3, d);
}

void KLGetNLSInfo(const api_req::KLGetNLSInfo&) {
    if (debugLevel > 8) DebugPrint1("KLGetNLSInfo called.\n");
    reply_ints(0, 3, 0);
}

void KLSetMap(const api_req::KLSetMap&) {
    const unsigned char* marks[6] = {&U_NULLVAL, &U_TM, &U_SM, &U_VM, &U_FM, &U_RM};
    char text[6][2];
    qzrpcdata d[8];
    api_set_int(&d[0], 0);
    api_set_int(&d[1], 0);
    for (int k = 0; k < 6; ++k) {
        text[k][0] = char(*marks[k]);
        text[k][1] = 0;
        api_set_str(&d[2 + k], text[k]);
    }
    api_send_reply(8, d);
}

}  // extern "C"
