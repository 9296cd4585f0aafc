// The executor's query levels: the dispatcher, the statement, UNION, the level holder, a query
// level with its where, collect and results lines, the read loops over a select list and by id,
// the row ends with and without grouping, the collect and insert nodes, the early exit of a level,
// the write-back of changed items and the release of a level's tables. See exec.h for the contract.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "sql/support/caller.h"
#include "sql/exec/exec_int.h"
#include "sql/exec/execdml.h"
#include "sql/files/sqlfile.h"
#include "sql/stmt/cursor.h"
#include "sql/exec/levelrecs.h"

TExecRunState RunState = {.RunGeneration = 1};

// ---- releasing tables ----

void KillResultsTable(TTable** table, const TType* types, int size) {
    if (!table || !*table) return;
    TTableIter it;
    if (size) {
        TableIterStart(&it, *table);
        for (void* line; (line = TableIterNext(&it));) FreeLine((TValue*)line, types, size);
    }
    Table_Kill(*table);
    free(*table);
    *table = nullptr;
}

static void ReleaseResultsTable(__SELECT_node* node) {
    KillResultsTable(&node->ResultsTable, node->ResultsTableLineType, node->ResultsTableLineSize);
}


// ---- the row a level is forming ----

// A level's result line belongs to its node from the moment it is allocated until the row is
// inserted or sent: a statement refused while the line's columns are evaluated leaves through the
// recovery point with the line still in CollectTo, and the level's release (or its next row) frees it.
static void drop_collect_line(__SELECT_node* n) {
    FreeLine(n->CollectTo, n->ResultsTableLineType, n->ResultsTableLineSize);
    n->CollectTo = nullptr;
}

static void new_collect_line(__SELECT_node* n) {
    drop_collect_line(n);
    n->CollectTo = (TValue*)CALLOC((size_t)n->ResultsTableLineSize + 1, sizeof(TValue));
    if (!n->CollectTo) sql_raise(MSG_NO_MEMORY);
}

// ---- the early exit of a level ----

void InitBailOut(void) {
    if (RunState.SELnode) RunState.SELnode->ExpressExit = 0;
}

void BailOut(void) {
    if (!RunState.SELnode || !RunState.SELnode->pBailOutPoint) return;
    RunState.SELnode->ExpressExit = 1;
    longjmp(*RunState.SELnode->pBailOutPoint, 1);
}

// ---- the statement ----

static void* Run__SELECT_STATEMENT_node(TNodePtr p) {
    __SELECT_STATEMENT_node* n = (__SELECT_STATEMENT_node*)p;
    RunState.ResultsTableLineType = n->ResultsTableLineType;
    RunState.ResultsTableLineSize = n->ResultsTableLineSize;
    RunState.OrderByRecord = n->OrderByRecord;
    RunState.OrderByRecordSize = n->OrderByRecordSize;
    TCursor* c = n->Cursor;
    if (n->state == 0) {
        // a run left by an error kept the levels of its time; a statement starts without them
        RunState.SELnode = nullptr;
        RunState.ValueTablesPtrTbl = nullptr;
        RunState.ResultRows = RunState.StreamedRows = 0;
        if (c) {
            KillResultsTable(&c->Results, n->ResultsTableLineType, n->ResultsTableLineSize);
            c->Results = (TTable*)CALLOC(1, sizeof(TTable));
            if (!c->Results) sql_raise(MSG_NO_MEMORY);
            c->RuntimeActiveFlag = 1;
            c->NRows = 0;
        }
        n->state = 1;
    }
    RunState.pCursor = c;
    TTable* table = (TTable*)TreeRuntime(n->SubLevelNode);
    if (!table) return nullptr;
    RunState.ResultRows = RunState.StreamedRows + (long)Table_Size(table);
    if (c) {
        c->RuntimeActiveFlag = 0;
        if (c->Fetcher.BeforeFirstFlag) {
            Table_ToList(table);
            Fetch_Init(&c->Fetcher, table);
        }
        c->NRows = (int)RunState.ResultRows;
        c->Fetcher.SelNode = nullptr;
    }
    // Rows that were not streamed as they were found (grouped, sorted or distinct results) are
    // reported now, whatever the translation expected.
    if (RunState.Output && (!n->OutputDepressFlag || Table_Size(table) > 0)) {
        TTableIter it;
        TableIterStart(&it, table);
        for (void* line; (line = TableIterNext(&it));) RunState.Output((TSingleValue*)line);
    }
    n->state = 0;
    return n;
}

// ---- UNION ----

static int UnionCompare(void* a, void* b);

// The left table of the UNION being merged. UNION chains nest on the left only, so an inner UNION
// has finished with it before the outer one sets it.
static TTable* union_left;

