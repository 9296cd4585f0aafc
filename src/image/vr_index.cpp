// Secondary indexes of the image's hashed files, and the routines ROOT and KEY that walk them.
//
// An index orders the values of one attribute of a file's items (attribute 0: the item id): each key
// (one value; the values and subvalues of a multivalued attribute are keys each, an empty value is
// none) with the ids of the items that hold it. It is kept as one item of the file's dictionary,
// ".INDEX.A<n>": key, attribute mark, the key's ids separated by value marks, attribute mark, the
// next key, ... keys in byte order, ids in byte order, each once.
//
// The machine's index table lives in system frame kRegistryFid: one entry per index naming the data
// file (first group, modulo), the dictionary that keeps it and the attribute, with its state, a
// generation (which a root carries, so a root of a dropped index is refused) and a version that
// every change of the index item raises (KEY keeps the last index it read while the version holds).
// Contract:
// - The table and every index item change only under the table's lock (the monitor's group update
//   lock on kRegistryFid), taken after the changed item's group lock and before the dictionary's:
//   so index changes are serialised machine-wide and no lock is ever waited for in reverse order.
// - The hashed-file layer asks covers under the item's group update lock and, when it answers yes,
//   passes the item's old and new text to changed before letting the group go. An index that is
//   being built is kept up too; its build reads the file and then writes the index only when no
//   change reached the index meanwhile (its version is the one it started with), else it reads again.
// - A writer marks the entry busy while it changes the index item. A process killed half-way leaves
//   the mark: the next writer then finds the index broken, and a broken, busy or unfinished index is
//   never used: KEY answers kUnusable and the SQL engine reads the whole file instead.
// - A CLEARFILE empties the index (it is built again from what the file holds afterwards); a file
//   whose frames go back to the free chain loses its indexes, and so does a dictionary.
// - No routine keeps an object with a destructor across a call that leaves the monitor.
#include "image/vr_index.h"

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/routines.h"
#include "image/vmstore.h"
#include "image/vr_common.h"
#include "q4/sdata.h"

