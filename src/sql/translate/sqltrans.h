// Statement translation: a parsed statement becomes its executable tree. The statement's kind
// follows from its root clause; a query level opens its FROM tables, binds the names its text uses
// to dictionary attributes, turns its select list, GROUP BY, HAVING and ORDER BY into collect
// nodes and sort keys, analyses WHERE into AND parts and lets the optimizer choose the read order
// and access paths. Everything a translated statement needs (its levels, tables, columns, types
// and the plan chosen) belongs to its description, which lives until the statement is removed.
//
// Errors follow the engine's protocol: a failing step leaves its message in errorc (the name in
// argerr) and returns; a name that is unknown also leaves its byte offset in the preprocessed text
// in the instance's SyntaxErrorPosition. Walks over comma lists are iterative; operand walks
// recurse at most TREE_DEPTH_MAX deep (ParseMain refuses deeper statements).
#pragma once
#include "sql/optimize/translevel.h"

enum {
    TP_STATEMENT_UNDEFINED = 0, TP_MODIFY_TABLE = 1, TP_NOT_IMPLEMENTED = 2, TP_SELECT = 3, TP_CREATE_INDEX = 4,
    TP_DROP_INDEX = 5, TP_INSERT = 6, TP_DELETE_SEARCHED = 7, TP_TRANS = 8, TP_UPDATE_SEARCHED = 9,
    TP_DELETE_POS = 10, TP_UPDATE_POS = 11,
};

// The description of a translated statement.
typedef struct tagStatementDescription {
    int kind;
    TTransLevel** levels;  // every level translated, in the order translation reached them
    int nlevels;
    int ncols;  // result columns shown (a SELECT's)
    char** titles;
    int16_t* widths;
    int16_t* justification;
    TValueType* rtypes;
    TOrderByRecord* orders;
    int norders;
    int depress_titles;
    int for_update;
    int action, arg1, arg2;  // transaction statements
    struct tagIndexDescription* index;  // CREATE or DROP INDEX: the index and its table (owned)
    // positioned DELETE and UPDATE: the cursor they change the row of (not owned; a cursor freed
    // first frees the statements that name it, see ForgetPositionedOn)
    struct tagCursor* cursor;
    // DELETE and UPDATE: makes the row end of the SELECT block once its tables are open and bound
    TNodePtr (*row_end)(struct tagTransLevel* level, node_t* query);
} TStatementDescription;

// Translates the instance's statements in order; at the first that fails the instance's state
// becomes ET_ERROR and its message is returned; otherwise ET_READY and 0.
int GenerateExecutableTrees(TParserInstance* inst, int bDisableExtFetch);
// Translates one statement of CurrentParserInstance; returns errorc.
int GenerateExecutableTree(TStatementInstance* st, int bDisableExtFetch);
// Frees a statement's tree and description (either may be null).
void StatementTreeDestructor(TStatementInstance* st);
// The plan of a translated statement: for each query level its tables and the steps of its way.
// A new text, or null without memory.
char* StatementPlanText(const TStatementInstance* st);

// ---- the statement being translated ----

// Starts the translation of a statement into its description (null: none); the translators'
// state (output flag, ORDER BY list, main level) starts afresh.
void TranslationBegin(TStatementDescription* d);
// The description of the statement being translated, or null.
TStatementDescription* TranslatedStatement(void);
// The first query level translated for the statement (a SELECT's main query, the query of
// INSERT ... SELECT), or null.
TTransLevel* TranslatedMainLevel(void);
// The items of a left-nested comma list in source order: a new array (count items), walked
// without recursion.
node_t** ListItems(node_t* list, int* count);
// Child n (1..6) of a node, or null.
node_t* QueryChild(node_t* q, int n);

// ---- query levels (used by DML and INSERT translation) ----

// The level of a parser level within the statement being translated, made on first use.
TTransLevel* TransLevelOf(TGlobalList* list, TTransLevel* parent, int part_type);
void TransLevelDestructor(TTransLevel* level);
// Translates one SELECT block (a query node, or the inner node of a searched DELETE or UPDATE) of
// the given level into its SELECT node (returned; null with errorc set).
TNodePtr QuerySpecProcess(TTransLevel* level, node_t* query, int distinct, TNodePtr row_end);

// A query expression (one SELECT block or a UNION chain) of the given part type into its
// GLOBAL_SELECT or UNION node; null with errorc set. A query node that carries no level takes list.
TNodePtr QueryExpression(node_t* node, TTransLevel* parent, int distinct, int part_type, TGlobalList* list);
// The translators of the SELECT statement and of searched DELETE (update 0) and UPDATE (1).
int SelectStatementKL(TStatementInstance* st);
int SearchedDmlKL(TStatementInstance* st, int update);
// The translator of positioned DELETE (update 0) and UPDATE (1): the DELETE or UPDATE node over the
// table of the named cursor's query; message 92 when no cursor of that name (the engine's default
// cursor is none) was made by a SELECT ... FOR UPDATE that reads the named table. A value of the
// UPDATE may read only columns the cursor's query reads of the table (message 1 otherwise), and no
// aggregate (23).
int PositionedDmlKL(TStatementInstance* st, int update);
// Whether a value of one run-time type can be stored in a column of another: errorc (11 when not).
int ChkUpdColType(int value, int column);
// The run step of COMMIT, ROLLBACK and SET TRANSACTION: the completion message in returnc.
int InitTransRuntime(TStatementInstance* st);
// The run steps of CREATE and DROP INDEX: the index change passed to the catalog program; errorc
// (its answer), with the completion message 510 or 511 in returnc.
int InitCreateIndexRuntime(TStatementInstance* st);
int InitDropIndexRuntime(TStatementInstance* st);

// The columns of a catalogued table in the order of its column list, bound in the level: a new
// null-terminated array, or null with message 66 (not catalogued), 64 (a name listed twice), 65 (two
// columns at one attribute), 67 (another name of a column) or 18 (a name that does not bind), the
// name in argerr.
TTeskVar** get_update_vars(TTransLevel* level, TBoundTable* table);
// Every column of every table that references the table (through the catalog's reference index):
// a new null-terminated array (empty for none), or null with the message of a referencing table
// that cannot be opened or described.
TTeskVar** get_reference_vars(TTransLevel* level, TBoundTable* table);
// INSERT: VALUES, DEFAULT VALUES or a query into the statement's INSERT_ST node; errorc.
int InsertStatementKL(TStatementInstance* st);
// Opens INSERT's table into its level as OpenFromTables opens a FROM list, but without asking the
// table's size: no level plans a read of it.
int OpenInsertTarget(TTransLevel* level, node_t* table);
int CreateTableStatementKL(TStatementInstance* st);
int AlterTableStatementKL(TStatementInstance* st);
int DropTableOrViewStatementKL(TStatementInstance* st);
