// Executable nodes of a translated SQL statement. Every record begins with the common header
// (TNODE_HEADER); the header's type number indexes the three tables Destructors, Runtime and
// PrintNodes. Ownership: a node owns the child nodes named in its record, its arrays of child nodes
// and the buffers its destructor frees, never the files, columns, cursors, type arrays and
// descriptions it points to. A constructor owns its children at once: when it refuses a node it
// destroys them with it and returns null, with errorc 11 (type mismatch), 26 (syntax) or 100 (no
// memory). BETWEEN builds two comparisons over one operand, so a tree may share a leaf: such a
// shared child is owned by the first comparison and marked in the second (SharedOperand), which
// does not destroy it.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "sql/support/sql_cp.h"

#include "sql/support/sqltable.h"
#include "sql/parse/sqltree.h"
#include "sql/support/sqltypes.h"

struct tagTeskFile;
struct tagTeskVar;
struct tagCursor;
struct tagOrderByRecord;
struct tagDefaultCollectFlag;
struct tagCreateInfo;

typedef void* TNodePtr;
typedef TSingleValue TValue;
typedef int TComparisonType;  // CT_EQUAL .. CT_NEQUAL (sqltree.h)

typedef enum tagLogicType { LT_OR = 0, LT_AND = 1 } TLogicType;

// Aggregate identifiers.
typedef enum tagFuncId {
    FI_MAX = 0, FI_MIN = 1, FI_SUM = 2, FI_SUM_DISTINCT = 3, FI_AVG = 4, FI_AVG_DISTINCT = 5, FI_COUNT = 6,
    FI_COUNT_DISTINCT = 7, FI_COUNT_ALL = 8,
} TFuncId;

#define TNODE_HEADER        \
    int type;               \
    TType ResultType;       \
    TType OperationType;    \
    TNodePtr where_expr;    \
    TNodePtr readnxt_node;  \
    TLogicType Logic;       \
    int state;              \
    int EnterSubLevel;

typedef struct tagGenericNode {
    TNODE_HEADER
} GenericTNode;

enum { NODE_TYPES = 100, MAX_INDEX_RANGES = 21 };

// Node type numbers; the constructors store these globals, not literals.
extern const int __SELECT_STATEMENT, __UNION, __GLOBAL_SELECT, __SELECT, __READNEXTLOOP, __KERNEL, __KERNEL_SIMPLE,
    __COLLECT, __COMPARE, __ANY, __ALL, __INSERT, __INSERT_ANY, __INSERT_ALL, __READ_ITEM, __WRITE_ITEM, __ADD, __SUB,
    __MUL, __DIV, __NEG, __AND, __OR, __NOT, __AVG, __COUNT, __MODIFY_TABLE, __REPLACE, __ADD_DAYS, __DAYS_BETWEEN,
    __CONCAT, __FUNCTION, __NULL, __IN, __EXISTS, __DELETE, __INSERT_ST, __LIKE, __VARIABLE, __CONSTANT, __UPDATE,
    __INDEX_ITEMS, __SUM, __MAX, __MIN, __AVG_DISTINCT, __COUNT_DISTINCT, __SUM_DISTINCT, __COUNT_ALL,
    __PROCESS_VALUE, __SCALAR, __ODBC_NOPARAMS, __CONSTANT_TREE, __ODBCFUNC, __CONSTANT_NULL;

// ---- records ----

typedef struct { TNODE_HEADER
    TType* ResultsTableLineType; int ResultsTableLineSize; TNodePtr SubLevelNode;
    struct tagOrderByRecord* OrderByRecord; int OrderByRecordSize; int OutputDepressFlag;
    struct tagCursor* Cursor; int ForUpdate;
} __SELECT_STATEMENT_node;

// All: UNION ALL (the right's lines are added whatever the left holds).
typedef struct { TNODE_HEADER TNodePtr LeftSelect; TNodePtr RightSelect; int All; } __UNION_node;

