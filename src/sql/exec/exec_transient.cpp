// A read loop's transient index (nodes.h, TTransientIndex): the inner table of an equality join
// that no key or index serves is walked whole once in a run of the statement, and that walk keeps
// every item it reads (id and text) with the joined column's value at each row the item forms; the
// later walks of the run read only the items whose value equals the other side's, in the order the
// walk met them. The equality stays in the tree and is checked as before, so a row passes exactly
// when a whole walk would pass it: the index only leaves out items none of whose rows can pass.
// A loop that stands for a read by the table's number key (ByKey) reads by that key, as the key
// read does, until the run has read by key as many times as the table has items; then, where an
// index may be made, one walk makes it and the later walks probe it; where none may, every walk
// reads by key again.
// Contract: the index answers while the run generation and the item cache's generation it was made
// in are current (no write of the engine since, as the file layer's kept walks); a walk that takes
// item locks, a table changed by the statement, a walk that ends early and a file of more than
// TRANSIENT_BYTES_MAX make none, and their walks read the table as before (by key, for ByKey).
#include <cstdlib>
#include <cstring>

#include "sql/exec/exec.h"
#include "sql/exec/exec_int.h"
#include "sql/files/itemcache.h"
#include "sql/files/sqlfile.h"
#include "sql/files/teskfile.h"
#include "sql/support/sqlsup.h"
#include "sql/support/sqltypes.h"

enum { TRANSIENT_BYTES_MAX = 4 * 1024 * 1024 };

// ---- the walk that makes the index ----

// Whether the loop's walk may make an index: the statement's item cache is on (its generation
// bounds the index's life), the walk takes no item locks, and the table is no target of a change.
static bool may_keep(const TTeskFile* f) {
    return CacheGeneration() != 0 && f->Walking && !f->LockAtChange && !f->DeferChanges && !f->Updated &&
           !(RunState.SELnode && RunState.SELnode->ForUpdate);
}

static bool current(int run, long cache) { return run == RunState.RunGeneration && cache == CacheGeneration(); }

static bool index_ready(const TTransientIndex* ti) {
    return ti->Built == TB_READY && current(ti->BuiltRun, ti->BuiltCache);
}

static bool refused_now(const TTransientIndex* ti) {
    return ti->Built == TB_REFUSED && current(ti->BuiltRun, ti->BuiltCache);
}

static bool refuse(TTransientIndex* ti) {
    ForgetTransientIndex(ti);
    ti->Built = TB_REFUSED;
    ti->BuiltRun = RunState.RunGeneration;
    ti->BuiltCache = CacheGeneration();
    return false;
}

// The walk under way reads the one item whose key the probe gives.
static void walk_by_key(TTransientIndex* ti) {
    ti->State = TI_READY;
    ti->KeyWalk = ti->KeyPending = 1;
}

void TransientWalkStarts(TTransientIndex* ti, TTeskFile* f) {
    // a table refused once (too large) is not copied again in the same generations
    if (refused_now(ti)) {
        ti->State = TI_NONE;
        return;
    }
    ForgetTransientIndex(ti);
    if (!may_keep(f)) {
        if (!ti->ByKey) return;
        // a locking walk or a changed table: read by key as the statement would have, and not again
        // tried in this run
        TF_EndRead(f);
        refuse(ti);
        walk_by_key(ti);
        return;
    }
    ti->State = TI_BUILDING;
    ti->RunGeneration = RunState.RunGeneration;
    ti->CacheGeneration = CacheGeneration();
}

static char* copy_of(const char* text, int len) {
    char* c = (char*)malloc((size_t)len + 1);
    if (c) {
        if (len) memcpy(c, text, (size_t)len);
        c[len] = 0;
    }
    return c;
}

// Room for one more element of *array (doubled when full, 64 at first); false when none was given.
template <class T>
static bool room_for_one(T** array, int count, int* room) {
    if (count < *room) return true;
    const int more = *room ? 2 * *room : 64;
    T* grown = (T*)realloc(*array, sizeof(T) * (size_t)more);
    if (!grown) return false;
    *array = grown;
    *room = more;
    return true;
}

