// The statement manager's free (stmt.h): a prepared text removed with its statements' trees, what
// their runs made and its parse; every text of the process at its end; and the trees of a text
// whose run failed, dropped at once, the text kept to be translated again before it next runs.
#include "sql/stmt/stmt.h"

#include <cstdlib>

#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/stmt/stmt_phases.h"

using namespace stmt_int;

// ---- parser instances ----

static void KillSInstance(TStatementInstance* st) {
    if (!st) return;
    StatementRunDestructor(st);
    StatementTreeDestructor(st);
}

static void KillPInstance(TParserInstance* inst) {
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) KillSInstance(inst->StatementInstance[i]);
    // the statements' records, the node banks, the levels, the texts and the record
    FreeParserInstance(inst);
}

void stmt_int::forget_stale(TParserInstance* inst) { free(StaleText(inst, 1)); }

void RemoveInstance(TParserInstance* inst) {
    if (!inst) return;
    forget_stale(inst);
    for (TParserInstance** p = &StmtLayer()->InstanceList; *p; p = &(*p)->Next)
        if (*p == inst) {
            *p = inst->Next;
            break;
        }
    KillPInstance(inst);
    // freeing the text's cursors may have marked the text itself for translation again
    forget_stale(inst);
}

void RemoveStatement(const char* ProcName) { RemoveInstance(LocateStatement(ProcName)); }

int KillParserInstanceList(void) {
    while (StmtLayer()->InstanceList) RemoveInstance(StmtLayer()->InstanceList);
    return errorc;
}

// ---- a run that failed ----

// A run that ends in a message leaves its trees part-way: node states, select lists, group records
// and ready results of the failed run, which the next run would carry on from. The trees are freed
// at once (with what the failed run held) and the text is translated again from its parse when it
// next runs, after the failed run's changes were rolled back (blob parameters stay in the parse).
void stmt_int::free_trees(TParserInstance* inst) {
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) KillSInstance(inst->StatementInstance[i]);
}

void stmt_int::drop_failed_trees(TParserInstance* inst) {
    int failure = errorc;
    char* failure_arg = argerr;
    argerr = nullptr;
    MarkStale(inst, PreparedFetching(inst));
    // without memory for the record the trees stay: a stale run is better than a lost text
    if (StaleText(inst, 0)) free_trees(inst);
    free(argerr);
    errorc = failure;
    argerr = failure_arg;
}

