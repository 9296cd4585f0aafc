// Lists, the balanced tree and the table interface over both.
#include "sql/support/sqltable.h"

#include <cstdlib>

#include "sql/support/sqlsup.h"

// ---- lists ----

void List_Init(TList* list) {
    // First and Last are both null or both set; append_node tests only Last to tell an empty list.
    list->First = list->Last = nullptr;
    list->Size = 0;
}

unsigned long List_Size(TList* list) { return list->Size; }

// The list node of an element appended to the list.
static void append_node(TList* list, TListNode* node, void* info) {
    node->Info = info;
    node->Next = nullptr;
    node->Prev = list->Last;
    if (list->Last)
        list->Last->Next = node;
    else
        list->First = node;
    list->Last = node;
    list->Size++;
}

// Nothing is compared, so equal elements are all kept. The result is the element as stored: what
// Copy returned, or info itself without a Copy. It is null when no node could be allocated.
void* List_Insert(TList* list, void* info, TBtreeCopy Copy) {
    TListNode* n = (TListNode*)MALLOC(sizeof(TListNode));
    if (!n) return nullptr;
    // Copy runs only once the node exists, so a failed allocation leaves no copied element without
    // an owner.
    append_node(list, n, Copy ? Copy(nullptr, info) : info);
    return n->Info;
}

// The stored element is the first argument of Compare and the sought one the second; Btree_Find
// passes them the other way round.
int List_Find(TList* list, void* info, TBtreeComp Compare) {
    for (TListNode* n = list->First; n; n = n->Next)
        if (Compare(n->Info, info) == 0) return 1;
    return 0;
}

// A job returning 0 ends the walk. Next is read after the job returns, so a job may release the
// element but not the node.
void List_Execute(TList* list, TJob job) {
    if (!list) return;
    for (TListNode* n = list->First; n; n = n->Next)
        if (!job(n->Info)) return;
}

// The job gets the address of the node's slot, so it can put another element in its place.
void List_ExecuteRef(TList* list, TRefJob job) {
    if (!list) return;
    for (TListNode* n = list->First; n; n = n->Next)
        if (!job(&n->Info)) return;
}

void List_Delete(TList* list) {
    if (!list) return;
    free(list->First);
    list->First = list->Last = nullptr;
}

// Only the nodes are freed. Elements that need releasing must be released before, for instance by
// a List_Execute, as the way to them is lost here.
void List_Kill(TList* list) {
    TListNode* n = list->First;
    while (n) {
        TListNode* next = n->Next;
        free(n);
        n = next;
    }
    list->First = list->Last = nullptr;
}

void** List_FirstRef(TList* list) { return list->First ? &list->First->Info : nullptr; }

// ---- balanced tree ----

void Btree_Init(TBtree* tree, int UseMiddleLink) {
    // This flag decides how link[1] of each node is read: as the element itself or as the head of
    // a TMiddleList. It must not change once the tree has nodes, which is why Table_KeepEqual
    // builds a second tree.
    tree->IsTriple = UseMiddleLink;
    tree->Root = nullptr;
    // Size counts elements, not nodes: three equal elements in one middle list add 3.
    tree->Size = 0;
    tree->Height = 0;
}

unsigned long Btree_Size(TBtree* tree) { return tree->Size; }

// In a middle list the head stands for the whole node, as its elements all compare equal. The list
// is never empty, because a node is hung in only with its first entry.
static void* element_of(TBtree* tree, TBtreeNode* n) {
    if (tree->IsTriple) return ((TMiddleList*)n->link[1])->Info;
    return (void*)n->link[1];
}

static void* make_info(TInsCtrlBlock* b) { return b->Copy ? b->Copy(nullptr, b->NewInfo) : b->NewInfo; }

// index of the side: -1 -> 0 (left), 1 -> 2 (right)
static inline int side(int s) { return s + 1; }

