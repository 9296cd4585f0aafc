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
