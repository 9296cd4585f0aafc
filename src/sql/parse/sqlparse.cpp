// ParseMain and the statement preprocessor.
#include "sql/parse/sqlparse.h"

#include <cstdlib>
#include <cstring>

#include "sql/parse/sqlscan.h"
#include "sql/support/sqlsup.h"

TProcessor ParseMode = ISQL_UNIX;
TParserInstance* CurrentParserInstance = nullptr;
char* sql_stmt = nullptr;

extern int yychar;  // the parser's look-ahead token

static int is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static int is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The length of the exponent starting at in[i] ('e' or 'E', a sign, digits) of a number written
// with a point just before it (1.5e-3, 5.E3, .5e2), which the scanner takes as one literal; 0 when
// in[i] starts no such exponent (a name such as e1, or 15e3, which the scanner takes for no number).
static size_t exponent_length(const unsigned char* in, size_t i) {
    if (in[i] != 'e' && in[i] != 'E') return 0;
    size_t j = i, digits = 0;
    while (j > 0 && is_digit(in[j - 1])) j--, digits++;
    if (j == 0 || in[j - 1] != '.') {
        // digits then the point then no digits (5.E3): the point is just before the exponent
        if (digits || i == 0 || in[i - 1] != '.') return 0;
    }
    if (j > 0 && in[j - 1] == '.') j--;
    while (j > 0 && is_digit(in[j - 1])) j--, digits++;
    if (!digits || (j > 0 && (is_letter(in[j - 1]) || in[j - 1] == '_' || in[j - 1] == '#' || in[j - 1] == '.' ||
                              in[j - 1] >= 0x80)))
        return 0;
    size_t k = i + 1;
    if (in[k] == '+' || in[k] == '-') k++;
    if (!is_digit(in[k])) return 0;
    while (is_digit(in[k])) k++;
    return k - i;
}

void StatementPreprocessor(char** text) {
    const unsigned char* in = (const unsigned char*)*text;
    size_t n = strlen(*text);
    // Each input byte gives at most two output bytes (a blank before a byte that ends a word, or
    // the code 3 and a byte for an 8-bit byte); then a final blank and the NUL.
    unsigned char* out = (unsigned char*)MALLOC(2 * n + 2);
    if (!out) return;
    size_t o = 0;
    int inWord = 0, sq = 0, dq = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = in[i];
        // a number's exponent is no word: its sign must not end one (1.5e-3 stays one literal)
        if (size_t e = !inWord && !sq && !dq ? exponent_length(in, i) : 0) {
            memcpy(out + o, in + i, e);
            o += e;
            i += e - 1;
            continue;
        }
        if (is_letter(c) || c >= 0x80 || (inWord && (c == '_' || c == '#' || (c >= '0' && c <= '9')))) {
            inWord = 1;
        } else if (inWord) {
            inWord = 0;
            if (!sq && !dq && c != ' ') out[o++] = ' ';
        }
        if (c == '\'') {
            if (!dq && sq && in[i + 1] == '\'') {
                out[o++] = 1;
                i++;
            } else {
                out[o++] = c;
                if (!dq) sq = !sq;
            }
        } else if (c == '"') {
            if (!sq && dq && in[i + 1] == '"') {
                out[o++] = 2;
                i++;
            } else {
                out[o++] = c;
                if (!sq) dq = !dq;
            }
        } else if (c < 0x80) {
            out[o++] = c;
        } else {
            switch (c) {
            case 0x80: out[o++] = 4; break;
            case 0xA7: out[o++] = 5; break;
            case 0xA2: out[o++] = 6; break;
            case 0x8A: out[o++] = 7; break;
            case 0xA0: out[o++] = 8; break;
            default:
                out[o++] = 3;
                out[o++] = (unsigned char)(c - 0x80);
                break;
            }
        }
    }
    if (inWord && !sq && !dq) out[o++] = ' ';
    out[o] = 0;
    free(*text);
    *text = (char*)out;
}

// The text with value and attribute marks made blanks (as CONVERT of the two marks to two blanks).
static char* marks_to_blanks(const char* input) {
    char* r = STRDUP(input);
    for (char* p = r; p && *p; p++)
        if (*p == (char)mk::VM || *p == (char)mk::AM) *p = ' ';
    return r;
}

// The statements whose tree passed the depth bound are taken out of the instance, so that no walk
// (a tool's dump included) ever meets them; their nodes go with the instance's banks.
static void drop_deep_statements(TParserInstance* inst) {
    int kept = 0;
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
        TStatementInstance* si = inst->StatementInstance[i];
        if (si->MainNode && si->MainNode->depth >= TREE_DEPTH_MAX)
            free(si);
        else
            inst->StatementInstance[kept++] = si;
    }
    inst->NumberOfStatementInstance = (int16_t)kept;
}

int ParseMain(const char* InputString, int mode, TParserInstance* inst) {
    if (!inst) {
        inst = (TParserInstance*)CALLOC(1, sizeof(TParserInstance));
        if (!inst) return 1;
    } else if (inst->InstanceState != NULL_READY) {
        return 0;
    }
    ParseMode = (TProcessor)(mode & 7);
    char* text = marks_to_blanks(InputString ? InputString : "");
    if (!text) return 1;
    StatementPreprocessor(&text);
    sql_stmt = STRDUP(text);
    if (!sql_stmt) {
        free(text);
        return 1;
    }

    inside = 0;
    MakeNames = 0;
    previous_list = current_list = main_list = nullptr;
    inst->FirstSyntaxNodeBank = FirstSyntaxNodeBank = LastSyntaxNodeBank = new_bank();
    PushColumnFlag = 1;
    CurrentParserInstance = inst;
    inst->SyntaxErrorPosition = 0;
    TreeDepthExceeded = TreeDepthExceededAt = 0;
    sql_scan_begin(sql_stmt);

    int r = yyparse();
    int too_deep = r == 0 && TreeDepthExceeded;
    if (too_deep) {
        // Accepted by the grammar but too deep for the walks over its tree: refused where the
        // bound was passed.
        sql_log("SQL text: the statement nests deeper than %d levels", (int)TREE_DEPTH_MAX);
        errorc = MSG_SYNTAX;
        inst->SyntaxErrorPosition = TreeDepthExceededAt;
        drop_deep_statements(inst);
        r = 1;
    } else if (r != 0) {
        // The token at which the parse stopped.
        inst->SyntaxErrorPosition = ScanTokenStart;
        if (errorc == 0 || r == 1 || r == 2) errorc = r == 33 ? MSG_ESQLC_TWO_STMTS : MSG_SYNTAX;
        yychar = -2;
        while (yylex() != 0) {
        }
    }

    inst->GlobalList = main_list;
    PushColumnFlag = 1;
    free(inst->SQLText);
    inst->SQLText = text;
    inst->InstanceState = ET_READY;
    free(Title);
    Title = nullptr;
    sql_scan_end();
    free(sql_stmt);
    sql_stmt = nullptr;
    current_list = previous_list = main_list = nullptr;
    return r != 0 ? 1 : 0;
}