// Inserts below *place; returns 1 when the subtree grew in height.
static int insert_rec(TInsCtrlBlock* b, TBtreeNode** place) {
    // The depth of the place looked at, 1 at the root; the one control block is shared by all
    // levels of the recursion.
    b->CurHeight++;
    TBtreeNode* n = *place;
    if (!n) {
        n = (TBtreeNode*)CALLOC(1, sizeof(TBtreeNode));
        // 0 also means "did not grow", so after a failed allocation the levels above leave their
        // balances alone, and RetPtr stays null.
        if (!n) return 0;
        void* info = make_info(b);
        if (b->tree->IsTriple) {
            TMiddleList* m = (TMiddleList*)MALLOC(sizeof(TMiddleList));
            if (!m) {
                free(n);
                return 0;
            }
            m->Info = info;
            m->Next = nullptr;
            n->link[1] = (TBtreeNode*)m;
        } else {
            n->link[1] = (TBtreeNode*)info;
        }
        *place = n;
        b->tree->Size++;
        if (b->CurHeight > b->tree->Height) b->tree->Height = b->CurHeight;
        b->RetPtr = info;
        return 1;
    }
    // The stored element comes first here, so a positive result means the new one is smaller and
    // goes left.
    int c = b->Compare(element_of(b->tree, n), b->NewInfo);
    if (c == 0) {
        if (b->tree->IsTriple) {
            // A new equal element is put at the head, so a walk hands out equal elements newest
            // first. No node is added and no balance changes.
            TMiddleList* m = (TMiddleList*)MALLOC(sizeof(TMiddleList));
            if (!m) return 0;
            m->Info = make_info(b);
            m->Next = (TMiddleList*)n->link[1];
            n->link[1] = (TBtreeNode*)m;
            b->tree->Size++;
            b->RetPtr = m->Info;
        } else if (b->Copy) {
            // Copy gets the stored and the new element, and its result takes the node's slot. It
            // must compare equal to the old one, or the order of the tree breaks.
            n->link[1] = (TBtreeNode*)b->Copy((void*)n->link[1], b->NewInfo);
            b->RetPtr = (void*)n->link[1];
        } else {
            // Without Copy the stored element stays, and null tells the caller that the new one
            // was not taken.
            b->RetPtr = nullptr;
        }
        return 0;
    }
    // s is the side that may have grown, -1 or 1. Since side() makes a link index of it, the code
    // below serves both mirror images.
    int s = c > 0 ? -1 : 1;
    if (!insert_rec(b, &n->link[side(s)])) return 0;
    // The shorter side has caught up: the subtree is level, no higher than before, and the levels
    // above need no change.
    if (n->Balance == -s) {
        n->Balance = 0;
        return 0;
    }
    if (n->Balance == 0) {
        n->Balance = (signed char)s;
        return 1;
    }
    // Balance == s: rotate
    TBtreeNode* C = n->link[side(s)];
    // Single rotation. Inserting 1, 2, 3 gives n = 1 and C = 2 leaning right: 1 takes over the
    // left subtree of 2, and 2 becomes the top with 1 and 3 below it.
    if (C->Balance == s) {
        n->link[side(s)] = C->link[side(-s)];
        C->link[side(-s)] = n;
        n->Balance = 0;
        C->Balance = 0;
        *place = C;
    } else {
        // Double rotation, when C leans the other way. Inserting 1, 3, 2 gives n = 1, C = 3 and G
        // = 2: G becomes the top and its two subtrees are shared out between C and n.
        TBtreeNode* G = C->link[side(-s)];
        C->link[side(-s)] = G->link[side(s)];
        G->link[side(s)] = C;
        n->link[side(s)] = G->link[side(-s)];
        G->link[side(-s)] = n;
        // Whichever of n and C received the shorter subtree of G now leans away from it; if G was
        // level, both are level. G's balance must therefore be read before it is cleared.
        n->Balance = (signed char)(G->Balance == s ? -s : 0);
        C->Balance = (signed char)(G->Balance == -s ? s : 0);
        G->Balance = 0;
        *place = G;
    }
    // A rotation brings the subtree back to its height before the insertion, so one insertion
    // rotates at most once.
    return 0;
}

void* Btree_Insert(TBtree* tree, void* info, TBtreeComp Compare, TBtreeCopy Copy) {
    TInsCtrlBlock b;
    b.tree = tree;
    b.RetPtr = nullptr;
    b.NewInfo = info;
    b.Compare = Compare;
    b.Copy = Copy;
    b.CurHeight = 0;
    insert_rec(&b, &tree->Root);
    return b.RetPtr;
}

void* Btree_Insert1(TBtree* tree, void* info, TBtreeComp Compare, TBtreeCopy Copy) {
    return Btree_Insert(tree, info, Compare, Copy);
}

