// Lists, the balanced tree and tables.
#include <vector>

#include "sql/support/sqltable.h"
#include "sql/sql_fixture.h"

using SqlContainers = SqlTest;

// Tests the containers with small integers stored directly in their void pointers, so elements
// need no memory of their own and compare by value. The comparison passed to an insert decides
// what counts as equal: cmp takes the whole number, cmp_tens ignores the units, so that equal
// elements can still be told apart. Walks report through callbacks into the shared vector "seen",
// which has to be cleared before each walk that is checked.
static intptr_t V(void* p) { return (intptr_t)p; }
static void* P(intptr_t v) { return (void*)v; }
static int cmp(void* a, void* b) { return V(a) < V(b) ? -1 : V(a) > V(b) ? 1 : 0; }
// Equal when the tens digit is the same; the units tell elements apart.
static int cmp_tens(void* a, void* b) { return cmp(P(V(a) / 10), P(V(b) / 10)); }

static std::vector<intptr_t> seen;
static int collect(void* info) {
    seen.push_back(V(info));
    return 1;
}
// Answers 0 at the second element, which ends the walk; it counts by "seen", so a vector not
// cleared would end it too early.
static int stop_at_second(void* info) {
    seen.push_back(V(info));
    return seen.size() < 2;
}
static int add_hundred(void** info) {
    *info = P(V(*info) + 100);
    return 1;
}
// With no stored element the new one is taken as it is; otherwise the two are added, so 51 and 52
// give 103.
static void* merge_sum(void* existing, void* info) { return existing ? P(V(existing) + V(info)) : info; }

// Returns the height of a subtree and, on the way, checks in each node that the stored balance is
// right height minus left and stays within one. The middle link is no child: it leads to the
// node's element or its duplicates.
static int depth(TBtreeNode* n) {
    if (!n) return 0;
    int l = depth(n->link[0]), r = depth(n->link[2]);
    EXPECT_EQ(n->Balance, r - l);
    EXPECT_LE(std::abs(r - l), 1);
    return 1 + std::max(l, r);
}

TEST_F(SqlContainers, InsertingInOrderRotatesToABalancedTree) {
    TBtree t;
    Btree_Init(&t, 0);
    // Without rotation, rising input would form a chain with 1 at the root; a balanced tree has 2
    // there.
    for (int i = 1; i <= 3; i++) Btree_Insert(&t, P(i), cmp, nullptr);
    EXPECT_EQ(V(t.Root->link[1]), 2);
    EXPECT_EQ(t.Root->Balance, 0);
    EXPECT_EQ(t.Root->link[0]->Balance, 0);
    EXPECT_EQ(t.Root->link[2]->Balance, 0);
    // many more, in orders that need single and double rotations
    for (int i : {10, 4, 9, 5, 8, 6, 7, 20, 15, 17, 16, 30, 25, 27, 26}) Btree_Insert(&t, P(i), cmp, nullptr);
    // Called for the checks inside it; the height itself is not needed.
    depth(t.Root);
    seen.clear();
    Btree_Execute(&t, collect);
    std::vector<intptr_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 16, 17, 20, 25, 26, 27, 30};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(Btree_Size(&t), 18u);
    EXPECT_TRUE(Btree_Find(&t, P(17), cmp));
    EXPECT_FALSE(Btree_Find(&t, P(18), cmp));
    Btree_Kill(&t);
}

TEST_F(SqlContainers, DuplicatesShareANodeNewestFirst) {
    TBtree t;
    // The 1 keeps equal elements. All three have tens digit 5, so they share the root and no child
    // appears, yet the size counts each.
    Btree_Init(&t, 1);
    Btree_Insert(&t, P(51), cmp_tens, nullptr);
    Btree_Insert(&t, P(52), cmp_tens, nullptr);
    Btree_Insert(&t, P(53), cmp_tens, nullptr);
    EXPECT_EQ(Btree_Size(&t), 3u);
    EXPECT_EQ(t.Root->link[0], nullptr);
    EXPECT_EQ(t.Root->link[2], nullptr);
    seen.clear();
    Btree_Execute(&t, collect);
    EXPECT_EQ(seen, (std::vector<intptr_t>{53, 52, 51}));
    // The job gets a reference to each stored element, so it can change them in place: the first,
    // 53, becomes 153.
    Btree_ExecuteRef(&t, add_hundred);
    EXPECT_EQ(V(*Btree_FirstRef(&t)), 153);
    Btree_Kill(&t);
}

