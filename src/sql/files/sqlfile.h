// The engine's file layer: the process-wide table of open database files (a file named by several
// tables or statements is opened once and counted), item reads with the lock the isolation level
// asks for (waiting for items other processes hold), select lists and index roots, the write-back of
// a table's current item, and the SQL catalog's lookup. Every call reaches the database only through
// the host-program interface (runtime/cp.h).
//
// Failures: a function that cannot do its work records its message (sql_fail) and returns its
// failure value with errorc set; it never leaves by a jump. The executor raises what it finds.
#pragma once
#include <ctime>

#include "sql/support/sql_cp.h"
#include "sql/files/teskfile.h"

// Messages of the file layer.
enum {
    MSG_TABLE_NOT_OPEN = 3,     // a table's file cannot be opened (argument: the SQL name)
    MSG_CATALOG = 18,           // the catalog is not usable or an entry of it is damaged
    MSG_WRITE_FAILED = 25,      // an item could not be written or deleted
    MSG_LOCKED = 62,            // an item or file stays locked by another process
    MSG_NO_LIST = 103,          // an index root or a select list cannot be made (argument: the SQL name)
    MSG_READNEXT_FAILED = 105,  // reading the next id failed (argument: the file name)
};

// Longest run-time file name (account, file and the two commas, or a base path) the layer builds.
enum { TF_NAME_MAX = 500 };
// Refusals of a locked item before message 62: the wait counter passes while it is at most this.
enum { TF_LOCK_RETRIES = 20 };

// One open database file.
typedef struct tagFileId {
    char* TeskFileName;  // the name TF_Open was given (owned)
    char* Account;       // the account that qualifies it (owned)
    int Removable;       // 0 keeps the file open through TF_CloseFiles(0) (the catalog)
    int Counter;         // number of users
    int DataHandle, DictHandle;  // -1 when not open
    uint64_t ProvenAt;   // 1 + the name generation under which its name last proved to open it; 0 never
    uint64_t ProvenName; // a hash of the run-time name that proved so
} TFileId;

// The current account, set when the engine starts in a process; null before.
extern char* TESK_md;

// Files kept open after their last close (TF_Close), and estimates of files' sizes kept
// (TF_EstimateItems, TF_ToldItems).
enum { TF_IDLE_MAX = 16, TF_SIZES_KEPT = 16 };

// One estimate of a file's size: the file's name and account, the data handle it was made through,
// the items, whether the database's size exit told them (else the groups were sampled) and when.
typedef struct tagSizeSeen {
    char name[64], account[64];
    int handle;
    long items;
    int told;
    struct timespec when;
} TSizeSeen;

// An index root a tree handed back, kept for a later statement's look-ups in the same index: the
// run-time file name and the index expression it was opened by, the account current then, and 1 +
// the name generation under which it was opened (0 unknown: never taken again). InUse while a
// tree's look-ups hold it; Gone once a look-up found its index dropped since it was opened.
enum { TF_ROOTS_KEPT = 16 };
typedef struct tagKeptRoot {
    char* FileName;
    char* Index;
    char* Account;
    int Handle;
    int InUse, Gone;
    uint64_t OpenedAt;
} TKeptRoot;

// The file layer's state, one per process (one text is prepared and run at a time), reached through
// TF_Layer: what the layer keeps between calls, and what the statement manager and tests set for its
// reads. Nothing else of the layer lives between calls.
typedef struct tagFileLayer {
    // The open-file table, sorted by name and then account (both without regard to case).
    TFileId** FileId;
    int RealFileNumber, RealSizeNumber;
    // The files whose last user let go, the oldest first.
    TFileId* Idle[TF_IDLE_MAX];
    int IdleCount;
    // The SQL catalog: its table (file TABLES of account SQL), whether it is usable, and the handles
    // of its indexes (-1 when not open): main key SQL name;account;file, first attribute, references.
    TTeskFile* CatalogTeskFile;
    int CatalogFlag;
    int CatalogIndexHandler, FirstCatalogIndexHandler, RefByCatalogIndexHandler;
    // The estimates made lately, by file, and the place of the next.
    TSizeSeen SizesSeen[TF_SIZES_KEPT];
    int SizesNext;
    // Set while a statement whose transaction ends with its own text runs at READ COMMITTED
    // (TF_Select).
    int SelectLocksFile;
    // The wait of TF_Lock_Fail: null waits a second; tests put a shorter one.
    void (*LockWait)(void);
    // The index roots TF_Root handed out or kept, RootCount of them.
    TKeptRoot Roots[TF_ROOTS_KEPT];
    int RootCount;
} TFileLayer;

// The file layer's state.
TFileLayer* TF_Layer(void);

