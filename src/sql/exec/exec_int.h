// What the executor's files share among themselves: typed-value access by a node's type, the
// aggregate accumulator, a reentrant walk over a table, and the run functions each file gives the
// dispatcher. Not for use outside the executor.
#pragma once
#include "sql/exec/exec.h"
#include "sql/support/sqlsup.h"

// Typed-value tables are indexed by run-time type; the text kinds beyond the tables act as text.
inline int TSlot(TType t) {
    if (t == IT_ANYSTRING) return IT_LSTRING;
    return (int)t >= 0 && (int)t < (int)IT_TYPES ? (int)t : (int)IT_UNKNOWN;
}
inline GenericTNode* GN(TNodePtr p) { return (GenericTNode*)p; }
inline TType NodeType(TNodePtr p) { return p ? GN(p)->ResultType : IT_UNKNOWN; }

// The value of a value node, or null when the node gave none.
inline TSingleValue* RunValue(TNodePtr p) { return (TSingleValue*)TreeRuntime(p); }
// SQL null test of a node's value by the node's result type.
int ValueIsNull(TType type, const TSingleValue* v);
// A view of v as type `to` (no copy: text results may point into v).
inline TSingleValue ConvertView(TType to, TType from, TSingleValue v) { return Convert[TSlot(to)][TSlot(from)](v); }
// The SQL null of a cell type, and the release of a cell's value: a cell of a type without values
// (unknown, a truth value) holds nothing, and an integer's null is its null number.
TSingleValue NullCell(TType type);
void CleanCell(TType type, TSingleValue v);
// An owned copy of v converted to `to`.
TSingleValue ConvertCopy(TType to, TType from, TSingleValue v);

// An aggregate's accumulator in a collect-line cell. It keeps the type of its value (and of the
// distinct values), so that it is released whatever the level's type arrays say.
typedef struct tagFuncValue {
    TValue Value;
    TTable* AllValues;  // the distinct values seen (DISTINCT forms), or null
    long ValuesCount;
    TType ValueType;
} TFuncValue;
inline TFuncValue* CellAccumulator(TValue cell) { return (TFuncValue*)cell.AsCharPtr; }

// A walk over a table's elements in order that may run nodes (and so other walks) between steps;
// the table must not change during the walk.
typedef struct tagTableIter {
    TTable* table;
    TListNode* node;
    TBtreeNode* stack[128];
    int top;
    TMiddleList* middle;
} TTableIter;
void TableIterStart(TTableIter* it, TTable* table);
void* TableIterNext(TTableIter* it);

// Frees a line of `size` cells, each cleaned by its type.
void FreeLine(TValue* line, const TType* types, int size);
// Frees a collect line of a level: its grouping cells, then one accumulator per aggregate.
void free_collect_line(__SELECT_node* n, TValue* line);
// Releases a collect table of the given level (accumulators, distinct trees, group cells).
void KillCollectTableForNode(__SELECT_node* node);

// The file layer's item callback into the current level's where line (the id with scale 1).
void FillFromFile(int cell, const char* text, int len, int is_id);
// Reads the rest of a table's select list through the node's sub-level: 1 when the list is done,
// 0 when the sub-level stopped or suspended (the node's state says which).
int SelectListLoop(GenericTNode* node, struct tagTeskFile* f);

// A read loop's transient index (exec_transient.cpp). A walk that starts reading the table makes
// one when it may (TransientWalkStarts), keeps each item it reads and the joined value of each row
// the item forms, and sorts them when it reaches the table's end; a later walk of the same run asks
// TransientReady and reads the matching items only (TransientWalkByValue, then TransientLoop: 1 when
// the items are done, 0 when the sub-level stopped or suspended, as SelectListLoop). A loop that stands
// for a key read (ByKey) is told by TransientReady to walk by key, through TransientLoop too, until
// an index pays.
void TransientWalkStarts(TTransientIndex* ti, struct tagTeskFile* f);
void TransientKeepItem(TTransientIndex* ti, const struct tagTeskFile* f);
// The walk making an index keeps the joined value of the row it forms; false when the row is one a
// read by the key it stands for would not find (the row then passes no check).
bool TransientKeepValue(TTransientIndex* ti);
void TransientWalkEnds(TTransientIndex* ti);
int TransientReady(TTransientIndex* ti);
void TransientWalkByValue(TTransientIndex* ti);
int TransientLoop(GenericTNode* node, struct tagTeskFile* f, TTransientIndex* ti);

struct TRunEntry {
    const int* type;
    TRunFunc run;
};
// The run functions of each executor file, ended by an entry whose type is null.
extern const TRunEntry ExecExprEntries[];
extern const TRunEntry ExecAggrEntries[];
extern const TRunEntry ExecIndexEntries[];
extern const TRunEntry ExecValueEntries[];
extern const TRunEntry ExecOdbcEntries[];
extern const TRunEntry ExecDmlEntries[];
