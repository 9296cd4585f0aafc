// A fetcher's place in a cursor's rows: before the first row, on one, or after the last; the rows
// are the results table when it is a list. Its start is apart from the moves over the rows
// (cursor.h), so that the executor, which hands a cursor its rows, needs none of them.
#pragma once

#include "sql/support/sqltable.h"

typedef struct tagFetcher {
    TListNode* Position;         // the current row's node, null when not on a row
    int BeforeFirstFlag;
    int AfterLastFlag;
    unsigned long CurrentPlace;  // 1-based number of the current row, 0 when not on a row
    TTable* pTable;              // the results table, set only for list tables
    void* SelNode;               // the SELECT_STATEMENT root while rows are still to come
    int bDisableExtFetch;        // forward only: a row is released once passed
} TFetcher;

// Sets the fetcher before the first row of table (kept only when it is a list).
void Fetch_Init(TFetcher* fetcher, TTable* table);
// Sets the fetcher before the first row of the rows it has.
void Fetch_Close(TFetcher* fetcher);
