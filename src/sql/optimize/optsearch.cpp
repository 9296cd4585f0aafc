// The access-path search of one query level: every order of the tables is tried depth-first, each
// step priced by the cost model, and the cheapest way kept. The best way and its cost are kept per
// depth: a sub-search's cost is only part of a way, so comparing it with whole ways of a shallower
// depth would throw away cheaper orders. What a depth may still spend is handed down as a bound in
// the sub-search's own units (the rest of the way, before the caller's loop factor): a start that
// already costs more cannot be part of a way that wins above, so it is not followed. The bound
// keeps a margin, so that a way that only rounding makes dearer, or one that ties (ties go to the
// later table), is still followed and the chosen way is the one the full search would choose.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sql/optimize/optimize.h"
#include "sql/support/sqlsup.h"
#include "sql/support/sqltable.h"

TNodePtr* ExParts = nullptr;
int NumberOfParts = 0;
TOptimize* InfoBox = nullptr;
TPenaltyInfo* PartPenalty = nullptr;
int* Used = nullptr;

// The depth of the search: 1 at the first table.
static long SearchNest = 0;

static const double NO_WAY_YET = 999999999999.0;
// Cost model.
static const double COST_KEY_READ = 1000, COST_SEQUENTIAL = 1100, COST_INDEX = 3000, COST_EXTRACT = 30,
                    COST_LOOP = 300, LOOP_FANOUT = 10;

// The walks expected of the table read at the current depth: the rows of the ways above it.
static double OuterWalks = 1.0;

static TTeskFile* table(int n) { return OptimizeGraph.FileNodes[n]; }

int Align4(int n) { return (n + 3) & ~3; }

TWay* NewWay(long nest) {
    TWay* w = (TWay*)CALLOC(1, sizeof(TWay));
    if (w) w->Nest = nest;
    return w;
}

static int grow(TWay* way, int length) {
    if (length <= way->Space) return 1;
    // doubling: a way grows a step at a time during the search
    int space = Align4(length > 2 * way->Space ? length : 2 * way->Space);
    if (space < 8) space = 8;
    if (space > INT16_MAX) space = length;
    if (space > INT16_MAX) return 0;
    TStep* s = (TStep*)REALLOC(way->Step, sizeof(TStep) * (size_t)space);
    if (!s) return 0;
    way->Step = s;
    way->Space = (int16_t)space;
    return 1;
}

// The AND part that a key read makes true by itself, -1 when none: the equality of the key with the
// member the search found, or (a read by constants) the constants' part, every one of them an
// equality. Every other part stays to be checked.
static int key_part(const TTeskVar* key, int expressed, int by_constants) {
    if (key->ListNumber < 0) return -1;
    TConnectionList* l = &ConnectionLists[key->ListNumber];
    if (expressed == -2) return by_constants && l->Head >= 0 ? OptimizeGraph.Connections[l->Head].AndPart : -1;
    int c = DirectEquality(l, expressed, key->Place);
    return c < 0 ? -1 : OptimizeGraph.Connections[c].AndPart;
}

// An absorbed table takes the item of the table it joins by key: what that guarantees is the
// equality of the two keys, nothing that the absorbing table's own read did not.
static int absorbed_key_part(const TTeskVar* key, const TTeskVar* other) {
    if (!key || !other || key->ListNumber < 0 || key->ListNumber != other->ListNumber) return -1;
    int c = DirectEquality(&ConnectionLists[key->ListNumber], other->Place, key->Place);
    return c < 0 ? -1 : OptimizeGraph.Connections[c].AndPart;
}

