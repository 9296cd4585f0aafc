// Printers of executable nodes: a node with children prints an opening line "( NAME", its children
// one level deeper and a closing ")"; a leaf prints one line. Indentation is two blanks for each
// level above 1. InstallNodePrinters fills the engine's PrintNodes table.
#include <cstdarg>
#include <cstdio>

#include "sql/files/teskfile.h"
#include "sqldump.h"

// Writes a tree of executable nodes as an indented outline for a person to read.
// InstallNodePrinters stores the printers in PrintNodes by node type and has to run before any
// tree is printed. A printer writes its own line and hands its children to print1c or print2c,
// which deepen left_margin around the call to PrintNode, so the depth of the recursion becomes the
// indentation. The stream, the depth and the type of the constants being listed are globals shared
// by all printers, so two dumps must not run at the same time.
FILE* NodePrintStream = nullptr;
// Depth of the node being printed, raised and restored in pairs. Depths 0 and 1 both print without
// indentation; depth 3 gives two pairs of blanks, so four columns.
int left_margin = 0;
TType cur_type = IT_UNKNOWN;
const char* const etype[7] = {"UNKNOWN", "ARITHMETIC", "LSTRING", "RSTRING", "BINARY", "DATE", "INTEGER"};
// Indexed by comparison code. Entries 1 to 5 and 8 carry their own trailing blank because the type
// name may follow directly, as in "( EQU INTEGER"; codes 6 and 7 print nothing.
const char* const comtype[9] = {"?", "EQU ", "GTR ", "GEQ ", "LSS ", "LEQ ", "", "", "NEQ "};

// Evaluated at each write, so a change of NodePrintStream takes effect with the next piece of
// output.
static FILE* out() { return NodePrintStream ? NodePrintStream : stderr; }

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it after the declarator of a definition.
static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(out(), format, ap);
    va_end(ap);
}

// A code outside the table prints as "?" instead of reading past it; the bound has to follow the
// size of etype.
static const char* type_name(int t) { return t >= 0 && t < 7 ? etype[t] : "?"; }
static const char* cmp_name(int c) { return c >= 0 && c < 9 ? comtype[c] : "?"; }

void fprint_tab(FILE* f) {
    for (int i = 1; i < left_margin; i++) fputs("  ", f);
}

void print1c(TNodePtr node) {
    left_margin++;
    PrintNode(node);
    left_margin--;
}

// Either child may be null: block passes null for an absent one, so PrintNode has to accept a null
// node.
void print2c(TNodePtr a, TNodePtr b) {
    left_margin++;
    PrintNode(a);
    PrintNode(b);
    left_margin--;
}

// Leaves the parenthesis open. The caller prints the children and then calls close_line at the
// same left_margin, or the two lines do not align.
static void open_line(const char* name) {
    fprint_tab(out());
    say("( %s\n\r", name);
}

static void close_line(void) {
    fprint_tab(out());
    say(")\n\r");
}

// A node with up to two children.
static void block(const char* name, TNodePtr a, TNodePtr b) {
    open_line(name);
    print2c(a, b);
    close_line();
}

#define NODE(T) T* n = (T*)p

// The name a node prints under, for the printers several types share (set by InstallNodePrinters
// from the table of printers).
static const char* node_names[NODE_TYPES];
// Valid only for types whose table entry gives a name; for the others the slot is null, which must
// not reach a "%s".
static const char* name_of(TNodePtr p) { return node_names[((GenericTNode*)p)->type]; }

static void Print__SELECT_STATEMENT_node(TNodePtr p) { block("SELECT", ((__SELECT_STATEMENT_node*)p)->SubLevelNode, nullptr); }

static void Print__UNION_node(TNodePtr p) {
    NODE(__UNION_node);
    block("UNION", n->LeftSelect, n->RightSelect);
}

