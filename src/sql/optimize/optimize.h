// The access-path optimizer of one query level: the graph of connections between the level's
// tables and columns with its equivalence lists, and the depth-first search that prices every
// order of the tables and keeps the cheapest way. The graph and the search state are globals of
// the level being optimized; tables and columns are not owned (the level owns them), connections,
// lists and ways are.
#pragma once
#include <cstdint>
#include <cstdio>

#include "sql/exec/nodes.h"
#include "sql/exec/levelrecs.h"
#include "sql/files/teskfile.h"

// One AND part's involvement: its tables and columns.
typedef struct tagFileHandle {
    int Index, SelectId, NumVars;
} TFileHandle;
typedef struct tagOptimizeVariableInfo {
    int Frequency;
    TTeskVar* TeskVar;
} TOptimizeVariableInfo;
typedef struct tagOptimize {
    int FilesInvolved;
    TFileHandle* FileHandles;
    int VariablesInvolved;
    TOptimizeVariableInfo* OptimizeVariableInfo;
    int Complexity;
    int16_t Carried;
} TOptimize;

// ---- the graph ----

typedef struct tagConnection {
    int16_t* VarNodeIds;  // positions in the level's columns
    int16_t NumberOfVarNodeIds;
    int16_t State;        // bit 0: visited while the lists are built
    int16_t AndPart;
    int16_t NumberOfConstantNodes;
    TNodePtr* ConstantNodes;  // owned by the AND parts
    TComparisonType* CompTypes;
    TLogicType Logic;
    // Per constant: the AND part that compared the column with it, and the branch of that part's OR
    // it belongs to (-1 outside an OR). Constants of one part and branch hold together (AND), the
    // branches of one part are alternatives (OR), and the parts hold together.
    int16_t* ConstantParts;
    int16_t* ConstantBranches;
} TConnection;

typedef struct tagOptimizeGraph {
    int16_t NumberOfFN, NumberOfVN, NumberOfC;
    TTeskFile** FileNodes;    // by table number
    TTeskVar** RealColumns;   // the level's columns, by position
    TConnection* Connections;
} TOptimizeGraph;

typedef struct tagEqu {
    int16_t ConnectionId, Var;
} TEqu;
typedef struct tagConnectionList {
    TEqu* Equ;
    int16_t NumberOfVars, Stop;
    int16_t Head;      // a connection of one column (with constants), -1 when none
    int16_t* Matrix;   // NumberOfVars x NumberOfVars connection numbers, -1 for none
    int16_t* Flags;
} TConnectionList;

extern TOptimizeGraph OptimizeGraph;
extern TConnectionList* ConnectionLists;
extern int NumberOfConnectionLists;
// The level's AND parts, their records, penalties and used flags, by part number.
extern TNodePtr* ExParts;
extern int NumberOfParts;
extern TOptimize* InfoBox;
extern TPenaltyInfo* PartPenalty;
extern int* Used;

// Classes of NodeType.
enum { NT_AND = 0, NT_BAD = 1, NT_COMPARE1 = 2, NT_CONSTANT = 3, NT_VARIABLE = 4 };

int IsStrict(TNodePtr node);
// Classifies one AND part (depth 0) and makes its connections; a VARIABLE node's index is the
// column's position in the level's columns.
int NodeType(TNodePtr node, int depth, int part);
// A connection naming the given columns (positions) for an AND part; its number, -1 without memory.
int MakeConnection(int part, const int16_t* vars, int n);
// Records a comparison of a column (position) with a constant, made by an AND part (in branch
// `branch` of its OR; -1 outside one).
int MakeSingleConnection(int part, TNodePtr constant, TComparisonType ct, int var, TLogicType logic, int branch = -1);
// A connection that links columns into an equivalence list: at most two columns, from a strict
// comparison or with constants.
int ConnectionQualifies(const TConnection* c);
void MakeConnectionLists(void);
int GiveIndex(int row, int column, TConnectionList* list);
// The connection that makes members a and b (places in the list) equal by itself, -1 when they are
// equal only through other members (then the key read guarantees no single AND part).
int DirectEquality(const TConnectionList* l, int a, int b);
void FindAbsorptions(void);
void SetFileEquivalence(int a, int b);
// The member position through which a column's value follows from a placed table, -2 when the
// column is fixed by constants only, -1 when it is not expressed.
int IsExpressed(const TTeskVar* var);
void FreeConnectionLists(void);
// Frees the connections an AND part made and the constants it gave other parts' connections
// (part >= 0), or the whole graph (-1).
void OptimizeGraphDestructor(int part);

// ---- ways ----