void TransientKeepItem(TTransientIndex* ti, const TTeskFile* f) {
    if (ti->State != TI_BUILDING) return;
    const int id_len = f->ItemId ? CPLEN(f->ItemId) : 0;
    const int body_len = f->ItemIndexInWhereTable < 0 || !f->ItemBody ? -1 : CPLEN(f->ItemBody);
    ti->Bytes += (size_t)id_len + (size_t)(body_len > 0 ? body_len : 0) + sizeof(TTransientItem);
    if (ti->Bytes > TRANSIENT_BYTES_MAX) {
        refuse(ti);
        return;
    }
    if (!room_for_one(&ti->Item, ti->Items, &ti->ItemRoom)) {
        refuse(ti);
        return;
    }
    TTransientItem* it = &ti->Item[ti->Items];
    it->id = copy_of(id_len ? CPTEXT(f->ItemId) : "", id_len);
    it->body = body_len < 0 ? nullptr : copy_of(body_len ? CPTEXT(f->ItemBody) : "", body_len);
    it->id_len = id_len;
    it->body_len = body_len;
    ti->Items++;
    if (!it->id || (body_len >= 0 && !it->body)) refuse(ti);
}

// The id a read by the number key v looks up (a number key is stored in one form: 1, not 01 or
// 1.0); null without memory.
static char* key_id(TType type, const TSingleValue* v) {
    char* text = ConvertToString[TSlot(type)](*v);
    char* id = text ? CanonicalNumber(text) : nullptr;
    free(text);
    return id;
}

// Whether a read by the key `v` finds the table's current item: an item whose id is not in the
// key's stored form (one written outside SQL as 03) is found by no read by key, so the whole walk
// that stands for those reads (making the index, or going on after the index was refused) passes
// none of its rows and the index leaves it out: every row of the statement meets the same items.
static bool found_by_key(const TTransientIndex* ti, const TSingleValue* v) {
    const TTeskFile* f = ((const __PROCESS_VALUE_node*)ti->KeyNode)->pFile;
    char* id = key_id(ti->Type, v);
    if (!id) sql_raise(MSG_NO_MEMORY);
    const size_t len = f->ItemId ? (size_t)CPLEN(f->ItemId) : 0;
    const bool same = len == strlen(id) && (len == 0 || memcmp(CPTEXT(f->ItemId), id, len) == 0);
    free(id);
    return same;
}

bool TransientKeepValue(TTransientIndex* ti) {
    // a walk by key or by the index meets only items a read by key finds; the whole walk is checked
    const bool whole_by_key = ti->ByKey && !ti->KeyWalk && ti->State != TI_READY;
    const bool building = ti->State == TI_BUILDING && ti->Items != 0;
    if (!whole_by_key && !building) return true;
    const TSingleValue* v = (const TSingleValue*)TreeRuntime(ti->Key);
    if (!v || ValueIsNull(ti->Type, v)) return true;  // a null equals nothing
    if (whole_by_key && !found_by_key(ti, v)) return false;
    if (!building) return true;
    if (!room_for_one(&ti->Entry, ti->EntryCount, &ti->EntryRoom)) {
        refuse(ti);
        return true;
    }
    ti->Entry[ti->EntryCount].Value = Copy[TSlot(ti->Type)](*v);
    ti->Entry[ti->EntryCount].Item = ti->Items - 1;
    ti->EntryCount++;
    return true;
}

static TType sort_type;

static int by_value_then_item(const void* a, const void* b) {
    const TTransientEntry* x = (const TTransientEntry*)a;
    const TTransientEntry* y = (const TTransientEntry*)b;
    const int c = Compare[TSlot(sort_type)](x->Value, y->Value);
    return c ? c : (x->Item > y->Item) - (x->Item < y->Item);
}

void TransientWalkEnds(TTransientIndex* ti) {
    if (ti->State != TI_BUILDING) return;
    // a write of the engine while the walk was suspended: the items kept are not the file's
    if (!current(ti->RunGeneration, ti->CacheGeneration)) {
        ForgetTransientIndex(ti);
        return;
    }
    sort_type = ti->Type;
    qsort(ti->Entry, (size_t)ti->EntryCount, sizeof(TTransientEntry), by_value_then_item);
    // an item whose rows give one value several times is read once for it
    int k = 0;
    for (int i = 0; i < ti->EntryCount; i++) {
        TTransientEntry* e = &ti->Entry[i];
        if (k > 0 && ti->Entry[k - 1].Item == e->Item && Compare[TSlot(ti->Type)](ti->Entry[k - 1].Value, e->Value) == 0) {
            CleanCell(ti->Type, e->Value);
            continue;
        }
        ti->Entry[k++] = *e;
    }
    ti->EntryCount = k;
    ti->State = TI_NONE;
    ti->Built = TB_READY;
    ti->BuiltRun = ti->RunGeneration;
    ti->BuiltCache = ti->CacheGeneration;
}