static void Print__GLOBAL_SELECT_node(TNodePtr p) {
    NODE(__GLOBAL_SELECT_node);
    fprint_tab(out());
    say("( %s %i\n\r", "GLOBAL_SELECT", n->LevelsCount);
    print1c(n->SubLevelNode);
    close_line();
}

static void Print__SELECT_node(TNodePtr p) {
    NODE(__SELECT_node);
    fprint_tab(out());
    // The header line is put together from several calls and ends only with the last one. The
    // numbers carry no labels, so their order here is the only key to reading them.
    say("( %s %i", "SELECT", n->SelectClauseId);
    say(" %i", n->WhereTableLineSize);
    say(" %i", n->CollectTableLineSize);
    say(" %i", n->GroupByVarsCount);
    say(" %i %i", n->ResultsReady, n->UseReadyResults);
    say(" %i", n->ResultsTableLineSize);
    say(" %i\n\r", n->OrderByRecordSize);
    print1c(n->CollectValuesLine);
    if (n->HavingExpression) {
        // block prints its opening line at the current depth, so the depth is raised first to make
        // HAVING a child of SELECT. With SELECT at depth 2, HAVING stands at 3 and its expression
        // at 4.
        left_margin++;
        block("HAVING", n->HavingExpression, nullptr);
        left_margin--;
    }
    print1c(n->SubLevelNode);
    close_line();
}

// Opens the parenthesis of a node that reads a file and adds two lines about its cells. It does
// not close it: the calling printer does so after the children.
static void print_file(const char* name, struct tagTeskFile* f) {
    int data, dict, id_cell, item_cell;
    const char* sqlname;
    TF_PrintInfo(f, &data, &dict, &sqlname, &id_cell, &item_cell);
    fprint_tab(out());
    say("( %s %i %i %s\n\r", name, data, dict, sqlname ? sqlname : "");
    fprint_tab(out());
    say("Item_id variable : %d\n\r", id_cell);
    fprint_tab(out());
    say("Item variable :  %d\n\r", item_cell);
}

static void Print__READNEXTLOOP_node(TNodePtr p) {
    NODE(__READNEXTLOOP_node);
    print_file("READ_NEXT", n->pfile);
    print2c(n->where_expr, n->readnxt_node);
    close_line();
}

static void Print__READ_ITEM_node(TNodePtr p) {
    NODE(__READ_ITEM_node);
    print_file("READ_ITEM", n->pfile);
    // Only the first expression of the array is printed; without an array a null child is passed
    // on.
    print1c(n->expression ? n->expression[0] : nullptr);
    fprint_tab(out());
    print2c(n->where_expr, n->readnxt_node);
    close_line();
}

// Lists one field of every step under a heading: what 0 takes TargetWhereTablePos, 1 the
// variable's name, and any other value SourceWhereTablePos. Without a step table only the heading
// appears.
static void print_steps(const char* heading, const __PROCESS_VALUE_node* n, int what) {
    say("\n\r");
    fprint_tab(out());
    say("%s", heading);
    for (int i = 0; n->ProcessValueInfo && i < n->ProcessValueInfoSize; i++) {
        const TProcessValueInfo* s = &n->ProcessValueInfo[i];
        fprint_tab(out());
        if (what == 0) say("%d \n\r", s->TargetWhereTablePos);
        else if (what == 1) say("%s\n\r ", TeskVarName(s->VariableDescription));
        else say("%d  \n\r", s->SourceWhereTablePos);
    }
}

static void Print__PROCESS_VALUE_node(TNodePtr p) {
    NODE(__PROCESS_VALUE_node);
    open_line("PROCESS_VALUE");
    print_steps("Numbers of variables:\n\r", n, 0);
    print_steps("Names of variables:\n\r", n, 1);
    print_steps("References up:\n\r", n, 2);
    fprint_tab(out());
    say("\n\r");
    say("Extract positions:\n\r");
    print2c(n->where_expr, n->readnxt_node);
}

