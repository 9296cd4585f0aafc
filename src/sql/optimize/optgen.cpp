// Tree generation: a way becomes the level's nested read and loop nodes, each with the conditions
// checked after it, and key reads and index lookups get their expressions from the graph.
#include <cstdlib>
#include <cstring>

#include "sql/optimize/optimize.h"
#include "sql/support/sqlsup.h"

static TTeskFile* table(int n) { return OptimizeGraph.FileNodes[n]; }

static TNodePtr copy_operand(TNodePtr op) {
    return ((GenericTNode*)op)->type == __VARIABLE ? CopyVariableNode(op) : CopyConstantNode(op);
}

static TNodePtr* one_expression(TNodePtr node, TComparisonType ct, TComparisonType** cts) {
    TNodePtr* e = (TNodePtr*)CALLOC(2, sizeof(TNodePtr));
    *cts = (TComparisonType*)CALLOC(2, sizeof(TComparisonType));
    if (!e || !*cts) {
        free(e);
        free(*cts);
        *cts = nullptr;
        KillNode(node);
        return nullptr;
    }
    e[0] = node;
    (*cts)[0] = ct;
    return e;
}

// The first part whose constants lie in an OR's branches, -1 when none.
static int first_or_part(const TConnection* c) {
    for (int i = 0; i < c->NumberOfConstantNodes; i++)
        if (c->ConstantBranches[i] >= 0) return c->ConstantParts[i];
    return -1;
}

// Whether constant i goes to the lookup (GetVar's order): *order 0 for a part outside an OR, 1 for
// the first OR's part, which follows.
static int looked_up(const TConnection* c, int i, int for_key, int or_part, int* order) {
    if (for_key) {
        *order = 0;
        return c->ConstantParts[i] == c->AndPart;
    }
    *order = c->ConstantBranches[i] >= 0;
    return !*order || c->ConstantParts[i] == or_part;
}

static TNodePtr* constants_of(const TConnection* c, TComparisonType** cts, int for_key) {
    int n = c->NumberOfConstantNodes;
    TNodePtr* e = (TNodePtr*)CALLOC((size_t)n + 1, sizeof(TNodePtr));
    *cts = (TComparisonType*)CALLOC((size_t)n + 1, sizeof(TComparisonType));
    if (!e || !*cts) {
        free(e);
        free(*cts);
        *cts = nullptr;
        return nullptr;
    }
    const int or_part = first_or_part(c);
    int k = 0;
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0, order, branch = -1; i < n; i++) {
            if (!looked_up(c, i, for_key, or_part, &order) || order != pass) continue;
            e[k] = copy_operand(c->ConstantNodes[i]);  // a constant, or a column of an outer level
            const int starts_branch = pass == 1 && c->ConstantBranches[i] != branch;
            if (e[k]) ((GenericTNode*)e[k])->Logic = starts_branch ? LT_OR : LT_AND;
            branch = c->ConstantBranches[i];
            (*cts)[k++] = c->CompTypes[i];
        }
    (*cts)[k] = 1;
    return e;
}

TNodePtr* GetVar(TTeskVar* var, int expressed, TComparisonType** cts, int for_key) {
    *cts = nullptr;
    if (expressed == -1 || var->ListNumber < 0) return nullptr;
    TConnectionList* l = &ConnectionLists[var->ListNumber];
    if (expressed == -2) {
        if (l->Head < 0) return nullptr;
        Used[OptimizeGraph.Connections[l->Head].AndPart] = 1;
        return constants_of(&OptimizeGraph.Connections[l->Head], cts, for_key);
    }
    // a member already read holds the column's value (the list's links are equalities); the search
    // has placed a check for every part the read does not make true by itself
    int direct = DirectEquality(l, expressed, var->Place);
    if (direct >= 0) Used[OptimizeGraph.Connections[direct].AndPart] = 1;
    TTeskVar* m = OptimizeGraph.RealColumns[l->Equ[expressed].Var];
    return one_expression(CopyVariableNode(m->var_node), CT_EQUAL, cts);
}

// The conditions of a run of check steps ending at step i (walking backwards): one part's node,
// or an AND of them ordered by penalty. *start receives the run's first step.
static TNodePtr conditions(TWay* way, int i, int* start) {
    int j = i;
    while (j > 0 && way->Step[j - 1].ElementType == ST_CHECK) j--;
    *start = j;
    int n = i - j + 1;
    for (int k = j; k <= i; k++) InfoBox[way->Step[k].ElementNumber].Carried = 1;
    if (n == 1) return ExParts[way->Step[i].ElementNumber];
    TNodePtr* kids = (TNodePtr*)MALLOC(sizeof(TNodePtr) * (size_t)n);
    TPenaltyInfo* pen = (TPenaltyInfo*)MALLOC(sizeof(TPenaltyInfo) * (size_t)n);
    if (!kids || !pen) {
        free(kids);
        free(pen);
        return nullptr;
    }
    for (int k = 0; k < n; k++) {
        int p = way->Step[i - k].ElementNumber;
        kids[k] = ExParts[p];
        pen[k] = PartPenalty[p];
    }
    TNodePtr a = Make__AND_node(n, kids, pen, nullptr, 1);
    free(pen);
    return a;
}

