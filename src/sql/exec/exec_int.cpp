// The executor's shared helpers (exec_int.h): typed cells by a node's type, the reentrant table walk,
// and the release of a level's collect lines with their accumulators.
#include "sql/exec/exec_int.h"

#include <cstdlib>
#include <cstring>

// A missing value counts as null, while a present value of a type without SQL nulls never does, so
// IsSqlNull is not consulted for those slots.
int ValueIsNull(TType type, const TSingleValue* v) {
    if (!v) return 1;
    int s = TSlot(type);
    if (s == IT_UNKNOWN || s == IT_BINARY) return 0;
    return IsSqlNull[s](*v);
}

TSingleValue NullCell(TType type) {
    TSingleValue v;
    v.AsDouble = 0;
    switch (TSlot(type)) {
    case IT_UNKNOWN: case IT_BINARY: return v;
    case IT_INTEGER: v.AsInt = SqlNull_Int_Value; return v;
    default: return NullValue(type);
    }
}

void CleanCell(TType type, TSingleValue v) {
    int s = TSlot(type);
    if (s != IT_UNKNOWN && s != IT_BINARY && s != IT_NULL) CleanValue(type, v);
}

TSingleValue ConvertCopy(TType to, TType from, TSingleValue v) {
    // The view may still point into v, so the copy is what lets Run__UNION_node clean the old cell
    // once the new one is stored.
    return Copy[TSlot(to)](ConvertView(to, from, v));
}

void TableIterStart(TTableIter* it, TTable* table) {
    memset(it, 0, sizeof *it);
    it->table = table;
    if (!table || !table->tbl.list) return;
    if (table->TableType == TT_LIST) {
        it->node = table->tbl.list->First;
        return;
    }
    // Stacks the root and its chain of left children, leaving the first element in order on top.
    // With root 5, left 3 and right 8 the stack holds 5, 3; the steps pop 3, then 5, which pushes
    // 8.
    for (TBtreeNode* n = table->tbl.tree->Root; n && it->top < 128; n = n->link[0]) it->stack[it->top++] = n;
}

void* TableIterNext(TTableIter* it) {
    if (!it->table || !it->table->tbl.list) return nullptr;
    if (it->table->TableType == TT_LIST) {
        if (!it->node) return nullptr;
        void* info = it->node->Info;
        it->node = it->node->Next;
        return info;
    }
    int triple = it->table->tbl.tree->IsTriple;
    // Elements chained at one tree node are handed out before the walk pops another node.
    if (it->middle) {
        void* info = it->middle->Info;
        it->middle = it->middle->Next;
        return info;
    }
    if (it->top == 0) return nullptr;
    TBtreeNode* n = it->stack[--it->top];
    // The position moves on before the element is returned, so a caller may free that element
    // between steps, as the release loops do.
    for (TBtreeNode* r = n->link[2]; r && it->top < 128; r = r->link[0]) it->stack[it->top++] = r;
    if (!triple) return (void*)n->link[1];
    TMiddleList* m = (TMiddleList*)n->link[1];
    it->middle = m->Next;
    return m->Info;
}

void FreeLine(TValue* line, const TType* types, int size) {
    if (!line) return;
    // Without types only the block itself is freed.
    for (int i = 0; types && i < size; i++) CleanCell(types[i], line[i]);
    free(line);
}

// The distinct-value tree of an accumulator, each stored value cleaned by the operand type.
static void kill_distinct(TTable** tree, TType type) {
    if (!*tree) return;
    TTableIter it;
    TableIterStart(&it, *tree);
    for (void* v; (v = TableIterNext(&it));) {
        CleanCell(type, *(TValue*)v);
        free(v);
    }
    Table_Kill(*tree);
    free(*tree);
    *tree = nullptr;
}

static void kill_accumulator(TFuncValue* acc) {
    if (!acc) return;
    if (acc->AllValues) kill_distinct(&acc->AllValues, acc->ValueType);
    CleanCell(acc->ValueType, acc->Value);
    free(acc);
}

void free_collect_line(__SELECT_node* n, TValue* line) {
    if (!line) return;
    for (int i = 0; i < n->CollectTableLineSize; i++) {
        // With 2 grouping cells in a line of 5, cells 0 and 1 are cleaned and 2 to 4 release
        // accumulators. A cell still zero is skipped, as in a duplicate line dropped by
        // KernelCopy.
        if (i < n->GroupByVarsCount) CleanCell(n->CollectTableLineType[i], line[i]);
        else kill_accumulator(CellAccumulator(line[i]));
    }
    free(line);
}

void KillCollectTableForNode(__SELECT_node* n) {
    if (!n->CollectTable) return;
    __SELECT_node* hold = RunState.KILLSELnode;
    RunState.KILLSELnode = n;
    TTableIter it;
    TableIterStart(&it, n->CollectTable);
    for (void* line; (line = TableIterNext(&it));) free_collect_line(n, (TValue*)line);
    Table_Kill(n->CollectTable);
    free(n->CollectTable);
    // Cleared so that a repeated release does nothing.
    n->CollectTable = nullptr;
    RunState.KILLSELnode = hold;
}

