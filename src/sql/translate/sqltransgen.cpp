// Statement translation: the kind of each statement and its description, the translators it is
// handed to (queries, statements that change rows, table and index definitions), the transaction
// statements, and the run steps of the transaction and index statements.
#include <cstdlib>
#include <cstring>

#include "sql/catalog/sqlcatalog.h"
#include "sql/parse/sqlparse.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/support/undo.h"

// ---- transactions ----

static int TransStatementKL(TStatementInstance* st) {
    node_t* root = st->MainNode;
    if (root->etyp == CL_END_TRANSACTION) {
        // The run step compares this number with 287 (commit) and 372 (rollback), so it has to be
        // passed on unchanged.
        TranslatedStatement()->action = root->number;
        return 0;
    }
    // 398 matches neither of those numbers, which sends the run step to its last branch, where the
    // modes are set.
    TranslatedStatement()->action = 398;
    // -1 marks a part the statement left out, because 0 is a real value; the run step tests for >=
    // 0.
    TranslatedStatement()->arg1 = root->a1 ? root->a1->number : -1;
    TranslatedStatement()->arg2 = root->a3 ? root->a3->number : -1;
    return 0;
}

int InitTransRuntime(TStatementInstance* st) {
    TStatementDescription* d = (TStatementDescription*)st->StatementDescription;
    if (!d) return errorc = MSG_INTERNAL;
    if (d->action == 287) {
        // Read before the commit, so that the test below sees the state the commit started from. A
        // commit result of 0 or less is an error only if this was nonzero.
        int outer = _pSQL_outer_trans();
        int r = _pSQL_commit();
        if (r <= 0 && outer) {
            TF_JournalClear();
            return errorc = 70;
        }
        returnc = 508;
    } else if (d->action == 372) {
        _pSQL_rollback();
        returnc = 509;
    } else {
        int A = d->arg1, V = d->arg2;
        if (A < 0 && V < 0) return errorc = MSG_SYNTAX;
        if (A >= 0) {
            // Access 1 cannot go with level 1, whether the level is given here or already in
            // force. With arg1 = 1, arg2 = -1 and trans_lvl = 1 the result is 61, and nothing has
            // been changed yet.
            if (A == 1 && (V >= 0 ? V : trans_lvl) == 1) return errorc = 61;
            trans_acc = A;
        }
        if (V >= 0) {
            trans_lvl = V;
            // Keeps the same rule from the other side: if access was 1 and the statement names
            // just level 1, access drops to 0.
            if (V == 1) trans_acc = 0;
        }
        returnc = 507;
    }
    return errorc;
}

// ---- index statements: the description made here, the change passed when the statement runs ----

static int index_statement(TStatementInstance* st, int create) {
    TIndexDescription* x = nullptr;
    int r = create ? CreateIndexStatementKL(st->MainNode, &x) : DropIndexStatementKL(st->MainNode, &x);
    // Stored even when the call failed, so that whatever was made is released with the
    // description.
    TranslatedStatement()->index = x;
    return r ? r : errorc;
}

static int index_runtime(TStatementInstance* st, int create) {
    TStatementDescription* d = (TStatementDescription*)st->StatementDescription;
    if (!d || !d->index) return errorc = MSG_INTERNAL;
    errorc = 0;
    return create ? CreateIndex(d->index) : DropIndex(d->index);
}

int InitCreateIndexRuntime(TStatementInstance* st) { return index_runtime(st, 1); }
int InitDropIndexRuntime(TStatementInstance* st) { return index_runtime(st, 0); }

// ---- statements ----

static void free_description(TStatementDescription* d) {
    if (!d) return;
    // Parts already handed to a SELECT node were set to null in their level, so this frees what
    // the tree did not take.
    for (int i = 0; i < d->nlevels; i++) TransLevelDestructor(d->levels[i]);
    free(d->levels);
    // ncols is set while the query block is translated, before titles is allocated, so a failure
    // in between leaves a count without an array.
    for (int i = 0; d->titles && i < d->ncols; i++) free(d->titles[i]);
    free(d->titles);
    free(d->widths);
    free(d->justification);
    free(d->rtypes);
    IndexDescriptionDestructor(d->index);
    free(d);
}

// The tree is killed first because its nodes were built from arrays, such as orders and
// where_types, that the levels still own and free. Both pointers are cleared, but st itself stays
// with the caller.
void StatementTreeDestructor(TStatementInstance* st) {
    if (!st) return;
    KillNode(st->MainExecNode);
    st->MainExecNode = nullptr;
    free_description((TStatementDescription*)st->StatementDescription);
    st->StatementDescription = nullptr;
}

