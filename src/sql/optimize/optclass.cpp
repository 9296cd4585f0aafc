// Classifying the AND parts of a level for the optimizer: which comparisons relate the level's
// columns to one another or to constants, and the connections they make. An OR gives a lookup its
// constants only when every branch compares one column, and only that column, with at least one
// constant (a branch without one would hold rows no lookup of the others' constants finds); a part
// that does not is abandoned with its connections and the constants it gave others.
#include "sql/optimize/optimize.h"

namespace {
// What the walk of one part has met last.
struct Walk {
    int part;
    TNodePtr constant;
    TTeskVar* column;
    int column_pos;
    TLogicType logic;
    // inside an OR: the branch being walked (-1 outside), the column the OR compares and the
    // constants the branch gave it
    int branch;
    const TTeskVar* or_column;
    int branch_constants;
};
}  // namespace

static int node_kind(TNodePtr n) { return n ? ((GenericTNode*)n)->type : -1; }

static int position_of(const TTeskVar* v) {
    for (int i = 0; i < OptimizeGraph.NumberOfVN; i++)
        if (OptimizeGraph.RealColumns[i] == v) return i;
    return -1;
}

// A connection of the part's columns that belong to the level, in the order the part names them.
static void connect_part(int part) {
    const TOptimize* o = &InfoBox[part];
    int16_t ids[64];
    int n = 0;
    for (int i = 0; i < o->VariablesInvolved && n < 64; i++) {
        int pos = position_of(o->OptimizeVariableInfo[i].TeskVar);
        if (pos >= 0) ids[n++] = (int16_t)pos;
    }
    if (n > 0) MakeConnection(part, ids, n);
}

static int indexed(const TTeskVar* v) {
    for (int i = 0; i < v->fileptr->MaxIndexedVar; i++)
        if (v->fileptr->IndexedVar[i] == v) return 1;
    return 0;
}

static int classify(TNodePtr node, int depth, Walk* w);

static int classify_compare(__COMPARE_node* c, int depth, Walk* w) {
    if (!(depth <= 1 || (depth == 2 && NumberOfParts == 1))) return NT_BAD;
    int a = classify(c->operand1, depth + 1, w);
    int b = classify(c->operand2, depth + 1, w);
    TComparisonType ct = c->ComparisonType;
    int column_and_constant = (a == NT_VARIABLE && b == NT_CONSTANT) || (a == NT_CONSTANT && b == NT_VARIABLE);
    // a branch of an OR that adds no constant (<> makes no lookup) leaves the OR's connection
    // short of it: a read by the other branches' constants would lose its rows
    if (ct == CT_NEQUAL && column_and_constant && w->logic == LT_OR) return NT_BAD;
    // a comparison of two columns in an OR names rows no lookup of the OR's constants finds
    if (w->branch >= 0 && !column_and_constant) return NT_BAD;
    if (ct != CT_NEQUAL && column_and_constant) {
        // only a lookup can use a constant: an indexed column, or the key compared by =
        if (!w->column || !(indexed(w->column) || (w->column->PrimaryLevel == 1 && ct == CT_EQUAL))) return NT_BAD;
        if (w->branch >= 0) {
            if (w->or_column && w->column != w->or_column) return NT_BAD;
            w->or_column = w->column;
            w->branch_constants++;
        }
        MakeSingleConnection(w->part, w->constant, ct, w->column_pos, w->logic, w->branch);
        return NT_COMPARE1;
    }
    if (depth == 0 && ct != CT_NEQUAL) connect_part(w->part);
    return NT_COMPARE1;
}

// Every branch must compare the same column; otherwise the part gives the optimizer nothing.
static int classify_or(__OR_node* o, int depth, Walk* w) {
    if (depth != 0) return NT_BAD;
    TLogicType saved = w->logic;
    w->logic = LT_OR;
    w->or_column = nullptr;
    int result = NT_COMPARE1;
    for (int i = 0; i < o->NumChilds; i++) {
        w->column = nullptr;
        w->branch = i;
        w->branch_constants = 0;
        int k = classify(o->Child[i], depth + 1, w);
        if ((k != NT_COMPARE1 && k != NT_AND) || !w->column || w->column != w->or_column || !w->branch_constants) {
            OptimizeGraphDestructor(w->part);
            result = NT_BAD;
            break;
        }
    }
    w->branch = -1;
    w->logic = saved;
    return result;
}

static int classify_and(__AND_node* a, int depth, Walk* w) {
    if (depth != 1) return NT_BAD;
    TLogicType saved = w->logic;
    w->logic = LT_AND;
    int result = NT_AND;
    for (int i = 0; i < a->NumChilds; i++)
        if (classify(a->Child[i], depth + 1, w) != NT_COMPARE1) result = NT_BAD;
    w->logic = saved;
    return result;
}

// Depths are bounded: comparisons below depth 2 and ORs below the top are not walked further.
static int classify(TNodePtr node, int depth, Walk* w) {
    int kind = node_kind(node);
    if (kind == __CONSTANT) {
        w->constant = node;
        ((GenericTNode*)node)->Logic = w->logic;
        return NT_CONSTANT;
    }
    if (kind == __VARIABLE) {
        int pos = ((__VARIABLE_node*)node)->index;
        TTeskVar* v = pos >= 0 && pos < OptimizeGraph.NumberOfVN ? OptimizeGraph.RealColumns[pos] : nullptr;
        // a column of an outer level (a correlated reference) is a constant while this level runs
        if (v && v->var_node && ((__VARIABLE_node*)v->var_node)->reference != ((__VARIABLE_node*)node)->reference) {
            w->constant = node;
            ((GenericTNode*)node)->Logic = w->logic;
            return NT_CONSTANT;
        }
        w->column_pos = pos;
        w->column = v;
        return NT_VARIABLE;
    }
    if (kind == __COMPARE) return classify_compare((__COMPARE_node*)node, depth, w);
    if (kind == __OR) return classify_or((__OR_node*)node, depth, w);
    if (kind == __AND) return classify_and((__AND_node*)node, depth, w);
    return NT_BAD;
}

int NodeType(TNodePtr node, int depth, int part) {
    Walk w = {part, nullptr, nullptr, -1, LT_AND, -1, nullptr, 0};
    return classify(node, depth, &w);
}
