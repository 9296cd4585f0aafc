// The file layer's walks (sqlfile.h): a table's rows read group by group, or through a select list
// where the groups cannot be read so or the isolation level locks each read item; the walk of a
// table kept for the statement (its groups' records, read again by the table's later walks in the
// same generation of the item cache); reads of one item by its id. The walk's records are the
// groups as _CP_readgroup gives them: an id's length and text, then the body's length and text (or
// CP_GROUP_UNREAD for a body the walk reads alone).
#include "sql/files/sqlfile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "q4/group_item.h"
#include "sql/files/itemcache.h"
#include "sql/files/sqlfile_int.h"
#include "sql/support/sqlsup.h"

using namespace sqlfile_int;

static int select_list(TTeskFile* f) {
    f->select_list = -1;
    if (_CP_select(f->DataHandle, &f->select_list, 0) < 0) {
        f->select_list = -1;
        fail(MSG_NO_LIST, f->SQLname);
        return -1;
    }
    return 0;
}

// ---- a table's walk kept for the statement ----

void TF_ForgetWalk(TTeskFile* f) {
    free(f->Kept.text);
    memset(&f->Kept, 0, sizeof f->Kept);
}

// A walk starts: it reads the records kept in this generation, or records its groups when it is the
// table's second walk in it, or reads the groups alone.
static void kept_walk_start(TTeskFile* f) {
    TKeptWalk* k = &f->Kept;
    const long generation = CacheGeneration();
    if (generation != k->generation) {
        k->generation = generation;
        k->walks = k->complete = k->refused = 0;
    }
    if (!generation) return;
    k->walks++;
    if (k->complete) {
        k->replaying = 1;
        // the records are the file as it stood: current only when it was locked then and still is
        f->GroupCurrent = k->locked && f->FileLocked;
    } else if (k->walks >= 2 && !k->refused) {
        k->recording = 1;
        k->length = 0;
        k->locked = f->FileLocked;
    }
}

// The group just read joins the records; a file larger than the bound is not kept.
static void keep_group(TTeskFile* f) {
    TKeptWalk* k = &f->Kept;
    const int n = CPLEN(f->WalkItems);
    if (k->length + n > TF_WALK_KEPT_MAX) {
        k->recording = 0;
        k->refused = 1;
        return;
    }
    if (k->length + n > k->room) {
        int room = k->room ? k->room : 4096;
        while (room < k->length + n) room *= 2;
        if (room > TF_WALK_KEPT_MAX) room = TF_WALK_KEPT_MAX;
        char* grown = (char*)realloc(k->text, (size_t)room);
        if (!grown) {
            k->recording = 0;
            k->refused = 1;
            return;
        }
        k->text = grown;
        k->room = room;
    }
    if (n) memcpy(k->text + k->length, CPTEXT(f->WalkItems), (size_t)n);
    k->length += n;
}

// The walk reached the file's end: what it recorded is the whole file.
static void kept_walk_done(TTeskFile* f) {
    if (f->Kept.recording) f->Kept.complete = 1;
}

int TF_Select(TTeskFile* f) {
    f->RowsLocked = f->FileLocked = f->GroupCurrent = f->BodyCurrent = 0;
    if (trans_lvl == 4)
        for (int ctr = 0; _CP_filelock(f->DataHandle) < 0; ctr++) {
            TF_Lock_Fail(ctr);
            if (errorc) return -1;
        }
    TF_EndRead(f);
    if (TF_Layer()->SelectLocksFile && trans_lvl == 2 && locking_reads(f)) f->FileLocked = _CP_lockfile_rows(f->DataHandle) == 0;
    if (!locking_reads(f)) {
        f->Walking = 1;
        kept_walk_start(f);
        return 0;
    }
    return select_list(f);
}

void TF_EndRead(TTeskFile* f) {
    if (f->select_list >= 0) _CP_clearselect(f->select_list);
    f->select_list = -1;
    if (f->WalkItems) _CP_str_full_free(&f->WalkItems);
    f->WalkItems = nullptr;
    f->Walking = f->WalkGroup = f->WalkGroups = f->WalkSkip = f->WalkPos = f->WalkCounts = 0;
    f->WalkUncounted = 0;
    // a recording the walk did not finish keeps nothing
    f->Kept.recording = f->Kept.replaying = 0;
}

