// Executable nodes: construction, typing and ordering rules, printing and destruction of every kind
// (the sanitizer build runs these under the leak checker).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fakes/sql_cp_fake.h"
#include "sql/support/caller.h"
#include "sql/exec/nodes.h"
#include "sql/sql_fixture.h"
#include "sqldump.h"

namespace {

// Fixture for building node trees by hand, without a parser or a catalog. The helpers make leaf
// operands; ownership then follows the trees, so a leaf handed to a constructor is released by
// killing the node above it and must not be killed again by the test.
class Nodes : public SqlTest {
protected:
    void SetUp() override {
        SqlTest::SetUp();
        // The printers have to be in place before print() walks a tree. The margin is a global
        // that carries over between prints, and the exact-text expectations below assume output
        // starting at column zero.
        InstallNodePrinters();
        left_margin = 0;
    }

public:
    // These helpers are public because the case tables below call them through a plain Nodes
    // pointer; C++ refuses protected access through a base pointer, even inside a derived test.
    // The index doubles as a label by which a child can be recognised after reordering.
    TNodePtr var(TType t, int index = 1) { return Make__VARIABLE_node(index, 0, t); }
    // The second argument goes with the union member that was filled: 2 here for AsMulti, 1 in
    // number_constant for AsDouble. The length comes from strlen, so the text cannot hold a zero
    // byte.
    TNodePtr text_constant(const char* s) { return Make__CONSTANT_node(TSingleValue{.AsMulti = NewMultiType(s, (int)strlen(s))}, 2); }
    TNodePtr number_constant(double d) {
        TSingleValue v;
        v.AsDouble = d;
        return Make__CONSTANT_node(v, 1);
    }
    // What printing a tree from depth 1 writes.
    std::string print(TNodePtr root) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        NodePrintStream = f;
        print1c(root);
        // The memory stream guarantees buf and len only after a flush or close, so the string is
        // built after fclose. The buffer then belongs to the caller, hence the free.
        fclose(f);
        // Cleared so that nothing printed later can reach the closed stream.
        NodePrintStream = nullptr;
        std::string s(buf, len);
        free(buf);
        return s;
    }
};

// Both accessors read through the generic header and dereference at once, so a result that may be
// null has to be checked with ASSERT_NE first.
TType T(TNodePtr n) { return ((GenericTNode*)n)->ResultType; }
TType Op(TNodePtr n) { return ((GenericTNode*)n)->OperationType; }

TEST_F(Nodes, OperandReconciliation) {
    // The last two fields are the operands' own types after the call, since chk_type may rewrite
    // them. An ANYSTRING operand takes the other side's string kind, or LSTRING when the other
    // side is a date, even though that pair ends as IT_UNKNOWN. MULTITYPE and INTEGER operands
    // keep their type while the common type comes from the other side: INTEGER with ARITH gives
    // ARITH and leaves the INTEGER node alone.
    struct Case {
        TType a, b, expect, a_after, b_after;
    } cases[] = {
        {IT_LSTRING, IT_LSTRING, IT_LSTRING, IT_LSTRING, IT_LSTRING},
        {IT_ANYSTRING, IT_RSTRING, IT_RSTRING, IT_RSTRING, IT_RSTRING},
        {IT_LSTRING, IT_ANYSTRING, IT_LSTRING, IT_LSTRING, IT_LSTRING},
        {IT_MULTITYPE, IT_DATE, IT_DATE, IT_MULTITYPE, IT_DATE},
        {IT_ARITH, IT_MULTITYPE, IT_ARITH, IT_ARITH, IT_MULTITYPE},
        {IT_INTEGER, IT_ARITH, IT_ARITH, IT_INTEGER, IT_ARITH},
        {IT_LSTRING, IT_RSTRING, IT_UNKNOWN, IT_LSTRING, IT_RSTRING},
        {IT_DATE, IT_ARITH, IT_UNKNOWN, IT_DATE, IT_ARITH},
        {IT_ANYSTRING, IT_DATE, IT_UNKNOWN, IT_LSTRING, IT_DATE},
        {IT_INTEGER, IT_INTEGER, IT_INTEGER, IT_INTEGER, IT_INTEGER},
    };
    for (const Case& c : cases) {
        TNodePtr a = var(c.a), b = var(c.b);
        EXPECT_EQ(chk_type(a, b), c.expect) << c.a << "," << c.b;
        EXPECT_EQ(T(a), c.a_after);
        EXPECT_EQ(T(b), c.b_after);
        // chk_type only compares and retypes; it takes no ownership, so both operands are still
        // the test's to release.
        KillNode(a);
        KillNode(b);
    }
    // A missing second operand is the unary case: there is nothing to reconcile and the operand's
    // own type is the answer.
    TNodePtr a = var(IT_DATE);
    EXPECT_EQ(chk_type(a, nullptr), IT_DATE);
    KillNode(a);
}