// ---- the walks that read it ----

// Whether a loop that stands for a key read should make its index at this walk: the run has read by
// key as many times as the table has items (an index then costs no more than the reads it saves),
// and one may be made. A walk at isolation level 4 would first wait for the file's lock, which a read
// by key never takes.
static bool index_pays(TTransientIndex* ti) {
    const TTeskFile* f = ((const __PROCESS_VALUE_node*)ti->KeyNode)->pFile;
    const long items = f->count > 1 ? f->count : 1;
    return ti->KeyReads >= items && !refused_now(ti) && trans_lvl != 4 && CacheGeneration() != 0 &&
           !f->LockAtChange && !f->DeferChanges && !f->Updated && !(RunState.SELnode && RunState.SELnode->ForUpdate);
}

int TransientReady(TTransientIndex* ti) {
    ti->KeyWalk = 0;
    if (index_ready(ti)) {
        ti->State = TI_READY;
        return 1;
    }
    if (!ti->ByKey) return 0;
    if (ti->KeyRun != RunState.RunGeneration) {
        ti->KeyRun = RunState.RunGeneration;
        ti->KeyReads = 0;
    }
    if (index_pays(ti)) return 0;
    walk_by_key(ti);
    return 1;
}

void TransientWalkByValue(TTransientIndex* ti) {
    ti->From = ti->To = 0;
    if (ti->KeyWalk) return;  // walk_by_key set it up
    const TSingleValue* v = (const TSingleValue*)TreeRuntime(ti->Probe);
    if (!v || ValueIsNull(ti->Type, v)) return;  // equal to nothing
    int lo = 0, hi = ti->EntryCount;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (Compare[TSlot(ti->Type)](ti->Entry[mid].Value, *v) < 0) lo = mid + 1;
        else hi = mid;
    }
    int end = lo;
    while (end < ti->EntryCount && Compare[TSlot(ti->Type)](ti->Entry[end].Value, *v) == 0) end++;
    ti->From = lo;
    ti->To = end;
}

// The item whose key the probe gives, read by that key and made the table's current one: 0 when
// there is none, or after it.
static int read_by_key(TTransientIndex* ti, TTeskFile* f) {
    if (!ti->KeyPending) return 0;
    ti->KeyPending = 0;
    const TSingleValue* v = (const TSingleValue*)TreeRuntime(ti->Probe);
    if (!v || ValueIsNull(ti->Type, v)) return 0;  // equal to nothing
    char* id = key_id(ti->Type, v);
    if (!id) sql_raise(MSG_NO_MEMORY);
    ti->KeyReads++;
    const int found = TF_ReadIdAndBody(f, id, FillFromFile);
    free(id);
    if (errorc) sql_raise(errorc);
    return found;
}

// The next matching item made the table's current one, as the walk gave it: 0 after the last.
static int next_match(TTransientIndex* ti, TTeskFile* f) {
    if (ti->From >= ti->To) return 0;
    const TTransientItem* it = &ti->Item[ti->Entry[ti->From++].Item];
    f->Flushed = f->PosDeletes = 0;
    f->BodyLocked = f->BodyCurrent = f->BodyHeld = 0;
    TF_SetText(&f->ItemId, it->id, it->id_len);
    FillFromFile(f->ItemIdIndexInWhereTable, it->id, it->id_len, 1);
    for (int i = 0; i < f->NumberOfMoreItemIdCells; i++) FillFromFile(f->MoreItemIdCells[i], it->id, it->id_len, 1);
    if (it->body_len >= 0) {
        TF_SetText(&f->ItemBody, it->body, it->body_len);
        FillFromFile(f->ItemIndexInWhereTable, it->body, it->body_len, 0);
    }
    return 1;
}

int TransientLoop(GenericTNode* node, TTeskFile* f, TTransientIndex* ti) {
    while (node->state != 1 || (ti->KeyWalk ? read_by_key(ti, f) : next_match(ti, f))) {
        if (node->state == 1) f->nestidx[0] = f->nestidx[1] = f->nestidx[2] = 1;
        if (RunSubLevel(node, f) != 1) return 0;
    }
    return 1;
}
