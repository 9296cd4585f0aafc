// The table record of a query level (tagTeskFile): what the optimizer reads and marks, and what the
// file layer (sqlfile.h) keeps of the table's file, catalog entry and current item. Built zeroed by
// the table-description reader (sqldesc.h); the names and run-time strings it holds are owned.
#pragma once
#include <cstdint>

#include "sql/support/sql_cp.h"

struct tagTeskVar;
struct tagProcessValueInfo;
struct tagCreateInfo;
struct tagCPInfo;

// The records of a table's whole walk kept for the statement (sqlfile.h): a table walked again and
// again (the inner table of a join) reads its groups once while the statement's item cache keeps its
// generation (itemcache.h), which a write of the engine ends. Owned by the table record.
typedef struct tagKeptWalk {
    char* text;       // the records of every group, as the groups gave them (owned)
    int length, room;
    long generation;  // the cache generation the walks below belong to; 0 for none
    int walks;        // walks of the table started in that generation
    int complete;     // text holds the whole file, read in that generation
    int locked;       // every group of it was read under the file's lock
    int refused;      // the file is too large to keep: not tried again in that generation
    int recording;    // the walk under way appends its groups to text
    int replaying;    // the walk under way reads text instead of the groups
} TKeptWalk;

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
    int count_told;                  // count came from the database's size exit: not sampled again
    int DataHandle;
    int PrimaryKeyLevelNumber;       // number of level-1 key columns
    struct tagTeskVar** PrimaryKeyTeskVarId;
    int MaxIndexedVar;
    struct tagTeskVar** IndexedVar;
    struct tagTeskFile* ParentFile;  // the table whose item an absorbed table takes
    int ItemIdIndexInWhereTable, ItemIndexInWhereTable;  // where-line cells of the item id and item
    int16_t* MoreItemIdCells;        // cells of further columns of the item id (owned)
    int16_t NumberOfMoreItemIdCells;
    struct tagProcessValueInfo** ProcessValueInfo;        // extraction steps per value level
    int* ProcessValueSizes;

    // ---- the file, the catalog entry and the current item ----
    struct tagTeskFile* next;        // the next table of the level's chain
    CPSTR TeskFileName;              // the run-time file name the file was opened by
    int Cataloged;                   // 1 when the SQL catalog describes the table
    struct tagCPInfo* CPInfo;        // the catalog's column vectors (owned)
    struct tagCreateInfo* FileInfo;  // the description read from the catalog (owned)
    CPSTR dPtr;                      // the dictionary item that names the file
    int DictHandle;                  // -1 when closed
    int select_list;                 // -1 when none
    char* account;                   // owned
    int iTableType;                  // catalog table type: 2 synonym, 3 view
    char* name;                      // the database file (owned)
    char* alias;                     // the qualifier of the table's columns (owned)
    char* dictlevel_filename;        // the file whose dictionary describes the table (owned)
    CPSTR CPconstraint_subcall;      // the constraint subroutine's name, made on first use
    int iSubroutineIndex;            // its run-time handle, -1 until loaded
    int iNoConstraintFlag;           // 1 once a call of it failed
    int Controlling[4];              // per level, the attribute whose values count the rows (0 none)
    CPSTR ItemId, ItemBody;          // the current item
    int nestidx[3];                  // current positions of value levels 0, 1 and 2 (from 1)
    int Updated;                     // NewBody is to be written back
    int Flushed;                     // the change was written early (TF_Flush)
    CPSTR NewBody;                   // the changed item, or null to delete it
    struct tagTableRules* Rules;     // the declared rules, read on the first check (sqlrules.h; owned)
    // Values (level 2) or subvalues of value PosDeletesIn (level 3) that positioned DELETEs removed
    // from the current item: the later rows of the item sit that many places lower in it.
    int PosDeletes, PosDeletesIn;
    // A whole-file read group by group (sqlfile.h; all zero when none): the group to read next, the
    // file's number of groups (0 before the first), the records of the group being read and the
    // place in them; a select list that took the read over passes by the ids of groups below
    // WalkSkip, which the walk had read.
    int Walking, WalkGroup, WalkGroups, WalkSkip, WalkPos;
    CPSTR WalkItems;
    // A walk whose rows only count (WalkCounts, set by the executor once the walk started) reads a
    // group by counting it where it lies and copying its first item alone into WalkItems; the
    // group's other items are WalkUncounted until TF_CountGroup counts them, or the walk hands them
    // out as rows after all.
    int WalkCounts;
    long WalkUncounted;
    TKeptWalk Kept;
    // The target of a searched UPDATE or DELETE whose rows are whole items: at READ COMMITTED its
    // items are read without their locks, and a row is locked when it is changed (TF_LockRow).
    int LockAtChange;
    // ItemBody was read under the item's lock (so it is the item's text until this process changes
    // it); Reread: the locked text differs from the one the row's conditions saw. BodyHeld: the lock
    // was the session's before the read took it (its transaction's, or a program's of the session),
    // so that leaving the row keeps it.
    int BodyLocked, Reread, BodyHeld;
    // A walk's rows locked one by one, and the file's lock taken in their place once they are many
    // (FileLocked, held to the transaction's end): a row read after the grant (BodyCurrent; whole
    // groups read after it, GroupCurrent) is current as read, as no other process may change it.
    // All four start again with each walk of the table.
    int RowsLocked, FileLocked, GroupCurrent, BodyCurrent;
    // The row writer found no item of ItemId by a read under the item's or the file's lock
    // (TF_ReadForWrite): the write that follows keeps its undo (the item's deletion) without reading
    // the item again.
    int AbsentLocked;
    // The row writer's looks of the running statement, and the ids of the file read once under the
    // file's lock, which then answer for an id that is not there (sqlfile.h; owned).
    int RowsLooked;
    struct tagKnownIds* KnownIds;
    // The target of a searched UPDATE or DELETE whose conditions or values read its own file through
    // another table: its changed items wait in Deferred (owned) until the loop has judged every row,
    // so that every row is judged against the file as it stood before the statement (sqlfile.h).
    int DeferChanges;
    struct tagDeferredChange* Deferred;
    int DeferredCount, DeferredRoom;
} TTeskFile;

// The current value (level 1) or subvalue (level 2) number of the table's read loop; 0 for none.
int TF_NestIndex(const struct tagTeskFile* file, int level);

// What the tree printer shows of a table: its data and dictionary handles, its SQL name and the
// where-line cells of its item id and item body.
void TF_PrintInfo(const struct tagTeskFile* file, int* data, int* dict, const char** name, int* id_cell,
                  int* item_cell);