typedef struct { TNODE_HEADER int LevelsCount; void** ValueTablesPtrTbl; TNodePtr SubLevelNode; } __GLOBAL_SELECT_node;

typedef struct __SELECT_node { TNODE_HEADER
    int SelectClauseId; int ThisSelectNodeIsMainFlag; int ReadNextNodeNum;
    TValue* WhereTable; int WhereTableLineSize; TType* WhereTableLineType; TNullable* WhereTableNullable;
    size_t* WhereTableRoom;  // the block size of each text cell that item reads refill in place (0: none)
    TTable* CollectTable; int CollectTableLineSize; int CollectReady; int UseReadyCollect; int TypeOfCollectTable;
    int ResultsReady; int UseReadyResults; int GroupByVarsCount; int TypeOfResultsTable; int ResultsTableLineSize;
    TType* ResultsTableLineType; TTable* ResultsTable; int StopAfterFirstFlag;
    struct tagOrderByRecord* OrderByRecord; int OrderByRecordSize;
    TType* CollectTableLineType; TType* FunctionOperandType; TFuncId* CollectTableFuncId;
    struct tagDefaultCollectFlag* DefaultCollectFlags;
    TNodePtr CollectValuesLine; TNodePtr HavingExpression; TNodePtr SubLevelNode; TNodePtr InsertNode;
    TValue* CollectTo; TValue* FuncWorksAt; TSingleValue* pAnyAllValue; struct __SELECT_node* HoldSELnode;
    int* Evaluate; int EvalTop; int ExpressExit; jmp_buf* pBailOutPoint; int CanSuspend; int DoSuspend;
    int64_t Rows; int64_t MaxRows; int64_t Reads; int64_t MaxReads; int ForUpdate;
} __SELECT_node;

// A read loop's transient index by one column (exec_transient.cpp), set by the optimizer on the inner
// table of a join whose equality no key or index serves: Key is the loop's table's column in the
// equality, Probe its other side (a column read before the loop), KeyNode the node of the loop's
// chain whose condition holds the equality, Type their common type. The rest is what a run made:
// the items of the walk that made it and the joined values sorted with their items (owned).
// State: the walk under way (a plain walk, the one making the index, or TransientLoop's, by the
// index or by key); Built: what the index is (none, made, refused for its generations).
enum { TI_NONE = 0, TI_BUILDING = 1, TI_READY = 2 };
enum { TB_NONE = 0, TB_READY = 1, TB_REFUSED = 2 };
typedef struct tagTransientItem {
    char* id;
    char* body;
    int id_len, body_len;  // body_len -1: the walk read no text (the table's item cell is unused)
} TTransientItem;
typedef struct tagTransientEntry { TSingleValue Value; int Item; } TTransientEntry;
typedef struct tagTransientIndex {
    TNodePtr Key, Probe; struct tagGenericNode* KeyNode; TType Type;
    int ByKey;  // the loop stands for a read by the table's number key (Key): it reads so when no index is made
    int State; int RunGeneration; long CacheGeneration;
    int Built; int BuiltRun; long BuiltCache;  // the index made (TB_*), in these generations
    int KeyReads, KeyRun;  // the reads by key of the run KeyRun
    int KeyWalk, KeyPending;  // the walk under way reads by key; its item is still to read
    TTransientItem* Item; int Items, ItemRoom; size_t Bytes;
    TTransientEntry* Entry; int EntryCount, EntryRoom;
    int From, To;  // the entries the walk under way reads
} TTransientIndex;
// What a run of the statement made of the index is freed (the record stays).
void ForgetTransientIndex(TTransientIndex* ti);

typedef struct { TNODE_HEADER struct tagTeskFile* pfile; TTransientIndex* Transient; } __READNEXTLOOP_node;
typedef struct { TNODE_HEADER int* GroupByVarsCorresp; TNodePtr function_line; } __KERNEL_node;
typedef struct { TNODE_HEADER int OutputFlag; TNodePtr collect_line; } __KERNEL_SIMPLE_node;
typedef struct { TNODE_HEADER TNodePtr expression; TNodePtr collect_line; int index; } __COLLECT_node;

