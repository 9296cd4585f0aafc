// Executable nodes: the type numbers, the three tables indexed by them, the destructors of every
// node type, the refusal functions and the constructors of the query, loop, DML and leaf nodes.
// The expression and predicate constructors are in nodes_expr.cpp. See nodes.h for ownership.
#include "sql/exec/nodes.h"

#include <cstdlib>
#include <cstring>

#include "sql/support/caller.h"
#include "sql/exec/exec.h"
#include "sql/catalog/sqlinfo.h"
#include "sql/files/sqlfile.h"
#include "sql/support/sqlsup.h"

// Builds, indexes and destroys the records that make up an executable SQL statement tree.
// Constructors take ready-made children, allocate a zeroed record, stamp it with its type number
// and link the children in, so a tree grows from the leaves up. KillNode and TreeRuntime work the
// other way, reading the type number from the common header and jumping through a table to the
// function for that type. The tables are filled once during static initialisation, before which no
// node can be run or destroyed. Errors travel through the shared errorc: a refusal destroys its
// node and leaves a message there, and a run checks it after each step.
const int __SELECT_STATEMENT = 1, __UNION = 2, __GLOBAL_SELECT = 3, __SELECT = 4, __READNEXTLOOP = 5, __KERNEL = 6,
          __KERNEL_SIMPLE = 7, __COLLECT = 8, __COMPARE = 9, __ANY = 10, __ALL = 11, __INSERT = 12, __INSERT_ANY = 13,
          __INSERT_ALL = 14, __READ_ITEM = 15, __WRITE_ITEM = 16, __ADD = 17, __SUB = 18, __MUL = 19, __DIV = 20,
          __NEG = 21, __AND = 22, __OR = 23, __NOT = 24, __AVG = 25, __COUNT = 26, __MODIFY_TABLE = 27,
          __REPLACE = 29, __ADD_DAYS = 30, __DAYS_BETWEEN = 31, __CONCAT = 32, __FUNCTION = 33, __NULL = 34,
          __IN = 35, __EXISTS = 36, __DELETE = 37, __INSERT_ST = 38, __LIKE = 39, __VARIABLE = 40,
          __CONSTANT = 41, __UPDATE = 42, __INDEX_ITEMS = 43, __SUM = 44, __MAX = 45, __MIN = 46,
          __AVG_DISTINCT = 47, __COUNT_DISTINCT = 48, __SUM_DISTINCT = 49, __COUNT_ALL = 50, __PROCESS_VALUE = 51,
          __SCALAR = 57, __ODBC_NOPARAMS = 58, __CONSTANT_TREE = 59, __ODBCFUNC = 61, __CONSTANT_NULL = 62;

TKillFunc Destructors[NODE_TYPES];
TRunFunc Runtime[NODE_TYPES];
TPrintFunc PrintNodes[NODE_TYPES];
int PrintKlFlag = 0;

// The three empty entries stand in slots with no function of their own, so dispatch can call a
// slot without testing it for null.
void KillNULL_ENTRY_node(TNodePtr) {}
void* RunNULL_ENTRY_node(TNodePtr) { return nullptr; }
void PrintNULL_ENTRY_node(TNodePtr) {}

// Maps a type number outside 0..99 to slot 0. No node type is numbered 0, so that slot keeps its
// empty functions: a header holding 250 or -3 leads to a call that does nothing instead of a jump
// past the table.
static int node_type(TNodePtr node) {
    int t = ((GenericTNode*)node)->type;
    return t >= 0 && t < NODE_TYPES ? t : 0;
}

// Destructors hand their child pointers here unchecked, because null is accepted. The chosen
// destructor calls back for each child it owns, so one call on the root takes down the whole tree,
// with recursion as deep as the tree and its chains.
void KillNode(TNodePtr node) {
    if (node) Destructors[node_type(node)](node);
}

void PrintNode(TNodePtr node) {
    if (node) PrintNodes[node_type(node)](node);
}

// Gives an index that is valid in the value-operation tables. The test covers both ends because
// the type is compared as an int, where a negative number would otherwise read before the table.
static int type_slot(TType t) {
    if (t == IT_ANYSTRING) return IT_LSTRING;
    return (int)t >= 0 && (int)t < (int)IT_TYPES ? (int)t : (int)IT_UNKNOWN;
}

void CleanValue(TType type, TSingleValue value) { Clean[type_slot(type)](value); }
TSingleValue NullValue(TType type) { return SqlNull[type_slot(type)](); }

// Takes ownership of the node: the caller must not touch it, or the children already linked to it,
// afterwards. The null result lets a constructor refuse and return in one statement.
static TNodePtr refuse(TNodePtr node, int message) {
    errorc = message;
    KillNode(node);
    // Cleaning a refused node's result may report the type's own message; the refusal stands.
    errorc = message;
    return nullptr;
}

TNodePtr TypeMismatch(TNodePtr node) { return refuse(node, MSG_TYPE_MISMATCH); }
TNodePtr SyntaxError(TNodePtr node) { return refuse(node, MSG_SYNTAX); }

// A zeroed record of the given size with its type; null (message 100) without memory.
static void* new_node(size_t size, int type) {
    // Zeroing is what makes a half-filled node destroyable: child pointers not yet set are null,
    // which KillNode skips and free ignores, and counts are 0. The type can be written through
    // GenericTNode because every record starts with the same header.
    GenericTNode* n = (GenericTNode*)CALLOC(1, size);
    if (n) n->type = type;
    return n;
}

// ---- destructors ----

static void kill_array(TNodePtr* nodes, int count) {
    for (int i = 0; i < count; i++) KillNode(nodes[i]);
}

// Takes an array closed by a null entry and frees the array as well, unlike kill_array, which is
// given a count.
static void kill_terminated(TNodePtr* nodes) {
    if (!nodes) return;
    for (int i = 0; nodes[i]; i++) KillNode(nodes[i]);
    free(nodes);
}

