// The table record of a query level (tagTeskFile) is built by the file-access layer. Until that
// layer is in the tree, the parts that only pass a table along reach the two things they read of
// it through these accessors; unbuilt.cpp answers them for a table without a current value.
#pragma once
#include <cstdint>

struct tagTeskVar;
struct tagProcessValueInfo;

// The table record as far as it is in the tree: what the optimizer reads and marks.
typedef struct tagTeskFile {
    int index;                       // the table's number in its level
    char* SQLname;                   // owned
    int SelectId;
    int16_t State;                   // bit 0: placed in the way being built
    int16_t NumberOfEquivalences;
    int16_t* EquivalentFileNodeId;   // tables that read the same items
    long Nest;                       // depth at which the table was placed, -1 when not placed
    int16_t CurrentValueLevel;       // value levels the way has extracted
    int16_t FileValueLevel;          // value levels the statement uses
    int16_t* LoopFlag;               // per value level: 1 when some extraction takes every value
    long count;                      // estimated number of items
    int DataHandle;
    int PrimaryKeyLevelNumber;       // number of level-1 key columns
    struct tagTeskVar** PrimaryKeyTeskVarId;
    int MaxIndexedVar;
    struct tagTeskVar** IndexedVar;
    struct tagTeskFile* ParentFile;  // the table whose item an absorbed table takes
    int ItemIdIndexInWhereTable, ItemIndexInWhereTable;  // where-line cells of the item id and item
    struct tagProcessValueInfo** ProcessValueInfo;        // extraction steps per value level
    int* ProcessValueSizes;
} TTeskFile;

// The current value (level 1) or subvalue (level 2) number of the table's read loop; 0 for none.
int TF_NestIndex(const struct tagTeskFile* file, int level);

// What the tree printer shows of a table: its data and dictionary handles, its SQL name and the
// where-line cells of its item id and item body.
void TF_PrintInfo(const struct tagTeskFile* file, int* data, int* dict, const char** name, int* id_cell,
                  int* item_cell);
