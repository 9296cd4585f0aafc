// The executor's value and predicate nodes: operands and constants, arithmetic, dates and
// concatenation, three-valued logic, comparisons, LIKE, IS NULL, IN, EXISTS, scalar and quantified
// subqueries with their row ends. SQL null propagates: value nodes give the null of their type,
// predicates a null result pointer. See exec.h for the contract.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sql/exec/exec_int.h"

enum { MSG_SCALAR_ROWS = 110 };

// ---- operands and constants ----

static void* Run__VARIABLE_node(TNodePtr p) {
    __VARIABLE_node* n = (__VARIABLE_node*)p;
    TValue* line = RunState.ValueTablesPtrTbl ? (TValue*)RunState.ValueTablesPtrTbl[n->reference] : nullptr;
    if (!line) sql_raise(MSG_INTERNAL);
    return &line[n->index];
}

static void* Run__CONSTANT_node(TNodePtr p) { return &((__CONSTANT_node*)p)->value; }
static void* Run__CONSTANT_NULL_node(TNodePtr p) { return &((__CONSTANT_NULL_node*)p)->value; }
static void* Run__CONSTANT_TREE_node(TNodePtr p) { return ((__CONSTANT_TREE_node*)p)->Table; }
static void* run_nothing(TNodePtr) { return nullptr; }

// ---- arithmetic, dates and strings ----

// Runs both operands of a binary value node; 0 (with the node's result set to null) when either is
// null, else 1 with their views in the operation type.
static int operands(__ADD_node* n, TSingleValue* x, TSingleValue* y, TType xt, TType yt) {
    TSingleValue* a = RunValue(n->operand1);
    TSingleValue* b = ValueIsNull(NodeType(n->operand1), a) ? nullptr : RunValue(n->operand2);
    if (!a || !b || ValueIsNull(NodeType(n->operand1), a) || ValueIsNull(NodeType(n->operand2), b)) {
        CleanCell(n->OperationType, n->Result);
        n->Result = NullCell(n->ResultType);
        return 0;
    }
    *x = ConvertView(xt, NodeType(n->operand1), *a);
    *y = ConvertView(yt, NodeType(n->operand2), *b);
    return 1;
}

static void* arith(TNodePtr p, TBinaryFunc* op) {
    __ADD_node* n = (__ADD_node*)p;
    TSingleValue x, y;
    if (!operands(n, &x, &y, n->OperationType, n->OperationType)) return &n->Result;
    TSingleValue r = op[TSlot(n->OperationType)](x, y);
    CleanCell(n->OperationType, n->Result);
    n->Result = r;
    return &n->Result;
}

static void* Run__ADD_node(TNodePtr p) { return arith(p, Add); }
static void* Run__SUB_node(TNodePtr p) { return arith(p, Subtract); }
static void* Run__MUL_node(TNodePtr p) { return arith(p, Multiply); }
static void* Run__DIV_node(TNodePtr p) { return arith(p, Divide); }

static void* Run__NEG_node(TNodePtr p) {
    __NEG_node* n = (__NEG_node*)p;
    TSingleValue* a = RunValue(n->operand1);
    TSingleValue r = ValueIsNull(NodeType(n->operand1), a)
                         ? NullCell(n->ResultType)
                         : Negate[TSlot(n->OperationType)](ConvertView(n->OperationType, NodeType(n->operand1), *a));
    CleanCell(n->OperationType, n->Result);
    n->Result = r;
    return &n->Result;
}

char* Concat(const char* a, const char* b) {
    size_t la = a ? strlen(a) : 0, lb = b ? strlen(b) : 0;
    char* s = (char*)MALLOC(la + lb + 1);
    if (!s) return nullptr;
    if (la) memcpy(s, a, la);
    if (lb) memcpy(s + la, b, lb);
    s[la + lb] = 0;
    return s;
}

static void* Run__CONCAT_node(TNodePtr p) {
    __ADD_node* n = (__ADD_node*)p;
    TSingleValue x, y;
    if (!operands(n, &x, &y, n->OperationType, n->OperationType)) return &n->Result;
    char* s = Concat(x.AsCharPtr, y.AsCharPtr);
    if (!s) sql_raise(MSG_NO_MEMORY);
    CleanCell(n->OperationType, n->Result);
    n->Result.AsCharPtr = s;
    return &n->Result;
}

