// The statement manager's prepare (stmt.h): the engine's per-text environment (flags, user and
// account, the SQL catalog's file and indexes, the one-time transaction probe), a text's parser
// instance made in place of the one of the same name, the parse with the outer-join rewrite by the
// database's rewrite program, the blob parameters, the translation into trees with their cursors,
// and the syntax-error report of a text that does not parse.
#include "sql/stmt/stmt.h"

#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/support/caller.h"
#include "sql/files/itemcache.h"
#include "sql/codes/pcodes.h"
#include "sql/parse/sqlscan.h"
#include "sql/stmt/report.h"
#include "sql/files/sqlfile.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/optimize/optimize.h"
#include "sql/stmt/stmt_phases.h"

static int ConstsInitiated, bInitializationComplete;
enum { TRANS_PROBE_DONE = 5789 };
static int TransProbe;
// The marks that set and clear the database's named variables, made once per process and kept for
// its life. Only marks in use are made: an optimizer drops the store of a static never read, and the
// string it held is then a leak.
static CPSTR CPAM, CPVM;

// ---- the environment ----

void GetFlags(long Flags) {
    SilenceFlag = (int)(Flags & FLAG_SILENCE);
    NoPagingFlag = (int)(Flags & FLAG_NO_PAGING);
    NoHeadingFlag = (int)(Flags & FLAG_NO_HEADING);
    NoOptimizeFlag = (int)(Flags & FLAG_NO_OPTIMIZE);
    CasingOnFlag = (int)(Flags & FLAG_CASING_ON);
    if (CasingOnFlag) CasingFlag = (int)(Flags & FLAG_CASING);
    PhysicalFlag = (int)(Flags & FLAG_PHYSICAL);
    NullAsEmptyFlag = (int)(Flags & FLAG_NULL_AS_EMPTY);
    int p = (int)((Flags & FLAG_PRECISION) >> FLAG_PRECISION_SHIFT);
    if (p >= 1 && p <= 7) Precision = p - 1;
    PrinterOnFlag = (int)(Flags & FLAG_PRINTER_ON);
    NoOptimize = NoOptimizeFlag != 0;
}

static CPSTR one_char(char c) {
    char s[2] = {c, 0};
    return _CP_mkstr(s);
}

// Replaces *to by a copy of attribute n (1-based) of text whose fields are separated by blanks; an
// empty attribute leaves it as it is, and so does an equal one (no new copy).
static void copy_word(char** to, const char* text, int n) {
    const char* p = text;
    while (*p == ' ') p++;
    for (int i = 1; i < n && *p; i++) {
        while (*p && *p != ' ') p++;
        while (*p == ' ') p++;
    }
    const char* e = p;
    while (*e && *e != ' ') e++;
    if (e == p) return;
    const size_t len = (size_t)(e - p);
    if (*to && strlen(*to) == len && memcmp(*to, p, len) == 0) return;
    char* w = BlockToString(p, len);
    if (!w) return;
    free(*to);
    *to = w;
}

// The user exit's answer (the process's line, user and account) changes only at a log-on, which
// moves the machine's name generation: the answer is asked again only once that has moved (and at
// every text outside a booted machine, where there is no generation to ask).
static char* WhoText;  // the last answer, null when none was given
static uint64_t WhoGeneration;
static int WhoKnown;

static const char* who_answer(void) {
    uint64_t generation = 0;
    const int known = _CP_name_generation(&generation) == 0;
    if (known && WhoKnown && generation == WhoGeneration) return WhoText;
    free(WhoText);
    WhoText = nullptr;
    CPSTR info = _CP_str_null, code = _CP_mkstr("u50bb");
    const bool told = _CP_oconv(&info, _CP_str_null, code) >= 0 && CPLEN(info) > 0;
    if (told) WhoText = BlockToString(CPTEXT(info), (size_t)CPLEN(info));
    _CP_str_free(code);
    _CP_str_free(info);
    WhoKnown = known && (WhoText || !told);  // an answer lost for want of memory is asked again
    WhoGeneration = generation;
    return WhoText;
}

static void InitConsts(void) {
    if (!ConstsInitiated) {
        CPAM = one_char((char)mk::AM);
        CPVM = one_char((char)mk::VM);
        ConstsInitiated = 1;
    }
    if (GlobalCaller == ISQL_UNIX_CALLER) return;
    // the process's port, user and account, as the database's user exit gives them
    if (const char* text = who_answer()) {
        copy_word(&TESK_user_id, text, 2);
        copy_word(&TESK_md, text, 3);
    }
}

