// The optimization graph of one query level: connections (one per AND part that relates columns to
// one another or to constants), equivalence lists of columns joined by simple comparisons with the
// matrix of connections through which one member follows from another, absorptions between two
// instances of one table, and the question whether a column is already determined.
#include <cstdlib>
#include <cstring>

#include "sql/optimize/optimize.h"
#include "sql/support/sqlsup.h"

// Connections are gathered per AND part by MakeConnection and MakeSingleConnection, and each
// column notes the numbers of the connections that name it. MakeConnectionLists then walks from
// connection to column and back, puts the columns it reaches into one list and fills that list's
// matrix. FindAbsorptions and IsExpressed read the list number this leaves on a column, so the
// lists must be built before either is asked. Connections, lists and columns refer to one another
// by number, because the arrays may move as they grow. FreeConnectionLists still needs the graph's
// columns and has to run before OptimizeGraphDestructor(-1).
TOptimizeGraph OptimizeGraph;
TConnectionList* ConnectionLists = nullptr;
int NumberOfConnectionLists = 0;

static TTeskVar* column_at(int pos) { return OptimizeGraph.RealColumns[pos]; }

// Accepts a comparison whose operands are each a bare column or a constant: a = b and a > 5 give
// 1, a + 1 = b gives 0. A null operand gives 0 as well.
int IsStrict(TNodePtr node) {
    if (!node || ((GenericTNode*)node)->type != __COMPARE) return 0;
    __COMPARE_node* c = (__COMPARE_node*)node;
    TNodePtr ops[2] = {c->operand1, c->operand2};
    for (TNodePtr op : ops) {
        int t = op ? ((GenericTNode*)op)->type : -1;
        if (t != __VARIABLE && t != __CONSTANT) return 0;
    }
    return 1;
}

// Appends a zeroed connection; its number, or -1 without memory.
static int new_connection(int part) {
    int n = OptimizeGraph.NumberOfC;
    // The array may move here, so a TConnection pointer taken before this call must not be used
    // after it.
    TConnection* c = (TConnection*)REALLOC(OptimizeGraph.Connections, sizeof(TConnection) * (size_t)(n + 1));
    if (!c) return -1;
    OptimizeGraph.Connections = c;
    memset(&c[n], 0, sizeof c[n]);
    c[n].AndPart = (int16_t)part;
    c[n].Logic = LT_AND;
    OptimizeGraph.NumberOfC = (int16_t)(n + 1);
    return n;
}

// On failure the caller's array and count stay as they were; the count rises only once the array
// has grown.
static int append16(int16_t** array, int16_t* count, int value) {
    int16_t* a = (int16_t*)REALLOC(*array, sizeof(int16_t) * (size_t)(*count + 1));
    if (!a) return 0;
    a[(*count)++] = (int16_t)value;
    *array = a;
    return 1;
}

// Links both ways: the connection lists its columns and each column lists the connection among its
// children, which is how GetAllEquivalence gets from one to the other. An empty column list makes
// nothing and gives -1.
int MakeConnection(int part, const int16_t* vars, int n) {
    if (n <= 0) return -1;
    int id = new_connection(part);
    if (id < 0) return -1;
    TConnection* c = &OptimizeGraph.Connections[id];
    for (int i = 0; i < n; i++) {
        if (!append16(&c->VarNodeIds, &c->NumberOfVarNodeIds, vars[i])) return -1;
        TTeskVar* v = column_at(vars[i]);
        if (!append16(&v->ConnectionNode, &v->NumberOfChildren, id)) return -1;
    }
    return id;
}

// Element n of *array, which grows to n + 1 elements; false without memory.
template <typename T>
static bool put_at(T** array, int n, T value) {
    T* a = (T*)REALLOC(*array, sizeof(T) * (size_t)(n + 1));
    if (!a) return false;
    a[n] = value;
    *array = a;
    return true;
}

