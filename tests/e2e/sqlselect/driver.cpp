// q4sqlselect: queries run by the SQL engine's executor inside a machine, for the end-to-end suites
// (test code). Logs on with the tools' options, then reads commands, one a line:
//   dict FILE ID TEXT   writes an item of the file's dictionary
//   item FILE ID TEXT   writes an item of the file's data level
//                       (in TEXT '^' stands for an attribute mark, ']' for a value mark)
//   select STATEMENT    translates and runs the statement; prints each row as its cells joined by
//                       '|' (NULL for a null), then "rows N", or "error N ARG"
// Every command ends with a line ".". Commands come from standard input, or from the file given as
// --script FILE.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sql/exec/exec.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/support/sqltypes.h"
#include "toollogon.h"
#include "../driver_logon.h"
#include "../driver_items.h"

namespace {

std::string answer() {
    std::string r = "error " + std::to_string(errorc) + " " + (argerr ? argerr : "");
    free(argerr);
    argerr = nullptr;
    errorc = 0;
    return r;
}

std::string cell(TType t, TSingleValue v) {
    int s = t == IT_ANYSTRING ? IT_LSTRING : t;
    if (s <= IT_UNKNOWN || s >= IT_TYPES || s == IT_BINARY || s == IT_NULL) return "NULL";
    if (IsSqlNull[s](v)) return "NULL";
    char* text = ConvertToString[s](v);
    std::string r = text ? text : "NULL";
    free(text);
    return r;
}

int print_row(TSingleValue* row) {
    std::string line;
    for (int i = 0; i < RunState.ResultsTableLineSize; i++) line += (i ? "|" : "") + cell(RunState.ResultsTableLineType[i], row[i]);
    printf("%s\n", line.c_str());
    return 1;
}

// The tree runs under the statement's recovery point: a message raised inside returns here.
int run_tree(TNodePtr tree) {
    RunTimeActive = 1;
    if (setjmp(ErrorRecoveryPoint)) {
        RunTimeActive = 0;
        _CP_release_all();
        return errorc ? errorc : MSG_INTERNAL;
    }
    void* r = TreeRuntime(tree);
    RunTimeActive = 0;
    return r ? errorc : (errorc ? errorc : MSG_INTERNAL);
}

void select(const std::string& sql) {
    errorc = 0;
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    int r = ParseMain(sql.c_str(), ISQL_UNIX, inst);
    if (!r) r = GenerateExecutableTrees(inst, 0);
    if (!r && inst->NumberOfStatementInstance != 1) r = errorc = MSG_SYNTAX;
    if (!r) {
        RunState.Output = print_row;
        r = run_tree(inst->StatementInstance[0]->MainExecNode);
        RunState.Output = nullptr;
    }
    if (r) {
        if (!errorc) errorc = r;
        printf("%s\n", answer().c_str());
    } else {
        printf("rows %ld\n", RunState.ResultRows);
    }
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) StatementTreeDestructor(inst->StatementInstance[i]);
    FreeParserInstance(inst);
    errorc = 0;
}

// The next word of a command line, moved past.
std::string word(std::string& rest) {
    size_t sp = rest.find(' ');
    std::string w = rest.substr(0, sp);
    rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    FILE* in = nullptr;
    if (int r = q4test::driver_logon(&argc, argv, "q4sqlselect", q4test::driver_input::script_or_stdin, &in)) return r;
    Types_Init();
    static char line[1 << 20];
    while (fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = 0;
        std::string rest = line;
        std::string verb = word(rest);
        if (verb == "dict" || verb == "item") {
            std::string file = word(rest), id = word(rest);
            printf("%s\n", q4test::write_marked_item(verb == "dict" ? "dict" : "data", file, id, rest) ? "ok" : "write failed");
        } else if (verb == "select") {
            select(rest);
        } else if (!verb.empty()) {
            printf("unknown command %s\n", verb.c_str());
        }
        printf(".\n");
        fflush(stdout);
    }
    TF_CloseFiles(1);
    free(TESK_md);
    tool_logoff();
    return 0;
}
