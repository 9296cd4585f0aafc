// q4sqlrerun: statements prepared once and run several times by the statement manager inside a
// machine, for the end-to-end suites (test code). Logs on with the tools' options, then reads
// commands, one a line:
//   item FILE ID TEXT       writes an item of the file's data level ('^' an attribute mark, ']' a
//                           value mark)
//   dict FILE ID TEXT       writes an item of the file's dictionary
//   sql STATEMENT           prepares and runs a statement at once, then removes it: a SELECT's rows
//                           as below, then "ok"; or "error N"
//   prepare NAME STATEMENT  prepares the statement under the procedure name; "ok" or "error N"
//   run NAME                runs the prepared statement: a SELECT's rows, fetched through its
//                           cursor, one a line ("row: " and the cells joined by '|'), then "done";
//                           or "error N". The process has one default cursor: the SELECT prepared
//                           last keeps it.
// Every command ends with a line ".". The engine's own messages go to the process's terminal
// output as well; the suites look only at the lines above. Commands come from the file given as
// --script FILE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/cp.h"
#include "sql/support/caller.h"
#include "sql/stmt/cursor.h"
#include "sql/odbc/odbc.h"
#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"
#include "sql/stmt/stmt.h"
#include "toollogon.h"
#include "../driver_logon.h"
#include "../driver_items.h"

namespace {

std::string word(std::string& rest) {
    size_t b = rest.find_first_not_of(' ');
    if (b == std::string::npos) return rest = "", "";
    size_t e = rest.find(' ', b);
    std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
    rest = e == std::string::npos ? "" : rest.substr(e + 1);
    return w;
}

void print_rows(void) {
    TCursor* c = LocateCursor(nullptr);
    while (c && c->NCols > 0 && SQLFetch(nullptr) == 1) {
        std::string line;
        for (int i = 0; i < c->NCols; i++) {
            char* text = nullptr;
            int r = ISQLGetData(i, &text, nullptr);
            line += (i ? "|" : "") + std::string(r == 0 && text ? text : r == 4 ? "NULL" : "?");
        }
        printf("row: %s\n", line.c_str());
    }
}

// Statements of a host: the rows stay in the cursor and no report is printed.
constexpr long kFlags = FLAG_SILENCE | FLAG_NO_PAGING;

}  // namespace

int main(int argc, char** argv) {
    Caller = ODBC_CALLER;
    FILE* in = nullptr;
    if (int r = q4test::driver_logon(&argc, argv, "q4sqlrerun", q4test::driver_input::script_only, &in)) return r;
    static char line[1 << 16];
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = 0;
        std::string rest = line;
        std::string verb = word(rest);
        if (verb == "item" || verb == "dict") {
            std::string file = word(rest), id = word(rest);
            printf("%s\n", q4test::write_marked_item(verb == "dict" ? "dict" : "data", file, id, rest) ? "ok" : "write failed");
        } else if (verb == "sql") {
            int r = ExecuteDirect(rest.c_str(), (int)kFlags, "SETUP");
            if (r == 0) print_rows();
            RemoveStatement("SETUP");
            if (r) printf("error %d\n", r);
            else printf("ok\n");
        } else if (verb == "prepare") {
            std::string name = word(rest);
            int r = PrepareStatement(rest.c_str(), kFlags, name.c_str(), nullptr, 0, 1);
            if (r) printf("error %d\n", r);
            else printf("ok\n");
        } else if (verb == "run") {
            int r = RunDirect(word(rest).c_str());
            if (r) {
                printf("error %d\n", r);
            } else {
                print_rows();
                printf("done\n");
            }
        } else if (!verb.empty()) {
            printf("unknown command %s\n", verb.c_str());
        }
        printf(".\n");
        fflush(stdout);
    }
    fclose(in);
    KillParserInstanceList();
    TF_CloseFiles(1);
    tool_logoff();
    return 0;
}