static void Print__KERNEL_node(TNodePtr p) { block("KERNEL", ((__KERNEL_node*)p)->function_line, nullptr); }
static void Print__KERNEL_SIMPLE_node(TNodePtr p) { block("KERNEL_SIMPLE", ((__KERNEL_SIMPLE_node*)p)->collect_line, nullptr); }

static void Print__COLLECT_node(TNodePtr p) {
    NODE(__COLLECT_node);
    fprint_tab(out());
    say("( %s %i\n\r", "COLLECT", n->index + 1);
    // The columns form a chain through collect_line that ends at a null link or at a node with a
    // negative index. The header shows the first index plus 1, so a chain with the indices 2, 1, 0
    // is announced as 3 and prints three expressions.
    for (__COLLECT_node* c = n; c && c->index >= 0; c = (__COLLECT_node*)c->collect_line) print1c(c->expression);
    close_line();
}

static void print_any_all(TNodePtr p) {
    // ALL nodes are read through this type too, so both types must keep the fields used here at
    // the same offsets.
    NODE(__ANY_node);
    fprint_tab(out());
    say("( %s %s%s\n\r", name_of(p), cmp_name(n->ComparisonType), type_name(n->OperationType));
    print2c(n->Expression, n->SubLevelSelectNode);
    close_line();
}


static void Print__COMPARE_node(TNodePtr p) {
    NODE(__COMPARE_node);
    fprint_tab(out());
    say("( %s%s\n\r", cmp_name(n->ComparisonType), type_name(n->OperationType));
    print2c(n->operand1, n->operand2);
    close_line();
}

static void print_single(TNodePtr p) {
    fprint_tab(out());
    say("( %s )\n\r", name_of(p));
}


static void print_insert_cmp(TNodePtr p) {
    fprint_tab(out());
    say("%s %s\n\r", name_of(p), cmp_name(((__INSERT_ANY_node*)p)->ComparisonType));
}


static void print_binary(TNodePtr p) {
    // Stands for all the two-operand types that the table gives to this printer, such as SUB,
    // CONCAT and DAYS BETWEEN. Their operand1 and operand2 must lie where __ADD_node has them.
    NODE(__ADD_node);
    block(name_of(p), n->operand1, n->operand2);
}

static void Print__NEG_node(TNodePtr p) { block("NEG", ((__NEG_node*)p)->operand1, nullptr); }
static void Print__NOT_node(TNodePtr p) { block("NOT", ((__NOT_node*)p)->operand1, nullptr); }

static void print_and_or(TNodePtr p) {
    NODE(__AND_node);
    open_line(name_of(p));
    // AND and OR hold any number of children in an array, so each is printed by its own print1c
    // call, all at the same depth.
    for (int i = 0; n->Child && i < n->NumChilds; i++) print1c(n->Child[i]);
    close_line();
}


static void print_aggregate(TNodePtr p) {
    // The other aggregates, including the DISTINCT ones, are read through this type and depend on
    // the same layout. The operand is printed first, then the rest of the function line.
    NODE(__AVG_node);
    block(name_of(p), n->operand1, n->function_line);
}

static void Print__COUNT_ALL_node(TNodePtr p) { block("COUNT_ALL", ((__COUNT_ALL_node*)p)->function_line, nullptr); }

static void Print__LIKE_node(TNodePtr p) {
    NODE(__LIKE_node);
    fprint_tab(out());
    say("( %s %s", "LIKE", n->pattern ? n->pattern : "");
    // A zero escape means that the pattern has none; either branch ends the header line.
    if (n->escape) say(" ESCAPE %c\n\r", n->escape);
    else say("\n\r");
    print1c(n->operand1);
    close_line();
}

