// The run steps of the statement kinds: the table through which the manager runs a translated
// statement, the recovery point a tree runs under, the start of a SELECT's report and cursor, and
// the completion messages of DML. A SELECT's cursor is made when its text is prepared (a host may
// set the cursor's fetching before the first run); its report state when it first runs. Both are
// freed with the statement.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "sql/caller.h"
#include "sql/nodes.h"
#include "sql/report.h"
#include "sql/sqlsup.h"
#include "sql/sqltrans.h"
#include "sql/stmt.h"

// ---- per-statement run state ----

// The report state of a statement's SELECT, kept beside the statement (its description belongs to
// translation).
typedef struct tagRunState {
    TStatementInstance* st;
    TSelectReport* report;
    struct tagRunState* next;
} TRunState;
static TRunState* RunStates;

static TRunState* run_state(TStatementInstance* st, int make) {
    for (TRunState* r = RunStates; r; r = r->next)
        if (r->st == st) return r;
    if (!make) return nullptr;
    TRunState* r = (TRunState*)CALLOC(1, sizeof(TRunState));
    if (!r) return nullptr;
    r->st = st;
    r->next = RunStates;
    RunStates = r;
    return r;
}

static __SELECT_STATEMENT_node* select_root(TStatementInstance* st) {
    __SELECT_STATEMENT_node* n = (__SELECT_STATEMENT_node*)st->MainExecNode;
    return n && n->type == __SELECT_STATEMENT ? n : nullptr;
}

TCursor* StatementCursor(TStatementInstance* st) {
    __SELECT_STATEMENT_node* n = st ? select_root(st) : nullptr;
    return n ? n->Cursor : nullptr;
}

// Frees what running the statement made: its report state and its cursor (a cursor two statements
// shared belongs to the last one that took it; the others' links were cleared then).
void StatementRunDestructor(TStatementInstance* st) {
    for (TRunState** p = &RunStates; *p; p = &(*p)->next)
        if ((*p)->st == st) {
            TRunState* r = *p;
            *p = r->next;
            ReportDestructor(r->report);
            free(r);
            break;
        }
    __SELECT_STATEMENT_node* n = select_root(st);
    if (n && n->Cursor) {
        FreeCursor(n->Cursor);
        n->Cursor = nullptr;
    }
}

// ---- cursors of a prepared text ----

static char** copy_titles(const TStatementDescription* d) {
    char** t = (char**)CALLOC((size_t)d->ncols + 1, sizeof(char*));
    for (int i = 0; t && i < d->ncols; i++) t[i] = STRDUP(d->titles && d->titles[i] ? d->titles[i] : "");
    return t;
}

// Gives the SELECT its cursor (the default one: a second SELECT of the text takes it over).
static void attach_cursor(TParserInstance* inst, TStatementInstance* st, int bDisableExtFetch) {
    __SELECT_STATEMENT_node* n = select_root(st);
    TStatementDescription* d = (TStatementDescription*)st->StatementDescription;
    if (!n || !d) return;
    TCursor* c = Q4CreateCursor(nullptr);
    if (!c) return;
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) {
        __SELECT_STATEMENT_node* other = select_root(inst->StatementInstance[i]);
        if (other && other != n && other->Cursor == c) other->Cursor = nullptr;
    }
    n->Cursor = c;
    c->NCols = (int16_t)d->ncols;
    c->Titles = copy_titles(d);
    c->CTypes = (TType*)CALLOC((size_t)d->ncols + 1, sizeof(TType));
    c->SQLTypes = (TValueType*)CALLOC((size_t)d->ncols + 1, sizeof(TValueType));
    for (int i = 0; i < d->ncols; i++) {
        if (c->CTypes && n->ResultsTableLineType) c->CTypes[i] = n->ResultsTableLineType[i];
        if (c->SQLTypes && d->rtypes) c->SQLTypes[i] = d->rtypes[i];
    }
    c->SelectDescription = d;
    c->Fetcher.bDisableExtFetch = bDisableExtFetch;
    c->Fetcher.SelNode = n;
    Fetch_Init(&c->Fetcher, nullptr);
}

void AttachCursors(TParserInstance* inst, int bDisableExtFetch) {
    for (int i = 0; i < inst->NumberOfStatementInstance; i++)
        if (inst->StatementInstance[i]->StatementType == TP_SELECT)
            attach_cursor(inst, inst->StatementInstance[i], bDisableExtFetch);
}

