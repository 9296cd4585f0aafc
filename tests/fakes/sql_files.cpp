// A stand-in for the file, list, index, command and dynamic-array calls that the SQL engine's file
// layer, catalog update and row writer make, over the files of the stand-in database (sql_cp.cpp).
#include "fakes/sql_files_fake.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "fakes/sql_cp_fake.h"
#include "sql/support/sql_cp.h"

namespace sql_files_fake {
// Works on the same in-memory files as sql_cp.cpp: a handle is turned into its "file,level" name,
// and that name finds the map of items, so what is written here is what _CP_read returns. Select
// lists and index roots have tables of their own. Tests steer the calls through the control
// variables and read back the recorded writes, releases, locks and commands. Errors go through
// fail, which sets _CP_errno and returns -1. The reset here leaves the files themselves alone;
// sql_fake::reset clears those.
std::set<std::string> refuse_writes;
std::vector<std::string> writes, releases, filelocks, commands;
// Items as "file,level/id" for which _CP_item_held answers 1. Only tests fill it; releasing an
// item does not remove it.
std::set<std::string> held;
// How many of the coming file lock calls fail, counted down by both kinds of lock.
int filelock_refusals = 0;
std::function<void(const std::string&)> on_execute;
// Keyed "file|index"; the inner map holds one id text per key, in key order.
std::map<std::string, std::map<std::string, std::string>> indexes;
std::vector<std::string> extra_list_ids;
int readnext_error = 0;
// With walk_groups of 0 or less no file can be read by groups. From group walk_refused_from on,
// groups are refused; -1 refuses none.
int walk_groups = 1, walk_refused_from = -1;
std::vector<int> groups_read;
// Ids whose record _CP_readgroup gives without a body.
std::set<std::string> walk_unread;
std::function<void(const std::string&, const std::string&, std::string&, std::string&)> on_catalog;
static std::map<int, std::vector<std::string>> lists;
static std::map<int, std::string> roots;
// Lists and roots draw from one counter, so they never share a number, and both start far above
// the file handles, which count from 1.
static int next_list = 5000;
void reset() {
    refuse_writes.clear();
    writes.clear();
    releases.clear();
    held.clear();
    filelocks.clear();
    commands.clear();
    filelock_refusals = 0;
    on_execute = nullptr;
    indexes.clear();
    extra_list_ids.clear();
    readnext_error = 0;
    walk_groups = 1;
    walk_refused_from = -1;
    groups_read.clear();
    walk_unread.clear();
    on_catalog = nullptr;
    lists.clear();
    roots.clear();
    next_list = 5000;
}
}  // namespace sql_files_fake

using namespace sql_files_fake;

static std::string str(CPSTR s) { return s ? std::string(CPTEXT(s), (size_t)s->l) : std::string(); }
// Stops copying at a NUL, as _CP_mkstrl does, so it suits text but not the length-prefixed records
// of a group.
static CPSTR make(const std::string& s) { return _CP_mkstrl(s.data(), (int)s.size()); }
static void put(CPSTR* out, const std::string& s) {
    _CP_str_free(*out);
    *out = make(s);
}
static int fail(int e) {
    _CP_errno = e;
    return -1;
}

// The stand-in's file store of a handle: "file,level" without the level's suffix.
static std::map<std::string, std::string>* items_of(int handle) {
    // The key keeps its ",dict" or ",data" part. A handle that is not open gives null, which
    // callers answer with -8.
    std::string n = sql_fake::handle_name(handle);
    if (n.empty()) return nullptr;
    return &sql_fake::files[n];
}

// Field n (from 1) of a text split at mark; extends the text with marks when absent.
static std::vector<std::string> split(const std::string& s, char mark) {
    // Gives one element more than there are marks: an empty text is one empty element, and a
    // trailing mark adds an empty last one. Callers that want no elements for an empty text test
    // for it first.
    std::vector<std::string> r;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(mark, start);
        r.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return r;
}
static std::string join(const std::vector<std::string>& v, char mark) {
    std::string r;
    for (size_t i = 0; i < v.size(); i++) r += (i ? std::string(1, mark) : "") + v[i];
    return r;
}
// Replaces element n (from 1; -1 appends) of s split at mark by t.
static std::string replace_at(const std::string& s, char mark, int n, const std::string& t) {
    std::vector<std::string> v = s.empty() ? std::vector<std::string>{} : split(s, mark);
    // Appending to an empty text gives just t, without a leading mark.
    if (n < 0) {
        if (s.empty()) return t;
        v.push_back(t);
        return join(v, mark);
    }
    if (v.empty()) v.push_back("");
    while ((int)v.size() < n) v.push_back("");
    // Otherwise n must be 1 or more; _CP_replace handles 0 before it calls. Replacing element 3 of
    // "a" by x gives a, an empty element and x.
    v[(size_t)n - 1] = t;
    return join(v, mark);
}

