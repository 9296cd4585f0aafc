// The engine's file layer (sqlfile.h): the open-file table, run-time file names, item reads with the
// isolation level's lock, select lists, index roots, the write-back of a table's current item and
// the catalog lookup. A write or delete the run time refuses is an error of the statement, never a
// row counted as done.
#include "sql/files/sqlfile.h"

#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "q4/group_item.h"
#include "sql/files/itemcache.h"
#include "sql/files/sqlfile_int.h"
#include "sql/support/undo.h"
#include "sql/support/sqlsup.h"

TFileId** FileId = nullptr;
int RealFileNumber = 0, RealSizeNumber = 0;
char* TESK_md = nullptr;
TTeskFile* CatalogTeskFile = nullptr;
int CatalogFlag = 0;
int CatalogIndexHandler = -1, FirstCatalogIndexHandler = -1, RefByCatalogIndexHandler = -1;

static void wait_a_second(void) { sleep(1); }
void (*TF_LockWait)(void) = wait_a_second;

using namespace sqlfile_int;

void sqlfile_int::fail(int message, const char* arg) {
    sql_fail(message);
    free(argerr);
    argerr = arg ? STRDUP(arg) : nullptr;
}

namespace {

bool ends_with_comma(const char* s) {
    size_t n = s ? strlen(s) : 0;
    return n && s[n - 1] == ',';
}

// The account that qualifies a file name: the current one without an account or for a name that
// ends with a comma.
const char* qualifying_account(const char* name, const char* account) {
    return !account || !*account || ends_with_comma(name) ? TESK_md : account;
}

int file_compare(const char* name1, const char* acc1, const char* name2, const char* acc2) {
    int c = cistrcmp(name1 ? name1 : "", name2 ? name2 : "");
    return c ? c : cistrcmp(acc1 ? acc1 : "", acc2 ? acc2 : "");
}

int compare_entries(const void* a, const void* b) {
    const TFileId* x = *(TFileId* const*)a;
    const TFileId* y = *(TFileId* const*)b;
    return file_compare(x->TeskFileName, x->Account, y->TeskFileName, y->Account);
}

// The index of the entry of (name, account), or -1.
int find_file(const char* name, const char* account) {
    int lo = 0, hi = RealFileNumber - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = file_compare(name, account, FileId[mid]->TeskFileName, FileId[mid]->Account);
        if (c == 0) return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// The run-time file name: a base path, "ACCOUNT,NAME," or the name alone; null when longer than
// TF_NAME_MAX.
char* runtime_name(const char* name, const char* account, const char* path) {
    size_t n;
    char* r;
    if (path && *path) {
        n = strlen(path);
        if (n > TF_NAME_MAX || !(r = (char*)MALLOC(n + 1))) return nullptr;
        memcpy(r, path, n + 1);
    } else if (account && *account && !ends_with_comma(name)) {
        n = strlen(account) + strlen(name) + 2;
        if (n > TF_NAME_MAX || !(r = (char*)MALLOC(n + 1))) return nullptr;
        strcpy(r, account);
        strcat(r, ",");
        strcat(r, name);
        strcat(r, ",");
    } else {
        n = strlen(name);
        if (n > TF_NAME_MAX || !(r = (char*)MALLOC(n + 1))) return nullptr;
        memcpy(r, name, n + 1);
    }
    return r;
}

int open_level(const char* level, const char* name) {
    int handle = -1;
    CPSTR l = _CP_mkstr(level), n = _CP_mkstr(name);
    if (_CP_open(&handle, l, n) < 0) handle = -1;
    _CP_str_free(l);
    _CP_str_free(n);
    return handle;
}

// Adds an entry, keeping the table sorted; false without memory.
bool add_entry(TFileId* fid) {
    if (RealFileNumber >= RealSizeNumber) {
        TFileId** grown = (TFileId**)REALLOC(FileId, sizeof(TFileId*) * (size_t)(RealFileNumber + 1));
        if (!grown) return false;
        FileId = grown;
        RealSizeNumber = RealFileNumber + 1;
    }
    FileId[RealFileNumber++] = fid;
    qsort(FileId, (size_t)RealFileNumber, sizeof(TFileId*), compare_entries);
    return true;
}

// Files whose last user let go, kept open for a later statement that names them again (the oldest
// goes once TF_IDLE_MAX are kept). Taking a kept file back opens both levels again to show that the
// name still leads to the same file. A dropped file's frames go back to the free space at once, so
// a file made again under the name may have the old one's data frames under another dictionary:
// each level is compared, and a file that differs in either is opened anew.
TFileId* Idle[TF_IDLE_MAX];
int IdleCount;

void keep_idle(TFileId* fid) {
    if (IdleCount == TF_IDLE_MAX) {
        ClearFileId(&Idle[0]);
        memmove(&Idle[0], &Idle[1], sizeof(TFileId*) * (TF_IDLE_MAX - 1));
        IdleCount--;
    }
    Idle[IdleCount++] = fid;
}

// The kept file of this name as written and this account, taken out of the kept ones; or null.
TFileId* take_idle(const char* name, const char* account) {
    for (int i = IdleCount - 1; i >= 0; i--) {
        TFileId* fid = Idle[i];
        if (strcmp(fid->TeskFileName, name) != 0 || cistrcmp(fid->Account ? fid->Account : "", account ? account : ""))
            continue;
        memmove(&Idle[i], &Idle[i + 1], sizeof(TFileId*) * (size_t)(IdleCount - i - 1));
        IdleCount--;
        return fid;
    }
    return nullptr;
}

// Closes the kept files of a name (of any account), or every kept file for null.
void drop_idle(const char* name) {
    int kept = 0;
    for (int i = 0; i < IdleCount; i++) {
        if (!name || cistrcmp(Idle[i]->TeskFileName, name) == 0)
            ClearFileId(&Idle[i]);
        else
            Idle[kept++] = Idle[i];
    }
    IdleCount = kept;
}


// Whether the run-time name still opens the kept file's level (data "" or "dict") as it was.
bool same_level(const char* level, const char* rt, int kept) {
    const int h = open_level(level, rt);
    if (h < 0) return false;
    const bool same = _CP_same_file(h, kept) != 0;
    _CP_close(h);
    return same;
}

bool still_the_file(const TFileId* fid, const char* rt) {
    return same_level("", rt, fid->DataHandle) && same_level("dict", rt, fid->DictHandle);
}

void opened_failed(CPSTR* CPFileName, TFileId** fid) {
    _CP_str_full_free(CPFileName);
    ClearFileId(fid);
    sql_fail(MSG_CANNOT_OPEN);
}

char* text_of(CPSTR s) { return BlockToString(CPTEXT(s), (size_t)CPLEN(s)); }

}  // namespace

TFileId* TF_Open(char** name, const char* account, const char* SQLname, char** pathtobasefile, CPSTR* CPFileName) {
    if (!*name) {
        *name = STRDUP(SQLname ? SQLname : "");
        if (!*name) return nullptr;
    }
    const char* acc = qualifying_account(*name, account);
    int at = find_file(*name, acc);
    if (at >= 0) {
        FileId[at]->Counter++;
        return FileId[at];
    }
    TFileId* kept = take_idle(*name, acc);
    if (kept) {
        char* rt = runtime_name(*name, account, pathtobasefile ? *pathtobasefile : nullptr);
        if (rt && still_the_file(kept, rt) && add_entry(kept)) {
            kept->Counter = 1;
            _CP_str_full_free(CPFileName);
            *CPFileName = _CP_mkstr(rt);
            free(rt);
            return kept;
        }
        free(rt);
        ClearFileId(&kept);
    }
    TFileId* fid = (TFileId*)CALLOC(1, sizeof(TFileId));
    if (!fid) return nullptr;
    fid->TeskFileName = STRDUP(*name);
    fid->Account = acc ? STRDUP(acc) : nullptr;
    fid->Removable = 1;
    fid->DataHandle = fid->DictHandle = -1;
    char* rt = runtime_name(*name, account, pathtobasefile ? *pathtobasefile : nullptr);
    _CP_str_full_free(CPFileName);
    if (!fid->TeskFileName || !rt) {
        free(rt);
        opened_failed(CPFileName, &fid);
        return nullptr;
    }
    *CPFileName = _CP_mkstr(rt);
    fid->DictHandle = open_level("dict", rt);
    if (fid->DictHandle >= 0) {
        fid->Counter = 1;
        fid->DataHandle = open_level("", rt);
    }
    free(rt);
    if (fid->DictHandle < 0 || fid->DataHandle < 0 || !add_entry(fid)) {
        opened_failed(CPFileName, &fid);
        return nullptr;
    }
    return fid;
}

static void forget_sizes_of(int handle);

void ClearFileId(TFileId** fid) {
    if (!*fid) return;
    free((*fid)->TeskFileName);
    free((*fid)->Account);
    if ((*fid)->DictHandle >= 0) _CP_close((*fid)->DictHandle);
    if ((*fid)->DataHandle >= 0) {
        forget_sizes_of((*fid)->DataHandle);
        _CP_close((*fid)->DataHandle);
    }
    free(*fid);
    *fid = nullptr;
}

void TF_Close(const char* name, const char* account) {
    if (RealFileNumber == 0) {
        sql_log("a file was closed while none is open");
        return;
    }
    int at = find_file(name, qualifying_account(name, account));
    if (at < 0) return;
    if (FileId[at]->Counter >= 2) {
        FileId[at]->Counter--;
        return;
    }
    TFileId* fid = FileId[at];
    memmove(&FileId[at], &FileId[at + 1], sizeof(TFileId*) * (size_t)(RealFileNumber - at - 1));
    RealFileNumber--;
    if (fid->Removable)
        keep_idle(fid);
    else
        ClearFileId(&fid);
}

void TF_CloseFiles(int All) {
    drop_idle(nullptr);
    int kept = 0;
    for (int i = 0; i < RealFileNumber; i++) {
        if (!All && !FileId[i]->Removable)
            FileId[kept++] = FileId[i];
        else
            ClearFileId(&FileId[i]);
    }
    RealFileNumber = kept;
    if (kept == 0) {
        free(FileId);
        FileId = nullptr;
        RealSizeNumber = 0;
    }
}

int TF_IsOpen(const TTeskFile* f) {
    const char* name = f->name ? f->name : f->SQLname;
    return find_file(name, qualifying_account(name, f->account)) >= 0;
}

int TF_Root(TTeskFile* f, const char* correlative, int attribute, int retrieve_type) {
    char* file = runtime_name(f->name ? f->name : "", f->account, nullptr);
    char expr[32];
    const char* index = correlative && *correlative ? correlative : expr;
    snprintf(expr, sizeof expr, "A%d", retrieve_type == 0 ? 0 : attribute);
    int handle = -1;
    if (file) {
        CPSTR cf = _CP_mkstr(file), ci = _CP_mkstr(index);
        if (_CP_root(cf, ci, &handle) < 0) handle = -1;
        _CP_str_free(cf);
        _CP_str_free(ci);
        free(file);
    }
    if (handle < 0) fail(MSG_NO_LIST, f->SQLname);
    return handle;
}

bool sqlfile_int::locking_reads(const TTeskFile* f) {
    if (!_CP_trans_level() || f->FileLocked) return false;
    return trans_lvl == 3 || (trans_lvl == 2 && !f->LockAtChange);
}

static int select_list(TTeskFile* f) {
    f->select_list = -1;
    if (_CP_select(f->DataHandle, &f->select_list, 0) < 0) {
        f->select_list = -1;
        fail(MSG_NO_LIST, f->SQLname);
        return -1;
    }
    return 0;
}

int TF_SelectLocksFile = 0;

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
    if (TF_SelectLocksFile && trans_lvl == 2 && locking_reads(f)) f->FileLocked = _CP_lockfile_rows(f->DataHandle) == 0;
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
    f->Walking = f->WalkGroup = f->WalkGroups = f->WalkSkip = f->WalkPos = 0;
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

// The text of n bytes (NULs too) in *s, whose block is used again when it is large enough.
static void set_text(CPSTR* s, const char* p, int n) {
    if (n <= 0) {
        _CP_str_full_free(s);
        return;
    }
    *s = _CP_str_realloc(*s, n);
    memcpy(CPTEXT(*s), p, (size_t)n);
    (*s)->r = 0;
}

// The next record of the group being read into the current item: 1, 0 when the group is done, -1
// when a record runs past the group's end.
static int next_record(TTeskFile* f, bool* unread) {
    const bool kept = f->Kept.replaying;
    const char* p = kept ? f->Kept.text : CPTEXT(f->WalkItems);
    const int n = kept ? f->Kept.length : CPLEN(f->WalkItems);
    int at = f->WalkPos;
    if (at >= n) return 0;
    if (n - at < 8) return -1;
    uint32_t idlen = record_length(p + at);
    if (idlen > (uint32_t)(n - at - 8)) return -1;
    set_text(&f->ItemId, p + at + 4, (int)idlen);
    at += 4 + (int)idlen;
    uint32_t len = record_length(p + at);
    at += 4;
    *unread = len == CP_GROUP_UNREAD;
    if (!*unread) {
        if (len > (uint32_t)(n - at)) return -1;
        set_text(&f->ItemBody, p + at, (int)len);
        at += (int)len;
    }
    f->WalkPos = at;
    return 1;
}

// The number of item records in a group as _CP_readgroup gives it; -1 when one runs past the end.
static long group_records(CPSTR items) {
    const char* p = CPTEXT(items);
    const long n = CPLEN(items);
    long at = 0, records = 0;
    while (at < n) {
        if (n - at < 8) return -1;
        const uint32_t idlen = record_length(p + at);
        if (idlen > (uint32_t)(n - at - 8)) return -1;
        at += 4 + (long)idlen;
        const uint32_t len = record_length(p + at);
        at += 4;
        if (len != CP_GROUP_UNREAD) {
            if (len > (uint32_t)(n - at)) return -1;
            at += (long)len;
        }
        records++;
    }
    return records;
}

// The file's modulo (a group below 0 answers it alone); 0 when its groups cannot be read so.
static int file_groups(const TTeskFile* f) {
    CPSTR items = _CP_str_null;
    int groups = 0;
    _CP_readgroup(f->DataHandle, -1, &items, &groups);
    if (items != _CP_str_null) _CP_str_full_free(&items);
    return groups > 0 ? groups : 0;
}

static long sample_items(const TTeskFile* f, int groups) {
    CPSTR items = _CP_str_null;
    const int sampled = groups < TF_SIZE_SAMPLES ? groups : TF_SIZE_SAMPLES;
    long seen = 0;
    for (int k = 0; k < sampled && seen >= 0; k++) {
        // groups spread evenly over the modulo, so a file filled from one end is not misjudged
        const int group = (int)((long)k * groups / sampled);
        int modulo = 0;
        const long r = _CP_readgroup(f->DataHandle, group, &items, &modulo) < 0 ? -1 : group_records(items);
        seen = r < 0 ? -1 : seen + r;
    }
    if (items != _CP_str_null) _CP_str_full_free(&items);
    return seen < 0 ? -1 : (seen * groups + sampled / 2) / sampled;
}

// Estimates made lately, by file: statements translated one after another over the same tables
// sample each file once in a while rather than at every statement. An estimate holds for the same
// file, through a handle still open to it (a file dropped and made again is another file): it is
// forgotten when that handle closes, and when this process creates or deletes a file of that name.
namespace {
struct SizeSeen {
    char name[64], account[64];
    int handle;
    long items;
    struct timespec when;
};
SizeSeen SizesSeen[16];
int SizesNext;
}  // namespace

static bool fits(const char* s, size_t room) { return s && strlen(s) < room; }

static double seconds_between(const struct timespec& a, const struct timespec& b) {
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

static void forget_size(const char* name) {
    for (SizeSeen& z : SizesSeen)
        if (name && strcmp(z.name, name) == 0) z.name[0] = 0;
}

// The run time hands a closed handle's number to the next open, which may be of a file made again
// under the same name (by a command outside the engine): the handle's estimates go with it.
static void forget_sizes_of(int handle) {
    for (SizeSeen& z : SizesSeen)
        if (z.handle == handle) z.name[0] = 0;
}

long TF_EstimateItems(const TTeskFile* f) {
    if (f->DataHandle < 0) return -1;
    const char* account = f->account ? f->account : "";
    const bool kept = fits(f->name, sizeof SizesSeen[0].name) && fits(account, sizeof SizesSeen[0].account);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    for (SizeSeen& z : SizesSeen)
        if (kept && z.name[0] && strcmp(z.name, f->name) == 0 && strcmp(z.account, account) == 0 &&
            seconds_between(z.when, now) < (double)TF_SIZE_KEPT_SECONDS &&
            (z.handle == f->DataHandle || _CP_same_file(z.handle, f->DataHandle)) && _CP_same_file(z.handle, z.handle))
            return z.items;
    const int groups = file_groups(f);
    if (groups <= 0) return -1;
    const long items = sample_items(f, groups);
    if (!kept) return items;
    if (items < 0) return items;
    SizeSeen& z = SizesSeen[SizesNext];
    SizesNext = (SizesNext + 1) % (int)(sizeof SizesSeen / sizeof SizesSeen[0]);
    strcpy(z.name, f->name);
    strcpy(z.account, account);
    z.handle = f->DataHandle;
    z.items = items;
    z.when = now;
    return items;
}

// Reads the next group into the table's records: true, or false at the file's end or when the
// walk cannot go on; a select list then takes over, passing by the ids of the groups read.
static bool next_group(TTeskFile* f) {
    if (f->Kept.replaying) return false;  // the kept records are the whole file
    if (f->WalkGroups > 0 && f->WalkGroup >= f->WalkGroups) return false;
    f->WalkPos = 0;
    if (!f->WalkItems) f->WalkItems = _CP_str_null;
    int groups = 0;
    if (_CP_readgroup(f->DataHandle, f->WalkGroup, &f->WalkItems, &groups) < 0 || groups <= 0) {
        int skip = f->WalkGroup;
        TF_EndRead(f);
        f->WalkSkip = skip;
        if (select_list(f) < 0) f->WalkSkip = 0;
        return false;
    }
    f->WalkGroups = groups;
    f->WalkGroup++;
    f->GroupCurrent = f->FileLocked;
    if (f->Kept.recording) keep_group(f);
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
            if (next_group(f)) continue;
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
    f->BodyLocked = f->BodyCurrent = 0;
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
        if (f->ItemIndexInWhereTable < 0) return 1;
        if (TF_Read(f, &f->ItemBody, f->ItemId, 1)) {
            f->BodyCurrent = f->FileLocked;
            pass(f, process, f->ItemIndexInWhereTable, f->ItemBody, 0);
            return 1;
        }
        if (errorc) return 0;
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
    f->BodyLocked = f->BodyCurrent = 0;
    int found = TF_Read(f, &f->ItemBody, f->ItemId, 1);
    if (found) take_stored_id(f);
    if (found) {
        pass_id(f, process);
        pass(f, process, f->ItemIndexInWhereTable, f->ItemBody, 0);
    }
    return found;
}

// Reads an item, with its lock when kind is 3: the locking read that reports a lock held elsewhere
// instead of the one that waits in the database until the holder lets go, however long: the wait
// is this loop's, limited by TF_Lock_Fail. 1 when the item exists.
static int read_item(int kind, CPSTR* item, int handle, CPSTR id) {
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
    const int found = read_item(locking ? 3 : 1, item, Level == 2 ? f->DictHandle : f->DataHandle, id);
    if (item == &f->ItemBody && Level != 2) f->BodyLocked = found && locking;
    return found;
}

// Rows locked one by one before a walk or the row writer asks for the file's lock in their place
// (and again after as many more when it was refused): a statement that changes a handful of rows
// leaves the file to others, one that changes many takes one lock instead of a lock and a locking
// read per row.
constexpr int kRowsBeforeFileLock = 64;

// After a row's lock: the file's lock once enough rows were locked (the transaction's to its end).
static void lock_file_for_rows(TTeskFile* f) {
    if (f->FileLocked || ++f->RowsLocked % kRowsBeforeFileLock != 0) return;
    f->FileLocked = _CP_lockfile_rows(f->DataHandle) == 0;
}

// ---- the ids of a file held by the row writer ----

// An open-addressed set of ids, each hashed and compared with letter case folded (a file whose ids
// keep their case finds the exact id by a read when the folded one is here). Room 0: the file's ids
// could not be read so, and are not tried again in the statement.
struct tagKnownIds {
    int room, count;
    char** slot;  // each: the id's length (int), then its bytes; null when free
};

static uint32_t folded_hash(const char* p, int n) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < n; i++) h = (h ^ q4::fold_upper((uint8_t)p[i])) * 16777619u;
    return h;
}

