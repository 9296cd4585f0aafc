// The file layer's isolation and writes (sqlfile.h): item reads with the lock the isolation level
// asks for (the wait for an item another process holds is this layer's, bounded), the escalation
// from rows' locks to the file's lock, the ids of a file the row writer keeps under that lock, the
// changes that wait for the end of a statement's loop, and the write-back of a table's current item
// with its undo record. A write or delete the run time refuses is an error of the statement, never a
// row counted as done.
#include "sql/files/sqlfile.h"

#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "q4/group_item.h"
#include "sql/files/itemcache.h"
#include "sql/files/sqlfile_int.h"
#include "sql/support/undo.h"
#include "sql/support/sqlsup.h"

using namespace sqlfile_int;

// ---- tuning: when a statement's row locks become the file's lock ----
// The three numbers that decide how a statement's locks and reads escalate; none changes what a
// statement reads or writes, only how many calls and locks it takes to do it.

// Rows locked one by one before a walk or the row writer asks for the file's lock in their place
// (and again after as many more when it was refused): a statement that changes a handful of rows
// leaves the file to others, one that changes many takes one lock instead of a lock and a locking
// read per row.
constexpr int kRowsBeforeFileLock = 64;

// Under the file's lock the row writer may read every id of the file once (one call a group) and
// answer "absent" from them instead of one read per row it looks for (TF_ReadForWrite). Whether
// that pays is asked again every kLooksBetweenIdReads looks (a size estimate is not free), and it
// pays once the looks made are at least 1/kItemsPerLook of the file's estimated items: reading the
// ids then costs no more than the reads it saves.
constexpr int kLooksBetweenIdReads = 64;
constexpr long kItemsPerLook = 16;

namespace {

char* text_of(CPSTR s) { return BlockToString(CPTEXT(s), (size_t)CPLEN(s)); }

}  // namespace

bool sqlfile_int::locking_reads(const TTeskFile* f) {
    if (!_CP_trans_level() || f->FileLocked) return false;
    return trans_lvl == 3 || (trans_lvl == 2 && !f->LockAtChange);
}

// Reads an item, with its lock when kind is 3: the locking read that reports a lock held elsewhere
// instead of the one that waits in the database until the holder lets go, however long: the wait
// is this loop's, limited by TF_Lock_Fail. An item whose lock the session holds already (its
// transaction's, or one a program of the session took before the statement, at whatever level) is
// read plainly: asked for again from the statement's level it would be refused as another holder's,
// and it is not the statement's to give back (*held, when given, tells so). 1 when the item exists.
static int read_item(int kind, CPSTR* item, int handle, CPSTR id, int* held = nullptr) {
    const bool mine = kind == 3 && _CP_item_held(handle, id) > 0;
    if (held) *held = mine;
    if (mine) kind = 1;
    for (int ctr = 0;; ctr++) {
        int taken = 1;
        if (SQL_CP_read(kind, item, handle, id, kind == 3 ? &taken : nullptr) != -1) return 1;
        if (_CP_errno != -5 || taken) return 0;
        TF_Lock_Fail(ctr);
        if (errorc) return 0;
    }
}

int TF_Read(TTeskFile* f, CPSTR* item, CPSTR id, int Level) {
    // the dictionary level is locked as a table read with locks would lock it
    const bool locking = Level == 2 ? _CP_trans_level() && (trans_lvl == 2 || trans_lvl == 3) : locking_reads(f);
    int held = 0;
    const int found = read_item(locking ? 3 : 1, item, Level == 2 ? f->DictHandle : f->DataHandle, id, &held);
    if (item == &f->ItemBody && Level != 2) {
        f->BodyLocked = found && locking;
        f->BodyHeld = held;
    }
    return found;
}

// After a row's lock: the file's lock once enough rows were locked (the transaction's to its end).
static void lock_file_for_rows(TTeskFile* f) {
    if (f->FileLocked || ++f->RowsLocked % kRowsBeforeFileLock != 0) return;
    f->FileLocked = _CP_lockfile_rows(f->DataHandle) == 0;
}

// ---- the ids of a file held by the row writer ----

// An open-addressed set of ids, each hashed and compared with letter case folded (a file whose ids
// keep their case finds the exact id by a read when the folded one is here). The statement adds an
// id for every row it writes, so the set makes no allocation per id: a slot holds the id's hash and
// the offset of its bytes in one text block (its length, then the bytes), and growing either moves
// no id. Room 0: the file's ids could not be read so, and are not tried again in the statement.
struct tagKnownIdSlot {
    uint32_t hash;
    uint32_t at;  // the id's offset in the text block, plus 1; 0 when the slot is free
};

struct tagKnownIds {
    int room, count;
    struct tagKnownIdSlot* slot;
    char* text;  // each id: its length (int), then its bytes
    size_t used, size;
};