// The types of a query's results lines (the right side of a UNION is a level holder over a level).
static const TType* query_types(TNodePtr q) {
    GenericTNode* g = GN(q);
    if (g && g->type == __GLOBAL_SELECT) g = GN(((__GLOBAL_SELECT_node*)g)->SubLevelNode);
    return g && g->type == __SELECT ? ((__SELECT_node*)g)->ResultsTableLineType : nullptr;
}

static void* Run__UNION_node(TNodePtr p) {
    __UNION_node* n = (__UNION_node*)p;
    if (n->state == 0) n->state = 1;
    if (n->state == 1) {
        TTable* left = (TTable*)TreeRuntime(n->LeftSelect);
        if (!left) return nullptr;
        union_left = left;
        n->state = 2;
    }
    TTable* table1 = union_left;
    // a UNION ALL after a UNION keeps the right's lines that equal lines already there
    if (n->All) Table_KeepEqual(table1, UnionCompare);
    TTable* right = (TTable*)TreeRuntime(n->RightSelect);
    if (!right) sql_raise(MSG_INTERNAL);  // a right branch cannot be suspended
    n->state = 0;
    const TType* rtypes = query_types(n->RightSelect);
    // Each right line moves into the left table, its cells taken to the left side's types; where the
    // left table keeps one of equal lines, a line already there is released instead.
    TTableIter it;
    TableIterStart(&it, right);
    for (void* p2; (p2 = TableIterNext(&it));) {
        TValue* line = (TValue*)p2;
        for (int i = 0; rtypes && i < RunState.ResultsTableLineSize; i++) {
            if (TSlot(rtypes[i]) == TSlot(RunState.ResultsTableLineType[i])) continue;
            TValue old = line[i];
            line[i] = ConvertCopy(RunState.ResultsTableLineType[i], rtypes[i], old);
            CleanCell(rtypes[i], old);
        }
        unsigned long before = Table_Size(table1);
        Table_Insert(table1, line, UnionCompare, nullptr);
        if (Table_Size(table1) == before) FreeLine(line, RunState.ResultsTableLineType, RunState.ResultsTableLineSize);
    }
    TTableType type = right->TableType;
    Table_Kill(right);
    Table_Init(right, type);
    return table1;
}

// ---- the holder of a statement's levels ----

static void* Run__GLOBAL_SELECT_node(TNodePtr p) {
    __GLOBAL_SELECT_node* n = (__GLOBAL_SELECT_node*)p;
    RunState.SELnode = nullptr;
    // a new run of the levels below: ready results of an earlier run are not used again
    if (n->state == 0) RunState.RunGeneration++;
    if (n->state == 0) {
        free(n->ValueTablesPtrTbl);
        n->ValueTablesPtrTbl = (void**)CALLOC((size_t)(n->LevelsCount > 0 ? n->LevelsCount : 1), sizeof(void*));
        if (!n->ValueTablesPtrTbl) sql_raise(MSG_NO_MEMORY);
        n->state = 1;
    }
    void** outer = RunState.ValueTablesPtrTbl;
    RunState.ValueTablesPtrTbl = n->ValueTablesPtrTbl;
    TTable* t = (TTable*)TreeRuntime(n->SubLevelNode);
    RunState.ValueTablesPtrTbl = outer;
    if (!t) return nullptr;
    free(n->ValueTablesPtrTbl);
    n->ValueTablesPtrTbl = nullptr;
    n->state = 0;
    return t;
}

// ---- a query level ----

// The level's loop has judged every row of a searched UPDATE or DELETE whose changes waited (the
// statement reads its own file elsewhere): each changed item is checked and written now, in the
// order the rows were met.
static void write_deferred(__SELECT_node* n) {
    GenericTNode* dml = GN(n->InsertNode);
    TTeskFile* f = !dml                   ? nullptr
                   : dml->type == __UPDATE ? ((__UPDATE_node*)dml)->f
                   : dml->type == __DELETE ? ((__DELETE_node*)dml)->pfile
                                           : nullptr;
    if (!f || !f->DeferredCount) return;
    for (int i = 0; i < f->DeferredCount && !errorc; i++) {
        TF_TakeDeferred(f, i);
        CheckConstraints(f);
        if (!errorc) TF_Update(f);
    }
    TF_ForgetDeferred(f);
    if (!errorc) return;
    f->Updated = 0;
    if (f->NewBody) _CP_str_full_free(&f->NewBody);
    sql_leave();
}