namespace vr {

namespace {

constexpr int NO_FILE = -8;
constexpr int NO_INDEX = -19;
constexpr int NO_KEY = -1;        // no key at or after the one asked for
constexpr int kUnusable = -21;    // the index cannot answer now (or the operation is unknown)

constexpr uint32_t kRegistryFid = 17;  // a system frame the machine leaves unused otherwise
constexpr char kMagic[4] = {'Q', '4', 'I', 'X'};
constexpr int kMaxAttr = 9999;

enum entry_state : uint32_t { FREE = 0, BUILDING = 1, READY = 2, BROKEN = 3 };

struct reg_head {
    char magic[4];
    uint32_t gens;  // generations handed out
    uint32_t spare[2];
};
struct reg_entry {
    uint32_t state;  // entry_state, stored last when an entry is made
    uint32_t gen;
    uint32_t version;
    uint32_t busy;  // 1 while a writer changes the index item
    uint32_t data_base, data_mod;  // the data file's words (mod with its flags)
    uint32_t dict_base, dict_mod;
    uint32_t attr;
    uint32_t spare;
};
constexpr size_t kEntries = (sizeof(frame::data) - sizeof(reg_head)) / sizeof(reg_entry);
static_assert(kEntries >= 64);
constexpr uint32_t kSlotBits = 8;
static_assert(kEntries < (1u << kSlotBits));

// ---- the table ----

reg_entry* entry_at(frame* f, size_t i) {
    return reinterpret_cast<reg_entry*>(f->data + sizeof(reg_head) + i * sizeof(reg_entry));
}
bool has_table(const frame* f) { return std::memcmp(f->data, kMagic, sizeof kMagic) == 0; }
uint32_t state_of(frame* f, size_t i) { return __atomic_load_n(&entry_at(f, i)->state, __ATOMIC_ACQUIRE); }
void set_state(frame* f, size_t i, uint32_t st) { __atomic_store_n(&entry_at(f, i)->state, st, __ATOMIC_RELEASE); }

bool names(const reg_entry* e, const file_ref* data) {
    return e->data_base == uint32_t(data->base) && (e->data_mod & fr_mod::MODULO) == (data->mod & fr_mod::MODULO);
}
file_ref dict_of(const reg_entry* e) { return file_ref{0, e->dict_mod, int32_t(e->dict_base)}; }

void table_lock(hf_store* s) {
    if (!s->ops->lock) return;
    while (s->ops->lock(s, kRegistryFid, hf::GROUP_UPDATE) != 0) usleep(2000);
}
void table_unlock(hf_store* s) {
    if (s->ops->unlock) s->ops->unlock(s, kRegistryFid, hf::GROUP_UPDATE);
}

// The table frame, held until put_table; null when the store cannot give it.
frame* get_table(hf_store* s, int access) { return s->ops->get(s, kRegistryFid, access); }
void put_table(hf_store* s, frame* f, int access) { s->ops->put(s, kRegistryFid, f, access); }

// ---- index items ----

std::string item_id(uint32_t attr) { return ".INDEX.A" + std::to_string(attr); }
text t_of(const std::string& s) { return text{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

using strings = std::vector<std::string>;
// key -> its ids, in byte order.
using index_map = std::map<std::string, strings>;

// The keys an item gives: the values and subvalues of attribute attr (the id for 0), each once.
strings keys_of(const uint8_t* id, size_t n, const hf_text* t, uint32_t attr) {
    strings keys;
    if (!t) return keys;
    if (attr == 0) {
        keys.emplace_back(reinterpret_cast<const char*>(id), n);
        return keys;
    }
    size_t i = 0;
    uint32_t at = 1;
    for (; at < attr && i < t->n; ++i)
        if (t->p[i] == mk::AM) ++at;
    if (at < attr) return keys;  // the item has fewer attributes
    size_t start = i;
    for (;; ++i) {
        const bool end = i >= t->n || t->p[i] == mk::AM;
        if (end || t->p[i] == mk::VM || t->p[i] == mk::SVM) {
            if (i > start) keys.emplace_back(reinterpret_cast<const char*>(t->p + start), i - start);
            start = i + 1;
        }
        if (end) break;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

void parse_index(const uint8_t* p, size_t n, index_map* m) {
    m->clear();
    size_t i = 0;
    while (i < n) {
        size_t k = i;
        while (k < n && p[k] != mk::AM) ++k;
        std::string key(reinterpret_cast<const char*>(p + i), k - i);
        size_t j = k < n ? k + 1 : n, e = j;
        while (e < n && p[e] != mk::AM) ++e;
        strings& ids = (*m)[key];
        for (size_t a = j; a <= e; ++a)
            if (a == e || p[a] == mk::VM) {
                if (a > j) ids.emplace_back(reinterpret_cast<const char*>(p + j), a - j);
                j = a + 1;
            }
        i = e < n ? e + 1 : n;
    }
}

std::string format_index(const index_map& m) {
    std::string t;
    for (auto& [key, ids] : m) {
        if (ids.empty()) continue;
        if (!t.empty()) t += char(mk::AM);
        t += key;
        t += char(mk::AM);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) t += char(mk::VM);
            t += ids[i];
        }
    }
    return t;
}

void add_id(index_map* m, const std::string& key, const std::string& id) {
    strings& ids = (*m)[key];
    auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) ids.insert(at, id);
}
void remove_id(index_map* m, const std::string& key, const std::string& id) {
    auto k = m->find(key);
    if (k == m->end()) return;
    auto at = std::lower_bound(k->second.begin(), k->second.end(), id);
    if (at != k->second.end() && *at == id) k->second.erase(at);
    if (k->second.empty()) m->erase(k);
}

// The index item of an entry; false when it cannot be read (a missing one is empty when allowed).
bool read_index(const reg_entry* e, bool missing_ok, index_map* m) {
    const file_ref dict = dict_of(e);
    hf_text t{nullptr, 0};
    const int rc = read_whole(&dict, t_of(item_id(e->attr)), &t);
    if (rc == HF_NOTFOUND && missing_ok) {
        m->clear();
        return true;
    }
    if (rc != HF_OK) return false;
    parse_index(t.p, t.n, m);
    hf_text_free(&t);
    return true;
}
bool write_index(const reg_entry* e, const index_map& m) {
    const file_ref dict = dict_of(e);
    const std::string t = format_index(m);
    if (t.size() > hf::kItemMax) return false;
    return item_write(&dict, t_of(item_id(e->attr)), t_of(t)) == HF_OK;
}

// ---- upkeep ----

// Every write of every file asks covers: the table's frame stays resident for the process's life
// once taken (its use count is never given back), so the question costs no buffer lookup.
bool covers(hf_store* s, const file_ref* fr) {
    static frame* resident = nullptr;
    if (!resident && !(resident = get_table(s, hf::READ))) return false;
    if (!has_table(resident)) return false;
    for (size_t i = 0; i < kEntries; ++i)
        if (state_of(resident, i) != FREE && names(entry_at(resident, i), fr)) return true;
    return false;
}

// One entry told of a change of item id (under the table lock).
void keep_up(frame* f, size_t i, const std::string& id, const strings& before, const strings& after) {
    reg_entry* e = entry_at(f, i);
    const uint32_t st = state_of(f, i);
    if (st != READY && st != BUILDING) return;
    if (e->busy) {  // the last writer died half-way through its change
        set_state(f, i, BROKEN);
        return;
    }
    if (before == after) return;
    e->busy = 1;
    index_map m;
    bool ok = read_index(e, st == BUILDING, &m);
    if (ok) {
        for (auto& k : before) remove_id(&m, k, id);
        for (auto& k : after) add_id(&m, k, id);
        ok = write_index(e, m);
    }
    if (!ok) set_state(f, i, BROKEN);
    e->version++;
    e->busy = 0;
}

void changed(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const hf_text* before,
             const hf_text* after) {
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    if (f && has_table(f)) {
        const std::string sid(reinterpret_cast<const char*>(id), n);
        for (size_t i = 0; i < kEntries; ++i) {
            if (state_of(f, i) == FREE || !names(entry_at(f, i), fr)) continue;
            const uint32_t attr = entry_at(f, i)->attr;
            keep_up(f, i, sid, keys_of(id, n, before, attr), keys_of(id, n, after, attr));
        }
    }
    if (f) put_table(s, f, hf::WRITE);
    table_unlock(s);
}

// ---- building ----

struct collect {
    std::vector<std::string>* ids;
};
int collect_id(void* v, const uint8_t* id, size_t n) {
    static_cast<collect*>(v)->ids->emplace_back(reinterpret_cast<const char*>(id), n);
    return 0;
}
struct walk_call {
    const file_ref* fr;
    collect* c;
};
int do_walk(void* v) {
    walk_call* w = static_cast<walk_call*>(v);
    w->c->ids->clear();
    return hf_walk(store(), w->fr, collect_id, w->c);
}

}  // namespace

int file_ids(const file_ref* fr, std::vector<std::string>* ids) {
    collect c{ids};
    walk_call w{fr, &c};
    return vm_retry(do_walk, &w);
}

namespace {

// The whole index of attribute attr of data as its items give it now.
bool read_file(const file_ref* data, uint32_t attr, index_map* m) {
    strings ids;
    if (file_ids(data, &ids) != HF_OK) return false;
    m->clear();
    for (auto& id : ids) {
        hf_text t{nullptr, 0};
        const int rc = read_whole(data, t_of(id), &t);
        if (rc == HF_NOTFOUND) continue;  // deleted since the walk: its writer kept the index up
        if (rc != HF_OK) return false;
        for (auto& k : keys_of(reinterpret_cast<const uint8_t*>(id.data()), id.size(), &t, attr)) add_id(m, k, id);
        hf_text_free(&t);
    }
    return true;
}

// Builds the index of entry slot (state BUILDING): reads the file, then writes the index when no
// change reached it meanwhile. IX_OK with the entry READY.
int build(hf_store* s, size_t slot) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        frame* f = get_table(s, hf::READ);
        if (!f) return IX_FAILED;
        const reg_entry e = *entry_at(f, slot);
        const uint32_t st = state_of(f, slot);
        put_table(s, f, hf::READ);
        if (st != BUILDING) return st == READY ? IX_OK : IX_FAILED;
        const file_ref data{0, e.data_mod, int32_t(e.data_base)};
        index_map m;
        if (!read_file(&data, e.attr, &m)) return IX_FAILED;
        table_lock(s);
        f = get_table(s, hf::WRITE);
        int rc = IX_BUSY;
        if (!f) {
            rc = IX_FAILED;
        } else {
            reg_entry* now = entry_at(f, slot);
            if (state_of(f, slot) != BUILDING || now->gen != e.gen || now->busy) {
                rc = IX_FAILED;
            } else if (now->version == e.version) {
                now->busy = 1;
                const bool ok = write_index(now, m);
                now->version++;
                now->busy = 0;
                set_state(f, slot, ok ? READY : BROKEN);
                rc = ok ? IX_OK : IX_FAILED;
            }
            put_table(s, f, hf::WRITE);
        }
        table_unlock(s);
        if (rc != IX_BUSY) return rc;
    }
    return IX_BUSY;
}

void clearing(hf_store* s, const file_ref* fr) {
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    if (f && has_table(f))
        for (size_t i = 0; i < kEntries; ++i)
            if (state_of(f, i) == READY && names(entry_at(f, i), fr)) set_state(f, i, BUILDING);
    if (f) put_table(s, f, hf::WRITE);
    table_unlock(s);
}

void cleared(hf_store* s, const file_ref* fr) {
    for (size_t i = 0; i < kEntries; ++i) {
        frame* f = get_table(s, hf::READ);
        if (!f) return;
        const bool mine = has_table(f) && state_of(f, i) == BUILDING && names(entry_at(f, i), fr);
        put_table(s, f, hf::READ);
        if (mine && build(s, i) != IX_OK) {
            table_lock(s);
            if ((f = get_table(s, hf::WRITE))) {
                if (state_of(f, i) == BUILDING) set_state(f, i, BROKEN);
                put_table(s, f, hf::WRITE);
            }
            table_unlock(s);
        }
    }
}

void given_back(hf_store* s, uint32_t first, uint32_t n) {
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    if (f && has_table(f))
        for (size_t i = 0; i < kEntries; ++i) {
            const reg_entry* e = entry_at(f, i);
            const bool gone = (e->data_base >= first && e->data_base - first < n) ||
                              (e->dict_base >= first && e->dict_base - first < n);
            if (state_of(f, i) != FREE && gone) set_state(f, i, FREE);
        }
    if (f) put_table(s, f, hf::WRITE);
    table_unlock(s);
}

const hf_index_ops kIndexOps = {covers, changed, clearing, cleared, given_back};

// The entry of attribute attr of data, or -1.
int find_entry(frame* f, const file_ref* data, uint32_t attr) {
    if (!has_table(f)) return -1;
    for (size_t i = 0; i < kEntries; ++i)
        if (state_of(f, i) != FREE && names(entry_at(f, i), data) && entry_at(f, i)->attr == attr) return int(i);
    return -1;
}

// ---- ROOT and KEY ----

// The attribute an index expression names: "A" (either case) and a number; -1 for any other.
int attr_of_expr(text t) {
    if (t.n < 2 || t.n > 5 || (t.p[0] != 'A' && t.p[0] != 'a')) return -1;
    int n = 0;
    for (size_t i = 1; i < t.n; ++i) {
        if (t.p[i] < '0' || t.p[i] > '9') return -1;
        n = n * 10 + (t.p[i] - '0');
    }
    return n <= kMaxAttr ? n : -1;
}

int32_t root_of(size_t slot, uint32_t gen) {
    return int32_t(((gen & 0x7FFFFFu) << kSlotBits) | uint32_t(slot + 1));
}

// The last index KEY read, kept while its version holds.
struct key_cache {
    bool valid = false;
    size_t slot = 0;
    uint32_t gen = 0, version = 0;
    index_map m;
};
key_cache g_cache;

// The index behind a root, current: 0, or NO_INDEX / kUnusable.
int index_of_root(int32_t root, const index_map** out) {
    hf_store* s = store();
    if (!s || root <= 0) return NO_INDEX;
    const size_t slot = (uint32_t(root) & ((1u << kSlotBits) - 1)) - 1;
    const uint32_t gen = uint32_t(root) >> kSlotBits;
    if (slot >= kEntries) return NO_INDEX;
    for (int attempt = 0; attempt < 3; ++attempt) {
        frame* f = get_table(s, hf::READ);
        if (!f) return kUnusable;
        const reg_entry e = *entry_at(f, slot);
        const uint32_t st = has_table(f) ? state_of(f, slot) : FREE;
        put_table(s, f, hf::READ);
        if (st == FREE || (e.gen & 0x7FFFFFu) != gen) return NO_INDEX;
        if (st != READY || e.busy) return kUnusable;
        if (g_cache.valid && g_cache.slot == slot && g_cache.gen == e.gen && g_cache.version == e.version) {
            *out = &g_cache.m;
            return 0;
        }
        g_cache.valid = false;
        if (!read_index(&e, false, &g_cache.m)) return kUnusable;
        // The item read must be the one of that version: a writer may have changed it meanwhile.
        f = get_table(s, hf::READ);
        if (!f) return kUnusable;
        const reg_entry again = *entry_at(f, slot);
        const uint32_t st2 = state_of(f, slot);
        put_table(s, f, hf::READ);
        if (st2 == READY && !again.busy && again.gen == e.gen && again.version == e.version) {
            g_cache = key_cache{true, slot, e.gen, e.version, std::move(g_cache.m)};
            *out = &g_cache.m;
            return 0;
        }
    }
    return kUnusable;
}

std::string ids_text(const strings& ids, size_t count) {
    std::string t;
    for (size_t i = 0; i < ids.size() && i < count; ++i) {
        if (i) t += char(mk::VM);
        t += ids[i];
    }
    return t;
}

}  // namespace