static void* Run__ADD_DAYS_node(TNodePtr p) {
    __ADD_node* n = (__ADD_node*)p;
    TSingleValue x, y;
    if (!operands(n, &x, &y, IT_DATE, IT_ARITH)) return &n->Result;
    n->Result.AsInt = x.AsInt + (int)y.AsDouble;
    return &n->Result;
}

static void* Run__DAYS_BETWEEN_node(TNodePtr p) {
    __ADD_node* n = (__ADD_node*)p;
    TSingleValue x, y;
    if (!operands(n, &x, &y, IT_DATE, IT_DATE)) return &n->Result;
    n->Result.AsDouble = (double)x.AsInt - (double)y.AsInt;
    return &n->Result;
}

// ---- logic ----

static void* Run__AND_node(TNodePtr p) {
    __AND_node* n = (__AND_node*)p;
    int null = 0;
    for (int i = 0; i < n->NumChilds; i++) {
        int* r = (int*)TreeRuntime(n->Child[i]);
        if (!r) null = 1;
        else if (!*r) return n->Result = 0, &n->Result;
    }
    if (null) return nullptr;
    n->Result = 1;
    return &n->Result;
}

static void make_ranges(__OR_node* n);
static int* ranges_answer(__OR_node* n, int* done);

static void* Run__OR_node(TNodePtr p) {
    __OR_node* n = (__OR_node*)p;
    if (!n->RangesTried) make_ranges(n);
    if (n->Ranges) {
        int done = 0;
        int* r = ranges_answer(n, &done);
        if (done) return r;
    }
    int null = 0;
    for (int i = 0; i < n->NumChilds; i++) {
        int* r = (int*)TreeRuntime(n->Child[i]);
        if (!r) null = 1;
        else if (*r) return n->Result = 1, &n->Result;
    }
    if (null) return nullptr;
    n->Result = 0;
    return &n->Result;
}

static void* Run__NOT_node(TNodePtr p) {
    __NOT_node* n = (__NOT_node*)p;
    int* r = (int*)TreeRuntime(n->operand1);
    if (!r) return nullptr;
    n->Result = !*r;
    return &n->Result;
}

// ---- comparisons ----

// Whether a comparison result (-1, 0, 1 of left against right) satisfies the comparison type.
static int satisfies(TComparisonType ct, int c) {
    switch (ct) {
    case CT_EQUAL: return c == 0;
    case CT_GREATER: return c > 0;
    case CT_GREATER_EQU: return c >= 0;
    case CT_LESS: return c < 0;
    case CT_LESS_EQU: return c < 1;
    case CT_NEQUAL: return c != 0;
    default: return 0;
    }
}

// A comparison's operand: a column's cell or a constant is taken at once, as its node would give it.
static inline TSingleValue* operand_value(TNodePtr p) {
    if (p && GN(p)->type == __VARIABLE) return (TSingleValue*)Run__VARIABLE_node(p);
    if (p && GN(p)->type == __CONSTANT) return &((__CONSTANT_node*)p)->value;
    return RunValue(p);
}

enum { NUMBER_NULL = 0, NUMBER_AT_HAND = 1, NUMBER_CONVERTED = -1 };

// An operand's number for a comparison of numbers where it needs no conversion: a number cell (or
// its SQL null), or a text constant whose number was read already. NUMBER_CONVERTED otherwise: the
// conversion tables take it.
static inline int number_of(TType type, const TSingleValue* v, double* d) {
    if (!v) return NUMBER_CONVERTED;
    if (type == IT_ARITH) {
        *d = v->AsDouble;
    } else if (type == IT_MULTITYPE && v->AsMulti && (v->AsMulti->Flags & MULTI_NUMBER_READ)) {
        *d = v->AsMulti->AsDouble;
    } else {
        return NUMBER_CONVERTED;
    }
    uint64_t bits;
    memcpy(&bits, d, sizeof bits);
    // a number cell's null is every bit set; a text that reads as null goes through the tables
    if (bits == UINT64_MAX) return type == IT_ARITH ? NUMBER_NULL : NUMBER_CONVERTED;
    return NUMBER_AT_HAND;
}

// ---- ORed ranges of one number column ----

