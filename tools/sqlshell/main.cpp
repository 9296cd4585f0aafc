// sqlshell: logs on to a machine and runs SQL statements as the SQL command does, printing each
// statement's terminal report and completion or error message.
//   sqlshell LOG-ON [--flags N] [--cursor] [--tree] [SQL words...]
// LOG-ON: --machine NAME --user NAME --password-file FILE --account NAME. The statements are the
// arguments joined by blanks, or all of standard input; they are separated by semicolons (outside
// quotes) and each runs as a text of its own, committed or rolled back by itself. Each runs as the
// command "SQL flags statement" executed capturing its output, which is printed: the report and
// messages a terminal user of the command would see. On a terminal (standard input and output both
// one) the command prints them itself, uncaptured, and a long report stops at each page's end until
// a key is typed: Q or Ctrl-X ends it, any other key shows the next page (a syntax error is then
// placed by its position in the statement). --flags gives the SQL command's flags word (1
// silence, 2 no paging, 4 no headings, 0x80 nulls as empty text).
// With --cursor the engine keeps a SELECT's rows for fetching, as for a host (no report): the
// statement runs through the statement manager in this process, the rows are fetched through the
// cursor and printed one a line, the columns separated by '|' (a null as NULL), after a line of the
// column titles; a failure prints "message: " and the message's number and argument. A host's own words name a cursor and fetch it row by row (they are the host's, not
// SQL's, whose grammar has none):
//   declare NAME cursor for SELECT ...   prepares the SELECT under NAME, names its cursor NAME and
//                                        runs it (a SELECT ... FOR UPDATE stops on its first row);
//                                        prints the titles
//   fetch NAME                           fetches the cursor's next row and prints it, or "end"
//   close NAME                           removes the cursor and its SELECT
// so that UPDATE or DELETE ... WHERE CURRENT OF NAME, run between fetches, change the row fetched.
// With --tree each SELECT's executable tree is printed to the standard error as it is translated (an
// indented outline: the engine's node printers, installed by this tool).
// The exit status is 0 when every statement succeeded, else 1.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sqldump.h"
#include "toollogon.h"

#include "runtime/cp.h"
#include "sql/support/caller.h"
#include "sql/stmt/cursor.h"
#include "sql/exec/nodes.h"
#include "sql/odbc/odbc.h"
#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"
#include "sql/stmt/stmt.h"

namespace {

// One statement of the input, and where its text starts in the input.
struct statement {
    std::string text;
    size_t start;
};

// The statements of a text: split at semicolons outside quotes; blank ones dropped. A line end
// becomes a blank, so a statement's offsets are the input's from its start.
std::vector<statement> statements(const std::string& text) {
    std::vector<statement> out;
    statement cur{"", 0};
    char quote = 0;
    for (size_t k = 0; k < text.size(); k++) {
        const char c = text[k];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ';') {
            out.push_back(cur);
            cur = statement{"", k + 1};
            continue;
        }
        cur.text += c == '\n' || c == '\r' ? ' ' : c;
    }
    out.push_back(cur);
    std::vector<statement> kept;
    for (auto& s : out)
        if (s.text.find_first_not_of(" \t") != std::string::npos) kept.push_back(s);
    return kept;
}