static void mark_key_parts(const TStep* s, int value) {
    TTeskFile* t = table(s->ElementNumber);
    const int16_t* ex = (const int16_t*)s->Pointer;
    for (int k = 0; ex && k < t->PrimaryKeyLevelNumber; k++) {
        int p;
        if (s->ElementType == ST_ABSORPTION) {
            TTeskFile* from = table(s->Index);
            p = k < from->PrimaryKeyLevelNumber ? absorbed_key_part(t->PrimaryKeyTeskVarId[k], from->PrimaryKeyTeskVarId[k]) : -1;
        } else {
            p = key_part(t->PrimaryKeyTeskVarId[k], ex[k], 1);
        }
        if (p >= 0) Used[p] = value;
    }
}

static void place(TTeskFile* t, long nest) {
    t->State |= 1;
    t->Nest = nest;
}

void AddOneStep(int type, int element, int index, void* pointer, TWay* way, double cost, double loop) {
    if (!grow(way, way->Length + 1)) return;
    TStep* s = &way->Step[way->Length++];
    memset(s, 0, sizeof *s);
    s->ElementType = (int16_t)type;
    s->ElementNumber = (int16_t)element;
    s->Index = (int16_t)index;
    s->Pointer = pointer;
    s->fCost = cost;
    s->fLoop = loop;
    switch (type) {
    case ST_READ_RECORD:
    case ST_ABSORPTION:
        place(table(element), SearchNest);
        mark_key_parts(s, 1);
        break;
    case ST_READ_SEQUENTIALLY:
        place(table(element), SearchNest);
        s->Index1 = (int16_t)table(element)->Nest;
        break;
    case ST_READ_INDEX: place(table(element), SearchNest); break;
    case ST_LOOP_NESTED:
    case ST_EXTRACT: table(element)->CurrentValueLevel++; break;
    case ST_CHECK: Used[element] = 1; break;
    default: break;
    }
}

void WayRollBack(TWay* way) {
    for (int i = way->Length - 1; i >= 0; i--) {
        const TStep* s = &way->Step[i];
        switch (s->ElementType) {
        case ST_READ_RECORD:
        case ST_ABSORPTION: mark_key_parts(s, 0); [[fallthrough]];
        case ST_READ_SEQUENTIALLY:
        case ST_READ_INDEX:
            table(s->ElementNumber)->State &= ~1;
            table(s->ElementNumber)->Nest = -1;
            break;
        case ST_LOOP_NESTED:
        case ST_EXTRACT: table(s->ElementNumber)->CurrentValueLevel--; break;
        case ST_CHECK: Used[s->ElementNumber] = 0; break;
        default: break;
        }
    }
}

// Index paths are arrays of INDEX_PATH_MAX + 1 lookups, made and dropped many times in one search:
// a few freed ones are kept for the next (the engine runs on one thread).
enum { SPARE_PATHS = 8 };
static TIndexData* SparePaths[SPARE_PATHS];
static int NumberOfSparePaths = 0;

static TIndexData* new_index_path(void) {
    if (NumberOfSparePaths > 0) {
        TIndexData* d = SparePaths[--NumberOfSparePaths];
        memset(d, 0, sizeof(TIndexData) * (INDEX_PATH_MAX + 1));
        return d;
    }
    return (TIndexData*)CALLOC(INDEX_PATH_MAX + 1, sizeof(TIndexData));
}

static void free_index_path(void* d) {
    if (!d) return;
    if (NumberOfSparePaths < SPARE_PATHS)
        SparePaths[NumberOfSparePaths++] = (TIndexData*)d;
    else
        free(d);
}

void WayDestructor(TWay* way, int mode) {
    if (!way) return;
    if (mode != 2)
        for (int i = 0; i < way->Length; i++) {
            int t = way->Step[i].ElementType;
            if (t == ST_READ_INDEX) free_index_path(way->Step[i].Pointer);
            else if (t == ST_READ_RECORD || t == ST_ABSORPTION) free(way->Step[i].Pointer);
            way->Step[i].Pointer = nullptr;
        }
    if (mode == 0) return;
    free(way->Step);
    free(way);
}

