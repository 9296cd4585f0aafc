// Expression and predicate nodes: the types in which they compute and which they yield (operands
// that cannot be computed together refuse the node with message 11), the ordering of AND and OR
// children by estimated cost, and the typing of the ODBC scalar functions and their result buffers.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sql/exec/nodes.h"
#include "sql/support/sqldate.h"
#include "sql/support/sqlsup.h"

// Builds the nodes of an expression tree from the bottom up: a parent reads the ResultType its
// operands already carry, settles its own OperationType from them and then states its ResultType.
// A constructor takes over the operands it is given, so when its allocation fails it kills them
// and returns null. Operands are linked into the node before a type check can refuse it, because
// the refusal is handed the whole node. The ODBC functions work from two tables instead, one
// judging the argument types and one describing the result, which is written both to the node and
// to the caller's type descriptor.
static GenericTNode* G(TNodePtr n) { return (GenericTNode*)n; }
// An absent operand counts as IT_UNKNOWN, so a constructor that insists on a certain type refuses
// a null operand without a separate test.
static TType type_of(TNodePtr n) { return n ? G(n)->ResultType : IT_UNKNOWN; }

// The memory is zeroed, so a field that a constructor does not set reads as 0 or null. The size
// must be that of the struct the caller casts to; several node types share one struct, as __ALL
// does with __ANY_node and __CONCAT with __ADD_node.
static void* new_expr(size_t size, const int type) {
    GenericTNode* n = (GenericTNode*)CALLOC(1, size);
    if (n) n->type = type;
    return n;
}

// ---- operand types ----

TType TypeUnknown(TNodePtr a, TNodePtr b) {
    // Although the pair has no common type, an operand still marked IT_ANYSTRING is settled as
    // IT_LSTRING. This changes the operand nodes themselves, not just the answer.
    if (a && G(a)->ResultType == IT_ANYSTRING) G(a)->ResultType = IT_LSTRING;
    if (b && G(b)->ResultType == IT_ANYSTRING) G(b)->ResultType = IT_LSTRING;
    return IT_UNKNOWN;
}

static int justified(TType t) { return t == IT_LSTRING || t == IT_RSTRING; }

// Finds the type in which two operands meet, or IT_UNKNOWN if there is none. With b absent, the
// type of a is the answer. Equal types return first, so two IT_MULTITYPE operands give
// IT_MULTITYPE, and callers must resolve that before they store it.
TType chk_type(TNodePtr a, TNodePtr b) {
    TType t1 = type_of(a);
    if (!b) return t1;
    TType t2 = type_of(b);
    if (t1 == t2) return t1;
    // This is an assignment: the undecided string operand takes the justification of the other one
    // and keeps it in its node. IT_ANYSTRING against IT_RSTRING leaves both operands as
    // IT_RSTRING.
    if (t1 == IT_ANYSTRING && justified(t2)) return G(a)->ResultType = t2;
    if (t2 == IT_ANYSTRING && justified(t1)) return G(b)->ResultType = t1;
    // An untyped operand gives way to whatever the other one is, but its own node is not
    // rewritten; only the parent's OperationType records the choice.
    if (t1 == IT_MULTITYPE) return t2;
    if (t2 == IT_MULTITYPE) return t1;
    if ((t1 == IT_INTEGER && t2 == IT_ARITH) || (t1 == IT_ARITH && t2 == IT_INTEGER)) return IT_ARITH;
    return TypeUnknown(a, b);
}

static TType resolve_multi(TType t, TType as) { return t == IT_MULTITYPE ? as : t; }

// A number written in the statement: a constant that keeps its text until it meets a typed operand.
static int number_literal(TNodePtr n) {
    return n && G(n)->type == __CONSTANT && ((__CONSTANT_node*)n)->syntax_type == LF_NUMBER;
}

// The type an untyped operation takes: numbers when every operand is a number literal (10 > 9 and
// MAX(82) work on numbers, as written), else the given default.
static TType untyped_as(TNodePtr a, TNodePtr b, TType otherwise) {
    // The choice matters for order: as text "10" sorts before "9", as numbers after it. A single
    // operand that is not a number literal is enough to bring back the default.
    return number_literal(a) && (!b || number_literal(b)) ? IT_ARITH : otherwise;
}

// ---- predicates ----

static TNodePtr make_compare_like(int type, size_t size, TNodePtr a, TNodePtr b) {
    // Common start of the comparison nodes. It types the node but does not link the operands,
    // since their fields differ by struct; the caller links them and only then tests for
    // IT_UNKNOWN, so that a refused node already holds them.
    GenericTNode* n = (GenericTNode*)new_expr(size, type);
    if (!n) {
        KillNode(a);
        KillNode(b);
        return nullptr;
    }
    n->OperationType = resolve_multi(chk_type(a, b), untyped_as(a, b, IT_LSTRING));
    n->ResultType = IT_BINARY;
    return n;
}

TNodePtr Make__COMPARE_node(TNodePtr operand1, TNodePtr operand2, TComparisonType ct) {
    __COMPARE_node* n = (__COMPARE_node*)make_compare_like(__COMPARE, sizeof(__COMPARE_node), operand1, operand2);
    if (!n) return nullptr;
    n->operand1 = operand1;
    n->operand2 = operand2;
    n->ComparisonType = ct;
    return n->OperationType == IT_UNKNOWN ? TypeMismatch(n) : n;
}

