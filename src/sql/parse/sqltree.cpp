// Parse tree nodes, query levels and their release.
#include "sql/parse/sqltree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sql/parse/sqlscan.h"
#include "sql/support/sqlsup.h"

// Builds the parse tree and the query levels with their column names, and releases both. Nodes
// come from a chain of banks that starts at FirstSyntaxNodeBank and grows at LastSyntaxNodeBank;
// they are never freed singly, but go bank by bank in free_nodes. Children must be made before
// their parent, because each inner node computes its depth from theirs. Levels are linked twice,
// by parent for nesting and by next in order of creation, and the second chain is the one release
// follows. ParseMain sets the shared pointers before a parse, and FreeParserInstance gives back
// what the instance holds.
TSyntaxNodeBank* FirstSyntaxNodeBank = nullptr;
TSyntaxNodeBank* LastSyntaxNodeBank = nullptr;
TGlobalList* current_list = nullptr;
TGlobalList* previous_list = nullptr;
TGlobalList* main_list = nullptr;
// While 0, put_var finds unqualified names but does not add them.
int PushColumnFlag = 1;
int TreeDepthExceeded = 0;
int TreeDepthExceededAt = 0;

// Banks freed with a parse are kept for the next one (the engine runs on one thread): a statement
// takes a few banks, and making and freeing them per statement cost more than parsing it. A kept
// bank is zeroed when it is given back, as a new one would be.
enum { SPARE_BANKS = 16 };
static TSyntaxNodeBank* SpareBanks = nullptr;
static int NumberOfSpareBanks = 0;

TSyntaxNodeBank* new_bank(void) {
    if (SpareBanks) {
        TSyntaxNodeBank* b = SpareBanks;
        SpareBanks = b->Flink;
        NumberOfSpareBanks--;
        // Flink still leads to the next spare; left in place, it would tie the spare banks into
        // the parse's chain.
        b->Flink = nullptr;
        return b;
    }
    return (TSyntaxNodeBank*)CALLOC(1, sizeof(TSyntaxNodeBank));
}

static void spare_bank(TSyntaxNodeBank* b) {
    if (NumberOfSpareBanks >= SPARE_BANKS) {
        free(b);
        return;
    }
    // Only the nodes handed out can be non-zero, so clearing those is enough. This must precede
    // the reset of NodesNumber, and the nodes' texts must already be freed, as their pointers are
    // lost here.
    memset(b->Nodes, 0, sizeof(node_t) * (size_t)b->NodesNumber);
    b->NodesNumber = 0;
    b->Flink = SpareBanks;
    SpareBanks = b;
    NumberOfSpareBanks++;
}

// Needs LastSyntaxNodeBank set. A node keeps its address for the whole parse, since a full bank is
// followed by another and never moved.
node_t* node_alloc(void) {
    if (LastSyntaxNodeBank->NodesNumber >= NODES_PER_BANK) {
        TSyntaxNodeBank* b = new_bank();
        if (!b) return nullptr;
        LastSyntaxNodeBank->Flink = b;
        LastSyntaxNodeBank = b;
    }
    return &LastSyntaxNodeBank->Nodes[LastSyntaxNodeBank->NodesNumber++];
}

node_t* leaf(int kind, const char* text) {
    node_t* n = node_alloc();
    if (!n) return nullptr;
    n->typ = (int16_t)kind;
    n->cnt = 0;
    n->depth = 1;
    switch (kind) {
    // These kinds own a copy of their text, which free_nodes releases. For the others id stays
    // null and text is ignored.
    case 0: case 1: case 3: case 4: case 6: case 7: case 8: case 10: case 12: case 13:
        n->id = STRDUP(text);
        break;
    default: break;
    }
    return n;
}

static int depth_of(const node_t* n) { return n ? n->depth : 0; }