static int system_number(int n, int* value) {
    CPSTR s = _CP_str_null;
    int ok = _CP_system(&s, n, -1) >= 0 && GetIntegerFromCPSTR(s, value) == 0;
    _CP_str_free(s);
    return ok;
}

static void InitFiles(void) {
    int v;
    if (system_number(2, &v) && v > 0) TermWidth = v;
    if (system_number(3, &v) && v > 0) TermDepth = v;
    char* name = STRDUP("TABLES");
    CPSTR rt = _CP_str_null;
    // The engine's own access: the image follows the catalog's files only while this is set.
    __sql_catalog = 1;
    TFileId* fid = name ? TF_Open(&name, "SQL", "TABLES", nullptr, &rt) : nullptr;
    __sql_catalog = 0;
    free(name);
    _CP_str_full_free(&rt);
    if (!fid) {
        // statements then run without the catalog: tables are described by their dictionaries
        TF_Layer()->CatalogFlag = 0;
        errorc = 0;
        return;
    }
    fid->Removable = 0;
    TTeskFile* f = (TTeskFile*)CALLOC(1, sizeof(TTeskFile));
    if (!f) return;
    f->FileValueLevel = f->index = f->SelectId = -1;
    f->select_list = -1;
    f->ItemIndexInWhereTable = f->ItemIdIndexInWhereTable = -1;
    f->DataHandle = fid->DataHandle;
    f->DictHandle = fid->DictHandle;
    TF_Layer()->CatalogTeskFile = f;
    TF_Layer()->CatalogFlag = 1;
    CPSTR file = _CP_mkstr("SQL,TABLES,"), expr = _CP_mkstr("a1:\";\":2:\";\":3");
    __sql_catalog = 1;
    if (_CP_root(file, expr, &TF_Layer()->CatalogIndexHandler) < 0) TF_Layer()->CatalogIndexHandler = -1;
    _CP_str_free(expr);
    expr = _CP_mkstr("a1");
    if (_CP_root(file, expr, &TF_Layer()->FirstCatalogIndexHandler) < 0) TF_Layer()->FirstCatalogIndexHandler = -1;
    _CP_str_free(expr);
    expr = _CP_mkstr("a23");
    if (_CP_root(file, expr, &TF_Layer()->RefByCatalogIndexHandler) < 0) TF_Layer()->RefByCatalogIndexHandler = -1;
    __sql_catalog = 0;
    _CP_str_free(expr);
    _CP_str_free(file);
}

int CreateEnvironment(int caller, long Flags) {
    errorc = 0;
    LineCounter = 0;
    if (!bInitializationComplete) {
        _CP_cache_activate();
        PCodesInitialize();
        bInitializationComplete = 1;
    }
    free(argerr);
    argerr = nullptr;
    GlobalCaller = caller;
    InitConsts();
    GetFlags(Flags);
    if (PrinterOnFlag) _CP_printer(1);
    // looked for again while it is missing: the catalog program makes it with the first table
    if (!TF_Layer()->CatalogTeskFile) InitFiles();
    // a transaction already open (an outer level's, which refuses a deeper begin) shows they work
    if (TransProbe != TRANS_PROBE_DONE && !_CP_trans_level()) {
        if (_CP_trans(1, 0, _CP_str_null) < 0)
            errorc = MSG_TRANS_PROBE;
        else
            TransProbe = TRANS_PROBE_DONE;
        _CP_trans(3, 0, _CP_str_null);
    }
    // the decimal point the C library writes numbers with, asked of the locale (not printed: this
    // runs for every statement)
    SQL_ConvertNum = localeconv()->decimal_point[0] != SQL_DecimalChar;
    return errorc;
}

// ---- a text's parser instance ----

TParserInstance* AllocateStatement(const char* ProcName) {
    RemoveInstance(LocateStatement(ProcName));
    TParserInstance* inst = (TParserInstance*)CALLOC(1, sizeof(TParserInstance));
    if (!inst) return nullptr;
    inst->Name = STRDUP(ProcName ? ProcName : "");
    if (!inst->Name) return free(inst), nullptr;
    inst->Next = StmtLayer()->InstanceList;
    StmtLayer()->InstanceList = inst;
    return inst;
}