// The four arrays run parallel, one entry per constant. The count rises only after all four have
// grown, so a failure part way leaves entries past the count, which the next call overwrites.
static int add_constant(TConnection* c, TNodePtr constant, TComparisonType ct, int part, int branch) {
    int n = c->NumberOfConstantNodes;
    if (!put_at(&c->ConstantNodes, n, constant) || !put_at(&c->CompTypes, n, ct) ||
        !put_at(&c->ConstantParts, n, (int16_t)part) || !put_at(&c->ConstantBranches, n, (int16_t)branch))
        return 0;
    c->NumberOfConstantNodes = (int16_t)(n + 1);
    return 1;
}

// Drops the constants a part gave a connection (an OR abandoned part way).
static void drop_constants_of(TConnection* c, int part) {
    // k never passes i, so the kept constants move down in place and keep their order in all four
    // arrays.
    int k = 0;
    for (int i = 0; i < c->NumberOfConstantNodes; i++) {
        if (c->ConstantParts[i] == part) continue;
        c->ConstantNodes[k] = c->ConstantNodes[i];
        c->CompTypes[k] = c->CompTypes[i];
        c->ConstantParts[k] = c->ConstantParts[i];
        c->ConstantBranches[k] = c->ConstantBranches[i];
        k++;
    }
    c->NumberOfConstantNodes = (int16_t)k;
}

// Comparisons of one column with constants, from several AND parts or the branches of one OR,
// collect in one connection whose logic is that of its first constant. A connection of two columns
// takes no constant: a join that named the column first would else become its constants' head.
int MakeSingleConnection(int part, TNodePtr constant, TComparisonType ct, int var, TLogicType logic, int branch) {
    // Example: x > 2 in part 0 and x < 9 in part 3 give one connection with AndPart 0 and
    // ConstantParts {0, 3}; the logic passed with the second is not used. The result is 0 or -1,
    // not a connection number as from MakeConnection.
    int found = 0;
    for (int i = 0; i < OptimizeGraph.NumberOfC; i++) {
        TConnection* c = &OptimizeGraph.Connections[i];
        if (c->NumberOfVarNodeIds == 1 && c->VarNodeIds[0] == var) {
            if (!add_constant(c, constant, ct, part, branch)) return -1;
            found = 1;
        }
    }
    if (found) return 0;
    int16_t v = (int16_t)var;
    int id = MakeConnection(part, &v, 1);
    if (id < 0) return -1;
    OptimizeGraph.Connections[id].Logic = logic;
    return add_constant(&OptimizeGraph.Connections[id], constant, ct, part, branch) ? 0 : -1;
}

static void free_connection(TConnection* c) {
    free(c->VarNodeIds);
    free(c->ConstantNodes);
    free(c->CompTypes);
    free(c->ConstantParts);
    free(c->ConstantBranches);
}

// A dropped number is given out again to the next connection made, so a column that kept it would
// lead the walk to a connection that does not name it.
static void unlink_connection(int id) {
    for (int i = 0; i < OptimizeGraph.NumberOfVN; i++) {
        TTeskVar* v = column_at(i);
        int k = 0;
        for (int j = 0; j < v->NumberOfChildren; j++)
            if (v->ConnectionNode[j] != id) v->ConnectionNode[k++] = v->ConnectionNode[j];
        v->NumberOfChildren = (int16_t)k;
    }
}

// A part's connections are the last ones made: they are dropped from the end.
void OptimizeGraphDestructor(int part) {
    if (part >= 0) {
        // MakeSingleConnection may have added this part's constants to a connection that an
        // earlier part made. That connection stays, so its constants are sorted out one by one.
        for (int i = 0; i < OptimizeGraph.NumberOfC; i++) drop_constants_of(&OptimizeGraph.Connections[i], part);
        while (OptimizeGraph.NumberOfC > 0 && OptimizeGraph.Connections[OptimizeGraph.NumberOfC - 1].AndPart == part) {
            // Taking connections from the end leaves the numbers of the others unchanged, so only
            // the dropped number has to be unlinked.
            int id = --OptimizeGraph.NumberOfC;
            free_connection(&OptimizeGraph.Connections[id]);
            unlink_connection(id);
        }
        return;
    }
    for (int i = 0; i < OptimizeGraph.NumberOfC; i++) free_connection(&OptimizeGraph.Connections[i]);
    free(OptimizeGraph.Connections);
    for (int i = 0; i < OptimizeGraph.NumberOfFN; i++) {
        free(OptimizeGraph.FileNodes[i]->LoopFlag);
        OptimizeGraph.FileNodes[i]->LoopFlag = nullptr;
    }
    free(OptimizeGraph.FileNodes);
    memset(&OptimizeGraph, 0, sizeof OptimizeGraph);
}

