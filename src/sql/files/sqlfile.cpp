// The engine's file layer (sqlfile.h), its table and names: the counted open-file table and the
// files kept open after their last close, run-time file names, index roots, the estimates of a
// file's size, the SQL catalog's lookup and the commands that make and drop a table's file. Walks
// of a file and the walk kept for a statement are sqlwalk.cpp's; item reads with the isolation
// level's lock, the escalation to the file's lock and the write-back of a table's current item are
// sqllock.cpp's.
#include "sql/files/sqlfile.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ctime>

#include "q4/group_item.h"
#include "sql/files/sqlfile_int.h"
#include "sql/support/sqlsup.h"

char* TESK_md = nullptr;

// The layer's state (sqlfile.h); the functions of this file reach it directly, all others by
// TF_Layer.
static TFileLayer Layer = {
    .CatalogIndexHandler = -1,
    .FirstCatalogIndexHandler = -1,
    .RefByCatalogIndexHandler = -1,
};

TFileLayer* TF_Layer(void) { return &Layer; }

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
    int lo = 0, hi = Layer.RealFileNumber - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = file_compare(name, account, Layer.FileId[mid]->TeskFileName, Layer.FileId[mid]->Account);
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
    if (Layer.RealFileNumber >= Layer.RealSizeNumber) {
        TFileId** grown = (TFileId**)REALLOC(Layer.FileId, sizeof(TFileId*) * (size_t)(Layer.RealFileNumber + 1));
        if (!grown) return false;
        Layer.FileId = grown;
        Layer.RealSizeNumber = Layer.RealFileNumber + 1;
    }
    Layer.FileId[Layer.RealFileNumber++] = fid;
    qsort(Layer.FileId, (size_t)Layer.RealFileNumber, sizeof(TFileId*), compare_entries);
    return true;
}

// Files whose last user let go, kept open for a later statement that names them again (the oldest
// goes once TF_IDLE_MAX are kept). Taking a kept file back opens both levels again to show that the
// name still leads to the same file, unless the machine's name generation shows that nothing could
// lead it elsewhere since it last did (still_the_file). A dropped file's frames go back to the free space at once, so
// a file made again under the name may have the old one's data frames under another dictionary:
// each level is compared, and a file that differs in either is opened anew.
void keep_idle(TFileId* fid) {
    if (Layer.IdleCount == TF_IDLE_MAX) {
        ClearFileId(&Layer.Idle[0]);
        memmove(&Layer.Idle[0], &Layer.Idle[1], sizeof(TFileId*) * (TF_IDLE_MAX - 1));
        Layer.IdleCount--;
    }
    Layer.Idle[Layer.IdleCount++] = fid;
}

// The kept file of this name as written and this account, taken out of the kept ones; or null.
TFileId* take_idle(const char* name, const char* account) {
    for (int i = Layer.IdleCount - 1; i >= 0; i--) {
        TFileId* fid = Layer.Idle[i];
        if (strcmp(fid->TeskFileName, name) != 0 || cistrcmp(fid->Account ? fid->Account : "", account ? account : ""))
            continue;
        memmove(&Layer.Idle[i], &Layer.Idle[i + 1], sizeof(TFileId*) * (size_t)(Layer.IdleCount - i - 1));
        Layer.IdleCount--;
        return fid;
    }
    return nullptr;
}

// Closes the kept files of a name (of any account), or every kept file for null.
void drop_idle(const char* name) {
    int kept = 0;
    for (int i = 0; i < Layer.IdleCount; i++) {
        if (!name || cistrcmp(Layer.Idle[i]->TeskFileName, name) == 0)
            ClearFileId(&Layer.Idle[i]);
        else
            Layer.Idle[kept++] = Layer.Idle[i];
    }
    Layer.IdleCount = kept;
}