// ---- the syntax-error report ----

void SyntaxErrorPlace(const char* text, int p, int* attribute, int* value, int* position) {
    int len = text ? (int)strlen(text) : 0;
    if (p > len) p = len;
    if (p < 0) p = 0;
    int a = p > 0 ? 1 : 0, v = p > 0 ? 1 : 0, start = 0;
    for (int i = 0; i < p; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == 0xFE) {
            a++;
            v = 1;
            start = i + 1;
        } else if (c == 0xFD) {
            v++;
            start = i + 1;
        }
    }
    *attribute = a;
    *value = v;
    *position = p - start;
}

namespace {

// The word of the text ending just before position e (letters, digits, '_'), upper-cased into out.
void word_before(const char* T, int e, char* out, size_t room) {
    int b = e;
    while (b > 0 && (isalnum((unsigned char)T[b - 1]) || T[b - 1] == '_')) b--;
    size_t n = 0;
    for (int k = b; k < e && n + 1 < room; k++) out[n++] = (char)toupper((unsigned char)T[k]);
    out[n] = 0;
}

// The text upper-cased, with every run of blanks and marks one blank (into out, room bytes).
void folded(const char* T, int len, char* out, size_t room) {
    size_t n = 0;
    for (int k = 0; k < len && n + 1 < room; k++) {
        const unsigned char c = (unsigned char)T[k];
        const bool blank = c <= ' ' || c >= 0xFC;
        if (blank && (n == 0 || out[n - 1] == ' ')) continue;
        out[n++] = blank ? ' ' : (char)toupper(c);
    }
    out[n] = 0;
}

// What a syntax error most likely means, for the cases a person meets first: a function called by
// a name the engine does not know (its scalar functions are the ODBC escapes {fn NAME(...)}), an
// expression or alias in GROUP BY (which takes column names only), a DROP INDEX without its table.
// Empty when none applies.
void syntax_hint(const char* T, int p, char* hint, size_t room) {
    hint[0] = 0;
    const int len = (int)strlen(T);
    int at = p;
    while (at < len && T[at] == ' ') at++;
    char before[2048];
    folded(T, p, before, sizeof before);
    char all[2048];
    folded(T, len, all, sizeof all);
    if (strncmp(all, "DROP INDEX ", 11) == 0 && !strchr(all, '.')) {
        snprintf(hint, room, "DROP INDEX names the index by its table: DROP INDEX table.index");
        return;
    }
    const char* group = strstr(before, "GROUP BY ");
    for (const char* g = group; g; g = strstr(g + 1, "GROUP BY ")) group = g;
    if (group && !strstr(group, " HAVING ") && !strstr(group, " ORDER BY ") && !strstr(group, " UNION ")) {
        snprintf(hint, room, "GROUP BY takes column names only: no expressions, functions or select-list aliases");
        return;
    }
    if (at < len && T[at] == '(') {
        int e = p;
        while (e > 0 && T[e - 1] == ' ') e--;
        char name[64];
        word_before(T, e, name, sizeof name);
        if (!name[0] || is_reswrd(name)) return;
        size_t end = strlen(before);
        while (end > 0 && before[end - 1] == ' ') end--;
        const bool escape = end >= strlen(name) + 4 && strncmp(before + end - strlen(name) - 4, "{FN ", 4) == 0;
        if (escape)
            snprintf(hint, room, "Unknown scalar function: %s (sqlshell --help lists them)", name);
        else
            snprintf(hint, room, "Unknown function: %s; the scalar functions are the ODBC escapes {fn NAME(...)} "
                     "that sqlshell --help lists", name);
    }
}

}  // namespace