static TNodePtr make_any_all(int type, TNodePtr expression, TNodePtr sub, TComparisonType ct) {
    // ANY and ALL differ only in the node type. The subselect node takes part in the type check
    // like a plain second operand, through its ResultType.
    __ANY_node* n = (__ANY_node*)make_compare_like(type, sizeof(__ANY_node), expression, sub);
    if (!n) return nullptr;
    n->Expression = expression;
    n->SubLevelSelectNode = sub;
    n->ComparisonType = ct;
    return n->OperationType == IT_UNKNOWN ? TypeMismatch(n) : n;
}

TNodePtr Make__ANY_node(TNodePtr e, TNodePtr sub, TComparisonType ct) { return make_any_all(__ANY, e, sub, ct); }
TNodePtr Make__ALL_node(TNodePtr e, TNodePtr sub, TComparisonType ct) { return make_any_all(__ALL, e, sub, ct); }

TNodePtr Make__IN_node(TNodePtr operand1, TNodePtr value_set) {
    __IN_node* n = (__IN_node*)make_compare_like(__IN, sizeof(__IN_node), operand1, value_set);
    if (!n) return nullptr;
    n->operand1 = operand1;
    n->ValueSet = value_set;
    return n->OperationType == IT_UNKNOWN ? TypeMismatch(n) : n;
}

// The node takes over the pattern, which is released with free() if the node cannot be made, so it
// must come from the matching allocator. The pattern has no node of its own, hence the null second
// operand: the operation type rests on operand1 alone.
TNodePtr Make__LIKE_node(TNodePtr operand1, char* pattern, unsigned char escape) {
    __LIKE_node* n = (__LIKE_node*)make_compare_like(__LIKE, sizeof(__LIKE_node), operand1, nullptr);
    if (!n) {
        free(pattern);
        return nullptr;
    }
    n->operand1 = operand1;
    n->pattern = pattern;
    n->escape = escape;
    // LIKE works on settled strings only. An untyped operand becomes IT_LSTRING and passes, while
    // a number literal of type IT_MULTITYPE becomes IT_ARITH and is refused.
    return justified(n->OperationType) ? n : TypeMismatch(n);
}

TNodePtr Make__NOT_node(TNodePtr operand1) {
    __NOT_node* n = (__NOT_node*)new_expr(sizeof *n, __NOT);
    if (!n) {
        KillNode(operand1);
        return nullptr;
    }
    n->operand1 = operand1;
    n->OperationType = type_of(operand1);
    n->ResultType = IT_BINARY;
    // NOT needs a truth value, which the predicate constructors mark with the ResultType
    // IT_BINARY.
    return n->OperationType == IT_BINARY ? n : TypeMismatch(n);
}

// The operand may have any type, even an unresolved one, so this constructor has no refusal; the
// type is merely recorded.
TNodePtr Make__NULL_node(TNodePtr operand) {
    __NULL_node* n = (__NULL_node*)new_expr(sizeof *n, __NULL);
    if (!n) {
        KillNode(operand);
        return nullptr;
    }
    n->operand = operand;
    n->OperationType = type_of(operand);
    n->ResultType = IT_BINARY;
    return n;
}

// ---- arithmetic, dates and strings ----

// A node with a typed result slot over one or two operands; the slot starts as the SQL null of the
// operation type so that a refused node is destroyed safely.
static __ADD_node* make_valued(int type, TNodePtr a, TNodePtr b, TType op, TType result) {
    __ADD_node* n = (__ADD_node*)new_expr(sizeof(__ADD_node), type);
    if (!n) {
        KillNode(a);
        KillNode(b);
        return nullptr;
    }
    n->operand1 = a;
    n->operand2 = b;
    n->OperationType = op;
    n->ResultType = result;
    n->Result = NullValue(op);
    return n;
}

static TNodePtr make_arith(int type, TNodePtr a, TNodePtr b) {
    // Untyped operands are taken as numbers: IT_MULTITYPE with IT_ARITH, or two IT_MULTITYPE
    // operands, give IT_ARITH. A string operand leads to a string type or IT_UNKNOWN, and the node
    // is refused once it has been built.
    TType op = resolve_multi(chk_type(a, b), IT_ARITH);
    __ADD_node* n = make_valued(type, a, b, op, IT_ARITH);
    if (!n) return nullptr;
    return op == IT_ARITH ? n : TypeMismatch(n);
}

TNodePtr Make__ADD_node(TNodePtr a, TNodePtr b) { return make_arith(__ADD, a, b); }
TNodePtr Make__SUB_node(TNodePtr a, TNodePtr b) { return make_arith(__SUB, a, b); }
TNodePtr Make__MUL_node(TNodePtr a, TNodePtr b) { return make_arith(__MUL, a, b); }
TNodePtr Make__DIV_node(TNodePtr a, TNodePtr b) { return make_arith(__DIV, a, b); }

TNodePtr Make__NEG_node(TNodePtr a) {
    TType op = resolve_multi(type_of(a), IT_ARITH);
    __NEG_node* n = (__NEG_node*)new_expr(sizeof *n, __NEG);
    if (!n) {
        KillNode(a);
        return nullptr;
    }
    n->operand1 = a;
    n->OperationType = op;
    n->ResultType = IT_ARITH;
    // The slot gets the null of the operation type before the test below, so a refused node does
    // not carry an unset result.
    n->Result = NullValue(op);
    return op == IT_ARITH ? n : TypeMismatch(n);
}

