// The executor's aggregates: the accumulating nodes, run once per row of a group on the group's
// collect line (the level's FuncWorksAt), and the FUNCTION node that reads a group's final value.
// An accumulator (TFuncValue) lives in its collect-line cell until the collect table is released.
// SUM and SUM DISTINCT count the values they add, so that a group without values sums to null.
#include <cstdlib>

#include "sql/exec/exec_int.h"

// The distinct-value tree is searched with its operand type in RunState.DistinctType.
static int distinct_compare(void* a, void* b) {
    return Compare[TSlot(RunState.DistinctType)](*(TSingleValue*)a, *(TSingleValue*)b);
}

// A new accumulator, or null when memory ran out (the message is raised; inside a run it does not
// return, outside one the caller gives up on the row).
static TFuncValue* new_accumulator(TFuncId id, TType t) {
    TFuncValue* acc = (TFuncValue*)CALLOC(1, sizeof(TFuncValue));
    if (!acc) {
        sql_raise(MSG_NO_MEMORY);
        return nullptr;
    }
    // a count keeps no value: its value type cleans nothing
    acc->ValueType = id == FI_COUNT || id == FI_COUNT_ALL ? IT_INTEGER : t;
    switch (id) {
    case FI_AVG: case FI_SUM: case FI_AVG_DISTINCT: case FI_SUM_DISTINCT: acc->Value = Zero[TSlot(t)](); break;
    case FI_MAX: case FI_MIN: acc->Value = NullCell(t); break;
    default: break;
    }
    if (id == FI_AVG_DISTINCT || id == FI_SUM_DISTINCT || id == FI_COUNT_DISTINCT) {
        acc->AllValues = (TTable*)CALLOC(1, sizeof(TTable));
        if (!acc->AllValues) {
            free(acc);
            sql_raise(MSG_NO_MEMORY);
            return nullptr;
        }
        Table_Init(acc->AllValues, TT_TREE);
    }
    return acc;
}

// A value not seen before in the group is kept in its tree: 1; a repeated value: 0.
static int first_sight(TFuncValue* acc, TType t, TSingleValue v) {
    RunState.DistinctType = t;
    if (Table_Find(acc->AllValues, &v, distinct_compare)) return 0;
    TSingleValue* cell = (TSingleValue*)MALLOC(sizeof(TSingleValue));
    if (!cell) sql_raise(MSG_NO_MEMORY);
    *cell = Copy[TSlot(t)](v);
    RunState.DistinctType = t;
    Table_Insert(acc->AllValues, cell, distinct_compare, nullptr);
    return 1;
}

static void add_to(TFuncValue* acc, TType t, TSingleValue v) {
    TSingleValue sum = Add[TSlot(t)](acc->Value, v);
    CleanCell(t, acc->Value);
    acc->Value = sum;
}

static void extreme(TFuncValue* acc, TType t, TSingleValue v, int sign) {
    if (!ValueIsNull(t, &acc->Value) && Compare[TSlot(t)](acc->Value, v) * sign >= 0) return;
    CleanCell(t, acc->Value);
    acc->Value = Copy[TSlot(t)](v);
}

static void accumulate(TFuncValue* acc, TFuncId id, TType t, TSingleValue v) {
    switch (id) {
    case FI_AVG: add_to(acc, t, v); acc->ValuesCount++; break;
    case FI_SUM: add_to(acc, t, v); acc->ValuesCount++; break;
    case FI_COUNT: acc->ValuesCount++; break;
    case FI_MAX: extreme(acc, t, v, 1); break;
    case FI_MIN: extreme(acc, t, v, -1); break;
    case FI_COUNT_DISTINCT:
        if (first_sight(acc, t, v)) acc->ValuesCount++;
        break;
    case FI_AVG_DISTINCT: case FI_SUM_DISTINCT:
        if (first_sight(acc, t, v)) {
            add_to(acc, t, v);
            acc->ValuesCount++;
        }
        break;
    default: break;
    }
}