void MergeWays(TWay* result, TWay* first, TWay* second) {
    int n = first->Length + second->Length;
    if (!grow(result, n)) return;
    if (result != first) memcpy(result->Step, first->Step, sizeof(TStep) * (size_t)first->Length);
    memcpy(result->Step + first->Length, second->Step, sizeof(TStep) * (size_t)second->Length);
    result->Length = (int16_t)n;
}

// ---- value levels and checks ----

static int part_ready(int p) {
    const TOptimize* o = &InfoBox[p];
    for (int i = 0; i < o->FilesInvolved; i++)
        if (!(table(o->FileHandles[i].Index)->State & 1)) return 0;
    for (int i = 0; i < o->VariablesInvolved; i++) {
        const TTeskVar* v = o->OptimizeVariableInfo[i].TeskVar;
        if (v && v->fileptr->CurrentValueLevel < v->LevelsNumber) return 0;
    }
    return 1;
}

// The greedy search (more than 7 tables) weighs an IN list of n values as n equalities: about n
// tenths of the rows pass (an equality's weight lets a tenth pass). The predicate weights, made to
// order an AND's children, give a longer list a smaller share, which put a table restricted by a list
// of three before one restricted by an equality; the search of every order keeps the weights.
static int GreedyPricing = 0;
static const double EQUALITY_PASS = 0.1;

// The values of a part that is an IN list of constants, 0 for any other part.
static double in_list_values(int p) {
    const GenericTNode* n = (const GenericTNode*)ExParts[p];
    if (!n || n->type != __IN) return 0;
    const GenericTNode* set = (const GenericTNode*)((const __IN_node*)n)->ValueSet;
    if (!set || set->type != __CONSTANT_TREE || !((const __CONSTANT_TREE_node*)set)->Table) return 0;
    return (double)Table_Size(((const __CONSTANT_TREE_node*)set)->Table);
}

static void check_step(int p, double* cost, double* loop, TWay* way) {
    *cost += PartPenalty[p].OverheadPenalty;
    const double values = GreedyPricing ? in_list_values(p) : 0;
    if (values > 0) *loop *= values * EQUALITY_PASS < 1 ? values * EQUALITY_PASS : 1;
    else if (PartPenalty[p].Probability) *loop /= PartPenalty[p].Probability;
    AddOneStep(ST_CHECK, p, 0, nullptr, way, *cost, *loop);
}

void ExplorePredicates(double* cost, double* loop, TWay* way) {
    for (int p = 0; p < NumberOfParts; p++)
        if (!Used[p] && part_ready(p)) check_step(p, cost, loop, way);
}

// A level that needs no loop is extracted; one that needs a loop loops only in mode 1. Returns 1
// when a step was added.
static int AddOneLevel(int t, int level, double* cost, double* loop, TWay* way, int mode) {
    TTeskFile* f = table(t);
    int loops = f->LoopFlag && level < f->FileValueLevel && f->LoopFlag[level];
    if (!loops) {
        *cost += COST_EXTRACT;
        AddOneStep(ST_EXTRACT, t, -1, nullptr, way, *cost, *loop);
    } else if (mode == 1) {
        *cost += COST_LOOP;
        *loop *= LOOP_FANOUT;
        AddOneStep(ST_LOOP_NESTED, t, -1, nullptr, way, *cost, *loop);
    } else {
        return 0;
    }
    ExplorePredicates(cost, loop, way);
    return 1;
}

void LevelUp(int t, int level, double* cost, double* loop, TWay* way) {
    TTeskFile* f = table(t);
    for (int k = f->CurrentValueLevel; k < level; k++) AddOneLevel(t, k, cost, loop, way, 1);
    int raised = 1;
    while (raised && f->CurrentValueLevel < f->FileValueLevel)
        raised = AddOneLevel(t, f->CurrentValueLevel, cost, loop, way, 0);
}

// ---- key expressions and index paths ----

static int table_number(const TTeskFile* f) {
    for (int i = 0; i < OptimizeGraph.NumberOfFN; i++)
        if (table(i) == f) return i;
    return -1;
}