// For node types that own nothing beyond their record.
static void kill_plain(TNodePtr node) { free(node); }

// The table description of a table statement belongs to its node.
static void Kill__MODIFY_TABLE_node(TNodePtr p) {
    TableInfoDestructor(((__MODIFY_TABLE_node*)p)->CreateInfo);
    free(p);
}

static void Kill__SELECT_STATEMENT_node(TNodePtr p) {
    KillNode(((__SELECT_STATEMENT_node*)p)->SubLevelNode);
    free(p);
}

static void Kill__UNION_node(TNodePtr p) {
    __UNION_node* n = (__UNION_node*)p;
    KillNode(n->LeftSelect);
    KillNode(n->RightSelect);
    free(n);
}

static void Kill__GLOBAL_SELECT_node(TNodePtr p) {
    __GLOBAL_SELECT_node* n = (__GLOBAL_SELECT_node*)p;
    // Only the array of pointers is freed here, not what its entries point to.
    free(n->ValueTablesPtrTbl);
    KillNode(n->SubLevelNode);
    free(n);
}

static void Kill__SELECT_node(TNodePtr p) {
    __SELECT_node* n = (__SELECT_node*)p;
    // The cells are created apart from the node, so a level destroyed before it got any has a null
    // WhereTable. Each cell is cleaned by its column's type before the array goes, since a value
    // may own memory of its own.
    if (n->WhereTable) {
        for (int i = 0; i < n->WhereTableLineSize; i++)
            CleanValue(n->WhereTableLineType ? n->WhereTableLineType[i] : IT_UNKNOWN, n->WhereTable[i]);
        free(n->WhereTable);
    }
    free(n->WhereTableRoom);
    // The hook takes the level's tables from the node's fields, so it has to run before the node
    // is freed. The results pointer is then dropped without a free, because a main query's results
    // may live on with the cursor.
    if (ReleaseLevelTables) ReleaseLevelTables(n);
    n->ResultsTable = nullptr;
    free(n->Evaluate);
    KillNode(n->CollectValuesLine);
    KillNode(n->HavingExpression);
    KillNode(n->SubLevelNode);
    KillNode(n->InsertNode);
    free(n);
}

// Works for any loop type, since both children sit in the common header. Following readnxt_node
// destroys the rest of the chain through each node's own destructor.
static void kill_loop(TNodePtr p) {
    GenericTNode* n = (GenericTNode*)p;
    KillNode(n->where_expr);
    KillNode(n->readnxt_node);
    free(n);
}

static void Kill__READNEXTLOOP_node(TNodePtr p) {
    __READNEXTLOOP_node* n = (__READNEXTLOOP_node*)p;
    // ForgetTransientIndex frees what the index holds but keeps the record, so the record needs
    // its own free. A PROCESS_VALUE node further down the chain may still point to it in KeyOf;
    // that is harmless because kill_loop, which destroys that node, does not read KeyOf.
    ForgetTransientIndex(n->Transient);
    free(n->Transient);
    kill_loop(n);
}

static void Kill__READ_ITEM_node(TNodePtr p) {
    __READ_ITEM_node* n = (__READ_ITEM_node*)p;
    kill_terminated(n->expression);
    free(n->ItemId);
    // ReadCount is 0 until an id has been recorded, so the loop does not touch a null ReadIds.
    for (int i = 0; i < n->ReadCount; i++) free(n->ReadIds[i]);
    free(n->ReadIds);
    kill_loop(n);
}

static void Kill__INDEX_ITEMS_node(TNodePtr p) {
    __INDEX_ITEMS_node* n = (__INDEX_ITEMS_node*)p;
    // The ranges end at the first entry with lNest 0, or after 21 entries when the array is full.
    // An entry without expressions is passed over but does not end the list.
    for (int i = 0; i < MAX_INDEX_RANGES && n->info[i].lNest != 0; i++) {
        if (!n->info[i].pExpr) continue;
        kill_terminated(n->info[i].pExpr);
        free(n->info[i].CompType);
    }
    // a root left in an entry by a look-up an error ended goes back to the file layer, its owner
    for (int i = 0; i < MAX_INDEX_RANGES && n->info[i].lNest != 0; i++) {
        // A negative lRoot means that the entry holds no root. Setting -1 after the return keeps
        // the same root from being given back twice.
        if (n->info[i].lRoot < 0) continue;
        TF_RootDone((int)n->info[i].lRoot);
        n->info[i].lRoot = -1;
    }
    _CP_str_full_free(&n->tesk_ids);
    kill_loop(n);
}

static void Kill__KERNEL_node(TNodePtr p) {
    KillNode(((__KERNEL_node*)p)->function_line);
    free(p);
}

static void Kill__KERNEL_SIMPLE_node(TNodePtr p) {
    KillNode(((__KERNEL_SIMPLE_node*)p)->collect_line);
    free(p);
}

static void Kill__COLLECT_node(TNodePtr p) {
    __COLLECT_node* n = (__COLLECT_node*)p;
    KillNode(n->expression);
    KillNode(n->collect_line);
    free(n);
}

// Entries are null until a text is stored in them, so a statement destroyed before or during its
// run frees just the texts it made.
static void free_strings(CPSTR* str, int count) {
    if (!str) return;
    for (int i = 0; i < count; i++)
        if (str[i]) _CP_str_free(str[i]);
    free(str);
}

static void Kill__INSERT_ST_node(TNodePtr p) {
    __INSERT_ST_node* n = (__INSERT_ST_node*)p;
    free(n->updated);
    KillNode(n->select);
    // The two counts differ on purpose: values holds maxc expressions, while str has one text for
    // each of the maxupd columns. Freeing updated releases the array of column pointers, not the
    // columns.
    if (n->values) kill_array(n->values, n->maxc);
    free(n->values);
    free_strings(n->str, n->maxupd);
    free(n->ValueTablesPtrTbl);
    free(n);
}