// Whether the run-time name still opens the kept file's level (data "" or "dict") as it was.
bool same_level(const char* level, const char* rt, int kept) {
    const int h = open_level(level, rt);
    if (h < 0) return false;
    const bool same = _CP_same_file(h, kept) != 0;
    _CP_close(h);
    return same;
}

// Opening the name again is skipped while the machine's name generation (the run time's) is the one
// the name last proved to open the file under: nothing that could lead the name elsewhere happened
// since. The number is read before the levels are opened, so a change made meanwhile is checked next.
uint64_t name_hash(const char* rt) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char* p = (const unsigned char*)rt; *p; p++) h = (h ^ *p) * 1099511628211ull;
    return h;
}

bool still_the_file(TFileId* fid, const char* rt) {
    uint64_t generation = 0;
    const bool known = _CP_name_generation(&generation) == 0;
    const uint64_t name = name_hash(rt);
    if (known && fid->ProvenAt == generation + 1 && fid->ProvenName == name) return true;
    if (!same_level("", rt, fid->DataHandle) || !same_level("dict", rt, fid->DictHandle)) return false;
    fid->ProvenAt = known ? generation + 1 : 0;
    fid->ProvenName = name;
    return true;
}

void opened_failed(CPSTR* CPFileName, TFileId** fid) {
    _CP_str_full_free(CPFileName);
    ClearFileId(fid);
    sql_fail(MSG_CANNOT_OPEN);
}

}  // namespace