typedef struct { TNODE_HEADER int Result; TNodePtr operand1; TNodePtr operand2; TComparisonType ComparisonType;
    int SharedOperand;  // 1: operand1 belongs to another node of the tree (BETWEEN)
} __COMPARE_node;

typedef struct { TNODE_HEADER TNodePtr Expression; TNodePtr SubLevelSelectNode; TSingleValue* pTheValue; int Result;
    TComparisonType ComparisonType; } __ANY_node;
typedef __ANY_node __ALL_node;

typedef struct { TNODE_HEADER } __INSERT_node;
typedef struct { TNODE_HEADER TComparisonType ComparisonType; } __INSERT_ANY_node;
typedef __INSERT_ANY_node __INSERT_ALL_node;

// ReadIds: the ids this run has read already, so that key expressions that give one id (WHERE
// k = 1 OR k = 1) read its item once.
typedef struct { TNODE_HEADER struct tagTeskFile* pfile; int NumberOfCurrentExpression; TNodePtr* expression;
    char* ItemId; char** ReadIds; int ReadCount; } __READ_ITEM_node;

typedef struct { TNODE_HEADER } __WRITE_ITEM_node;

typedef struct { TNODE_HEADER TSingleValue Result; TNodePtr operand1; TNodePtr operand2; } __ADD_node;
typedef __ADD_node __SUB_node, __MUL_node, __DIV_node, __ADD_DAYS_node, __DAYS_BETWEEN_node, __CONCAT_node;
typedef struct { TNODE_HEADER TSingleValue Result; TNodePtr operand1; } __NEG_node;

// An OR of comparisons of one number column with number constants answered by one search: its
// constants in ascending order (count of them) and the OR's answer below, at and above each one
// (answers[2k] below points[k], answers[2k + 1] at it, answers[2 * count] above the last). The
// executor makes it at the OR's first run (RangesTried), when the OR is of that form.
typedef struct tagRangeSet {
    TNodePtr Column;  // one of the comparisons' column operands (not owned)
    int count;
    double* points;
    unsigned char* answers;
} TRangeSet;
typedef struct { TNODE_HEADER int Result; int NumChilds; TNodePtr* Child; int RangesTried; TRangeSet* Ranges; } __AND_node;
typedef __AND_node __OR_node;
typedef struct { TNODE_HEADER int Result; TNodePtr operand1; } __NOT_node;

typedef struct { TNODE_HEADER int Index; TNodePtr operand1; TNodePtr function_line; } __AVG_node;
typedef __AVG_node __COUNT_node, __SUM_node, __MAX_node, __MIN_node, __AVG_DISTINCT_node, __COUNT_DISTINCT_node,
    __SUM_DISTINCT_node;
typedef struct { TNODE_HEADER int Index; TNodePtr function_line; } __COUNT_ALL_node;

typedef struct { TNODE_HEADER struct tagCreateInfo* CreateInfo; } __MODIFY_TABLE_node;

typedef struct tagAtomicReplace { int Level; int counter; TNodePtr operand; } TAtomicReplace;
typedef struct { TNODE_HEADER int index; int reference; int NumberOfChildren; TAtomicReplace* Children;
    TNodePtr Source; } __REPLACE_node;

typedef struct { TNODE_HEADER int index; TFuncId FuncId; TSingleValue Result; int reference; } __FUNCTION_node;
typedef struct { TNODE_HEADER int Result; TNodePtr operand; } __NULL_node;
typedef struct { TNODE_HEADER int Result; TNodePtr ValueSet; TNodePtr operand1; } __IN_node;
typedef struct { TNODE_HEADER int Result; TNodePtr SubLevelSelectNode; } __EXISTS_node;