static void Kill__UPDATE_node(TNodePtr p) {
    __UPDATE_node* n = (__UPDATE_node*)p;
    free(n->updated);
    // Here one count serves both arrays, as each updated column has one value expression and one
    // text.
    if (n->values) kill_array(n->values, n->maxupd);
    free(n->values);
    free_strings(n->str, n->maxupd);
    free(n);
}

static void Kill__DELETE_node(TNodePtr p) {
    __DELETE_node* n = (__DELETE_node*)p;
    free(n->deletes);
    free(n->references);
    free(n);
}

static void Kill__COMPARE_node(TNodePtr p) {
    __COMPARE_node* n = (__COMPARE_node*)p;
    // Another comparison destroys a shared operand; doing it here too would free the same node
    // twice.
    if (!n->SharedOperand) KillNode(n->operand1);
    KillNode(n->operand2);
    free(n);
}

// Serves both ANY and ALL, whose records are one type. pTheValue is not freed, as the node does
// not own it.
static void kill_any_all(TNodePtr p) {
    __ANY_node* n = (__ANY_node*)p;
    KillNode(n->Expression);
    KillNode(n->SubLevelSelectNode);
    free(n);
}

static void Kill__IN_node(TNodePtr p) {
    __IN_node* n = (__IN_node*)p;
    KillNode(n->operand1);
    KillNode(n->ValueSet);
    free(n);
}

static void Kill__NOT_node(TNodePtr p) {
    KillNode(((__NOT_node*)p)->operand1);
    free(p);
}

static void Kill__NULL_node(TNodePtr p) {
    KillNode(((__NULL_node*)p)->operand);
    free(p);
}

static void Kill__LIKE_node(TNodePtr p) {
    __LIKE_node* n = (__LIKE_node*)p;
    KillNode(n->operand1);
    free(n->pattern);
    free(n);
}

static void Kill__EXISTS_node(TNodePtr p) {
    KillNode(((__EXISTS_node*)p)->SubLevelSelectNode);
    free(p);
}

static void Kill__SCALAR_node(TNodePtr p) {
    KillNode(((__SCALAR_node*)p)->SubSelectNode);
    free(p);
}

// Serves all eight aggregates with an operand, since their records are the same type.
// function_line links to the next aggregate of the level, so destroying the first one destroys the
// line. COUNT_ALL has no operand1 and a different layout, so it needs its own destructor.
static void kill_aggregate(TNodePtr p) {
    __AVG_node* n = (__AVG_node*)p;
    KillNode(n->operand1);
    KillNode(n->function_line);
    free(n);
}

static void Kill__COUNT_ALL_node(TNodePtr p) {
    KillNode(((__COUNT_ALL_node*)p)->function_line);
    free(p);
}

static void kill_and_or(TNodePtr p) {
    __AND_node* n = (__AND_node*)p;
    if (n->Child) kill_array(n->Child, n->NumChilds);
    free(n->Child);
    // The range set is there only if the executor made one. Its Column is not destroyed here: it
    // is an operand of one of the comparisons in Child, which have just been destroyed.
    if (n->Ranges) {
        free(n->Ranges->points);
        free(n->Ranges->answers);
        free(n->Ranges);
    }
    free(n);
}

// Serves the four arithmetic operations, ADD_DAYS, DAYS_BETWEEN and CONCAT, which share one record
// type. Result is cleaned by OperationType, so that field must match the kind of value stored in
// Result.
static void kill_arith(TNodePtr p) {
    __ADD_node* n = (__ADD_node*)p;
    CleanValue(n->OperationType, n->Result);
    KillNode(n->operand1);
    KillNode(n->operand2);
    free(n);
}

static void Kill__NEG_node(TNodePtr p) {
    __NEG_node* n = (__NEG_node*)p;
    CleanValue(n->OperationType, n->Result);
    KillNode(n->operand1);
    free(n);
}

static void Kill__ODBC_NOPARAMS_node(TNodePtr p) {
    __ODBC_NOPARAMS_node* n = (__ODBC_NOPARAMS_node*)p;
    CleanValue(n->ResultType, n->Result);
    free(n);
}

static void Kill__ODBCFUNC_node(TNodePtr p) {
    __ODBCFUNC_node* n = (__ODBCFUNC_node*)p;
    if (n->Child1) {
        KillNode(n->Child1);
        // iNumChild runs one ahead of the children: with 2 only Child1 is destroyed, with 3 also
        // Child2, and with 4 all three. A non-null Child2 or Child3 beyond that count is left
        // alone.
        if (n->Child2 && n->iNumChild > 2) KillNode(n->Child2);
        if (n->Child3 && n->iNumChild > 3) KillNode(n->Child3);
    }
    CleanValue(n->ResultType, n->Result);
    free(n);
}

static void Kill__REPLACE_node(TNodePtr p) {
    __REPLACE_node* n = (__REPLACE_node*)p;
    KillNode(n->Source);
    for (int i = 0; n->Children && i < n->NumberOfChildren; i++) KillNode(n->Children[i].operand);
    free(n->Children);
    free(n);
}

static void Kill__CONSTANT_node(TNodePtr p) {
    __CONSTANT_node* n = (__CONSTANT_node*)p;
    TType t = n->ResultType == IT_ANYSTRING ? IT_LSTRING : n->ResultType;
    // A constant of syntax type 1 holds an IT_ARITH value until has_buff is set, although its
    // ResultType says IT_MULTITYPE from the start. After that, or with another syntax type,
    // ResultType tells how to clean it. Make__CONSTANT_node follows the same rule when it has no
    // memory.
    if (n->syntax_type == 1 && !n->has_buff) t = IT_ARITH;
    CleanValue(t, n->value);
    free(n);
}

