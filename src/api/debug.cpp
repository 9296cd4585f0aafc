// The slave's debug log. APIDEBUG holds "file", "file!service" or "file!service!level": a bare file
// name logs at level 1, a service without a level logs nothing, and the level is decimal.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "api/api.h"

extern "C" {
int debugLevel = 0;
char debugLog[API_DEBUGLOG_SIZE];
}

namespace {
char debugService[API_DEBUGLOG_SIZE];

// The log stays open from its first line on: the slave leaves its caller's user for the machine's
// host user at log-on, and the log its caller made must go on receiving its lines.
FILE* g_log;
char g_log_path[API_DEBUGLOG_SIZE];

// Opens the log once (again when APIDEBUG's file changed); null when it cannot be opened.
FILE* log_file() {
    if (g_log && strcmp(g_log_path, debugLog) != 0) {
        fclose(g_log);
        g_log = nullptr;
    }
    if (!g_log) {
        g_log = api_log_append(debugLog);
        snprintf(g_log_path, sizeof g_log_path, "%s", debugLog);
    }
    return g_log;
}

// Opens the log (once) and writes the line prefix (time without the year, the errno noted at entry),
// then clears errno. Null when the log cannot be opened.
FILE* debug_open() {
    int saved = errno;
    FILE* f = log_file();
    if (!f) return nullptr;
    time_t now = time(nullptr);
    char tbuf[64];
    const char* t = ctime_r(&now, tbuf);
    fprintf(f, "%.*s; errno=%d: ", 19, t ? t : "", saved);
    errno = 0;
    return f;
}
}  // namespace

FILE* api_log_append(const char* path) {
    // A symbolic link planted at the name is not followed, and a new log is not world-readable
    // whatever the umask.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, API_LOG_MODE);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

int api_debug_fd(void) {
    if (!debugLog[0]) return -1;
    FILE* f = log_file();
    if (!f) return -1;
    fflush(f);
    return fileno(f);
}

int isDebug(void) {
    debugLevel = 0;
    debugLog[0] = 0;
    debugService[0] = 0;
    const char* v = getenv("APIDEBUG");
    if (!v) return 0;
    // Values longer than the file name's room are cut.
    snprintf(debugLog, sizeof debugLog, "%s", v);
    char* bang = strchr(debugLog, '!');
    if (!bang) {
        debugLevel = 1;
        return debugLevel;
    }
    *bang = 0;
    char* svc = bang + 1;
    char* bang2 = strchr(svc, '!');
    if (bang2) {
        *bang2 = 0;
        debugLevel = atoi(bang2 + 1);
    }
    snprintf(debugService, sizeof debugService, "%s", svc);
    return debugLevel;
}

void DebugPrint(const char* fmt, ...) {
    FILE* f = debug_open();
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fflush(f);
}

void DebugPrint1(const char* msg) {
    FILE* f = debug_open();
    if (!f) return;
    fputs(msg, f);
    fflush(f);
}
