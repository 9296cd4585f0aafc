// sqlcodes: the SQL engine's processing codes from the command line.
//   sqlcodes translate CORRELATIVE          the F form of an A or IF correlative (others unchanged)
//   sqlcodes eval CODE ITEM [ID [VALUE]]    the code applied to an item: A and IF correlatives are
//                                           translated and run by the F evaluator, F correlatives run
//                                           as they stand, other codes convert VALUE (default: the
//                                           item's first attribute) through the processing-code
//                                           evaluator.
// Log-on options before the command (--machine NAME --user NAME --password-file FILE --account
// NAME) evaluate inside that machine, with its conversions and files; without them only codes
// that need no machine evaluate.
// Items are written with visible marks: '^' attribute mark, ']' value mark, '\' subvalue mark.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toollogon.h"

#include "q4/sdata.h"
#include "sql/codes/correl.h"
#include "sql/codes/fcorrel.h"
#include "sql/codes/pcodes.h"
#include "sql/support/sqlsup.h"
#include "sql/support/sqltypes.h"
#include "sql/codes/tpars.h"

static std::string marks(std::string s) {
    for (char& c : s) {
        if (c == '^') c = (char)mk::AM;
        else if (c == ']') c = (char)mk::VM;
        else if (c == '\\') c = (char)mk::SVM;
    }
    return s;
}

static std::string visible(const char* text, size_t n) {
    std::string s(text, n);
    for (char& c : s) {
        if ((unsigned char)c == mk::AM) c = '^';
        else if ((unsigned char)c == mk::VM) c = ']';
        else if ((unsigned char)c == mk::SVM) c = '\\';
    }
    return s;
}

static int usage(void) {
    fprintf(stderr, "usage: sqlcodes [LOG-ON] translate CORRELATIVE\n       sqlcodes [LOG-ON] eval CODE ITEM [ID [VALUE]]\n");
    return 2;
}

// The F form of a correlative, or null (with the reason on standard error).
static CPSTR to_f(const char* cor) {
    CPSTR c = _CP_mkstr(cor);
    CPSTR f = c == _CP_str_null ? _CP_str_null : TranslateCorrelation(-1, "", c);
    _CP_str_free(c);
    if (f != _CP_str_null) return f;
    fprintf(stderr, "sqlcodes: %s\n", ErrorMessage ? ErrorMessage : "empty correlative");
    return nullptr;
}

static int translate(const char* cor) {
    CPSTR f = to_f(cor);
    if (!f) return 1;
    printf("%s\n", visible(CPTEXT(f), (size_t)CPLEN(f)).c_str());
    _CP_str_free(f);
    return 0;
}

static int is_correlative(const char* code) {
    int c0 = ToUpper(code[0]), c1 = code[0] ? ToUpper(code[1]) : 0;
    return c0 == 'A' || c0 == 'F' || (c0 == 'I' && c1 == 'F');
}

static int run_correlative(const char* code, CPSTR id, CPSTR body) {
    CPSTR f = to_f(code);
    if (!f) return 1;
    std::string text(CPTEXT(f), (size_t)CPLEN(f));
    _CP_str_free(f);
    CPSTR r = ProcessCorrelation(nullptr, id, body, text.c_str());
    if (errorc) {
        fprintf(stderr, "sqlcodes: message %d: %s\n", errorc, ErrorMessage ? ErrorMessage : "");
        return 1;
    }
    printf("%s\n", visible(CPTEXT(r), (size_t)CPLEN(r)).c_str());
    _CP_str_free(r);
    return 0;
}

// Whether the command line logs on to a machine (read before the log-on takes its options out).
static bool g_in_machine = false;

static int run_code(const char* code, CPSTR id, CPSTR body, const std::string& value) {
    char* out = nullptr;
    if (PCodesProcess(code, nullptr, id, body, 1, value.c_str(), &out) != 0) {
        // Outside a machine only the codes the engine converts on its own (MD, MR, ML, ...) work.
        if (g_in_machine)
            fprintf(stderr, "sqlcodes: the code failed\n");
        else
            fprintf(stderr, "sqlcodes: the code failed: outside a machine only the engine's own codes "
                            "convert; dates (D), times (MT), translations (T) and the other conversions "
                            "need one: give --machine and the rest of LOG-ON\n");
        return 1;
    }
    printf("%s\n", visible(out, strlen(out)).c_str());
    free(out);
    return 0;
}

static int eval(int argc, char** argv) {
    const char* code = argv[2];
    std::string item = marks(argv[3]);
    std::string value = argc > 5 ? marks(argv[5]) : item.substr(0, item.find((char)mk::AM));
    CPSTR id = _CP_mkstr(argc > 4 ? argv[4] : "ID");
    CPSTR body = _CP_mkstrl(item.data(), (int)item.size());
    if (PCodesInitialize() != 0) return 1;
    int r = is_correlative(code) ? run_correlative(code, id, body) : run_code(code, id, body, value);
    _CP_str_free(id);
    _CP_str_free(body);
    return r;
}

static const char* const kHelp =
    "usage: sqlcodes [LOG-ON] translate CORRELATIVE\n"
    "       sqlcodes [LOG-ON] eval CODE ITEM [ID [VALUE]]\n"
    "  translate   the F form of an A or IF correlative (others unchanged)\n"
    "  eval        the code applied to an item ('^' attribute mark, ']' value\n"
    "              mark, '\\' subvalue mark)\n"
    "  -h, --help  show this help\n"
    "With LOG-ON the code is evaluated inside that machine; without it only the\n"
    "codes the engine converts on its own (MD, MR, ML ...) work: dates (D), times\n"
    "(MT), translations (T) and the others need a machine.\n";

int main(int argc, char** argv) {
    if (tool_help(argc, argv, kHelp)) return 0;
    for (int i = 1; i < argc; i++) g_in_machine = g_in_machine || strcmp(argv[i], "--machine") == 0;
    if (int r = tool_logon(&argc, argv, "sqlcodes")) return r;
    Types_Init();
    int r;
    if (argc == 3 && strcmp(argv[1], "translate") == 0) r = translate(argv[2]);
    else if (argc >= 4 && argc <= 6 && strcmp(argv[1], "eval") == 0) r = eval(argc, argv);
    else r = usage();
    tool_logoff();
    return r;
}
