// The select-list store of the image (lists.h) and the routines behind the select statements' gate
// codes. A list is kept as one malloc'd text of ids joined by attribute marks with a read position;
// a run-time variable receives its ids in batches after a control block (q4/selctl.h), and its
// control block names the store's list while the store still holds ids for it (`more`).
#include <cstdlib>
#include <cstring>
#include "image/lists.h"
#include "image/store/vmstore.h"
#include "image/routines/common.h"
#include "q4/selctl.h"
#include "runtime/value.h"

namespace {

// One list of the process. A free record has no < 0.
struct vlist {
    int no;
    uint8_t* text;   // ids joined by attribute marks, no final mark
    size_t len;
    size_t pos;      // offset of the next id
    int left;        // ids not taken yet
};
vlist* g_lists = nullptr;
int g_cap = 0;
int g_next = lst::NUMBERED + 1;

// A growing text of ids joined by attribute marks.
struct idbuf {
    uint8_t* p;
    size_t n, cap;
    int count;
    bool failed;
};
bool reserve(idbuf* b, size_t more) {
    if (b->failed) return false;
    if (b->n + more <= b->cap) return true;
    size_t cap = b->cap ? b->cap * 2 : 4096;
    while (cap < b->n + more) cap *= 2;
    uint8_t* p = static_cast<uint8_t*>(std::realloc(b->p, cap));
    if (!p) return !(b->failed = true);
    b->p = p;
    b->cap = cap;
    return true;
}
void add_id(idbuf* b, const uint8_t* id, size_t n) {
    if (b->n + n + 1 > b->cap && !reserve(b, n + 1)) return;
    if (b->count) b->p[b->n++] = mk::AM;
    std::memcpy(b->p + b->n, id, n);
    b->n += n;
    b->count++;
}
void buf_free(idbuf* b) {
    std::free(b->p);
    *b = idbuf{};
}

// Attribute marks in p[0, n), eight bytes at a time: a byte equal to the mark becomes zero, the
// exact zero-byte test sets its high bit, and one multiplication adds the eight bits up.
size_t count_marks(const uint8_t* p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kMarks = kOnes * mk::AM, kLow7 = kOnes * 0x7F;
    size_t c = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        const uint64_t x = w ^ kMarks;
        const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        c += size_t(((zero >> 7) * kOnes) >> 56);
    }
    for (; i < n; ++i) c += p[i] == mk::AM;
    return c;
}

vlist* find(int no) {
    for (int i = 0; i < g_cap; ++i)
        if (g_lists[i].no == no) return &g_lists[i];
    return nullptr;
}

void drop(vlist* l) {
    std::free(l->text);
    *l = vlist{-1, nullptr, 0, 0, 0};
}

vlist* free_record() {
    for (int i = 0; i < g_cap; ++i)
        if (g_lists[i].no < 0) return &g_lists[i];
    const int cap = g_cap ? g_cap * 2 : 16;
    vlist* p = static_cast<vlist*>(std::realloc(g_lists, sizeof(vlist) * size_t(cap)));
    if (!p) return nullptr;
    for (int i = g_cap; i < cap; ++i) p[i] = vlist{-1, nullptr, 0, 0, 0};
    g_lists = p;
    g_cap = cap;
    return &g_lists[g_cap / 2];
}

// Takes over the buffer's text as list no, replacing what was there; the count or LST_NOMEM.
int install(int no, idbuf* b) {
    if (b->failed) {
        buf_free(b);
        return LST_NOMEM;
    }
    if (vlist* old = find(no)) drop(old);
    if (b->count == 0) {
        // An empty list is still a list: a SELECT of an empty file leaves one with nothing to read.
        buf_free(b);
    }
    vlist* l = free_record();
    if (!l) {
        buf_free(b);
        return LST_NOMEM;
    }
    *l = vlist{no, b->p, b->n, 0, b->count};
    const int count = b->count;
    *b = idbuf{};
    return count;
}

// ---- selecting a file

struct walk_ctx {
    hf_store* s;
    const file_ref* fr;
    idbuf ids;
};
int collect(void* v, const uint8_t* id, size_t n) {
    idbuf* b = &static_cast<walk_ctx*>(v)->ids;
    add_id(b, id, n);
    return b->failed ? 1 : 0;
}

struct span {
    const uint8_t* p;
    size_t n;
};
int by_bytes(const void* a, const void* b) {
    const span* x = static_cast<const span*>(a);
    const span* y = static_cast<const span*>(b);
    const int c = std::memcmp(x->p, y->p, x->n < y->n ? x->n : y->n);
    return c ? c : (x->n < y->n ? -1 : x->n > y->n);
}