static uint32_t folded_hash(const char* p, int n) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < n; i++) h = (h ^ q4::fold_upper((uint8_t)p[i])) * 16777619u;
    // the slot is chosen by the low bits: the last letters' bits are spread into them
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    return h ^ (h >> 13);
}

static bool folded_equal(const char* kept, const char* p, int n) {
    int len;
    memcpy(&len, kept, sizeof len);
    if (len != n) return false;
    for (int i = 0; i < n; i++)
        if (q4::fold_upper((uint8_t)kept[sizeof len + i]) != q4::fold_upper((uint8_t)p[i])) return false;
    return true;
}

// The slot of an id of the given hash: the one holding it, or the free one where it would go.
static struct tagKnownIdSlot* ids_place(struct tagKnownIds* k, uint32_t h, const char* p, int n) {
    const uint32_t mask = (uint32_t)(k->room - 1);
    uint32_t i = h & mask;
    while (k->slot[i].at && !(k->slot[i].hash == h && folded_equal(k->text + k->slot[i].at - 1, p, n)))
        i = (i + 1) & mask;
    return &k->slot[i];
}

static bool ids_holds(struct tagKnownIds* k, const char* p, int n) {
    return ids_place(k, folded_hash(p, n), p, n)->at != 0;
}

static void ids_refused(struct tagKnownIds* k);

// The blocks of the last set freed, each up to kKeptIdBlock bytes, for the next statement's set: a
// block taken afresh costs a page fault for every page the ids touch, more than clearing one kept.
constexpr size_t kKeptIdBlock = 1 << 20;
static struct {
    struct tagKnownIdSlot* slot;
    int room;
    char* text;
    size_t size;
} spare_ids;

static void ids_free(struct tagKnownIds** k) {
    if (!*k) return;
    struct tagKnownIds* f = *k;
    if (f->room && (size_t)f->room * sizeof *f->slot <= kKeptIdBlock && f->size <= kKeptIdBlock) {
        free(spare_ids.slot);
        free(spare_ids.text);
        spare_ids = {f->slot, f->room, f->text, f->size};
        f->slot = nullptr;
        f->text = nullptr;
    }
    ids_refused(f);
    free(f);
    *k = nullptr;
}

// An empty set's first blocks: the spare ones, cleared, or 64 slots; false without memory.
static bool ids_start(struct tagKnownIds* k) {
    if (spare_ids.slot) {
        k->slot = spare_ids.slot;
        k->room = spare_ids.room;
        k->text = spare_ids.text;
        k->size = spare_ids.size;
        spare_ids = {nullptr, 0, nullptr, 0};
        memset(k->slot, 0, (size_t)k->room * sizeof *k->slot);
        return true;
    }
    k->slot = (struct tagKnownIdSlot*)CALLOC(64, sizeof *k->slot);
    k->room = k->slot ? 64 : 0;
    return k->slot != nullptr;
}

// Doubles the slots (kept at most half full); false without memory.
static bool ids_grow(struct tagKnownIds* k) {
    const int room = k->room * 2;
    struct tagKnownIdSlot* slot = (struct tagKnownIdSlot*)CALLOC((size_t)room, sizeof *slot);
    if (!slot) return false;
    for (int i = 0; i < k->room; i++) {
        if (!k->slot[i].at) continue;
        uint32_t j = k->slot[i].hash & (uint32_t)(room - 1);
        while (slot[j].at) j = (j + 1) & (uint32_t)(room - 1);
        slot[j] = k->slot[i];
    }
    free(k->slot);
    k->slot = slot;
    k->room = room;
    return true;
}

// Adds an id; false without memory or past the offsets a slot can hold.
static bool ids_add(struct tagKnownIds* k, const char* p, int n) {
    assert(n >= 0);
    if (2 * (k->count + 1) > k->room && !ids_grow(k)) return false;
    const uint32_t h = folded_hash(p, n);
    struct tagKnownIdSlot* at = ids_place(k, h, p, n);
    if (at->at) return true;
    const size_t need = sizeof(int) + (size_t)n;
    if (k->used + need >= UINT32_MAX) return false;
    if (k->used + need > k->size) {
        size_t size = k->size ? 2 * k->size : 4096;
        while (size < k->used + need) size *= 2;
        char* text = (char*)REALLOC(k->text, size);
        if (!text) return false;
        k->text = text;
        k->size = size;
    }
    memcpy(k->text + k->used, &n, sizeof n);
    memcpy(k->text + k->used + sizeof n, p, (size_t)n);
    at->hash = h;
    at->at = (uint32_t)k->used + 1;
    k->used += need;
    k->count++;
    return true;
}

// Drops the ids kept, keeping the record as a refusal (room 0).
static void ids_refused(struct tagKnownIds* k) {
    free(k->slot);
    free(k->text);
    k->slot = nullptr;
    k->text = nullptr;
    k->used = k->size = 0;
    k->room = k->count = 0;
}