static void Operate(__SELECT_node* n) {
    if (n->state == 0) {
        free(n->Evaluate);
        n->Evaluate = (int*)CALLOC((size_t)n->ReadNextNodeNum + 2, sizeof(int));
        if (n->WhereTable) {
            for (int i = 0; i < n->WhereTableLineSize; i++) CleanCell(n->WhereTableLineType[i], n->WhereTable[i]);
            free(n->WhereTable);
        }
        free(n->WhereTableRoom);
        n->WhereTable = (TValue*)CALLOC((size_t)n->WhereTableLineSize + 1, sizeof(TValue));
        n->WhereTableRoom = (size_t*)CALLOC((size_t)n->WhereTableLineSize + 1, sizeof(size_t));
        if (!n->Evaluate || !n->WhereTable || !n->WhereTableRoom) sql_raise(MSG_NO_MEMORY);
        // every cell starts as its type's null, so that a column no loop fills reads as null
        for (int i = 0; i < n->WhereTableLineSize; i++) n->WhereTable[i] = NullCell(n->WhereTableLineType[i]);
        n->Evaluate[0] = 1;
        n->EvalTop = 0;
        n->state = 1;
    }
    if (!RunState.ValueTablesPtrTbl) sql_raise(MSG_INTERNAL);
    RunState.ValueTablesPtrTbl[n->SelectClauseId] = n->WhereTable;
    jmp_buf* saved = n->pBailOutPoint;
    jmp_buf here;
    n->pBailOutPoint = &here;
    if (setjmp(here) == 0) {
        TreeRuntime(n->SubLevelNode);
        n->state = n->SubLevelNode ? GN(n->SubLevelNode)->state : 0;
    } else {
        n->state = 0;
        // the loops below start again from their first item on the next run of the level
        for (GenericTNode* g = GN(n->SubLevelNode); g; g = GN(g->readnxt_node)) {
            g->state = 0;
            if (g->type == __READNEXTLOOP) {
                struct tagTeskFile* f = ((__READNEXTLOOP_node*)g)->pfile;
                if (f) TF_EndRead(f);
            }
            if (g->type == __KERNEL || g->type == __KERNEL_SIMPLE) break;
        }
    }
    RunState.SELnode = n;
    n->pBailOutPoint = saved;
    if (n->state != 0) return;
    write_deferred(n);
    free(n->Evaluate);
    n->Evaluate = nullptr;
    for (int i = 0; i < n->WhereTableLineSize; i++) CleanCell(n->WhereTableLineType[i], n->WhereTable[i]);
    free(n->WhereTable);
    n->WhereTable = nullptr;
    free(n->WhereTableRoom);
    n->WhereTableRoom = nullptr;
    RunState.ValueTablesPtrTbl[n->SelectClauseId] = nullptr;
}

static void default_collect_line(__SELECT_node* n) {
    TValue* line = (TValue*)CALLOC((size_t)n->CollectTableLineSize + 1, sizeof(TValue));
    if (!line) sql_raise(MSG_NO_MEMORY);
    for (int i = 0; i < n->CollectTableLineSize; i++) {
        if (i < n->GroupByVarsCount) {
            line[i] = NullCell(n->CollectTableLineType[i]);
            continue;
        }
        TFuncValue* acc = (TFuncValue*)CALLOC(1, sizeof(TFuncValue));
        if (!acc) {
            free_collect_line(n, line);
            sql_raise(MSG_NO_MEMORY);
        }
        // the aggregates' flags follow the grouping cells
        TType t = n->CollectTableLineType[i];
        acc->ValueType = t;
        if (n->DefaultCollectFlags[i - n->GroupByVarsCount].Flag == NULL_FLAG) acc->Value = NullCell(t);
        line[i].AsCharPtr = (char*)acc;
    }
    Table_Insert(n->CollectTable, line, nullptr, nullptr);
}

// One collect line becomes a result line (unless HAVING refuses it); 0 stops the walk.
static int ConvertCollectToResults(__SELECT_node* n, TValue* line) {
    RunState.ValueTablesPtrTbl[n->SelectClauseId] = line;
    if (n->HavingExpression) {
        int* ok = (int*)TreeRuntime(n->HavingExpression);
        if (!ok || !*ok) return 1;
    }
    new_collect_line(n);
    TreeRuntime(n->CollectValuesLine);
    TreeRuntime(n->InsertNode);
    n->CollectTo = nullptr;
    return !n->StopAfterFirstFlag;
}

static void collect_results(__SELECT_node* n) {
    if (!(n->CollectReady && n->UseReadyCollect)) {
        KillCollectTableForNode(n);
        n->CollectTable = (TTable*)CALLOC(1, sizeof(TTable));
        if (!n->CollectTable) sql_raise(MSG_NO_MEMORY);
        Table_Init(n->CollectTable, (TTableType)n->TypeOfCollectTable);
        Operate(n);
        if (n->state != 0) return;
        n->CollectReady = 1;
    }
    if (Table_Size(n->CollectTable) == 0 && n->DefaultCollectFlags) default_collect_line(n);
    jmp_buf* saved = n->pBailOutPoint;
    jmp_buf here;
    n->pBailOutPoint = &here;
    if (setjmp(here) == 0) {
        TTableIter it;
        TableIterStart(&it, n->CollectTable);
        for (void* line; (line = TableIterNext(&it));)
            if (!ConvertCollectToResults(n, (TValue*)line)) break;
    }
    RunState.SELnode = n;
    n->CollectTo = nullptr;
    n->pBailOutPoint = saved;
    RunState.ValueTablesPtrTbl[n->SelectClauseId] = nullptr;
    if (!n->UseReadyCollect) {
        KillCollectTableForNode(n);
        n->CollectReady = 0;
    }
}