static void pass(TTeskFile* f, TProcessFunc process, int cell, CPSTR s, int is_id) {
    if (cell < 0 || !process) return;
    process(cell, CPTEXT(s), CPLEN(s), is_id);
}

// The item id to every cell that shows it.
static void pass_id(TTeskFile* f, TProcessFunc process) {
    pass(f, process, f->ItemIdIndexInWhereTable, f->ItemId, 1);
    for (int i = 0; i < f->NumberOfMoreItemIdCells; i++) pass(f, process, f->MoreItemIdCells[i], f->ItemId, 1);
}

void TF_SetText(CPSTR* s, const char* p, int n) {
    if (n <= 0) {
        _CP_str_full_free(s);
        return;
    }
    *s = _CP_str_realloc(*s, n);
    memcpy(CPTEXT(*s), p, (size_t)n);
    (*s)->r = 0;
}

// A record of the group being read (or of the kept walk), in place: its id, and its body unless
// the walk reads it alone (unread).
struct TWalkRecord {
    const char *id, *body;
    int idlen, bodylen;
    bool unread;
};

// The next record of the group being read, the walk's position moved past it: 1, 0 when the group
// is done, -1 when a record runs past the group's end.
static int record_in_place(TTeskFile* f, TWalkRecord* r) {
    const bool kept = f->Kept.replaying;
    const char* p = kept ? f->Kept.text : CPTEXT(f->WalkItems);
    const int n = kept ? f->Kept.length : CPLEN(f->WalkItems);
    int at = f->WalkPos;
    if (at >= n) return 0;
    if (n - at < 8) return -1;
    uint32_t idlen = record_length(p + at);
    if (idlen > (uint32_t)(n - at - 8)) return -1;
    r->id = p + at + 4;
    r->idlen = (int)idlen;
    at += 4 + (int)idlen;
    uint32_t len = record_length(p + at);
    at += 4;
    r->unread = len == CP_GROUP_UNREAD;
    r->body = p + at;
    r->bodylen = 0;
    if (!r->unread) {
        if (len > (uint32_t)(n - at)) return -1;
        r->bodylen = (int)len;
        at += (int)len;
    }
    f->WalkPos = at;
    return 1;
}

// The next record of the group being read into the current item: 1, 0 when the group is done, -1
// when a record runs past the group's end.
static int next_record(TTeskFile* f, bool* unread) {
    TWalkRecord r;
    const int got = record_in_place(f, &r);
    if (got <= 0) return got;
    TF_SetText(&f->ItemId, r.id, r.idlen);
    *unread = r.unread;
    if (!r.unread) TF_SetText(&f->ItemBody, r.body, r.bodylen);
    return 1;
}

// Reads the next group into the table's records: true, or false at the file's end or when the
// walk cannot go on; a select list then takes over, passing by the ids of the groups read. A walk
// whose rows only count copies the group's first item alone (unless its records are being kept),
// under the same hold as the copy and refused where the copy is.
static bool next_group(TTeskFile* f) {
    if (f->Kept.replaying) return false;  // the kept records are the whole file
    if (f->WalkGroups > 0 && f->WalkGroup >= f->WalkGroups) return false;
    f->WalkPos = 0;
    if (!f->WalkItems) f->WalkItems = _CP_str_null;
    int groups = 0;
    long live = 0;
    const bool first_only = f->WalkCounts && !f->Kept.recording;
    const int got = first_only ? _CP_countgroup_first(f->DataHandle, f->WalkGroup, &f->WalkItems, &live, &groups)
                               : _CP_readgroup(f->DataHandle, f->WalkGroup, &f->WalkItems, &groups);
    if (got < 0 || groups <= 0) {
        int skip = f->WalkGroup;
        TF_EndRead(f);
        f->WalkSkip = skip;
        if (select_list(f) < 0) f->WalkSkip = 0;
        return false;
    }
    f->WalkGroups = groups;
    f->WalkGroup++;
    f->WalkUncounted = first_only && live > 0 ? live - 1 : 0;
    f->GroupCurrent = f->FileLocked;
    if (f->Kept.recording) keep_group(f);
    return true;
}