// The buffer's ids in ascending byte order (a copy replaces the buffer).
void sort_ids(idbuf* b) {
    if (b->count < 2 || b->failed) return;
    span* v = static_cast<span*>(std::malloc(sizeof(span) * size_t(b->count)));
    idbuf out{};
    if (!v || !reserve(&out, b->n)) {
        std::free(v);
        buf_free(&out);
        b->failed = true;
        return;
    }
    size_t at = 0;
    for (int k = 0; k < b->count; ++k) {
        const uint8_t* e = static_cast<const uint8_t*>(std::memchr(b->p + at, mk::AM, b->n - at));
        const size_t end = e ? size_t(e - b->p) : b->n;
        v[k] = span{b->p + at, end - at};
        at = end + 1;
    }
    std::qsort(v, size_t(b->count), sizeof(span), by_bytes);
    for (int k = 0; k < b->count; ++k) add_id(&out, v[k].p, v[k].n);
    std::free(v);
    buf_free(b);
    *b = out;
}

// ---- the account's LISTS file

int lists_file(file_ref* fr) {
    static const uint8_t kName[] = "LISTS";
    const int rc = vr::open_named(false, vr::text{kName, sizeof kName - 1}, fr);
    return rc == HF_NOTFOUND ? LST_NO_FILE : rc;
}

}  // namespace

namespace lst {

int select_file(int n, const file_ref* fr, int order) {
    if (n < 0) return LST_BAD_NUMBER;
    hf_store* s = vr::store();
    int rc = vr::check_file(fr);
    if (rc) return rc;
    walk_ctx c{s, fr, idbuf{}};
    // One whole walk; a walk that met a lock held elsewhere starts over from the first group.
    rc = vm_retry([&] {
        c.ids.n = 0;
        c.ids.count = 0;
        return hf_walk(s, fr, collect, &c);
    });
    if (rc == HF_OK && c.ids.failed) rc = LST_NOMEM;
    if (rc != HF_OK) {
        buf_free(&c.ids);
        return rc;
    }
    if (order == BY_ID) sort_ids(&c.ids);
    return install(n, &c.ids);
}

int select_ids(int n, const uint8_t* ids, size_t len) {
    if (n < 0) return LST_BAD_NUMBER;
    if (len && ids[len - 1] == mk::AM) --len;
    idbuf b{};
    if (len && reserve(&b, len)) {
        std::memcpy(b.p, ids, len);
        b.n = len;
        b.count = 1;
        for (size_t i = 0; i < len; ++i) b.count += ids[i] == mk::AM;
    }
    return install(n, &b);
}

size_t batch_bytes(int n) {
    const vlist* l = find(n);
    const size_t part = l ? l->len / BATCHES_OF_A_LONG_LIST : 0;
    return part < BATCH_BYTES ? BATCH_BYTES : part > BATCH_MAX ? BATCH_MAX : part;
}

int count(int n) {
    const vlist* l = find(n);
    return l ? l->left : LST_NO_LIST;
}

int peek(int n, size_t max_bytes, const uint8_t** p, size_t* len) {
    *p = nullptr;
    *len = 0;
    vlist* l = n >= 0 ? find(n) : nullptr;
    if (!l || l->left == 0 || l->pos > l->len) {
        if (l) drop(l);
        return LST_NO_LIST;
    }
    // Whole ids: the batch ends at the first mark at or past max_bytes, or at the end of the text.
    size_t end = l->len;
    if (max_bytes && max_bytes < l->len - l->pos) {
        const uint8_t* from = l->text + l->pos + max_bytes;
        const uint8_t* e = static_cast<const uint8_t*>(std::memchr(from, mk::AM, size_t(l->text + l->len - from)));
        if (e) end = size_t(e - l->text);
    }
    const int taken = end == l->len ? l->left : int(count_marks(l->text + l->pos, end - l->pos)) + 1;
    *p = l->text + l->pos;
    *len = end - l->pos;
    return taken;
}

void advance(int n, int taken, size_t len) {
    vlist* l = n >= 0 ? find(n) : nullptr;
    if (!l) return;
    l->left -= taken < l->left ? taken : l->left;
    l->pos += len + 1;
    if (l->left == 0) drop(l);
}

int fetch(int n, size_t max_bytes, hf_text* out) {
    *out = hf_text{nullptr, 0};
    const uint8_t* p;
    size_t len;
    const int taken = peek(n, max_bytes, &p, &len);
    if (taken < 0) return taken;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(len ? len : 1));
    if (!copy) return LST_NOMEM;
    std::memcpy(copy, p, len);
    *out = hf_text{copy, len};
    advance(n, taken, len);
    return taken;
}