// The engine places a syntax error by its position (from 0) in the statement's text without its
// leading blanks; the person who typed the input counts lines and columns of the input: "Syntax
// error: attribute 1, value 1, position P" becomes "Syntax error: line L, column C" (both from 1).
// An error at the statement's first byte is "attribute 0, value 0, position 0" (no text before it).
std::string placed(const std::string& report, const std::string& input, size_t start) {
    static const char kWhere[] = "Syntax error: attribute 1, value 1, position ";
    static const char kAtStart[] = "Syntax error: attribute 0, value 0, position ";
    size_t at = report.find(kWhere);
    if (at == std::string::npos) at = report.find(kAtStart);
    if (at == std::string::npos) return report;
    static_assert(sizeof kWhere == sizeof kAtStart);
    const size_t digits = at + sizeof kWhere - 1;
    size_t end = digits;
    while (end < report.size() && report[end] >= '0' && report[end] <= '9') end++;
    if (end == digits) return report;
    const size_t offset =
        std::min(input.size(), start + std::strtoul(report.substr(digits, end - digits).c_str(), nullptr, 10));
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < offset; k++)
        if (input[k] == '\n') line++, line_start = k + 1;
    return report.substr(0, at) + "Syntax error: line " + std::to_string(line) + ", column " +
           std::to_string(offset - line_start + 1) + report.substr(end);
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

// The column titles of a cursor (null: the default one); false when there is no such cursor.
bool print_titles(const char* cursor) {
    TCursor* c = LocateCursor(cursor);
    if (!c || c->NCols <= 0) return false;
    std::string line;
    for (int i = 0; i < c->NCols; i++) {
        char buf[8] = "";
        char* name = buf;
        ISQLGetNameCol(i, &name, cursor);
        line += (i ? "|" : "") + std::string(name);
    }
    printf("columns: %s\n", line.c_str());
    return true;
}

// Fetches the cursor's next row and prints it; false at the end (or without the cursor).
bool print_next_row(const char* cursor) {
    TCursor* c = LocateCursor(cursor);
    if (!c || SQLFetch(cursor) != 1) return false;
    std::string line;
    for (int i = 0; i < c->NCols; i++) {
        char* text = nullptr;
        int r = ISQLGetData(i, &text, cursor);
        line += (i ? "|" : "") + std::string(r == 0 && text ? text : r == 4 ? "NULL" : "?");
    }
    printf("row: %s\n", line.c_str());
    return true;
}

// The rows of the default cursor, fetched one by one.
void print_cursor(void) {
    if (!print_titles(nullptr)) return;
    while (print_next_row(nullptr)) {}
}

// A host sees a failure as its message number and argument: printed as "message: N ARGUMENT".
void print_message(int r) {
    if (r <= 0 || r == MSG_SUSPENDED) return;
    char* arg = nullptr;
    printf("message: %d%s%s\n", r, ISQLGetErrorMsg(&arg) && arg ? " " : "", arg ? arg : "");
}

// The words of a statement (blank-separated).
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') i++;
        size_t e = s.find(' ', i);
        if (i < s.size()) w.push_back(s.substr(i, e == std::string::npos ? std::string::npos : e - i));
        i = e == std::string::npos ? s.size() : e;
    }
    return w;
}

bool is_word(const std::string& w, const char* name) { return strcasecmp(w.c_str(), name) == 0; }

