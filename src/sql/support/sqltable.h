// Containers of the executor: a doubly linked list and a height-balanced tree (with or without a
// list of equal elements per node) behind one table interface. Elements (infos) belong to the caller.
#pragma once

typedef int (*TBtreeComp)(void* a, void* b);
typedef void* (*TBtreeCopy)(void* existing, void* info);
typedef int (*TJob)(void* info);
typedef int (*TRefJob)(void** info);

typedef struct tagListNode {
    struct tagListNode* Next;
    struct tagListNode* Prev;
    void* Info;
} TListNode;

typedef struct tagList {
    TListNode* First;
    TListNode* Last;
    unsigned long Size;
} TList;

typedef struct tagBtreeNode {
    struct tagBtreeNode* link[3];  // left subtree, element (or middle list), right subtree
    signed char Balance;
} TBtreeNode;

typedef struct tagMiddleList {
    void* Info;
    struct tagMiddleList* Next;
} TMiddleList;

typedef struct {
    int IsTriple;
    TBtreeNode* Root;
    unsigned long Size;
    int Height;
} TBtree;

typedef struct tagInsCtrlBlock {
    TBtree* tree;
    void* RetPtr;
    void* NewInfo;
    TBtreeComp Compare;
    TBtreeCopy Copy;
    int CurHeight;
} TInsCtrlBlock;

typedef enum { TT_LIST = 0, TT_TREE = 1, TT_TRIPLE_TREE = 2 } TTableType;

typedef struct tagTable {
    TTableType TableType;
    union {
        TList* list;
        TBtree* tree;
    } tbl;
} TTable;

void List_Init(TList* list);
unsigned long List_Size(TList* list);
void* List_Insert(TList* list, void* info, TBtreeCopy Copy);
int List_Find(TList* list, void* info, TBtreeComp Compare);
void List_Execute(TList* list, TJob job);
void List_ExecuteRef(TList* list, TRefJob job);
void List_Delete(TList* list);
void List_Kill(TList* list);
void** List_FirstRef(TList* list);

void Btree_Init(TBtree* tree, int UseMiddleLink);
unsigned long Btree_Size(TBtree* tree);
void* Btree_Insert(TBtree* tree, void* info, TBtreeComp Compare, TBtreeCopy Copy);
void* Btree_Insert1(TBtree* tree, void* info, TBtreeComp Compare, TBtreeCopy Copy);
int Btree_Find(TBtree* tree, void* info, TBtreeComp Compare);
void Btree_Execute(TBtree* tree, TJob job);
void Btree_ExecuteRef(TBtree* tree, TRefJob job);
void Btree_Kill(TBtree* tree);
void** Btree_FirstRef(TBtree* tree);

void Table_Init(TTable* table, TTableType type);
unsigned long Table_Size(TTable* table);
void* Table_Insert(TTable* table, void* info, TBtreeComp Compare, TBtreeCopy Copy);
int Table_Find(TTable* table, void* info, TBtreeComp Compare);
void Table_Execute(TTable* table, TJob job);
void Table_ExecuteRef(TTable* table, TRefJob job);
void Table_Kill(TTable* table);
void** Table_FirstRef(TTable* table);
void Table_ToList(TTable* table);
// A tree keeping one of equal elements made one that keeps them all (Compare orders them).
void Table_KeepEqual(TTable* table, TBtreeComp Compare);