static void start_results(__SELECT_node* n) {
    TCursor* c = RunState.pCursor;
    int mine = !(n->ThisSelectNodeIsMainFlag && c);
    if (mine) {
        ReleaseResultsTable(n);
        n->ResultsTable = (TTable*)CALLOC(1, sizeof(TTable));
        if (!n->ResultsTable) sql_raise(MSG_NO_MEMORY);
    } else {
        n->ResultsTable = c->Results;
    }
    // Without a cursor the statement's own level keeps its results (released with the tree).
    if (n->ThisSelectNodeIsMainFlag && !c) n->ThisSelectNodeIsMainFlag = 0;
    if (n->ResultsTableLineType) Table_Init(n->ResultsTable, (TTableType)n->TypeOfResultsTable);
    else Table_Init(n->ResultsTable, TT_LIST);
    if (!mine) Fetch_Init(&c->Fetcher, n->ResultsTable);
}

static void* Run__SELECT_node(TNodePtr p) {
    __SELECT_node* n = (__SELECT_node*)p;
    // a subquery that does not depend on outer rows is computed once per run of the statement
    if (n->ResultsReady == RunState.RunGeneration && n->UseReadyResults && RunState.SELnode) return n->ResultsTable;
    n->HoldSELnode = RunState.SELnode;
    RunState.SELnode = n;
    n->ExpressExit = 0;
    if (n->state == 0) start_results(n);
    if (n->CollectValuesLine) collect_results(n);
    else Operate(n);
    if (n->state == 0) n->ResultsReady = RunState.RunGeneration;
    RunState.SELnode = n->HoldSELnode;
    return n->state == 0 ? n->ResultsTable : nullptr;
}

// ---- reading items ----

// A text cell keeps its block from item to item, so that a read loop does not allocate and free
// one per item: the next text is copied into it when it fits (a larger block is kept for the next
// ones). False for a cell that is no plain text or becomes SQL null: FillWhereTable converts it.
static bool refill_text(__SELECT_node* n, int cell, TType t, const char* text, int len, int nullable) {
    const int slot = TSlot(t);
    if (ConvertTESKTo[slot] != ConvertTESKTo[IT_LSTRING] || Clean[slot] != Clean[IT_LSTRING]) return false;
    if (len < 0 || (len == 0 && nullable)) return false;
    TValue* v = &n->WhereTable[cell];
    size_t* room = &n->WhereTableRoom[cell];
    if (!v->AsCharPtr || *room < (size_t)len + 1) {
        enum { TEXT_ROOM_MIN = 64 };
        size_t want = (size_t)len + 1 < TEXT_ROOM_MIN ? TEXT_ROOM_MIN : (size_t)len + 1 + (size_t)len / 2;
        char* block = (char*)MALLOC(want);
        if (!block) sql_raise(MSG_NO_MEMORY);
        CleanCell(t, *v);
        v->AsCharPtr = block;
        *room = want;
    }
    if (len) memcpy(v->AsCharPtr, text, (size_t)len);
    v->AsCharPtr[len] = 0;
    return true;
}

void FillWhereTable(int cell, const char* text, int len, int scale) {
    __SELECT_node* n = RunState.SELnode;
    if (!n || !n->WhereTable || cell < 0 || cell >= n->WhereTableLineSize) return;
    TType t = n->WhereTableLineType[cell];
    int nullable = n->WhereTableNullable ? n->WhereTableNullable[cell] : NULLABLE;
    // a number cell holds nothing to release: its new value just takes the place of the old
    if (t == IT_ARITH) {
        n->WhereTable[cell] = ConvertTESKTo[IT_ARITH](text ? text : "", len, nullable, (unsigned)scale);
        if (errorc) sql_leave();  // a text that is no number
        return;
    }
    if (n->WhereTableRoom && refill_text(n, cell, t, text ? text : "", len, nullable)) return;
    CleanCell(t, n->WhereTable[cell]);
    n->WhereTable[cell] = NullCell(t);
    if (n->WhereTableRoom) n->WhereTableRoom[cell] = 0;
    n->WhereTable[cell] = ConvertTESKTo[TSlot(t)](text ? text : "", len, nullable, (unsigned)scale);
    if (errorc) sql_leave();
}

void FillFromFile(int cell, const char* text, int len, int is_id) { FillWhereTable(cell, text, len, is_id); }

