// Host-user authentication: checks a host user and password through PAM (service "q4", so that the
// installation decides how host users are verified) and then makes the process act as that user.
// Contract: 0 and the effective user is the user; -1 PAM refused; -10 no such user; -11 the change
// of user failed. After every failure the effective user is the one the call began with. An
// account-only check (no password) is granted only to a caller who is root or already that user.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <security/pam_appl.h>
#include <termios.h>
#include <unistd.h>
#include "q4/hwswap.h"
#include "vmhost/hostfn.h"

namespace {

enum { MSG_MAX = 32, LINE_MAX_ = 512, TTY_WORDS = 6, REQ_WORDS_GET = 2, REQ_WORDS_SET = 3 };
enum { R_REFUSED = -1, R_NO_USER = -10, R_EUID = -11 };
const char SERVICE[] = "q4";

// The password and PAM handle handed to the conversation; each is used once.
const char* conv_password;
pam_handle_t* conv_handle;
const char* confdir;

void answer_free(pam_response* r, int n) {
    for (int i = 0; i < n; i++)
        if (r[i].resp) {
            explicit_bzero(r[i].resp, strlen(r[i].resp));
            free(r[i].resp);
        }
    explicit_bzero(r, sizeof(pam_response) * size_t(n));
    free(r);
}

// The password prompt: the stored password once (when PAM takes it as its token), else the terminal.
char* password_reply(const char* prompt) {
    char* reply = nullptr;
    if (conv_password && conv_handle && pam_set_item(conv_handle, PAM_AUTHTOK, conv_password) == PAM_SUCCESS)
        reply = strdup(conv_password);
    else
        reply = strdup(getpass(prompt));
    conv_password = nullptr;
    conv_handle = nullptr;
    return reply;
}

char* echo_reply(const char* prompt) {
    char line[LINE_MAX_];
    fputs(prompt, stderr);
    if (!fgets(line, sizeof line, stdin)) return nullptr;
    line[strcspn(line, "\n")] = 0;
    return strdup(line);
}

void show(FILE* f, const char* text) {
    fputs(text, f);
    size_t n = strlen(text);
    if (n && text[n - 1] != '\n') fputc('\n', f);
}

int converse(int n, const pam_message** msg, pam_response** resp, void*) {
    if (n <= 0 || n > MSG_MAX) return PAM_CONV_ERR;
    pam_response* r = static_cast<pam_response*>(calloc(size_t(n), sizeof(pam_response)));
    if (!r) return PAM_BUF_ERR;
    for (int i = 0; i < n; i++) {
        switch (msg[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: r[i].resp = password_reply(msg[i]->msg); break;
        case PAM_PROMPT_ECHO_ON: r[i].resp = echo_reply(msg[i]->msg); break;
        case PAM_ERROR_MSG: show(stderr, msg[i]->msg); continue;
        case PAM_TEXT_INFO: show(stdout, msg[i]->msg); continue;
        default: answer_free(r, n); *resp = nullptr; return PAM_CONV_ERR;
        }
        if (!r[i].resp) {
            answer_free(r, n);
            *resp = nullptr;
            return PAM_CONV_ERR;
        }
    }
    *resp = r;
    return PAM_SUCCESS;
}

// Sets the terminal's carriage-return mapping for the password prompt; 1 when the flags were changed
// (and *saved holds the input flags word to put back).
bool map_cr(uint32_t* saved) {
    uint32_t words[TTY_WORDS];
    if (stty(REQ_WORDS_GET, int64_t(words), nullptr) != 0) return false;
    *saved = words[0];
    q4::put_hw(&words[0], q4::get_hw(&words[0]) | ICRNL);
    return stty(REQ_WORDS_SET, int64_t(words), nullptr) == 0;
}

void unmap_cr(uint32_t saved) {
    uint32_t words[TTY_WORDS];
    if (stty(REQ_WORDS_GET, int64_t(words), nullptr) != 0) return;
    words[0] = saved;
    stty(REQ_WORDS_SET, int64_t(words), nullptr);
}

int authenticate(pam_handle_t* h, const char* password) {
    uint32_t saved = 0;
    bool mapped = map_cr(&saved);
    conv_password = password;
    conv_handle = h;
    int st = pam_authenticate(h, 0);
    conv_password = nullptr;
    conv_handle = nullptr;
    if (mapped) unmap_cr(saved);
    return st;
}

// Granting a user without a password is for a caller who could act as that user anyway.
bool may_skip_password(const char* user) {
    if (getuid() == 0) return true;
    struct passwd* pw = getpwnam(user);
    return pw && pw->pw_uid == getuid();
}

}  // namespace

extern "C" {

void px_pam_set_confdir(const char* dir) { confdir = dir; }

int changeeuid(const char* user) {
    struct passwd* pw = getpwnam(user);
    if (!pw) return R_NO_USER;
    return seteuid(pw->pw_uid) == 0 ? 0 : R_EUID;
}

int hostauthenticate(const char* user, const char* password, int account_only) {
    uid_t before = geteuid();
    if (account_only && !may_skip_password(user)) return R_REFUSED;
    seteuid(0);
    pam_conv conv{converse, nullptr};
    pam_handle_t* h = nullptr;
    int st = pam_start_confdir(SERVICE, user, &conv, confdir, &h);
    if (st == PAM_SUCCESS) {
        const char* tty = isatty(0) ? ttyname(0) : nullptr;
        pam_set_item(h, PAM_TTY, tty ? tty : "");
        if (!account_only) st = authenticate(h, password);
        if (st == PAM_SUCCESS) st = pam_acct_mgmt(h, 0);
    }
    if (st != PAM_SUCCESS) {
        seteuid(before);
        if (h) pam_end(h, st);
        return R_REFUSED;
    }
    pam_end(h, PAM_SUCCESS);
    int r = changeeuid(user);
    if (r) seteuid(before);
    return r;
}

}  // extern "C"
