// The tools' log-on options (toollogon.h): parsed out of argv, then one _CP_logon as a host program.
#include "toollogon.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/api.h"
#include "image/routines.h"
#include "runtime/cp.h"
#include "runtime/logon.h"
#include "sql/files/sqlfile.h"

namespace {

// Takes the log-on options out of a tool's argument vector, checks them, logs on once and
// remembers it for the later log-off. tool_logon compacts argv in place, so it has to run before
// the tool reads its own arguments or passes an index to tool_statement_text. g_logged_on ties the
// two ends together: it is set after a successful log-on, and tool_logoff does nothing without it.
// The help, statement-text and caret functions need no log-on.
bool g_logged_on = false;

struct logon_opts {
    std::string machine, user, password_file, account;
};

// Takes "--name VALUE" at argv[*k] into *out; false when argv[*k] is not that option.
bool take(int argc, char** argv, int* k, const char* name, std::string* out, bool* missing) {
    if (std::strcmp(argv[*k], name) != 0) return false;
    // An option in last place still counts as taken, so it leaves argv, and the caller reports the
    // lack after its loop.
    if (*k + 1 >= argc) {
        *missing = true;
        return true;
    }
    *out = argv[++*k];
    return true;
}

bool first_line(const std::string& path, std::string* line) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[512];
    const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    // With no line end in the buffer, strcspn gives the string's length and this rewrites the
    // terminating zero.
    buf[std::strcspn(buf, "\r\n")] = 0;
    *line = buf;
    std::memset(buf, 0, sizeof buf);
    return true;
}

}  // namespace

const char* const kToolLogonHelp =
    "LOG-ON, to work inside a running machine (defaults in brackets):\n"
    "  --machine PATH        the machine's configuration, DIR/tesk0 (q4mkmachine's\n"
    "                        folder DIR) [none: no log-on, outside any machine]\n"
    "  --user NAME           the user [required with --machine]\n"
    "  --password-file FILE  the user's password: the first line of FILE\n"
    "                        [required with --machine]\n"
    "  --account NAME        the account (its files and SQL tables) [required\n"
    "                        with --machine]\n";

int tool_logon(int* argc, char** argv, const char* tool, bool terminal) {
    logon_opts o;
    bool missing = false;
    int kept = 1;
    for (int k = 1; k < *argc; ++k) {
        if (take(*argc, argv, &k, "--machine", &o.machine, &missing) ||
            take(*argc, argv, &k, "--user", &o.user, &missing) ||
            take(*argc, argv, &k, "--password-file", &o.password_file, &missing) ||
            take(*argc, argv, &k, "--account", &o.account, &missing))
            continue;
        // kept never passes k, so the copy in place overwrites no argument still to be read. From
        // "tool --user bob x", x moves from index 3 to 1 and argc becomes 2.
        argv[kept++] = argv[k];
    }
    *argc = kept;
    argv[kept] = nullptr;
    if (missing) {
        std::fprintf(stderr, "%s: a log-on option lacks its value\n", tool);
        return 2;
    }
    // The other log-on options are already removed by now and are ignored when no machine is
    // named.
    if (o.machine.empty()) return 0;
    std::string password;
    // A missing --password-file leaves an empty path, which fopen refuses; a file with a blank
    // first line passes as an empty password.
    if (o.user.empty() || o.account.empty() || !first_line(o.password_file, &password)) {
        std::fprintf(stderr, "%s: --machine needs --user, --account and a readable --password-file\n", tool);
        return 2;
    }
    // A path that names no configuration is told at once: the machine's start-up would end the
    // process on it.
    if (const char* why = api_machine_problem(o.machine.c_str())) {
        std::fprintf(stderr, "%s: log-on refused: %s\n", tool, why);
        return 1;
    }
    q4_product_start();
    api_refusal_hook = image_logon_refusal_text;
    CPSTR m = _CP_mkstr(o.machine.c_str()), u = _CP_mkstr(o.user.c_str());
    CPSTR p = _CP_mkstr(password.c_str()), a = _CP_mkstr(o.account.c_str());
    std::fill(password.begin(), password.end(), '\0');
    // A line process's flags are a host program's made positive.
    const int r = _CP_logon(m, u, p, a, _CP_str_null, -1, terminal ? -LOGON_HOST_PROGRAM : LOGON_HOST_PROGRAM);
    // This comes before the free, and before r is tested, so a refused log-on overwrites and
    // releases the strings too.
    std::memset(p->s, 0, size_t(p->l));
    for (CPSTR s : {m, u, p, a}) _CP_str_free(s);
    if (r < 0) {
        std::fprintf(stderr, "%s: log-on refused: %s\n", tool, api_logon_refusal(o.machine.c_str()));
        return 1;
    }
    g_logged_on = true;
    // The old value goes to free, so TESK_md must be null or hold malloc'd memory; strdup keeps
    // that true for the new one.
    free(TESK_md);
    TESK_md = strdup(o.account.c_str());
    return 0;
}

bool tool_help(int argc, char** argv, const char* usage) {
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "-h") == 0 || std::strcmp(argv[k], "--help") == 0) {
            std::fputs(usage, stdout);
            std::fputs(kToolLogonHelp, stdout);
            return true;
        }
    return false;
}

void tool_logoff(void) {
    if (!g_logged_on) return;
    // Cleared before the call, so a second tool_logoff returns at once.
    g_logged_on = false;
    _CP_logoff();
}

std::string tool_statement_text(int argc, char** argv, int first) {
    std::string text;
    // Standard input is read only when no argument is left at first; its bytes are kept as they
    // come, the final newline included.
    if (first < argc) {
        for (int i = first; i < argc; i++) {
            if (i > first) text += ' ';
            text += argv[i];
        }
        return text;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    return text;
}

void tool_print_caret(const char* text, int at) {
    // A null text becomes empty, so at must then be 0. For "SELECT X" with at 7 the line is "
    // SELECT ^X".
    if (!text) text = "";
    std::printf("  %.*s^%s\n", at, text, text + at);
}