// The table walk below passes its callback nothing but the cell, and the callback captures
// nothing, so the element type reaches it through this variable. It must be set just before the
// walk.
static TType cleaning_type;

static void Kill__CONSTANT_TREE_node(TNodePtr p) {
    __CONSTANT_TREE_node* n = (__CONSTANT_TREE_node*)p;
    if (n->Table) {
        cleaning_type = n->ResultType;
        Table_ExecuteRef(n->Table, [](void** info) {
            // Each element is a stored value cell.
            if (*info) CleanValue(cleaning_type, **(TSingleValue**)info);
            // The cell was allocated apart from the value in it, so it is freed once that value
            // has been cleaned.
            free(*info);
            *info = nullptr;
            return 1;  // a job's 0 would end the walk after the first element
        });
        // The elements have to be cleaned while the table can still be walked, so this comes after
        // the walk. The table's record is a separate block, freed last.
        Table_Kill(n->Table);
        free(n->Table);
    }
    free(n);
}

// ---- tables ----

struct KillEntry {
    const int* type;
    TKillFunc kill;
};

// Every new node type needs a row here: without one its slot keeps the empty destructor, and
// neither the node nor its children are freed. Rows may stand in any order, since fill_tables
// places each by its type number.
static const KillEntry kill_entries[] = {
    {&__SELECT_STATEMENT, Kill__SELECT_STATEMENT_node}, {&__UNION, Kill__UNION_node},
    {&__GLOBAL_SELECT, Kill__GLOBAL_SELECT_node},       {&__SELECT, Kill__SELECT_node},
    {&__READNEXTLOOP, Kill__READNEXTLOOP_node},                       {&__KERNEL, Kill__KERNEL_node},
    {&__KERNEL_SIMPLE, Kill__KERNEL_SIMPLE_node},       {&__COLLECT, Kill__COLLECT_node},
    {&__COMPARE, Kill__COMPARE_node},                   {&__ANY, kill_any_all},
    {&__ALL, kill_any_all},                             {&__INSERT, kill_plain},
    {&__INSERT_ANY, kill_plain},                        {&__INSERT_ALL, kill_plain},
    {&__READ_ITEM, Kill__READ_ITEM_node},               {&__WRITE_ITEM, kill_plain},
    {&__ADD, kill_arith},                               {&__SUB, kill_arith},
    {&__MUL, kill_arith},                               {&__DIV, kill_arith},
    {&__NEG, Kill__NEG_node},                           {&__AND, kill_and_or},
    {&__OR, kill_and_or},                               {&__NOT, Kill__NOT_node},
    {&__AVG, kill_aggregate},                           {&__COUNT, kill_aggregate},
    {&__MODIFY_TABLE, Kill__MODIFY_TABLE_node},                      {&__REPLACE, Kill__REPLACE_node},
    {&__ADD_DAYS, kill_arith},                          {&__DAYS_BETWEEN, kill_arith},
    {&__CONCAT, kill_arith},                            {&__FUNCTION, kill_plain},
    {&__NULL, Kill__NULL_node},                         {&__IN, Kill__IN_node},
    {&__EXISTS, Kill__EXISTS_node},                     {&__DELETE, Kill__DELETE_node},
    {&__INSERT_ST, Kill__INSERT_ST_node},               {&__LIKE, Kill__LIKE_node},
    {&__VARIABLE, kill_plain},                          {&__CONSTANT, Kill__CONSTANT_node},
    {&__UPDATE, Kill__UPDATE_node},                     {&__INDEX_ITEMS, Kill__INDEX_ITEMS_node},
    {&__SUM, kill_aggregate},                           {&__MAX, kill_aggregate},
    {&__MIN, kill_aggregate},                           {&__AVG_DISTINCT, kill_aggregate},
    {&__COUNT_DISTINCT, kill_aggregate},                {&__SUM_DISTINCT, kill_aggregate},
    {&__COUNT_ALL, Kill__COUNT_ALL_node},               {&__PROCESS_VALUE, kill_loop},
    {&__SCALAR, Kill__SCALAR_node},                     {&__ODBC_NOPARAMS, Kill__ODBC_NOPARAMS_node},
    {&__CONSTANT_TREE, Kill__CONSTANT_TREE_node},       {&__ODBCFUNC, Kill__ODBCFUNC_node},
    {&__CONSTANT_NULL, kill_plain},
};

// Sets every slot to its empty function first and then lays the real destructors over them, so
// gaps in the numbering, such as 28 or 52, stay callable.
static int fill_tables(void) {
    for (int i = 0; i < NODE_TYPES; i++) {
        Destructors[i] = KillNULL_ENTRY_node;
        // The order of static initialisation between source files is not fixed, so the executor
        // may have installed run functions already. Those are kept, and only null slots are
        // filled. Static storage starts out zeroed, which makes the test reliable.
        if (!Runtime[i]) Runtime[i] = RunNULL_ENTRY_node;
        PrintNodes[i] = PrintNULL_ENTRY_node;
    }
    for (const KillEntry& e : kill_entries) Destructors[*e.type] = e.kill;
    return 1;
}
// The initialiser is there for its effect: it makes fill_tables run at program start.
static const int tables_filled = fill_tables();

// A constant initialiser takes effect before any function runs at start-up, so it cannot undo an
// assignment made by another file's initialiser.
void (*ReleaseLevelTables)(__SELECT_node* node) = nullptr;

void* TreeRuntime(TNodePtr node) {
    if (!node) return nullptr;
    int t = ((GenericTNode*)node)->type;
    // Unlike KillNode, an out-of-range type returns null at once, without a call and without the
    // errorc check below.
    if (t < 0 || t >= NODE_TYPES) return nullptr;
    void* r = Runtime[t](node);
    // a step that failed (a conversion, the file layer, the allocation wrappers) returned with its
    // message: the run leaves with it here
    if (errorc) sql_leave();
    return r;
}

// ---- copies ----