// Leaving the current item: a changed item is checked and written back; at isolation level 2 an
// unchanged item's lock is given back.
static int leave_item(GenericTNode* node, TTeskFile* f) {
    RunState.SELnode->Reads++;
    if (f->Updated && f->DeferChanges && !f->Flushed) {
        // judged against the file as it stood before the statement: written once every row is
        if (TF_Defer(f)) return node->state = 0;
        return node->state;
    }
    if (f->Updated) {
        // a positioned change was checked and written when it was made
        if (!f->Flushed) CheckConstraints(f);
        if (errorc) {
            f->Updated = 0;
            _CP_str_full_free(&f->NewBody);
            return node->state = 0;
        }
        TF_Update(f);
        if (errorc) return node->state = 0;
    } else if (trans_lvl == 2 && (!f->LockAtChange || f->BodyLocked)) {
        TF_Release(f);
    }
    return node->state;
}

// The row's item changed between its read and its lock (TF_LockRow): the level takes the item
// again, as now locked, and its conditions decide once more whether it is a row to change.
static int take_item_again(GenericTNode* node, TTeskFile* f) {
    f->Reread = 0;
    if (f->ItemIndexInWhereTable >= 0)
        FillFromFile(f->ItemIndexInWhereTable, CPTEXT(f->ItemBody), CPLEN(f->ItemBody), 0);
    f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
    node->state = 1;
    return RunSubLevel(node, f);
}

int RunSubLevel(GenericTNode* node, TTeskFile* f) {
    if (StopRequested()) sql_raise(MSG_STOPPED);
    if (errorc) sql_leave();  // the item's read or its cells failed
    __SELECT_node* s = RunState.SELnode;
    assert(node && s && s->Evaluate && s->EvalTop >= 0);   // run inside a level being evaluated
    int* ev = s->Evaluate;
    if (node->state != 2) {
        node->state = 2;
        // the walk making a transient index keeps the joined value of every row it forms
        const bool stands = node->type != __PROCESS_VALUE || !((__PROCESS_VALUE_node*)node)->KeyOf ||
                            TransientKeepValue(((__PROCESS_VALUE_node*)node)->KeyOf);
        if (!stands) {
            node->EnterSubLevel = 0;
            ev[s->EvalTop + 1] = 0;
        } else if (ev[s->EvalTop] == 1 && node->where_expr) {
            int* r = (int*)TreeRuntime(node->where_expr);
            if (!r) {
                node->EnterSubLevel = 0;
            } else {
                node->EnterSubLevel = *r && node->Logic == LT_AND;
                ev[s->EvalTop + 1] = node->EnterSubLevel;
            }
        } else {
            ev[s->EvalTop + 1] = node->where_expr ? 0 : 1;
            node->EnterSubLevel = 1;
        }
        if (f && s->DoSuspend && (s->Reads >= s->MaxReads || s->Rows >= s->MaxRows) && s->Rows != 0) {
            s->Rows = s->Reads = 0;
            return 2;
        }
    }
    if (node->EnterSubLevel) {
        s->EvalTop++;
        TreeRuntime(node->readnxt_node);
        s->EvalTop--;
        GenericTNode* next = GN(node->readnxt_node);
        if (!next || next->state == 0 || next->type == __KERNEL || next->type == __KERNEL_SIMPLE) {
            node->state = 1;
            if (s->ForUpdate && s->Rows != 0) {
                // a cursor for update stops after every row, on the row's item: the next run
                // comes back here (state 2 without entering the level again), leaves the item
                // and goes on with the next one, where state 1 would form the same row again
                s->Rows = s->Reads = 0;
                node->EnterSubLevel = 0;
                node->state = 2;
                return 2;
            }
        } else {
            return 2;
        }
    } else {
        node->state = 1;
    }
    if (node->state == 1 && f) return f->Reread ? take_item_again(node, f) : leave_item(node, f);
    return node->state;
}

// A whole-table walk that makes a transient index keeps each item it reads for the later walks.
static int indexing_loop(GenericTNode* node, TTeskFile* f, TTransientIndex* ti) {
    while (node->state != 1 || TF_ReadNextIdAndBody(f, FillFromFile)) {
        if (node->state == 1) {
            f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
            TransientKeepItem(ti, f);
        }
        if (RunSubLevel(node, f) != 1) return 0;
    }
    if (errorc) sql_raise(errorc);
    TransientWalkEnds(ti);
    return 1;
}

// A loop whose rows only count: no condition, and the next node is the level's one group (no
// grouping, not FOR UPDATE) whose every function is COUNT(*), so no row's column is read.
static bool counts_rows_only(const __READNEXTLOOP_node* n) {
    const __SELECT_node* s = RunState.SELnode;
    const GenericTNode* k = GN(n->readnxt_node);
    if (n->where_expr || !k || k->type != __KERNEL || !s || s->GroupByVarsCount != 0 || s->ForUpdate) return false;
    const TNodePtr first = ((const __KERNEL_node*)k)->function_line;
    for (TNodePtr c = first; c; c = ((const __COUNT_ALL_node*)c)->function_line)
        if (GN(c)->type != __COUNT_ALL) return false;
    return first != nullptr;
}