extern "C" {

int _CP_write(int kind, CPSTR item, int handle, CPSTR id) {
    auto* f = items_of(handle);
    if (!f) return fail(-8);
    std::string key = sql_fake::handle_name(handle) + "/" + str(id);
    // Refused before anything is recorded or stored, so writes lists only what reached the file.
    if (refuse_writes.count(key)) return fail(-27);
    writes.push_back(std::to_string(kind) + ":" + key + "=" + str(item));
    (*f)[str(id)] = str(item);
    return 0;
}

int _CP_delete_item(int handle, CPSTR id) {
    auto* f = items_of(handle);
    if (!f) return fail(-8);
    std::string key = sql_fake::handle_name(handle) + "/" + str(id);
    if (refuse_writes.count(key)) return fail(-27);
    // An id the file does not have is recorded and succeeds as well.
    writes.push_back("delete:" + key);
    f->erase(str(id));
    return 0;
}

int _CP_release(int handle, CPSTR id) {
    releases.push_back(sql_fake::handle_name(handle) + "/" + str(id));
    return 0;
}

int _CP_item_held(int handle, CPSTR id) { return held.count(sql_fake::handle_name(handle) + "/" + str(id)) ? 1 : 0; }

int _CP_filelock(int handle) {
    // A count of 2 makes the next two calls fail with -5 and lets the third through, which lets a
    // test drive a retry. Refused calls are not recorded.
    if (filelock_refusals > 0) {
        filelock_refusals--;
        return fail(-5);
    }
    filelocks.push_back(sql_fake::handle_name(handle));
    return 0;
}

// The file's lock in place of its rows' locks: recorded among the file locks as "rows:NAME".
int _CP_lockfile_rows(int handle) {
    if (filelock_refusals > 0) {
        filelock_refusals--;
        return fail(-5);
    }
    filelocks.push_back("rows:" + sql_fake::handle_name(handle));
    return 0;
}

int _CP_select(int file, int* list, int) {
    auto* f = items_of(file);
    if (!f) return fail(-8);
    // A negative list number asks for a new list; any other is reused and its old ids are dropped.
    if (*list < 0) *list = next_list++;
    std::vector<std::string>& ids = lists[*list];
    ids.clear();
    for (auto& kv : *f) ids.push_back(kv.first);
    // Each extra id goes to the front, so they come out in reverse order, ahead of the file's own
    // ids, which follow in map order.
    for (auto& x : extra_list_ids) ids.insert(ids.begin(), x);
    return 0;
}

int _CP_readnext(CPSTR* id, int* list, int*, int) {
    // Checked before the list is touched: once the test clears the error, reading goes on with the
    // same id.
    if (readnext_error) return fail(readnext_error);
    auto l = lists.find(*list);
    // An exhausted list and an unknown one both answer -36. The exhausted one stays in the table
    // until _CP_clearselect.
    if (l == lists.end() || l->second.empty()) return fail(-36);
    put(id, l->second.front());
    l->second.erase(l->second.begin());
    return 0;
}

static int group_of(const std::string& id) {
    // The byte sum modulo the number of groups: "AB" is 65 + 66 = 131, which with 4 groups falls
    // into group 3.
    unsigned sum = 0;
    for (unsigned char c : id) sum += c;
    return walk_groups > 0 ? (int)(sum % (unsigned)walk_groups) : 0;
}

static void put_length(std::string& r, size_t n) {
    // Four bytes, lowest first: 300 is stored as 44, 1, 0, 0. _CP_countgroup_first reads them back
    // in the same order.
    for (int i = 0; i < 4; i++) r += (char)(unsigned char)(n >> (8 * i));
}

int _CP_readgroup(int handle, int group, CPSTR* items, int* groups) {
    auto* f = items_of(handle);
    if (!f) return fail(-8);
    *groups = walk_groups;
    // The number of groups has been answered by now, so the caller learns it even from a refusal.
    if (walk_groups <= 0 || group < 0 || group >= walk_groups ||
        (walk_refused_from >= 0 && group >= walk_refused_from)) {
        put(items, "");
        return fail(CP_ERR_NOT_DIRECT);
    }
    groups_read.push_back(group);
    std::string r;
    for (auto& kv : *f) {
        if (group_of(kv.first) != group) continue;
        // A record is the id's length, the id, the body's length and the body, with nothing
        // between records.
        put_length(r, kv.first.size());
        r += kv.first;
        if (walk_unread.count(kv.first)) {
            // The mark stands where the body's length would be and no body follows, so a reader
            // must not skip that many bytes.
            put_length(r, CP_GROUP_UNREAD);
            continue;
        }
        put_length(r, kv.second.size());
        r += kv.second;
    }
    // the records hold NUL bytes, which _CP_mkstrl stops at
    *items = _CP_str_realloc(*items, (int)r.size());
    // Copied by length into the resized string. An empty group must write nothing, because the
    // string may then be the shared empty one.
    if (!r.empty()) memcpy(CPTEXT(*items), r.data(), r.size());
    return 0;
}

// The items _CP_readgroup would give, counted; the group counts as read.
int _CP_countgroup(int handle, int group, long* items, int* groups) {
    *items = 0;
    auto* f = items_of(handle);
    if (!f) return fail(-8);
    *groups = walk_groups;
    // A negative group only asks for the number of groups and is not recorded as read.
    if (group < 0) return 0;
    if (walk_groups <= 0 || group >= walk_groups || (walk_refused_from >= 0 && group >= walk_refused_from))
        return fail(CP_ERR_NOT_DIRECT);
    groups_read.push_back(group);
    for (auto& kv : *f) *items += group_of(kv.first) == group;
    return 0;
}

// _CP_countgroup of each group in turn, up to the first it refuses.
int _CP_countgroups(int handle, int group, int n, long* items, int* counted, int* groups) {
    *items = 0;
    *counted = 0;
    if (!items_of(handle)) return fail(-8);
    *groups = walk_groups;
    // Stops after n groups, at the end of the file or at a refusal, and still returns 0, so
    // *counted tells how far it came. Starting at group 5 of 8 with n 10 counts groups 5, 6 and 7.
    for (; *counted < n && group + *counted < walk_groups; ++*counted) {
        long live = 0;
        if (_CP_countgroup(handle, group + *counted, &live, groups) < 0) break;
        *items += live;
    }
    return 0;
}

// The group as _CP_readgroup gives it, counted, and cut to its first record.
int _CP_countgroup_first(int handle, int group, CPSTR* first, long* items, int* groups) {
    *items = 0;
    // The whole group is read into *first, which then serves as the buffer to walk, and the group
    // is recorded as read once.
    if (_CP_readgroup(handle, group, first, groups) < 0) return -1;
    const char* p = CPTEXT(*first);
    const int n = CPLEN(*first);
    auto length = [p](int at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= (uint32_t)(unsigned char)p[at + i] << (8 * i);
        return v;
    };
    int end = -1;
    for (int at = 0; at < n; (*items)++) {
        // Steps over the id with its length, then over the body with its own. An id of 2 bytes and
        // a body of 5 end the record at 4 + 2 + 4 + 5 = 15.
        at += 4 + (int)length(at);
        const uint32_t body = length(at);
        at += 4 + (body == CP_GROUP_UNREAD ? 0 : (int)body);
        if (end < 0) end = at;
    }
    // Only the length is lowered; the block keeps its capacity. An empty group never sets end and
    // stays at length 0.
    if (end >= 0) (*first)->l = end;
    return 0;
}

int _CP_groupof(int handle, CPSTR id) {
    if (!items_of(handle)) return fail(-8);
    // The same rule by which _CP_readgroup sorts items, so an item is found in the group named
    // here.
    return group_of(str(id));
}

int _CP_same_file(int a, int b) {
    const std::string x = sql_fake::handle_name(a);
    // Handles match when both are open on the same file and level. Without the test for empty, two
    // closed handles would count as the same file.
    return !x.empty() && x == sql_fake::handle_name(b);
}

// No machine: no name generation, so a kept file is always checked against its name again.
int _CP_name_generation(uint64_t*) { return -1; }

int _CP_clearselect(int list) {
    // Clearing a list that is not there, or clearing one twice, fails with -36.
    if (!lists.erase(list)) return fail(-36);
    return 0;
}

int _CP_root(CPSTR file, CPSTR index, int* handle) {
    std::string k = str(file) + "|" + str(index);
    if (!indexes.count(k)) {
        *handle = -1;
        return fail(-19);
    }
    *handle = next_list++;
    roots[*handle] = k;
    return 0;
}

// "n" and "X": the first key at or after *key; "x": the key itself.
int _CP_key(CPSTR operation, int root, CPSTR* key, CPSTR* id, int*) {
    auto r = roots.find(root);
    const std::string op = str(operation);
    if (r == roots.end() || (op != "n" && op != "x" && op != "X")) return fail(-19);
    auto& keys = indexes[r->second];
    // With keys A and C, a search for B by "n" finds C, while "x" fails with -1. *key is set to
    // the key found, so a caller has to move past it or it gets the same entry again.
    auto it = str(operation) == "x" ? keys.find(str(*key)) : keys.lower_bound(str(*key));
    if (it == keys.end()) return fail(-1);
    put(key, it->first);
    put(id, it->second);
    return 0;
}

int _CP_execute(int, CPSTR command, CPSTR*, CPSTR*) {
    // Recorded before on_execute runs, so the callback already finds its own command in the list.
    // It may change files to play the command's effect.
    commands.push_back(str(command));
    if (on_execute) on_execute(str(command));
    return 0;
}

// Reads leading digits only: "12x" gives 12, and text without a number gives 0.
int _CP_si_(CPSTR s) { return atoi(str(s).c_str()); }

int _CP_replace(CPSTR* out, CPSTR array, int attr, int value, int subvalue, CPSTR text) {
    std::string a = str(array), t = str(text);
    if (attr == 0) {
        put(out, t);
        return 0;
    }
    std::vector<std::string> attrs = a.empty() ? std::vector<std::string>{} : split(a, '\xFE');
    // A negative attribute means one past the last, so the padding below adds exactly one.
    int an = attr < 0 ? (int)attrs.size() + 1 : attr;
    while ((int)attrs.size() < an) attrs.push_back("");
    std::string& at = attrs[(size_t)an - 1];
    // Value 0 replaces the whole attribute with all its values.
    if (value == 0) {
        at = t;
    } else if (subvalue == 0) {
        at = replace_at(at, '\xFD', value, t);
    } else {
        std::vector<std::string> vals = at.empty() ? std::vector<std::string>{} : split(at, '\xFD');
        int vn = value < 0 ? (int)vals.size() + 1 : value;
        while ((int)vals.size() < vn) vals.push_back("");
        // Only the chosen value is split at subvalue marks; its neighbours are joined back
        // unchanged.
        vals[(size_t)vn - 1] = replace_at(vals[(size_t)vn - 1], '\xFC', subvalue, t);
        at = join(vals, '\xFD');
    }
    put(out, join(attrs, '\xFE'));
    return 0;
}

int _CP_locate(int* found, CPSTR value, CPSTR array, int attr, int valno, int, int* position, CPSTR) {
    std::string a = str(array), v = str(value);
    std::vector<std::string> parts;
    // The first zero among attr and valno sets the level searched: attributes, then values, and
    // otherwise the subvalues of one value.
    if (attr == 0) {
        parts = split(a, '\xFE');
    } else {
        std::vector<std::string> attrs = split(a, '\xFE');
        std::string at = (int)attrs.size() >= attr ? attrs[(size_t)attr - 1] : "";
        if (valno == 0) {
            parts = split(at, '\xFD');
        } else {
            std::vector<std::string> vals = split(at, '\xFD');
            parts = split((int)vals.size() >= valno ? vals[(size_t)valno - 1] : "", '\xFC');
        }
    }
    *found = 0;
    // Positions count from 1 and the first match wins. Without a match the position is one past
    // the last element, 3 for the two elements a and b.
    for (size_t i = 0; i < parts.size(); i++)
        if (parts[i] == v) {
            *found = 1;
            *position = (int)i + 1;
            return 0;
        }
    *position = (int)parts.size() + 1;
    return 0;
}

int _CP_system(CPSTR* out, int n, int) {
    // Not touched by reset, so names stay unique over a whole test program and a suite cannot
    // count on a particular number.
    static int serial = 0;
    if (n != 19) return fail(-1);
    put(out, "N" + std::to_string(++serial));
    return 0;
}

// Reads attribute attr of an item.
int _CP_readv(int, CPSTR* value, int handle, CPSTR id, int attr, int* found) {
    auto* f = items_of(handle);
    if (!f) return fail(-8);
    auto it = f->find(str(id));
    // Set before the call can fail on a missing item, so the caller can tell that case apart. An
    // item that lacks the attribute succeeds with an empty text.
    if (found) *found = it != f->end();
    if (it == f->end()) return fail(-1);
    std::vector<std::string> attrs = split(it->second, '\xFE');
    put(value, attr >= 1 && attr <= (int)attrs.size() ? attrs[(size_t)attr - 1] : "");
    return 0;
}

int _CP_writev(int kind, CPSTR value, int handle, CPSTR id, int attr) {
    auto* f = items_of(handle);
    if (!f) return fail(-8);
    std::string key = sql_fake::handle_name(handle) + "/" + str(id);
    if (refuse_writes.count(key)) return fail(-27);
    // A missing item starts as empty text and is created by the write. The record in writes shows
    // the whole new item, not only the attribute.
    std::string item = (*f)[str(id)];
    item = replace_at(item, '\xFE', attr, str(value));
    writes.push_back(std::to_string(kind) + ":" + key + "=" + item);
    (*f)[str(id)] = item;
    return 0;
}

int _CP_clearfile(int handle) {
    auto* f = items_of(handle);
    if (!f) return fail(-8);
    // The file keeps its entry and can still be opened. The clearing is not recorded in writes.
    f->clear();
    return 0;
}

int _CP_fileunlock(int handle) {
    if (!items_of(handle)) return fail(-8);
    return 0;
}

// Deletes attribute, value or subvalue of a dynamic array.
int _CP_delete(CPSTR* out, CPSTR array, int attr, int value, int subvalue) {
    std::vector<std::string> attrs = split(str(array), '\xFE');
    // An attribute outside the array changes nothing, and the array is handed back as it came.
    if (attr < 1 || attr > (int)attrs.size()) {
        put(out, str(array));
        return 0;
    }
    std::string& at = attrs[(size_t)attr - 1];
    if (value == 0) {
        // Removes the attribute together with its mark, so later ones move up: a, b, c without
        // attribute 2 is a, c.
        attrs.erase(attrs.begin() + (attr - 1));
    } else {
        std::vector<std::string> vals = split(at, '\xFD');
        if (value <= (int)vals.size()) {
            if (subvalue == 0) {
                vals.erase(vals.begin() + (value - 1));
            } else {
                std::vector<std::string> subs = split(vals[(size_t)value - 1], '\xFC');
                if (subvalue <= (int)subs.size()) subs.erase(subs.begin() + (subvalue - 1));
                vals[(size_t)value - 1] = join(subs, '\xFC');
            }
        }
        // Removing the last value leaves the attribute empty but in place, so the attributes after
        // it keep their numbers.
        at = join(vals, '\xFD');
    }
    put(out, join(attrs, '\xFE'));
    return 0;
}

// The engine's mark of its own catalog access (runtime/cp.h); the fake's catalog needs none.
int __sql_catalog;

int _CP_sql_catalog(CPSTR table, CPSTR args, CPSTR* err, CPSTR* err_arg) {
    if (!on_catalog) return fail(-1);
    // The callback gets copies of both error texts and may change them; they are written back
    // afterwards. The call returns 0 even when an error text is set, so callers must look at *err.
    std::string e = str(*err), a = str(*err_arg);
    on_catalog(str(table), str(args), e, a);
    put(err, e);
    put(err_arg, a);
    return 0;
}

}  // extern "C"