TNodePtr CopyVariableNode(TNodePtr node) {
    __VARIABLE_node* v = (__VARIABLE_node*)node;
    // Only these three fields are carried over; the rest of the header starts at zero, so the copy
    // has no condition, links or run state from the original.
    return Make__VARIABLE_node(v->index, v->reference, v->ResultType);
}

TNodePtr CopyConstantNode(TNodePtr node) {
    __CONSTANT_node* c = (__CONSTANT_node*)node;
    // The value goes through the type's copy function because each node cleans its own value when
    // destroyed. The copy starts with has_buff 0 and ResultType IT_MULTITYPE, whatever the source
    // node has become.
    return Make__CONSTANT_node(Copy[IT_MULTITYPE](c->value), c->syntax_type);
}

// ---- constructors: query nodes ----

TNodePtr Make__SELECT_STATEMENT_node(struct tagCursor* cursor, TType* types, int size, TNodePtr sub,
                                     struct tagOrderByRecord* order, int order_size, int depress, int for_update) {
    __SELECT_STATEMENT_node* n = (__SELECT_STATEMENT_node*)new_node(sizeof *n, __SELECT_STATEMENT);
    if (!n) {
        // Only the subtree is owned, so only it is destroyed on failure. The cursor, the type
        // array and the order record stay with the caller, both here and when the node is
        // destroyed.
        KillNode(sub);
        return nullptr;
    }
    n->Cursor = cursor;
    n->ResultsTableLineType = types;
    n->ResultsTableLineSize = size;
    n->SubLevelNode = sub;
    n->OrderByRecord = order;
    n->OrderByRecordSize = order_size;
    n->OutputDepressFlag = depress;
    n->ForUpdate = for_update;
    return n;
}

TNodePtr Make__UNION_node(TNodePtr left, TNodePtr right, int all) {
    __UNION_node* n = (__UNION_node*)new_node(sizeof *n, __UNION);
    if (!n) {
        KillNode(left);
        KillNode(right);
        return nullptr;
    }
    n->LeftSelect = left;
    n->RightSelect = right;
    n->All = all;
    return n;
}

TNodePtr Make__GLOBAL_SELECT_node(int levels, TNodePtr sub) {
    __GLOBAL_SELECT_node* n = (__GLOBAL_SELECT_node*)new_node(sizeof *n, __GLOBAL_SELECT);
    if (!n) {
        KillNode(sub);
        return nullptr;
    }
    n->LevelsCount = levels;
    n->SubLevelNode = sub;
    return n;
}

// Lets Make__SELECT_node drop its four child trees at once; absent ones may be null.
static void kill_select_children(TNodePtr a, TNodePtr b, TNodePtr c, TNodePtr d) {
    KillNode(a);
    KillNode(b);
    KillNode(c);
    KillNode(d);
}

TNodePtr Make__SELECT_node(int SelectClauseId, int main, int ReadNextNodeNum, int WhereTableLineSize,
                           TType* WhereTableLineType, TNullable* WhereTableNullable, int UseReadyCollect,
                           int TypeOfCollectTable, int CollectTableLineSize, int UseReadyResults, int GroupByVarsCount,
                           int TypeOfResultsTable, int ResultsTableLineSize, TType* ResultsTableLineType,
                           int StopAfterFirstFlag, int OrderByRecordSize, struct tagOrderByRecord* OrderByRecord,
                           TType* CollectTableLineType, TType* FunctionOperandType, TFuncId* CollectTableFuncId,
                           TNodePtr CollectValuesLine, TNodePtr HavingExpression, TNodePtr SubLevelNode,
                           TNodePtr InsertNode, struct tagDefaultCollectFlag* DefaultCollectFlags, int CanSuspend,
                           int ForUpdate) {
    __SELECT_node* n = (__SELECT_node*)new_node(sizeof *n, __SELECT);
    if (!n) {
        // The child trees are destroyed here because no node exists to own them. The type,
        // nullable, function and order arrays are borrowed and left untouched.
        kill_select_children(CollectValuesLine, HavingExpression, SubLevelNode, InsertNode);
        return nullptr;
    }
    n->SelectClauseId = SelectClauseId;
    n->ThisSelectNodeIsMainFlag = main;
    n->ReadNextNodeNum = ReadNextNodeNum;
    n->WhereTableLineSize = WhereTableLineSize;
    n->WhereTableLineType = WhereTableLineType;
    n->WhereTableNullable = WhereTableNullable;
    n->UseReadyCollect = UseReadyCollect;
    n->TypeOfCollectTable = TypeOfCollectTable;
    n->CollectTableLineSize = CollectTableLineSize;
    n->UseReadyResults = UseReadyResults;
    n->GroupByVarsCount = GroupByVarsCount;
    n->TypeOfResultsTable = TypeOfResultsTable;
    n->ResultsTableLineSize = ResultsTableLineSize;
    n->ResultsTableLineType = ResultsTableLineType;
    n->StopAfterFirstFlag = StopAfterFirstFlag;
    n->OrderByRecordSize = OrderByRecordSize;
    n->OrderByRecord = OrderByRecord;
    n->CollectTableLineType = CollectTableLineType;
    n->FunctionOperandType = FunctionOperandType;
    n->CollectTableFuncId = CollectTableFuncId;
    n->CollectValuesLine = CollectValuesLine;
    n->HavingExpression = HavingExpression;
    n->SubLevelNode = SubLevelNode;
    n->InsertNode = InsertNode;
    n->DefaultCollectFlags = DefaultCollectFlags;
    n->CanSuspend = CanSuspend;
    n->ForUpdate = ForUpdate;
    // Long binary results are shown as text to every caller but ODBC.
    for (int i = 0; ResultsTableLineType && i < ResultsTableLineSize; i++)
        if (ResultsTableLineType[i] == IT_LONGVARBINARY && Caller != ODBC_CALLER) ResultsTableLineType[i] = IT_LSTRING;
    // Must come after the loop above, which rewrites the caller's type array in place: a first
    // column of IT_LONGVARBINARY gives ResultType IT_LSTRING to a caller other than ODBC.
    // Make__SCALAR_node takes its own type from this field. Without result columns the type is
    // IT_UNKNOWN.
    n->ResultType = ResultsTableLineType && ResultsTableLineSize > 0 ? ResultsTableLineType[0] : IT_UNKNOWN;
    return n;
}