TEST_F(Nodes, TypingOfExpressionNodes) {
    // One row is one constructor call. The lambdas capture nothing, so that they convert to a
    // plain function pointer, which is why the fixture is passed in as an argument. Operation type
    // and result type differ on purpose: a comparison of dates works on IT_DATE but yields
    // IT_BINARY, and days between two dates works on IT_DATE but yields IT_ARITH. For one-operand
    // nodes b is IT_NULL and ignored.
    struct Case {
        const char* what;
        TNodePtr (*make)(Nodes*, TType, TType);
        TType a, b;
        TType op, result;  // op IT_NULL: refused with message 11
    } cases[] = {
        {"compare literal with column", [](Nodes* t, TType a, TType b) { return Make__COMPARE_node(t->var(a), t->var(b), CT_EQUAL); }, IT_MULTITYPE, IT_DATE, IT_DATE, IT_BINARY},
        {"compare two literals", [](Nodes* t, TType a, TType b) { return Make__COMPARE_node(t->var(a), t->var(b), CT_LESS); }, IT_MULTITYPE, IT_MULTITYPE, IT_LSTRING, IT_BINARY},
        {"compare L with R", [](Nodes* t, TType a, TType b) { return Make__COMPARE_node(t->var(a), t->var(b), CT_LESS); }, IT_LSTRING, IT_RSTRING, IT_NULL, IT_NULL},
        {"like", [](Nodes* t, TType a, TType) { return Make__LIKE_node(t->var(a), strdup("A%"), 0); }, IT_MULTITYPE, IT_NULL, IT_LSTRING, IT_BINARY},
        {"like on a number", [](Nodes* t, TType a, TType) { return Make__LIKE_node(t->var(a), strdup("A%"), 0); }, IT_ARITH, IT_NULL, IT_NULL, IT_NULL},
        {"not", [](Nodes* t, TType a, TType) { return Make__NOT_node(t->var(a)); }, IT_BINARY, IT_NULL, IT_BINARY, IT_BINARY},
        {"not of a number", [](Nodes* t, TType a, TType) { return Make__NOT_node(t->var(a)); }, IT_ARITH, IT_NULL, IT_NULL, IT_NULL},
        {"is null", [](Nodes* t, TType a, TType) { return Make__NULL_node(t->var(a)); }, IT_LSTRING, IT_NULL, IT_LSTRING, IT_BINARY},
        {"add", [](Nodes* t, TType a, TType b) { return Make__ADD_node(t->var(a), t->var(b)); }, IT_MULTITYPE, IT_ARITH, IT_ARITH, IT_ARITH},
        {"length(x) + 1", [](Nodes* t, TType a, TType b) { return Make__ADD_node(t->var(a), t->var(b)); }, IT_INTEGER, IT_MULTITYPE, IT_NULL, IT_NULL},
        {"subtract strings", [](Nodes* t, TType a, TType b) { return Make__SUB_node(t->var(a), t->var(b)); }, IT_LSTRING, IT_LSTRING, IT_NULL, IT_NULL},
        {"divide unknown", [](Nodes* t, TType a, TType b) { return Make__DIV_node(t->var(a), t->var(b)); }, IT_DATE, IT_ARITH, IT_NULL, IT_NULL},
        {"negate", [](Nodes* t, TType a, TType) { return Make__NEG_node(t->var(a)); }, IT_MULTITYPE, IT_NULL, IT_ARITH, IT_ARITH},
        {"sum", [](Nodes* t, TType a, TType) { return Make__SUM_node(0, t->var(a), nullptr); }, IT_MULTITYPE, IT_NULL, IT_ARITH, IT_ARITH},
        {"avg of text", [](Nodes* t, TType a, TType) { return Make__AVG_node(0, t->var(a), nullptr); }, IT_LSTRING, IT_NULL, IT_NULL, IT_NULL},
        {"count", [](Nodes* t, TType a, TType) { return Make__COUNT_node(0, t->var(a), nullptr); }, IT_MULTITYPE, IT_NULL, IT_LSTRING, IT_ARITH},
        {"max", [](Nodes* t, TType a, TType) { return Make__MAX_node(0, t->var(a), nullptr); }, IT_MULTITYPE, IT_NULL, IT_RSTRING, IT_RSTRING},
        {"min of long binary", [](Nodes* t, TType a, TType) { return Make__MIN_node(0, t->var(a), nullptr); }, IT_LONGVARBINARY, IT_NULL, IT_NULL, IT_NULL},
        {"add days", [](Nodes* t, TType a, TType b) { return Make__ADD_DAYS_node(t->var(a), t->var(b)); }, IT_DATE, IT_ARITH, IT_DATE, IT_DATE},
        {"days between", [](Nodes* t, TType a, TType b) { return Make__DAYS_BETWEEN_node(t->var(a), t->var(b)); }, IT_DATE, IT_DATE, IT_DATE, IT_ARITH},
        {"concat", [](Nodes* t, TType a, TType b) { return Make__CONCAT_node(t->var(a), t->var(b)); }, IT_ARITH, IT_DATE, IT_LSTRING, IT_LSTRING},
    };
    for (const Case& c : cases) {
        // The message is a global that outlives the call, so a refusal in one row would otherwise
        // show up as an error in the next.
        errorc = 0;
        TNodePtr n = c.make(this, c.a, c.b);
        // A refused row has nothing for the test to kill. Its operands were made inside the lambda
        // and no pointer to them is kept, so the refusing constructor has to release them itself
        // or the leak checker reports them.
        if (c.op == IT_NULL) {
            EXPECT_EQ(n, nullptr) << c.what;
            // The refusal's message stands even where cleaning the result reports its own.
            EXPECT_EQ(errorc, MSG_TYPE_MISMATCH) << c.what;
            continue;
        }
        ASSERT_NE(n, nullptr) << c.what;
        EXPECT_EQ(Op(n), c.op) << c.what;
        EXPECT_EQ(T(n), c.result) << c.what;
        EXPECT_EQ(errorc, 0) << c.what;
        KillNode(n);
    }
}

