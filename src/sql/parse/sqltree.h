// Parse tree nodes (allocated in banks of 20), query levels with their sorted column-name lists, and
// the parser instance that records the statements of one SQL text.
#pragma once
#include <cstdint>

struct tagGlobalList;
struct tagTeskVar;

typedef struct tagTeskVarId {
    struct tagTeskVarId* Next;
    char* name;
    char* file;
    struct tagTeskVar* TeskVar;
    int index;
    int PrimaryKeyFlag;
} TTeskVarId;

typedef struct node_t {
    int16_t typ;
    int16_t etyp;
    int16_t cnt;
    char* id;
    struct node_t* a1;
    struct node_t* a2;
    struct node_t* a3;
    struct node_t* a4;
    struct node_t* a5;
    struct node_t* a6;
    int16_t number;
    uint16_t depth;  // levels of the subtree below and with this node, list links not counted
    union {
        TTeskVarId* ivar;
        struct tagGlobalList* ilist;
    } ref;
} node_t;

enum { NODES_PER_BANK = 20 };

// The deepest parse tree a statement may make (list links aside, which every walk follows without
// recursion). Translation, binding and the dumps recurse over operands, so a deeper statement (a
// chain of thousands of operators) is refused by ParseMain instead of exhausting the stack.
enum { TREE_DEPTH_MAX = 2000 };
// Set by the node constructors when a node would be deeper than TREE_DEPTH_MAX, with the scanner's
// offset at that moment; ParseMain clears both before a parse.
extern int TreeDepthExceeded;
extern int TreeDepthExceededAt;

typedef struct tagSyntaxNodeBank {
    node_t Nodes[NODES_PER_BANK];
    int16_t NodesNumber;
    struct tagSyntaxNodeBank* Flink;
} TSyntaxNodeBank;

// Leaf kinds.
enum {
    LF_BINARY_PCT = 0, LF_DATE = 1, LF_PARAM = 2, LF_NUMBER = 3, LF_NAME = 4, LF_NULL = 5, LF_STRING = 6,
    LF_TIME = 7, LF_USER = 8, LF_STAR = 9, LF_FUNCNAME = 10, LF_SELNULL = 11, LF_TIMESTAMP = 12, LF_BINARY_HEX = 13,
};

// Inner kinds.
enum {
    NK_ADD = 0, NK_ALIAS = 1, NK_AND = 2, NK_AVG = 3, NK_CLAUSE = 4, NK_CONCATOP = 5, NK_COMPARE = 6, NK_CONCAT = 7,
    NK_COUNT = 8, NK_COUNTALL = 9, NK_DERIVED = 10, NK_DIV = 11, NK_IN = 12, NK_LIKE = 13, NK_MAX = 14, NK_MIN = 15,
    NK_MUL = 16, NK_NEG = 17, NK_NOT = 18, NK_NOTIMPL = 19, NK_OR = 20, NK_POS = 21, NK_SUB = 22, NK_SUM = 23,
    NK_TYPE = 24, NK_NULLTEST = 47,
};

// Clause kinds: the etyp of an NK_CLAUSE node. The grammar's actions (sql.y) make them and the
// translators read them by these names; the numbers are the tree's own (a dump shows a clause as
// [4/kind]) and stay as they are. The node's number, where a kind uses it, is noted.
enum {
    CL_ANY = 0,                 // ANY or SOME before a subquery
    CL_ALL = 1,                 // ALL before a subquery
    CL_ALTER_ADD = 2,           // ALTER TABLE's ADD: number 263 a column, 553 a constraint
    CL_ALTER_TABLE = 4,
    CL_SET_ITEM = 6,            // column = value in UPDATE's SET
    CL_CHECK = 8,               // CHECK (condition), of a column or the table
    CL_COLUMN_DEF = 10,         // a column of CREATE TABLE
    CL_INDEX_COLUMN = 11,       // a column of CREATE INDEX
    CL_NAMED_CONSTRAINT = 12,   // CONSTRAINT name, then the constraint
    CL_CREATE_INDEX = 13,       // number 1: UNIQUE
    CL_CREATE_TABLE = 16,
    CL_CREATE_VIEW = 17,
    CL_DELETE_POSITIONED = 20,  // DELETE ... WHERE CURRENT OF
    CL_PRIV_DELETE = 21,        // the privileges of GRANT and REVOKE, one kind each
    CL_DELETE_SEARCHED = 22,
    CL_DROP_INDEX = 24,
    CL_DROP_TABLE = 25,
    CL_DROP_VIEW = 26,
    CL_EXISTS = 27,
    CL_FOREIGN_KEY = 30,
    CL_FROM = 32,
    CL_GRANT = 35,
    CL_GRANT_PRIVILEGES = 36,
    CL_GRANTEES = 37,
    CL_GROUP_BY = 38,
    CL_HAVING = 39,
    CL_PRIV_INSERT = 40,
    CL_INSERT = 41,
    CL_INTO = 42,               // number 0: INTO TABLE, 1: INTO host variables
    CL_LIST = 43,               // a list's link: a1 the list so far, a2 its last item
    CL_NESTED_KEY = 44,
    CL_NOT_NULL = 45,
    CL_NULL = 46,
    CL_FUNCTION_NO_ARGS = 49,   // {fn NAME()}
    CL_FUNCTION = 50,           // {fn NAME(arguments)}
    CL_JOIN_ON = 51,
    CL_ORDER_BY = 52,
    CL_JOIN = 53,
    CL_PRIMARY_KEY = 55,
    CL_REFERENCES = 57,         // a column's REFERENCES table
    CL_PRIV_REFERENCES = 58,
    CL_REVOKE = 59,
    CL_REVOKE_PRIVILEGES = 60,
    CL_PRIV_SELECT = 62,
    CL_QUERY = 63,              // one SELECT ... FROM ... term
    CL_SELECT = 64,             // a SELECT statement
    CL_SET_TRANSACTION = 65,
    CL_SORT_ITEM = 67,          // number 1: descending
    CL_END_TRANSACTION = 68,    // COMMIT or ROLLBACK, the token its number
    CL_WHERE = 69,
    CL_VALUES = 70,
    CL_UNION = 71,              // number 1: UNION ALL
    CL_UNIQUE = 72,
    CL_UPDATE_POSITIONED = 73,  // UPDATE ... WHERE CURRENT OF
    CL_PRIV_UPDATE = 74,
    CL_UPDATE_SEARCHED = 75,
    CL_FETCH_TARGET = 76,       // :variable of INTO
};

