// The run steps of the statement kinds (stmt_run.h): the table through which the manager runs a
// translated statement, the start of a SELECT's report and cursor, the completion messages of DML,
// and the texts whose positioned statements lose the cursor they named. A SELECT's cursor is made when its text is prepared (a host may
// set the cursor's fetching before the first run); its report state when it first runs. Both are
// freed with the statement.
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "sql/support/caller.h"
#include "sql/exec/exec.h"
#include "sql/exec/nodes.h"
#include "sql/stmt/report.h"
#include "sql/catalog/sqlcatalog.h"
#include "sql/translate/sqlddl.h"
#include "sql/files/sqlfile.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/catalog/sqlrules.h"
#include "sql/support/sqlsup.h"
#include "sql/translate/sqltrans.h"
#include "sql/stmt/stmt_run.h"
#include "sql/stmt/stmt_state.h"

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
    TCursor* c = n ? n->Cursor : nullptr;
    if (!c) return;
    n->Cursor = nullptr;
    // the positioned statements that name the cursor are translated again before they next run
    ForgetPositionedOn(c);
    // a SELECT for update given up before its last row ends the transaction it began (its reads
    // changed nothing; the changes made through it were committed by their own texts)
    if (c->Fetcher.SelNode && n->ForUpdate && n->state != 0) {
        c->Fetcher.SelNode = nullptr;
        _pSQL_commit();
        CursorsKeepTransaction();
    }
    FreeCursor(c);
}

// ---- cursors of a prepared text ----

int PreparedFetching(TParserInstance* inst) {
    for (int i = 0; i < inst->NumberOfStatementInstance; i++)
        if (TCursor* c = StatementCursor(inst->StatementInstance[i])) return c->Fetcher.bDisableExtFetch;
    return 1;
}

static int names_cursor(const TStatementInstance* st, const TCursor* c) {
    const TStatementDescription* d = (const TStatementDescription*)st->StatementDescription;
    return (st->StatementType == TP_DELETE_POS || st->StatementType == TP_UPDATE_POS) && d && d->cursor == c;
}

void ForgetPositionedOn(const TCursor* c) {
    for (TParserInstance* p = StmtLayer()->InstanceList; p; p = p->Next)
        for (int i = 0; i < p->NumberOfStatementInstance; i++) {
            TStatementInstance* st = p->StatementInstance[i];
            if (!names_cursor(st, c)) continue;
            // its node points into the cursor's query, which goes with the cursor; the rest of the
            // text goes when it is translated again
            MarkStale(p, PreparedFetching(p));
            StatementTreeDestructor(st);
        }
}

static char** copy_titles(const TStatementDescription* d) {
    char** t = (char**)CALLOC((size_t)d->ncols + 1, sizeof(char*));
    for (int i = 0; t && i < d->ncols; i++) t[i] = STRDUP(d->titles && d->titles[i] ? d->titles[i] : "");
    return t;
}

// Gives the SELECT its cursor (the default one: a second SELECT of the text takes it over).
static void attach_cursor(TStatementInstance* st, int bDisableExtFetch) {
    __SELECT_STATEMENT_node* n = select_root(st);
    TStatementDescription* d = (TStatementDescription*)st->StatementDescription;
    if (!n || !d) return;
    TCursor* c = Q4CreateCursor(nullptr);
    if (!c) return;
    // the cursor changes hands: no other statement of any prepared text keeps it
    for (TParserInstance* p = StmtLayer()->InstanceList; p; p = p->Next)
        for (int i = 0; i < p->NumberOfStatementInstance; i++) {
            __SELECT_STATEMENT_node* other = select_root(p->StatementInstance[i]);
            if (other && other != n && other->Cursor == c) other->Cursor = nullptr;
        }
    n->Cursor = c;
    int cells = n->ResultsTableLineSize > d->ncols ? n->ResultsTableLineSize : d->ncols;
    c->NCols = (int16_t)d->ncols;
    c->RowCols = (int16_t)cells;
    c->Titles = copy_titles(d);
    c->CTypes = (TType*)CALLOC((size_t)cells + 1, sizeof(TType));
    c->SQLTypes = (TValueType*)CALLOC((size_t)d->ncols + 1, sizeof(TValueType));
    for (int i = 0; i < cells; i++)
        if (c->CTypes && n->ResultsTableLineType) c->CTypes[i] = n->ResultsTableLineType[i];
    for (int i = 0; i < d->ncols; i++)
        if (c->SQLTypes && d->rtypes) c->SQLTypes[i] = d->rtypes[i];
    c->SelectDescription = d;
    c->DeletedPlace = 0;
    c->Fetcher.bDisableExtFetch = bDisableExtFetch;
    c->Fetcher.SelNode = n;
    Fetch_Init(&c->Fetcher, nullptr);
}