// Opens (or counts one more user of) the file *name of account (the SQL name stands for a null
// *name, which then receives a copy of it). *CPFileName receives the run-time file name the file was
// opened by: the base path when *pathtobasefile is a non-empty text, else "ACCOUNT,NAME," or, for a
// name ending with a comma or without an account, the name alone. Null after a failure: message
// 101 (3 outside a run) or, for a name beyond TF_NAME_MAX, the same.
TFileId* TF_Open(char** name, const char* account, const char* SQLname, char** pathtobasefile, CPSTR* CPFileName);
// Drops one user of the file. The last keeps it open for a later TF_Open of the same name and
// account (at most TF_IDLE_MAX files are kept so, the oldest closed first), which takes it back only
// when the name still opens the same data file.
void TF_Close(const char* name, const char* account);
// Closes every file (All non-zero) or every removable one, and every kept one.
void TF_CloseFiles(int All);
// 1 when the table's file is in the open-file table.
int TF_IsOpen(const TTeskFile* f);
// Puts the text of n bytes (NULs too) in *s, whose block is used again when it is large enough; n <= 0
// frees it. The walks and the executor's transient index make a table's current item with it.
void TF_SetText(CPSTR* s, const char* p, int n);
// Frees an entry: its names, its open handles, the record; *fid becomes null.
void ClearFileId(TFileId** fid);

// The root handle of the index of one column of the table: its dictionary correlative when it has
// one, else "A" and its attribute number (0 for the item id, retrieve type 0). -1 and message 103.
// The caller holds the root until it hands it back (TF_RootDone). A root handed back is kept and
// given again for the same file name and index, in the same account, while the machine's name
// generation stands (no file name can have come to open another file): opening a root opens the
// file by its name, which costs a statement more than its look-up does. An index dropped since is
// seen by the look-up, which answers that the root names no index (TF_RootGone).
int TF_Root(TTeskFile* f, const char* correlative, int attribute, int retrieve_type);
// Hands back a root TF_Root gave: kept for a later TF_Root, or let go (one gone, or no room).
void TF_RootDone(int root);
// A look-up through the root found no index behind it (dropped since the root was opened): its
// holder reads around the index, and the root is let go when handed back, never given again.
void TF_RootGone(int root);
// Starts a read of every item of the data level (the file locked first at isolation level 4). A
// plain read walks the file's groups once, each copied out whole; a read that takes item locks, or a
// file or group the walk cannot read, goes by a select list in f->select_list. 0, or -1 and message
// 103.
int TF_Select(TTeskFile* f);
// The layer's SelectLocksFile is set while a statement whose transaction ends with its own text runs
// at READ COMMITTED (a SELECT not FOR UPDATE; an INSERT, UPDATE or DELETE, whose target reads take no such locks): a table it
// reads whole with locks asks for the file's lock first (without waiting, so a file another process
// holds any lock of is read item lock by item lock as before). Granted, no other process changes the
// file until the text commits, so its groups are walked without item locks: one call a group instead
// of a locking read and a release a row.
// Ends the table's read of every item before its end (its select list and group records freed).
void TF_EndRead(TTeskFile* f);
// A table walked whole more than once in one generation of the statement's item cache (itemcache.h;
// no write of the engine since the statement began) keeps the records of its second walk, when the
// file is at most TF_WALK_KEPT_MAX bytes, and its later walks read them instead of the groups: the
// rows are the ones the groups gave in that statement (as the item cache's are), with no call a
// group. A walk that ends early keeps nothing. TF_ForgetWalk frees what the table keeps (its
// description's release).
enum { TF_WALK_KEPT_MAX = 256 * 1024 };
void TF_ForgetWalk(TTeskFile* f);

// Groups a size estimate reads at most, and the seconds an estimate of a file serves again.
enum { TF_SIZE_SAMPLES = 8, TF_SIZE_KEPT_SECONDS = 2 };
// An estimate of the number of items of the table's data level that costs the same whatever the
// file's size: the items of at most TF_SIZE_SAMPLES primary groups spread over the modulo, scaled to
// the whole modulo (the exact count when the modulo is no larger). -1 when the groups cannot be read
// so (not a hashed file). An estimate of the
// same file (name and account) made less than TF_SIZE_KEPT_SECONDS before is answered again.
long TF_EstimateItems(const TTeskFile* f);
// The number of items of the table's data level the database's size exit ("u65") tells after a read
// of the item did from that level (the read names the file to the exit); 0 when it tells none. What
// was told of the same file (a number or none) (name and account, through a handle still open to it) less than
// TF_SIZE_KEPT_SECONDS before is answered again without the read and the exit's walk of the file's
// groups: statements over the same tables pay it once in a while, not each (the number only weighs
// plans).
long TF_ToldItems(const TTeskFile* f, CPSTR did);