// These three nodes fix their types without looking at the operands, so nothing is refused here; a
// caller that wants the operands checked must do it first. For __DAYS_BETWEEN the two types
// differ: it works on dates and yields a number.
TNodePtr Make__ADD_DAYS_node(TNodePtr a, TNodePtr b) { return make_valued(__ADD_DAYS, a, b, IT_DATE, IT_DATE); }
TNodePtr Make__DAYS_BETWEEN_node(TNodePtr a, TNodePtr b) { return make_valued(__DAYS_BETWEEN, a, b, IT_DATE, IT_ARITH); }
TNodePtr Make__CONCAT_node(TNodePtr a, TNodePtr b) { return make_valued(__CONCAT, a, b, IT_LSTRING, IT_LSTRING); }

// ---- aggregates ----

enum AggKind { AGG_NUMERIC, AGG_COUNT, AGG_EXTREME };

// One struct and one routine serve all aggregates that have an operand; the kind decides the
// typing. Both the operand and function_line belong to the node from here on and are killed if it
// cannot be allocated.
static TNodePtr make_aggregate(int type, AggKind kind, int index, TNodePtr operand, TNodePtr function_line) {
    __AVG_node* n = (__AVG_node*)new_expr(sizeof *n, type);
    if (!n) {
        KillNode(operand);
        KillNode(function_line);
        return nullptr;
    }
    n->Index = index;
    n->operand1 = operand;
    n->function_line = function_line;
    TType t = type_of(operand);
    if (kind == AGG_NUMERIC) {
        // Sums and averages need numbers: an untyped operand is taken as IT_ARITH, while a string
        // or date operand is refused.
        n->OperationType = resolve_multi(t, IT_ARITH);
        n->ResultType = IT_ARITH;
        return n->OperationType == IT_ARITH ? n : TypeMismatch(n);
    }
    if (kind == AGG_COUNT) {
        // Counting accepts every operand type. The operation type keeps that of the operand, with
        // IT_LSTRING for an untyped one, while the result is a number regardless.
        n->OperationType = resolve_multi(t, IT_LSTRING);
        n->ResultType = IT_ARITH;
        return n;
    }
    // MAX and MIN return a value of the operand's own type, so both fields must agree. An untyped
    // operand becomes IT_RSTRING unless it is a number literal, which becomes IT_ARITH.
    // IT_LONGVARBINARY is refused on the next line.
    n->OperationType = n->ResultType = resolve_multi(t, untyped_as(operand, nullptr, IT_RSTRING));
    return n->OperationType == IT_LONGVARBINARY ? TypeMismatch(n) : n;
}

TNodePtr Make__AVG_node(int i, TNodePtr o, TNodePtr f) { return make_aggregate(__AVG, AGG_NUMERIC, i, o, f); }
TNodePtr Make__SUM_node(int i, TNodePtr o, TNodePtr f) { return make_aggregate(__SUM, AGG_NUMERIC, i, o, f); }
TNodePtr Make__AVG_DISTINCT_node(int i, TNodePtr o, TNodePtr f) { return make_aggregate(__AVG_DISTINCT, AGG_NUMERIC, i, o, f); }
TNodePtr Make__SUM_DISTINCT_node(int i, TNodePtr o, TNodePtr f) { return make_aggregate(__SUM_DISTINCT, AGG_NUMERIC, i, o, f); }
TNodePtr Make__COUNT_node(int i, TNodePtr o, TNodePtr f) { return make_aggregate(__COUNT, AGG_COUNT, i, o, f); }
TNodePtr Make__COUNT_DISTINCT_node(int i, TNodePtr o, TNodePtr f) { return make_aggregate(__COUNT_DISTINCT, AGG_COUNT, i, o, f); }
TNodePtr Make__MAX_node(int i, TNodePtr o, TNodePtr f) { return make_aggregate(__MAX, AGG_EXTREME, i, o, f); }
TNodePtr Make__MIN_node(int i, TNodePtr o, TNodePtr f) { return make_aggregate(__MIN, AGG_EXTREME, i, o, f); }

// There is no operand to type, so OperationType keeps its zero and nothing can be refused.
TNodePtr Make__COUNT_ALL_node(int index, TNodePtr function_line) {
    __COUNT_ALL_node* n = (__COUNT_ALL_node*)new_expr(sizeof *n, __COUNT_ALL);
    if (!n) {
        KillNode(function_line);
        return nullptr;
    }
    n->Index = index;
    n->function_line = function_line;
    n->ResultType = IT_ARITH;
    return n;
}

// ---- AND and OR ----

float PenaltyWeight(int kind, const TPenaltyInfo* p) {
    // The lower weight is placed first. For AND the overhead is divided by the probability:
    // overhead 100 with probability 50 weighs 2, with probability 10 it weighs 10 and comes later.
    // For OR the two are multiplied, which turns the preference round: 5000 against 1000.
    if (kind == KIND_AND) return (float)p->OverheadPenalty / (float)p->Probability;
    return (float)p->Probability * (float)p->OverheadPenalty;
}