TEST_F(SqlContainers, EqualElementWithoutDuplicatesOrCopyIsRefused) {
    TBtree t;
    Btree_Init(&t, 0);
    // An insert returns the stored element, or null when an equal one is there and is neither kept
    // nor merged.
    EXPECT_EQ(V(Btree_Insert(&t, P(51), cmp_tens, nullptr)), 51);
    EXPECT_EQ(Btree_Insert(&t, P(52), cmp_tens, nullptr), nullptr);
    EXPECT_EQ(Btree_Size(&t), 1u);
    // with Copy the new element merges into the stored one
    EXPECT_EQ(V(Btree_Insert(&t, P(52), cmp_tens, merge_sum)), 103);
    EXPECT_EQ(V(*Btree_FirstRef(&t)), 103);
    Btree_Kill(&t);
}

TEST_F(SqlContainers, AJobReturningZeroStopsTheWalk) {
    TTable tables[3];
    for (int k = 0; k < 3; k++) {
        // The loop index serves as the table type, so list and trees go through the same steps.
        // Ten elements make sure that the walk stops early instead of running out.
        Table_Init(&tables[k], (TTableType)k);
        for (int i = 10; i >= 1; i--) Table_Insert(&tables[k], P(i), cmp, nullptr);
        seen.clear();
        Table_Execute(&tables[k], stop_at_second);
        EXPECT_EQ(seen.size(), 2u) << "table type " << k;
        EXPECT_EQ(Table_Size(&tables[k]), 10u);
        Table_Kill(&tables[k]);
        EXPECT_EQ(tables[k].tbl.list, nullptr);
    }
}

TEST_F(SqlContainers, ListsKeepInsertionOrderAndFind) {
    TTable t;
    Table_Init(&t, TT_LIST);
    for (int i : {5, 1, 3}) Table_Insert(&t, P(i), nullptr, nullptr);
    EXPECT_TRUE(Table_Find(&t, P(3), cmp));
    EXPECT_FALSE(Table_Find(&t, P(4), cmp));
    seen.clear();
    Table_ExecuteRef(&t, add_hundred);
    Table_Execute(&t, collect);
    EXPECT_EQ(seen, (std::vector<intptr_t>{105, 101, 103}));
    EXPECT_EQ(V(*Table_FirstRef(&t)), 105);
    Table_Kill(&t);

    TList one;
    List_Init(&one);
    List_Insert(&one, P(7), merge_sum);
    List_Delete(&one);
    EXPECT_EQ(one.First, nullptr);
    EXPECT_EQ(one.Last, nullptr);
    // Deleting empties the list but does not lower its size, which counts what was inserted.
    EXPECT_EQ(List_Size(&one), 1u);
}

TEST_F(SqlContainers, TreeTableToListInWalkOrder) {
    TTable t;
    Table_Init(&t, TT_TREE);
    for (int i : {5, 1, 3}) Table_Insert(&t, P(i), cmp, nullptr);
    Table_ToList(&t);
    EXPECT_EQ(t.TableType, TT_LIST);
    seen.clear();
    Table_Execute(&t, collect);
    EXPECT_EQ(seen, (std::vector<intptr_t>{1, 3, 5}));
    Table_Kill(&t);
    // Trees of many elements, one of equal ones kept or all (a middle list), become lists of the
    // walk's order whose links run both ways (each tree node's block is the list node).
    for (TTableType type : {TT_TREE, TT_TRIPLE_TREE})
        for (int count : {1, 2, 7, 1000}) {
            Table_Init(&t, type);
            // Multiplying and taking the remainder scatters the order: the first tens are 0, 856
            // and 703, so the tree has to rebalance as it grows.
            for (int i = 0; i < count; i++) Table_Insert(&t, P((i * 7919) % 1009 * 10 + i % 3), cmp_tens, nullptr);
            seen.clear();
            Table_Execute(&t, collect);
            // The walk is copied before the conversion, which turns the tree itself into the list.
            const std::vector<intptr_t> walked = seen;
            const unsigned long size = Table_Size(&t);
            Table_ToList(&t);
            ASSERT_EQ(t.TableType, TT_LIST);
            EXPECT_EQ(Table_Size(&t), size);
            seen.clear();
            Table_Execute(&t, collect);
            EXPECT_EQ(seen, walked) << count << " elements, type " << type;
            std::vector<intptr_t> back;
            // Goes from the last node back and inserts in front, which gives the forward order
            // again; a wrong backward link would show as a missing or misplaced element.
            for (TListNode* n = t.tbl.list->Last; n; n = n->Prev) back.insert(back.begin(), V(n->Info));
            EXPECT_EQ(back, walked);
            Table_Kill(&t);
        }
    // Null containers are accepted: the size is 0 and the other calls do nothing.
    EXPECT_EQ(Table_Size(nullptr), 0u);
    Table_ToList(nullptr);
    List_Execute(nullptr, collect);
    Btree_Execute(nullptr, collect);
    Btree_Kill(nullptr);
}