// A further cell that the table's every read fills with the item id.
static void add_id_cell(TTeskFile* f, int cell) {
    if (cell < 0 || cell == f->ItemIdIndexInWhereTable) return;
    for (int i = 0; i < f->NumberOfMoreItemIdCells; i++)
        if (f->MoreItemIdCells[i] == cell) return;
    int16_t* a = (int16_t*)REALLOC(f->MoreItemIdCells, sizeof(int16_t) * (size_t)(f->NumberOfMoreItemIdCells + 1));
    if (!a) return;  // errorc is set: the translation fails
    a[f->NumberOfMoreItemIdCells++] = (int16_t)cell;
    f->MoreItemIdCells = a;
}

// An absorbed table reads nothing: the absorbing table's read fills the absorbed table's item-id
// cells too (its columns' VARIABLE nodes name them), and its extraction steps take the item from
// the absorbing table's item cell, or the absorbing table reads its body into the absorbed table's
// cell when it reads none of its own.
static void absorb(TTeskFile* t, TTeskFile* from, const int16_t* ex) {
    add_id_cell(from, t->ItemIdIndexInWhereTable);
    for (int i = 0; i < t->NumberOfMoreItemIdCells; i++) add_id_cell(from, t->MoreItemIdCells[i]);
    if (from->ItemIndexInWhereTable < 0) from->ItemIndexInWhereTable = t->ItemIndexInWhereTable;
    for (int L = 0; t->ProcessValueInfo && L < t->FileValueLevel; L++)
        for (int k = 0; t->ProcessValueInfo[L] && k < t->ProcessValueSizes[L]; k++) {
            TProcessValueInfo* s = &t->ProcessValueInfo[L][k];
            if (s->SourceWhereTablePos == t->ItemIndexInWhereTable) s->SourceWhereTablePos = from->ItemIndexInWhereTable;
        }
    t->ItemIndexInWhereTable = from->ItemIndexInWhereTable;
    t->ItemIdIndexInWhereTable = from->ItemIdIndexInWhereTable;
    for (int k = 0; ex && k < t->PrimaryKeyLevelNumber; k++) {
        TTeskVar* key = t->PrimaryKeyTeskVarId[k];
        if (key->ListNumber < 0 || ex[k] == -1) continue;
        TConnectionList* l = &ConnectionLists[key->ListNumber];
        int id = ex[k] == -2 ? l->Head : GiveIndex(ex[k], key->Place, l);
        if (id >= 0) Used[OptimizeGraph.Connections[id].AndPart] = 0;
    }
    t->State |= 1;
}

static TNodePtr read_node(TStep* s, TNodePtr where, TNodePtr inner) {
    TTeskFile* t = table(s->ElementNumber);
    switch (s->ElementType) {
    case ST_READ_RECORD: {
        TNodePtr* keys = nullptr;
        if (t->PrimaryKeyLevelNumber == 1) {
            TComparisonType* cts = nullptr;
            keys = GetVar(t->PrimaryKeyTeskVarId[0], ((int16_t*)s->Pointer)[0], &cts, 1);
            free(cts);
        }
        return Make__READ_ITEM_node(t, LT_AND, where, inner, keys);
    }
    case ST_READ_SEQUENTIALLY: return Make__READNEXTLOOP_node(t, LT_AND, where, inner);
    case ST_LOOP_NESTED:
    case ST_EXTRACT: {
        int L = --t->CurrentValueLevel;
        TProcessValueInfo* steps = t->ProcessValueInfo ? t->ProcessValueInfo[L] : nullptr;
        int n = t->ProcessValueSizes ? t->ProcessValueSizes[L] : 0;
        return Make__PROCESS_VALUE_node(inner, where, LT_AND, t, steps, n, L);
    }
    default: {
        TIndexData* data = (TIndexData*)s->Pointer;
        for (int i = 0; i < INDEX_PATH_MAX && data[i].lNest != 0; i++)
            data[i].pExpr = GetVar(data[i].pVar, (int)data[i].lEquId, &data[i].CompType);
        return Make__INDEX_ITEMS_node(LT_AND, where, inner, data);
    }
    }
}

// ---- transient indexes ----

// The number of walks below which a transient index does not pay for its making: one walk reads
// the table once either way.
static const double TRANSIENT_WALKS_MIN = 2.0;

static int table_of_step(const TStep* s) {
    switch (s->ElementType) {
    case ST_READ_RECORD: case ST_READ_SEQUENTIALLY: case ST_READ_INDEX: case ST_ABSORPTION: return s->ElementNumber;
    default: return -1;
    }
}

// The column of this level a comparison's operand names, or null.
static TTeskVar* column_of(TNodePtr op, int select_id) {
    const GenericTNode* g = (const GenericTNode*)op;
    if (!g || g->type != __VARIABLE) return nullptr;
    const __VARIABLE_node* v = (const __VARIABLE_node*)op;
    if (v->reference != select_id || v->index < 0 || v->index >= OptimizeGraph.NumberOfVN) return nullptr;
    return OptimizeGraph.RealColumns[v->index];
}