// The sign of the weight difference truncated toward zero: weights less than 1 apart are equal
// (and so are weights that cannot be compared).
static int PredicateCmp(int kind, const TPenaltyInfo* a, const TPenaltyInfo* b) {
    // Two infinite weights, from AND children with probability 0, subtract to NaN; both tests
    // below then fail and the result is 0. Being equal does not carry over: 2.0 equals 2.9 and 2.9
    // equals 3.8, yet 2.0 and 3.8 differ. The final order therefore depends on which pairs are
    // compared, and a library sort, which expects a consistent ordering, must not replace the
    // insertion sort below.
    float d = PenaltyWeight(kind, a) - PenaltyWeight(kind, b);
    if (d >= 1) return 1;
    if (d <= -1) return -1;
    return 0;
}

// Orders the positions 0..n-1 by weight; equal weights keep their order.
static void order_children(int* order, int n, int kind, const TPenaltyInfo* penalties) {
    for (int i = 0; i < n; i++) order[i] = i;
    for (int i = 1; i < n; i++) {
        int v = order[i], j = i;
        // Only a strictly greater neighbour is moved, which keeps ties in place. Weights 5, 2, 2.5
        // start as 0,1,2; position 1 passes position 0, giving 1,0,2; position 2 then passes
        // position 0 but stops at position 1, as 0.5 counts as equal, giving 1,2,0.
        for (; j > 0 && PredicateCmp(kind, &penalties[order[j - 1]], &penalties[v]) > 0; j--) order[j] = order[j - 1];
        order[j] = v;
    }
}

// Saturates instead of wrapping, so a huge cost stays huge and does not turn negative.
static int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v; }

// Estimates the cost of the whole node from its children in their final order. Each later child
// counts half as much as the one before: overheads 100, 60, 40 give 100 + 30 + 10 = 140. Without
// children the result is overhead 0 and probability 1.
static void node_cost(int kind, const int* order, int n, const TPenaltyInfo* penalties, TPenaltyInfo* out) {
    int64_t overhead = 0, probability = 1, divisor = 1;
    // Children past the limit add nothing to the estimate, though they remain in the node. For OR
    // the limit also keeps the divisor within 64 bits.
    int limit = kind == KIND_AND ? 8 : 31;
    for (int i = 0; i < n && i < limit; i++, divisor *= 2) {
        const TPenaltyInfo* p = &penalties[order[i]];
        overhead += p->OverheadPenalty / divisor;
        // Clamping after each factor keeps the next product one of two int values, which fits in
        // 64 bits. Probabilities 50 and 20 give 1000.
        if (kind == KIND_AND) probability = (int64_t)clamp_int(probability * p->Probability);
    }
    out->OverheadPenalty = clamp_int(overhead);
    out->Probability = kind == KIND_AND ? (int)probability : 1;
}

// Frees the array as well as the nodes in it, and accepts a null array.
static void kill_children(TNodePtr* child, int n) {
    for (int i = 0; child && i < n; i++) KillNode(child[i]);
    free(child);
}

// Takes over the children and the array that holds them: the array is copied in the new order and
// freed, so the caller must not touch it afterwards, whether the call succeeds or not.
static TNodePtr make_and_or(int type, int kind, int n, TNodePtr* child, const TPenaltyInfo* penalties,
                            TPenaltyInfo* my, int sort) {
    __AND_node* node = (__AND_node*)new_expr(sizeof *node, type);
    // At least one element is requested, so that a null pointer means a failed allocation and not
    // an empty list.
    int* order = (int*)MALLOC(sizeof(int) * (size_t)(n > 0 ? n : 1));
    TNodePtr* sorted = (TNodePtr*)MALLOC(sizeof(TNodePtr) * (size_t)(n > 0 ? n : 1));
    if (!node || !order || !sorted) {
        // The node has no children linked yet, so plain free is enough for it; the children are
        // killed separately through the caller's array.
        free(node);
        free(order);
        free(sorted);
        kill_children(child, n);
        return nullptr;
    }
    if (sort && penalties) {
        order_children(order, n, kind, penalties);
    } else {
        for (int i = 0; i < n; i++) order[i] = i;
    }
    // The penalties stay in the caller's order while the children move, so penalties[order[i]]
    // belongs to sorted[i].
    for (int i = 0; i < n; i++) sorted[i] = child[order[i]];
    free(child);
    // This must come before order is freed, and it uses the final order even when nothing was
    // sorted. Without penalties the caller's structure is left as it was.
    if (my && penalties) node_cost(kind, order, n, penalties, my);
    free(order);
    node->NumChilds = n;
    node->Child = sorted;
    node->OperationType = node->ResultType = IT_BINARY;
    return node;
}

// Only AND lets the caller keep the written order, with SortFlag 0; OR sorts whenever penalties
// are given.
TNodePtr Make__AND_node(int NumChilds, TNodePtr* Child, const TPenaltyInfo* LocalPenaltyArray, TPenaltyInfo* MyPenalty,
                        int SortFlag) {
    return make_and_or(__AND, KIND_AND, NumChilds, Child, LocalPenaltyArray, MyPenalty, SortFlag);
}

