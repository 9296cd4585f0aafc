// The statement manager's run (stmt.h), where a text's trip begins and ends: ExecuteDirect prepares
// the text (stmt_prepare.cpp) and runs it here. A run translates again a text marked stale, runs its
// statements one by one through the run steps (stmt_run.cpp), puts back a failed run's changes and
// drops its trees (stmt_free.cpp), then commits or rolls back and prints the completion or the
// error. The SQL README's "A statement's trip" follows it step by step.
#include "sql/stmt/stmt.h"

#include <cstdlib>

#include "sql/support/caller.h"
#include "sql/files/itemcache.h"
#include "sql/codes/pcodes.h"
#include "sql/support/sqlsup.h"
#include "sql/parse/sqlparse.h"
#include "sql/translate/sqltrans.h"
#include "sql/support/undo.h"
#include "sql/stmt/stmt_phases.h"

using namespace stmt_int;

// ---- parser instances ----

TParserInstance* LocateStatement(const char* ProcName) {
    for (TParserInstance* i = StmtLayer()->InstanceList; i; i = i->Next)
        if (i->Name && cistrcmp(i->Name, ProcName ? ProcName : "") == 0) return i;
    return nullptr;
}

// ---- the run ----

// Binding records each name's column in the parse's name lists; the columns went with the trees.
static void forget_bindings(TParserInstance* inst) {
    for (TGlobalList* level = inst->GlobalList; level; level = level->next)
        for (TTeskVarId* e = level->First; e; e = e->Next) e->TeskVar = nullptr;
}

// Translates a text whose last run failed, or whose positioned statements lost their cursor; 0, or
// the message of its translation (the text then stays to be translated at its next run).
static int translate_again(TParserInstance* inst) {
    TStaleText* r = StaleText(inst, 0);
    if (!r) return 0;
    free_trees(inst);
    forget_bindings(inst);
    if (TranslateForRun(inst, r->fetching)) {
        int failure = errorc;
        free_trees(inst);
        inst->InstanceState = ET_READY;
        return errorc = failure;
    }
    AttachCursors(inst, r->fetching);
    forget_stale(inst);
    return 0;
}

int ExecuteStatement(const char* ProcName) {
    TParserInstance* inst = LocateStatement(ProcName);
    if (!inst || inst->InstanceState != ET_READY) return -1;
    // a message left by an earlier run (a prepared text run again after it failed) is no failure of
    // this one: the run steps stop at any message they find set
    errorc = 0;
    free(argerr);
    argerr = nullptr;
    if (translate_again(inst)) return errorc;
    TParserInstance* saved = CurrentParserInstance;
    CurrentParserInstance = inst;
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
        TStatementInstance* st = inst->StatementInstance[i];
        int kind = st->StatementType;
        TStatementRun run = StatementRunStep(kind);
        if (!run)
            errorc = MSG_NOT_IMPLEMENTED;
        else
            run(st);
        if (errorc) break;
    }
    if (errorc && errorc != MSG_SUSPENDED) {
        // the failed text's changes are put back while its files are still open: releasing its
        // trees closes them, and a journal written through closed files would put nothing back
        TF_JournalUndo();
        drop_failed_trees(inst);
    }
    CurrentParserInstance = saved;
    return errorc;
}

int RunDirect(const char* ProcName) {
    returnc = argreturn = RowsModified = 0;
    SetCompletionText(nullptr);
    _CP_cache_deactivate();
    _CP_cache_activate();
    if (GlobalCaller != ODBC_CALLER) PCodesInitialize();
    int r = ExecuteStatement(ProcName);
    if (r == 0) {
        int outer = _pSQL_outer_trans();
        // a commit that fails is a failure, reported as one, never a completion; inside an outer
        // level's transaction the text's changes are that transaction's, for its commit or rollback
        if (_pSQL_commit() <= 0) {
            errorc = r = MSG_COMMIT_FAILED;
            if (outer) TF_JournalClear();
            else _pSQL_rollback();
            error_msg();
        } else {
            cmd_complete_msg();
        }
    } else if (r == MSG_SUSPENDED) {
        // the SELECT goes on with the next fetch: its transaction stays open
        return r;
    } else {
        if (r == MSG_REPORT_STOPPED)
            errorc = 0;
        else if (r > 0)
            error_msg();
        _pSQL_rollback();
    }
    CursorsKeepTransaction();
    return r;
}

int ExecuteDirect(const char* SQLStatement, int Flags, const char* ProcName) {
    errorc = 0;
    if (PrepareDirect(SQLStatement, Flags, ProcName, nullptr, 0, 1)) return errorc;
    return RunDirect(ProcName);
}