void AttachCursors(TParserInstance* inst, int bDisableExtFetch) {
    for (int i = 0; i < inst->NumberOfStatementInstance; i++)
        if (inst->StatementInstance[i]->StatementType == TP_SELECT)
            attach_cursor(inst->StatementInstance[i], bDisableExtFetch);
}

// ---- running a tree ----

int HostFetches(void) { return GlobalCaller == ODBC_CALLER || GlobalCaller == ESQLC_CALLER; }

int InitRuntime(TStatementInstance* st) {
    // the rows of an INSERT's query are written, never reported
    RunState.Output = nullptr;
    StmtLayer()->SelectReport = nullptr;
    // the tables an INSERT's query or a condition's subquery reads whole may take their files'
    // locks while the statement's transaction is the text's own (the file layer's SelectLocksFile)
    const bool own_transaction = !_pSQL_outer_trans();
    _pSQL_start_trans();
    RowsModified = 0;
    RulesStatementBegin(1);
    TF_Layer()->SelectLocksFile = own_transaction;
    EnterRuntime(st->MainExecNode);
    TF_Layer()->SelectLocksFile = 0;
    // foreign keys hold for the statement's result
    if (!errorc) RulesStatementEnd();
    RulesStatementBegin(0);
    if (errorc) return errorc;
    if (st->StatementType == TP_DELETE_SEARCHED) {
        returnc = COMPLETE_DELETE;
        if (RowsModified) argreturn = RowsModified;
    } else if (st->StatementType == TP_UPDATE_SEARCHED) {
        returnc = COMPLETE_UPDATE;
        if (RowsModified) argreturn = RowsModified;
    }
    return errorc;
}

// A positioned statement changes the row its cursor is on, through the cursor's running query: the
// values it reads are that row's (the query's where lines), and the item it changes is the current
// item of the query's table. Message 92 when the cursor is on no row its query still holds (before
// the first fetch, after the last, back on an earlier row, or on a row deleted through it).
int InitPosRuntime(TStatementInstance* st) {
    TStatementDescription* d = (TStatementDescription*)st->StatementDescription;
    TCursor* c = d ? d->cursor : nullptr;
    __SELECT_STATEMENT_node* sel = c ? (__SELECT_STATEMENT_node*)c->Fetcher.SelNode : nullptr;
    __GLOBAL_SELECT_node* g = sel ? (__GLOBAL_SELECT_node*)sel->SubLevelNode : nullptr;
    if (!st->MainExecNode || !CursorOnReadRow(c) || !g || g->type != __GLOBAL_SELECT || !g->ValueTablesPtrTbl) {
        errorc = MSG_NO_CURSOR_ROW;
        free(argerr);
        argerr = STRDUP(c && c->Name ? c->Name : "");
        return errorc;
    }
    void** tables = RunState.ValueTablesPtrTbl;
    TOutputFunc output = RunState.Output;
    TSelectReport* report = StmtLayer()->SelectReport;
    RunState.ValueTablesPtrTbl = g->ValueTablesPtrTbl;
    RunState.Output = nullptr;
    StmtLayer()->SelectReport = nullptr;
    // inside the cursor's transaction when it has one
    if (!_CP_trans_level()) _pSQL_start_trans();
    RowsModified = 0;
    // one row, checked and written at once: its rules hold when it is written
    RulesStatementBegin(0);
    EnterRuntime(st->MainExecNode);
    RunState.ValueTablesPtrTbl = tables;
    RunState.Output = output;
    StmtLayer()->SelectReport = report;
    if (!errorc && st->StatementType == TP_DELETE_POS) c->DeletedPlace = c->Fetcher.CurrentPlace;
    return errorc;
}