// ---- constructors: loops ----

static GenericTNode* new_loop(size_t size, int type, TLogicType logic, TNodePtr where, TNodePtr next) {
    GenericTNode* n = (GenericTNode*)new_node(size, type);
    if (!n) {
        KillNode(where);
        KillNode(next);
        return nullptr;
    }
    n->Logic = logic;
    n->where_expr = where;
    n->readnxt_node = next;
    return n;
}

TNodePtr Make__READNEXTLOOP_node(struct tagTeskFile* file, TLogicType logic, TNodePtr where, TNodePtr next) {
    __READNEXTLOOP_node* n = (__READNEXTLOOP_node*)new_loop(sizeof *n, __READNEXTLOOP, logic, where, next);
    if (n) n->pfile = file;
    return n;
}

// Key, Probe, KeyNode, Type and ByKey are kept, so a later run can make the index again. The
// joined values are cleaned by Type before their array goes, and State and Built return to none so
// that nothing reads the freed arrays.
void ForgetTransientIndex(TTransientIndex* ti) {
    if (!ti) return;
    for (int i = 0; i < ti->Items; i++) {
        free(ti->Item[i].id);
        free(ti->Item[i].body);
    }
    for (int i = 0; i < ti->EntryCount; i++) CleanValue(ti->Type, ti->Entry[i].Value);
    free(ti->Item);
    free(ti->Entry);
    ti->Item = nullptr;
    ti->Entry = nullptr;
    ti->Items = ti->ItemRoom = ti->EntryCount = ti->EntryRoom = ti->From = ti->To = 0;
    ti->Bytes = 0;
    ti->State = TI_NONE;
    ti->Built = TB_NONE;
}

// Tells whether the condition can hold only if part holds: it is part itself, or an AND with part
// as a direct child. For a = b AND c = 1 the answer for a = b is 1; for a = b OR c = 1 it is 0, as
// a row may pass by the other side. An AND nested in another AND is not searched.
static int holds_part(TNodePtr where, TNodePtr part) {
    if (where == part) return 1;
    const GenericTNode* w = (const GenericTNode*)where;
    if (!w || w->type != __AND) return 0;
    const __AND_node* a = (const __AND_node*)where;
    for (int i = 0; i < a->NumChilds; i++)
        if (a->Child[i] == part) return 1;
    return 0;
}

// Every row of every item reaches the equality's node, whatever the rows of the tables before:
// no condition stands between the read and that node, and every node there is the table's own.
int SetTransientIndex(TNodePtr loop, TNodePtr equality, TNodePtr key, TNodePtr probe, int by_key) {
    __READNEXTLOOP_node* n = (__READNEXTLOOP_node*)loop;
    // The loop must be a plain whole-table read with no condition of its own and no index yet, so
    // each loop gets at most one.
    if (!n || n->type != __READNEXTLOOP || n->Transient || n->where_expr || n->Logic != LT_AND) return 0;
    for (GenericTNode* g = (GenericTNode*)n->readnxt_node; g && g->type == __PROCESS_VALUE;
         g = (GenericTNode*)g->readnxt_node) {
        __PROCESS_VALUE_node* v = (__PROCESS_VALUE_node*)g;
        if (v->pFile != n->pfile || g->Logic != LT_AND) return 0;
        // Nodes without a condition let every row through and are skipped. The first node with one
        // decides: if it holds the equality the index is placed there, otherwise the answer is 0,
        // because rows would be filtered before the equality sees them. A first node testing c > 3
        // followed by one testing a = b is therefore refused.
        if (!g->where_expr) continue;
        if (!holds_part(g->where_expr, equality)) return 0;
        // Plain calloc, not CALLOC: lack of memory here is no error for the statement, which then
        // walks the table as before.
        TTransientIndex* ti = (TTransientIndex*)calloc(1, sizeof(TTransientIndex));
        if (!ti) return 0;
        ti->Key = key;
        ti->Probe = probe;
        ti->ByKey = by_key;
        ti->KeyNode = g;
        ti->Type = ((GenericTNode*)equality)->OperationType;
        // Both nodes point to one record, but the loop alone owns it and frees it; the
        // PROCESS_VALUE node only borrows it.
        v->KeyOf = ti;
        n->Transient = ti;
        return 1;
    }
    return 0;
}

TNodePtr Make__READ_ITEM_node(struct tagTeskFile* file, TLogicType logic, TNodePtr where, TNodePtr next,
                              TNodePtr* keys) {
    __READ_ITEM_node* n = (__READ_ITEM_node*)new_loop(sizeof *n, __READ_ITEM, logic, where, next);
    if (!n) {
        // keys is an owned, null-terminated array. The condition and the next node were already
        // destroyed by new_loop.
        kill_terminated(keys);
        return nullptr;
    }
    n->pfile = file;
    n->expression = keys;
    return n;
}

// Releases what the caller's ranges own when no node could be made to take them. Roots are not
// given back here, unlike in the node's destructor, because the look-ups that fetch them belong to
// a run.
static void kill_ranges(const TIndexData* ranges) {
    for (int i = 0; i < MAX_INDEX_RANGES && ranges[i].lNest != 0; i++) {
        if (!ranges[i].pExpr) continue;
        kill_terminated(ranges[i].pExpr);
        free(ranges[i].CompType);
    }
}