int clear(int n) {
    vlist* l = find(n);
    if (!l) return LST_NO_LIST;
    drop(l);
    return 0;
}

int copy(int from, int to) {
    const vlist* l = find(from);
    if (!l || to < 0) return LST_NO_LIST;
    const size_t at = l->pos < l->len ? l->pos : l->len;
    idbuf b{};
    if (reserve(&b, l->len - at + 1)) {
        std::memcpy(b.p, l->text + at, l->len - at);
        b.n = l->len - at;
        b.count = l->left;
    }
    return install(to, &b);
}

int move(int from, int to) {
    vlist* l = find(from);
    if (!l || to < 0) return LST_NO_LIST;
    if (from == to) return l->left;
    if (vlist* old = find(to)) drop(old);
    l = find(from);   // drop may not move records, but the lookup is cheap and keeps this obvious
    l->no = to;
    return l->left;
}

int new_number() {
    for (int tries = 0; tries < 1 << 20; ++tries) {
        const int no = g_next;
        g_next = g_next >= (1 << 30) ? NUMBERED + 1 : g_next + 1;
        if (!find(no)) return no;
    }
    return 0;
}

void drop_all() {
    for (int i = 0; i < g_cap; ++i)
        if (g_lists[i].no >= 0) drop(&g_lists[i]);
    std::free(g_lists);
    g_lists = nullptr;
    g_cap = 0;
    g_next = NUMBERED + 1;
}

int save(const uint8_t* name, size_t n_name, int n) {
    const vlist* l = find(n);
    if (!l) return LST_NO_LIST;
    file_ref fr;
    int rc = lists_file(&fr);
    if (rc) return rc;
    if ((rc = hf_check_id(name, n_name))) return rc;
    const size_t at = l->pos < l->len ? l->pos : l->len;
    rc = vr::item_write(&fr, vr::text{name, n_name}, vr::text{l->text + at, l->len - at});
    return rc ? rc : l->left;
}

int get(const uint8_t* name, size_t n_name, int n) {
    if (n < 0) return LST_BAD_NUMBER;
    file_ref fr;
    int rc = lists_file(&fr);
    if (rc) return rc;
    hf_text t{nullptr, 0};
    rc = vr::read_item(&fr, vr::text{name, n_name}, &t);
    if (rc) return rc == HF_NOTFOUND ? LST_NOT_FOUND : rc;
    rc = select_ids(n, t.p, t.n);
    hf_text_free(&t);
    return rc;
}

int remove(const uint8_t* name, size_t n_name) {
    file_ref fr;
    int rc = lists_file(&fr);
    if (rc) return rc;
    rc = vr::item_delete(&fr, vr::text{name, n_name});
    return rc == HF_NOTFOUND ? LST_NOT_FOUND : rc;
}

}  // namespace lst

// ---- the routines of the select statements