// The member that gives a column its value must be extracted first.
static void RefVar(int expressed, TTeskVar* var, double* cost, double* loop, TWay* way) {
    if (expressed == -2 || expressed < 0 || var->ListNumber < 0) return;
    TTeskVar* m = OptimizeGraph.RealColumns[ConnectionLists[var->ListNumber].Equ[expressed].Var];
    if (m->fileptr->CurrentValueLevel >= m->LevelsNumber) return;
    var->State |= 1;
    LevelUp(table_number(m->fileptr), m->LevelsNumber, cost, loop, way);
    var->State &= ~1;
}

static int16_t* GenPrimaryEqu(TTeskFile* t, double* cost, double* loop, TWay* way) {
    int16_t* ex = (int16_t*)MALLOC(sizeof(int16_t) * (size_t)(t->PrimaryKeyLevelNumber + 1));
    if (!ex) return nullptr;
    for (int k = 0; k < t->PrimaryKeyLevelNumber; k++) {
        ex[k] = (int16_t)IsExpressed(t->PrimaryKeyTeskVarId[k]);
        RefVar(ex[k], t->PrimaryKeyTeskVarId[k], cost, loop, way);
    }
    return ex;
}

static int has_correlative(const TTeskVar* v) {
    return v->Correlation && *v->Correlation && CPLEN(*v->Correlation) > 0;
}

// The number of key reads of a table whose every level-1 key column is known, 0 when it cannot be
// read by key.
static int key_reads(const TTeskFile* t) {
    if (t->PrimaryKeyLevelNumber <= 0) return 0;
    for (int k = 0; k < t->PrimaryKeyLevelNumber; k++) {
        const TTeskVar* v = t->PrimaryKeyTeskVarId[k];
        if (!v || IsExpressed(v) == -1 || has_correlative(v) || v->TeskScale > 1) return 0;
    }
    const TTeskVar* first = t->PrimaryKeyTeskVarId[0];
    if (IsExpressed(first) != -2) return 1;
    const TConnection* c = &OptimizeGraph.Connections[ConnectionLists[first->ListNumber].Head];
    if (OptimizeGraph.NumberOfC > 1) return 0;
    // the head part's constants are read, each a key, and its check is left out: every one of them
    // an equality, and each the only one of its branch (k = 1 OR k = 2, not k = 1 AND k = 2)
    int keys = 0;
    for (int i = 0; i < c->NumberOfConstantNodes; i++) {
        if (c->ConstantParts[i] != c->AndPart) continue;
        if (c->CompTypes[i] != CT_EQUAL) return 0;
        for (int j = 0; j < i; j++)
            if (c->ConstantParts[j] == c->AndPart && c->ConstantBranches[j] == c->ConstantBranches[i]) return 0;
        keys++;
    }
    return keys;
}

// An index path being gathered: at most INDEX_PATH_MAX lookups, then one ending entry of lNest 0.
typedef struct {
    TIndexData* data;
    int count;
    int abandoned;
} TIndexPath;

static int append_index(TIndexPath* path, TTeskFile* t, TTeskVar* v, long equ, long depth) {
    if (path->count >= INDEX_PATH_MAX) {
        path->abandoned = 1;
        path->data[0].lNest = 0;
        return 0;
    }
    TIndexData* d = &path->data[path->count++];
    memset(d, 0, sizeof *d);
    d->lNest = depth;
    d->pFile = t;
    d->pVar = v;
    d->lEquId = equ;
    path->data[path->count].lNest = 0;
    return 1;
}