// Runs a host word (declare, fetch, close); false when the statement is none of them. *ok tells
// whether it succeeded.
bool host_word(const std::string& s, long flags, bool* ok) {
    std::vector<std::string> w = words(s);
    *ok = true;
    if (w.size() == 2 && is_word(w[0], "fetch")) {
        if (!print_next_row(w[1].c_str())) printf("end\n");
        return true;
    }
    if (w.size() == 2 && is_word(w[0], "close")) {
        RemoveStatement(w[1].c_str());
        return true;
    }
    if (w.size() < 5 || !is_word(w[0], "declare") || !is_word(w[2], "cursor") || !is_word(w[3], "for")) return false;
    const std::string& name = w[1];
    // the SELECT follows the fourth word
    size_t at = 0;
    for (int k = 0; k < 4; k++) {
        at = s.find_first_not_of(' ', at);
        at = s.find(' ', at);
    }
    const std::string select = s.substr(at);
    int r = PrepareDirect(select.c_str(), flags, name.c_str(), nullptr, 0, 1);
    if (r == 0) {
        NameCursor(LocateCursor(nullptr), name.c_str());
        r = RunDirect(name.c_str());
    }
    print_message(r);
    *ok = (r == 0 || r == MSG_SUSPENDED) && print_titles(name.c_str());
    return true;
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

// _CP_execute's kinds: the returned codes alone, or with the captured output.
constexpr int kCodes = 1, kCaptureAndCodes = 3;

// Whether the person is at a terminal: the report then goes to it uncaptured, as the SQL command
// prints it on a terminal line, so that a long one stops at each page's end for a key.
bool on_terminal() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

// Whether SQL words follow the options (else the statements come from standard input): the
// arguments left once the log-on options and their values are set aside.
bool words_given(int argc, char** argv) {
    static const char* const kLogOnOptions[] = {"--machine", "--user", "--password-file", "--account"};
    for (int i = 1; i < argc; i++) {
        bool option = false;
        for (const char* o : kLogOnOptions) option = option || strcmp(argv[i], o) == 0;
        if (!option) return true;
        i++;  // its value
    }
    return false;
}

// Runs one statement as the SQL command, its captured output printed (on a terminal, the command
// prints it itself); false when the command or the statement failed (the command returned a code:
// the engine's refusal, or its own message).
bool run_command(const statement& st, const std::string& input, long flags) {
    const std::string sentence = "SQL " + std::to_string(flags) + " " + st.text;
    CPSTR command = _CP_mkstr(sentence.c_str());
    CPSTR output = _CP_str_null, codes = _CP_str_null;
    const bool terminal = on_terminal();
    fflush(stdout);
    const int r = _CP_execute(terminal ? kCodes : kCaptureAndCodes, command, &output, &codes);
    if (!terminal && output && output->l)
        printf("%s\n", placed(std::string(output->s, size_t(output->l)), input,
                              st.start + st.text.find_first_not_of(" \t")).c_str());
    const bool ok = r >= 0 && codes && codes->l == 0;
    _CP_str_free(command);
    _CP_str_free(output);
    _CP_str_free(codes);
    return ok;
}

}  // namespace

