// sqlplan: translates SQL text (the arguments joined by blanks, or standard input) the way the
// engine does, against the tables of a machine, and prints for each statement the plan of each of
// its query levels: the tables, and the steps of the way chosen (reads by key, by index or of the
// whole file, value loops, extractions and the conditions checked). Nothing is run.
//   sqlplan LOG-ON [SQL words...]
// LOG-ON: --machine NAME --user NAME --password-file FILE --account NAME. A statement that cannot
// be translated prints its message number, argument and byte offset, and the exit status is 1.
// Tables the machine's SQL catalog knows are described by their catalog entries (those of the
// account logged on to).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toollogon.h"

#include "sql/catalog/sqldesc.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/support/sqltypes.h"

static const char* const kUsage =
    "usage: sqlplan LOG-ON [SQL words...]\n"
    "Translate the SQL text (the words, or standard input) against the machine's\n"
    "tables and print the plan of each query level; nothing is run.\n"
    "  -h, --help  show this help\n"
    "Exit status: 0 translated, 1 a statement could not be translated or the\n"
    "log-on was refused, 2 bad usage.\n";

int main(int argc, char** argv) {
    if (tool_help(argc, argv, kUsage)) return 0;
    if (int r = tool_logon(&argc, argv, "sqlplan")) return r;
    const std::string text = tool_statement_text(argc, argv, 1);
    Types_Init();
    errorc = 0;
    // tables the SQL catalog knows are described by their entries, as in the engine
    CatalogOpen();
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    if (!inst) return 1;
    int r = ParseMain(text.c_str(), ISQL_UNIX, inst);
    if (!r) r = GenerateExecutableTrees(inst, 0) != 0;
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
        TStatementInstance* st = inst->StatementInstance[i];
        if (!st->StatementDescription) continue;
        char* plan = StatementPlanText(st);
        printf("statement %d:\n%s", i + 1, plan ? plan : "");
        free(plan);
    }
    if (r) {
        int p = inst->SyntaxErrorPosition;
        printf("error: message %d (%s) at offset %d\n", errorc, argerr ? argerr : "", p);
        tool_print_caret(inst->SQLText, p);
    }
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) StatementTreeDestructor(inst->StatementInstance[i]);
    FreeParserInstance(inst);
    CatalogClose();
    TF_CloseFiles(1);
    tool_logoff();
    return r ? 1 : 0;
}