// A constant's number as the comparison reads it: a number constant's, or a text constant's number
// once read, or a text that is a number and nothing else (the number its reading would give; other
// texts are left to the comparison, which reports what it cannot read).
static int constant_number(TNodePtr k, double* y) {
    const TSingleValue* v = &((const __CONSTANT_node*)k)->value;
    if (NodeType(k) == IT_ARITH) return *y = v->AsDouble, 1;
    if (NodeType(k) != IT_MULTITYPE || !v->AsMulti) return 0;
    if (v->AsMulti->Flags & MULTI_NUMBER_READ) return *y = v->AsMulti->AsDouble, 1;
    const char* text = v->AsMulti->AsChar;
    char* end = nullptr;
    *y = strtod(text, &end);
    return end != text && *end == 0 && !isspace((unsigned char)*text);
}

// A comparison of a number column with a number constant, as the comparison's fast path takes it:
// its column operand in *column, the constant's number in *y and whether the column is on the left.
static int column_compare(TNodePtr p, TNodePtr* column, double* y, int* column_left) {
    if (!p || GN(p)->type != __COMPARE) return 0;
    const __COMPARE_node* c = (const __COMPARE_node*)p;
    if (c->OperationType != IT_ARITH || !c->operand1 || !c->operand2) return 0;
    *column_left = GN(c->operand1)->type == __VARIABLE;
    TNodePtr col = *column_left ? c->operand1 : c->operand2, k = *column_left ? c->operand2 : c->operand1;
    if (GN(col)->type != __VARIABLE || NodeType(col) != IT_ARITH) return 0;
    if (GN(k)->type != __CONSTANT || !constant_number(k, y)) return 0;
    uint64_t bits;
    memcpy(&bits, y, sizeof bits);
    if (bits == UINT64_MAX || *y != *y) return 0;  // a null or no number: the comparisons decide
    *column = col;
    return 1;
}

static int same_column(TNodePtr a, TNodePtr b) {
    const __VARIABLE_node* x = (const __VARIABLE_node*)a;
    const __VARIABLE_node* y = (const __VARIABLE_node*)b;
    return x->index == y->index && x->reference == y->reference;
}

// The branches' constants appended to *points (room for every comparison), 0 when a branch is no
// comparison of the column (or an AND of such).
static int gather(TNodePtr b, TNodePtr* column, double* points, int* count, int room) {
    if (b && GN(b)->type == __AND) {
        const __AND_node* a = (const __AND_node*)b;
        for (int i = 0; i < a->NumChilds; i++)
            if (!gather(a->Child[i], column, points, count, room)) return 0;
        return a->NumChilds > 0;
    }
    TNodePtr col;
    double y;
    int left;
    if (!column_compare(b, &col, &y, &left) || *count >= room) return 0;
    if (*column && !same_column(*column, col)) return 0;
    *column = col;
    points[(*count)++] = y;
    return 1;
}

// Whether branch b holds for the column's number x, as its comparisons answer it.
static int holds(TNodePtr b, double x) {
    if (GN(b)->type == __AND) {
        const __AND_node* a = (const __AND_node*)b;
        for (int i = 0; i < a->NumChilds; i++)
            if (!holds(a->Child[i], x)) return 0;
        return 1;
    }
    TNodePtr col;
    double y;
    int left;
    column_compare(b, &col, &y, &left);
    const double l = left ? x : y, r = left ? y : x;
    return satisfies(((const __COMPARE_node*)b)->ComparisonType, l < r ? -1 : l > r ? 1 : 0);
}

static int or_holds(const __OR_node* n, double x) {
    for (int i = 0; i < n->NumChilds; i++)
        if (holds(n->Child[i], x)) return 1;
    return 0;
}

static int comparisons_in(TNodePtr b) {
    if (!b || GN(b)->type != __AND) return 1;
    int k = 0;
    for (int i = 0; i < ((const __AND_node*)b)->NumChilds; i++) k += comparisons_in(((const __AND_node*)b)->Child[i]);
    return k;
}