// Adds `rows` more rows to the level's one collect line, as that many runs of the kernel would.
static void count_rows(__KERNEL_node* k, TValue* line, long rows) {
    __SELECT_node* s = RunState.SELnode;
    for (TNodePtr c = k->function_line; c; c = ((__COUNT_ALL_node*)c)->function_line)
        CellAccumulator(line[((__COUNT_ALL_node*)c)->Index])->ValuesCount += rows;
    s->Rows += rows;
    s->Reads += rows;
}

// The loop of a level that only counts rows: each row runs the level as any row does until one made
// the level's collect line; then, while the table is walked by groups and leaving a row gives back
// no lock, the rest of each group is counted into that line without its rows being formed. A walk
// handed to a select list goes on row by row.
static int counting_loop(GenericTNode* node, TTeskFile* f, __KERNEL_node* k) {
    __SELECT_node* s = RunState.SELnode;
    // the walk needs no group copied whole for its first row
    if (f->Walking) f->WalkCounts = 1;
    while (node->state != 1 || TF_ReadNextIdAndBody(f, FillFromFile)) {
        if (node->state == 1) f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
        const int64_t rows = s->Rows;
        if (RunSubLevel(node, f) != 1) return 0;
        // the row counted on the line the kernel worked at, and rows leave as it left
        if (s->Rows != rows + 1 || !s->FuncWorksAt || (trans_lvl == 2 && !f->LockAtChange && TF_Releases(f))) continue;
        for (int more = 1; more && f->Walking;) {
            long items = 0;
            more = TF_CountGroup(f, &items);
            if (errorc) sql_leave();
            count_rows(k, s->FuncWorksAt, items);
            if (StopRequested()) sql_raise(MSG_STOPPED);
        }
    }
    if (errorc) sql_raise(errorc);
    return 1;
}

static void* Run__READNEXTLOOP_node(TNodePtr p) {
    __READNEXTLOOP_node* n = (__READNEXTLOOP_node*)p;
    TTeskFile* f = n->pfile;
    TTransientIndex* ti = n->Transient;
    if (n->state == 0 && ti && TransientReady(ti)) {
        TransientWalkByValue(ti);
        n->state = 1;
    } else if (n->state == 0) {
        if (TF_Select(f) < 0) sql_raise(errorc ? errorc : MSG_NO_LIST);
        if (ti) TransientWalkStarts(ti, f);
        n->state = 1;
    }
    int done;
    if (ti && ti->State == TI_READY) done = TransientLoop(GN(n), f, ti);
    else if (ti && ti->State == TI_BUILDING) done = indexing_loop(GN(n), f, ti);
    else if (counts_rows_only(n)) done = counting_loop(GN(n), f, (__KERNEL_node*)n->readnxt_node);
    else done = SelectListLoop(GN(n), f);
    if (done) n->state = 0;
    return n;
}

int SelectListLoop(GenericTNode* node, TTeskFile* f) {
    while (node->state != 1 || TF_ReadNextIdAndBody(f, FillFromFile)) {
        if (node->state == 1) f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
        if (RunSubLevel(node, f) != 1) return 0;
    }
    if (errorc) sql_raise(errorc);
    return 1;
}

// Whether this run has read the item of id already; else records it (false). An id that cannot be
// recorded (no memory) counts as new: reading an item twice is the lesser fault.
static bool read_before(__READ_ITEM_node* n, const char* id) {
    for (int i = 0; i < n->ReadCount; i++)
        if (strcmp(n->ReadIds[i], id) == 0) return true;
    if (!n->ReadIds) {
        int count = 0;
        while (n->expression[count]) count++;
        n->ReadIds = (char**)calloc((size_t)count, sizeof(char*));
    }
    char* copy = n->ReadIds ? strdup(id) : nullptr;
    if (copy) n->ReadIds[n->ReadCount++] = copy;
    return false;
}

static void forget_reads(__READ_ITEM_node* n) {
    for (int i = 0; i < n->ReadCount; i++) free(n->ReadIds[i]);
    n->ReadCount = 0;
}

// A number key is stored in one form (1, not 01 or 1.0): the id looked up is the value in that form.
static void key_as_stored(__READ_ITEM_node* n) {
    const TTeskFile* f = n->pfile;
    const TTeskVar* key = f && f->PrimaryKeyLevelNumber > 0 ? f->PrimaryKeyTeskVarId[0] : nullptr;
    if (!n->ItemId || !key || key->rt_type != IT_ARITH || key->TeskScale > 1) return;
    const char* p = n->ItemId;
    if (*p == '-' || *p == '+') p++;
    int digits = 0;
    for (; (*p >= '0' && *p <= '9') || *p == '.'; p++) digits += *p != '.';
    if (*p || !digits) return;
    char* stored = CanonicalNumber(n->ItemId);
    if (!stored) return;
    free(n->ItemId);
    n->ItemId = stored;
}