TNodePtr Make__OR_node(int NumChilds, TNodePtr* Child, const TPenaltyInfo* LocalPenaltyArray, TPenaltyInfo* MyPenalty) {
    return make_and_or(__OR, KIND_OR, NumChilds, Child, LocalPenaltyArray, MyPenalty, 1);
}

// ---- ODBC functions without arguments ----

static void set_decimal(TValueType* t, int precision, int scale) {
    t->TypeId = ID_DECIMAL;
    t->type_desc.num_type.precision = (int16_t)precision;
    t->type_desc.num_type.scale = (int16_t)scale;
}

// The length counts characters without the terminating zero, which text_buffer adds.
static void set_varchar(TValueType* t, int length) {
    t->TypeId = ID_VARCHAR;
    t->type_desc.char_type.length = length;
    t->type_desc.char_type.width = length;
}

// A zeroed text buffer of n + 1 bytes; null for n of 0 or less.
static char* text_buffer(int n) { return n > 0 ? (char*)CALLOC((size_t)n + 1, 1) : nullptr; }

// The value is obtained here, while the node is built, and the caller's descriptor is filled in
// step with it. The date and time functions thus start with the clock reading of this moment.
static TNodePtr noparams_result(__ODBC_NOPARAMS_node* n, TValueType* t) {
    switch (n->iFuncId) {
    case FN_CURDATE:
        t->TypeId = ID_DATE;
        n->ResultType = IT_DATE;
        n->Result.AsInt = GetSystemDate();
        return n;
    case FN_CURTIME:
        set_varchar(t, 8);
        n->ResultType = IT_LSTRING;
        n->Result.AsCharPtr = text_buffer(8);
        // If the clock cannot be read the text becomes empty, so no partly written time is left in
        // the buffer.
        if (n->Result.AsCharPtr && !_GetSystemTime(n->Result.AsCharPtr)) n->Result.AsCharPtr[0] = 0;
        return n;
    case FN_NOW:
        set_varchar(t, 19);
        n->ResultType = IT_LSTRING;
        n->Result.AsCharPtr = text_buffer(19);
        if (n->Result.AsCharPtr && !GetSystemTimestamp(n->Result.AsCharPtr)) n->Result.AsCharPtr[0] = 0;
        return n;
    case FN_PI:
        set_decimal(t, 14, 10);
        n->ResultType = IT_ARITH;
        n->Result.AsDouble = 3.141592653589793;
        return n;
    case FN_RAND:
        set_decimal(t, 10, 0);
        n->ResultType = IT_ARITH;
        n->Result.AsDouble = 0;
        // Restarts the process-wide rand() sequence, so building another such node makes the same
        // numbers come round again.
        srand(1);
        return n;
    default:
        n->ResultType = IT_INTEGER;
        return SyntaxError(n);
    }
}

TNodePtr Make__ODBC_NOPARAMS_node(TValueType** pptype, int iFuncId, int iIndex) {
    __ODBC_NOPARAMS_node* n = (__ODBC_NOPARAMS_node*)new_expr(sizeof *n, __ODBC_NOPARAMS);
    if (!n) return nullptr;
    n->iFuncId = iFuncId;
    n->iIndex = iIndex;
    // Without a descriptor the node is still returned, so a non-null result does not mean success
    // here; errorc carries the failure.
    if (!pptype || !*pptype) {
        n->ResultType = IT_INTEGER;
        errorc = MSG_DATETIME_VALUE;
        return n;
    }
    (*pptype)->Nullable = NOTNULL;
    return noparams_result(n, *pptype);
}

// ---- argument checks ----

// Argument kinds: decimal, character, date-like, time-like; 0 no check.
enum { A_DEC = 'd', A_CHR = 'c', A_DATE = 't', A_TIME = 'h' };

// One row gives the kind of each of up to three arguments; a 0 leaves that position unchecked.
struct FnArgs {
    int id;
    char a1, a2, a3;
};

static const FnArgs fn_args[] = {
    {FN_ABS, A_DEC, 0, 0},        {FN_ACOS, A_DEC, 0, 0},       {FN_ASIN, A_DEC, 0, 0},
    {FN_ATAN, A_DEC, 0, 0},       {FN_COS, A_DEC, 0, 0},        {FN_DEGREES, A_DEC, 0, 0},
    {FN_EXP, A_DEC, 0, 0},        {FN_LOG, A_DEC, 0, 0},        {FN_RADIANS, A_DEC, 0, 0},
    {FN_SIN, A_DEC, 0, 0},        {FN_SQRT, A_DEC, 0, 0},       {FN_TAN, A_DEC, 0, 0},
    {FN_CEILING, A_DEC, 0, 0},    {FN_FLOOR, A_DEC, 0, 0},      {FN_SIGN, A_DEC, 0, 0},
    {FN_SPACE, A_DEC, 0, 0},      {FN_MOD, A_DEC, A_DEC, 0},    {FN_POWER, A_DEC, A_DEC, 0},
    {FN_ASCII, A_CHR, 0, 0},      {FN_LENGTH, A_CHR, 0, 0},     {FN_LCASE, A_CHR, 0, 0},
    {FN_RTRIM, A_CHR, 0, 0},      {FN_SOUNDEX, A_CHR, 0, 0},    {FN_UCASE, A_CHR, 0, 0},
    {FN_CONCAT, A_CHR, A_CHR, 0}, {FN_LEFT, A_CHR, A_DEC, 0},   {FN_RIGHT, A_CHR, A_DEC, 0},
    {FN_SUBSTRING, A_CHR, A_DEC, A_DEC},
    {FN_DAYNAME, A_DATE, 0, 0},   {FN_MONTHNAME, A_DATE, 0, 0}, {FN_DAYOFMONTH, A_DATE, 0, 0},
    {FN_MONTH, A_DATE, 0, 0},     {FN_WEEK, A_DATE, 0, 0},      {FN_DAYOFWEEK, A_DATE, 0, 0},
    {FN_QUARTER, A_DATE, 0, 0},   {FN_DAYOFYEAR, A_DATE, 0, 0}, {FN_YEAR, A_DATE, 0, 0},
    {FN_HOUR, A_TIME, 0, 0},      {FN_MINUTE, A_TIME, 0, 0},    {FN_SECOND, A_TIME, 0, 0},
};