// ---- equivalence lists ----

// Two columns join one list only through an equality: a list says its members hold one value, which
// is what lets a key read take one member's value for another.
int ConnectionQualifies(const TConnection* c) {
    // Constants qualify a connection whatever its part looks like, so x = 1 OR x = 2 passes though
    // the part is no comparison. Without constants the part must be strict, and for two columns an
    // equality too: a = b links them, a < b does not.
    TNodePtr part = ExParts ? ExParts[c->AndPart] : nullptr;
    if (c->NumberOfVarNodeIds > 2) return 0;
    if (c->NumberOfConstantNodes > 0) return 1;
    if (!IsStrict(part)) return 0;
    return c->NumberOfVarNodeIds < 2 || ((__COMPARE_node*)part)->ComparisonType == CT_EQUAL;
}

// A matrix cell may hold the last link of a longer chain, so the connection's own two columns are
// compared with the two members. With a = b as connection 0 and b = c as connection 1, the cell
// from a to c holds 1, which names b and c, and the result is -1.
int DirectEquality(const TConnectionList* l, int a, int b) {
    if (a < 0 || b < 0 || a >= l->NumberOfVars || b >= l->NumberOfVars || a == b) return -1;
    int id = l->Matrix[a * l->NumberOfVars + b];
    if (id < 0) return -1;
    const TConnection* c = &OptimizeGraph.Connections[id];
    if (c->NumberOfVarNodeIds != 2 || c->NumberOfConstantNodes > 0) return -1;
    int x = c->VarNodeIds[0], y = c->VarNodeIds[1];
    int va = l->Equ[a].Var, vb = l->Equ[b].Var;
    return (x == va && y == vb) || (x == vb && y == va) ? id : -1;
}

static TConnectionList* AddConnectionList(void) {
    TConnectionList* l =
        (TConnectionList*)REALLOC(ConnectionLists, sizeof(TConnectionList) * (size_t)(NumberOfConnectionLists + 1));
    if (!l) return nullptr;
    ConnectionLists = l;
    TConnectionList* list = &l[NumberOfConnectionLists++];
    memset(list, 0, sizeof *list);
    // 0 is a valid connection number, so a list without a head needs -1.
    list->Head = -1;
    return list;
}

// Members join through the connection that reached them; the walk follows every qualifying,
// unvisited connection of each new member. The depth is bounded by the level's columns.
static void GetAllEquivalence(int id, int list_no) {
    TConnection* c = &OptimizeGraph.Connections[id];
    TConnectionList* list = &ConnectionLists[list_no];
    for (int i = 0; i < c->NumberOfVarNodeIds; i++) {
        // Set before the visited test below: a join may have brought the column in already, and
        // its connection with constants must still become the head. Of several such connections
        // the last one reached stays.
        if (c->NumberOfVarNodeIds == 1) list->Head = (int16_t)id;
        int pos = c->VarNodeIds[i];
        TTeskVar* v = column_at(pos);
        if (v->State & 1) continue;
        // Room is added four members at a time, when the count is 0, 4, 8 and so on.
        if (list->NumberOfVars % 4 == 0) {
            TEqu* e = (TEqu*)REALLOC(list->Equ, sizeof(TEqu) * (size_t)(list->NumberOfVars + 4));
            if (!e) return;
            list->Equ = e;
        }
        v->State |= 1;
        // Place is the member's index in Equ, and so its row and column in the matrix.
        v->Place = list->NumberOfVars;
        list->Equ[list->NumberOfVars++] = {(int16_t)id, (int16_t)pos};
        v->ListNumber = (int16_t)list_no;
        v->ConnectionId = (int16_t)id;
        for (int j = 0; j < v->NumberOfChildren; j++) {
            TConnection* next = &OptimizeGraph.Connections[v->ConnectionNode[j]];
            if ((next->State & 1) || !ConnectionQualifies(next)) continue;
            // Marked before the recursion, so a ring such as a = b, b = c, c = a is not walked
            // without end.
            next->State |= 1;
            GetAllEquivalence(v->ConnectionNode[j], list_no);
            list = &ConnectionLists[list_no];
        }
    }
}