// Stores the text of the current item's id (is_id 1) or body (0) into where-line cell `cell`.
typedef void (*TProcessFunc)(int cell, const char* text, int len, int is_id);
// The next item of the read TF_Select started (ids of items deleted since a select list was made are
// skipped): 1, or 0 at the end (the read is then ended). Message 105 when the list fails otherwise.
int TF_ReadNextIdAndBody(TTeskFile* f, TProcessFunc process);
// The items of a read TF_Select started, counted group by group without being handed to a level
// (a count that reads no column): adds to *items the items left in the group being walked and the
// next groups', counted where they lie, a run of them at a time, each under the hold
// TF_ReadNextIdAndBody's copy takes (copied one by one as that walk copies them while the walk's
// records are kept for the statement). 1 while
// the walk goes on by groups; 0 once it ended (the read is then ended), failed (message 105) or was
// handed to a select list, whose items the caller reads by TF_ReadNextIdAndBody.
int TF_CountGroup(TTeskFile* f, long* items);
// The item of the given id (null: the empty id): 1 when it exists, else 0.
int TF_ReadIdAndBody(TTeskFile* f, const char* id, TProcessFunc process);
// Reads item id of the dictionary (Level 2) or data level into *item: 1 when it exists, else 0. At
// isolation levels 2 and 3 inside a transaction the item lock is taken; an item another process
// holds is waited for (TF_Lock_Fail).
int TF_Read(TTeskFile* f, CPSTR* item, CPSTR id, int Level);
// The row writer's look for the item it is to write: the item of f->ItemId into f->NewBody, as
// TF_Read at the data level: 1 when it exists, else 0 (AbsentLocked set when the read held the
// item's lock or the file's). Once it has locked many items so (inside a transaction), the file's
// lock is asked for in their place (without waiting), as TF_LockRow asks it.
int TF_ReadForWrite(TTeskFile* f);
// Under the file's lock no other process adds an item, so once many rows were looked for (at least
// a sixteenth of the file's items), the ids of the file are read once, group by group, and an id
// not among them (compared as the file compares ids, or with letter case folded) is absent without a
// read; each item written joins them. Not for a table whose rows are values of its items, nor one
// with a constraint subroutine, which may write the file itself.
// Starts a statement's writes of new rows into the table: the rows it locked, the file's lock and
// the ids read are the running transaction's, not an earlier run's.
void TF_WritesBegin(TTeskFile* f);
// Frees what the row writer kept with the table (the ids read) and the changes still waiting.
void TF_WritesEnd(TTeskFile* f);

// A changed item that waits for its write (DeferChanges): the item's id and text as read, its new
// text (null: deleted) and how its text was read. All owned.
typedef struct tagDeferredChange {
    CPSTR ItemId, ItemBody, NewBody;
    int BodyLocked, AbsentLocked;
} TDeferredChange;
// Whether two open tables read the same database file (data level).
int TF_SameFile(const TTeskFile* a, const TTeskFile* b);
// Moves the table's current change (Updated) to its waiting changes: 0, or message 100 recorded.
int TF_Defer(TTeskFile* f);
// Makes waiting change i the table's current change (ItemId, ItemBody, NewBody, Updated), ready for
// its checks and TF_Update; the entry is left empty.
void TF_TakeDeferred(TTeskFile* f, int i);
// Frees the waiting changes (written or not).
void TF_ForgetDeferred(TTeskFile* f);

// Locks the current row of a table read without item locks (LockAtChange, at isolation level 2
// inside a transaction) before it is changed: 1 when the row may be changed (locked, its text the one
// read; or a table whose reads take the locks themselves); 0 when the item is gone, or when it was
// changed since it was read: Reread is then set and ItemBody is the locked text, on which the row's
// conditions are to be evaluated again. Once a walk locked many rows so, the file's lock is asked for
// in their place (without waiting); once granted, a row read after it is current and needs no lock.
int TF_LockRow(TTeskFile* f);

// Writes the table's changed item back (NewBody, or a delete when it is null) unless TF_Flush wrote
// it already, counting one row in argreturn, and switches the item cache off. A refused write or
// delete fails with message 25 (argument: the item id) and counts nothing.
void TF_Update(TTeskFile* f);
// Writes the change early, keeping Updated and NewBody, so that TF_Update only clears them.
void TF_Flush(TTeskFile* f);
// Releases the lock of the current item while a transaction is open; TF_Releases tells whether
// it would call the run time for a row of the table.
void TF_Release(TTeskFile* f);
int TF_Releases(const TTeskFile* f);
// One wait step of a lock retry loop: waits a second (the layer's LockWait when set), then fails with message 62 once lock_ctr is
// past TF_LOCK_RETRIES (the loop checks errorc).
void TF_Lock_Fail(int lock_ctr);

// The catalog entry of table SQLname of account (TESK_md when null): its item id (the caller's), or
// _CP_str_null. Without the main index the catalog is searched by item id, which the catalog
// program makes of the same two parts ("SQLNAME;ACCOUNT"); without either, message 18. A search by
// item id reads the entry: with `entry`, its text is handed back there (the caller's; left unchanged
// when the search read none), so that the caller need not read it again.
CPSTR TF_SearchCatalog(const char* account, const char* name, const char* SQLname, CPSTR* entry = nullptr);
// The id of a table's catalog entry: SQLname;account.
CPSTR TF_CatalogId(const char* account, const char* SQLname);

// Creates or deletes a database file of the current account through the command processor. A name
// that is empty or holds a blank, a mark, a control byte or one of  " ' ; ( ) \ ,  is refused: 0,
// with nothing run. 1 when the command ran.
int TF_CreateF(const char* account, const char* name, int dsize, int size);
int TF_DeleteF(const char* account, const char* name);
// 1 when a name may stand as one word of a command.
int TF_ValidCommandName(const char* name);