typedef struct { TNODE_HEADER struct tagTeskFile* pfile; struct tagTeskVar** deletes; struct tagTeskVar** references;
    int del; int Positioned; } __DELETE_node;

typedef struct { TNODE_HEADER struct tagTeskFile* f; struct tagTeskVar** updated; int maxupd; TNodePtr* values;
    int maxc; TNodePtr select; int maxlevel; CPSTR* str; int primary[3]; void** ValueTablesPtrTbl; } __INSERT_ST_node;

typedef struct { TNODE_HEADER int Result; TNodePtr operand1; char* pattern; unsigned char escape; } __LIKE_node;
typedef struct { TNODE_HEADER int index; int reference; } __VARIABLE_node;
typedef struct { TNODE_HEADER TSingleValue value; int syntax_type; int has_buff; } __CONSTANT_node;

typedef struct { TNODE_HEADER struct tagTeskFile* f; struct tagTeskVar** updated; int maxupd; TNodePtr* values;
    CPSTR* str; int Positioned; } __UPDATE_node;

typedef struct tagIndexData {
    int64_t lNest; struct tagTeskFile* pFile; int64_t lRoot; struct tagTeskVar* pVar; int64_t lEquId;
    TNodePtr* pExpr; TComparisonType* CompType;
} TIndexData;

typedef struct { TNODE_HEADER TIndexData info[MAX_INDEX_RANGES]; CPSTR tesk_ids; unsigned char* item_id;
    unsigned char* end_id; unsigned char save_char; } __INDEX_ITEMS_node;

typedef struct tagProcessValueInfo {
    int SourceWhereTablePos; int TargetWhereTablePos; int ExtractIndex; size_t ExtractPos; char* ValueImage;
    size_t ValueImageLen; int DataReadyFlag; int16_t DelimiterFound; char Mark; struct tagTeskVar* VariableDescription;
    CPSTR* Correlative; struct tagProcessValueInfo* Parent;
} TProcessValueInfo;

typedef struct { TNODE_HEADER TProcessValueInfo* ProcessValueInfo; int LoopFlag; int ProcessValueInfoSize; int Level;
    struct tagTeskFile* pFile;
    TTransientIndex* KeyOf;  // the index whose column this node's rows give (not owned), or null
} __PROCESS_VALUE_node;

typedef struct { TNODE_HEADER TNodePtr SubSelectNode; } __SCALAR_node;
typedef struct { TNODE_HEADER TSingleValue Result; int iFuncId; int iIndex; } __ODBC_NOPARAMS_node;
typedef struct { TNODE_HEADER TTable* Table; } __CONSTANT_TREE_node;

typedef struct { TNODE_HEADER TSingleValue Result; int iLenChar; TNodePtr Child1; TType type1; TNodePtr Child2;
    TType type2; TNodePtr Child3; TType type3; int iNumChild; int iInputType; int iFuncId; int iConvert;
    int iHaveError; int iIndex; } __ODBCFUNC_node;

typedef struct { TNODE_HEADER TSingleValue value; } __CONSTANT_NULL_node;

// ---- tables ----

typedef void (*TKillFunc)(TNodePtr node);
// A run function returns the address of its node's result (exec.h says what each kind gives).
typedef void* (*TRunFunc)(TNodePtr node);
typedef void (*TPrintFunc)(TNodePtr node);

extern TKillFunc Destructors[NODE_TYPES];
// The executor's run functions; slots it has not filled hold RunNULL_ENTRY_node.
extern TRunFunc Runtime[NODE_TYPES];
// The debug printers; every slot holds PrintNULL_ENTRY_node until a tool installs the printers.
extern TPrintFunc PrintNodes[NODE_TYPES];
extern int PrintKlFlag;

void KillNULL_ENTRY_node(TNodePtr node);
void* RunNULL_ENTRY_node(TNodePtr node);
void PrintNULL_ENTRY_node(TNodePtr node);