static void* Run__READ_ITEM_node(TNodePtr p) {
    __READ_ITEM_node* n = (__READ_ITEM_node*)p;
    if (n->state == 0) {
        n->NumberOfCurrentExpression = 0;
        free(n->ItemId);
        n->ItemId = nullptr;
        forget_reads(n);
        n->state = 1;
    }
    for (; n->expression && n->expression[n->NumberOfCurrentExpression]; n->NumberOfCurrentExpression++) {
        int found = n->state == 2;
        if (n->state == 1) {
            TNodePtr e = n->expression[n->NumberOfCurrentExpression];
            TSingleValue* v = RunValue(e);
            free(n->ItemId);
            n->ItemId = v && !ValueIsNull(NodeType(e), v) ? ConvertToString[TSlot(NodeType(e))](*v) : nullptr;
            key_as_stored(n);
            found = n->ItemId && !read_before(n, n->ItemId) && TF_ReadIdAndBody(n->pfile, n->ItemId, FillFromFile);
            if (errorc) sql_raise(errorc);
            n->pfile->nestidx[0] = n->pfile->nestidx[1] = n->pfile->nestidx[2] = 1;
        }
        if (found && RunSubLevel(GN(n), n->pfile) != 1) return n;
        n->state = 1;
    }
    n->state = 0;
    return n;
}

// ---- row ends ----

static int ResultsTableCompare(void* a, void* b) {
    const TValue* x = (const TValue*)a;
    const TValue* y = (const TValue*)b;
    __SELECT_node* s = RunState.SELnode;
    const TOrderByRecord* o = s ? s->OrderByRecord : RunState.OrderByRecord;
    int count = s ? s->OrderByRecordSize : RunState.OrderByRecordSize;
    const TType* types = s ? s->ResultsTableLineType : RunState.ResultsTableLineType;
    for (int k = 0; k < count; k++) {
        int i = o[k].Index;
        int c = Compare[TSlot(types[i])](x[i], y[i]);
        if (c) return o[k].Dir == SD_DESC ? -c : c;
    }
    return 0;
}

// Lines of a distinct UNION are equal when their sort keys are (the keys then cover every column).
static int UnionCompare(void* a, void* b) {
    const TValue* x = (const TValue*)a;
    const TValue* y = (const TValue*)b;
    for (int k = 0; k < RunState.OrderByRecordSize; k++) {
        int i = RunState.OrderByRecord[k].Index;
        int c = Compare[TSlot(RunState.ResultsTableLineType[i])](x[i], y[i]);
        if (c) return RunState.OrderByRecord[k].Dir == SD_DESC ? -c : c;
    }
    return 0;
}

static void* Run__INSERT_node(TNodePtr) {
    __SELECT_node* s = RunState.SELnode;
    TValue* line = s->CollectTo;
    if (!line) {
        line = (TValue*)CALLOC((size_t)s->ResultsTableLineSize + 1, sizeof(TValue));
        if (!line) sql_raise(MSG_NO_MEMORY);
    }
    s->CollectTo = nullptr;
    unsigned long before = Table_Size(s->ResultsTable);
    Table_Insert(s->ResultsTable, line, ResultsTableCompare, nullptr);
    if (Table_Size(s->ResultsTable) == before) FreeLine(line, s->ResultsTableLineType, s->ResultsTableLineSize);
    return nullptr;
}

static void* Run__KERNEL_SIMPLE_node(TNodePtr p) {
    __KERNEL_SIMPLE_node* n = (__KERNEL_SIMPLE_node*)p;
    __SELECT_node* s = RunState.SELnode;
    if (s->Evaluate[s->EvalTop] == 1 && n->Logic != LT_AND) return n;
    s->Rows++;
    if (!n->collect_line) {
        s->CollectTo = nullptr;
        TreeRuntime(s->InsertNode);
        return n;
    }
    new_collect_line(s);
    TreeRuntime(n->collect_line);
    if (n->OutputFlag && RunState.Output && Caller != ODBC_CALLER) {
        // the row goes to the report at once and is not kept
        TValue* line = s->CollectTo;
        s->CollectTo = nullptr;
        RunState.StreamedRows++;
        RunState.Output(line);
        FreeLine(line, s->ResultsTableLineType, s->ResultsTableLineSize);
        return n;
    }
    TreeRuntime(s->InsertNode);
    s->CollectTo = nullptr;
    return n;
}