static bool folded_equal(const char* kept, const char* p, int n) {
    int len;
    memcpy(&len, kept, sizeof len);
    if (len != n) return false;
    for (int i = 0; i < n; i++)
        if (q4::fold_upper((uint8_t)kept[sizeof len + i]) != q4::fold_upper((uint8_t)p[i])) return false;
    return true;
}

static char** ids_place(struct tagKnownIds* k, const char* p, int n) {
    uint32_t i = folded_hash(p, n) & (uint32_t)(k->room - 1);
    while (k->slot[i] && !folded_equal(k->slot[i], p, n)) i = (i + 1) & (uint32_t)(k->room - 1);
    return &k->slot[i];
}

static void ids_refused(struct tagKnownIds* k);

static void ids_free(struct tagKnownIds** k) {
    if (!*k) return;
    ids_refused(*k);
    free(*k);
    *k = nullptr;
}

// Adds an id (kept at most half full); false without memory.
static bool ids_add(struct tagKnownIds* k, const char* p, int n) {
    if (2 * (k->count + 1) > k->room) {
        struct tagKnownIds grown = {k->room * 2, 0, (char**)CALLOC((size_t)k->room * 2, sizeof(char*))};
        if (!grown.slot) return false;
        for (int i = 0; i < k->room; i++) {
            if (!k->slot[i]) continue;
            int len;
            memcpy(&len, k->slot[i], sizeof len);
            *ids_place(&grown, k->slot[i] + sizeof len, len) = k->slot[i];
        }
        free(k->slot);
        k->room = grown.room;
        k->slot = grown.slot;
    }
    char** at = ids_place(k, p, n);
    if (*at) return true;
    char* kept = (char*)MALLOC(sizeof(int) + (size_t)n);
    if (!kept) return false;
    memcpy(kept, &n, sizeof n);
    memcpy(kept + sizeof n, p, (size_t)n);
    *at = kept;
    k->count++;
    return true;
}

