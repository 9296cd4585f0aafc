// Services of the engine whose owners are not in the tree yet.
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

// No row is produced yet: the report's row sink is never called.
int (*Output)(TSingleValue* row) = nullptr;

void ReleaseResultsTable(__SELECT_node* node) {
    if (!node->ResultsTable) return;
    Table_Kill(node->ResultsTable);
    free(node->ResultsTable);
    node->ResultsTable = nullptr;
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