// A list link keeps the depth of the list so far: lists are walked iteratively, so a long list is
// not a deep tree. Any other node is one deeper than its deepest child.
static void set_depth(node_t* n) {
    int d;
    // With a list of depth 2 and a leaf as the new item, the link gets max(2, 1 + 1) = 2, however
    // long the list becomes. The test on cnt keeps out leaves, whose kinds share numbers with
    // inner kinds.
    if (n->typ == NK_CLAUSE && n->etyp == CL_LIST && n->cnt == 2) {
        d = depth_of(n->a1);
        if (depth_of(n->a2) + 1 > d) d = depth_of(n->a2) + 1;
    } else {
        const node_t* kids[6] = {n->a1, n->a2, n->a3, n->a4, n->a5, n->a6};
        d = 0;
        for (int i = 0; i < 6; i++)
            if (depth_of(kids[i]) > d) d = depth_of(kids[i]);
        d++;
    }
    if (d > TREE_DEPTH_MAX) {
        // Keeps the offset of the first node over the bound; later ones do not move it.
        if (!TreeDepthExceeded) TreeDepthExceededAt = ScanTokenStart;
        TreeDepthExceeded = 1;
        // The cap makes every ancestor compute 2001 and be capped again, so the statement's top
        // node also ends at 2000, which is what drop_deep_statements looks for.
        d = TREE_DEPTH_MAX;
    }
    n->depth = (uint16_t)d;
}

static node_t* enode(int kind, int sub, int cnt, node_t* a1, node_t* a2, node_t* a3, node_t* a4, node_t* a5,
                     node_t* a6) {
    node_t* n = node_alloc();
    if (!n) return nullptr;
    n->typ = (int16_t)kind;
    n->etyp = (int16_t)sub;
    n->cnt = (int16_t)cnt;
    n->a1 = a1;
    n->a2 = a2;
    n->a3 = a3;
    n->a4 = a4;
    n->a5 = a5;
    n->a6 = a6;
    // Comes last because it reads the kind, the count and the children just stored.
    set_depth(n);
    return n;
}

node_t* enode1(int k, int s, node_t* a1) { return enode(k, s, 1, a1, 0, 0, 0, 0, 0); }

node_t* signed_node(int sign, node_t* operand) {
    // LF_NUMBER and NK_AVG are both 3, and cnt 0 is what marks the leaf. A literal that already
    // has a sign does not qualify, so a minus before -5 gives a sign node over it rather than the
    // text "--5".
    const bool literal = operand && operand->typ == LF_NUMBER && operand->cnt == 0 && operand->id &&
                         operand->id[0] != '-' && operand->id[0] != '+';
    if (!literal) return enode1(sign, 0, operand);
    // A plus changes nothing: the literal comes back without a sign in its text.
    if (sign != NK_NEG) return operand;
    // Two more bytes, for the sign and the NUL. If this fails, the untouched operand goes under a
    // sign node instead.
    char* text = (char*)MALLOC(strlen(operand->id) + 2);
    if (!text) return enode1(sign, 0, operand);
    text[0] = '-';
    strcpy(text + 1, operand->id);
    free(operand->id);
    operand->id = text;
    return operand;
}
node_t* enode2(int k, int s, node_t* a1, node_t* a2) { return enode(k, s, 2, a1, a2, 0, 0, 0, 0); }
node_t* enode3(int k, int s, node_t* a1, node_t* a2, node_t* a3) { return enode(k, s, 3, a1, a2, a3, 0, 0, 0); }
node_t* enode4(int k, int s, node_t* a1, node_t* a2, node_t* a3, node_t* a4) {
    return enode(k, s, 4, a1, a2, a3, a4, 0, 0);
}
node_t* enode5(int k, int s, node_t* a1, node_t* a2, node_t* a3, node_t* a4, node_t* a5) {
    return enode(k, s, 5, a1, a2, a3, a4, a5, 0);
}
node_t* enode6(int k, int s, node_t* a1, node_t* a2, node_t* a3, node_t* a4, node_t* a5, node_t* a6) {
    return enode(k, s, 6, a1, a2, a3, a4, a5, a6);
}

void free_nodes(TSyntaxNodeBank* b) {
    while (b) {
        for (int i = 0; i < b->NodesNumber; i++) free(b->Nodes[i].id);
        // Read first, because spare_bank frees the bank or relinks its Flink.
        TSyntaxNodeBank* next = b->Flink;
        spare_bank(b);
        b = next;
    }
}

// ---- query levels ----