enum {
    ST_READ_RECORD = 0, ST_READ_SEQUENTIALLY = 1, ST_LOOP_NESTED = 2, ST_EXTRACT = 3, ST_CHECK = 4,
    ST_ABSORPTION = 5, ST_READ_INDEX = 6,
};

typedef struct tagStep {
    int16_t ElementType, ElementNumber, Index, Index1;
    void* Pointer;
    double fCost, fLoop;
} TStep;

typedef struct tagWay {
    double Fine;
    int16_t Length, Space;
    long Nest;
    TStep* Step;
} TWay;

enum { INDEX_PATH_MAX = 20 };

int Align4(int n);
TWay* NewWay(long nest);
void AddOneStep(int type, int element, int index, void* pointer, TWay* way, double cost, double loop);
void WayRollBack(TWay* way);
// Mode 0: the steps' data; 1: that, the steps and the way; 2: the steps and the way only.
void WayDestructor(TWay* way, int mode);
void MergeWays(TWay* result, TWay* first, TWay* second);
void LevelUp(int table, int level, double* cost, double* loop, TWay* way);
void ExplorePredicates(double* cost, double* loop, TWay* way);
// Searches every order of the unplaced tables from the current depth; the cheapest way in *best.
int Recursive(int style, TWay** best);
// 1 (the default): the search leaves orders that cannot beat a cheaper one found already; 0 follows
// every order (the same way is chosen; tests compare the two).
extern int SearchBounded;
void MakeSimpleWay(TWay** way);

// A table read whole inside a loop, with an equality to a table read before it checked on its
// rows, gets a transient index (exec/exec_transient.cpp): its first walk in a run keeps its items,
// and its later walks read only those whose joined column equals the other side's. A single
// number-key read of a table walked more often than KEY_OR_INDEX_WALKS_PER_ROW times its rows is
// such a read whole marked STEP_KEY_OR_INDEX (the step's Index): at run time it reads by key until
// an index pays and may be made, and by key again wherever one may not (a locking walk, a table the
// statement changes). Weighed for a table of at most TRANSIENT_ROWS_MAX rows (the run time keeps at
// most 4 MB of items).
constexpr double TRANSIENT_ROWS_MAX = 10000, KEY_OR_INDEX_WALKS_PER_ROW = 2;
enum { STEP_KEY_OR_INDEX = 1 };
// Whether AND part p is an equality of a column of table t with a column of another table of the
// level, each operand of the comparison's own type (no conversion): t's operand in *key, the other
// in *probe, the other's table in *other.
int TransientEquality(int p, const TTeskFile* t, TNodePtr* key, TNodePtr* probe, TTeskFile** other);
// The column of table t that operand op names, or null.
TTeskVar* TransientColumn(TNodePtr op, const TTeskFile* t);

// Turns a way into the level's read and loop nodes, the first step outermost: *first the outermost
// node, *last the innermost. The AND parts placed as conditions are marked Carried and belong to
// the tree from then on.
void GenerateTree(TWay* way, TNodePtr* first, TNodePtr* last);
// The expressions that give a column's value at a key read or index lookup (null-terminated) and
// their comparisons in *cts; null for a column that is not expressed (-1). A column fixed by
// constants (-2) gives, for a key read (for_key), the constants of its list's head part, each a key;
// for an index lookup, the constants of every part outside an OR first, each marked LT_AND (they hold
// together), then those of the first part that is an OR, branch by branch: a branch's first constant
// marked LT_OR, the others of that branch LT_AND. The other ORs' constants restrict no lookup (their
// parts are checked after it).
TNodePtr* GetVar(TTeskVar* var, int expressed, TComparisonType** cts, int for_key = 0);

// Plan display: when debug_q4_plan is not 0, tree generation writes the way, one numbered line per
// step, to PlanStream (the standard error unless a caller sets it; never the standard output, which
// is the client's reply pipe in the slave).
extern int debug_q4_plan;
extern FILE* PlanStream;
// Whether translation keeps each level's plan as text in its record (TTransLevel::plan, which
// StatementPlanText joins): 1, the default, for the tools and tests that ask for it; the statement
// manager, whose texts nobody asks the plan of, clears it while it translates them.
extern int PlanTextKept;
// The line of one step, ending in "\r\n"; with show_cost its cost and fan-out. A new text.
char* Q4SqlStepText(int number, const TStep* step, int show_cost);
void Q4SqlDisplayStep(int number, const TStep* step, int show_cost);
// Sets up the graph of the level's tables and columns, classifies nothing (the caller has made the
// connections), builds the lists and absorptions and searches: the cheapest way, or null.
TWay* SearchWay(void);