// The sought element is the first argument here, the reverse of insert_rec, so a negative result
// goes left. Compare must change its sign when its arguments are swapped.
int Btree_Find(TBtree* tree, void* info, TBtreeComp Compare) {
    TBtreeNode* n = tree->Root;
    while (n) {
        int c = Compare(info, element_of(tree, n));
        if (c == 0) return 1;
        n = n->link[c < 0 ? 0 : 2];
    }
    return 0;
}

// The in-order walks: a job returning 0 ends the whole walk, which then returns 0 up through every
// level (no jump leaves the recursion; the job is passed down, so walks may nest).
static int walk(TBtree* tree, TBtreeNode* n, TJob job) {
    if (!n) return 1;
    if (!walk(tree, n->link[0], job)) return 0;
    if (tree->IsTriple) {
        for (TMiddleList* m = (TMiddleList*)n->link[1]; m; m = m->Next)
            if (!job(m->Info)) return 0;
    } else if (!job((void*)n->link[1])) {
        return 0;
    }
    return walk(tree, n->link[2], job);
}

static int walk_ref(TBtree* tree, TBtreeNode* n, TRefJob job) {
    if (!n) return 1;
    if (!walk_ref(tree, n->link[0], job)) return 0;
    if (tree->IsTriple) {
        // A job may replace the element through this address, but only by one that sorts at the
        // same place, or later searches miss it.
        for (TMiddleList* m = (TMiddleList*)n->link[1]; m; m = m->Next)
            if (!job(&m->Info)) return 0;
    } else if (!job((void**)&n->link[1])) {
        return 0;
    }
    return walk_ref(tree, n->link[2], job);
}

// A job must not insert into the tree being walked, as a rotation would move nodes the recursion
// still holds.
void Btree_Execute(TBtree* tree, TJob job) {
    if (tree && tree->Root) walk(tree, tree->Root, job);
}

void Btree_ExecuteRef(TBtree* tree, TRefJob job) {
    if (tree && tree->Root) walk_ref(tree, tree->Root, job);
}

// Both subtrees go before the node, whose links lead to them. The elements are not released.
static void kill_rec(TBtree* tree, TBtreeNode* n) {
    if (!n) return;
    kill_rec(tree, n->link[0]);
    kill_rec(tree, n->link[2]);
    if (tree->IsTriple) {
        TMiddleList* m = (TMiddleList*)n->link[1];
        while (m) {
            TMiddleList* next = m->Next;
            free(m);
            m = next;
        }
    }
    free(n);
}

void Btree_Kill(TBtree* tree) {
    if (!tree) return;
    kill_rec(tree, tree->Root);
    tree->Root = nullptr;
}

// The slot is taken from the root, which is not the smallest element when there is a left subtree:
// after inserting 1, 2, 3 it is that of 2.
void** Btree_FirstRef(TBtree* tree) {
    if (!tree->Root) return nullptr;
    if (tree->IsTriple) return &((TMiddleList*)tree->Root->link[1])->Info;
    return (void**)&tree->Root->link[1];
}

// ---- tables ----

void Table_Init(TTable* table, TTableType type) {
    // The type is set even when the allocation below fails; a null pointer in tbl is then the only
    // sign of it, and the converting functions test for that.
    table->TableType = type;
    if (type == TT_LIST) {
        table->tbl.list = (TList*)MALLOC(sizeof(TList));
        if (table->tbl.list) List_Init(table->tbl.list);
    } else {
        table->tbl.tree = (TBtree*)MALLOC(sizeof(TBtree));
        if (table->tbl.tree) Btree_Init(table->tbl.tree, type == TT_TRIPLE_TREE);
    }
}

unsigned long Table_Size(TTable* table) {
    // The union holds one pointer under two names, so this test covers a tree too.
    if (!table || !table->tbl.list) return 0;
    return table->TableType == TT_LIST ? List_Size(table->tbl.list) : Btree_Size(table->tbl.tree);
}

// The type decides about equal elements: a list and a triple tree keep them all, a plain tree
// keeps one. Compare is not used for a list.
void* Table_Insert(TTable* table, void* info, TBtreeComp Compare, TBtreeCopy Copy) {
    if (table->TableType == TT_LIST) return List_Insert(table->tbl.list, info, Copy);
    return Btree_Insert(table->tbl.tree, info, Compare, Copy);
}