static int16_t* cell(TConnectionList* l, int i, int j) { return &l->Matrix[i * l->NumberOfVars + j]; }

// Searches depth-first for a chain of connections from row to column and returns its last link,
// the one that reaches column. With a = b as 0 and b = c as 1, a to c goes through b and gives 1,
// while c to a gives 0: derived cells need not be symmetric.
int GiveIndex(int row, int column, TConnectionList* list) {
    if (*cell(list, row, column) >= 0) return *cell(list, row, column);
    for (int k = 0; k < list->NumberOfVars; k++) {
        // Flags marks the members already tried, which keeps the search from circling. The row
        // itself is skipped because its diagonal cell is filled and would lead straight back.
        if (k == row || *cell(list, row, k) < 0 || list->Flags[k]) continue;
        list->Flags[k] = 1;
        int r = GiveIndex(k, column, list);
        if (r >= 0) {
            memset(list->Flags, 0, sizeof(int16_t) * (size_t)list->NumberOfVars);
            return r;
        }
    }
    return -1;
}

// Enters the connection that brought each member in, then has GiveIndex derive the pairs left
// over. A connection that brought in no member is not entered.
static void MakeMatrix(TConnectionList* l) {
    int n = l->NumberOfVars;
    l->Matrix = (int16_t*)MALLOC(sizeof(int16_t) * (size_t)(n * n));
    l->Flags = (int16_t*)CALLOC((size_t)n, sizeof(int16_t));
    if (!l->Matrix || !l->Flags) return;
    for (int i = 0; i < n * n; i++) l->Matrix[i] = -1;
    for (int i = 0; i < n; i++) {
        int id = l->Equ[i].ConnectionId;
        const TConnection* c = &OptimizeGraph.Connections[id];
        if (c->NumberOfVarNodeIds == 1) {
            *cell(l, i, i) = (int16_t)id;
            continue;
        }
        int a = column_at(c->VarNodeIds[0])->Place, b = column_at(c->VarNodeIds[1])->Place;
        if (*cell(l, a, a) < 0) *cell(l, a, a) = (int16_t)id;
        if (*cell(l, b, b) < 0) *cell(l, b, b) = (int16_t)id;
        *cell(l, a, b) = *cell(l, b, a) = (int16_t)id;
    }
    // A search may stop at a cell derived just before; that cell too holds a connection naming the
    // column's member, so the result is still a link into j.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            if (*cell(l, i, j) < 0) *cell(l, i, j) = (int16_t)GiveIndex(i, j, l);
}

void MakeConnectionLists(void) {
    for (int i = 0; i < OptimizeGraph.NumberOfC; i++) {
        TConnection* c = &OptimizeGraph.Connections[i];
        if (c->State & 1) continue;
        c->State |= 1;
        // A qualifying connection still unvisited starts a list of its own: had an earlier list
        // held one of its columns, that walk would have taken the connection in.
        if (!ConnectionQualifies(c) || !AddConnectionList()) continue;
        GetAllEquivalence(i, NumberOfConnectionLists - 1);
        MakeMatrix(&ConnectionLists[NumberOfConnectionLists - 1]);
    }
}