// The text of a typed value, read only as the type says it is held.
static void print_value(TType t, TSingleValue v, const char* number_format) {
    fprint_tab(out());
    switch (t) {
    // number_format must take exactly one double and end the line itself. With "%g" the value 2.5
    // prints as 2.5, with "%f" as 2.500000.
    case IT_ARITH: say(number_format, v.AsDouble); break;
    case IT_MULTITYPE: say("%s\n\r", v.AsMulti ? v.AsMulti->AsChar : "NULL"); break;
    case IT_UNKNOWN:
    case IT_LSTRING:
    case IT_RSTRING:
    case IT_ANYSTRING:
    case IT_TIMESTAMP: say("%s\n\r", v.AsCharPtr ? v.AsCharPtr : "NULL"); break;
    case IT_INTEGER:
    case IT_DATE:
    case IT_TIME: say("%d\n\r", v.AsInt); break;
    default: say("???\n\r"); break;
    }
}

static void Print__CONSTANT_node(TNodePtr p) {
    NODE(__CONSTANT_node);
    // A multitype constant with syntax_type 1 and no buffer is read as a plain double. Without
    // this case print_value would take the bits of the number for a pointer and follow it.
    TType t = n->syntax_type == 1 && !n->has_buff && n->ResultType == IT_MULTITYPE ? IT_ARITH : n->ResultType;
    print_value(t, n->value, "%g\n\r");
}

static void Print__CONSTANT_NULL_node(TNodePtr) {
    fprint_tab(out());
    say("NULL\n\r");
}

static int print_element(void* info) {
    TSingleValue v = *(TSingleValue*)info;
    TType t = cur_type == IT_UNKNOWN || cur_type == IT_LSTRING || cur_type == IT_RSTRING || cur_type == IT_ARITH
                  ? cur_type
                  : IT_NULL;
    print_value(t == IT_UNKNOWN ? IT_LSTRING : t, v, "%f\n\r");
    return 0;
}

static void Print__CONSTANT_TREE_node(TNodePtr p) {
    NODE(__CONSTANT_TREE_node);
    // Must be set before the walk, since print_element reads it; it keeps this value afterwards.
    cur_type = n->ResultType;
    if (n->Table) Table_Execute(n->Table, print_element);
}

static void Print__VARIABLE_node(TNodePtr p) {
    NODE(__VARIABLE_node);
    fprint_tab(out());
    say("( %s %i %i )\n\r", "VAR", n->reference, n->index);
}

static void Print__FUNCTION_node(TNodePtr p) {
    NODE(__FUNCTION_node);
    fprint_tab(out());
    say("( FUNCTION %i %i %i )\n\r", (int)n->FuncId, n->reference, n->index);
}

static void Print__EXISTS_node(TNodePtr p) { block("EXIST", ((__EXISTS_node*)p)->SubLevelSelectNode, nullptr); }
static void Print__SCALAR_node(TNodePtr p) { block("SCALAR", ((__SCALAR_node*)p)->SubSelectNode, nullptr); }
static void Print__NULL_node(TNodePtr p) { block("NULL", ((__NULL_node*)p)->operand, nullptr); }

static void Print__IN_node(TNodePtr p) {
    NODE(__IN_node);
    block("IN", n->operand1, n->ValueSet);
}

static void Print__MODIFY_TABLE_node(TNodePtr p) {
    NODE(__MODIFY_TABLE_node);
    say("( CREATE TABLE )\n\r");
    fprint_tab(out());
    // PrintCreateInfo writes to the standard error, not to out(). Flushing first keeps the heading
    // ahead of the description when both streams end in the same place.
    fflush(out());
    if (n->CreateInfo) PrintCreateInfo(n->CreateInfo);
}

static void Print__REPLACE_node(TNodePtr p) {
    NODE(__REPLACE_node);
    say("( REPLACING OPERATION WITH STRING )\n\r");
    for (int i = 0; n->Children && i < n->NumberOfChildren; i++) print1c(n->Children[i].operand);
}

static void Print__ODBC_node(TNodePtr) { fprint_tab(out()); }

// A node type's printer, and the name it prints under where the printer is shared.
struct PrintEntry {
    // Holds the address of the type number, so the number is read when the printers are installed,
    // not when this table is initialised.
    const int* type;
    TPrintFunc print;
    const char* name = nullptr;
};