// Comparison codes.
enum { CT_UNDEFINED = 0, CT_EQUAL = 1, CT_GREATER = 2, CT_GREATER_EQU = 3, CT_LESS = 4, CT_LESS_EQU = 5, CT_NEQUAL = 8 };

// One query level. The fields after part_type are filled by binding, analysis and execution.
typedef struct tagGlobalList {
    struct tagGlobalList* parent;
    struct tagGlobalList* next;
    TTeskVarId* First;
    TTeskVarId* Last;
    int number;
    int functions;
    int16_t part_type;
} TGlobalList;

typedef enum tagInstanceState { NULL_READY = 0, ST_ERROR = 1, ST_READY = 2, ET_ERROR = 3, ET_READY = 4 } TInstanceState;

typedef enum tagProcessor { ISQL_UNIX = 0, ISQL_TESK = 1, ODBC = 2, ESQLC = 3, ESQLC_DYNAMIC = 4 } TProcessor;

typedef struct tagStatementInstance {
    node_t* MainNode;
    int StatementType;
    void* MainExecNode;
    void* StatementDescription;
} TStatementInstance;

typedef struct tagParserInstance {
    char* Name;
    int InstanceID;
    char* SQLText;
    int SyntaxErrorPosition;  // byte offset in SQLText of the token where parsing stopped
    int16_t NumberOfStatementInstance;
    TStatementInstance** StatementInstance;
    TSyntaxNodeBank* FirstSyntaxNodeBank;
    TGlobalList* GlobalList;
    TInstanceState InstanceState;
    struct tagParserInstance* Next;
} TParserInstance;

extern TSyntaxNodeBank* FirstSyntaxNodeBank;
extern TSyntaxNodeBank* LastSyntaxNodeBank;
extern TGlobalList* current_list;
extern TGlobalList* previous_list;
extern TGlobalList* main_list;
extern int PushColumnFlag;

node_t* node_alloc(void);
node_t* leaf(int kind, const char* text);
node_t* enode1(int kind, int sub, node_t* a1);
// A number literal under a sign (NK_NEG or NK_POS): the literal itself with the sign in its text, so
// that its value is its digits as written (-0.00005, -9999999999999999.99) and never a double's
// printed form; any other operand under the sign node.
node_t* signed_node(int sign, node_t* operand);
node_t* enode2(int kind, int sub, node_t* a1, node_t* a2);
node_t* enode3(int kind, int sub, node_t* a1, node_t* a2, node_t* a3);
node_t* enode4(int kind, int sub, node_t* a1, node_t* a2, node_t* a3, node_t* a4);
node_t* enode5(int kind, int sub, node_t* a1, node_t* a2, node_t* a3, node_t* a4, node_t* a5);
node_t* enode6(int kind, int sub, node_t* a1, node_t* a2, node_t* a3, node_t* a4, node_t* a5, node_t* a6);
void free_nodes(TSyntaxNodeBank* first);
TSyntaxNodeBank* new_bank(void);

TGlobalList* create_list(TGlobalList* parent, TGlobalList* previous);
TTeskVarId* put_var(TGlobalList* level, const char* name, const char* qualifier, TTeskVarId* entry);
void pop_list(node_t* node);
void GlobalListDestructor(TGlobalList* level);
void GlobalListOfListsDestructor(TGlobalList* first);

// Releases a parser instance made by ParseMain: its nodes, levels, statements, texts and the record.
void FreeParserInstance(TParserInstance* inst);