static void* aggregate(TNodePtr p, TFuncId id) {
    __AVG_node* n = (__AVG_node*)p;
    __SELECT_node* s = RunState.SELnode;
    TValue* line = s->FuncWorksAt;
    TType t = n->OperationType;
    TSingleValue* a = id == FI_COUNT_ALL ? nullptr : RunValue(n->operand1);
    TFuncValue* acc = CellAccumulator(line[n->Index]);
    if (!acc) {
        acc = new_accumulator(id, t);
        if (!acc) return nullptr;
        line[n->Index].AsCharPtr = (char*)acc;
    }
    if (id == FI_COUNT_ALL) {
        acc->ValuesCount++;
    } else if (!ValueIsNull(NodeType(n->operand1), a)) {
        TSingleValue v = ConvertView(t, NodeType(n->operand1), *a);
        if (!ValueIsNull(t, &v)) accumulate(acc, id, t, v);
    }
    TreeRuntime(id == FI_COUNT_ALL ? ((__COUNT_ALL_node*)p)->function_line : n->function_line);
    return nullptr;
}

static void* Run__AVG_node(TNodePtr p) { return aggregate(p, FI_AVG); }
static void* Run__SUM_node(TNodePtr p) { return aggregate(p, FI_SUM); }
static void* Run__COUNT_node(TNodePtr p) { return aggregate(p, FI_COUNT); }
static void* Run__MAX_node(TNodePtr p) { return aggregate(p, FI_MAX); }
static void* Run__MIN_node(TNodePtr p) { return aggregate(p, FI_MIN); }
static void* Run__AVG_DISTINCT_node(TNodePtr p) { return aggregate(p, FI_AVG_DISTINCT); }
static void* Run__SUM_DISTINCT_node(TNodePtr p) { return aggregate(p, FI_SUM_DISTINCT); }
static void* Run__COUNT_DISTINCT_node(TNodePtr p) { return aggregate(p, FI_COUNT_DISTINCT); }
static void* Run__COUNT_ALL_node(TNodePtr p) { return aggregate(p, FI_COUNT_ALL); }

static TSingleValue number(TType t, double d) {
    TSingleValue v;
    v.AsDouble = 0;
    if (TSlot(t) == IT_INTEGER) v.AsInt = (int)d;
    else v.AsDouble = d;
    return v;
}

// The group's final value; the result points at the accumulator's value for MAX, MIN and SUM.
static void* Run__FUNCTION_node(TNodePtr p) {
    __FUNCTION_node* n = (__FUNCTION_node*)p;
    TValue* line = RunState.ValueTablesPtrTbl ? (TValue*)RunState.ValueTablesPtrTbl[n->reference] : nullptr;
    if (!line) sql_raise(MSG_INTERNAL);
    TFuncValue* acc = CellAccumulator(line[n->index]);
    if (!acc) return &n->Result;
    TType rt = n->ResultType;
    switch (n->FuncId) {
    case FI_AVG: case FI_AVG_DISTINCT:
        n->Result = acc->ValuesCount ? Divide[TSlot(rt)](acc->Value, number(rt, (double)acc->ValuesCount))
                                     : NullCell(rt);
        break;
    case FI_COUNT: case FI_COUNT_DISTINCT: case FI_COUNT_ALL: n->Result = number(rt, (double)acc->ValuesCount); break;
    case FI_SUM: case FI_SUM_DISTINCT:
        n->Result = acc->ValuesCount ? ConvertView(rt, acc->ValueType, acc->Value) : NullCell(rt);
        break;
    default: n->Result = ConvertView(rt, acc->ValueType, acc->Value); break;
    }
    return &n->Result;
}

const TRunEntry ExecAggrEntries[] = {
    {&__AVG, Run__AVG_node},
    {&__SUM, Run__SUM_node},
    {&__COUNT, Run__COUNT_node},
    {&__MAX, Run__MAX_node},
    {&__MIN, Run__MIN_node},
    {&__AVG_DISTINCT, Run__AVG_DISTINCT_node},
    {&__SUM_DISTINCT, Run__SUM_DISTINCT_node},
    {&__COUNT_DISTINCT, Run__COUNT_DISTINCT_node},
    {&__COUNT_ALL, Run__COUNT_ALL_node},
    {&__FUNCTION, Run__FUNCTION_node},
    {nullptr, nullptr},
};
