// Secondary indexes of the image's hashed files (the routines ROOT and KEY that walk them are the
// image's, routines/rootkey.cpp).
//
// An index orders the values of one attribute of a file's items (attribute 0: the item id): each key
// (one value; the values and subvalues of a multivalued attribute are keys each, an empty value is
// none) with the ids of the items that hold it. It is a B+-tree of (key, id) pairs in frames of its
// own (see "the tree" below), so a change or a look-up reads and writes one node per level.
//
// The machine's index table lives in system frame kRegistryFid: one entry per index naming the data
// file (first group, modulo), the dictionary that keeps it and the attribute, with its state, a
// generation (which a root carries, so a root of a dropped index is refused), the tree's root frame
// and a version that every change of the tree raises. The tree's frames are found from the table
// alone: root, then each inner node's children; nothing else names them.
// Contract:
// - The table and every tree change only under the table's lock (the monitor's group update lock on
//   kRegistryFid), taken after the changed item's group lock and before the space latch: so index
//   changes are serialised machine-wide and no lock is ever waited for in reverse order. A seek reads
//   a tree without the lock and keeps what it read only when the entry's version and busy mark did
//   not move meanwhile.
// - The hashed-file layer asks covers under the item's group update lock and, when it answers yes,
//   passes the item's old and new text to changed before letting the group go. An index that is
//   being built is kept up too; its build reads the file and then writes the index only when no
//   change reached the index meanwhile (its version is the one it started with), else it reads again.
// - A writer marks the entry busy while it changes the tree. A process killed half-way leaves
//   the mark: the next writer then finds the index broken, and a broken, busy or unfinished index is
//   never used: a seek answers IX_UNUSABLE and the SQL engine reads the whole file instead.
// - A CLEARFILE empties the index (it is built again from what the file holds afterwards); a file
//   whose frames go back to the free chain loses its indexes, and so does a dictionary. An index
//   that goes gives its tree's frames back, after the table's lock is let go.
// - No routine keeps an object with a destructor across a call that leaves the monitor.
#include "image/store/index.h"

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/store/vmstore.h"
#include "q4/sdata.h"