void PrintSyntaxError(const TParserInstance* inst) {
    const char* T = inst->SQLText ? inst->SQLText : "";
    int len = (int)strlen(T);
    int p = inst->SyntaxErrorPosition;
    if (p < 0) p = 0;
    if (p > len) p = len;
    // the text with a caret at the error point, one attribute per line
    char* shown = (char*)MALLOC((size_t)len + 2);
    if (!shown) return;
    memcpy(shown, T, (size_t)p);
    shown[p] = '^';
    memcpy(shown + p + 1, T + p, (size_t)(len - p) + 1);
    char* line = shown;
    for (char* c = shown;; c++) {
        if (*c == (char)0xFE || *c == 0) {
            char end = *c;
            *c = 0;
            OutPut(line, STREAM_STDOUT);
            NewLineFunc(STREAM_STDOUT);
            if (!end) break;
            line = c + 1;
        }
    }
    free(shown);
    int a, v, pos;
    SyntaxErrorPlace(T, p, &a, &v, &pos);
    char msg[96];
    snprintf(msg, sizeof msg, "Syntax error: attribute %i, value %i, position %i", a, v, pos);
    OutPut(msg, STREAM_STDOUT);
    NewLineFunc(STREAM_STDOUT);
    char hint[160];
    syntax_hint(T, p, hint, sizeof hint);
    if (hint[0]) {
        OutPut(hint, STREAM_STDOUT);
        NewLineFunc(STREAM_STDOUT);
    }
}

// ---- blob parameters ----

enum { LF_BLOB_PARAM = LF_BINARY_HEX, BLOB_MARKERS = 2 };

int AttachBlobsToNodes(TParserInstance* inst, const char* stream, long length) {
    const char* entry[MAX_BLOBS];
    long size[MAX_BLOBS];
    int n = 0;
    long off = 0;
    while (off < length) {
        // an entry: its byte count in decimal, a NUL, the bytes, one separator byte
        long start = off, count = 0;
        while (off < length && stream[off] >= '0' && stream[off] <= '9') count = count * 10 + (stream[off++] - '0');
        if (off >= length || stream[off] != 0 || off == start || count > length - off - 1) return errorc = MSG_BAD_BLOB;
        if (n == MAX_BLOBS) return errorc = MSG_BAD_BLOB;
        entry[n] = stream + start;
        size[n] = off + 1 + count - start;
        n++;
        off += 1 + count + 1;
    }
    for (TSyntaxNodeBank* b = inst->FirstSyntaxNodeBank; b; b = b->Flink)
        for (int i = 0; i < b->NodesNumber; i++) {
            node_t* nd = &b->Nodes[i];
            if (nd->cnt != 0 || nd->typ != LF_BLOB_PARAM || !nd->id || strlen(nd->id) <= BLOB_MARKERS) continue;
            char* end;
            long k = strtol(nd->id + BLOB_MARKERS, &end, 10);
            if (*end || k < 0 || k >= n) return errorc = MSG_BAD_BLOB;
            char* text = (char*)MALLOC((size_t)size[k] + 1);
            if (!text) return errorc;
            memcpy(text, entry[k], (size_t)size[k]);
            text[size[k]] = 0;
            free(nd->id);
            nd->id = text;
        }
    return 0;
}

// ---- the outer-join rewrite ----

static void set_named(const char* name, const char* value) {
    CPSTR v = _CP_mkstr(value), out = _CP_str_null, code = _CP_mkstr("u0091");
    CPSTR named = _CP_str_null;
    CPSTR n = _CP_mkstr(name);
    _CP_cat(&named, n, CPAM);
    CPSTR whole = _CP_str_null;
    _CP_cat(&whole, named, v);
    _CP_oconv(&out, whole, code);
    _CP_str_free(n);
    _CP_str_free(named);
    _CP_str_free(whole);
    _CP_str_free(v);
    _CP_str_free(out);
    _CP_str_free(code);
}

static char* get_named(const char* name) {
    CPSTR n = _CP_mkstr(name), out = _CP_str_null, code = _CP_mkstr("u0091");
    char* r = nullptr;
    if (_CP_oconv(&out, n, code) >= 0) r = BlockToString(CPTEXT(out), (size_t)CPLEN(out));
    _CP_str_free(n);
    _CP_str_free(out);
    _CP_str_free(code);
    return r;
}

static void clear_named(const char* name) {
    CPSTR n = _CP_mkstr(name), named = _CP_str_null, out = _CP_str_null, code = _CP_mkstr("u0091");
    _CP_cat(&named, n, CPVM);
    _CP_oconv(&out, named, code);
    _CP_str_free(n);
    _CP_str_free(named);
    _CP_str_free(out);
    _CP_str_free(code);
}