TNodePtr Make__INDEX_ITEMS_node(TLogicType logic, TNodePtr where, TNodePtr next, const TIndexData* ranges) {
    __INDEX_ITEMS_node* n = (__INDEX_ITEMS_node*)new_loop(sizeof *n, __INDEX_ITEMS, logic, where, next);
    if (!n) {
        kill_ranges(ranges);
        return nullptr;
    }
    // Copies all 21 entries whatever number is in use, so the caller must pass a full array, ended
    // by lNest 0 if shorter. The copy is shallow: pExpr and CompType now belong to the node, and
    // the caller must not free them.
    memcpy(n->info, ranges, sizeof n->info);
    // 0 would count as a held root, and the destructor would return a root that was never fetched,
    // so -1 marks each used range as empty.
    for (int i = 0; i < MAX_INDEX_RANGES && n->info[i].lNest != 0; i++) n->info[i].lRoot = -1;
    return n;
}

// Sorts key columns (retrieve type 1) first, then by source position, then by ExtractIndex. Steps
// of position 2 index 5, position 2 index -1 and a key column at position 7 come out as the key
// column, index -1, index 5. Comparing instead of subtracting avoids integer overflow.
static int step_order(const void* a, const void* b) {
    const TProcessValueInfo* x = (const TProcessValueInfo*)a;
    const TProcessValueInfo* y = (const TProcessValueInfo*)b;
    int kx = TeskVarRetrieveType(x->VariableDescription) == 1, ky = TeskVarRetrieveType(y->VariableDescription) == 1;
    if (kx != ky) return kx ? -1 : 1;
    if (x->SourceWhereTablePos != y->SourceWhereTablePos)
        return x->SourceWhereTablePos < y->SourceWhereTablePos ? -1 : 1;
    return x->ExtractIndex < y->ExtractIndex ? -1 : x->ExtractIndex > y->ExtractIndex ? 1 : 0;
}

TNodePtr Make__PROCESS_VALUE_node(TNodePtr next, TNodePtr where, TLogicType logic, struct tagTeskFile* file,
                                  TProcessValueInfo* steps, int count, int level) {
    __PROCESS_VALUE_node* n = (__PROCESS_VALUE_node*)new_loop(sizeof *n, __PROCESS_VALUE, logic, where, next);
    if (!n) return nullptr;
    // Sorts the caller's array in place. The records themselves move, so a pointer to a step taken
    // before this call may point to a different step afterwards.
    if (steps && count > 1) qsort(steps, (size_t)count, sizeof *steps, step_order);
    // One step with ExtractIndex -1 is enough to set LoopFlag for the whole node.
    for (int i = 0; steps && i < count; i++)
        if (steps[i].ExtractIndex == -1) n->LoopFlag = 1;
    n->pFile = file;
    n->ProcessValueInfo = steps;
    n->ProcessValueInfoSize = count;
    n->Level = level;
    return n;
}

// ---- constructors: rows and collecting ----

TNodePtr Make__KERNEL_node(TNodePtr function_line, TLogicType logic, int* GroupByVarsCorresp) {
    // GroupByVarsCorresp is borrowed: neither a failure here nor the node's destructor frees it.
    __KERNEL_node* n = (__KERNEL_node*)new_node(sizeof *n, __KERNEL);
    if (!n) {
        KillNode(function_line);
        return nullptr;
    }
    n->function_line = function_line;
    n->Logic = logic;
    n->GroupByVarsCorresp = GroupByVarsCorresp;
    return n;
}

TNodePtr Make__KERNEL_SIMPLE_node(TNodePtr collect_line, TLogicType logic, int OutputFlag) {
    __KERNEL_SIMPLE_node* n = (__KERNEL_SIMPLE_node*)new_node(sizeof *n, __KERNEL_SIMPLE);
    if (!n) {
        KillNode(collect_line);
        return nullptr;
    }
    n->collect_line = collect_line;
    n->Logic = logic;
    n->OutputFlag = OutputFlag;
    return n;
}

// Collect nodes form a list through collect_line, so the line is built from its last node back,
// each call taking the rest as next. On failure that whole rest is destroyed with the expression.
TNodePtr Make__COLLECT_node(TNodePtr expression, TNodePtr next, int index) {
    __COLLECT_node* n = (__COLLECT_node*)new_node(sizeof *n, __COLLECT);
    if (!n) {
        KillNode(expression);
        KillNode(next);
        return nullptr;
    }
    n->expression = expression;
    n->collect_line = next;
    n->index = index;
    return n;
}

TNodePtr Make__INSERT_node(void) { return new_node(sizeof(__INSERT_node), __INSERT); }
TNodePtr Make__WRITE_ITEM_node(void) { return new_node(sizeof(__WRITE_ITEM_node), __WRITE_ITEM); }

// ANY and ALL inserts share one record and differ only in the type number, which selects their run
// function.
static TNodePtr make_insert_cmp(int type, TComparisonType ct) {
    __INSERT_ANY_node* n = (__INSERT_ANY_node*)new_node(sizeof *n, type);
    if (n) n->ComparisonType = ct;
    return n;
}

TNodePtr Make__INSERT_ANY_node(TComparisonType ct) { return make_insert_cmp(__INSERT_ANY, ct); }
TNodePtr Make__INSERT_ALL_node(TComparisonType ct) { return make_insert_cmp(__INSERT_ALL, ct); }

// ---- constructors: DML ----