int Table_Find(TTable* table, void* info, TBtreeComp Compare) {
    if (table->TableType == TT_LIST) return List_Find(table->tbl.list, info, Compare);
    return Btree_Find(table->tbl.tree, info, Compare);
}

void Table_Execute(TTable* table, TJob job) {
    if (table->TableType == TT_LIST)
        List_Execute(table->tbl.list, job);
    else
        Btree_Execute(table->tbl.tree, job);
}

void Table_ExecuteRef(TTable* table, TRefJob job) {
    if (table->TableType == TT_LIST)
        List_ExecuteRef(table->tbl.list, job);
    else
        Btree_ExecuteRef(table->tbl.tree, job);
}

void Table_Kill(TTable* table) {
    if (!table->tbl.list) return;
    if (table->TableType == TT_LIST) {
        List_Kill(table->tbl.list);
        free(table->tbl.list);
    } else {
        Btree_Kill(table->tbl.tree);
        free(table->tbl.tree);
    }
    // With the pointer null, a second Table_Kill does nothing and Table_Size gives 0.
    table->tbl.list = nullptr;
}

void** Table_FirstRef(TTable* table) {
    if (table->TableType == TT_LIST) return List_FirstRef(table->tbl.list);
    return Btree_FirstRef(table->tbl.tree);
}

// A tree that keeps one of equal elements becomes one that keeps them all, in place (the table's
// address stays, so whoever holds it sees the change).
static TTable* to_triple_target;
// A TJob receives nothing but the element, so the target and the ordering reach insert_into_triple
// through these two statics. Only one Table_KeepEqual may run at a time.
static TBtreeComp to_triple_compare;

static int insert_into_triple(void* info) {
    Btree_Insert(to_triple_target->tbl.tree, info, to_triple_compare, nullptr);
    return 1;
}

void Table_KeepEqual(TTable* table, TBtreeComp Compare) {
    if (!table || table->TableType != TT_TREE || !table->tbl.tree) return;
    TBtree* tree = table->tbl.tree;
    Table_Init(table, TT_TRIPLE_TREE);
    // Table_Init has overwritten type and pointer, so both are put back and the table is as it
    // was.
    if (!table->tbl.tree) {
        table->TableType = TT_TREE;
        table->tbl.tree = tree;
        return;
    }
    to_triple_target = table;
    to_triple_compare = Compare;
    Btree_Execute(tree, insert_into_triple);
    // The new tree refers to the same elements, so just the old nodes and header are freed.
    Btree_Kill(tree);
    free(tree);
}

static_assert(sizeof(TBtreeNode) >= sizeof(TListNode), "a tree node's block holds a list node");

// The elements of the subtree at n appended to the list in order, the subtree used up: each tree
// node's block becomes the list node of its (first) element, so a sorted result of many rows is
// made a list without an allocation and a release a row; the further elements of a middle list
// get nodes of their own (one that cannot be had is left out, as List_Insert leaves it).
static void move_to_list(TBtree* tree, TBtreeNode* n, TList* list) {
    while (n) {
        move_to_list(tree, n->link[0], list);
        // Read before append_node, which writes the list node's fields over the links of this same
        // block.
        TBtreeNode* right = n->link[2];
        if (!tree->IsTriple) {
            append_node(list, (TListNode*)(void*)n, (void*)n->link[1]);
        } else {
            TMiddleList* m = (TMiddleList*)n->link[1];
            if (m) {
                append_node(list, (TListNode*)(void*)n, m->Info);
            } else {
                free(n);
            }
            // The first entry's element is already in the list, so that entry is just freed; each
            // later element gets its list node after the entry before it is gone.
            while (m) {
                TMiddleList* next = m->Next;
                free(m);
                m = next;
                if (m) List_Insert(list, m->Info, nullptr);
            }
        }
        n = right;  // the right subtree in the loop: the recursion goes only as deep as the left
    }
}

// The table keeps its address and the elements their sorted order. A table that is already a list
// is left alone.
void Table_ToList(TTable* table) {
    if (!table || table->TableType == TT_LIST || !table->tbl.tree) return;
    TBtree* tree = table->tbl.tree;
    Table_Init(table, TT_LIST);
    if (table->tbl.list) {
        move_to_list(tree, tree->Root, table->tbl.list);
        tree->Root = nullptr;
    } else {
        Btree_Kill(tree);
    }
    free(tree);
}
