// The page prompt's key for the product: one key read through the run time's input, only when the
// process's standard input is a terminal. A slave's standard input is its request pipe and a tool
// may read statements from a file: reading there would eat the next request or statement.
#include <unistd.h>

#include <cstdint>

#include "runtime/term.h"
#include "sql/stmt/report.h"

int ReportTerminalKey(void) {
    if (!isatty(STDIN_FILENO)) return -1;
    int64_t key = 0;
    return _P_in(&key, 0) ? (int)key : -1;
}