namespace vr {

namespace {

constexpr uint32_t kRegistryFid = 17;  // a system frame the machine leaves unused otherwise
// A table of an older layout (indexes kept as dictionary items) is not this one: it reads as no
// table, and the first index made replaces it, so its indexes are simply not used again.
constexpr char kMagic[4] = {'Q', '4', 'I', 'B'};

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
    uint32_t root;  // the tree's root frame, 0: empty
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

void add_id(index_map* m, const std::string& key, const std::string& id) {
    strings& ids = (*m)[key];
    auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) ids.insert(at, id);
}
// ---- the tree ----
//
// An index is a B+-tree of (key, id) pairs in frames of its own, taken from the store's unused tail
// and given back when the index goes. A node is one frame: a head, then its entries in (key, id)
// byte order, each a key length, an id length, the key and the id, and in an inner node the child
// that holds the pairs from that entry on (the head names the child of the pairs before the first).
// Leaves are chained in order. Pairs are only added and removed: a node that empties stays in the
// chain, so every change reads one node per level and changes its leaf in place (only a split
// writes more). A pair longer than kMaxPair cannot be kept (the index is then marked broken): a
// node split in two always has room for the pair.

constexpr char kNodeMagic[2] = {'I', 'N'};
constexpr size_t kMaxPair = 1300;
constexpr int kMaxDepth = 24;

struct node_head {
    char magic[2];
    uint8_t leaf;
    uint8_t spare;
    uint16_t count;
    uint16_t used;   // bytes of entries after the head
    uint32_t link;   // a leaf: the next leaf (0: the last); an inner node: the first child
    uint32_t gen;    // the generation of the index it belongs to
};
constexpr size_t kNodeRoom = sizeof(frame::data) - sizeof(node_head);

struct pair_t {
    std::string key, id;
    uint32_t child = 0;  // inner nodes only
};
struct node {
    bool leaf = true;
    uint32_t link = 0;
    std::vector<pair_t> v;
};

size_t entry_size(const pair_t& p, bool leaf) { return 4 + p.key.size() + p.id.size() + (leaf ? 0 : 4); }
size_t node_size(const node& n) {
    size_t t = 0;
    for (auto& p : n.v) t += entry_size(p, n.leaf);
    return t;
}
bool fid_in(const hf_store* s, uint32_t fid) { return fid >= s->lo_fid && fid <= s->hi_fid; }

// A node as it lies in its frame. A writer, under the table's lock that keeps every node of every
// tree still, walks and changes a node in its frame; a reader without that lock walks a copy.
struct raw_node {
    node_head h;
    uint8_t b[kNodeRoom];
};
static_assert(sizeof(raw_node) == sizeof(frame::data));

struct raw_entry {
    const uint8_t* key;
    const uint8_t* id;
    uint16_t kl, il;
    uint32_t child;
};

bool head_sane(const node_head& h, uint32_t gen) {
    return std::memcmp(h.magic, kNodeMagic, 2) == 0 && h.gen == gen && h.used <= kNodeRoom && h.leaf <= 1;
}

// Copies node fid of the index of generation gen (its head and the bytes its entries use); false
// when it is not such a node (a reader without the table's lock may meet a node a writer is
// changing, or one given back).
bool raw_read(hf_store* s, uint32_t fid, uint32_t gen, raw_node* r) {
    if (!fid_in(s, fid)) return false;
    frame* f = s->ops->get(s, fid, hf::READ);
    if (!f) return false;
    std::memcpy(&r->h, f->data, sizeof r->h);
    const bool ok = head_sane(r->h, gen);
    if (ok) std::memcpy(r->b, f->data + sizeof r->h, r->h.used);
    s->ops->put(s, fid, f, hf::READ);
    return ok;
}

// The next entry of r from byte *at, *left entries to go; false at the end or where an entry does
// not fit its node.
bool raw_next(const raw_node& r, size_t* at, uint16_t* left, raw_entry* e) {
    if (*left == 0 || *at + 4 > r.h.used) return false;
    std::memcpy(&e->kl, r.b + *at, 2);
    std::memcpy(&e->il, r.b + *at + 2, 2);
    const size_t need = 4 + size_t(e->kl) + e->il + (r.h.leaf ? 0 : 4);
    if (*at + need > r.h.used) return false;
    e->key = r.b + *at + 4;
    e->id = e->key + e->kl;
    e->child = 0;
    if (!r.h.leaf) std::memcpy(&e->child, e->id + e->il, 4);
    *at += need;
    --*left;
    return true;
}

// The entry at byte at of r, which offsets_of found to start an entry that fits the node.
raw_entry entry_of(const raw_node& r, size_t at) {
    raw_entry e;
    size_t next = at;
    uint16_t left = 1;
    raw_next(r, &next, &left, &e);
    return e;
}

int bytes_cmp(const uint8_t* a, size_t an, const std::string& b) {
    const int c = std::memcmp(a, b.data(), std::min(an, b.size()));
    return c ? c : (an < b.size() ? -1 : an > b.size() ? 1 : 0);
}
int raw_cmp(const raw_entry& e, const std::string& key, const std::string& id) {
    const int c = bytes_cmp(e.key, e.kl, key);
    return c ? c : bytes_cmp(e.id, e.il, id);
}

// Where each entry of a node starts, and at[n] where the last ends: found by hopping over the
// lengths alone, so that a search compares only the few pairs a binary search asks for.
constexpr size_t kMaxEntries = kNodeRoom / 6;  // the shortest entry: lengths, a 1-byte key and id
struct entry_offsets {
    uint16_t at[kMaxEntries + 1];
    size_t n;
};

// False when r's entries do not fill exactly the bytes its head says they use.
bool offsets_of(const raw_node& r, entry_offsets* o) {
    const size_t fixed = r.h.leaf ? 4 : 8, used = r.h.used;
    if (r.h.count > kMaxEntries) return false;
    size_t at = 0;
    for (size_t i = 0; i < r.h.count; ++i) {
        if (at + 4 > used) return false;
        o->at[i] = uint16_t(at);
        uint16_t kl, il;
        std::memcpy(&kl, r.b + at, 2);
        std::memcpy(&il, r.b + at + 2, 2);
        at += fixed + kl + il;
    }
    if (at != used) return false;
    o->at[r.h.count] = uint16_t(at);
    o->n = r.h.count;
    return true;
}

// How many entries of r lie before pair (key, id), or at or before it when `upper`.
size_t rank(const raw_node& r, const entry_offsets& o, const std::string& key, const std::string& id, bool upper) {
    size_t lo = 0, hi = o.n;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = raw_cmp(entry_of(r, o.at[mid]), key, id);
        if (c < 0 || (upper && c == 0)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The child of inner node r that holds the pairs from entry i-1 on (the head's for i 0).
uint32_t child_at(const raw_node& r, const entry_offsets& o, size_t i) {
    return i == 0 ? r.h.link : entry_of(r, o.at[i - 1]).child;
}

// Decodes a whole node; false when it does not hold together.
bool decode(const raw_node& r, node* n) {
    n->leaf = r.h.leaf == 1;
    n->link = r.h.link;
    n->v.clear();
    n->v.reserve(r.h.count + 1u);
    size_t at = 0;
    uint16_t left = r.h.count;
    raw_entry e;
    while (raw_next(r, &at, &left, &e))
        n->v.push_back(pair_t{std::string(reinterpret_cast<const char*>(e.key), e.kl),
                              std::string(reinterpret_cast<const char*>(e.id), e.il), e.child});
    return left == 0 && at == r.h.used;
}

bool node_read(hf_store* s, uint32_t fid, uint32_t gen, node* n) {
    raw_node r;
    return raw_read(s, fid, gen, &r) && decode(r, n);
}

bool node_write(hf_store* s, uint32_t fid, uint32_t gen, const node& n) {
    const size_t used = node_size(n);
    if (used > kNodeRoom || !fid_in(s, fid)) return false;
    frame* f = s->ops->get(s, fid, hf::WRITE);
    if (!f) return false;
    node_head h{{kNodeMagic[0], kNodeMagic[1]}, uint8_t(n.leaf ? 1 : 0), 0, uint16_t(n.v.size()), uint16_t(used),
                n.link, gen};
    uint8_t* p = f->data + sizeof h;
    for (auto& e : n.v) {
        const uint16_t kl = uint16_t(e.key.size()), il = uint16_t(e.id.size());
        std::memcpy(p, &kl, 2);
        std::memcpy(p + 2, &il, 2);
        std::memcpy(p + 4, e.key.data(), kl);
        std::memcpy(p + 4 + kl, e.id.data(), il);
        p += 4 + kl + il;
        if (!n.leaf) {
            std::memcpy(p, &e.child, 4);
            p += 4;
        }
    }
    std::memcpy(f->data, &h, sizeof h);
    s->ops->put(s, fid, f, hf::WRITE);
    return true;
}

// A fresh frame for a node (the space latch waited for).
bool node_frame(hf_store* s, uint32_t* fid) {
    for (;;) {
        const int rc = hf_space_take_run(s, 1, fid);
        if (rc != HF_LOCKED) return rc == HF_OK;
        usleep(1000);
    }
}

struct split_t {
    bool done = false;
    pair_t up;  // the first pair of the new right node, with that node as its child
};

// Splits an overfull node in two halves by bytes; the right half goes to a new frame.
bool split_node(hf_store* s, uint32_t fid, uint32_t gen, node* n, split_t* out) {
    const size_t total = node_size(*n);
    size_t i = 0, left = 0;
    while (i + 1 < n->v.size() && left + entry_size(n->v[i], n->leaf) < total / 2) left += entry_size(n->v[i++], n->leaf);
    if (i == 0) i = 1;
    uint32_t rfid;
    if (!node_frame(s, &rfid)) return false;
    node r;
    r.leaf = n->leaf;
    if (n->leaf) {
        r.v.assign(n->v.begin() + long(i), n->v.end());
        r.link = n->link;
        n->link = rfid;
        out->up = pair_t{r.v[0].key, r.v[0].id, rfid};
    } else {
        // The middle pair moves up; its child leads the right node.
        if (i + 1 >= n->v.size()) i = n->v.size() - 2;
        out->up = pair_t{n->v[i].key, n->v[i].id, rfid};
        r.link = n->v[i].child;
        r.v.assign(n->v.begin() + long(i) + 1, n->v.end());
    }
    n->v.resize(n->leaf ? i : i);
    out->done = true;
    return node_write(s, rfid, gen, r) && node_write(s, fid, gen, *n);
}

// Where pair (key, id) falls in a node a writer passes on its way down: a leaf's entry at or after
// the pair (`same` when it is the pair), an inner node's child that holds the pair.
struct place {
    uint32_t fid;
    bool leaf;
    bool same;
    size_t i;        // entries before the place
    uint16_t at;     // the place's byte among the entries
    uint16_t used;   // the node's bytes of entries
    uint32_t child;  // inner nodes: the child to go down to
};

// Finds the place of (key, id) in node fid, walked in its frame (writers only: the table's lock
// keeps it still); false when it is not a node of generation gen that holds together.
bool place_of(hf_store* s, uint32_t fid, uint32_t gen, const std::string& key, const std::string& id, place* p) {
    if (!fid_in(s, fid)) return false;
    frame* f = s->ops->get(s, fid, hf::READ);
    if (!f) return false;
    const raw_node& r = *reinterpret_cast<const raw_node*>(f->data);
    entry_offsets o;
    const bool ok = head_sane(r.h, gen) && offsets_of(r, &o);
    if (ok) {
        p->fid = fid;
        p->leaf = r.h.leaf == 1;
        p->i = rank(r, o, key, id, !p->leaf);
        p->same = p->leaf && p->i < o.n && raw_cmp(entry_of(r, o.at[p->i]), key, id) == 0;
        p->at = o.at[p->i];
        p->used = r.h.used;
        p->child = p->leaf ? 0 : child_at(r, o, p->i);
    }
    s->ops->put(s, fid, f, hf::READ);
    return ok;
}

// Descends from root to the leaf where pair (key, id) belongs: path[0..*depth], the leaf last.
bool descend(hf_store* s, uint32_t root, uint32_t gen, const std::string& key, const std::string& id, place* path,
             int* depth) {
    uint32_t fid = root;
    for (int d = 0; d <= kMaxDepth; ++d) {
        if (!place_of(s, fid, gen, key, id, &path[d])) return false;
        if (path[d].leaf) {
            *depth = d;
            return true;
        }
        fid = path[d].child;
    }
    return false;
}

// Puts entry (key, id, child) at place p of its node, in the frame: the caller saw it has room.
bool node_insert(hf_store* s, const place& p, const std::string& key, const std::string& id, uint32_t child) {
    frame* f = s->ops->get(s, p.fid, hf::WRITE);
    if (!f) return false;
    raw_node& r = *reinterpret_cast<raw_node*>(f->data);
    const uint16_t kl = uint16_t(key.size()), il = uint16_t(id.size());
    const size_t need = 4 + kl + il + (p.leaf ? 0 : 4);
    uint8_t* at = r.b + p.at;
    std::memmove(at + need, at, size_t(p.used - p.at));
    std::memcpy(at, &kl, 2);
    std::memcpy(at + 2, &il, 2);
    std::memcpy(at + 4, key.data(), kl);
    std::memcpy(at + 4 + kl, id.data(), il);
    if (!p.leaf) std::memcpy(at + 4 + kl + il, &child, 4);
    r.h.count = uint16_t(r.h.count + 1);
    r.h.used = uint16_t(p.used + need);
    s->ops->put(s, p.fid, f, hf::WRITE);
    return true;
}

// Takes the pair at leaf place p (which is the pair) out of its node, in the frame.
bool node_erase(hf_store* s, const place& p) {
    frame* f = s->ops->get(s, p.fid, hf::WRITE);
    if (!f) return false;
    raw_node& r = *reinterpret_cast<raw_node*>(f->data);
    const raw_entry e = entry_of(r, p.at);
    const size_t gone = 4 + size_t(e.kl) + e.il;
    uint8_t* at = r.b + p.at;
    std::memmove(at, at + gone, p.used - p.at - gone);
    r.h.count = uint16_t(r.h.count - 1);
    r.h.used = uint16_t(p.used - gone);
    s->ops->put(s, p.fid, f, hf::WRITE);
    return true;
}

// Adds pair (key, id) to the tree whose root *root holds (0: none yet; a new root is stored there).
// The pair goes into its leaf in place; only a node without room is rewritten, split in two, and
// the split goes up the path the descent noted.
bool tree_insert(hf_store* s, uint32_t* root, uint32_t gen, const std::string& key, const std::string& id) {
    if (4 + key.size() + id.size() + 4 > kMaxPair) return false;
    if (*root == 0) {
        uint32_t fid;
        node n;
        if (!node_frame(s, &fid) || !node_write(s, fid, gen, n)) return false;
        *root = fid;
    }
    place path[kMaxDepth + 1];
    int d = 0;
    if (!descend(s, *root, gen, key, id, path, &d)) return false;
    if (path[d].same) return true;
    pair_t up{key, id, 0};
    for (; d >= 0; --d) {
        const place& p = path[d];
        if (p.used + entry_size(up, p.leaf) <= kNodeRoom) return node_insert(s, p, up.key, up.id, up.child);
        node n;
        split_t out;
        if (!node_read(s, p.fid, gen, &n)) return false;
        n.v.insert(n.v.begin() + long(p.i), up);
        if (!split_node(s, p.fid, gen, &n, &out)) return false;
        up = out.up;
    }
    uint32_t fid;
    node top;
    top.leaf = false;
    top.link = *root;
    top.v.push_back(up);
    if (!node_frame(s, &fid) || !node_write(s, fid, gen, top)) return false;
    *root = fid;
    return true;
}

bool tree_erase(hf_store* s, uint32_t root, uint32_t gen, const std::string& key, const std::string& id) {
    if (root == 0) return true;
    place path[kMaxDepth + 1];
    int d = 0;
    if (!descend(s, root, gen, key, id, path, &d)) return false;
    return !path[d].same || node_erase(s, path[d]);
}

// A reader's descent from the root to the leaf where pair (key, id) belongs, copied into *r.
bool tree_leaf(hf_store* s, uint32_t root, uint32_t gen, const std::string& key, const std::string& id, raw_node* r,
               entry_offsets* o) {
    uint32_t fid = root;
    for (int depth = 0; depth <= kMaxDepth; ++depth) {
        if (!raw_read(s, fid, gen, r) || !offsets_of(*r, o)) return false;
        if (r->h.leaf) return true;
        fid = child_at(*r, *o, rank(*r, *o, key, id, true));
    }
    return false;
}

// The first key at or after key, with its ids in order (all of them, or up to `most`): 1 found, 0
// none, -1 the tree does not hold together.
int tree_seek(hf_store* s, uint32_t root, uint32_t gen, const std::string& key, size_t most, std::string* found,
              strings* ids) {
    ids->clear();
    if (root == 0) return 0;
    raw_node r;
    entry_offsets o;
    if (!tree_leaf(s, root, gen, key, std::string(), &r, &o)) return -1;
    const size_t first = rank(r, o, key, std::string(), false);
    size_t at = o.at[first];
    uint16_t left = uint16_t(o.n - first);
    bool have = false;
    for (long steps = 0; steps < (1L << 24); ++steps) {
        raw_entry e;
        if (!raw_next(r, &at, &left, &e)) {
            if (left != 0 || at != r.h.used) return -1;
            if (r.h.link == 0) return have ? 1 : 0;
            if (!raw_read(s, r.h.link, gen, &r) || !r.h.leaf) return -1;
            at = 0;
            left = r.h.count;
            continue;
        }
        if (!have) {
            if (bytes_cmp(e.key, e.kl, key) < 0) continue;
            found->assign(reinterpret_cast<const char*>(e.key), e.kl);
            have = true;
        } else if (bytes_cmp(e.key, e.kl, *found) != 0) {
            return 1;
        }
        if (ids->size() >= most) return 1;
        ids->emplace_back(reinterpret_cast<const char*>(e.id), e.il);
    }
    return -1;
}

// Every frame of the tree, each once; false when the tree does not hold together (the frames
// found so far are still listed).
bool tree_frames(hf_store* s, uint32_t root, uint32_t gen, std::vector<uint32_t>* out) {
    if (root == 0) return true;
    std::vector<std::pair<uint32_t, int>> todo{{root, 0}};
    std::set<uint32_t> seen;
    bool ok = true;
    while (!todo.empty()) {
        const auto [fid, depth] = todo.back();
        todo.pop_back();
        if (!seen.insert(fid).second) continue;
        node n;
        if (depth > kMaxDepth || !node_read(s, fid, gen, &n)) {
            ok = false;
            seen.erase(fid);
            continue;
        }
        out->push_back(fid);
        if (n.leaf) continue;
        todo.push_back({n.link, depth + 1});
        for (auto& e : n.v) todo.push_back({e.child, depth + 1});
    }
    return ok;
}

// Gives the frames back (after the table's lock is let go: giving frames back asks the index hook).
void frames_give(hf_store* s, const std::vector<uint32_t>& fids) {
    for (uint32_t fid : fids)
        while (hf_space_give_run(s, fid, 1) == HF_LOCKED) usleep(1000);
}

// ---- upkeep ----

// Every write of every file asks covers: the table's frame stays resident for the session once
// taken (its use count is given back at the log-off, index_session_end), so the question costs no
// buffer lookup.
frame* g_table_resident = nullptr;

bool covers(hf_store* s, const file_ref* fr) {
    frame*& resident = g_table_resident;
    if (!resident && !(resident = get_table(s, hf::READ))) return false;
    if (!has_table(resident)) return false;
    for (size_t i = 0; i < kEntries; ++i)
        if (state_of(resident, i) != FREE && names(entry_at(resident, i), fr)) return true;
    return false;
}

// A writer's marks around a change of a tree. The busy mark is stored before the first node changes
// and the version raised after the last, so a reader that found neither moved read a whole tree.
void begin_change(reg_entry* e) { __atomic_store_n(&e->busy, 1u, __ATOMIC_SEQ_CST); }
void end_change(reg_entry* e) {
    __atomic_store_n(&e->version, e->version + 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&e->busy, 0u, __ATOMIC_SEQ_CST);
}

// One entry told of a change of item id (under the table lock).
void keep_up(hf_store* s, frame* f, size_t i, const std::string& id, const strings& before, const strings& after) {
    reg_entry* e = entry_at(f, i);
    const uint32_t st = state_of(f, i);
    if (st != READY && st != BUILDING) return;
    if (e->busy) {  // the last writer died half-way through its change
        set_state(f, i, BROKEN);
        return;
    }
    if (before == after) return;
    begin_change(e);
    bool ok = true;
    uint32_t root = e->root;
    for (auto& k : before)
        if (ok && !std::binary_search(after.begin(), after.end(), k)) ok = tree_erase(s, root, e->gen, k, id);
    for (auto& k : after)
        if (ok && !std::binary_search(before.begin(), before.end(), k)) ok = tree_insert(s, &root, e->gen, k, id);
    e->root = root;
    if (!ok) set_state(f, i, BROKEN);
    end_change(e);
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
            keep_up(s, f, i, sid, keys_of(id, n, before, attr), keys_of(id, n, after, attr));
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
// An id's bytes, for the layer's calls (each run again while a group lock or the space latch is held
// elsewhere: vm_retry).
const uint8_t* id_bytes(const std::string& id) { return reinterpret_cast<const uint8_t*>(id.data()); }

}  // namespace

namespace {
// Each node of the tree at root not in *seen yet, to visit(fid); reads only, and a node that does
// not hold together ends its branch.
template <class F>
void walk_nodes(hf_store* s, uint32_t root, uint32_t gen, std::set<uint32_t>* seen, F visit) {
    if (!root) return;
    std::vector<std::pair<uint32_t, int>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [fid, depth] = todo.back();
        todo.pop_back();
        raw_node r;
        if (depth > kMaxDepth || !seen->insert(fid).second || !raw_read(s, fid, gen, &r)) continue;
        visit(fid);
        if (r.h.leaf) continue;
        todo.emplace_back(r.h.link, depth + 1);
        size_t at = 0;
        uint16_t left = r.h.count;
        raw_entry e;
        while (raw_next(r, &at, &left, &e)) todo.emplace_back(e.child, depth + 1);
    }
}
}  // namespace

void index_frames(hf_store* s, void (*visit)(void* ctx, uint32_t fid), void* ctx) {
    frame* t = get_table(s, hf::READ);
    if (!t) return;
    std::vector<std::pair<uint32_t, uint32_t>> roots;  // (root, generation) of each index in use
    if (has_table(t))
        for (size_t i = 0; i < kEntries; ++i)
            if (entry_at(t, i)->state != FREE && entry_at(t, i)->root)
                roots.emplace_back(entry_at(t, i)->root, entry_at(t, i)->gen);
    put_table(s, t, hf::READ);
    std::set<uint32_t> seen;
    for (auto [root, gen] : roots) walk_nodes(s, root, gen, &seen, [&](uint32_t fid) { visit(ctx, fid); });
}

void index_break_doubtful(hf_store* s, const index_doubt* d, bool repair) {
    const int access = repair ? hf::WRITE : hf::READ;
    frame* t = get_table(s, access);
    if (!t) return;
    // A table that may hold any pass's bytes may name any tree: every index it keeps is in doubt.
    const bool table_doubtful = d->untrusted(d->ctx, kRegistryFid);
    for (size_t i = 0; has_table(t) && i < kEntries; ++i) {
        const reg_entry e = *entry_at(t, i);
        const uint32_t st = state_of(t, i);
        if (st == FREE || st == BROKEN) continue;
        bool doubtful = table_doubtful || d->emptied(d->ctx, e.data_base);
        std::set<uint32_t> seen;
        if (!doubtful) walk_nodes(s, e.root, e.gen, &seen, [&](uint32_t fid) { doubtful |= d->untrusted(d->ctx, fid); });
        if (!doubtful) continue;
        const file_ref data{0, e.data_mod, int32_t(e.data_base)};
        d->found(d->ctx, &data, e.attr);
        if (repair) set_state(t, i, BROKEN);
    }
    put_table(s, t, access);
}

int file_ids(hf_store* s, const file_ref* fr, std::vector<std::string>* ids) {
    if (!s) return HF_BADFILE;
    collect c{ids};
    return vm_retry([&] {
        ids->clear();
        return hf_walk(s, fr, collect_id, &c);
    });
}

namespace {

// The whole index of attribute attr of data as its items give it now.
bool read_file(hf_store* s, const file_ref* data, uint32_t attr, index_map* m) {
    strings ids;
    if (file_ids(s, data, &ids) != HF_OK) return false;
    m->clear();
    for (auto& id : ids) {
        hf_text t{nullptr, 0};
        const int rc = vm_retry([&] { return hf_read(s, data, id_bytes(id), id.size(), &t); });
        if (rc == HF_NOTFOUND) continue;  // deleted since the walk: its writer kept the index up
        if (rc != HF_OK) return false;
        for (auto& k : keys_of(id_bytes(id), id.size(), &t, attr)) add_id(m, k, id);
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
        if (!read_file(s, &data, e.attr, &m)) return IX_FAILED;
        std::vector<uint32_t> old;  // the frames of the tree the build replaces, given back after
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
                begin_change(now);
                tree_frames(s, now->root, now->gen, &old);
                uint32_t root = 0;
                bool ok = true;
                for (auto& [key, ids] : m)
                    for (auto& id : ids)
                        if (ok) ok = tree_insert(s, &root, now->gen, key, id);
                if (!ok) tree_frames(s, root, now->gen, &old);
                now->root = ok ? root : 0;
                set_state(f, slot, ok ? READY : BROKEN);
                end_change(now);
                rc = ok ? IX_OK : IX_FAILED;
            }
            put_table(s, f, hf::WRITE);
        }
        table_unlock(s);
        frames_give(s, old);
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

// Entry i goes (under the table lock): its tree's frames are listed in *old, to be given back once
// the lock is let go.
void forget(hf_store* s, frame* f, size_t i, std::vector<uint32_t>* old) {
    reg_entry* e = entry_at(f, i);
    if (state_of(f, i) == FREE) return;
    tree_frames(s, e->root, e->gen, old);
    set_state(f, i, FREE);
    e->root = 0;
}

void given_back(hf_store* s, uint32_t first, uint32_t n) {
    std::vector<uint32_t> old;
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    if (f && has_table(f))
        for (size_t i = 0; i < kEntries; ++i) {
            const reg_entry* e = entry_at(f, i);
            const bool gone = (e->data_base >= first && e->data_base - first < n) ||
                              (e->dict_base >= first && e->dict_base - first < n);
            if (gone) forget(s, f, i, &old);
        }
    if (f) put_table(s, f, hf::WRITE);
    table_unlock(s);
    frames_give(s, old);
}

const hf_index_ops kIndexOps = {covers, changed, clearing, cleared, given_back};

// The entry of attribute attr of data, or -1.
int find_entry(frame* f, const file_ref* data, uint32_t attr) {
    if (!has_table(f)) return -1;
    for (size_t i = 0; i < kEntries; ++i)
        if (state_of(f, i) != FREE && names(entry_at(f, i), data) && entry_at(f, i)->attr == attr) return int(i);
    return -1;
}

// ---- the seek ----

int32_t root_of(size_t slot, uint32_t gen) {
    return int32_t(((gen & 0x7FFFFFu) << kSlotBits) | uint32_t(slot + 1));
}

// What a reader takes of an entry: its words loaded one by one, each as it stands.
struct entry_view {
    uint32_t state, gen, version, busy, root;
};
entry_view view_of(frame* f, size_t slot) {
    reg_entry* e = entry_at(f, slot);
    return entry_view{state_of(f, slot), __atomic_load_n(&e->gen, __ATOMIC_ACQUIRE),
                      __atomic_load_n(&e->version, __ATOMIC_ACQUIRE), __atomic_load_n(&e->busy, __ATOMIC_ACQUIRE),
                      __atomic_load_n(&e->root, __ATOMIC_ACQUIRE)};
}

}  // namespace

int32_t index_root(hf_store* s, const file_ref* data, uint32_t attr) {
    frame* f = s ? get_table(s, hf::READ) : nullptr;
    if (!f) return IX_NO_INDEX;
    const int slot = find_entry(f, data, attr);
    const int32_t root = slot < 0 ? IX_NO_INDEX : root_of(size_t(slot), entry_at(f, size_t(slot))->gen);
    put_table(s, f, hf::READ);
    return root;
}

// The tree is read without the table's lock and the walk counts only when the entry's version and
// busy mark stayed as they were around it (a writer changed nothing meanwhile); the last try waits
// for the lock instead.
int index_seek(hf_store* s, int32_t root, const std::string& key, size_t most, std::string* found, strings* ids) {
    if (!s || root <= 0) return IX_NO_INDEX;
    const size_t slot = (uint32_t(root) & ((1u << kSlotBits) - 1)) - 1;
    const uint32_t gen = uint32_t(root) >> kSlotBits;
    if (slot >= kEntries) return IX_NO_INDEX;
    constexpr int kTries = 4;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const bool locked = attempt == kTries - 1;
        if (locked) table_lock(s);
        frame* f = get_table(s, hf::READ);
        if (!f) {
            if (locked) table_unlock(s);
            return IX_UNUSABLE;
        }
        const entry_view e = has_table(f) ? view_of(f, slot) : entry_view{};
        int rc = 0;
        if (e.state == FREE || (e.gen & 0x7FFFFFu) != gen)
            rc = IX_NO_INDEX;
        else if (e.state != READY || e.busy)
            rc = IX_UNUSABLE;
        else
            rc = tree_seek(s, e.root, e.gen, key, most, found, ids);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        const entry_view again = view_of(f, slot);
        put_table(s, f, hf::READ);
        if (locked) table_unlock(s);
        const bool steady = again.state == e.state && again.gen == e.gen && again.version == e.version &&
                            again.busy == e.busy && again.root == e.root;
        if (rc == IX_NO_INDEX) return rc;
        if (rc == IX_UNUSABLE && steady) return rc;
        if (steady) return rc < 0 ? IX_UNUSABLE : rc;
    }
    return IX_UNUSABLE;
}

int index_add(hf_store* s, const file_ref* data, const file_ref* dict, int attr) {
    if (!s || attr < 0 || attr > kIndexMaxAttr) return IX_FAILED;
    std::vector<uint32_t> old;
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
                forget(s, f, size_t(slot), &old);
                *e = reg_entry{FREE, ++h->gens, 0, 0, uint32_t(data->base), data->mod,
                               uint32_t(dict->base), dict->mod, uint32_t(attr), 0};
                set_state(f, size_t(slot), BUILDING);
            }
        }
        put_table(s, f, hf::WRITE);
    }
    table_unlock(s);
    frames_give(s, old);
    if (rc != IX_OK || slot < 0) return rc;
    rc = build(s, size_t(slot));
    if (rc != IX_OK) index_remove(s, data, dict, attr);
    return rc;
}