// The first qualifying connection of a column that names two columns decides: when its other
// column is the level-1 key of another, unplaced table, that table's number; else -1.
static int joined_key_table(const TTeskVar* v) {
    for (int j = 0; j < v->NumberOfChildren; j++) {
        const TConnection* c = &OptimizeGraph.Connections[v->ConnectionNode[j]];
        if (c->NumberOfVarNodeIds != 2 || !ConnectionQualifies(c)) continue;
        const TTeskVar* w = OptimizeGraph.RealColumns[c->VarNodeIds[0]];
        if (w == v) w = OptimizeGraph.RealColumns[c->VarNodeIds[1]];
        int free_key = w->PrimaryLevel == 1 && w->fileptr != v->fileptr && !(w->fileptr->State & 1);
        return free_key ? table_number(w->fileptr) : -1;
    }
    return -1;
}

static void RecursiveIndex(TTeskFile* t, TIndexPath* path, long depth, double* cost, double* loop, TWay* way) {
    for (int i = 0; i < t->MaxIndexedVar && !path->abandoned; i++) {
        TTeskVar* v = t->IndexedVar[i];
        if (!v || v->LevelsNumber > 2 || v->TeskScale > 1) continue;
        int e = IsExpressed(v);
        if (e != -1) {
            if (append_index(path, t, v, e, depth)) RefVar(e, v, cost, loop, way);
        } else if (v->NumberOfChildren > 0 && v->PrimaryLevel != 1) {
            int u = joined_key_table(v);
            if (u < 0) continue;
            int before = path->count;
            if (!append_index(path, t, v, -1, depth)) return;
            RecursiveIndex(table(u), path, depth + 1, cost, loop, way);
            if (!path->abandoned && path->count == before + 1) {
                path->count = before;
                path->data[before].lNest = 0;
            }
        }
    }
}

// ---- the search ----

// Prices an index path of table t and adds its step; 0 when the path is empty or abandoned.
static int index_read(int t, double* cost, double* loop, TWay* way) {
    TTeskFile* f = table(t);
    TIndexData* data = new_index_path();
    if (!data) return 0;
    TIndexPath path = {data, 0, 0};
    RecursiveIndex(f, &path, 1, cost, loop, way);
    if (path.abandoned || path.count == 0 || data[0].lNest == 0) {
        free_index_path(data);
        return 0;
    }
    int own = 0, k = 1;
    for (int i = 0; i < path.count; i++) {
        if (data[i].lNest == 1) own++;
        if (data[i].lEquId == -1) k++;
    }
    *cost += COST_INDEX * k + COST_KEY_READ * ((double)f->count / 100) / (own ? own : 1);
    *loop *= (double)f->count;
    if (k > 1) *loop /= 100.0 * (k - 1);
    AddOneStep(ST_READ_INDEX, t, 1, data, way, *cost, *loop);
    return 1;
}

// The cheapest equivalent table already placed (the first on ties), or -1.
static int absorbing_table(const TTeskFile* f) {
    int best = -1;
    for (int i = 0; i < f->NumberOfEquivalences; i++) {
        int e = f->EquivalentFileNodeId[i];
        if (!(table(e)->State & 1)) continue;
        if (best < 0 || table(e)->Nest < table(best)->Nest) best = e;
    }
    return best;
}

// A single number-key read of table f by a column of a table placed before, of the key's own type,
// where the walks expected outnumber f's rows (KEY_OR_INDEX_WALKS_PER_ROW a row): the read may then
// become a transient index's probe at run time (optimize.h, STEP_KEY_OR_INDEX). The equality's part
// in *part: it stays a check on f's rows. A text key is never weighed (a file whose ids fold case
// finds "aa" for the key "AA", which the equality would not pass).
static int key_or_index(const TTeskFile* f, int* part) {
    if (f->PrimaryKeyLevelNumber != 1 || f->count > TRANSIENT_ROWS_MAX) return 0;
    if (OuterWalks < KEY_OR_INDEX_WALKS_PER_ROW * (double)(f->count > 1 ? f->count : 1)) return 0;
    const TTeskVar* key = f->PrimaryKeyTeskVarId[0];
    if (!key || key->rt_type != IT_ARITH || IsExpressed(key) < 0) return 0;
    // its first value level is extracted at once after the read: the check lands on that level
    if (f->FileValueLevel < 1 || (f->LoopFlag && f->LoopFlag[0])) return 0;
    for (int p = 0; p < NumberOfParts; p++) {
        TNodePtr k = nullptr, probe = nullptr;
        TTeskFile* other = nullptr;
        if (Used[p] || !TransientEquality(p, f, &k, &probe, &other) || !(other->State & 1)) continue;
        if (TransientColumn(k, f) != key) continue;
        *part = p;
        return 1;
    }
    return 0;
}

