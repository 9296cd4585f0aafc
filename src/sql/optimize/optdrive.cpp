// The optimizer's driver for one query level: the level's tables, columns and AND parts are put in
// the optimizer's globals, each part is classified into connections, the search chooses the
// cheapest way (or, without a WHERE clause, the plain way that reads every table in FROM order),
// the way is written down as the level's plan and turned into its read loops. Parts the loops do
// not check (a join used up by a key read) are freed here; the optimizer's globals are cleared.
#include <cstdlib>
#include <cstring>

#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"
#include "sql/optimize/translevel.h"

int NoOptimize = 0;

namespace {
struct Text {
    char* s;
    size_t len, cap;
};
}  // namespace

static void put(Text* t, const char* s) {
    size_t n = strlen(s);
    if (!t->s && t->cap) return;
    if (t->len + n + 1 > t->cap) {
        size_t cap = (t->cap + n + 1) * 2;
        char* p = (char*)REALLOC(t->s, cap);
        if (!p) return;
        t->s = p;
        t->cap = cap;
    }
    memcpy(t->s + t->len, s, n + 1);
    t->len += n;
}

// A number in decimal (plans are made at every translation: no formatted print a line).
static void put_number(Text* t, long n) {
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = 0;
    const bool negative = n < 0;
    unsigned long u = negative ? 0UL - (unsigned long)n : (unsigned long)n;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative) *--p = '-';
    put(t, p);
}

static const char* alias_of(int table) {
    TBoundTable* t = (TBoundTable*)OptimizeGraph.FileNodes[table];
    return t->alias ? t->alias : "";
}

// The columns an AND part names, as alias.name, separated by blanks.
static void part_columns(Text* t, int part) {
    const TOptimize* o = &InfoBox[part];
    for (int i = 0; i < o->VariablesInvolved; i++) {
        const TTeskVar* v = o->OptimizeVariableInfo[i].TeskVar;
        put(t, i ? " " : "");
        put(t, v->file ? v->file : "");
        put(t, ".");
        put(t, v->name ? v->name : "");
    }
}

// One line per step: what it does, to which table, and for a check the part and its columns.
static void plan_line(Text* t, int number, const TStep* s) {
    put(t, "  [");
    put_number(t, number);
    put(t, "] ");
    switch (s->ElementType) {
    case ST_READ_RECORD: put(t, "read by key "); put(t, alias_of(s->ElementNumber)); break;
    case ST_READ_SEQUENTIALLY:
        put(t, s->Index == STEP_KEY_OR_INDEX ? "read by key or transient index " : "read all ");
        put(t, alias_of(s->ElementNumber));
        break;
    case ST_LOOP_NESTED: put(t, "loop on values of "); put(t, alias_of(s->ElementNumber)); break;
    case ST_EXTRACT: put(t, "extract columns of "); put(t, alias_of(s->ElementNumber)); break;
    case ST_ABSORPTION:
        put(t, "absorb ");
        put(t, alias_of(s->ElementNumber));
        put(t, " into ");
        put(t, alias_of(s->Index));
        break;
    case ST_CHECK: {
        put(t, "check part ");
        put_number(t, s->ElementNumber);
        put(t, " (");
        part_columns(t, s->ElementNumber);
        put(t, ")");
        break;
    }
    case ST_READ_INDEX: {
        put(t, "read index");
        const TIndexData* d = (const TIndexData*)s->Pointer;
        for (int i = 0; d && i < INDEX_PATH_MAX && d[i].lNest != 0; i++) {
            const TTeskVar* v = d[i].pVar;
            put(t, " ");
            put(t, v && v->file ? v->file : "");
            put(t, ".");
            put(t, v && v->name ? v->name : "");
        }
        break;
    }
    default: put(t, "?"); break;
    }
    put(t, "\n");
}