// Runs a node through Runtime; null is allowed (and gives null).
void* TreeRuntime(TNodePtr node);
// Destroys a node (and its children) through Destructors; null is allowed.
void KillNode(TNodePtr node);
// Prints a node through PrintNodes; null is allowed.
void PrintNode(TNodePtr node);

// Typed-value operations by a node's type: IT_ANYSTRING acts as IT_LSTRING, a type beyond the tables
// as IT_UNKNOWN.
void CleanValue(TType type, TSingleValue value);
TSingleValue NullValue(TType type);

// Refusals: set errorc (11 or 26), destroy the node, and keep that message whatever the destruction
// reported. Both return null.
TNodePtr TypeMismatch(TNodePtr node);
TNodePtr SyntaxError(TNodePtr node);

TNodePtr CopyVariableNode(TNodePtr node);
TNodePtr CopyConstantNode(TNodePtr node);

// ---- constructors: query, loop, DML and leaf nodes ----

TNodePtr Make__SELECT_STATEMENT_node(struct tagCursor* cursor, TType* types, int size, TNodePtr sub,
                                     struct tagOrderByRecord* order, int order_size, int depress, int for_update);
TNodePtr Make__UNION_node(TNodePtr left, TNodePtr right, int all);
TNodePtr Make__GLOBAL_SELECT_node(int levels, TNodePtr sub);
TNodePtr Make__SELECT_node(int SelectClauseId, int main, int ReadNextNodeNum, int WhereTableLineSize,
                           TType* WhereTableLineType, TNullable* WhereTableNullable, int UseReadyCollect,
                           int TypeOfCollectTable, int CollectTableLineSize, int UseReadyResults, int GroupByVarsCount,
                           int TypeOfResultsTable, int ResultsTableLineSize, TType* ResultsTableLineType,
                           int StopAfterFirstFlag, int OrderByRecordSize, struct tagOrderByRecord* OrderByRecord,
                           TType* CollectTableLineType, TType* FunctionOperandType, TFuncId* CollectTableFuncId,
                           TNodePtr CollectValuesLine, TNodePtr HavingExpression, TNodePtr SubLevelNode,
                           TNodePtr InsertNode, struct tagDefaultCollectFlag* DefaultCollectFlags, int CanSuspend,
                           int ForUpdate);
TNodePtr Make__READNEXTLOOP_node(struct tagTeskFile* file, TLogicType logic, TNodePtr where, TNodePtr next);
TNodePtr Make__READ_ITEM_node(struct tagTeskFile* file, TLogicType logic, TNodePtr where, TNodePtr next,
                              TNodePtr* keys);
// Gives a whole-table read loop a transient index by the column `key` of the equality `equality`
// (a COMPARE node of its chain's conditions), looked up by `probe` (by_key: `key` is the table's
// number key, and the loop reads by it wherever no index is made): 1, or 0 when the loop's chain
// is not of the form the index answers exactly (a condition before the equality's node, a node of
// another table, another logic) or there is no memory (errorc untouched: the loop walks as before).
int SetTransientIndex(TNodePtr loop, TNodePtr equality, TNodePtr key, TNodePtr probe, int by_key = 0);
TNodePtr Make__INDEX_ITEMS_node(TLogicType logic, TNodePtr where, TNodePtr next, const TIndexData* ranges);
TNodePtr Make__PROCESS_VALUE_node(TNodePtr next, TNodePtr where, TLogicType logic, struct tagTeskFile* file,
                                  TProcessValueInfo* steps, int count, int level);
TNodePtr Make__KERNEL_node(TNodePtr function_line, TLogicType logic, int* GroupByVarsCorresp);
TNodePtr Make__KERNEL_SIMPLE_node(TNodePtr collect_line, TLogicType logic, int OutputFlag);
TNodePtr Make__COLLECT_node(TNodePtr expression, TNodePtr next, int index);
TNodePtr Make__INSERT_node(void);
TNodePtr Make__WRITE_ITEM_node(void);
TNodePtr Make__INSERT_ANY_node(TComparisonType ct);
TNodePtr Make__INSERT_ALL_node(TComparisonType ct);
TNodePtr Make__INSERT_ST_node(struct tagTeskFile* f, struct tagTeskVar** updated, int maxupd, TNodePtr* values,
                              int maxc, TNodePtr select, int maxlevel, const int primary[3]);