// Every id of the file's data level, read group by group; a refusal when a group cannot be read so
// or without memory (the row writer then reads each id); null without memory for the record.
static struct tagKnownIds* ids_of_file(const TTeskFile* f) {
    struct tagKnownIds* k = (struct tagKnownIds*)CALLOC(1, sizeof *k);
    if (!k) return nullptr;
    if (!ids_start(k)) return k;
    CPSTR items = _CP_str_null;
    bool whole = true;
    for (int group = 0, groups = 1; whole && group < groups; group++) {
        whole = _CP_readgroup(f->DataHandle, group, &items, &groups) >= 0 && groups > 0;
        const char* p = CPTEXT(items);
        const long n = whole ? CPLEN(items) : 0;
        for (long at = 0; whole && at < n;) {
            const uint32_t idlen = n - at >= 8 ? record_length(p + at) : UINT32_MAX;
            whole = idlen <= (uint32_t)(n - at - 8) && ids_add(k, p + at + 4, (int)idlen);
            at += 4 + (long)idlen;
            const uint32_t len = whole ? record_length(p + at) : 0;
            at += 4 + (len != CP_GROUP_UNREAD ? (long)len : 0);
            whole = whole && at <= n;
        }
    }
    if (items != _CP_str_null) _CP_str_full_free(&items);
    if (!whole) ids_refused(k);
    return k;
}

// The ids of the table's file, read now when that is worth it; null when they are not kept.
static struct tagKnownIds* known_ids(TTeskFile* f) {
    if (!f->KnownIds && f->FileLocked && f->FileValueLevel <= 1 && f->iNoConstraintFlag &&
        f->RowsLooked % kLooksBetweenIdReads == 0) {
        const long items = TF_EstimateItems(f);
        if (items >= 0 && items <= kItemsPerLook * f->RowsLooked) f->KnownIds = ids_of_file(f);
    }
    return f->KnownIds && f->KnownIds->room ? f->KnownIds : nullptr;
}

void TF_WritesEnd(TTeskFile* f) {
    ids_free(&f->KnownIds);
    TF_ForgetDeferred(f);
}

// ---- changes that wait for the end of the statement's loop ----

int TF_SameFile(const TTeskFile* a, const TTeskFile* b) {
    if (a->DataHandle < 0 || b->DataHandle < 0) return 0;
    return a->DataHandle == b->DataHandle || _CP_same_file(a->DataHandle, b->DataHandle) > 0;
}

static void free_change(TDeferredChange* c) {
    CPSTR* strings[] = {&c->ItemId, &c->ItemBody, &c->NewBody};
    for (CPSTR* s : strings)
        if (*s) _CP_str_full_free(s);
    *c = TDeferredChange{};
}

int TF_Defer(TTeskFile* f) {
    assert(f->Updated);
    if (f->DeferredCount == f->DeferredRoom) {
        const int room = f->DeferredRoom ? 2 * f->DeferredRoom : 16;
        void* grown = REALLOC(f->Deferred, sizeof(TDeferredChange) * (size_t)room);
        if (!grown) return sql_fail(MSG_NO_MEMORY), errorc;
        f->Deferred = (TDeferredChange*)grown;
        f->DeferredRoom = room;
    }
    TDeferredChange* c = &f->Deferred[f->DeferredCount++];
    c->ItemId = _CP_str_copy(f->ItemId ? f->ItemId : _CP_str_null);
    c->ItemBody = _CP_str_copy(f->ItemBody ? f->ItemBody : _CP_str_null);
    // the new text moves over: the table's current item is read afresh by the next row
    c->NewBody = f->NewBody;
    c->BodyLocked = f->BodyLocked;
    c->AbsentLocked = f->AbsentLocked;
    f->NewBody = nullptr;
    f->Updated = 0;
    f->AbsentLocked = 0;
    return 0;
}

void TF_TakeDeferred(TTeskFile* f, int i) {
    assert(i >= 0 && i < f->DeferredCount);
    TDeferredChange* c = &f->Deferred[i];
    CPSTR* current[] = {&f->ItemId, &f->ItemBody, &f->NewBody};
    for (CPSTR* s : current)
        if (*s) _CP_str_full_free(s);
    f->ItemId = c->ItemId;
    f->ItemBody = c->ItemBody;
    f->NewBody = c->NewBody;
    f->BodyLocked = c->BodyLocked;
    f->AbsentLocked = c->AbsentLocked;
    f->Updated = 1;
    f->Flushed = 0;
    *c = TDeferredChange{};
}

void TF_ForgetDeferred(TTeskFile* f) {
    for (int i = 0; i < f->DeferredCount; i++) free_change(&f->Deferred[i]);
    free(f->Deferred);
    f->Deferred = nullptr;
    f->DeferredCount = f->DeferredRoom = 0;
}