static int kind_of(int code) {
    switch (code) {
    case CL_ALTER_TABLE: case CL_CREATE_TABLE: case CL_DROP_TABLE: case CL_DROP_VIEW: return TP_MODIFY_TABLE;
    case CL_CREATE_INDEX: return TP_CREATE_INDEX;
    case CL_DROP_INDEX: return TP_DROP_INDEX;
    case CL_DELETE_POSITIONED: return TP_DELETE_POS;
    case CL_DELETE_SEARCHED: return TP_DELETE_SEARCHED;
    case CL_GRANT: case CL_REVOKE: return TP_NOT_IMPLEMENTED;
    case CL_INSERT: return TP_INSERT;
    case CL_SELECT: return TP_SELECT;
    case CL_SET_TRANSACTION: case CL_END_TRANSACTION: return TP_TRANS;
    case CL_UPDATE_POSITIONED: return TP_UPDATE_POS;
    case CL_UPDATE_SEARCHED: return TP_UPDATE_SEARCHED;
    default: return TP_STATEMENT_UNDEFINED;
    }
}

// Delete and update share a translator and differ in the last argument, 0 or 1. The clause code is
// needed just for table statements, where several codes share one kind.
static int translate(TStatementInstance* st, int code) {
    switch (st->StatementType) {
    case TP_SELECT: return SelectStatementKL(st);
    case TP_DELETE_SEARCHED: return SearchedDmlKL(st, 0);
    case TP_UPDATE_SEARCHED: return SearchedDmlKL(st, 1);
    case TP_TRANS: return TransStatementKL(st);
    case TP_INSERT: return InsertStatementKL(st);
    case TP_MODIFY_TABLE:
        return code == CL_CREATE_TABLE ? CreateTableStatementKL(st) : code == CL_ALTER_TABLE ? AlterTableStatementKL(st) : DropTableOrViewStatementKL(st);
    case TP_CREATE_INDEX: return index_statement(st, 1);
    case TP_DROP_INDEX: return index_statement(st, 0);
    case TP_DELETE_POS: return PositionedDmlKL(st, 0);
    case TP_UPDATE_POS: return PositionedDmlKL(st, 1);
    case TP_NOT_IMPLEMENTED:
        // privileges are not kept: GRANT and REVOKE make no tree and complete with "not implemented"
        // (InitNIRuntime), so the rest of their text still runs
        return 0;
    default: return errorc;
    }
}

int GenerateExecutableTree(TStatementInstance* st, int) {
    if (!st || !st->MainNode) return errorc = MSG_INTERNAL;
    int code = st->MainNode->etyp;
    // Here, and for a clause without a kind below, the statement gets no description and the
    // result is whatever errorc already holds.
    if (st->MainNode->typ != NK_CLAUSE) return errorc;
    if (code == CL_CREATE_VIEW) return errorc = MSG_NOT_IMPLEMENTED;
    int kind = kind_of(code);
    if (kind == TP_STATEMENT_UNDEFINED) return errorc;
    st->StatementType = kind;
    TStatementDescription* d = (TStatementDescription*)CALLOC(1, sizeof(TStatementDescription));
    if (!d) return errorc;
    d->kind = kind;
    // Attached before translation starts, so StatementTreeDestructor can free a description left
    // half filled by a failure.
    st->StatementDescription = d;
    TStatementDescription* saved = TranslatedStatement();
    TranslationBegin(d);
    // The result is dropped and errorc is returned instead, so a translator must report failure
    // through errorc.
    translate(st, code);
    // Brings back the description alone: the output flag, ORDER BY list and main level return to
    // their starting values, so a translator must read them before this point.
    TranslationBegin(saved);
    return errorc;
}

// Translates the statements in order and stops at the first failure, leaving the trees already
// built in place. The previous parser instance is restored on both ways out.
int GenerateExecutableTrees(TParserInstance* inst, int bDisableExtFetch) {
    Types_Init();
    FileNamesNewText();
    TParserInstance* saved = CurrentParserInstance;
    CurrentParserInstance = inst;
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
        if (GenerateExecutableTree(inst->StatementInstance[i], bDisableExtFetch)) {
            inst->InstanceState = ET_ERROR;
            CurrentParserInstance = saved;
            return errorc;
        }
    }
    inst->InstanceState = ET_READY;
    CurrentParserInstance = saved;
    return 0;
}

// Measures first, then joins the plans in level order: plans of 5 and 7 characters and a level
// without one need 13 bytes with the terminator. A null statement gives an empty string, a failed
// allocation null; the caller owns the result.
char* StatementPlanText(const TStatementInstance* st) {
    const TStatementDescription* d = st ? (const TStatementDescription*)st->StatementDescription : nullptr;
    size_t n = 1;
    for (int i = 0; d && i < d->nlevels; i++) n += d->levels[i]->plan ? strlen(d->levels[i]->plan) : 0;
    char* s = (char*)CALLOC(n, 1);
    for (int i = 0; s && d && i < d->nlevels; i++)
        if (d->levels[i]->plan) strcat(s, d->levels[i]->plan);
    return s;
}