static int ascending(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

// The OR answered by one search over its constants, when every branch compares one number column
// with number constants: between two neighbouring constants every comparison answers alike, so the
// OR's answer at one number there (the next number after the lower) is its answer for them all.
static void make_ranges(__OR_node* n) {
    n->RangesTried = 1;
    int room = 0;
    for (int i = 0; i < n->NumChilds; i++) room += comparisons_in(n->Child[i]);
    double* points = (double*)malloc(sizeof(double) * (size_t)(room > 0 ? room : 1));
    TNodePtr column = nullptr;
    int count = 0, ok = points != nullptr;
    for (int i = 0; ok && i < n->NumChilds; i++) ok = gather(n->Child[i], &column, points, &count, room);
    TRangeSet* set = ok && count ? (TRangeSet*)calloc(1, sizeof(TRangeSet)) : nullptr;
    unsigned char* answers = set ? (unsigned char*)malloc((size_t)(2 * count + 1)) : nullptr;
    if (!answers) {
        free(points);
        free(set);
        return;  // the branches are asked one by one
    }
    qsort(points, (size_t)count, sizeof *points, ascending);
    int k = 0;
    for (int i = 0; i < count; i++)
        if (k == 0 || points[i] != points[k - 1]) points[k++] = points[i];
    const double inf = HUGE_VAL;
    for (int i = 0; i <= k; i++) {
        const double below = i ? points[i - 1] : -inf, above = i < k ? points[i] : inf;
        const double inside = i ? nextafter(below, inf) : nextafter(above, -inf);
        // no number lies strictly between: the answer there is never asked for
        answers[2 * i] = inside > below && inside < above && or_holds(n, inside);
        if (i < k) answers[2 * i + 1] = or_holds(n, points[i]);
    }
    set->Column = column;
    set->count = k;
    set->points = points;
    set->answers = answers;
    n->Ranges = set;
}

// The OR's answer by its ranges: *done, with null for a null column, else the answer; not done for
// a column that holds no number (its comparisons answer it).
static int* ranges_answer(__OR_node* n, int* done) {
    const TRangeSet* set = n->Ranges;
    const double x = ((TSingleValue*)Run__VARIABLE_node(set->Column))->AsDouble;
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    *done = 1;
    if (bits == UINT64_MAX) return nullptr;  // every comparison of a null column is null
    if (x != x) return *done = 0, nullptr;
    int lo = 0, hi = set->count;  // the first constant not below x
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (set->points[mid] < x) lo = mid + 1;
        else hi = mid;
    }
    n->Result = lo < set->count && set->points[lo] == x ? set->answers[2 * lo + 1] : set->answers[2 * lo];
    return &n->Result;
}

static void* compare_values(__COMPARE_node* n, TSingleValue* a, TSingleValue* b) {
    if (ValueIsNull(NodeType(n->operand2), b)) return nullptr;
    TType t = n->OperationType;
    int c = Compare[TSlot(t)](ConvertView(t, NodeType(n->operand1), *a), ConvertView(t, NodeType(n->operand2), *b));
    n->Result = satisfies(n->ComparisonType, c);
    return &n->Result;
}

static void* Run__COMPARE_node(TNodePtr p) {
    __COMPARE_node* n = (__COMPARE_node*)p;
    TSingleValue* a = operand_value(n->operand1);
    double x, y;
    // numbers at hand are compared here, which is most of a WHERE clause's work on number columns
    int ka = n->OperationType == IT_ARITH ? number_of(NodeType(n->operand1), a, &x) : NUMBER_CONVERTED;
    if (ka == NUMBER_NULL) return nullptr;
    if (ka == NUMBER_AT_HAND) {
        TSingleValue* b = operand_value(n->operand2);
        int kb = number_of(NodeType(n->operand2), b, &y);
        if (kb == NUMBER_NULL) return nullptr;
        if (kb == NUMBER_CONVERTED) return compare_values(n, a, b);
        n->Result = satisfies(n->ComparisonType, x < y ? -1 : x > y ? 1 : 0);
        return &n->Result;
    }
    if (ValueIsNull(NodeType(n->operand1), a)) return nullptr;
    return compare_values(n, a, operand_value(n->operand2));
}

// One element of a LIKE pattern: '%' any run, '_' any one character, else a character (the escape
// character makes the next one plain). Its width in the pattern in *width.
enum { LIKE_ANY_RUN, LIKE_ANY_ONE, LIKE_CHAR };
static int like_element(const unsigned char* p, unsigned char esc, unsigned char* ch, int* width) {
    *width = 1;
    if (esc && *p == esc && p[1]) {
        *width = 2;
        *ch = p[1];
        return LIKE_CHAR;
    }
    *ch = *p;
    return *p == '%' ? LIKE_ANY_RUN : *p == '_' ? LIKE_ANY_ONE : LIKE_CHAR;
}