// Character values also suit the date-like and time-like kinds, so a date written as text passes
// this check, which looks at the type and not at the content.
static int suits(char kind, int t) {
    switch (kind) {
    case A_DEC: return t == ID_DECIMAL;
    case A_CHR: return t == ID_CHAR || t == ID_VARCHAR;
    case A_DATE: return t == ID_CHAR || t == ID_VARCHAR || t == ID_DATE || t == ID_TIMESTAMP;
    case A_TIME: return t == ID_CHAR || t == ID_VARCHAR || t == ID_TIME || t == ID_TIMESTAMP;
    default: return 1;
    }
}

// Returns 1 for a mismatch and 0 for acceptable types. FN_LEFT with a VARCHAR and a DECIMAL gives
// 0; with a DECIMAL first it gives 1.
int CheckParameterDataTypes(int iFuncId, int t1, int t2, int t3) {
    const FnArgs* rule = nullptr;
    for (const FnArgs& r : fn_args)
        if (r.id == iFuncId) rule = &r;
    // A decimal first argument needs a rule that asks for one, so a function without a rule
    // refuses it. FN_CONVERT is exempt because AnalyzeODBCConversion judges its input.
    if (iFuncId != FN_CONVERT && t1 == ID_DECIMAL && (!rule || rule->a1 != A_DEC)) return 1;
    // An unknown function passes at this point with other argument types; Make__ODBCFUNC_node
    // catches it later, when find_result has no row for it.
    if (!rule) return 0;
    return suits(rule->a1, t1) && suits(rule->a2, t2) && suits(rule->a3, t3) ? 0 : 1;
}

// ---- ODBC functions with arguments ----

enum ResultKind { R_DEC, R_DEC_ARG1, R_LEN, R_LEN_ARG1, R_SPACE, R_LEN_SUM, R_LEN_PREC2, R_LEN_PREC3 };

// In these rows nchild is one more than the number of arguments: 2 for FN_ABS, 3 for FN_MOD, 4 for
// FN_SUBSTRING. What precision means depends on kind: for R_LEN it is a text length, and kinds
// that take their size from an argument leave it 0.
struct FnResult {
    int id;
    int nchild;
    TType type;
    ResultKind kind;
    int precision, scale;  // decimal results, or the fixed length
    int notnull;
};

static const FnResult fn_results[] = {
    {FN_ABS, 2, IT_ARITH, R_DEC_ARG1, 0, 0, 1},     {FN_ACOS, 2, IT_ARITH, R_DEC, 14, 4, 1},
    {FN_ASIN, 2, IT_ARITH, R_DEC, 14, 4, 1},        {FN_ATAN, 2, IT_ARITH, R_DEC, 14, 4, 1},
    {FN_COS, 2, IT_ARITH, R_DEC, 14, 4, 1},         {FN_DEGREES, 2, IT_ARITH, R_DEC, 14, 4, 1},
    {FN_EXP, 2, IT_ARITH, R_DEC, 14, 4, 1},         {FN_LOG, 2, IT_ARITH, R_DEC, 14, 4, 1},
    {FN_RADIANS, 2, IT_ARITH, R_DEC, 14, 4, 1},     {FN_SIN, 2, IT_ARITH, R_DEC, 14, 4, 1},
    {FN_SQRT, 2, IT_ARITH, R_DEC, 14, 4, 1},        {FN_TAN, 2, IT_ARITH, R_DEC, 14, 4, 1},
    {FN_CEILING, 2, IT_INTEGER, R_DEC, 10, 0, 1},   {FN_FLOOR, 2, IT_INTEGER, R_DEC, 10, 0, 1},
    {FN_SIGN, 2, IT_INTEGER, R_DEC, 2, 0, 1},       {FN_RAND, 2, IT_INTEGER, R_DEC, 10, 0, 1},
    {FN_ASCII, 2, IT_INTEGER, R_DEC, 10, 0, 0},     {FN_LENGTH, 2, IT_INTEGER, R_DEC, 10, 0, 0},
    {FN_LCASE, 2, IT_LSTRING, R_LEN_ARG1, 0, 0, 0}, {FN_RTRIM, 2, IT_LSTRING, R_LEN_ARG1, 0, 0, 0},
    {FN_SOUNDEX, 2, IT_LSTRING, R_LEN_ARG1, 0, 0, 0}, {FN_UCASE, 2, IT_LSTRING, R_LEN_ARG1, 0, 0, 0},
    {FN_SPACE, 2, IT_LSTRING, R_SPACE, 0, 0, 0},    {FN_DAYNAME, 2, IT_LSTRING, R_LEN, 9, 0, 0},
    {FN_MONTHNAME, 2, IT_LSTRING, R_LEN, 9, 0, 0},  {FN_DAYOFMONTH, 2, IT_INTEGER, R_DEC, 2, 0, 0},
    {FN_MONTH, 2, IT_INTEGER, R_DEC, 2, 0, 0},      {FN_WEEK, 2, IT_INTEGER, R_DEC, 2, 0, 0},
    {FN_DAYOFWEEK, 2, IT_INTEGER, R_DEC, 1, 0, 0},  {FN_QUARTER, 2, IT_INTEGER, R_DEC, 1, 0, 0},
    {FN_DAYOFYEAR, 2, IT_INTEGER, R_DEC, 3, 0, 0},  {FN_YEAR, 2, IT_INTEGER, R_DEC, 4, 0, 0},
    {FN_HOUR, 2, IT_INTEGER, R_DEC, 2, 0, 0},       {FN_MINUTE, 2, IT_INTEGER, R_DEC, 2, 0, 0},
    {FN_SECOND, 2, IT_INTEGER, R_DEC, 2, 0, 0},     {FN_CONCAT, 3, IT_LSTRING, R_LEN_SUM, 0, 0, 0},
    {FN_LEFT, 3, IT_LSTRING, R_LEN_PREC2, 0, 0, 0}, {FN_RIGHT, 3, IT_LSTRING, R_LEN_PREC2, 0, 0, 0},
    {FN_MOD, 3, IT_ARITH, R_DEC, 10, 0, 1},         {FN_POWER, 3, IT_ARITH, R_DEC_ARG1, 0, 0, 1},
    {FN_SUBSTRING, 4, IT_LSTRING, R_LEN_PREC3, 0, 0, 0},
};