// Reads table t in the cheapest way open to it at this point of the way.
static void read_table(int t, double* cost, double* loop, TWay* way) {
    TTeskFile* f = table(t);
    int from = absorbing_table(f);
    if (from >= 0) {
        int16_t* ex = GenPrimaryEqu(f, cost, loop, way);
        AddOneStep(ST_ABSORPTION, t, from, ex, way, *cost, *loop);
        return;
    }
    int r = key_reads(f);
    int part = -1;
    if (r == 1 && key_or_index(f, &part)) {
        // priced as the key read it is at worst; its equality, checked on the rows, passes one
        *cost += COST_KEY_READ;
        if (PartPenalty[part].Probability) *loop *= PartPenalty[part].Probability;
        AddOneStep(ST_READ_SEQUENTIALLY, t, STEP_KEY_OR_INDEX, nullptr, way, *cost, *loop);
        return;
    }
    if (r > 0) {
        int16_t* ex = GenPrimaryEqu(f, cost, loop, way);
        *cost += COST_KEY_READ * r;
        *loop *= r;
        AddOneStep(ST_READ_RECORD, t, 1, ex, way, *cost, *loop);
        return;
    }
    if (f->MaxIndexedVar > 0 && index_read(t, cost, loop, way)) return;
    *cost += COST_SEQUENTIAL * (double)f->count;
    *loop *= (double)f->count;
    AddOneStep(ST_READ_SEQUENTIALLY, t, 0, nullptr, way, *cost, *loop);
}

// The end of a way: every table's remaining value levels, then the checks not yet made.
static void finish_way(double* cost, double* loop, TWay* way) {
    for (int i = 0; i < OptimizeGraph.NumberOfFN; i++)
        if (table(i)->CurrentValueLevel < table(i)->FileValueLevel)
            LevelUp(i, table(i)->FileValueLevel, cost, loop, way);
    for (int p = 0; p < NumberOfParts; p++)
        if (!Used[p]) check_step(p, cost, loop, way);
}

// Keeps the way followed by its sub-way as the depth's best.
static TWay* keep_best(TWay* best, TWay* way, TWay* sub, double fine) {
    WayDestructor(best, 1);
    MergeWays(way, way, sub);
    WayDestructor(sub, 2);
    way->Fine = fine;
    return way;
}

int SearchBounded = 1;

// The bound handed to a sub-search: what is left of limit after a start of this cost, in the
// sub-search's units, with a margin against rounding (see the head of the file).
static double sub_bound(double limit, double cost, double loop) {
    if (!SearchBounded || limit >= NO_WAY_YET || loop <= 0) return NO_WAY_YET;
    double rest = (limit - cost) / loop;
    return rest * (1 + 1e-9) + 1e-6;
}