// (&file name, &index name, casing). The root of an index the machine keeps for the file; the
// index name is the expression "A" and an attribute number.
int r_root(const uint64_t* a, int, int) {
    file_ref fr{};
    sdata_t* no_section = nullptr;
    // The file is opened as OPEN opens it, with the data section.
    const uint64_t open_args[3] = {reinterpret_cast<uint64_t>(&fr), reinterpret_cast<uint64_t>(&no_section), a[0]};
    if (r_open(open_args, 3, 1) < 0) return NO_FILE;
    const int attr = attr_of_expr(text_of(str_arg(a, 1)));
    hf_store* s = store();
    if (attr < 0 || !s) return NO_INDEX;
    frame* f = get_table(s, hf::READ);
    if (!f) return NO_INDEX;
    const int slot = find_entry(f, &fr, uint32_t(attr));
    const int32_t root = slot < 0 ? NO_INDEX : root_of(size_t(slot), entry_at(f, size_t(slot))->gen);
    put_table(s, f, hf::READ);
    return root;
}

// (operation, root, &key, &id, &position). "X": the first key at or after the key given, the key
// replaced by it, its ids (value marks between them) and, in position, 1 when it has several;
// "N" (either case): the same with the key's first id alone.
int r_key(const uint64_t* a, int count, int) {
    if (count < 5) return kUnusable;
    const int op = int(a[0] & 0xFF);
    if (op != 'X' && op != 'N' && op != 'n') return kUnusable;
    const index_map* m = nullptr;
    const int rc = index_of_root(int_arg(a, 1), &m);
    if (rc) return rc;
    const text k = text_of(str_arg(a, 2));
    auto at = m->lower_bound(std::string(reinterpret_cast<const char*>(k.p), k.n));
    if (at == m->end()) return NO_KEY;
    const std::string key = at->first;  // the key variable's block may be reused below
    const std::string ids = ids_text(at->second, op == 'X' ? at->second.size() : 1);
    store_text(str_arg(a, 2), reinterpret_cast<const uint8_t*>(key.data()), key.size());
    store_text(str_arg(a, 3), reinterpret_cast<const uint8_t*>(ids.data()), ids.size());
    if (a[4]) {
        const int32_t several = at->second.size() > 1 ? 1 : 0;
        std::memcpy(reinterpret_cast<void*>(a[4]), &several, sizeof several);
    }
    return 0;
}