// ---- running a tree ----

void* EnterRuntime(void* tree) {
    if (!tree) return nullptr;
    RunTimeActive = 1;
    if (setjmp(ErrorRecoveryPoint)) {
        // error() released the record locks and left its message in errorc
        RunTimeActive = 0;
        return nullptr;
    }
    // a query's run function gives its results, null while it is suspended
    bool done = Runtime[((GenericTNode*)tree)->type](tree) != 0;
    RunTimeActive = 0;
    return done ? tree : nullptr;
}

int InitRuntime(TStatementInstance* st) {
    _pSQL_start_trans();
    RowsModified = 0;
    EnterRuntime(st->MainExecNode);
    if (errorc) return errorc;
    if (st->StatementType == TP_DELETE_SEARCHED) {
        returnc = COMPLETE_DELETE;
        if (RowsModified) argreturn = RowsModified;
    } else if (st->StatementType == TP_UPDATE_SEARCHED) {
        returnc = COMPLETE_UPDATE;
    }
    return errorc;
}

int InitNIRuntime(TStatementInstance*) {
    returnc = MSG_NOT_IMPLEMENTED;
    return 0;
}

// The SELECT's report: its layout, heading and formats from the translated description.
static TSelectReport* start_report(TStatementInstance* st, __SELECT_STATEMENT_node* n) {
    TRunState* rs = run_state(st, 1);
    TStatementDescription* d = (TStatementDescription*)st->StatementDescription;
    if (!rs || !d) return nullptr;
    ReportDestructor(rs->report);
    TSelectReport* r = rs->report = (TSelectReport*)CALLOC(1, sizeof(TSelectReport));
    if (!r) return nullptr;
    r->NCols = (int16_t)d->ncols;
    r->LngColArray = d->widths;
    r->TitleJustification = d->justification;
    r->DepressTitles = (int16_t)d->depress_titles;
    r->TitleArray = d->titles;
    r->RTypes = d->rtypes;
    r->MainResultsTypes = n->ResultsTableLineType;
    r->IntoDataHandle = -1;
    r->CurrentState = {1, 0, 0, 0};
    r->PageState = {1, 1, 0, 0};
    if (!r->LngColArray || !r->RTypes) r->NCols = 0;
    GetHeading(r);
    return r;
}

int InitSelectRuntime(TStatementInstance* st) {
    __SELECT_STATEMENT_node* n = select_root(st);
    if (!n) return errorc = MSG_INTERNAL;
    TRunState* rs = run_state(st, 0);
    SelectReport = rs ? rs->report : nullptr;
    if (n->state == 0) {
        SelectReport = start_report(st, n);
        if (!SelectReport) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
        if (!NoHeadingFlag && SelectReport->ReportType == RT_COLUMNS && SelectReport->Heading) {
            NewLineFunc(STREAM_STDOUT);
            OutPut(SelectReport->Heading, STREAM_STDOUT);
            NewLineFunc(STREAM_STDOUT);
            NewLineFunc(STREAM_STDOUT);
        }
        GenOutputFormatStrings(SelectReport);
        free(argerr);
        argerr = nullptr;
        Output = PrintResults;
        if (trans_lvl == 4 || n->ForUpdate) _pSQL_start_trans();
        if (n->Cursor) {
            // a SELECT run again starts its rows afresh
            FreeResultTable(&n->Cursor->Results, n->Cursor->NCols, n->Cursor->CTypes);
            n->Cursor->Fetcher.SelNode = n;
            Fetch_Init(&n->Cursor->Fetcher, nullptr);
        }
    }
    SelectWorking = 1;
    void* done = EnterRuntime(n);
    SelectWorking = 0;
    if (done) {
        returnc = COMPLETE_SELECT;
        int rows = n->Cursor && n->Cursor->Results ? (int)Table_Size(n->Cursor->Results) : 0;
        if (SelectReport) SelectReport->NRows = rows;
        if (n->Cursor) n->Cursor->NRows = rows;
        if (rows) argreturn = rows;
    } else if (errorc == 0) {
        errorc = MSG_SUSPENDED;
    }
    return errorc;
}

TStatementRun StatementRuntimeInit[13] = {
    nullptr,           InitRuntime,    InitNIRuntime, InitSelectRuntime, nullptr,
    nullptr,           InitRuntime,    InitRuntime,   InitTransRuntime,  InitRuntime,
    InitRuntime,       InitRuntime,    nullptr,
};