void TF_WritesBegin(TTeskFile* f) {
    f->RowsLocked = f->FileLocked = f->AbsentLocked = f->RowsLooked = 0;
    TF_WritesEnd(f);
}

int TF_ReadForWrite(TTeskFile* f) {
    f->RowsLooked++;
    struct tagKnownIds* k = known_ids(f);
    if (k && !ids_holds(k, CPTEXT(f->ItemId), CPLEN(f->ItemId))) {
        // the file's lock has been held since the ids were read: the item is not there
        f->AbsentLocked = 1;
        return 0;
    }
    const bool locking = locking_reads(f);
    const int found = read_item(locking ? 3 : 1, &f->NewBody, f->DataHandle, f->ItemId);
    // under the file's lock a plain read is as current as a locking one: an item found absent stays so
    f->AbsentLocked = !found && (locking || f->FileLocked) && !errorc;
    if (locking && !errorc) lock_file_for_rows(f);
    return found;
}

int TF_LockRow(TTeskFile* f) {
    if (!f->LockAtChange || f->BodyLocked || !_CP_trans_level() || trans_lvl != 2) return 1;
    if (f->FileLocked && f->BodyCurrent) {
        // read after the file's lock was granted: no other process can have changed it since
        f->BodyLocked = 1;
        f->Reread = 0;
        return 1;
    }
    CPSTR now = _CP_str_null;
    int held = 0;
    if (!read_item(3, &now, f->DataHandle, f->ItemId, &held)) {
        // gone since it was read: no row to change (the lock a read of no item may leave goes too)
        _CP_str_full_free(&now);
        if (!errorc && !held) _CP_release(f->DataHandle, f->ItemId);
        return 0;
    }
    const CPSTR seen = f->ItemBody ? f->ItemBody : _CP_str_null;
    const bool same = CPLEN(now) == CPLEN(seen) && memcmp(CPTEXT(now), CPTEXT(seen), (size_t)CPLEN(now)) == 0;
    _CP_str_full_free(&f->ItemBody);
    f->ItemBody = now;
    f->BodyLocked = 1;
    f->BodyHeld = held;
    f->Reread = !same;
    lock_file_for_rows(f);
    return same;
}

void TF_Lock_Fail(int lock_ctr) {
    if (TF_Layer()->LockWait)
        TF_Layer()->LockWait();
    else
        sleep(1);
    if (lock_ctr > TF_LOCK_RETRIES) sql_fail(MSG_LOCKED);
}

// Writes or deletes the changed item; false (message 25 recorded) when the run time refused.
static bool write_back(TTeskFile* f) {
    // a text read under the item's lock is the item's text now: the undo keeps it without reading
    // the item again
    if (f->BodyLocked)
        TF_JournalKeep(f->DataHandle, f->ItemId, f->ItemBody);
    else if (f->AbsentLocked)
        TF_JournalAbsent(f->DataHandle, f->ItemId);
    else
        TF_JournalBefore(f->DataHandle, f->ItemId);
    f->AbsentLocked = 0;
    int r = f->NewBody ? _CP_write(2, f->NewBody, f->DataHandle, f->ItemId) : _CP_delete_item(f->DataHandle, f->ItemId);
    _CP_cache_deactivate();
    if (r < 0) {
        char* id = text_of(f->ItemId);
        fail(MSG_WRITE_FAILED, id);
        free(id);
        return false;
    }
    // a new item joins the ids the row writer keeps (without memory they are no longer kept)
    if (f->NewBody && f->KnownIds && f->KnownIds->room && !ids_add(f->KnownIds, CPTEXT(f->ItemId), CPLEN(f->ItemId)))
        ids_refused(f->KnownIds);
    argreturn++;
    return true;
}

static void drop_new_body(TTeskFile* f) {
    if (f->NewBody) _CP_str_full_free(&f->NewBody);
    f->NewBody = nullptr;
}

void TF_Update(TTeskFile* f) {
    if (f->Updated) {
        if (!f->Flushed && !write_back(f)) {
            drop_new_body(f);
            f->Updated = 0;
            return;
        }
        drop_new_body(f);
        f->Updated = 0;
    }
    _CP_cache_deactivate();
}

void TF_Flush(TTeskFile* f) {
    f->Flushed = 1;
    if (f->Updated) write_back(f);
    _CP_cache_deactivate();
}

int TF_Releases(const TTeskFile* f) {
    // under the file's lock a row read takes no item lock (one taken before it stays to the end)
    return _CP_trans_level() && !f->FileLocked;
}

void TF_Release(TTeskFile* f) {
    // a lock the session held before the row's read stays its own
    if (TF_Releases(f) && !f->BodyHeld) _CP_release(f->DataHandle, f->ItemId);
}
