// sqlparse: parses SQL text (the arguments joined by blanks, or standard input) and prints each
// statement's parse tree and the query levels, or the syntax error with its position.
//   sqlparse [LOG-ON] [-e] [SQL words...]   -e: grammar mode ESQLC (one statement per text)
// LOG-ON: --machine NAME --user NAME --password-file FILE --account NAME parses inside that
// machine (its date conversions and messages); without them only text that needs no machine parses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toollogon.h"

#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/support/sqltypes.h"
#include "sqldump.h"

static const char* const kUsage =
    "usage: sqlparse [LOG-ON] [-e] [SQL words...]\n"
    "Parse the SQL text (the words, or standard input) and print each statement's\n"
    "parse tree and query levels, or the syntax error with its position.\n"
    "  -e          grammar mode ESQLC (one statement per text)\n"
    "  -h, --help  show this help\n"
    "With LOG-ON the text is parsed inside that machine.\n";

int main(int argc, char** argv) {
    if (tool_help(argc, argv, kUsage)) return 0;
    if (int r = tool_logon(&argc, argv, "sqlparse")) return r;
    int mode = ISQL_UNIX;
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-e") == 0) {
        mode = ESQLC;
        first = 2;
    }
    const std::string text = tool_statement_text(argc, argv, first);
    Types_Init();
    errorc = 0;
    TParserInstance* inst = (TParserInstance*)calloc(1, sizeof(TParserInstance));
    int r = ParseMain(text.c_str(), mode, inst);
    printf("text: %s\n", inst->SQLText ? inst->SQLText : "");
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
        char* t = DumpTree(inst->StatementInstance[i]->MainNode);
        printf("statement %d: %s\n", i + 1, t);
        free(t);
    }
    char* l = DumpLevels(inst->GlobalList);
    printf("levels: %s\n", l);
    free(l);
    if (r) {
        int p = inst->SyntaxErrorPosition;
        printf("error: message %d at offset %d\n", errorc, p);
        tool_print_caret(inst->SQLText, p);
    }
    FreeParserInstance(inst);
    tool_logoff();
    return r;
}
