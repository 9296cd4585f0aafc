// sqlshell: logs on to a machine and runs SQL statements as the SQL command does, printing each
// statement's terminal report and completion or error message.
//   sqlshell LOG-ON [--flags N] [--cursor] [SQL words...]
// LOG-ON: --machine NAME --user NAME --password-file FILE --account NAME. The statements are the
// arguments joined by blanks, or all of standard input; they are separated by semicolons (outside
// quotes) and each runs as a text of its own, committed or rolled back by itself. Each runs as the
// command "SQL flags statement" executed capturing its output, which is printed: the report and
// messages a terminal user of the command would see. --flags gives the SQL command's flags word (1
// silence, 2 no paging, 4 no headings, 0x80 nulls as empty text).
// With --cursor the engine keeps a SELECT's rows for fetching, as for a host (no report): the
// statement runs through the statement manager in this process, the rows are fetched through the
// cursor and printed one a line, the columns separated by '|' (a null as NULL), after a line of the
// column titles.
// The exit status is 0 when every statement succeeded, else 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "toollogon.h"

#include "runtime/cp.h"
#include "sql/caller.h"
#include "sql/cursor.h"
#include "sql/odbc.h"
#include "sql/sqlfile.h"
#include "sql/sqlsup.h"
#include "sql/stmt.h"

namespace {

// The statements of a text: split at semicolons outside quotes; blank ones dropped.
std::vector<std::string> statements(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ';') {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c == '\n' || c == '\r' ? ' ' : c;
    }
    out.push_back(cur);
    std::vector<std::string> kept;
    for (auto& s : out)
        if (s.find_first_not_of(" \t") != std::string::npos) kept.push_back(s);
    return kept;
}

// Takes a switch out of the arguments: 1 when it was there.
bool take_switch(int* argc, char** argv, const char* name) {
    for (int i = 1; i < *argc; i++)
        if (strcmp(argv[i], name) == 0) {
            for (int k = i; k + 1 <= *argc; k++) argv[k] = argv[k + 1];
            *argc -= 1;
            return true;
        }
    return false;
}

// The rows of the default cursor, fetched one by one.
void print_cursor(void) {
    TCursor* c = LocateCursor(nullptr);
    if (!c || c->NCols <= 0) return;
    std::string line;
    for (int i = 0; i < c->NCols; i++) {
        char buf[8] = "";
        char* name = buf;
        ISQLGetNameCol(i, &name, nullptr);
        line += (i ? "|" : "") + std::string(name);
    }
    printf("columns: %s\n", line.c_str());
    while (SQLFetch(nullptr) == 1) {
        line.clear();
        for (int i = 0; i < c->NCols; i++) {
            char* text = nullptr;
            int r = ISQLGetData(i, &text, nullptr);
            line += (i ? "|" : "") + std::string(r == 0 && text ? text : r == 4 ? "NULL" : "?");
        }
        printf("row: %s\n", line.c_str());
    }
}

// Takes "--flags N" out of the arguments.
long take_flags(int* argc, char** argv) {
    long flags = 0;
    for (int i = 1; i + 1 < *argc; i++)
        if (strcmp(argv[i], "--flags") == 0) {
            flags = strtol(argv[i + 1], nullptr, 0);
            for (int k = i; k + 2 <= *argc; k++) argv[k] = argv[k + 2];
            *argc -= 2;
            break;
        }
    return flags;
}

// _CP_execute's kind that fills both the captured output and the returned codes.
constexpr int kCaptureAndCodes = 3;

// Runs one statement as the SQL command, its captured output printed; false when the command or
// the statement failed (the command returned a code: the engine's refusal, or its own message).
bool run_command(const std::string& statement, long flags) {
    const std::string sentence = "SQL " + std::to_string(flags) + " " + statement;
    CPSTR command = _CP_mkstr(sentence.c_str());
    CPSTR output = _CP_str_null, codes = _CP_str_null;
    const int r = _CP_execute(kCaptureAndCodes, command, &output, &codes);
    if (output && output->l) printf("%.*s\n", int(output->l), output->s);
    const bool ok = r >= 0 && codes && codes->l == 0;
    _CP_str_free(command);
    _CP_str_free(output);
    _CP_str_free(codes);
    return ok;
}

}  // namespace

const char* const kUsage =
    "usage: sqlshell LOG-ON [--flags N] [--cursor] [SQL words...]\n"
    "  runs the SQL statements (the words, or standard input; separated by semicolons) as the SQL\n"
    "  command does, each a text of its own, and prints their reports and messages\n"
    "  --flags N   the SQL command's flags (1 silence, 2 no paging, 4 no headings, 0x80 nulls as empty)\n"
    "  --cursor    keep a SELECT's rows in the cursor and print them fetched, one a line\n"
    "LOG-ON: --machine NAME --user NAME --password-file FILE --account NAME\n"
    "  -h, --help  show this help\n"
    "Exit status: 0 every statement succeeded, 1 otherwise, 2 bad usage\n";

int main(int argc, char** argv) {
    if (tool_help(argc, argv, kUsage)) return 0;
    long flags = take_flags(&argc, argv);
    bool cursor = take_switch(&argc, argv, "--cursor");
    // a host's way: the rows stay in the cursor, and no report is printed
    if (cursor) Caller = ODBC_CALLER, flags |= FLAG_SILENCE;
    if (int r = tool_logon(&argc, argv, "sqlshell")) return r;
    int failed = 0;
    for (const std::string& s : statements(tool_statement_text(argc, argv, 1))) {
        if (cursor) {
            int r = ExecuteDirect(s.c_str(), (int)flags, "ISQL");
            if (r == 0) print_cursor();
            RemoveStatement("ISQL");
            if (r) failed = 1;
        } else if (!run_command(s, flags)) {
            failed = 1;
        }
        fflush(stdout);
    }
    tool_logoff();
    return failed;
}