static int search(int style, TWay** best_slot, double bound) {
    TWay* best = nullptr;
    double min_fine = NO_WAY_YET;  // the cheapest whole way from this depth on
    int tried = 0;
    for (int t = 0; t < OptimizeGraph.NumberOfFN; t++) {
        TTeskFile* f = table(t);
        if (f->State & 1) continue;
        if (StopRequested()) break;
        f->Nest = SearchNest;
        TWay* way = NewWay(SearchNest);
        if (!way) break;
        double cost = 1.0, loop = 1.0;
        read_table(t, &cost, &loop, way);
        if (way->Length > 0 && way->Step[way->Length - 1].ElementType == ST_READ_SEQUENTIALLY &&
            way->Step[way->Length - 1].Index != STEP_KEY_OR_INDEX)
            tried++;
        LevelUp(t, f->CurrentValueLevel, &cost, &loop, way);
        if (SearchNest == OptimizeGraph.NumberOfFN) {
            finish_way(&cost, &loop, way);
            way->Fine = cost;
            WayRollBack(way);
            WayDestructor(best, 1);
            best = way;
            min_fine = cost;
            continue;
        }
        // costs only grow along a way: a start that already costs more than the best whole way
        // from this depth, or than the bound from above, cannot lead to a cheaper one
        const double limit = best && min_fine < bound ? min_fine : bound;
        if ((best && cost > min_fine) || (SearchBounded && cost > bound)) {
            WayRollBack(way);
            WayDestructor(way, 1);
            continue;
        }
        SearchNest++;
        TWay* sub = nullptr;
        const double walks = OuterWalks;
        OuterWalks *= loop;
        tried += search(style, &sub, sub_bound(limit, cost, loop));
        OuterWalks = walks;
        SearchNest--;
        double fine = cost + (sub ? sub->Fine : 0) * loop;
        WayRollBack(way);
        // no sub-way: none within the bound (or no memory); this start leads nowhere
        if (!sub || (best && fine > min_fine)) {
            WayDestructor(way, 1);
            WayDestructor(sub, 1);
            continue;
        }
        // equal costs go to the later table
        best = keep_best(best, way, sub, fine);
        min_fine = fine;
    }
    *best_slot = best;
    return tried;
}

// Up to this many tables every order is tried (a level of 7 plans in milliseconds); beyond it the
// orders are too many, and the way is built greedily.
enum { SEARCH_EXHAUSTIVE_MAX = 7 };

// What reading table t next, at this point of the way, costs and leaves: the cost and the loop after
// its read and its value levels, and whether anything restricts the read (a key, an index, an
// absorption, or a condition checked at once). The way is left as it was.
typedef struct {
    double cost, loop;
    int restricted;
} TNextRead;

static TNextRead price_next(int t) {
    TTeskFile* f = table(t);
    f->Nest = SearchNest;
    TNextRead r = {NO_WAY_YET, NO_WAY_YET, 0};
    TWay* way = NewWay(SearchNest);
    if (!way) return r;
    double c = 1.0, l = 1.0;
    read_table(t, &c, &l, way);
    LevelUp(t, f->CurrentValueLevel, &c, &l, way);
    for (int i = 0; i < way->Length; i++) {
        int type = way->Step[i].ElementType;
        if (type != ST_READ_SEQUENTIALLY && type != ST_EXTRACT && type != ST_LOOP_NESTED) r.restricted = 1;
        if (type == ST_READ_SEQUENTIALLY && way->Step[i].Index == STEP_KEY_OR_INDEX) r.restricted = 1;
    }
    WayRollBack(way);
    WayDestructor(way, 1);
    r.cost = c;
    r.loop = l;
    return r;
}

// Whether a condition not yet checked ties table t to another table still to be read: such a table
// could restrict t, so t read unrestricted before it would be read whole once per row of the others.
static int tied_to_unplaced(int t) {
    for (int p = 0; p < NumberOfParts; p++) {
        if (Used[p]) continue;
        const TOptimize* o = &InfoBox[p];
        int names_t = 0, names_other = 0;
        for (int i = 0; i < o->FilesInvolved; i++) {
            int u = o->FileHandles[i].Index;
            if (u == t) names_t = 1;
            else if (!(table(u)->State & 1)) names_other = 1;
        }
        if (names_t && names_other) return 1;
    }
    return 0;
}

// The order of two reads a and b in a nested loop: a first costs cost(a) + loop(a) * cost(b), so a
// comes first when (loop(a) - 1) / cost(a) is the smaller (a selective read, below one row, early;
// a read that multiplies the rows, late).
static double rank(const TNextRead* r) { return (r->loop - 1) / (r->cost > 0 ? r->cost : 1); }

