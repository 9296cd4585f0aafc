// The executor: runs a translated statement's tree of nodes (nodes.h). TreeRuntime dispatches a
// node to its run function through Runtime; query levels read their tables item by item (select
// lists, ids, index answers), form rows from multivalued attributes, test the WHERE conditions
// level by level, group and aggregate, and insert result lines into each level's results table.
//
// Contract of the run functions: a value node returns the address of its TSingleValue result (the
// SQL null of its type for null); a predicate returns the address of its int result (1 or 0), or
// null for SQL null; a query node returns its results table, or null while it is suspended; a read
// loop returns itself and reports through its state (0 finished, 1 between items, 2 suspended).
//
// Errors: a run function raises (sql_raise) through the statement's ErrorRecoveryPoint; what the code
// it calls fails with (sql_fail: conversions, the file layer, the allocation wrappers) is left with
// by TreeRuntime once the step returns, so every run function is entered through TreeRuntime.
// One statement runs at a time: its run state (RunState below) belongs to it. No object with a
// destructor lives across a run function.
#pragma once
#include <cstdint>

#include "sql/exec/nodes.h"
#include "sql/support/sqlsup.h"

// The cursor a SELECT fills (stmt/cursor.h): only the run state points to it here.
typedef struct tagCursor TCursor;

struct tagOrderByRecord;

// The row sink of the main query (the report's printer, the INTO writer); null when the rows are
// only kept. Takes one result line of ResultsTableLineSize cells.
typedef int (*TOutputFunc)(TSingleValue* row);

// The executor's run state: what the run functions of the statement whose tree runs share beyond
// their nodes (one statement runs at a time). The statement's run step sets the sink; the levels
// set the rest as they run.
struct TExecRunState {
    TOutputFunc Output;
    // The level being run and the level whose collect table is being released.
    __SELECT_node* SELnode;
    __SELECT_node* KILLSELnode;
    // The current line of every level, by the level's SelectClauseId: its where line, or its
    // collect line while its results are formed. VARIABLE and FUNCTION nodes read their cells
    // through it.
    void** ValueTablesPtrTbl;
    // The cursor of the running SELECT statement (null for DML and for a statement run without one).
    TCursor* pCursor;
    // The statement's results line and sort keys.
    TType* ResultsTableLineType;
    int ResultsTableLineSize;
    struct tagOrderByRecord* OrderByRecord;
    int OrderByRecordSize;
    // Rows the running (or last) SELECT statement produced; kept in the cursor's NRows too.
    long ResultRows;
    // Streamed rows of the running statement (passed to Output without being kept).
    long StreamedRows;
    // The run of a statement's tree that ready results belong to: a level's ResultsReady holds the
    // run that made them, so a tree run again (a prepared statement) computes its subqueries afresh.
    int RunGeneration;
    // What the comparisons of the executor's table walks read besides their two elements: the
    // type of an aggregate's DISTINCT values, and the comparison and type of the ANY or ALL
    // predicate being answered.
    TType DistinctType;
    TComparisonType AnyAllComparison;
    TType AnyAllType;
    // Set when an index read answered that the index cannot serve its key (the whole file is read).
    int IndexUnusable;
};
extern TExecRunState RunState;

// Fills the run-function table (every slot the executor does not own keeps RunNULL_ENTRY_node) and
// the release of a level's tables; done before main() for the process's Runtime.
void FillRunTable(TRunFunc* table);
// Runs a tree under the statement's recovery point: its result, or null with errorc set when a
// message ended the run (record locks are then released).
void* EnterRuntime(void* tree);

// One step of a read loop for the current item or value; f is the table read at the node (null for
// a value level). Returns the node's new state.
int RunSubLevel(GenericTNode* node, struct tagTeskFile* f);
// Stores an item text into where-line cell `cell` of the current level, converted to the cell's
// type (an empty text of a nullable cell is SQL null, a number is divided by scale when it is not 0).
void FillWhereTable(int cell, const char* text, int len, int scale);

// Releases a table of result lines (each cell cleaned by its type); *table becomes null.
void KillResultsTable(TTable** table, const TType* types, int size);

// The early exit of the current level (a subquery predicate whose answer is known).
void InitBailOut(void);
void BailOut(void);

// ---- expressions ----

// 1 when the text matches the LIKE pattern ('_' one character, '%' any run, escape makes the next
// character literal, letters compared in upper case, the whole text consumed).
int IsStrLikePattern(const char* text, const char* pattern, unsigned char escape);
// A new text of both texts one after the other (null texts count as empty); null without memory.
char* Concat(const char* a, const char* b);
// One ODBC scalar function over up to three inputs; *result is the node's character buffer of
// size bytes (grown as needed) for text results. Returns the buffer's new size (-1 for an unknown
// function); *is_null is set when the result is SQL null.
int ODBCScalarFunctions(TSingleValue* result, TSingleValue* in1, TType t1, TSingleValue* in2, TSingleValue* in3,
                        TType t2, int func, int size, int* is_null);

// ---- index reads ----

enum { INDEX_MERGE_UNION = 1, INDEX_MERGE_INTERSECT = 2 };
// An answer that is too large to use: the whole file is read.
#define INDEX_TOO_MANY ((CPSTR)(intptr_t)-2)
// Limits of one range walk and one condition's keys.
enum { INDEX_MAX_BUF = 65535, INDEX_MAX_STEPS = 500, INDEX_MAX_KEYS = 999 };

// The ids stored under exactly this key (sorted, each once), or null.
CPSTR Q4SqlGetIndexMatch(int root, CPSTR key);
// The ids of every key in the range (sorted, each once); the empty string when there are none or
// a limit was reached.
CPSTR Q4SqlGetIndexRange(int root, CPSTR start, CPSTR end, int start_cmp, int end_cmp);
// Unites (INDEX_MERGE_UNION) or intersects two id lists into *list1 (sorted, each once); *list2 is
// consumed. A null or empty list does not restrict.
void Q4SqlMergeList(CPSTR* list1, CPSTR* list2, int type);
// The combined answer of the index entries from *entry at depth nest and deeper: an id list, null
// (no item) or INDEX_TOO_MANY; *entry is left on the first entry of a lower depth.
CPSTR Q4SqlGetIndexes(TIndexData** entry, int64_t nest);
