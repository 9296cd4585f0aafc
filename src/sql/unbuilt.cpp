// Services of the engine whose owners are not in the tree yet.
// ---- statement manager: the kind of host ----
#include "sql/caller.h"

TCaller Caller = ISQL_TESK_CALLER;
int GlobalCaller = ISQL_TESK_CALLER;

// ---- executor and column binding ----
#include <cstdlib>

#include "sql/nodes.h"

// No read loop runs yet, so a level's tables hold no rows: only their structure is given back.
void ReleaseCollectTable(__SELECT_node* node) {
    if (!node->CollectTable) return;
    Table_Kill(node->CollectTable);
    free(node->CollectTable);
    node->CollectTable = nullptr;
}

void ReleaseResultsTable(__SELECT_node* node) {
    if (!node->ResultsTable) return;
    Table_Kill(node->ResultsTable);
    free(node->ResultsTable);
    node->ResultsTable = nullptr;
}


// ---- cursors and the fetcher ----
#include "sql/cursor.h"

// Until the fetcher is built a cursor's rows are only kept: the fetcher is left before its first row.
void Fetch_Init(TFetcher* fetcher, TTable* table) {
    fetcher->Position = nullptr;
    fetcher->BeforeFirstFlag = 1;
    fetcher->AfterLastFlag = 0;
    fetcher->CurrentPlace = 0;
    fetcher->pTable = table;
}

// ---- INSERT and DDL translation ----
#include "sql/sqlsup.h"
#include "sql/sqltrans.h"

// Until the row writer is joined to INSERT translation, INSERT ... SELECT is translated as far as its
// query (and its plan); the other forms and the index statements are refused as not implemented.
int InsertStatementKL(TStatementInstance* st) {
    TNodePtr tree = nullptr;
    if (InsertQueryTree(st, &tree) || !tree) return errorc ? errorc : (errorc = MSG_NOT_IMPLEMENTED);
    st->MainExecNode = tree;
    return 0;
}
int CreateIndexStatementKL(TStatementInstance*) { return errorc = MSG_NOT_IMPLEMENTED; }
int DropIndexStatementKL(TStatementInstance*) { return errorc = MSG_NOT_IMPLEMENTED; }
