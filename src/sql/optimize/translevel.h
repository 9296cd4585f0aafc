// The translator's view of a query level and its tables, shared by column binding, WHERE and
// HAVING analysis and the optimizer driver, which statement translation calls: a level's tables,
// bound columns, types, conditions and aggregates, and the services those files give one another.
// Nothing here calls up into statement translation; a subquery met in a condition is translated
// through TranslateSubquery, which query translation sets.
#pragma once
#include <cstring>

#include "sql/optimize/optimize.h"
#include "sql/support/sqlsup.h"
#include "sql/parse/sqltree.h"

// Messages of translation and binding.
enum {
    MSG_NO_COLUMN = 1,            // a column no table of the level defines
    MSG_AMBIGUOUS = 2,            // a column two tables define; a column assigned twice
    MSG_NO_TABLE = 3,             // a table that cannot be opened
    MSG_UNION_WIDTH = 5,          // the sides of a UNION have different numbers of columns
    MSG_UNION_TYPES = 6,          // a UNION column whose types differ
    MSG_IN_VALUE = 7,             // an IN-list value of another type than its operand
    MSG_NESTED_AGGREGATE = 8,     // an aggregate inside an aggregate
    MSG_NOT_GROUPED = 9,          // a column outside aggregates that is no grouping column
    MSG_SUBQUERY_WIDTH = 12,      // a subquery of a comparison with more than one column
    MSG_ORDER_KEY = 17,           // an ORDER BY key that is no result column
    MSG_AGGREGATE_LEVELS = 19,    // an aggregate argument naming columns of two levels
    MSG_BAD_DICTIONARY = 20,      // an attribute number or width that is not a number
    MSG_AGGREGATE_PLACE = 23,     // an aggregate outside SELECT and HAVING
    MSG_TWO_CONTROLLING = 46,     // a second controlling attribute in one table
    MSG_HAVING_ALONE = 68,        // HAVING without GROUP BY
    // statements that change rows
    MSG_NO_SUCH_TABLE_COLUMN = 15,     // INSERT names a column the table does not have
    MSG_COLUMN_UNBOUND = 18,           // a column of the table's column list cannot be bound
    MSG_COLUMN_NAMED_TWICE = 34,       // INSERT's column list names a column twice
    MSG_VALUE_COUNT = 36,              // the number of values differs from the number of columns
    MSG_COLUMN_LISTED_TWICE = 64,      // the table's column list names a column twice
    MSG_COLUMN_SHARES_ATTRIBUTE = 65,  // two columns of the table are stored at one attribute
    MSG_NOT_CATALOGUED = 66,           // DML on a table the SQL catalog does not know
    MSG_COLUMN_IS_SYNONYM = 67,        // the table's column list names another name of a column
    MSG_BINARY_OUTSIDE_ODBC = 121,     // a long binary value from a client other than ODBC
};

// One table of a FROM list. The TTeskFile comes first: the optimizer and the loop nodes see the
// table through it. Everything pointed to is owned by the table.
typedef struct tagBoundTable {
    TTeskFile file;
    char* name;      // the file's name
    char* account;   // its account, null for the session's own
    char* alias;     // the correlation name, else the table's name
    int dict;        // dictionary handle, -1 when none is open
    char* defining;  // the file-defining item (attributes separated by attribute marks), or null
    char* indexes;   // its attribute 8, the index definitions separated by value marks, or null
} TBoundTable;

enum { NO_PHASE = 0, SELECT_PHASE = 1, WHERE_PHASE = 2, HAVING_PHASE = 3 };
enum { NO_FUNC = 0, INSIDE_FUNC = 1, AFTER_FUNC = 2 };

// A query level being translated: the parser's level and all that translation adds to it. Owned
// by the statement's description.
typedef struct tagTransLevel {
    TGlobalList* list;
    struct tagTransLevel* parent;
    int select_id;
    int part_type;  // 0 main, 1 right side of a UNION, 2 subquery of a condition, 3 INSERT's query, 4 EXISTS
    int correl;     // 1 when a column of an outer level is named
    TBoundTable** tables;
    int ntables;
    TTeskVar** columns;  // the real columns, by position (indx)
    TValueType* types;   // their SQL types
    int ncolumns;
    // analysis
    int phase, fstate, simple, optimize;
    TPenaltyInfo LocalPenalty;
    TOptimize* info;  // the AND part being analysed
    TOptimize* infos;
    TPenaltyInfo* penalties;
    TNodePtr* parts;
    int nparts;
    // the select list and its results
    TNodePtr collect;
    int ncols;
    TValueType* result_types;
    TType* results_rt;
    char** titles;
    // grouping and aggregates: the collect line holds the grouping columns, then one slot per
    // distinct aggregate
    int ngroup;
    int* group_pos;
    node_t** funcs;
    int nfunc;
    TType* collect_rt;
    TValueType* collect_types;
    TFuncId* func_ids;
    TType* func_operand;
    TDefaultCollectFlag* default_flags;
    TNodePtr func_collect;
    TNodePtr having;
    TNodePtr first_read;
    TNodePtr last_read;
    TType* where_types;
    TNullable* nullable;
    TOrderByRecord* orders;
    int norders;
    char* plan;  // the way chosen, one line per step
} TTransLevel;