// Matches by advancing through the text once per try of the latest '%' only: an earlier '%' never
// needs another try once a later one has matched its part, so the time is at most text x pattern
// (letters compared without regard to case).
static int like_at(const unsigned char* t, const unsigned char* p, unsigned char esc) {
    const unsigned char* star = nullptr;  // the pattern after the latest '%'
    const unsigned char* mark = nullptr;  // where the text's run under that '%' ends for now
    while (*t) {
        unsigned char ch;
        int w;
        int kind = *p ? like_element(p, esc, &ch, &w) : -1;
        if (kind == LIKE_ANY_RUN) {
            while (*p == '%') p++;
            star = p;
            mark = t;
        } else if (kind == LIKE_ANY_ONE || (kind == LIKE_CHAR && toupper(*t) == toupper(ch))) {
            p += w;
            t++;
        } else if (star) {
            p = star;
            t = ++mark;
        } else {
            return 0;
        }
    }
    while (*p == '%') p++;
    return *p == 0;
}

int IsStrLikePattern(const char* text, const char* pattern, unsigned char escape) {
    if (!text || !pattern) return 0;
    return like_at((const unsigned char*)text, (const unsigned char*)pattern, escape);
}

static void* Run__LIKE_node(TNodePtr p) {
    __LIKE_node* n = (__LIKE_node*)p;
    TSingleValue* a = RunValue(n->operand1);
    n->Result = 0;
    if (!ValueIsNull(NodeType(n->operand1), a)) {
        TSingleValue s = ConvertView(IT_LSTRING, NodeType(n->operand1), *a);
        n->Result = IsStrLikePattern(s.AsCharPtr, n->pattern, n->escape);
    }
    return &n->Result;
}

static void* Run__NULL_node(TNodePtr p) {
    __NULL_node* n = (__NULL_node*)p;
    TSingleValue* a = RunValue(n->operand);
    n->Result = ValueIsNull(NodeType(n->operand), a);
    return &n->Result;
}

// ---- IN and EXISTS ----

static void* Run__IN_node(TNodePtr p) {
    __IN_node* n = (__IN_node*)p;
    TSingleValue* a = RunValue(n->operand1);
    if (ValueIsNull(NodeType(n->operand1), a)) return nullptr;
    TType t = n->OperationType;
    TSingleValue x = ConvertView(t, NodeType(n->operand1), *a);
    TTable* set = (TTable*)TreeRuntime(n->ValueSet);
    TType et = NodeType(n->ValueSet);
    n->Result = 0;
    TTableIter it;
    TableIterStart(&it, set);
    // The set's order is its own (its type's or the subquery's sort), so every element is tried.
    for (void* e; (e = TableIterNext(&it));) {
        TSingleValue* cell = (TSingleValue*)e;
        if (ValueIsNull(et, cell)) continue;
        if (Compare[TSlot(t)](x, ConvertView(t, et, *cell)) == 0) {
            n->Result = 1;
            break;
        }
    }
    return &n->Result;
}

static void* Run__EXISTS_node(TNodePtr p) {
    __EXISTS_node* n = (__EXISTS_node*)p;
    TTable* t = (TTable*)TreeRuntime(n->SubLevelSelectNode);
    n->Result = Table_Size(t) > 0;
    return &n->Result;
}

// A subquery with no row is null as a value.
static void* Run__SCALAR_node(TNodePtr p) {
    __SCALAR_node* n = (__SCALAR_node*)p;
    static TSingleValue none;
    TTable* t = (TTable*)TreeRuntime(n->SubSelectNode);
    unsigned long rows = Table_Size(t);
    if (rows > 1) sql_raise(MSG_SCALAR_ROWS);
    if (rows == 0) {
        none = NullCell(n->ResultType);
        return &none;
    }
    TTableIter it;
    TableIterStart(&it, t);
    return TableIterNext(&it);
}

// ---- quantified subqueries ----

// The comparison and type of the ANY or ALL being answered (RunState.AnyAllComparison and
// AnyAllType) are read by the row ends of its subquery.

// Whether the left value compares with a result cell as the comparison asks; -1 for a null cell.
static int any_all_test(const TSingleValue* left, const TSingleValue* cell, TType cell_type) {
    if (ValueIsNull(cell_type, cell)) return -1;
    int c = Compare[TSlot(RunState.AnyAllType)](*left, ConvertView(RunState.AnyAllType, cell_type, *cell));
    return satisfies(RunState.AnyAllComparison, c);
}

static void clear_results(__SELECT_node* s) {
    TTableType type = s->ResultsTable->TableType;
    TTableIter it;
    TableIterStart(&it, s->ResultsTable);
    for (void* line; (line = TableIterNext(&it));) FreeLine((TValue*)line, s->ResultsTableLineType, s->ResultsTableLineSize);
    Table_Kill(s->ResultsTable);
    Table_Init(s->ResultsTable, type);
}