// Serves the text kinds only, as apply_result has returned before this for decimals. R_LEN_SUM
// adds the lengths, so 10 and 5 give 15. The precision kinds read the argument's descriptor, not
// its node, and the default branch stands for R_LEN_PREC3.
static int result_length(const FnResult* r, const TValueType* t1, const TValueType* t2, const TValueType* t3) {
    switch (r->kind) {
    case R_LEN: return r->precision;
    case R_LEN_ARG1: return t1->type_desc.char_type.length;
    case R_SPACE: return t1->type_desc.num_type.precision;
    case R_LEN_SUM: return t1->type_desc.char_type.length + t2->type_desc.char_type.length;
    case R_LEN_PREC2: return t2->type_desc.num_type.precision;
    default: return t3->type_desc.num_type.precision;
    }
}

static void apply_result(__ODBCFUNC_node* n, const FnResult* r, TValueType* out, const TValueType* t1,
                         const TValueType* t2, const TValueType* t3) {
    n->ResultType = r->type;
    // Nullable is written only for rows marked notnull; otherwise the value already in the
    // caller's descriptor stands.
    if (r->notnull) out->Nullable = NOTNULL;
    if (r->kind == R_DEC) return set_decimal(out, r->precision, r->scale);
    if (r->kind == R_DEC_ARG1)
        return set_decimal(out, t1->type_desc.num_type.precision, t1->type_desc.num_type.scale);
    int len = result_length(r, t1, t2, t3);
    set_varchar(out, len);
    n->Result.AsCharPtr = text_buffer(len);
    // Counts the terminating zero: a length of 15 gives 16, the size of the buffer. A length of 0
    // or less has no buffer and gives 0.
    n->iLenChar = len > 0 ? len + 1 : 0;
    // The spaces are filled in now; the zeroed last byte is left alone and ends the text.
    if (r->kind == R_SPACE && n->Result.AsCharPtr) memset(n->Result.AsCharPtr, ' ', (size_t)len);
}

// The input code and size of a CONVERT argument; 0 for a type CONVERT does not take.
static int convert_input(const TValueType* in, int* size) {
    switch (in->TypeId) {
    case ID_DECIMAL: *size = in->type_desc.num_type.precision; return CONVERT_IN_DECIMAL;
    case ID_CHAR: *size = in->type_desc.char_type.length; return CONVERT_IN_CHAR;
    case ID_VARCHAR: *size = in->type_desc.char_type.length; return CONVERT_IN_VARCHAR;
    // For the date and time types the size is fixed here and becomes the text length when the
    // target is CHAR or VARCHAR.
    case ID_DATE: *size = 10; return CONVERT_IN_DATE;
    case ID_TIME: *size = 8; return CONVERT_IN_TIME;
    case ID_TIMESTAMP: *size = 19; return CONVERT_IN_TIMESTAMP;
    default: return 0;
    }
}

static TType convert_character(TValueType* t, TSingleValue* result, int type_id, int len, TType node_type) {
    set_varchar(t, len);
    // Must follow set_varchar, which has just set ID_VARCHAR; the other way round a CHAR target
    // would be lost.
    t->TypeId = (TValueTypeId)type_id;
    result->AsCharPtr = text_buffer(len);
    return node_type;
}