const char* const kUsage =
    "usage: sqlshell LOG-ON [--flags N] [--cursor] [--tree] [SQL words...]\n"
    "Run the SQL statements (the words, or standard input; separated by\n"
    "semicolons) as the SQL command does, each a text of its own, and print their\n"
    "reports and messages (a syntax error placed by line and column of the input).\n"
    "  --flags N   the SQL command's flags, added up [0]: 1 silence, 2 no paging,\n"
    "              4 no headings, 0x80 nulls as empty\n"
    "On a terminal (standard input and output) a report longer than the screen\n"
    "stops at each page's end, showing nothing, until a key is typed: Q or Ctrl-X\n"
    "ends the report (the statement ends without a message), any other key shows\n"
    "the next page; --flags 2 pages nothing. Elsewhere nothing pauses.\n"
    "  --cursor    keep a SELECT's rows in the cursor and print them fetched, one a\n"
    "              line; the words 'declare NAME cursor for SELECT ...',\n"
    "              'fetch NAME' and 'close NAME' name a cursor and fetch it row by\n"
    "              row (for UPDATE or DELETE ... WHERE CURRENT OF NAME) [off]\n"
    "  --tree      print each SELECT's executable tree to the standard error as\n"
    "              it is translated [off]\n"
    "  -h, --help  show this help\n"
    "What the engine takes (anything else is a syntax error or [SQL098]):\n"
    "  scalar functions, only as ODBC escapes {fn NAME(ARGS)}: ABS ACOS ASCII\n"
    "    ASIN ATAN CEILING CONCAT COS CURDATE CURTIME DAYNAME DAYOFMONTH DAYOFWEEK\n"
    "    DAYOFYEAR DEGREES EXP FLOOR HOUR LCASE LEFT LENGTH LOG MINUTE MOD MONTH\n"
    "    MONTHNAME NOW PI POWER QUARTER RADIANS RAND() RIGHT RTRIM SECOND SIGN SIN\n"
    "    SOUNDEX SPACE SQRT SUBSTRING TAN UCASE WEEK YEAR; no function by its\n"
    "    plain name (upper(x), month(d)) and no CAST\n"
    "  {fn CONVERT(X, SQL_DATE)} (a date, as {d ...}) and {fn CONVERT(X,\n"
    "    SQL_TIMESTAMP)} (the text 'YYYY-MM-DD HH:MM:SS'), no other type; X a\n"
    "    text, date, time or timestamp, never a number ([SQL011]); a value\n"
    "    without a time of day takes the current time, a text holding no date\n"
    "    today's date\n"
    "  literals: {d 'YYYY-MM-DD'}, {t 'HH:MM:SS'}, {ts 'YYYY-MM-DD HH:MM:SS'}\n"
    "    (not DATE '...'); a quoted 'YYYY-MM-DD' (and 'YYYY-MM-DD HH:MM:SS') that\n"
    "    is a real date is a date (timestamp) literal too, but text for a text\n"
    "    column\n"
    "  GROUP BY: column names only (no expressions, functions or select-list\n"
    "    aliases); HAVING needs GROUP BY\n"
    "  joins: FROM a, b WHERE ... only; JOIN ... ON and outer joins are refused\n"
    "  subqueries: in WHERE (IN, EXISTS, comparisons), not as select items\n"
    "  views: CREATE VIEW is refused ([SQL098] Not implemented)\n"
    "  row limits: no LIMIT, TOP or FETCH FIRST (a syntax error); a WHERE\n"
    "    condition or the cursor's fetches choose the rows\n"
    "  indexes: CREATE INDEX NAME ON TABLE (COLUMN); DROP INDEX TABLE.NAME; a\n"
    "    file made without SQL has no catalog entry and takes none ([SQL066])\n"
    "  a file made without SQL: the A items of its dictionary are its columns\n"
    "    (attribute 2 the attribute number; 0 names the item id)\n"
    "Exit status: 0 every statement succeeded, 1 otherwise or the log-on was\n"
    "refused, 2 bad usage.\n";

int main(int argc, char** argv) {
    if (tool_help(argc, argv, kUsage)) return 0;
    long flags = take_flags(&argc, argv);
    bool cursor = take_switch(&argc, argv, "--cursor");
    if (take_switch(&argc, argv, "--tree")) {
        InstallNodePrinters();
        PrintKlFlag = 1;
    }
    // a host's way: the rows stay in the cursor, and no report is printed
    if (cursor) Caller = ODBC_CALLER, flags |= FLAG_SILENCE;
    // Statements typed on the terminal are read before the log-on, which gives its keys to the line;
    // from a pipe or file they are read once logged on, so a refused log-on is told before any wait.
    const bool line = !cursor && on_terminal();
    const bool read_first = line && !words_given(argc, argv);
    const std::string typed = read_first ? tool_statement_text(1, argv, 1) : std::string();
    if (int r = tool_logon(&argc, argv, "sqlshell", line)) return r;
    int failed = 0;
    const std::string input = read_first ? typed : tool_statement_text(argc, argv, 1);
    for (const statement& st : statements(input)) {
        const std::string& s = st.text;
        bool ok = true;
        if (cursor && host_word(s, flags, &ok)) {
            if (!ok) failed = 1;
        } else if (cursor) {
            int r = ExecuteDirect(s.c_str(), (int)flags, "ISQL");
            // a SELECT for update stops on its first row: the rest are fetched one by one
            if (r == 0 || r == MSG_SUSPENDED) print_cursor();
            print_message(r);
            RemoveStatement("ISQL");
            if (r && r != MSG_SUSPENDED) failed = 1;
        } else if (!run_command(st, input, flags)) {
            failed = 1;
        }
        fflush(stdout);
    }
    tool_logoff();
    return failed;
}