static char* plan_text(const TTransLevel* L, const TWay* way) {
    // room for a usual plan at once (a failed allocation leaves cap set and s null: nothing is put)
    const size_t first = 64 + 48 * (size_t)(way ? way->Length : 0);
    Text t = {(char*)MALLOC(first), 0, first};
    if (t.s) *t.s = 0;
    put(&t, "level ");
    put_number(&t, L->select_id);
    put(&t, ":");
    for (int i = 0; i < L->ntables; i++) {
        put(&t, " ");
        put(&t, L->tables[i]->alias);
    }
    put(&t, "\n");
    for (int i = 0; way && i < way->Length; i++) plan_line(&t, i, &way->Step[i]);
    return t.s;
}

static void install(TTransLevel* L, TTeskFile** files, int* used) {
    memset(&OptimizeGraph, 0, sizeof OptimizeGraph);
    for (int i = 0; i < L->ntables; i++) files[i] = &L->tables[i]->file;
    OptimizeGraph.NumberOfFN = (int16_t)L->ntables;
    OptimizeGraph.FileNodes = files;
    OptimizeGraph.NumberOfVN = (int16_t)L->ncolumns;
    OptimizeGraph.RealColumns = L->columns;
    ExParts = L->parts;
    NumberOfParts = L->nparts;
    InfoBox = L->infos;
    PartPenalty = L->penalties;
    Used = used;
}

static void uninstall(TTransLevel* L) {
    FreeConnectionLists();
    OptimizeGraphDestructor(-1);  // frees FileNodes too
    for (int i = 0; i < L->ncolumns; i++) {
        free(L->columns[i]->ConnectionNode);
        L->columns[i]->ConnectionNode = nullptr;
        L->columns[i]->NumberOfChildren = 0;
    }
    ExParts = nullptr;
    NumberOfParts = 0;
    InfoBox = nullptr;
    PartPenalty = nullptr;
    Used = nullptr;
}

// Each table is weighed by its number of items: the figure the database's size exit told when the
// table was opened, else an estimate from a sample of its file's groups (the binder's guess stays
// where the file gives none), one table as well as many: the search orders a join by it, and an
// index read that would name much of its table reads the whole file instead.
static void weigh_tables(TTransLevel* L) {
    for (int i = 0; i < L->ntables; i++) {
        TTeskFile* f = &L->tables[i]->file;
        if (f->count_told) continue;  // the database's size exit told it when the table was opened
        const long n = TF_EstimateItems(f);
        if (n >= 0) f->count = n > 0 ? n : 1;
    }
}

int Optimize(TTransLevel* L) {
    if (errorc) return errorc;
    if (L->ntables == 0 || L->ntables > 255 || L->ncolumns > 32000) return errorc = MSG_INTERNAL;
    TTeskFile** files = (TTeskFile**)CALLOC((size_t)L->ntables, sizeof(TTeskFile*));
    int* used = (int*)CALLOC((size_t)L->nparts + 1, sizeof(int));
    if (!files || !used) {
        free(files);
        free(used);
        return errorc;
    }
    install(L, files, used);
    for (int p = 0; p < L->nparts; p++) NodeType(L->parts[p], 0, p);
    TWay* way = nullptr;
    if (L->optimize && !NoOptimize) {
        weigh_tables(L);
        way = SearchWay();
    } else {
        MakeConnectionLists();
        MakeSimpleWay(&way);
    }
    if (!way || StopRequested()) {
        WayDestructor(way, 1);
        uninstall(L);
        free(used);
        if (StopRequested()) errorc = MSG_STOPPED;
        return errorc ? errorc : (errorc = MSG_INTERNAL);
    }
    free(L->plan);
    L->plan = PlanTextKept ? plan_text(L, way) : nullptr;
    GenerateTree(way, &L->first_read, &L->last_read);
    WayDestructor(way, 1);
    for (int p = 0; p < L->nparts; p++) {
        if (!L->infos[p].Carried) KillNode(L->parts[p]);
        L->parts[p] = nullptr;
    }
    uninstall(L);
    free(used);
    if (!L->first_read && !errorc) errorc = MSG_INTERNAL;
    return errorc;
}