TNodePtr Make__INSERT_ST_node(struct tagTeskFile* f, struct tagTeskVar** updated, int maxupd, TNodePtr* values,
                              int maxc, TNodePtr select, int maxlevel, const int primary[3]) {
    __INSERT_ST_node* n = (__INSERT_ST_node*)new_node(sizeof *n, __INSERT_ST);
    // At least one entry is requested even when maxupd is 0, because an allocation of zero
    // elements may return null and would look like a lack of memory.
    CPSTR* str = n ? (CPSTR*)CALLOC(maxupd > 0 ? (size_t)maxupd : 1, sizeof(CPSTR)) : nullptr;
    if (!n || !str) {
        // The node is freed directly, not through KillNode, since its fields are not set yet and
        // its destructor would miss the arguments. These are therefore released one by one; free
        // accepts the null of whichever allocation failed.
        free(n);
        free(updated);
        KillNode(select);
        if (values) kill_array(values, maxc);
        free(values);
        return nullptr;
    }
    n->f = f;
    n->updated = updated;
    n->maxupd = maxupd;
    n->values = values;
    n->maxc = maxc;
    n->select = select;
    n->maxlevel = maxlevel;
    n->str = str;
    // Without primary the three numbers stay 0 from the zeroed record.
    if (primary) memcpy(n->primary, primary, sizeof n->primary);
    return n;
}

TNodePtr Make__UPDATE_node(struct tagTeskFile* f, int Positioned) {
    // The column, value and text arrays are not given here and stay null with maxupd 0, a state
    // the destructor accepts. Whoever fills them in must set maxupd to their length, as the
    // destructor trusts it for both values and str.
    __UPDATE_node* n = (__UPDATE_node*)new_node(sizeof *n, __UPDATE);
    if (!n) return nullptr;
    n->f = f;
    n->Positioned = Positioned;
    return n;
}

TNodePtr Make__DELETE_node(struct tagTeskFile* f, int Positioned) {
    // deletes and references start as null; once set, the arrays belong to the node, but the
    // columns they point to do not.
    __DELETE_node* n = (__DELETE_node*)new_node(sizeof *n, __DELETE);
    if (!n) return nullptr;
    n->pfile = f;
    n->Positioned = Positioned;
    return n;
}

TNodePtr Make__MODIFY_TABLE_node(struct tagCreateInfo* info) {
    __MODIFY_TABLE_node* n = (__MODIFY_TABLE_node*)new_node(sizeof *n, __MODIFY_TABLE);
    if (n) n->CreateInfo = info;
    return n;
}

TNodePtr Make__REPLACE_node(int count, TAtomicReplace* pieces, TNodePtr source, int index, int reference) {
    __REPLACE_node* n = (__REPLACE_node*)new_node(sizeof *n, __REPLACE);
    if (!n) {
        // The pieces array is owned along with the operand of each piece, so both go with the
        // source. pieces may be null, whatever count says.
        KillNode(source);
        for (int i = 0; pieces && i < count; i++) KillNode(pieces[i].operand);
        free(pieces);
        return nullptr;
    }
    n->NumberOfChildren = count;
    n->Children = pieces;
    n->Source = source;
    n->index = index;
    n->reference = reference;
    n->ResultType = IT_LSTRING;
    return n;
}

// ---- constructors: leaves ----

TNodePtr Make__VARIABLE_node(int index, int reference, TType type) {
    __VARIABLE_node* n = (__VARIABLE_node*)new_node(sizeof *n, __VARIABLE);
    if (!n) return nullptr;
    n->index = index;
    n->reference = reference;
    n->ResultType = type;
    return n;
}

TNodePtr Make__FUNCTION_node(int index, int reference, TFuncId id, TType type) {
    __FUNCTION_node* n = (__FUNCTION_node*)new_node(sizeof *n, __FUNCTION);
    if (!n) return nullptr;
    n->index = index;
    n->reference = reference;
    n->FuncId = id;
    n->ResultType = type;
    return n;
}

TNodePtr Make__CONSTANT_node(TSingleValue value, int syntax_type) {
    __CONSTANT_node* n = (__CONSTANT_node*)new_node(sizeof *n, __CONSTANT);
    if (!n) {
        // The value is owned from the moment of the call, so it is cleaned even when no node can
        // hold it, by the same choice of type as in the destructor.
        CleanValue(syntax_type == 1 ? IT_ARITH : IT_MULTITYPE, value);
        return nullptr;
    }
    n->value = value;
    n->syntax_type = syntax_type;
    // Set for every constant, whatever its syntax type; has_buff stays 0 until the value is
    // converted.
    n->ResultType = IT_MULTITYPE;
    return n;
}

TNodePtr Make__CONSTANT_NULL_node(void) {
    __CONSTANT_NULL_node* n = (__CONSTANT_NULL_node*)new_node(sizeof *n, __CONSTANT_NULL);
    if (n) n->ResultType = IT_NULL;
    return n;
}

TNodePtr Make__CONSTANT_TREE_node(TTable* table) {
    __CONSTANT_TREE_node* n = (__CONSTANT_TREE_node*)new_node(sizeof *n, __CONSTANT_TREE);
    if (!n) return nullptr;
    // The node takes over the table: its destructor cleans the elements and frees the table
    // itself.
    n->Table = table;
    n->ResultType = IT_MULTITYPE;
    return n;
}

TNodePtr Make__SCALAR_node(TNodePtr sub) {
    __SCALAR_node* n = (__SCALAR_node*)new_node(sizeof *n, __SCALAR);
    if (!n) {
        KillNode(sub);
        return nullptr;
    }
    n->SubSelectNode = sub;
    // A scalar subquery has the type of its select's first result column, which Make__SELECT_node
    // stored in the header. The subtree must therefore be complete before this call, since a later
    // change of its type is not seen here.
    n->ResultType = sub ? ((GenericTNode*)sub)->ResultType : IT_UNKNOWN;
    return n;
}

TNodePtr Make__EXISTS_node(TNodePtr sub) {
    __EXISTS_node* n = (__EXISTS_node*)new_node(sizeof *n, __EXISTS);
    if (!n) {
        KillNode(sub);
        return nullptr;
    }
    n->SubLevelSelectNode = sub;
    // The result is a truth value whatever columns the subquery selects, so its type does not
    // depend on the subtree.
    n->ResultType = IT_BINARY;
    return n;
}