// Removes the record of the id from the group's records, when one holds it.
static void drop_record(TTeskFile* f, const std::string& id) {
    TWalkRecord r;
    for (int at = f->WalkPos; record_in_place(f, &r) > 0; at = f->WalkPos) {
        if (r.idlen != (int)id.size() || memcmp(r.id, id.data(), id.size()) != 0) continue;
        char* p = CPTEXT(f->WalkItems);
        const int n = CPLEN(f->WalkItems);
        memmove(p + at, p + f->WalkPos, (size_t)(n - f->WalkPos));
        f->WalkItems->l = n - (f->WalkPos - at);
        break;
    }
    f->WalkPos = 0;
}

// The walk gave a group's first item, counted the group where it lies, and is asked for rows again
// where its caller was to count the rest: the group is copied as any walk copies it, and its items
// other than the one given are handed out as rows. Under the file's lock the group is the one
// counted; otherwise it is the group as it stands now, as a walk by rows reads each group when it
// comes to it. A group the copy now refuses cannot be handed to a select list without giving the
// item twice: the walk fails (message 105).
static bool rest_of_group(TTeskFile* f) {
    TWalkRecord given;
    f->WalkPos = 0;
    const bool one = record_in_place(f, &given) > 0;
    const std::string id = one ? std::string(given.id, (size_t)given.idlen) : std::string();
    f->WalkUncounted = 0;
    f->WalkPos = 0;
    int groups = 0;
    if (_CP_readgroup(f->DataHandle, f->WalkGroup - 1, &f->WalkItems, &groups) < 0) {
        TF_EndRead(f);
        fail(MSG_READNEXT_FAILED, f->name);
        return false;
    }
    if (one) drop_record(f, id);
    return true;
}

// The walk's next item: 1, 0 at the end (or when a select list took over: *handed is then set).
static int walk_next(TTeskFile* f, TProcessFunc process, bool* handed) {
    for (;;) {
        bool unread = false;
        int r = f->WalkItems || f->Kept.replaying ? next_record(f, &unread) : 0;
        if (r < 0) {
            TF_EndRead(f);
            fail(MSG_READNEXT_FAILED, f->name);
            return 0;
        }
        if (r == 0) {
            if (f->WalkUncounted > 0 ? rest_of_group(f) : next_group(f)) continue;
            *handed = f->select_list >= 0;
            if (!*handed) {
                kept_walk_done(f);
                TF_EndRead(f);
            }
            return 0;
        }
        pass_id(f, process);
        if (f->ItemIndexInWhereTable < 0) return 1;
        if (unread && !TF_Read(f, &f->ItemBody, f->ItemId, 1)) {
            if (errorc) return 0;
            continue;
        }
        f->BodyCurrent = unread ? f->FileLocked : f->GroupCurrent;
        pass(f, process, f->ItemIndexInWhereTable, f->ItemBody, 0);
        return 1;
    }
}

int TF_ReadNextIdAndBody(TTeskFile* f, TProcessFunc process) {
    f->Flushed = 0;
    f->PosDeletes = 0;
    f->BodyLocked = f->BodyCurrent = f->BodyHeld = 0;
    if (f->Walking) {
        bool handed = false;
        int r = walk_next(f, process, &handed);
        if (r || !handed) return r;
    }
    for (;;) {
        int vpos = 0;
        if (f->select_list < 0 || _CP_readnext(&f->ItemId, &f->select_list, &vpos, 0) < 0) {
            int end = f->select_list < 0 || _CP_errno == -36;
            TF_EndRead(f);
            if (!end) fail(MSG_READNEXT_FAILED, f->name);
            return 0;
        }
        if (f->WalkSkip > 0 && _CP_groupof(f->DataHandle, f->ItemId) < f->WalkSkip) continue;
        pass_id(f, process);
        // a row another transaction holds is waited for even where no column of it is read
        if (f->ItemIndexInWhereTable < 0 && !locking_reads(f)) return 1;
        if (TF_Read(f, &f->ItemBody, f->ItemId, 1)) {
            f->BodyCurrent = f->FileLocked;
            pass(f, process, f->ItemIndexInWhereTable, f->ItemBody, 0);
            return 1;
        }
        if (errorc) return 0;
    }
}

// The groups one call of the run time counts at the most: a stop the user asks for is seen
// between two runs of groups.
enum { COUNT_RUN_GROUPS = 64 };