TNodePtr Make__UPDATE_node(struct tagTeskFile* f, int Positioned);
TNodePtr Make__DELETE_node(struct tagTeskFile* f, int Positioned);
TNodePtr Make__MODIFY_TABLE_node(struct tagCreateInfo* info);
TNodePtr Make__REPLACE_node(int count, TAtomicReplace* pieces, TNodePtr source, int index, int reference);
TNodePtr Make__VARIABLE_node(int index, int reference, TType type);
TNodePtr Make__FUNCTION_node(int index, int reference, TFuncId id, TType type);
TNodePtr Make__CONSTANT_node(TSingleValue value, int syntax_type);
TNodePtr Make__CONSTANT_NULL_node(void);
TNodePtr Make__CONSTANT_TREE_node(TTable* table);
TNodePtr Make__SCALAR_node(TNodePtr sub);
TNodePtr Make__EXISTS_node(TNodePtr sub);

// The executor's release of a query level's collect table and (unless the level is the main query,
// whose results belong to the cursor) its results table, set with the run functions (exec.h); null
// in a process that runs no tree, whose levels hold no tables.
extern void (*ReleaseLevelTables)(__SELECT_node* node);
// A column's retrieve type (1: a key column) and name (column binding).
int TeskVarRetrieveType(const struct tagTeskVar* var);
const char* TeskVarName(const struct tagTeskVar* var);

// ---- expression and predicate nodes: operand types, cost ordering, ODBC scalar functions ----

typedef struct tagPenaltyInfo {
    int OverheadPenalty;
    int Probability;
} TPenaltyInfo;

// Kinds of the caller's first ODBC argument and the CONVERT target codes.
enum { ODBC_ARG_EXPRESSION = 17, ODBC_ARG_CONSTANT = 18, ODBC_ARG_NONE = 19 };
// The input codes of a CONVERT argument by its value type (the node's iInputType).
enum {
    CONVERT_IN_CHAR = 3, CONVERT_IN_DATE = 4, CONVERT_IN_DECIMAL = 5, CONVERT_IN_TIMESTAMP = 12, CONVERT_IN_TIME = 13,
    CONVERT_IN_VARCHAR = 15,
};
enum {
    SQL_CHAR_CODE = 46, SQL_DATE_CODE = 47, SQL_DECIMAL_CODE = 48, SQL_DOUBLE_CODE = 49, SQL_FLOAT_CODE = 50,
    SQL_INTEGER_CODE = 51, SQL_REAL_CODE = 52, SQL_SMALLINT_CODE = 53, SQL_TIMESTAMP_CODE = 54, SQL_VARCHAR_CODE = 55,
};
// ODBC scalar function ids: positions in the scanner's list of scalar-function names.
enum {
    FN_ABS, FN_ACOS, FN_ASCII, FN_ASIN, FN_ATAN, FN_CEILING, FN_CONCAT, FN_CONVERT, FN_COS, FN_CURDATE, FN_CURTIME,
    FN_DAYNAME, FN_DAYOFMONTH, FN_DAYOFWEEK, FN_DAYOFYEAR, FN_DEGREES, FN_EXP, FN_FLOOR, FN_HOUR, FN_LCASE, FN_LEFT,
    FN_LENGTH, FN_LOG, FN_MINUTE, FN_MOD, FN_MONTH, FN_MONTHNAME, FN_NOW, FN_PI, FN_POWER, FN_QUARTER, FN_RADIANS,
    FN_RAND, FN_RIGHT, FN_RTRIM, FN_SECOND, FN_SIGN, FN_SIN, FN_SOUNDEX, FN_SPACE, FN_SQRT, FN_SUBSTRING, FN_TAN,
    FN_UCASE, FN_WEEK, FN_YEAR, FN_COUNT_OF_FUNCTIONS
};
// Combination kinds of PenaltyWeight.
enum { KIND_OR = 0, KIND_AND = 1 };