namespace vr {

namespace {

constexpr int SELECT_BAD_FILE = -8;   // the run time makes it fatal run-time error 12
constexpr int NOTHING_DELIVERED = -1;
constexpr int HOLDS_BLOCK = 16;       // PASSLIST's operand: the string opens with a control block

// The control block of a list string; an all-zero one when it has none.
selctl_t block_of(const sdata_t* s) {
    selctl_t c{};
    if (s && s->l >= sel::START) std::memcpy(&c, s->s, sizeof c);
    return c;
}

// Stores the control block and ids into the caller's variable (its block reused when it has room).
int deliver(sdata_t** v, const selctl_t& c, const uint8_t* ids, size_t n) {
    const size_t total = sizeof(selctl_t) + n;
    sdata_t* t = *v;
    if (!t || (t->f & sd::STATIC) || size_t(t->b) < total) {
        if (t && !(t->f & sd::STATIC)) str_free(v);
        t = *v = str_alloc(int(total), sd::VAR);
    }
    std::memcpy(t->s, &c, sizeof c);
    if (n) std::memcpy(t->s + sizeof c, ids, n);
    t->l = int32_t(total);
    t->r = 0;
    t->s[total] = 0;
    return 0;
}

// The next batch of list no into the variable, keeping the caller's flags and kind; the number of
// ids delivered, or NOTHING_DELIVERED (the variable is not touched then). The ids go from the store
// into the variable in one copy.
int deliver_batch(sdata_t** v, int no, const selctl_t& old) {
    const uint8_t* p;
    size_t n;
    const int k = lst::peek(no, lst::batch_bytes(no), &p, &n);
    if (k < 0) return NOTHING_DELIVERED;
    const bool more = lst::count(no) > k;
    const selctl_t c{sel::START, old.flags, more ? no : 0, old.kind, more ? 1 : 0};
    deliver(v, c, p, n);
    lst::advance(no, k, n);
    return k;
}

// The default list under a new number of its own, for a variable to read; 0 when there is none.
int take_default() {
    if (lst::count(lst::DEFAULT) < 0) return 0;
    const int no = lst::new_number();
    return no && lst::move(lst::DEFAULT, no) >= 0 ? no : 0;
}

bool zero_ref(const file_ref* fr) { return !fr || (fr->ff == 0 && fr->mod == 0 && fr->base == 0); }

}  // namespace

int r_select(gate::select_view sv, int, int) {
    const file_ref* fr = sv.file();
    sdata_t** v = sv.list();
    if (!v) return SELECT_BAD_FILE;
    int no;
    if (zero_ref(fr)) {
        no = take_default();
    } else {
        if (check_file(fr)) return SELECT_BAD_FILE;
        no = lst::new_number();
        const int rc = no ? lst::select_file(no, fr, lst::AS_STORED) : LST_NOMEM;
        if (rc < 0) return rc;
    }
    const int total = no ? lst::count(no) : 0;
    // A selection with nothing in it still leaves a list: a control block that asks for nothing more.
    if (!no || deliver_batch(v, no, selctl_t{}) < 0) deliver(v, selctl_t{sel::START, 0, 0, 0, 0}, nullptr, 0);
    return total;
}

int r_select_fetch(gate::select_fetch_view sv, int, int) {
    sdata_t** v = sv.list();
    if (!v) return NOTHING_DELIVERED;
    const selctl_t old = block_of(*v);
    const int no = old.listno > 0 ? old.listno : take_default();
    return no ? deliver_batch(v, no, old) : NOTHING_DELIVERED;
}

int r_select_rest(gate::select_rest_view sv, int, int) {
    sdata_t** v = sv.block();
    if (!v) return NOTHING_DELIVERED;
    const selctl_t old = block_of(*v);
    hf_text t{nullptr, 0};
    if (old.listno > 0) lst::fetch(old.listno, 0, &t);
    deliver(v, selctl_t{sel::START, old.flags, 0, old.kind, 0}, t.p, t.n);
    hf_text_free(&t);
    return 0;
}

// Only the list a variable's block names is ended; a variable that names none clears nothing, so
// clearing one list never takes the default list with it.
int r_select_discard(gate::select_discard_view sv, int, int) {
    sdata_t** v = sv.list();
    const selctl_t c = block_of(v ? *v : nullptr);
    if (c.listno > 0) lst::clear(c.listno);
    return 0;
}

// CLEARSELECT and the discard of a variable's list share their operand list: the block goes on as it is.
int r_clearselect(gate::clearselect_view v, int count, int op) {
    if (!v.list()) {
        lst::clear(lst::DEFAULT);
        return 0;
    }
    return r_select_discard(v, count, op);
}

int r_passlist(gate::passlist_view v, int, int) {
    const sdata_t* s = v.list();
    if (!s) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s->s);
    size_t from = 0;
    selctl_t c{};
    if ((v.flags() & HOLDS_BLOCK) && s->l >= sel::START) {
        c = block_of(s);
        from = c.pos >= sel::START && c.pos <= s->l ? size_t(c.pos) : size_t(s->l);
    }
    const size_t n = size_t(s->l) > from ? size_t(s->l) - from : 0;
    // The ids the variable holds, then those the store still keeps for it (which stay its own).
    if (c.listno <= 0 || c.more == 0 || c.more == sel::NO_MORE || lst::count(c.listno) <= 0)
        return lst::select_ids(lst::DEFAULT, p + from, n) < 0 ? -1 : 0;
    const int tmp = lst::new_number();
    if (!tmp || lst::copy(c.listno, tmp) < 0) return -1;
    hf_text rest;
    lst::fetch(tmp, 0, &rest);
    idbuf b{};
    if (n && reserve(&b, n)) {
        std::memcpy(b.p, p + from, n);
        b.n = n;
        if (b.p[b.n - 1] == mk::AM) --b.n;
    }
    if (reserve(&b, rest.n + 1)) {
        if (b.n) b.p[b.n++] = mk::AM;
        std::memcpy(b.p + b.n, rest.p, rest.n);
        b.n += rest.n;
    }
    hf_text_free(&rest);
    const int rc = b.failed ? LST_NOMEM : lst::select_ids(lst::DEFAULT, b.p, b.n);
    buf_free(&b);
    return rc < 0 ? -1 : 0;
}

}  // namespace vr