int InitNIRuntime(TStatementInstance*) {
    returnc = MSG_NOT_IMPLEMENTED;
    return 0;
}

// ---- SELECT ... INTO ----

enum { CLAUSE_INTO = 42, INTO_TABLE = 0, MSG_INTO_NOT_OPEN = 53 };

// The table name of the statement's INTO TABLE clause ([name, account]), or null.
static node_t* into_table(TStatementInstance* st) {
    node_t* root = st->MainNode;
    node_t* kids[] = {root->a2, root->a3, root->a4, root->a5, root->a6};
    for (node_t* c : kids)
        if (c && c->cnt && c->typ == NK_CLAUSE && c->etyp == CLAUSE_INTO && c->number == INTO_TABLE) return c->a1;
    return nullptr;
}

// The column an INTO table gets for a result title: "id" and "item" for @ID and @ITEM.
static const char* into_column_name(const char* title) {
    if (title && cistrcmp(title, "@id") == 0) return "id";
    if (title && cistrcmp(title, "@item") == 0) return "item";
    return title ? title : "";
}

// Makes the INTO table's catalog entry (one column per result column) and opens its data level.
static int InitIntoFile(TSelectReport* r, node_t* table) {
    const char* sqlname = table->a1 && table->a1->id ? table->a1->id : "";
    const char* account = table->a2 && table->a2->id ? table->a2->id : TESK_md;
    TCreateInfo* d = TableInfoConstructor();
    if (!d) return errorc;
    d->SQLname = STRDUP(sqlname);
    d->TeskFile = STRDUP(sqlname);
    d->Account = STRDUP(account ? account : "");
    d->action = ACTION_CREATE;
    d->subaction = SUBACTION_INTO;
    d->Modulo = -1;
    TCreateInfo* saved_info = CurrentTableInfo;
    CurrentTableInfo = d;
    for (int i = 0; i < r->NCols && !errorc; i++) {
        const char* name = into_column_name(r->TitleArray ? r->TitleArray[i] : nullptr);
        TAttributeItem* item = BuildAttributeItem(2, name, 1, i + 1, 1, &r->RTypes[i], nullptr, "");
        if (!item) break;
        TAttributeItem* at = nullptr;
        int where = LocateAttributeInList(&at, name);
        if (where == LOC_NAME_FOUND)
            AttributeItemDestructor(item);
        else
            JustInsert(where, item, at, d->AttributeList);
    }
    if (!errorc) ModifyCatalogEntry(d);
    CurrentTableInfo = saved_info;
    TableInfoDestructor(d);
    if (errorc) return errorc;
    char* name = (char*)MALLOC(strlen(account ? account : "") + strlen(sqlname) + 3);
    if (!name) return errorc;
    strcpy(name, account ? account : "");
    strcat(name, ",");
    strcat(name, sqlname);
    strcat(name, ",");
    CPSTR level = _CP_mkstr("data"), file = _CP_mkstr(name);
    free(name);
    if (_CP_open(&r->IntoDataHandle, level, file) < 0) {
        r->IntoDataHandle = -1;
        errorc = MSG_INTO_NOT_OPEN;
        free(argerr);
        argerr = STRDUP(sqlname);
    }
    _CP_str_free(level);
    _CP_str_free(file);
    return errorc;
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
    r->HasInto = into_table(st) != nullptr;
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
    StmtLayer()->SelectReport = rs ? rs->report : nullptr;
    bool own_transaction = false;
    if (n->state == 0) {
        StmtLayer()->SelectReport = start_report(st, n);
        if (!StmtLayer()->SelectReport) return errorc ? errorc : (errorc = MSG_NO_MEMORY);
        if (!NoHeadingFlag && StmtLayer()->SelectReport->ReportType == RT_COLUMNS && StmtLayer()->SelectReport->Heading) {
            NewLineFunc(STREAM_STDOUT);
            OutPut(StmtLayer()->SelectReport->Heading, STREAM_STDOUT);
            NewLineFunc(STREAM_STDOUT);
            NewLineFunc(STREAM_STDOUT);
        }
        GenOutputFormatStrings(StmtLayer()->SelectReport);
        free(argerr);
        argerr = nullptr;
        RunState.Output = PrintResults;
        if (StmtLayer()->SelectReport->HasInto) {
            if (InitIntoFile(StmtLayer()->SelectReport, into_table(st))) return errorc;
            RunState.Output = InsertRow;
        }
        // above READ UNCOMMITTED the rows are read with their locks, inside a transaction: a row
        // another transaction changed is read once that one has ended, never uncommitted
        // a transaction of its own (none of an outer level) ends with the text's commit: its
        // tables read whole may take their files' locks (the file layer's SelectLocksFile) for that long
        own_transaction = !n->ForUpdate && !_pSQL_outer_trans();
        if (trans_lvl >= 2 || n->ForUpdate) _pSQL_start_trans();
        if (n->Cursor) {
            // a SELECT run again starts its rows afresh
            FreeResultTable(&n->Cursor->Results, CursorRowCells(n->Cursor), n->Cursor->CTypes);
            n->Cursor->Fetcher.SelNode = n;
            n->Cursor->DeletedPlace = 0;
            Fetch_Init(&n->Cursor->Fetcher, nullptr);
        }
    }
    StmtLayer()->SelectWorking = 1;
    TF_Layer()->SelectLocksFile = own_transaction;
    void* done = EnterRuntime(n);
    TF_Layer()->SelectLocksFile = 0;
    // A SELECT for update stops after each row for a host that fetches and changes them one by
    // one; the SQL command has no such host, so it reports every row (and ends the transaction)
    // rather than one row and a transaction left open with its locks.
    while (!done && !errorc && n->ForUpdate && !HostFetches()) done = EnterRuntime(n);
    StmtLayer()->SelectWorking = 0;
    if (done) {
        returnc = COMPLETE_SELECT;
        // the executor counts rows streamed to the report as well as those kept
        int rows = n->Cursor && n->Cursor->Results ? (int)Table_Size(n->Cursor->Results) : 0;
        if (n->Cursor && n->Cursor->NRows > rows) rows = n->Cursor->NRows;
        if (StmtLayer()->SelectReport) StmtLayer()->SelectReport->NRows = rows;
        if (n->Cursor) n->Cursor->NRows = rows;
        if (rows) argreturn = rows;
    } else if (errorc == 0) {
        errorc = MSG_SUSPENDED;
    }
    return errorc;
}

// The run steps by statement kind.
static const TStatementRun RunSteps[] = {
    nullptr,           InitRuntime,    InitNIRuntime, InitSelectRuntime, InitCreateIndexRuntime,
    InitDropIndexRuntime, InitRuntime,    InitRuntime,   InitTransRuntime,  InitRuntime,
    InitPosRuntime,    InitPosRuntime, nullptr,
};

TStatementRun StatementRunStep(int kind) {
    return kind > 0 && kind < (int)(sizeof RunSteps / sizeof RunSteps[0]) ? RunSteps[kind] : nullptr;
}