TGlobalList* create_list(TGlobalList* parent, TGlobalList* previous) {
    TGlobalList* l = (TGlobalList*)CALLOC(1, sizeof(TGlobalList));
    if (!l) return nullptr;
    l->parent = parent;
    // The first level, made with no previous one, becomes the head that ParseMain hands to the
    // instance. current_list is left for the caller to set.
    if (previous)
        previous->next = l;
    else
        main_list = l;
    previous_list = l;
    return l;
}

enum { LOC_EMPTY, LOC_FRONT, LOC_AFTER, LOC_FOUND, LOC_END };

// Entries are sorted by name ascending and, under one name, by qualifier descending. Sets where to
// the match, to the entry to insert after, or to null for the front; on an empty level it is not
// touched.
static int locate_list(TGlobalList* level, const char* name, const char* qualifier, TTeskVarId** where) {
    if (!level->First) return LOC_EMPTY;
    TTeskVarId* prev = nullptr;
    for (TTeskVarId* e = level->First; e; prev = e, e = e->Next) {
        int c = cistrcmp(e->name, name);
        if (c == 0) {
            int q = cistrcmp(e->file, qualifier);
            if (q == 0) {
                *where = e;
                return LOC_FOUND;
            }
            // With ID of T2 in the list, ID of T3 goes before it, while ID of T1 moves on past it.
            if (q < 0) c = 1;  // a smaller qualifier: insert before it
            else continue;
        }
        if (c > 0) {
            *where = prev;
            return prev ? LOC_AFTER : LOC_FRONT;
        }
    }
    *where = level->Last;
    return LOC_END;
}

TTeskVarId* put_var(TGlobalList* level, const char* name, const char* qualifier, TTeskVarId* entry) {
    if (!level || !name) return nullptr;
    TTeskVarId* where = nullptr;
    int r = locate_list(level, name, qualifier, &where);
    // The existing entry is returned; one passed in by the caller is neither linked nor freed.
    if (r == LOC_FOUND) return where;
    if (!PushColumnFlag && !qualifier) return nullptr;
    // Once linked, an entry belongs to the level, whose destructor frees it with its name and
    // file, so these must be heap blocks of its own.
    TTeskVarId* e = entry;
    if (!e) {
        e = (TTeskVarId*)CALLOC(1, sizeof(TTeskVarId));
        if (!e) return nullptr;
        e->name = STRDUP(name);
        e->file = STRDUP(qualifier);
    }
    // The index is the order of arrival, not the place in the list: B then A gives B 0 and A 1,
    // though A stands first.
    e->index = level->number++;
    switch (r) {
    case LOC_EMPTY:
        e->Next = nullptr;
        level->First = level->Last = e;
        break;
    case LOC_FRONT:
        e->Next = level->First;
        level->First = e;
        break;
    case LOC_AFTER:
        // An entry always follows where in this case, so Last stays valid.
        e->Next = where->Next;
        where->Next = e;
        break;
    default:
        e->Next = nullptr;
        level->Last->Next = e;
        level->Last = e;
        break;
    }
    return e;
}

void pop_list(node_t* node) {
    // The node remembers the level being closed, which is not freed: it stays reachable through
    // the chain from main_list.
    if (node) node->ref.ilist = current_list;
    if (current_list) current_list = current_list->parent;
}

void GlobalListDestructor(TGlobalList* level) {
    TTeskVarId* e = level->First;
    while (e) {
        // Saved before the entry holding the link is freed.
        TTeskVarId* next = e->Next;
        free(e->name);
        free(e->file);
        free(e);
        e = next;
    }
    free(level);
}

void GlobalListOfListsDestructor(TGlobalList* first) {
    while (first) {
        TGlobalList* next = first->next;
        GlobalListDestructor(first);
        first = next;
    }
}

void FreeParserInstance(TParserInstance* inst) {
    if (!inst) return;
    free_nodes(inst->FirstSyntaxNodeBank);
    GlobalListOfListsDestructor(inst->GlobalList);
    // MainNode lies in the banks released above, so only the record is freed.
    for (int i = 0; i < inst->NumberOfStatementInstance; i++) free(inst->StatementInstance[i]);
    free(inst->StatementInstance);
    free(inst->SQLText);
    free(inst->Name);
    free(inst);
}