int index_add(const file_ref* data, const file_ref* dict, int attr) {
    hf_store* s = store();
    if (!s || attr < 0 || attr > kMaxAttr) return IX_FAILED;
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    int slot = -1, rc = IX_OK;
    if (!f) {
        rc = IX_FAILED;
    } else {
        if (!has_table(f)) {
            std::memset(f->data, 0, sizeof f->data);
            std::memcpy(f->data, kMagic, sizeof kMagic);
        }
        slot = find_entry(f, data, uint32_t(attr));
        if (slot >= 0 && state_of(f, size_t(slot)) == READY) {
            slot = -1;  // there already
        } else {
            if (slot < 0)
                for (size_t i = 0; i < kEntries && slot < 0; ++i)
                    if (state_of(f, i) == FREE) slot = int(i);
            if (slot < 0) {
                rc = IX_FULL;
            } else {
                reg_head* h = reinterpret_cast<reg_head*>(f->data);
                reg_entry* e = entry_at(f, size_t(slot));
                set_state(f, size_t(slot), FREE);
                *e = reg_entry{FREE, ++h->gens, 0, 0, uint32_t(data->base), data->mod,
                               uint32_t(dict->base), dict->mod, uint32_t(attr), 0};
                set_state(f, size_t(slot), BUILDING);
            }
        }
        put_table(s, f, hf::WRITE);
    }
    table_unlock(s);
    if (rc != IX_OK || slot < 0) return rc;
    rc = build(s, size_t(slot));
    if (rc != IX_OK) index_remove(data, dict, attr);
    return rc;
}

void index_remove(const file_ref* data, const file_ref* dict, int attr) {
    hf_store* s = store();
    if (!s) return;
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    if (f) {
        const int slot = find_entry(f, data, uint32_t(attr));
        if (slot >= 0) set_state(f, size_t(slot), FREE);
        put_table(s, f, hf::WRITE);
    }
    table_unlock(s);
    item_delete(dict, t_of(item_id(uint32_t(attr))));
}

void index_remove_all(const file_ref* data) {
    hf_store* s = store();
    if (!s) return;
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    if (f && has_table(f))
        for (size_t i = 0; i < kEntries; ++i)
            if (state_of(f, i) != FREE && names(entry_at(f, i), data)) set_state(f, i, FREE);
    if (f) put_table(s, f, hf::WRITE);
    table_unlock(s);
}

}  // namespace vr

const hf_index_ops* vm_index_ops() { return &vr::kIndexOps; }