static int RunBasicProgramHook(const char* text, const char* account, int identifier, char** modified) {
    *modified = nullptr;
    char id[16];
    snprintf(id, sizeof id, "%d", identifier);
    set_named("sql_statement", text);
    set_named("sql_account", account ? account : "");
    set_named("sql_identifier", id);
    CPSTR cmd = _CP_mkstr("run sql,bpnf, sql-modify-statement"), cap = _CP_str_null, ret = _CP_str_null;
    int r = _CP_execute(3, cmd, &cap, &ret);
    int code = 0;
    int result = 0;
    if (r < 0 || (GetIntegerFromCPSTR(ret, &code) == 0 && code == 428)) {
        result = MSG_REWRITE_FAILED;
    } else {
        char* err = get_named("sql_err");
        int e = err ? atoi(err) : 0;
        free(err);
        if (e) {
            result = e;
            free(argerr);
            argerr = get_named("sql_err_arg");
        } else {
            char* s = get_named("sql_statement_new");
            if (s && *s)
                *modified = s;
            else
                free(s), result = MSG_REWRITE_FAILED;  // nothing to parse in place of the text
        }
    }
    _CP_str_free(cmd);
    _CP_str_free(cap);
    _CP_str_free(ret);
    static const char* names[] = {"sql_statement", "sql_err", "sql_err_arg", "sql_account", "sql_identifier",
                                  "sql_statement_new"};
    for (const char* n : names) clear_named(n);
    return result;
}

static int FoundOuterJoin(TParserInstance* inst) {
    for (TSyntaxNodeBank* b = inst->FirstSyntaxNodeBank; b; b = b->Flink)
        for (int i = 0; i < b->NodesNumber; i++)
            if (b->Nodes[i].cnt != 0 && b->Nodes[i].typ == 53) return 1;
    return 0;
}

// ---- prepare and run ----

int stmt_int::TranslateForRun(TParserInstance* inst, int bDisableExtFetch) {
    const int kept = PlanTextKept;
    PlanTextKept = 0;
    const int r = GenerateExecutableTrees(inst, bDisableExtFetch);
    PlanTextKept = kept;
    return r;
}

static int parse_text(TParserInstance* inst, const char* text) {
    int mode = StmtLayer()->Dynamic && GlobalCaller == ESQLC_CALLER ? ESQLC_DYNAMIC : GlobalCaller;
    errorc = 0;
    if (ParseMain(text, mode, inst) != 0 && errorc <= 0) errorc = MSG_SYNTAX;
    return errorc;
}

int PrepareStatement(const char* SQLStatement, long Flags, const char* ProcName, const char* BlobStream,
                     long lStreamLength, int bDisableExtFetch) {
    errorc = 0;
    free(argerr);
    argerr = nullptr;
    RunTimeActive = 0;
    if (CreateEnvironment(Caller, Flags)) return errorc;
    TParserInstance* inst = AllocateStatement(ProcName);
    if (!inst) return errorc;
    parse_text(inst, SQLStatement);
    if (errorc <= 0 && FoundOuterJoin(inst)) {
        char* modified = nullptr;
        int r = RunBasicProgramHook(SQLStatement, TESK_md, 1, &modified);
        if (r) return errorc = r;
        inst = AllocateStatement(ProcName);
        if (!inst) return free(modified), errorc;
        parse_text(inst, modified);
        free(modified);
    }
    inst->InstanceState = ST_READY;
    if (errorc <= 0) {
        errorc = 0;
        if (BlobStream && lStreamLength > 0 && AttachBlobsToNodes(inst, BlobStream, lStreamLength)) {
            RemoveInstance(inst);
            return errorc;
        }
        if (stmt_int::TranslateForRun(inst, bDisableExtFetch)) {
            RemoveInstance(inst);
            return errorc;
        }
        AttachCursors(inst, bDisableExtFetch);
        inst->InstanceState = ET_READY;
        return errorc;
    }
    errorc = MSG_SYNTAX;
    PrintSyntaxError(inst);
    return errorc;
}

int PrepareDirect(const char* SQLStatement, long Flags, const char* ProcName, const char* BlobStream,
                  long lStreamLength, int bDisableExtFetch) {
    if (!TF_Layer()->CatalogTeskFile) TF_Layer()->CatalogIndexHandler = TF_Layer()->FirstCatalogIndexHandler = TF_Layer()->RefByCatalogIndexHandler = -1;
    if (PrepareStatement(SQLStatement, Flags, ProcName, BlobStream, lStreamLength, bDisableExtFetch)) error_msg();
    return errorc;
}