TEST_F(Nodes, AndOrOrderingAndCost) {
    // Each pair is overhead, then probability. AND sorts by overhead divided by probability,
    // ascending: 1000/1 = 1000, 2/10 = 0.2 and 25/5 = 5, so the children come out as 1, 2, 0.
    TPenaltyInfo p[3] = {{1000, 1}, {2, 10}, {25, 5}};
    // The child array goes to the node and is released with it, so it must come from malloc. The
    // penalty array stays with the caller and can live on the stack.
    TNodePtr* child = (TNodePtr*)malloc(3 * sizeof(TNodePtr));
    for (int i = 0; i < 3; i++) child[i] = var(IT_BINARY, i);
    TPenaltyInfo cost;
    __AND_node* a = (__AND_node*)Make__AND_node(3, child, p, &cost, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(((__VARIABLE_node*)a->Child[0])->index, 1);
    EXPECT_EQ(((__VARIABLE_node*)a->Child[1])->index, 2);
    EXPECT_EQ(((__VARIABLE_node*)a->Child[2])->index, 0);
    // In the sorted order each child counts half as much as the one before it, in integer
    // arithmetic: 2 + 12 + 250 = 264. The probability is the product 10 * 5 * 1 = 50.
    EXPECT_EQ(cost.OverheadPenalty, 2 + 25 / 2 + 1000 / 4);
    EXPECT_EQ(cost.Probability, 50);
    EXPECT_EQ(T(a), IT_BINARY);
    KillNode(a);

    // Weights 0.2 and 0.9 compare equal: the given order stays.
    TPenaltyInfo q[2] = {{9, 10}, {2, 10}};
    child = (TNodePtr*)malloc(2 * sizeof(TNodePtr));
    for (int i = 0; i < 2; i++) child[i] = var(IT_BINARY, i);
    a = (__AND_node*)Make__AND_node(2, child, q, nullptr, 1);
    // A strict comparison would have put child 1 first, because 2/10 is below 9/10.
    EXPECT_EQ(((__VARIABLE_node*)a->Child[0])->index, 0);
    KillNode(a);

    // Nine children: the cost counts the first eight, halving each time.
    TPenaltyInfo r[9];
    child = (TNodePtr*)malloc(9 * sizeof(TNodePtr));
    for (int i = 0; i < 9; i++) {
        r[i] = {16, 1};
        child[i] = var(IT_BINARY, i);
    }
    a = (__AND_node*)Make__AND_node(9, child, r, &cost, 0);
    // 16 + 8 + 4 + 2 + 1 = 31 is reached at the fifth child; integer halving turns the terms after
    // it into zero.
    EXPECT_EQ(cost.OverheadPenalty, 31);
    KillNode(a);

    // OR orders by probability times overhead, ascending, and has probability 1.
    TPenaltyInfo o[2] = {{10, 5}, {1, 2}};
    child = (TNodePtr*)malloc(2 * sizeof(TNodePtr));
    for (int i = 0; i < 2; i++) child[i] = var(IT_BINARY, i);
    __OR_node* x = (__OR_node*)Make__OR_node(2, child, o, &cost);
    EXPECT_EQ(((__VARIABLE_node*)x->Child[0])->index, 1);
    EXPECT_EQ(cost.OverheadPenalty, 1 + 10 / 2);
    EXPECT_EQ(cost.Probability, 1);
    KillNode(x);
    // Zero overhead over zero probability gives NaN, the one floating-point value that differs
    // from itself, which is what the inequality below detects.
    TPenaltyInfo zero = {0, 0};
    EXPECT_TRUE(PenaltyWeight(KIND_AND, &zero) != PenaltyWeight(KIND_AND, &zero));  // 0/0, compared as equal
}

TEST_F(Nodes, OdbcFunctions) {
    TValueType dec = {ID_DECIMAL, NULLABLE, {}};
    dec.type_desc.num_type.precision = 5;
    TValueType chr = {ID_VARCHAR, NULLABLE, {}};
    chr.type_desc.char_type.length = 7;
    TValueType none = {ID_UNKNOWN, NULLABLE, {}};
    // Each successful construction describes its result here through pres, overwriting the
    // previous description, so the checks have to come before the next call.
    TValueType result = {};
    TValueType* pres = &result;

    // In these calls the child count is one more than the number of SQL arguments: 2 for SPACE(n),
    // 3 for CONCAT(a, b). A constant argument lets the constructor compute the text at once:
    // SPACE(5) holds its five blanks before anything runs, and iLenChar is 6 because it includes
    // the terminating zero.
    __ODBCFUNC_node* n = (__ODBCFUNC_node*)Make__ODBCFUNC_node(number_constant(5), &dec, nullptr, &none, nullptr, &none,
                                                                2, &pres, ODBC_ARG_CONSTANT, FN_SPACE, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->Result.AsCharPtr, "     ");
    EXPECT_EQ(n->iLenChar, 6);
    EXPECT_EQ(result.TypeId, ID_VARCHAR);
    EXPECT_EQ(result.type_desc.char_type.length, 5);
    KillNode(n);

    n = (__ODBCFUNC_node*)Make__ODBCFUNC_node(var(IT_LSTRING), &chr, var(IT_LSTRING), &chr, nullptr, &none, 3, &pres,
                                             ODBC_ARG_EXPRESSION, FN_CONCAT, 0, 0);
    ASSERT_NE(n, nullptr);
    // The result can be as long as both arguments together, 7 + 7 = 14, and the buffer needs one
    // byte more for the terminator.
    EXPECT_EQ(result.type_desc.char_type.length, 14);
    EXPECT_EQ(n->iLenChar, 15);
    KillNode(n);

    n = (__ODBCFUNC_node*)Make__ODBCFUNC_node(var(IT_ARITH), &dec, nullptr, &none, nullptr, &none, 2, &pres,
                                             ODBC_ARG_EXPRESSION, FN_ABS, 0, 0);
    EXPECT_EQ(result.TypeId, ID_DECIMAL);
    EXPECT_EQ(result.Nullable, NOTNULL);
    EXPECT_EQ(T(n), IT_ARITH);
    KillNode(n);

    // Each row names a function, its child count, a CONVERT target code and the described type of
    // the first argument. A message of 0 marks a row that is accepted, as DAYNAME of a character
    // argument is. LEFT with a count of 2 lacks its second argument.
    struct Refusal {
        int id, nchild, convert;
        TValueType* t1;
        int message;
    } refused[] = {
        {FN_CONVERT, 3, SQL_DATE_CODE, &dec, 11}, {FN_CURDATE, 2, 0, &chr, 26}, {FN_CURDATE, 2, 0, &dec, 11},
        {FN_UCASE, 2, 0, &dec, 11},               {FN_LEFT, 2, 0, &chr, 11},    {FN_DAYNAME, 2, 0, &chr, 0},
    };
    for (const Refusal& r : refused) {
        errorc = 0;
        // The operand node is an LSTRING in each row, so it is the description in t1 that decides:
        // CURDATE answers 26 for the character description and 11 for the decimal one.
        TNodePtr k = Make__ODBCFUNC_node(var(IT_LSTRING), r.t1, nullptr, &none, nullptr, &none, r.nchild, &pres,
                                         ODBC_ARG_EXPRESSION, r.id, r.convert, 0);
        EXPECT_EQ(errorc, r.message) << r.id;
        // The node is null exactly when a message was set; neither may occur without the other.
        EXPECT_EQ(k == nullptr, r.message != 0) << r.id;
        // For the refused rows k is null, so KillNode has to accept a null node.
        KillNode(k);
    }

    TValueType date = {ID_DATE, NULLABLE, {}};
    errorc = 0;
    n = (__ODBCFUNC_node*)Make__ODBCFUNC_node(var(IT_DATE), &date, nullptr, &none, nullptr, &none, 3, &pres,
                                             ODBC_ARG_EXPRESSION, FN_CONVERT, SQL_CHAR_CODE, 0);
    ASSERT_NE(n, nullptr) << errorc;
    EXPECT_EQ(T(n), IT_LSTRING);
    EXPECT_EQ(n->iInputType, 4);
    // The described length counts characters of the converted date only, unlike iLenChar, which
    // also counts the terminator.
    EXPECT_EQ(result.type_desc.char_type.length, 10);
    KillNode(n);

    // Without a first child the other children are the caller's.
    TNodePtr second = var(IT_ARITH);
    n = (__ODBCFUNC_node*)Make__ODBCFUNC_node(nullptr, &none, second, &dec, nullptr, &none, 2, &pres,
                                             ODBC_ARG_NONE, FN_RAND, 0, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(T(n), IT_INTEGER);
    KillNode(n);
    // Not a double release: killing the node above left this operand alone because its first child
    // was null.
    KillNode(second);
}

TEST_F(Nodes, OdbcFunctionsWithoutArguments) {
    TValueType result = {};
    TValueType* pres = &result;
    struct Case {
        int id;
        TType type;
        int type_id;
    } cases[] = {{FN_CURDATE, IT_DATE, ID_DATE}, {FN_CURTIME, IT_LSTRING, ID_VARCHAR}, {FN_NOW, IT_LSTRING, ID_VARCHAR},
                 {FN_PI, IT_ARITH, ID_DECIMAL},  {FN_RAND, IT_ARITH, ID_DECIMAL}};
    for (const Case& c : cases) {
        TNodePtr n = Make__ODBC_NOPARAMS_node(&pres, c.id, 0);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(T(n), c.type);
        EXPECT_EQ(result.TypeId, c.type_id);
        EXPECT_EQ(result.Nullable, NOTNULL);
        KillNode(n);
    }
    __ODBC_NOPARAMS_node* now = (__ODBC_NOPARAMS_node*)Make__ODBC_NOPARAMS_node(&pres, FN_NOW, 0);
    // The buffer is filled when the node is built, since nothing has run yet. Nineteen characters
    // fit a ten-character date, a separator and an eight-character time.
    EXPECT_EQ(strlen(now->Result.AsCharPtr), 19u);
    KillNode(now);
    errorc = 0;
    // ABS needs an argument, so the constructor for functions without any refuses it as a syntax
    // error and returns null.
    EXPECT_EQ(Make__ODBC_NOPARAMS_node(&pres, FN_ABS, 0), nullptr);
    EXPECT_EQ(errorc, MSG_SYNTAX);
    // With no place to describe the result, the message is set but a node still comes back, typed
    // IT_INTEGER. Here a non-null return does not mean success, and the node still has to be
    // killed.
    TValueType* none = nullptr;
    TNodePtr n = Make__ODBC_NOPARAMS_node(&none, FN_PI, 0);
    EXPECT_EQ(errorc, MSG_DATETIME_VALUE);
    EXPECT_EQ(T(n), IT_INTEGER);
    KillNode(n);
}

// A tree holding every kind of node, printed and destroyed.
TEST_F(Nodes, EveryKindBuiltPrintedAndDestroyed) {
    // BETWEEN: two comparisons over one column; the second one does not own it.
    TNodePtr x = var(IT_ARITH, 3);
    __COMPARE_node* low = (__COMPARE_node*)Make__COMPARE_node(x, number_constant(1), CT_GREATER_EQU);
    __COMPARE_node* high = (__COMPARE_node*)Make__COMPARE_node(x, number_constant(9), CT_LESS_EQU);
    // Without this flag, destroying the AND would release x once through each comparison.
    high->SharedOperand = 1;
    TNodePtr* between = (TNodePtr*)malloc(2 * sizeof(TNodePtr));
    between[0] = low;
    between[1] = high;
    TNodePtr and_node = Make__AND_node(2, between, nullptr, nullptr, 0);

    // The table and its element come from the heap and are not freed here: they pass to the
    // constant-tree node and go when the whole tree is killed.
    TTable* set = (TTable*)calloc(1, sizeof(TTable));
    Table_Init(set, TT_LIST);
    TSingleValue* e = (TSingleValue*)malloc(sizeof *e);
    e->AsMulti = NewMultiType("A", 1);
    Table_Insert(set, e, nullptr, nullptr);
    TNodePtr in = Make__IN_node(var(IT_LSTRING), Make__CONSTANT_TREE_node(set));
    TNodePtr like = Make__LIKE_node(text_constant("x"), strdup("A_%"), '\\');
    // The array only gathers the nodes so they can be checked one by one. The guard around like
    // lets a failed LIKE reach those checks instead of crashing while the array is being filled.
    TNodePtr exprs[] = {
        Make__NOT_node(Make__NULL_node(var(IT_DATE))),
        Make__ADD_node(var(IT_ARITH), Make__MUL_node(number_constant(2), Make__NEG_node(var(IT_ARITH)))),
        Make__SUB_node(var(IT_ARITH), Make__DIV_node(var(IT_ARITH), var(IT_INTEGER))),
        Make__ADD_DAYS_node(var(IT_DATE), number_constant(1)),
        Make__DAYS_BETWEEN_node(var(IT_DATE), var(IT_DATE)),
        Make__CONCAT_node(text_constant("a"), var(IT_LSTRING)),
        Make__CONSTANT_NULL_node(),
        Make__FUNCTION_node(0, 1, FI_SUM, IT_ARITH),
        Make__SCALAR_node(Make__SELECT_node(2, 0, 0, 0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0)),
        Make__EXISTS_node(Make__SELECT_node(3, 0, 0, 0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0)),
        Make__ANY_node(var(IT_LSTRING), var(IT_MULTITYPE), CT_EQUAL),
        Make__ALL_node(var(IT_ARITH), var(IT_ARITH), CT_NEQUAL),
        CopyConstantNode(like ? ((__LIKE_node*)like)->operand1 : nullptr),
        CopyVariableNode(x),
        in,
        like,
        and_node,
    };
    int nexprs = (int)(sizeof exprs / sizeof exprs[0]);
    for (int i = 0; i < nexprs; i++) ASSERT_NE(exprs[i], nullptr) << i;
    // The OR node releases its child array, and exprs is on the stack, so the node gets a heap
    // copy of the pointers. The nodes themselves are not duplicated.
    TNodePtr* or_children = (TNodePtr*)malloc(sizeof exprs);
    memcpy(or_children, exprs, sizeof exprs);
    TNodePtr where = Make__OR_node(nexprs, or_children, nullptr, nullptr);

    // A chain with one COLLECT per aggregate: each holds its aggregate, the rest of the chain and
    // a position that matches the aggregate's own number, 0 to 8. A null rest ends the chain, and
    // COUNT_ALL takes no operand.
    TNodePtr aggs = Make__COLLECT_node(Make__AVG_node(0, var(IT_ARITH), nullptr),
        Make__COLLECT_node(Make__COUNT_node(1, var(IT_LSTRING), nullptr),
        Make__COLLECT_node(Make__SUM_node(2, var(IT_ARITH), nullptr),
        Make__COLLECT_node(Make__MAX_node(3, var(IT_LSTRING), nullptr),
        Make__COLLECT_node(Make__MIN_node(4, var(IT_ARITH), nullptr),
        Make__COLLECT_node(Make__AVG_DISTINCT_node(5, var(IT_ARITH), nullptr),
        Make__COLLECT_node(Make__COUNT_DISTINCT_node(6, var(IT_ARITH), nullptr),
        Make__COLLECT_node(Make__SUM_DISTINCT_node(7, var(IT_ARITH), nullptr),
        Make__COLLECT_node(Make__COUNT_ALL_node(8, nullptr), nullptr, 8), 7), 6), 5), 4), 3), 2), 1), 0);

    // Only the first range is used; the zero lNest of the next one ends the list. The expression
    // and key arrays are allocated one entry longer than their contents so that a null pointer
    // ends them.
    TIndexData ranges[MAX_INDEX_RANGES] = {};
    ranges[0].lNest = 1;
    ranges[0].pExpr = (TNodePtr*)calloc(2, sizeof(TNodePtr));
    ranges[0].pExpr[0] = text_constant("K1");
    ranges[0].CompType = (TComparisonType*)calloc(1, sizeof(TComparisonType));
    TNodePtr* keys = (TNodePtr*)calloc(2, sizeof(TNodePtr));
    keys[0] = text_constant("ID");
    TProcessValueInfo* steps = (TProcessValueInfo*)calloc(2, sizeof(TProcessValueInfo));
    steps[0].ExtractIndex = -1;
    TNodePtr index_items = Make__INDEX_ITEMS_node(LT_OR, nullptr, nullptr, ranges);
    // The loops nest from the outside in: reading the next id, which carries the WHERE tree, then
    // reading the item, extracting its values, and at the core the kernel that feeds the
    // aggregates.
    TNodePtr loops = Make__READNEXTLOOP_node(nullptr, LT_AND, where,
        Make__READ_ITEM_node(nullptr, LT_AND, nullptr,
            Make__PROCESS_VALUE_node(Make__KERNEL_SIMPLE_node(aggs, LT_AND, 1), nullptr, LT_AND, nullptr, steps, 2, 1),
            keys));

    TTable* results = (TTable*)calloc(1, sizeof(TTable));
    Table_Init(results, TT_TREE);
    TType* rtypes = (TType*)malloc(2 * sizeof(TType));
    rtypes[0] = IT_LONGVARBINARY;
    rtypes[1] = IT_ARITH;
    TType wtypes[2] = {IT_LSTRING, IT_ARITH};
    __SELECT_node* sel = (__SELECT_node*)Make__SELECT_node(
        1, 0, 1, 2, wtypes, nullptr, 0, 0, 0, 0, 0, 0, 2, rtypes, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
        Make__COMPARE_node(var(IT_ARITH), number_constant(3), CT_GREATER), loops,
        Make__INSERT_node(), nullptr, 0, 0);
    ASSERT_NE(sel, nullptr);
    // The constructor rewrites the caller's own array: outside ODBC a long binary result becomes
    // an LSTRING. The node's own type is then that of the first result column.
    EXPECT_EQ(rtypes[0], IT_LSTRING);
    EXPECT_EQ(T(sel), IT_LSTRING);
    // Two cells, matching the two types in wtypes. The first is an LSTRING, so destroying the
    // SELECT has to release its text as well as the table; the second holds a number and owns
    // nothing.
    sel->WhereTable = (TValue*)calloc(2, sizeof(TValue));
    sel->WhereTable[0].AsCharPtr = strdup("cell");
    sel->ResultsTable = results;  // a sub-query releases its own results

    TAtomicReplace* pieces = (TAtomicReplace*)calloc(1, sizeof(TAtomicReplace));
    pieces[0].operand = text_constant("r");
    TValueType none = {}, dec = {ID_DECIMAL, NULLABLE, {}};
    TValueType result = {};
    TValueType* pres = &result;
    // Kinds that are not part of the SELECT tree. They are printed and killed one at a time below.
    TNodePtr others[] = {
        Make__INSERT_ANY_node(CT_EQUAL), Make__INSERT_ALL_node(CT_LESS), Make__WRITE_ITEM_node(),
        Make__UPDATE_node(nullptr, 0), Make__DELETE_node(nullptr, 1), Make__MODIFY_TABLE_node(nullptr),
        Make__REPLACE_node(1, pieces, text_constant("s"), 0, 0),
        Make__ODBC_NOPARAMS_node(&pres, FN_CURTIME, 0),
        Make__ODBCFUNC_node(var(IT_ARITH), &dec, nullptr, &none, nullptr, &none, 2, &pres, ODBC_ARG_EXPRESSION, FN_SQRT, 0, 0),
        Make__KERNEL_node(nullptr, LT_AND, nullptr),
        Make__INSERT_ST_node(nullptr, nullptr, 2, nullptr, 0, nullptr, 0, nullptr),
        index_items,
    };
    TNodePtr root = Make__SELECT_STATEMENT_node(nullptr, nullptr, 0,
        Make__UNION_node(Make__GLOBAL_SELECT_node(2, sel), nullptr, 0), nullptr, 0, 0, 0);
    std::string text = print(root);
    // rfind with position 0 can match only at the very start, so this tests a prefix. Each level
    // of depth indents by two blanks.
    EXPECT_EQ(text.rfind("( SELECT\n\r  ( UNION\n\r    ( GLOBAL_SELECT 2\n\r      ( SELECT 1 2 0 0 0 0 2 0\n\r", 0), 0u)
        << text;
    for (const char* part : {"( READ_NEXT -1 -1 \n\r", "( OR\n\r", "( NOT\n\r", "( AND\n\r", "( GEQ ARITHMETIC\n\r",
                             "( LIKE A_% ESCAPE \\\n\r", "( VAR 0 3 )\n\r", "( FUNCTION 2 1 0 )\n\r", "( COLLECT 1\n\r",
                             "( COUNT_ALL\n\r", "( PROCESS_VALUE\n\r", "( HAVING\n\r",
                             "( CONCATENATION OPERATOR\n\r", "( ADD DAYS\n\r", "( DAYS BETWEEN\n\r", "NULL\n\r",
                             "( EXIST\n\r", "( SCALAR\n\r", "( ANY EQU LSTRING\n\r", "2\n\r", "???\n\r", "Extract positions:\n\r"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    for (TNodePtr o : others) {
        ASSERT_NE(o, nullptr);
        // The text is discarded: the point is that the printer of each of these kinds runs through
        // without crashing.
        print(o);
        KillNode(o);
    }
    // This one call releases what was hung under the root, from the WHERE tree and the aggregates
    // to the result table and the WHERE cells.
    KillNode(root);
    // Extraction steps and type arrays belong to the descriptions that built them.
    free(steps);
    free(rtypes);
}

TEST_F(Nodes, SelectAndLoopNodes) {
    // The main query's results belong to the cursor.
    TTable results = {};
    Table_Init(&results, TT_LIST);
    __SELECT_node* main_sel = (__SELECT_node*)Make__SELECT_node(1, 1, 0, 0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr,
        0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
    // The second constructor argument is 1 here, which marks the main query; the sub-query in the
    // test above passes 0 and takes its table along. This table is on the stack, so the node must
    // neither empty nor free it.
    main_sel->ResultsTable = &results;
    KillNode(main_sel);
    EXPECT_NE(results.tbl.list, nullptr);
    Table_Kill(&results);

    // Long binary results stay as they are for ODBC.
    Caller = ODBC_CALLER;
    TType t = IT_LONGVARBINARY;
    TNodePtr s = Make__SELECT_node(1, 1, 0, 0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 1, &t, 0, 0, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
    // Put back before the checks, so that a failing expectation cannot leave the ODBC setting
    // behind.
    Caller = ISQL_TESK_CALLER;
    EXPECT_EQ(t, IT_LONGVARBINARY);
    KillNode(s);

    // Ranges: lNest 0 first means none; an open root is given back.
    TIndexData none[MAX_INDEX_RANGES] = {};
    KillNode(Make__INDEX_ITEMS_node(LT_AND, nullptr, nullptr, none));
    sql_fake::files["IDX,data"];
    CPSTR level = _CP_mkstr("data"), name = _CP_mkstr("IDX");
    int root = -1;
    _CP_open(&root, level, name);
    _CP_str_free(level);
    _CP_str_free(name);
    TIndexData one[MAX_INDEX_RANGES] = {};
    one[0].lNest = 1;
    __INDEX_ITEMS_node* ix = (__INDEX_ITEMS_node*)Make__INDEX_ITEMS_node(LT_AND, nullptr, nullptr, one);
    // The constructor sets the root of a used range to -1, meaning nothing is open yet, and leaves
    // the entry after the last range at zero. Killing the node can then tell an open root, such as
    // the one assigned below, from one never opened.
    EXPECT_EQ(ix->info[0].lRoot, -1);
    EXPECT_EQ(ix->info[1].lRoot, 0);
    ix->info[0].lRoot = root;
    EXPECT_EQ(sql_fake::open_handles, 1);
    KillNode(ix);
    EXPECT_EQ(sql_fake::open_handles, 0);

    // Steps: by source cell, then by extraction index; one walking step makes the node loop.
    TProcessValueInfo steps[3] = {};
    steps[0].SourceWhereTablePos = 2;
    steps[1].SourceWhereTablePos = 1;
    steps[1].ExtractIndex = 4;
    steps[2].SourceWhereTablePos = 1;
    steps[2].ExtractIndex = -1;
    __PROCESS_VALUE_node* pv =
        (__PROCESS_VALUE_node*)Make__PROCESS_VALUE_node(nullptr, nullptr, LT_AND, nullptr, steps, 3, 1);
    EXPECT_EQ(pv->LoopFlag, 1);
    EXPECT_EQ(steps[0].ExtractIndex, -1);
    EXPECT_EQ(steps[1].ExtractIndex, 4);
    EXPECT_EQ(steps[2].SourceWhereTablePos, 2);
    KillNode(pv);
}

TEST_F(Nodes, LikeWithoutEscapeEndsAfterThePattern) {
    TNodePtr like = Make__LIKE_node(var(IT_LSTRING, 2), strdup("AB%"), 0);
    // An escape of 0 means none was given, so the line ends right after the pattern, with no
    // ESCAPE part.
    EXPECT_EQ(print(like), "( LIKE AB%\n\r  ( VAR 0 2 )\n\r)\n\r");
    KillNode(like);
}

}  // namespace