// The walk's next groups counted where they lie, when the walk would copy them only to count them
// (its records are not being kept): true with their items added to *items; false when the walk reads
// the next group as it reads any group (kept records, the file's end, or a group the count refused,
// which the copy refuses too and hands to a select list).
static bool count_next_groups(TTeskFile* f, long* items) {
    if (f->Kept.recording || f->Kept.replaying) return false;
    if (f->WalkGroups > 0 && f->WalkGroup >= f->WalkGroups) return false;
    long live = 0;
    int groups = 0, counted = 0;
    if (_CP_countgroups(f->DataHandle, f->WalkGroup, COUNT_RUN_GROUPS, &live, &counted, &groups) < 0 || groups <= 0 ||
        counted <= 0)
        return false;
    f->WalkGroups = groups;
    f->WalkGroup += counted;
    *items += live;
    return true;
}

int TF_CountGroup(TTeskFile* f, long* items) {
    *items = 0;
    if (!f->Walking) return 0;
    *items = f->WalkUncounted;
    f->WalkUncounted = 0;
    for (;;) {
        TWalkRecord rec;
        const int r = f->WalkItems || f->Kept.replaying ? record_in_place(f, &rec) : 0;
        if (r < 0) {
            TF_EndRead(f);
            fail(MSG_READNEXT_FAILED, f->name);
            return 0;
        }
        if (r > 0) {
            // an item whose body did not come with its group is a row only while it is still there,
            // as walk_next finds it when the row reads its body
            if (rec.unread && f->ItemIndexInWhereTable >= 0) {
                TF_SetText(&f->ItemId, rec.id, rec.idlen);
                if (!TF_Read(f, &f->ItemBody, f->ItemId, 1)) {
                    if (errorc) return 0;
                    continue;
                }
            }
            ++*items;
            continue;
        }
        if (count_next_groups(f, items) || next_group(f)) return 1;
        if (f->select_list < 0) {
            kept_walk_done(f);
            TF_EndRead(f);
        }
        return 0;
    }
}

// The id of an item as its file holds it, once a read by id found it: a file whose ids compare
// without regard to letter case gives the item "aa" to a read of "AA", and the row's key is "aa"
// (the text stored), not the text looked for. Only an id with letters can differ so; its group is
// read to find the stored id.
static void take_stored_id(TTeskFile* f) {
    const char* id = CPTEXT(f->ItemId);
    const int n = CPLEN(f->ItemId);
    bool letters = false;
    for (int i = 0; i < n && !letters; i++) letters = q4::fold_upper((uint8_t)id[i]) != (uint8_t)tolower((unsigned char)id[i]);
    if (!letters) return;
    const int group = _CP_groupof(f->DataHandle, f->ItemId);
    CPSTR items = _CP_str_null;
    int groups = 0;
    if (group < 0 || _CP_readgroup(f->DataHandle, group, &items, &groups) < 0) {
        if (items != _CP_str_null) _CP_str_full_free(&items);
        return;
    }
    const char* p = CPTEXT(items);
    const long total = CPLEN(items);
    const char* folded = nullptr;
    for (long at = 0; at + 8 <= total;) {
        const uint32_t idlen = record_length(p + at);
        if (idlen > (uint32_t)(total - at - 8)) break;
        const char* rec = p + at + 4;
        if (idlen == (uint32_t)n) {
            if (memcmp(rec, id, (size_t)n) == 0) {
                folded = nullptr;  // held as looked for
                break;
            }
            bool same = true;
            for (int i = 0; i < n && same; i++) same = q4::fold_upper((uint8_t)rec[i]) == q4::fold_upper((uint8_t)id[i]);
            if (same && !folded) folded = rec;
        }
        at += 4 + (long)idlen;
        const uint32_t len = record_length(p + at);
        at += 4;
        if (len != CP_GROUP_UNREAD) at += (long)len;
    }
    if (folded) memcpy(CPTEXT(f->ItemId), folded, (size_t)n);
    _CP_str_full_free(&items);
}

int TF_ReadIdAndBody(TTeskFile* f, const char* id, TProcessFunc process) {
    _CP_str_full_free(&f->ItemId);
    f->ItemId = _CP_mkstr(id ? id : "");
    f->Flushed = 0;
    f->PosDeletes = 0;
    f->BodyLocked = f->BodyCurrent = f->BodyHeld = 0;
    int found = TF_Read(f, &f->ItemBody, f->ItemId, 1);
    if (found) take_stored_id(f);
    if (found) {
        pass_id(f, process);
        pass(f, process, f->ItemIndexInWhereTable, f->ItemBody, 0);
    }
    return found;
}