enum { MSG_TYPE_MISMATCH = 11 };

TType chk_type(TNodePtr a, TNodePtr b);
TType TypeUnknown(TNodePtr a, TNodePtr b);
float PenaltyWeight(int kind, const TPenaltyInfo* penalty);

TNodePtr Make__COMPARE_node(TNodePtr operand1, TNodePtr operand2, TComparisonType ct);
TNodePtr Make__ANY_node(TNodePtr expression, TNodePtr sub, TComparisonType ct);
TNodePtr Make__ALL_node(TNodePtr expression, TNodePtr sub, TComparisonType ct);
TNodePtr Make__IN_node(TNodePtr operand1, TNodePtr value_set);
TNodePtr Make__LIKE_node(TNodePtr operand1, char* pattern, unsigned char escape);
TNodePtr Make__NOT_node(TNodePtr operand1);
TNodePtr Make__NULL_node(TNodePtr operand);
TNodePtr Make__ADD_node(TNodePtr a, TNodePtr b);
TNodePtr Make__SUB_node(TNodePtr a, TNodePtr b);
TNodePtr Make__MUL_node(TNodePtr a, TNodePtr b);
TNodePtr Make__DIV_node(TNodePtr a, TNodePtr b);
TNodePtr Make__NEG_node(TNodePtr a);
TNodePtr Make__ADD_DAYS_node(TNodePtr a, TNodePtr b);
TNodePtr Make__DAYS_BETWEEN_node(TNodePtr a, TNodePtr b);
TNodePtr Make__CONCAT_node(TNodePtr a, TNodePtr b);
// Aggregates: AVG, COUNT, SUM, MAX, MIN and the DISTINCT forms over one operand.
TNodePtr Make__AVG_node(int index, TNodePtr operand, TNodePtr function_line);
TNodePtr Make__COUNT_node(int index, TNodePtr operand, TNodePtr function_line);
TNodePtr Make__SUM_node(int index, TNodePtr operand, TNodePtr function_line);
TNodePtr Make__MAX_node(int index, TNodePtr operand, TNodePtr function_line);
TNodePtr Make__MIN_node(int index, TNodePtr operand, TNodePtr function_line);
TNodePtr Make__AVG_DISTINCT_node(int index, TNodePtr operand, TNodePtr function_line);
TNodePtr Make__COUNT_DISTINCT_node(int index, TNodePtr operand, TNodePtr function_line);
TNodePtr Make__SUM_DISTINCT_node(int index, TNodePtr operand, TNodePtr function_line);
TNodePtr Make__COUNT_ALL_node(int index, TNodePtr function_line);
TNodePtr Make__AND_node(int NumChilds, TNodePtr* Child, const TPenaltyInfo* LocalPenaltyArray, TPenaltyInfo* MyPenalty,
                        int SortFlag);
TNodePtr Make__OR_node(int NumChilds, TNodePtr* Child, const TPenaltyInfo* LocalPenaltyArray, TPenaltyInfo* MyPenalty);
TNodePtr Make__ODBC_NOPARAMS_node(TValueType** pptype, int iFuncId, int iIndex);
TNodePtr Make__ODBCFUNC_node(TNodePtr Child1, TValueType* type1, TNodePtr Child2, TValueType* type2, TNodePtr Child3,
                             TValueType* type3, int iNumChild, TValueType** pptype, int iInputType, int iFuncId,
                             int iConvert, int iIndex);
int CheckParameterDataTypes(int iFuncId, int t1, int t2, int t3);
TType AnalyzeODBCConversion(TValueType** pptype, TSingleValue* pResult, int Conversion, int* pInputType,
                            const TValueType* input);