TTeskVar* TransientColumn(TNodePtr op, const TTeskFile* t) {
    TTeskVar* v = column_of(op, t->SelectId);
    return v && v->fileptr == t ? v : nullptr;
}

int TransientEquality(int p, const TTeskFile* t, TNodePtr* key, TNodePtr* probe, TTeskFile** other) {
    const __COMPARE_node* c = (const __COMPARE_node*)ExParts[p];
    if (!c || c->type != __COMPARE || c->ComparisonType != CT_EQUAL) return 0;
    const TTeskVar* a = column_of(c->operand1, t->SelectId);
    const TTeskVar* b = column_of(c->operand2, t->SelectId);
    if (!a || !b || (a->fileptr == t) == (b->fileptr == t)) return 0;
    const TType op = c->OperationType;
    if (((GenericTNode*)c->operand1)->ResultType != op || ((GenericTNode*)c->operand2)->ResultType != op) return 0;
    const int first_is_key = a->fileptr == t;
    *key = first_is_key ? c->operand1 : c->operand2;
    *probe = first_is_key ? c->operand2 : c->operand1;
    *other = first_is_key ? b->fileptr : a->fileptr;
    return 1;
}

// Whether AND part p is such an equality of table t with a table that steps before `read` have read.
static int joined_before(const TWay* way, int read, int p, TTeskFile* t, TNodePtr* key, TNodePtr* probe) {
    TTeskFile* other = nullptr;
    if (!TransientEquality(p, t, key, probe, &other)) return 0;
    for (int k = 0; k < read; k++) {
        const int n = table_of_step(&way->Step[k]);
        if (n >= 0 && table(n) == other) return 1;
    }
    return 0;
}

// The walks the search expects of the table read at step `read`: the rows of the tables before it,
// each table's fan-out being that of its last step before the next table's read.
static double walks_before(const TWay* way, int read) {
    double walks = 1.0;
    for (int k = 1; k <= read; k++) {
        const TStep* s = &way->Step[k];
        if (table_of_step(s) >= 0 && s->ElementType != ST_ABSORPTION) walks *= way->Step[k - 1].fLoop;
    }
    return walks;
}

// A table read whole once for each row of the tables before it, with an equality to one of them
// checked on its rows, makes a transient index of the joined column at its first walk when the
// search expects it walked at least TRANSIENT_WALKS_MIN times. A key read made a read whole
// (STEP_KEY_OR_INDEX) always gets one, which reads by key where no index is made.
static void transient_index(const TWay* way, int read, TNodePtr loop) {
    const TStep* s = &way->Step[read];
    TTeskFile* t = table(s->ElementNumber);
    const int by_key = s->Index == STEP_KEY_OR_INDEX;
    if (!by_key && walks_before(way, read) < TRANSIENT_WALKS_MIN) return;
    for (int j = read + 1; j < way->Length; j++) {
        const TStep* c = &way->Step[j];
        if (c->ElementType == ST_EXTRACT || c->ElementType == ST_LOOP_NESTED) {
            if (c->ElementNumber != s->ElementNumber) return;
            continue;
        }
        if (c->ElementType != ST_CHECK) return;
        TNodePtr key = nullptr, probe = nullptr;
        if (joined_before(way, read, c->ElementNumber, t, &key, &probe) &&
            (!by_key || TransientColumn(key, t) == t->PrimaryKeyTeskVarId[0]) &&
            SetTransientIndex(loop, ExParts[c->ElementNumber], key, probe, by_key))
            return;
    }
}

void GenerateTree(TWay* way, TNodePtr* first, TNodePtr* last) {
    *first = *last = nullptr;
    for (int t = 0; t < OptimizeGraph.NumberOfFN; t++) table(t)->CurrentValueLevel = table(t)->FileValueLevel;
    for (int i = 0; debug_q4_plan && i < way->Length; i++) Q4SqlDisplayStep(i, &way->Step[i], 0);
    for (int i = 0; i < way->Length; i++) {
        const TStep* s = &way->Step[i];
        if (s->ElementType == ST_ABSORPTION) table(s->ElementNumber)->ParentFile = table(s->Index);
    }
    TNodePtr inner = nullptr, pending = nullptr;
    for (int i = way->Length - 1; i >= 0; i--) {
        TStep* s = &way->Step[i];
        if (s->ElementType == ST_CHECK) {
            pending = conditions(way, i, &i);
            continue;
        }
        if (s->ElementType == ST_ABSORPTION) {
            absorb(table(s->ElementNumber), table(s->Index), (const int16_t*)s->Pointer);
            continue;
        }
        TNodePtr node = read_node(s, pending, inner);
        if (!node) return;  // the constructor has destroyed what it was given
        if (s->ElementType == ST_READ_SEQUENTIALLY) transient_index(way, i, node);
        pending = nullptr;
        inner = node;
        if (!*last) *last = node;
    }
    *first = inner;
}