TType AnalyzeODBCConversion(TValueType** pptype, TSingleValue* pResult, int Conversion, int* pInputType,
                            const TValueType* input) {
    int size = 0;
    int code = input ? convert_input(input, &size) : 0;
    // Refuses an input type without a code, a decimal turned into a date or timestamp, and a date
    // turned into anything but text, a date or a timestamp. On refusal neither the descriptor nor
    // *pInputType is written; the caller gets IT_UNKNOWN and has to refuse its node.
    int refused = !code ||
                  ((Conversion == SQL_DATE_CODE || Conversion == SQL_TIMESTAMP_CODE) && code == CONVERT_IN_DECIMAL) ||
                  (Conversion != SQL_CHAR_CODE && Conversion != SQL_VARCHAR_CODE && Conversion != SQL_DATE_CODE &&
                   Conversion != SQL_TIMESTAMP_CODE && code == CONVERT_IN_DATE);
    if (refused || !pptype || !*pptype) {
        errorc = MSG_TYPE_MISMATCH;
        return IT_UNKNOWN;
    }
    *pInputType = code;
    TValueType* t = *pptype;
    if (Conversion == SQL_CHAR_CODE) return convert_character(t, pResult, ID_CHAR, size, IT_LSTRING);
    if (Conversion == SQL_VARCHAR_CODE) return convert_character(t, pResult, ID_VARCHAR, size, IT_LSTRING);
    if (Conversion == SQL_DATE_CODE) {
        // A date, as CURDATE and {d ...} give one: a day number that compares, sorts and prints as
        // every date does (the conversion's text is read back into it when the node runs).
        t->TypeId = ID_DATE;
        // The slot holds the integer null until the node runs.
        pResult->AsInt = SqlNull_Int_Value;
        return IT_DATE;
    }
    // A timestamp is delivered as text, so its descriptor says VARCHAR and the node yields
    // IT_LSTRING.
    if (Conversion == SQL_TIMESTAMP_CODE) return convert_character(t, pResult, ID_VARCHAR, 19, IT_LSTRING);
    // The remaining targets share one decimal description derived from the input size: a CHAR of
    // length 10 gives precision 11 and scale 7. Only SQL_INTEGER_CODE makes the node yield
    // IT_INTEGER.
    set_decimal(t, size + 1, 7);
    return Conversion == SQL_INTEGER_CODE ? IT_INTEGER : IT_ARITH;
}

// Both the function and the child count must match, so a known function called with the wrong
// number of arguments also gives null.
static const FnResult* find_result(int id, int nchild) {
    for (const FnResult& r : fn_results)
        if (r.id == id && r.nchild == nchild) return &r;
    return nullptr;
}

// Stands in for an absent argument descriptor. Being static it is all zero, so lengths read from
// it are 0 and no buffer is made. It is shared by all calls and must stay unwritten.
static TValueType no_type;
// An absent argument becomes ID_UNKNOWN, which suits only an unchecked position; FN_MOD without
// its second argument is therefore refused.
static int type_id(const TValueType* t) { return t ? t->TypeId : ID_UNKNOWN; }

TNodePtr Make__ODBCFUNC_node(TNodePtr Child1, TValueType* type1, TNodePtr Child2, TValueType* type2, TNodePtr Child3,
                             TValueType* type3, int iNumChild, TValueType** pptype, int iInputType, int iFuncId,
                             int iConvert, int iIndex) {
    __ODBCFUNC_node* n = (__ODBCFUNC_node*)new_expr(sizeof *n, __ODBCFUNC);
    if (!n) {
        KillNode(Child1);
        KillNode(Child2);
        KillNode(Child3);
        return nullptr;
    }
    // The children are linked before the first check, since every refusal below passes on the node
    // with whatever it holds.
    n->Child1 = Child1;
    n->Child2 = Child2;
    n->Child3 = Child3;
    n->type1 = type_of(Child1);
    n->type2 = type_of(Child2);
    n->type3 = type_of(Child3);
    n->iNumChild = iNumChild;
    n->iInputType = iInputType;
    n->iFuncId = iFuncId;
    n->iConvert = iConvert;
    n->iIndex = iIndex;
    // A provisional type for the refusals below; a successful path replaces it.
    n->ResultType = IT_INTEGER;
    n->iHaveError = CheckParameterDataTypes(iFuncId, type_id(type1), type_id(type2), type_id(type3));
    if (n->iHaveError) return TypeMismatch(n);
    if (!pptype || !*pptype) return SyntaxError(n);
    // CONVERT has no row in fn_results, so with another child count it falls through to the lookup
    // and ends as a syntax error. Here the iInputType given by the caller is replaced by the code
    // found for type1.
    if (iNumChild == 3 && iFuncId == FN_CONVERT) {
        TType t = AnalyzeODBCConversion(pptype, &n->Result, iConvert, &n->iInputType, type1);
        if (t == IT_UNKNOWN) return TypeMismatch(n);
        n->ResultType = t;
        return n;
    }
    const FnResult* r = find_result(iFuncId, iNumChild);
    if (!r) return SyntaxError(n);
    // For FN_CONCAT over lengths 10 and 5 this describes a VARCHAR of 15, allocates 16 bytes and
    // sets iLenChar to 16.
    apply_result(n, r, *pptype, type1 ? type1 : &no_type, type2 ? type2 : &no_type, type3 ? type3 : &no_type);
    return n;
}