void FreeConnectionLists(void) {
    for (int i = 0; i < NumberOfConnectionLists; i++) {
        TConnectionList* l = &ConnectionLists[i];
        for (int k = 0; k < l->NumberOfVars; k++) {
            // With these set back to -1, IsExpressed and same_key_item treat the column as
            // belonging to no list.
            TTeskVar* v = column_at(l->Equ[k].Var);
            v->ListNumber = v->ConnectionId = v->Place = -1;
        }
        free(l->Equ);
        free(l->Matrix);
        free(l->Flags);
    }
    free(ConnectionLists);
    ConnectionLists = nullptr;
    NumberOfConnectionLists = 0;
}

// ---- absorptions and expressed columns ----

void SetFileEquivalence(int a, int b) {
    TTeskFile* fa = OptimizeGraph.FileNodes[a];
    TTeskFile* fb = OptimizeGraph.FileNodes[b];
    append16(&fa->EquivalentFileNodeId, &fa->NumberOfEquivalences, b);
    append16(&fb->EquivalentFileNodeId, &fb->NumberOfEquivalences, a);
}

// Each key column of a needs one of b with the same level and counter in the same equivalence
// list, so that both hold one value: with x.k = y.k the two k columns share a list. The test runs
// from a to b only; FindAbsorptions has checked that the keys are equally long.
static int same_key_item(const TTeskFile* a, const TTeskFile* b) {
    for (int k = 0; k < a->PrimaryKeyLevelNumber; k++) {
        const TTeskVar* x = a->PrimaryKeyTeskVarId[k];
        int matched = 0;
        for (int m = 0; m < b->PrimaryKeyLevelNumber && !matched; m++) {
            const TTeskVar* y = b->PrimaryKeyTeskVarId[m];
            matched = x && y && x->LevelsNumber == y->LevelsNumber && x->counter == y->counter && x->ListNumber != -1 &&
                      x->ListNumber == y->ListNumber;
        }
        if (!matched) return 0;
    }
    return 1;
}

void FindAbsorptions(void) {
    for (int i = 0; i < OptimizeGraph.NumberOfFN; i++)
        for (int j = i + 1; j < OptimizeGraph.NumberOfFN; j++) {
            TTeskFile* a = OptimizeGraph.FileNodes[i];
            TTeskFile* b = OptimizeGraph.FileNodes[j];
            // each reference to a table opens the file apart: a self-join is found by the file
            const int one_file = a->DataHandle == b->DataHandle || _CP_same_file(a->DataHandle, b->DataHandle);
            // Without the test for 0, two tables without a key would match, as same_key_item finds
            // nothing to refuse in an empty key.
            if (one_file && a->PrimaryKeyLevelNumber != 0 &&
                a->PrimaryKeyLevelNumber == b->PrimaryKeyLevelNumber && same_key_item(a, b))
                SetFileEquivalence(i, j);
        }
}

// The result is an index into the list's Equ, not a column position. It depends on which tables
// are placed at the moment (bit 0 of a table's State), so it must be asked again as the search
// moves on.
int IsExpressed(const TTeskVar* var) {
    if (NumberOfConnectionLists == 0 || !var || var->ListNumber < 0) return -1;
    const TConnectionList* l = &ConnectionLists[var->ListNumber];
    int best = -1;
    long best_nest = 0;
    for (int k = 0; k < l->NumberOfVars; k++) {
        const TTeskVar* m = column_at(l->Equ[k].Var);
        if (m == var || !(m->fileptr->State & 1)) continue;
        if (m->fileptr == var->fileptr && m->LevelsNumber <= var->LevelsNumber) continue;
        // The table placed outermost wins, and the first member on ties: of members at Nest 3 and
        // Nest 1 the second is taken.
        if (best < 0 || m->fileptr->Nest < best_nest) {
            best = k;
            best_nest = m->fileptr->Nest;
        }
    }
    // A member of a placed table goes before constants; -2 is returned only when no such member
    // was found.
    if (best >= 0) return best;
    return l->Head >= 0 ? -2 : -1;
}