// Grows an array of n elements by one zeroed element (at index n); 0 without memory.
template <typename T>
int GrowArray(T** array, int n) {
    T* a = (T*)REALLOC(*array, sizeof(T) * (size_t)(n + 1));
    if (!a) return 0;
    memset(&a[n], 0, sizeof(T));
    *array = a;
    return 1;
}
// Replaces argerr by a copy of the text (the name a message is about).
void GetErrParm(const char* text);

// ---- binding ----

// Opens the tables of a FROM list into the level (message 3 with the name's offset for a table
// that cannot be opened, 98 for an outer join). A table the SQL catalog knows (when it is open)
// is described by its entry: its columns, types and keys; any other by its file's dictionary.
int OpenFromTables(TTransLevel* level, node_t* from);
// Opens one table by its SQL name (and account, when not null) into the level; null with errorc.
TBoundTable* OpenTableByName(TTransLevel* level, const char* sqlname, const char* account);
// A new text is translated: file names found in capitals are looked for as written again.
void FileNamesNewText(void);
// Sets the instance's SyntaxErrorPosition to the offset of a name in the statement's text (0 when
// the text does not hold it).
void MarkNameOffset(const char* qualifier, const char* name);
// Binds every name of the level's name list; a name no table defines is looked up in the outer
// levels of a subquery. Returns the first message.
int BindLevel(TTransLevel* level);
// Binds one name of a level (entered in its name list when new); null with the message set.
TTeskVar* BindName(TTransLevel* level, const char* name, const char* qualifier);
// The hidden text column that shows every value of a parent's multivalued column in the parent's
// rows, with its type; null (errorc set only on failure) for a column that needs none.
TTeskVar* ShownColumn(TTransLevel* level, TTeskVar* column, TValueType* type);
// The column a bound name-list entry stands for, or null.
TTeskVar* EntryColumn(const TTeskVarId* entry);
// The byte offset of a name (qualified or not) in the statement's preprocessed text, -1 if absent.
int NameOffset(const char* text, const char* qualifier, const char* name);
void BoundTableDestructor(TBoundTable* table);

// ---- WHERE and HAVING analysis ----

// Analyses a WHERE clause (null: none) of the level into AND parts and has the optimizer build
// the level's read loops (first_read .. last_read).
int where_anal(TTransLevel* level, node_t* where);
// Builds the boolean tree of a condition; in the WHERE phase it also records the AND parts.
int AnalyseSearchCondition(TTransLevel* level, node_t* condition, TNodePtr* result);
// An expression's node and SQL type; target is the run-time type a literal is converted to (0: its
// own). Null with errorc set.
TNodePtr ParseExpressionNode(TTransLevel* level, node_t* expression, TValueType* type, TType target);
// A column reference's node in the current phase (a copy of its VARIABLE node, or its collect slot).
TNodePtr check_var(TTransLevel* level, TTeskVar* column, TValueType* type);
// The level of the statement being translated that owns a column.
TTransLevel* OwningLevel(TTransLevel* level, const TTeskVar* column);
// A subquery of a condition: translates its level and returns the predicate node over it.
TNodePtr subquery(TTransLevel* level, node_t* predicate);
// Translates the SELECT block of a subquery (part type 2: a condition's, 4: EXISTS) in a level of
// its own under the outer level: its SELECT node and *level, or null with errorc set. Set by query
// translation when a statement's translation begins.
extern TNodePtr (*TranslateSubquery)(TTransLevel* outer, node_t* query, int part_type, TTransLevel** level);

// The run-time type that values of an SQL type take.
TType RunTimeType(const TValueType* type);

// ---- the optimizer driver ----

// Set by the statement manager when the environment asks for no optimization: the tables are then
// read in FROM order.
extern int NoOptimize;

// Orders the level's tables and places its AND parts: the read loops in first_read/last_read, the
// plan text in the level. A level without tables gets no loops.
int Optimize(TTransLevel* level);