static int KernelCompare(void* a, void* b) {
    const TValue* x = (const TValue*)a;
    const TValue* y = (const TValue*)b;
    __SELECT_node* s = RunState.SELnode;
    for (int i = 0; i < s->GroupByVarsCount; i++) {
        int c = Compare[TSlot(s->CollectTableLineType[i])](x[i], y[i]);
        if (c) return c;
    }
    return 0;
}

static void* KernelCopy(void* existing, void* info) {
    __SELECT_node* s = RunState.SELnode;
    if (existing) {
        free_collect_line(s, (TValue*)info);
        s->FuncWorksAt = (TValue*)existing;
        return existing;
    }
    s->FuncWorksAt = (TValue*)info;
    return info;
}

static void* Run__KERNEL_node(TNodePtr p) {
    __KERNEL_node* n = (__KERNEL_node*)p;
    __SELECT_node* s = RunState.SELnode;
    if (s->Evaluate[s->EvalTop] == 1 && n->Logic == LT_OR) return n;
    // Without grouping every row belongs to the one collect line the first row made.
    void** only = s->GroupByVarsCount == 0 && s->CollectTable->TableType == TT_TREE && Table_Size(s->CollectTable) == 1
                      ? Table_FirstRef(s->CollectTable)
                      : nullptr;
    if (only && *only) {
        s->FuncWorksAt = (TValue*)*only;
        s->Rows++;
        TreeRuntime(n->function_line);
        return n;
    }
    TValue* line = (TValue*)CALLOC((size_t)s->CollectTableLineSize + 1, sizeof(TValue));
    if (!line) sql_raise(MSG_NO_MEMORY);
    for (int j = 0; j < s->GroupByVarsCount; j++) {
        int w = n->GroupByVarsCorresp[j];
        line[j] = ConvertCopy(s->CollectTableLineType[j], s->WhereTableLineType[w], s->WhereTable[w]);
    }
    s->FuncWorksAt = nullptr;
    Table_Insert(s->CollectTable, line, KernelCompare, KernelCopy);
    s->Rows++;
    if (s->FuncWorksAt) TreeRuntime(n->function_line);
    return n;
}

static void* Run__COLLECT_node(TNodePtr p) {
    __COLLECT_node* n = (__COLLECT_node*)p;
    __SELECT_node* s = RunState.SELnode;
    TSingleValue* v = RunValue(n->expression);
    TType to = s->ResultsTableLineType[n->index];
    TType from = NodeType(n->expression);
    CleanCell(to, s->CollectTo[n->index]);
    s->CollectTo[n->index] = v && from != IT_NULL ? ConvertCopy(to, from, *v) : NullCell(to);
    TreeRuntime(n->collect_line);
    return nullptr;
}

static const TRunEntry ExecLevelEntries[] = {
    {&__SELECT_STATEMENT, Run__SELECT_STATEMENT_node},
    {&__UNION, Run__UNION_node},
    {&__GLOBAL_SELECT, Run__GLOBAL_SELECT_node},
    {&__SELECT, Run__SELECT_node},
    {&__READNEXTLOOP, Run__READNEXTLOOP_node},
    {&__READ_ITEM, Run__READ_ITEM_node},
    {&__KERNEL, Run__KERNEL_node},
    {&__KERNEL_SIMPLE, Run__KERNEL_SIMPLE_node},
    {&__COLLECT, Run__COLLECT_node},
    {&__INSERT, Run__INSERT_node},
    {nullptr, nullptr},
};

// A level's tables when its node is destroyed: the main query's results belong to the cursor.
static void release_level_tables(__SELECT_node* node) {
    drop_collect_line(node);
    KillCollectTableForNode(node);
    if (!node->ThisSelectNodeIsMainFlag) ReleaseResultsTable(node);
}

void FillRunTable(TRunFunc* table) {
    const TRunEntry* sets[] = {ExecLevelEntries, ExecExprEntries,  ExecAggrEntries, ExecIndexEntries,
                               ExecValueEntries, ExecOdbcEntries, ExecDmlEntries};
    for (const TRunEntry* set : sets)
        for (const TRunEntry* e = set; e->type; e++) table[*e->type] = e->run;
    ReleaseLevelTables = release_level_tables;
}

// The node tables are filled before main(): whichever of the two fills runs first, the other keeps
// its slots (nodes.cpp fills only the slots still empty).
static const int run_table_filled = (FillRunTable(Runtime), 1);

// ---- a run under the statement's recovery point ----

void* EnterRuntime(void* tree) {
    if (!tree) return nullptr;
    RunTimeActive = 1;
    if (setjmp(ErrorRecoveryPoint)) {
        // sql_raise released the record locks and left its message in errorc
        RunTimeActive = 0;
        return nullptr;
    }
    assert(unsigned(((GenericTNode*)tree)->type) < NODE_TYPES);
    // a query's run function gives its results, null while it is suspended
    bool done = Runtime[((GenericTNode*)tree)->type](tree) != 0;
    RunTimeActive = 0;
    return done ? tree : nullptr;
}