// Drops the ids kept, keeping the record as a refusal (room 0).
static void ids_refused(struct tagKnownIds* k) {
    for (int i = 0; i < k->room; i++) free(k->slot[i]);
    free(k->slot);
    k->slot = nullptr;
    k->room = k->count = 0;
}

// Every id of the file's data level, read group by group; a refusal when a group cannot be read so
// or without memory (the row writer then reads each id); null without memory for the record.
static struct tagKnownIds* ids_of_file(const TTeskFile* f) {
    struct tagKnownIds* k = (struct tagKnownIds*)CALLOC(1, sizeof *k);
    if (!k) return nullptr;
    k->slot = (char**)CALLOC(64, sizeof(char*));
    if (!k->slot) return k;
    k->room = 64;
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

// Looks between reading every id: one look in as many as that, once the file's lock is held.
constexpr int kLooksBetweenIdReads = 64;
// The file's ids are read once the looks are at least a sixteenth of its items.
constexpr long kItemsPerLook = 16;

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
    if (k && !*ids_place(k, CPTEXT(f->ItemId), CPLEN(f->ItemId))) {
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
    if (!read_item(3, &now, f->DataHandle, f->ItemId)) {
        // gone since it was read: no row to change (the lock a read of no item may leave goes too)
        _CP_str_full_free(&now);
        if (!errorc) _CP_release(f->DataHandle, f->ItemId);
        return 0;
    }
    const CPSTR seen = f->ItemBody ? f->ItemBody : _CP_str_null;
    const bool same = CPLEN(now) == CPLEN(seen) && memcmp(CPTEXT(now), CPTEXT(seen), (size_t)CPLEN(now)) == 0;
    _CP_str_full_free(&f->ItemBody);
    f->ItemBody = now;
    f->BodyLocked = 1;
    f->Reread = !same;
    lock_file_for_rows(f);
    return same;
}

void TF_Lock_Fail(int lock_ctr) {
    TF_LockWait();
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

void TF_Release(TTeskFile* f) {
    // under the file's lock a row read takes no item lock (one taken before it stays to the end)
    if (_CP_trans_level() && !f->FileLocked) _CP_release(f->DataHandle, f->ItemId);
}

CPSTR TF_CatalogId(const char* account, const char* SQLname) {
    const char* acc = account && *account ? account : (TESK_md ? TESK_md : "");
    size_t n = strlen(SQLname ? SQLname : "") + strlen(acc) + 1;
    char* key = (char*)MALLOC(n + 1);
    if (!key) return _CP_str_null;
    strcpy(key, SQLname ? SQLname : "");
    strcat(key, ";");
    strcat(key, acc);
    CPSTR r = _CP_mkstr(key);
    free(key);
    return r;
}

// The first two ";"-separated parts of a key.
static size_t two_parts(CPSTR key) {
    int seen = 0;
    for (int i = 0; i < CPLEN(key); i++)
        if (CPTEXT(key)[i] == ';' && ++seen == 2) return (size_t)i;
    return (size_t)CPLEN(key);
}

// The catalog program keys an entry by its SQL name and account in capitals.
static CPSTR search_by_id(const char* account, const char* SQLname) {
    CPSTR id = TF_CatalogId(account, SQLname);
    for (int i = 0; i < CPLEN(id); i++) CPTEXT(id)[i] = (char)toupper((unsigned char)CPTEXT(id)[i]);
    CPSTR item = _CP_str_null;
    int r = _CP_read(1, &item, CatalogTeskFile->DataHandle, id, nullptr);
    _CP_str_full_free(&item);
    if (r == -1) _CP_str_full_free(&id);
    return id;
}

CPSTR TF_SearchCatalog(const char* account, const char* name, const char* SQLname) {
    (void)name;
    if (CatalogIndexHandler < 0) {
        if (CatalogTeskFile && CatalogTeskFile->DataHandle >= 0) return search_by_id(account, SQLname);
        errorc = MSG_CATALOG;
        return _CP_str_null;
    }
    CPSTR wanted = TF_CatalogId(account, SQLname);
    CPSTR key = _CP_str_null, id = _CP_str_null, op = _CP_mkstr("n");
    _CP_cat(&key, wanted, _CP_str_null);
    CPSTR semi = _CP_mkstr(";");
    _CP_cat(&key, key, semi);
    _CP_str_free(semi);
    int pos = 0;
    if (_CP_key(op, CatalogIndexHandler, &key, &id, &pos) < 0) _CP_str_full_free(&id);
    size_t n = two_parts(key);
    if (CPLEN(id) && (n != (size_t)CPLEN(wanted) || memcmp(CPTEXT(key), CPTEXT(wanted), n) != 0))
        _CP_str_full_free(&id);
    _CP_str_free(op);
    _CP_str_full_free(&key);
    _CP_str_full_free(&wanted);
    return id;
}

int TF_ValidCommandName(const char* name) {
    if (!name || !*name) return 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++)
        if (*p <= ' ' || *p >= 0x7F || strchr("\"';()\\,", *p)) return 0;
    return 1;
}

static int run_command(const char* account, const char* text) {
    (void)account;
    CPSTR cmd = _CP_mkstr(text), captured = _CP_str_null, returned = _CP_str_null;
    _CP_execute(2, cmd, &captured, &returned);
    _CP_str_free(cmd);
    _CP_str_full_free(&captured);
    _CP_str_full_free(&returned);
    return 1;
}

int TF_CreateF(const char* account, const char* name, int dsize, int size) {
    if (!TF_ValidCommandName(name) || (account && *account && !TF_ValidCommandName(account))) return 0;
    char* cmd = (char*)MALLOC(strlen(name) + 64);
    if (!cmd) return 0;
    snprintf(cmd, strlen(name) + 64, "CREATE-FILE %s %d %d", name, dsize, size);
    forget_size(name);
    drop_idle(name);
    int r = run_command(account, cmd);
    free(cmd);
    return r;
}

int TF_DeleteF(const char* account, const char* name) {
    if (!TF_ValidCommandName(name) || (account && *account && !TF_ValidCommandName(account))) return 0;
    char* cmd = (char*)MALLOC(strlen(name) + 16);
    if (!cmd) return 0;
    snprintf(cmd, strlen(name) + 16, "DELETE-FILE %s", name);
    forget_size(name);
    drop_idle(name);
    int r = run_command(account, cmd);
    free(cmd);
    return r;
}