static const PrintEntry printers[] = {
    {&__SELECT_STATEMENT, Print__SELECT_STATEMENT_node}, {&__UNION, Print__UNION_node},
    {&__GLOBAL_SELECT, Print__GLOBAL_SELECT_node},       {&__SELECT, Print__SELECT_node},
    {&__READNEXTLOOP, Print__READNEXTLOOP_node},         {&__KERNEL, Print__KERNEL_node},
    {&__KERNEL_SIMPLE, Print__KERNEL_SIMPLE_node},       {&__COLLECT, Print__COLLECT_node},
    {&__COMPARE, Print__COMPARE_node},                   {&__ANY, print_any_all, "ANY"},
    {&__ALL, print_any_all, "ALL"},                      {&__INSERT, print_single, "INSERT"},
    {&__INSERT_ANY, print_insert_cmp, "INSERT_ANY"},     {&__INSERT_ALL, print_insert_cmp, "INSERT_ALL"},
    {&__READ_ITEM, Print__READ_ITEM_node},               {&__ADD, print_binary, "ADD"},
    {&__SUB, print_binary, "SUB"},                       {&__MUL, print_binary, "MUL"},
    {&__DIV, print_binary, "DIV"},                       {&__NEG, Print__NEG_node},
    {&__AND, print_and_or, "AND"},                       {&__OR, print_and_or, "OR"},
    {&__NOT, Print__NOT_node},                           {&__AVG, print_aggregate, "AVG"},
    {&__COUNT, print_aggregate, "COUNT"},                {&__MODIFY_TABLE, Print__MODIFY_TABLE_node},
    {&__REPLACE, Print__REPLACE_node},                   {&__ADD_DAYS, print_binary, "ADD DAYS"},
    {&__DAYS_BETWEEN, print_binary, "DAYS BETWEEN"},     {&__CONCAT, print_binary, "CONCATENATION OPERATOR"},
    {&__FUNCTION, Print__FUNCTION_node},                 {&__NULL, Print__NULL_node},
    {&__IN, Print__IN_node},                             {&__EXISTS, Print__EXISTS_node},
    {&__DELETE, print_single, "DELETE"},                 {&__INSERT_ST, print_single, "INSERT ST"},
    {&__LIKE, Print__LIKE_node},                         {&__VARIABLE, Print__VARIABLE_node},
    {&__CONSTANT, Print__CONSTANT_node},                 {&__UPDATE, print_single, "UPDATE ST"},
    {&__INDEX_ITEMS, print_single, "INDEX_ITEMS"},       {&__SUM, print_aggregate, "SUM"},
    {&__MAX, print_aggregate, "MAX"},                    {&__MIN, print_aggregate, "MIN"},
    {&__AVG_DISTINCT, print_aggregate, "AVG_DISTINCT"},
    {&__COUNT_DISTINCT, print_aggregate, "COUNT_DISTINCT"},
    {&__SUM_DISTINCT, print_aggregate, "SUM_DISTINCT"},  {&__COUNT_ALL, Print__COUNT_ALL_node},
    {&__PROCESS_VALUE, Print__PROCESS_VALUE_node},       {&__SCALAR, Print__SCALAR_node},
    {&__ODBC_NOPARAMS, Print__ODBC_node},                {&__CONSTANT_TREE, Print__CONSTANT_TREE_node},
    {&__ODBCFUNC, Print__ODBC_node},                     {&__CONSTANT_NULL, Print__CONSTANT_NULL_node},
};

// Replaces the PrintNodes entries of the listed types and leaves the others as they were. Each
// type number indexes both arrays unchecked, so it must be below NODE_TYPES. Running it again only
// stores the same values.
void InstallNodePrinters(void) {
    for (const PrintEntry& e : printers) {
        PrintNodes[*e.type] = e.print;
        node_names[*e.type] = e.name;
    }
}