// The row end of a correlated ANY (all 0) or ALL (all 1) subquery: at most one line is kept, and the
// level ends as soon as the answer is known.
static void insert_any_all(int all) {
    __SELECT_node* s = RunState.SELnode;
    TValue* line = s->CollectTo;
    s->CollectTo = nullptr;
    if (!line) return;
    TType ct = s->ResultsTableLineType[0];
    int r = s->pAnyAllValue ? any_all_test(s->pAnyAllValue, &line[0], ct) : -1;
    if (r < 0) {
        if (Table_Size(s->ResultsTable) == 0) Table_Insert(s->ResultsTable, line, nullptr, nullptr);
        else FreeLine(line, s->ResultsTableLineType, s->ResultsTableLineSize);
        return;
    }
    if (r == (all ? 0 : 1)) {
        clear_results(s);
        Table_Insert(s->ResultsTable, line, nullptr, nullptr);
        BailOut();
        return;
    }
    FreeLine(line, s->ResultsTableLineType, s->ResultsTableLineSize);
}

static void* Run__INSERT_ANY_node(TNodePtr) {
    insert_any_all(0);
    return nullptr;
}
static void* Run__INSERT_ALL_node(TNodePtr) {
    insert_any_all(1);
    return nullptr;
}

static void* any_all(TNodePtr p, int all) {
    __ANY_node* n = (__ANY_node*)p;
    TSingleValue* a = RunValue(n->Expression);
    if (ValueIsNull(NodeType(n->Expression), a)) return nullptr;
    TSingleValue left = ConvertView(n->OperationType, NodeType(n->Expression), *a);
    __SELECT_node* sub = (__SELECT_node*)n->SubLevelSelectNode;
    TComparisonType hold_ct = RunState.AnyAllComparison;
    TType hold_t = RunState.AnyAllType;
    RunState.AnyAllComparison = n->ComparisonType;
    RunState.AnyAllType = n->OperationType;
    sub->pAnyAllValue = &left;
    TTable* t = (TTable*)TreeRuntime(sub);
    sub->pAnyAllValue = nullptr;
    int null = 0;
    n->Result = all;
    TType ct = sub->ResultsTableLineType ? sub->ResultsTableLineType[0] : IT_UNKNOWN;
    TTableIter it;
    TableIterStart(&it, t);
    for (void* line; (line = TableIterNext(&it));) {
        int r = any_all_test(&left, (TValue*)line, ct);
        if (r < 0) null = 1;
        else if (r != all) {
            n->Result = !all;
            break;
        }
    }
    RunState.AnyAllComparison = hold_ct;
    RunState.AnyAllType = hold_t;
    if (null && n->Result == all) return nullptr;
    return &n->Result;
}

static void* Run__ANY_node(TNodePtr p) { return any_all(p, 0); }
static void* Run__ALL_node(TNodePtr p) { return any_all(p, 1); }

const TRunEntry ExecExprEntries[] = {
    {&__VARIABLE, Run__VARIABLE_node},
    {&__CONSTANT, Run__CONSTANT_node},
    {&__CONSTANT_NULL, Run__CONSTANT_NULL_node},
    {&__CONSTANT_TREE, Run__CONSTANT_TREE_node},
    {&__REPLACE, run_nothing},
    {&__WRITE_ITEM, run_nothing},
    {&__ADD, Run__ADD_node},
    {&__SUB, Run__SUB_node},
    {&__MUL, Run__MUL_node},
    {&__DIV, Run__DIV_node},
    {&__NEG, Run__NEG_node},
    {&__CONCAT, Run__CONCAT_node},
    {&__ADD_DAYS, Run__ADD_DAYS_node},
    {&__DAYS_BETWEEN, Run__DAYS_BETWEEN_node},
    {&__AND, Run__AND_node},
    {&__OR, Run__OR_node},
    {&__NOT, Run__NOT_node},
    {&__COMPARE, Run__COMPARE_node},
    {&__LIKE, Run__LIKE_node},
    {&__NULL, Run__NULL_node},
    {&__IN, Run__IN_node},
    {&__EXISTS, Run__EXISTS_node},
    {&__SCALAR, Run__SCALAR_node},
    {&__ANY, Run__ANY_node},
    {&__ALL, Run__ALL_node},
    {&__INSERT_ANY, Run__INSERT_ANY_node},
    {&__INSERT_ALL, Run__INSERT_ALL_node},
    {nullptr, nullptr},
};
