// The plan display: one numbered line per step of a way, with the tables and columns of an index
// path in parentheses per depth.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/optimize/optimize.h"
#include "sql/support/sqlsup.h"

// Turns the steps of a way into readable lines. Q4SqlStepText builds a line by repeated calls of
// put on a growing buffer, and Q4SqlDisplayStep prints that line and frees it. The table name of a
// sequential read comes from OptimizeGraph, so the text has to be made while the graph still
// stands.
int debug_q4_plan = 0;
int PlanTextKept = 1;
FILE* PlanStream = nullptr;

namespace {
// A growing text of plain C storage (no destructor: the engine may jump over it).
struct Text {
    char* s;
    size_t len, cap;
};
}  // namespace

static void put(Text* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void put(Text* t, const char* format, ...) {
    // The first pass only measures and the second writes; each uses up the argument list, which is
    // why it is started twice.
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n < 0 || !t->s) return;
    if (t->len + (size_t)n + 1 > t->cap) {
        // With 50 characters held in 64 bytes, 20 more need 71, so the buffer grows to 2 * 64 + 21
        // = 149.
        size_t cap = t->cap * 2 + (size_t)n + 1;
        char* s = (char*)REALLOC(t->s, cap);
        if (!s) return;
        t->s = s;
        t->cap = cap;
    }
    va_start(ap, format);
    vsnprintf(t->s + t->len, t->cap - t->len, format, ap);
    va_end(ap);
    t->len += (size_t)n;
}

static const char* table_name(const TTeskFile* f) { return f && f->SQLname ? f->SQLname : ""; }

// Entries with lNest 1, 2, 1 print as "( T1 c1 ( T2 c2 ) c3 ) ". An entry with lNest 0 ends the
// path.
static void index_entries(Text* t, const TIndexData* data) {
    long depth = 0;
    for (int i = 0; i < INDEX_PATH_MAX && data[i].lNest != 0; i++) {
        if (data[i].lNest > depth) {
            depth = data[i].lNest;
            put(t, "( %s ", table_name(data[i].pFile));
        } else if (data[i].lNest < depth) {
            depth = data[i].lNest;
            put(t, ") ");
        }
        const TTeskVar* v = data[i].pVar;
        put(t, "%s ", v && v->name ? v->name : "");
    }
    for (; depth > 0; depth--) put(t, ") ");
}

char* Q4SqlStepText(int number, const TStep* step, int show_cost) {
    Text t = {(char*)MALLOC(64), 0, 64};
    if (!t.s) return nullptr;
    t.s[0] = 0;
    put(&t, "[%d] ", number);
    switch (step->ElementType) {
    case ST_READ_RECORD: put(&t, "Read Record"); break;
    case ST_READ_SEQUENTIALLY:
        put(&t, step->Index == STEP_KEY_OR_INDEX ? "Read Records by Key or Transient Index(%s) " : "Read Records Sequentially(%s) ",
            table_name(OptimizeGraph.FileNodes[step->ElementNumber]));
        break;
    case ST_LOOP_NESTED: put(&t, "Loop on Nested Values"); break;
    case ST_EXTRACT: put(&t, "Extract Columns"); break;
    case ST_CHECK: put(&t, "Check Condition"); break;
    case ST_ABSORPTION: put(&t, "Table Absorption"); break;
    case ST_READ_INDEX:
        put(&t, "Read Index Records ");
        if (step->Pointer) index_entries(&t, (const TIndexData*)step->Pointer);
        break;
    default: break;
    }
    // In a searched way these are running totals up to this step, not its own share; they start
    // again at 1 for each table placed.
    if (show_cost) put(&t, " <Cost %g | Fanout %g>", step->fCost, step->fLoop);
    put(&t, "\r\n");
    return t.s;
}

void Q4SqlDisplayStep(int number, const TStep* step, int show_cost) {
    char* line = Q4SqlStepText(number, step, show_cost);
    if (!line) return;
    fputs(line, PlanStream ? PlanStream : stderr);
    free(line);
}