void index_remove(hf_store* s, const file_ref* data, const file_ref* dict, int attr) {
    if (!s) return;
    std::vector<uint32_t> old;
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    if (f) {
        const int slot = find_entry(f, data, uint32_t(attr));
        if (slot >= 0) forget(s, f, size_t(slot), &old);
        put_table(s, f, hf::WRITE);
    }
    table_unlock(s);
    frames_give(s, old);
    // An index of the older layout was kept as an item of the dictionary.
    const std::string old_item = item_id(uint32_t(attr));
    vm_retry([&] { return hf_delete(s, dict, id_bytes(old_item), old_item.size()); });
}

void index_remove_all(hf_store* s, const file_ref* data) {
    if (!s) return;
    std::vector<uint32_t> old;
    table_lock(s);
    frame* f = get_table(s, hf::WRITE);
    if (f && has_table(f))
        for (size_t i = 0; i < kEntries; ++i)
            if (names(entry_at(f, i), data)) forget(s, f, i, &old);
    if (f) put_table(s, f, hf::WRITE);
    table_unlock(s);
    frames_give(s, old);
}

void index_session_end(hf_store* s) {
    if (!g_table_resident) return;
    put_table(s, g_table_resident, hf::READ);
    g_table_resident = nullptr;
}

}  // namespace vr

const hf_index_ops* vm_index_ops() { return &vr::kIndexOps; }