// Chooses the table to read next: never one that would be read unrestricted while a table that a
// condition ties it to is still unread (that table comes first and restricts it), unless every
// table left is so; among the rest the one of least rank, then the cheaper, then the first.
static int greedy_pick(TNextRead* picked) {
    int pick = -1, pick_deferred = 1;
    for (int t = 0; t < OptimizeGraph.NumberOfFN; t++) {
        if (table(t)->State & 1) continue;
        if (StopRequested()) return -1;
        TNextRead r = price_next(t);
        const int deferred = !r.restricted && tied_to_unplaced(t);
        int better = pick < 0 || (pick_deferred && !deferred);
        if (!better && deferred == pick_deferred) {
            const double a = rank(&r), b = rank(picked);
            better = a < b || (a == b && r.cost < picked->cost);
        }
        if (better) pick = t, pick_deferred = deferred, *picked = r;
    }
    return pick;
}

// The way built a table at a time, each time the table greedy_pick chooses. Each depth prices every
// table left once, so a level of n tables is planned in about n * n prices.
static int greedy(int style, TWay** best_slot) {
    *best_slot = nullptr;
    TNextRead next;
    int pick = greedy_pick(&next);
    if (pick < 0) return 0;
    TTeskFile* f = table(pick);
    f->Nest = SearchNest;
    TWay* way = NewWay(SearchNest);
    if (!way) return 0;
    double cost = 1.0, loop = 1.0;
    read_table(pick, &cost, &loop, way);
    LevelUp(pick, f->CurrentValueLevel, &cost, &loop, way);
    if (SearchNest == OptimizeGraph.NumberOfFN) {
        finish_way(&cost, &loop, way);
        way->Fine = cost;
        WayRollBack(way);
        *best_slot = way;
        return 1;
    }
    SearchNest++;
    TWay* sub = nullptr;
    const double walks = OuterWalks;
    OuterWalks *= loop;
    int tried = greedy(style, &sub);
    OuterWalks = walks;
    SearchNest--;
    WayRollBack(way);
    if (!sub) {
        WayDestructor(way, 1);
        return tried;
    }
    *best_slot = keep_best(nullptr, way, sub, cost + sub->Fine * loop);
    return tried + 1;
}

int Recursive(int style, TWay** best_slot) {
    if (OptimizeGraph.NumberOfFN <= SEARCH_EXHAUSTIVE_MAX) return search(style, best_slot, NO_WAY_YET);
    GreedyPricing = 1;
    const int tried = greedy(style, best_slot);
    GreedyPricing = 0;
    return tried;
}

void MakeSimpleWay(TWay** slot) {
    TWay* way = NewWay(1);
    *slot = way;
    if (!way) return;
    double cost = 1.0, loop = 1.0;
    SearchNest = 1;
    for (int t = 0; t < OptimizeGraph.NumberOfFN; t++) AddOneStep(ST_READ_SEQUENTIALLY, t, 0, nullptr, way, cost, loop);
    double c0 = 0, l0 = 1;
    for (int t = 0; t < OptimizeGraph.NumberOfFN; t++) LevelUp(t, table(t)->FileValueLevel, &c0, &l0, way);
    for (int p = 0; p < NumberOfParts; p++)
        if (!Used[p]) AddOneStep(ST_CHECK, p, 0, nullptr, way, cost, loop);
    WayRollBack(way);
}

TWay* SearchWay(void) {
    for (int i = 0; i < OptimizeGraph.NumberOfFN; i++) {
        table(i)->State &= ~1;
        table(i)->Nest = -1;
    }
    MakeConnectionLists();
    FindAbsorptions();
    TWay* best = nullptr;
    SearchNest = 1;
    OuterWalks = 1.0;
    Recursive(0, &best);
    SearchNest = 0;
    return best;
}