TFileId* TF_Open(char** name, const char* account, const char* SQLname, char** pathtobasefile, CPSTR* CPFileName) {
    if (!*name) {
        *name = STRDUP(SQLname ? SQLname : "");
        if (!*name) return nullptr;
    }
    const char* acc = qualifying_account(*name, account);
    int at = find_file(*name, acc);
    if (at >= 0) {
        Layer.FileId[at]->Counter++;
        return Layer.FileId[at];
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
static void forget_kept_roots(void);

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
    if (Layer.RealFileNumber == 0) {
        sql_log("a file was closed while none is open");
        return;
    }
    int at = find_file(name, qualifying_account(name, account));
    if (at < 0) return;
    if (Layer.FileId[at]->Counter >= 2) {
        Layer.FileId[at]->Counter--;
        return;
    }
    TFileId* fid = Layer.FileId[at];
    memmove(&Layer.FileId[at], &Layer.FileId[at + 1], sizeof(TFileId*) * (size_t)(Layer.RealFileNumber - at - 1));
    Layer.RealFileNumber--;
    if (fid->Removable)
        keep_idle(fid);
    else
        ClearFileId(&fid);
}

void TF_CloseFiles(int All) {
    drop_idle(nullptr);
    forget_kept_roots();
    int kept = 0;
    for (int i = 0; i < Layer.RealFileNumber; i++) {
        if (!All && !Layer.FileId[i]->Removable)
            Layer.FileId[kept++] = Layer.FileId[i];
        else
            ClearFileId(&Layer.FileId[i]);
    }
    Layer.RealFileNumber = kept;
    if (kept == 0) {
        free(Layer.FileId);
        Layer.FileId = nullptr;
        Layer.RealSizeNumber = 0;
    }
}

int TF_IsOpen(const TTeskFile* f) {
    const char* name = f->name ? f->name : f->SQLname;
    return find_file(name, qualifying_account(name, f->account)) >= 0;
}

// ---- index roots kept between statements ----

namespace {

void forget_root(int at) {
    TKeptRoot* r = &Layer.Roots[at];
    _CP_clearroot(r->Handle);
    free(r->FileName);
    free(r->Index);
    free(r->Account);
    Layer.Roots[at] = Layer.Roots[--Layer.RootCount];
}

int root_at(int root) {
    for (int i = 0; i < Layer.RootCount; i++)
        if (Layer.Roots[i].Handle == root) return i;
    return -1;
}

const char* current_account() { return TESK_md ? TESK_md : ""; }

// A kept root of the index, no longer held, opened under the name generation now standing: taken.
// The kept roots no later statement can take (their generation passed, their index gone) go.
int take_root(const char* file, const char* index, uint64_t opened_at) {
    for (int i = Layer.RootCount - 1; i >= 0; i--) {
        TKeptRoot* r = &Layer.Roots[i];
        if (r->InUse) continue;
        if (r->Gone || !r->OpenedAt || r->OpenedAt != opened_at) {
            forget_root(i);
            continue;
        }
        if (strcmp(r->FileName, file) || strcmp(r->Index, index) || strcmp(r->Account, current_account())) continue;
        r->InUse = 1;
        return r->Handle;
    }
    return -1;
}

// Records a root just opened as held; one that finds no room (every place held, or no memory) is
// let go when handed back. The oldest root not held makes room.
void hold_root(const char* file, const char* index, int handle, uint64_t opened_at) {
    if (Layer.RootCount == TF_ROOTS_KEPT) {
        for (int i = 0; i < Layer.RootCount; i++)
            if (!Layer.Roots[i].InUse) {
                forget_root(i);
                break;
            }
        if (Layer.RootCount == TF_ROOTS_KEPT) return;
    }
    TKeptRoot r = {STRDUP(file), STRDUP(index), STRDUP(current_account()), handle, 1, 0, opened_at};
    if (!r.FileName || !r.Index || !r.Account) {
        free(r.FileName);
        free(r.Index);
        free(r.Account);
        return;
    }
    Layer.Roots[Layer.RootCount++] = r;
}

}  // namespace

int TF_Root(TTeskFile* f, const char* correlative, int attribute, int retrieve_type) {
    char* file = runtime_name(f->name ? f->name : "", f->account, nullptr);
    char expr[32];
    const char* index = correlative && *correlative ? correlative : expr;
    snprintf(expr, sizeof expr, "A%d", retrieve_type == 0 ? 0 : attribute);
    int handle = -1;
    if (file) {
        // read before the root is opened: a change made meanwhile moves it on, and the root is not
        // taken again
        uint64_t generation = 0;
        const uint64_t opened_at = _CP_name_generation(&generation) == 0 ? generation + 1 : 0;
        handle = take_root(file, index, opened_at);
        if (handle < 0) {
            CPSTR cf = _CP_mkstr(file), ci = _CP_mkstr(index);
            if (_CP_root(cf, ci, &handle) < 0) handle = -1;
            _CP_str_free(cf);
            _CP_str_free(ci);
            if (handle >= 0) hold_root(file, index, handle, opened_at);
        }
        free(file);
    }
    if (handle < 0) fail(MSG_NO_LIST, f->SQLname);
    return handle;
}

void TF_RootDone(int root) {
    const int at = root_at(root);
    if (at < 0) {
        _CP_clearroot(root);
        return;
    }
    Layer.Roots[at].InUse = 0;
    if (Layer.Roots[at].Gone || !Layer.Roots[at].OpenedAt) forget_root(at);
}

void TF_RootGone(int root) {
    const int at = root_at(root);
    if (at >= 0) Layer.Roots[at].Gone = 1;
}

static void forget_kept_roots(void) {
    for (int i = Layer.RootCount - 1; i >= 0; i--)
        if (!Layer.Roots[i].InUse) forget_root(i);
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

static bool fits(const char* s, size_t room) { return s && strlen(s) < room; }

static double seconds_between(const struct timespec& a, const struct timespec& b) {
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

static void forget_size(const char* name) {
    for (TSizeSeen& z : Layer.SizesSeen)
        if (name && strcmp(z.name, name) == 0) z.name[0] = 0;
}

// The run time hands a closed handle's number to the next open, which may be of a file made again
// under the same name (by a command outside the engine): the handle's estimates go with it.
static void forget_sizes_of(int handle) {
    for (TSizeSeen& z : Layer.SizesSeen)
        if (z.handle == handle) z.name[0] = 0;
}

// The kept estimate of the table's file, told by the size exit or sampled as `told` says; null when
// none holds (or the names do not fit, *kept then 0).
static const TSizeSeen* size_kept(const TTeskFile* f, int told, bool* kept) {
    const char* account = f->account ? f->account : "";
    *kept = fits(f->name, sizeof Layer.SizesSeen[0].name) && fits(account, sizeof Layer.SizesSeen[0].account);
    if (!*kept) return nullptr;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    for (const TSizeSeen& z : Layer.SizesSeen)
        if (z.name[0] && z.told == told && strcmp(z.name, f->name) == 0 && strcmp(z.account, account) == 0 &&
            seconds_between(z.when, now) < (double)TF_SIZE_KEPT_SECONDS &&
            (z.handle == f->DataHandle || _CP_same_file(z.handle, f->DataHandle)) && _CP_same_file(z.handle, z.handle))
            return &z;
    return nullptr;
}

static void keep_size(const TTeskFile* f, long items, int told) {
    TSizeSeen& z = Layer.SizesSeen[Layer.SizesNext];
    Layer.SizesNext = (Layer.SizesNext + 1) % (int)(sizeof Layer.SizesSeen / sizeof Layer.SizesSeen[0]);
    strcpy(z.name, f->name);
    strcpy(z.account, f->account ? f->account : "");
    z.handle = f->DataHandle;
    z.items = items;
    z.told = told;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &z.when);
}

long TF_EstimateItems(const TTeskFile* f) {
    if (f->DataHandle < 0) return -1;
    bool kept = false;
    if (const TSizeSeen* z = size_kept(f, 0, &kept)) return z->items;
    const int groups = file_groups(f);
    if (groups <= 0) return -1;
    const long items = sample_items(f, groups);
    if (kept && items >= 0) keep_size(f, items, 0);
    return items;
}

long TF_ToldItems(const TTeskFile* f, CPSTR did) {
    bool kept = false;
    if (f->DataHandle >= 0)
        if (const TSizeSeen* z = size_kept(f, 1, &kept)) return z->items;
    CPSTR body = _CP_str_null, count = _CP_str_null;
    if (f->DataHandle >= 0) _CP_read(1, &body, f->DataHandle, did, nullptr);
    CPSTR code = _CP_mkstr("u65");
    const long told = _CP_oconv(&count, _CP_str_null, code) < 0 ? 0 : atol(CPLEN(count) ? CPTEXT(count) : "0");
    for (CPSTR* s : {&body, &count, &code})
        if (*s) _CP_str_full_free(s);
    if (kept && f->DataHandle >= 0) keep_size(f, told > 0 ? told : 0, 1);
    return told > 0 ? told : 0;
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
static CPSTR search_by_id(const char* account, const char* SQLname, CPSTR* entry) {
    CPSTR id = TF_CatalogId(account, SQLname);
    for (int i = 0; i < CPLEN(id); i++) CPTEXT(id)[i] = (char)toupper((unsigned char)CPTEXT(id)[i]);
    CPSTR item = _CP_str_null;
    int r = _CP_read(1, &item, Layer.CatalogTeskFile->DataHandle, id, nullptr);
    if (r != -1 && entry) {
        _CP_str_full_free(entry);
        *entry = item;
    } else {
        _CP_str_full_free(&item);
    }
    if (r == -1) _CP_str_full_free(&id);
    return id;
}

CPSTR TF_SearchCatalog(const char* account, const char* name, const char* SQLname, CPSTR* entry) {
    (void)name;
    if (Layer.CatalogIndexHandler < 0) {
        if (Layer.CatalogTeskFile && Layer.CatalogTeskFile->DataHandle >= 0) return search_by_id(account, SQLname, entry);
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
    if (_CP_key(op, Layer.CatalogIndexHandler, &key, &id, &pos) < 0) _CP_str_full_free(&id);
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
