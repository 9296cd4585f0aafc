// Hashed files: reading and rewriting groups and indirect chains over a frame store (see hfile.h).
// A change is computed whole in memory first (the group's new data, the frames it needs); only when
// every frame it needs has been taken from the overflow space are frames written, so a refused or
// failed update leaves the file as it was.
#include "image/hfile.h"
#include <cstdlib>
#include <cstring>
#include "q4/group_item.h"
#include "q4/hwswap.h"
#include "q4/ovf_space.h"

using q4::get_hw;
using q4::put_hw;

const char* hf_strerror(int rc) {
    switch (rc) {
    case HF_OK: return "ok";
    case HF_NOTFOUND: return "item not found";
    case HF_LOCKED: return "group locked by another process";
    case HF_REFUSED: return "file does not permit updates";
    case HF_FULL: return "no free overflow frame";
    case HF_DAMAGED: return "damaged frame";
    case HF_BADID: return "invalid item id";
    case HF_BADITEM: return "invalid item";
    case HF_IO: return "frame not readable";
    case HF_NOMEM: return "out of memory";
    case HF_BADFILE: return "invalid file reference";
    }
    return "unknown error";
}

void hf_text_free(hf_text* t) {
    std::free(t->p);
    t->p = nullptr;
    t->n = 0;
}

namespace {

constexpr int kData = q4::kFrameData;
constexpr uint8_t kChainTag = 'I';  // first byte of an indirect item's chain
constexpr int kFidDigits = 8;       // the chain FID in a slot: always 8 hex digits

// ---- growable byte buffer and FID list (plain malloc: callers may sit below a non-local exit) ----

struct bytes {
    uint8_t* p;
    size_t n, cap;
};

bool reserve(bytes* b, size_t more) {
    if (b->n + more <= b->cap) return true;
    size_t cap = b->cap ? b->cap * 2 : 8192;
    while (cap < b->n + more) cap *= 2;
    uint8_t* p = static_cast<uint8_t*>(std::realloc(b->p, cap));
    if (!p) return false;
    b->p = p;
    b->cap = cap;
    return true;
}

bool append(bytes* b, const void* src, size_t n) {
    if (!reserve(b, n)) return false;
    if (n) std::memcpy(b->p + b->n, src, n);
    b->n += n;
    return true;
}

bool append_fill(bytes* b, uint8_t c, size_t n) {
    if (!reserve(b, n)) return false;
    std::memset(b->p + b->n, c, n);
    b->n += n;
    return true;
}

struct fids {
    uint32_t* v;
    uint32_t n, cap;
};

// Appends x to the malloc'd array v of n entries and capacity cap.
template <class T>
bool grow_push(T*& v, uint32_t& n, uint32_t& cap, const T& x) {
    if (n == cap) {
        uint32_t c = cap ? cap * 2 : 16;
        T* nv = static_cast<T*>(std::realloc(v, c * sizeof(T)));
        if (!nv) return false;
        v = nv;
        cap = c;
    }
    v[n++] = x;
    return true;
}

bool push(fids* f, uint32_t fid) { return grow_push(f->v, f->n, f->cap, fid); }

void release(bytes* b) { std::free(b->p); *b = bytes{}; }
void release(fids* f) { std::free(f->v); *f = fids{}; }

bool fid_ok(const hf_store* s, uint32_t fid) { return fid >= s->lo_fid && fid <= s->hi_fid; }
uint32_t frames_for(size_t n) { return n ? uint32_t((n + kData - 1) / kData) : 1; }

int damaged(hf_store* s, uint32_t fid) {
    s->bad_fid = fid;
    return HF_DAMAGED;
}

// ---- chains of frames ----

// Follows the chain from first, collecting its FIDs and (when data is given) its data areas, until the
// data holds at least `want` bytes (0: the whole chain). A link outside the store or a chain longer
// than the store holds is damage.
int load_chain(hf_store* s, uint32_t first, fids* out, bytes* data, size_t want) {
    uint32_t limit = s->hi_fid - s->lo_fid + 1;
    for (uint32_t fid = first, prev = 0; fid;) {
        if (!fid_ok(s, fid) || out->n >= limit) return damaged(s, prev ? prev : fid);
        frame* f = s->ops->get(s, fid, hf::READ);
        if (!f) {
            s->bad_fid = fid;
            return HF_IO;
        }
        bool ok = push(out, fid) && (!data || append(data, f->data, kData));
        uint32_t next = get_hw(&f->t.fwd);
        s->ops->put(s, fid, f, hf::READ);
        if (!ok) return HF_NOMEM;
        if (data && want && data->n >= want) break;
        prev = fid;
        fid = next;
    }
    return HF_OK;
}

// Frame i of a chain as it was loaded (the group's old frames and data), so that frames an update
// leaves as they were are not written again.
struct loaded {
    const fids* f;
    const bytes* d;
};

bool unchanged(const loaded* old, const fids* chain, uint32_t i, const uint8_t* data, size_t k) {
    if (!old || i >= old->f->n || old->f->v[i] != chain->v[i]) return false;
    uint32_t old_next = i + 1 < old->f->n ? old->f->v[i + 1] : 0, next = i + 1 < chain->n ? chain->v[i + 1] : 0;
    if (old_next != next || old->d->n < (size_t(i) + 1) * kData) return false;
    const uint8_t* was = old->d->p + size_t(i) * kData;
    if (k && std::memcmp(was, data, k) != 0) return false;
    for (size_t j = k; j < size_t(kData); j++)
        if (was[j]) return false;
    return true;
}

// Writes data over the frames of the chain, linking them in order. Only the data and the links are
// written: the primary frame's trailer keeps its lock fields. With `old`, a frame whose data and
// forward link stay the same is left alone (the back links this layer writes always follow the
// forward ones).
int write_chain(hf_store* s, const fids* chain, const uint8_t* data, size_t n, const loaded* old = nullptr) {
    for (uint32_t i = 0; i < chain->n; i++) {
        size_t at = size_t(i) * kData, k = at < n ? n - at : 0;
        if (k > size_t(kData)) k = kData;
        if (unchanged(old, chain, i, data + at, k)) continue;
        frame* f = s->ops->get(s, chain->v[i], hf::WRITE);
        if (!f) {
            s->bad_fid = chain->v[i];
            return HF_IO;
        }
        if (k) std::memcpy(f->data, data + at, k);
        std::memset(f->data + k, 0, kData - k);
        put_hw(&f->t.fwd, i + 1 < chain->n ? chain->v[i + 1] : 0);
        put_hw(&f->t.back, i ? chain->v[i - 1] : 0);
        s->ops->put(s, chain->v[i], f, hf::WRITE);
    }
    return HF_OK;
}

// ---- overflow space ----

struct space_view {
    uint32_t first, end, next_unused, head, count;
};

int read_space(hf_store* s, space_view* v) {
    frame* f = s->ops->get(s, s->space_fid, hf::READ);
    if (!f) {
        s->bad_fid = s->space_fid;
        return HF_IO;
    }
    const ovf_space* r = reinterpret_cast<const ovf_space*>(f->data);
    bool magic = std::memcmp(r->magic, q4::kOvfSpaceMagic, 4) == 0;
    *v = {get_hw(&r->first), get_hw(&r->end), get_hw(&r->next_unused), get_hw(&r->free_head),
          get_hw(&r->free_count)};
    s->ops->put(s, s->space_fid, f, hf::READ);
    bool sane = magic && v->first <= v->next_unused && v->next_unused <= v->end && v->first >= s->lo_fid &&
                v->end <= s->hi_fid + 1 && v->count <= v->end - v->first &&
                (v->head == 0 ? v->count == 0 : v->head >= v->first && v->head < v->end);
    return sane ? HF_OK : damaged(s, s->space_fid);
}

int write_space(hf_store* s, const space_view* v) {
    frame* f = s->ops->get(s, s->space_fid, hf::WRITE);
    if (!f) {
        s->bad_fid = s->space_fid;
        return HF_IO;
    }
    ovf_space* r = reinterpret_cast<ovf_space*>(f->data);
    std::memcpy(r->magic, q4::kOvfSpaceMagic, 4);
    put_hw(&r->first, v->first);
    put_hw(&r->end, v->end);
    put_hw(&r->next_unused, v->next_unused);
    put_hw(&r->free_head, v->head);
    put_hw(&r->free_count, v->count);
    s->ops->put(s, s->space_fid, f, hf::WRITE);
    return HF_OK;
}

int lock(hf_store* s, uint32_t fid, int kind) {
    return !s->ops->lock || s->ops->lock(s, fid, kind) == 0 ? HF_OK : HF_LOCKED;
}
void unlock(hf_store* s, uint32_t fid, int kind) {
    if (s->ops->unlock) s->ops->unlock(s, fid, kind);
}

int clear_frame(hf_store* s, uint32_t fid) {
    frame* f = s->ops->get(s, fid, hf::CLEAR);
    if (!f) {
        s->bad_fid = fid;
        return HF_IO;
    }
    std::memset(f, 0, sizeof *f);
    s->ops->put(s, fid, f, hf::CLEAR);
    return HF_OK;
}

// Takes n frames (cleared) into out, from the free chain first: either all of them or none. Each
// frame taken from the chain must carry the free mark, so a damaged chain never hands out a live frame.
int space_alloc(hf_store* s, uint32_t n, fids* out) {
    if (!n) return HF_OK;
    space_view v;
    int rc = read_space(s, &v);
    if (rc) return rc;
    if (uint64_t(v.count) + (v.end - v.next_unused) < n) return HF_FULL;
    uint32_t from_chain = n < v.count ? n : v.count, head = v.head, start = out->n;
    for (uint32_t i = 0; i < from_chain; i++) {
        frame* f = s->ops->get(s, head, hf::READ);
        if (!f) {
            s->bad_fid = head;
            return HF_IO;
        }
        const ovf_free* m = reinterpret_cast<const ovf_free*>(f->data);
        bool marked = std::memcmp(m->magic, q4::kOvfFreeMagic, 4) == 0 && get_hw(&m->space_fid) == s->space_fid;
        uint32_t next = get_hw(&f->t.fwd);
        s->ops->put(s, head, f, hf::READ);
        bool link_ok = i + 1 == v.count ? next == 0 : next >= v.first && next < v.end;
        if (!marked || !link_ok || !push(out, head)) {
            out->n = start;
            return marked && link_ok ? HF_NOMEM : damaged(s, head);
        }
        head = next;
    }
    for (uint32_t i = from_chain; i < n; i++)
        if (!push(out, v.next_unused + (i - from_chain))) {
            out->n = start;
            return HF_NOMEM;
        }
    v.head = head;
    v.count -= from_chain;
    v.next_unused += n - from_chain;
    if ((rc = write_space(s, &v))) return rc;
    for (uint32_t i = start; i < out->n; i++)
        if ((rc = clear_frame(s, out->v[i]))) return rc;
    return HF_OK;
}

// Gives frames back to the free chain. Frames outside the space are left alone (a damaged link may
// name anything; giving away a frame the space does not own could hand it out twice).
int space_free(hf_store* s, const uint32_t* v_fid, uint32_t n) {
    if (!n) return HF_OK;
    space_view v;
    int rc = read_space(s, &v);
    if (rc) return rc;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t fid = v_fid[i];
        if (fid < v.first || fid >= v.next_unused) continue;
        frame* f = s->ops->get(s, fid, hf::WRITE);
        if (!f) {
            s->bad_fid = fid;
            rc = HF_IO;
            break;
        }
        std::memset(f, 0, sizeof *f);
        ovf_free* m = reinterpret_cast<ovf_free*>(f->data);
        std::memcpy(m->magic, q4::kOvfFreeMagic, 4);
        put_hw(&m->space_fid, s->space_fid);
        put_hw(&f->t.fwd, v.head);
        s->ops->put(s, fid, f, hf::WRITE);
        v.head = fid;
        v.count++;
    }
    int wrc = write_space(s, &v);
    return rc ? rc : wrc;
}

// ---- group content ----

struct slot {
    size_t at;            // first byte of the slot in the group's data
    uint32_t len;         // header length field
    uint8_t flags;
    size_t id_at, id_n;   // the stored id
    size_t pay_at, pay_n; // direct: text and its attribute mark; IND: the hex FID
};

struct group {
    bytes data;           // the concatenated data areas of the chain
    fids chain;
    slot* v;
    uint32_t n, cap;
};

void release(group* g) {
    release(&g->data);
    release(&g->chain);
    std::free(g->v);
    g->v = nullptr;
    g->n = g->cap = 0;
}

// Reads the slot at `at`; returns its count, or 0 when the slot does not hold the layout.
uint32_t parse_slot(const bytes* d, size_t at, slot* o) {
    if (at + sizeof(group_item) > d->n) return 0;
    const group_item* h = reinterpret_cast<const group_item*>(d->p + at);
    uint32_t count = q4::gi_count(h);
    if (count < sizeof(group_item) + 1 || at + count >= d->n || d->p[at + count] != mk::SM) return 0;
    size_t end = at + count, i = at + sizeof(group_item);
    while (i < end && !q4::id_end(d->p[i])) i++;
    if (i >= end) return 0;
    *o = slot{at, q4::gi_len(h), h->flags, at + sizeof(group_item), i - at - sizeof(group_item), i + 1, 0};
    if (h->flags & gi_flag::IND) {
        size_t j = o->pay_at;
        while (j < end && !q4::id_end(d->p[j])) j++;
        if (j >= end || (h->flags & (gi_flag::MONITOR1 | gi_flag::MONITOR2)) || o->len == 0) return 0;
        o->pay_n = j - o->pay_at;
    } else if (o->len == 0) {
        o->pay_n = end - o->pay_at;
    } else {
        if (o->len > end - o->pay_at) return 0;
        o->pay_n = o->len;
    }
    return count;
}

// Loads the group whose primary frame is fid and lists its live slots.
int load_group(hf_store* s, uint32_t fid, group* g) {
    int rc = load_chain(s, fid, &g->chain, &g->data, 0);
    if (rc) return rc;
    for (size_t at = 0;;) {
        if (at >= g->data.n) return damaged(s, g->chain.v[g->chain.n - 1]);
        if (g->data.p[at] == mk::SM) return HF_OK;
        slot sl;
        uint32_t count = parse_slot(&g->data, at, &sl);
        if (!count) return damaged(s, g->chain.v[at / kData]);
        if (!(sl.flags & gi_flag::DEAD) && !grow_push(g->v, g->n, g->cap, sl)) return HF_NOMEM;
        at += count + 1;
    }
}

bool same_id(const uint8_t* a, const uint8_t* b, size_t n, bool cs) {
    if (cs) return std::memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; i++)
        if (q4::fold_upper(a[i]) != q4::fold_upper(b[i])) return false;
    return true;
}

int find(const group* g, const uint8_t* id, size_t n, bool cs) {
    for (uint32_t i = 0; i < g->n; i++)
        if (g->v[i].id_n == n && same_id(g->data.p + g->v[i].id_at, id, n, cs)) return int(i);
    return -1;
}

// The first FID of an indirect item's chain, from its slot; 0 when the digits are not a FID.
uint32_t ind_fid(const group* g, const slot* sl) {
    const uint8_t* p = g->data.p + sl->pay_at;
    uint32_t v = 0;
    for (size_t i = 0; i < sl->pay_n; i++) {
        uint8_t c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
              : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0 || v > 0x0FFFFFFF) return 0;
        v = v * 16 + uint32_t(d);
    }
    return v <= 0x7FFFFFFF ? v : 0;
}

// One slot of a new group: header, id, mark, payload, final segment mark. Before a slot whose header
// would cross the end of a frame's data, the slot before it is padded to the frame's end.
bool put_slot(bytes* b, size_t* last_at, uint8_t flags, uint32_t len, const uint8_t* id, size_t idn,
              const uint8_t* pay, size_t payn) {
    size_t room = kData - b->n % kData;
    if (room < sizeof(group_item) && *last_at != SIZE_MAX) {
        group_item* last = reinterpret_cast<group_item*>(b->p + *last_at);
        q4::gi_set_count(last, q4::gi_count(last) + uint32_t(room));
        if (!append_fill(b, mk::SM, room)) return false;
    }
    group_item h{};
    q4::gi_set_len(&h, len);
    q4::gi_set_count(&h, uint32_t(sizeof h + idn + 1 + payn));
    h.flags = flags;
    *last_at = b->n;
    uint8_t am = mk::AM, sm = mk::SM;
    return append(b, &h, sizeof h) && append(b, id, idn) && append(b, &am, 1) && append(b, pay, payn) &&
           append(b, &sm, 1);
}

// The group's new data: its live slots except `skip`, then (when id is given) the new slot.
bool build_group(const group* g, int skip, const uint8_t* id, size_t idn, uint8_t flags, uint32_t len,
                 const uint8_t* pay, size_t payn, bytes* out) {
    size_t last = SIZE_MAX;
    for (uint32_t i = 0; i < g->n; i++) {
        const slot* sl = &g->v[i];
        if (int(i) == skip) continue;
        size_t payn = sl->pay_n + ((sl->flags & gi_flag::IND) ? 1 : 0);  // the FID's mark
        if (!put_slot(out, &last, sl->flags, sl->len, g->data.p + sl->id_at, sl->id_n, g->data.p + sl->pay_at,
                      payn))
            return false;
    }
    if (id && !put_slot(out, &last, flags, len, id, idn, pay, payn)) return false;
    uint8_t sm = mk::SM;
    return append(out, &sm, 1);
}

bool cs_file(const file_ref* fr) { return (fr->mod & fr_mod::CASE_SENSITIVE) != 0; }

int check_file(const hf_store* s, const file_ref* fr) {
    uint32_t m = fr->mod & fr_mod::MODULO;
    if (m == 0 || fr->base < 0 || !fid_ok(s, uint32_t(fr->base)) || !fid_ok(s, uint32_t(fr->base) + m - 1))
        return HF_BADFILE;
    return HF_OK;
}

// The chain of an indirect item: its FIDs, and (when data is given) its data up to the end the slot
// records. A chain that cannot be followed is reported as damaged.
int load_ind(hf_store* s, const group* g, const slot* sl, fids* chain, bytes* data) {
    uint32_t first = ind_fid(g, sl);
    if (!first || !fid_ok(s, first)) return damaged(s, g->chain.v[sl->at / kData]);
    return load_chain(s, first, chain, data, data ? size_t(sl->len) + 1 : 0);
}

int read_ind(hf_store* s, const group* g, const slot* sl, hf_text* out) {
    fids chain{};
    bytes d{};
    int rc = load_ind(s, g, sl, &chain, &d);
    if (rc == HF_OK) {
        size_t i = 1;
        while (i < sl->len && !q4::id_end(d.p[i])) i++;
        if (sl->len >= d.n || i >= sl->len || d.p[sl->len] != mk::SM) {
            rc = damaged(s, chain.v[0]);
        } else {
            size_t bs = i + 1, n = sl->len - bs;
            if (n && d.p[bs + n - 1] == mk::AM) n--;
            out->n = n;
            out->p = n ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
            if (n && !out->p) rc = HF_NOMEM;
            else if (n) std::memcpy(out->p, d.p + bs, n);
        }
    }
    release(&chain);
    release(&d);
    return rc;
}

int read_direct(const group* g, const slot* sl, hf_text* out) {
    const uint8_t* p = g->data.p + sl->pay_at;
    size_t n = sl->pay_n;
    if (n && p[n - 1] == mk::AM) n--;
    while (n && p[n - 1] == mk::SM) n--;
    out->n = n;
    out->p = n ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
    if (n && !out->p) return HF_NOMEM;
    if (n) std::memcpy(out->p, p, n);
    return HF_OK;
}

// The frames a rewrite hands back: overflow frames of the old group past what the new data needs,
// and the frames of replaced or deleted indirect chains.
struct plan {
    bytes gdata;     // the group's new data
    fids gframes;    // frames for it: the old chain's first frames, then new ones
    bytes idata;     // new indirect chain data, if any
    fids iframes;
    fids to_free;
};

void release(plan* p) {
    release(&p->gdata);
    release(&p->gframes);
    release(&p->idata);
    release(&p->iframes);
    release(&p->to_free);
}

// Reuses the frames of `old` (from index `from`) for a chain of `need` frames; the frames still
// missing are counted in *missing, the frames left over go to to_free.
bool reuse(const fids* old, uint32_t from, uint32_t need, fids* use, fids* to_free, uint32_t* missing) {
    for (uint32_t i = from; i < old->n; i++)
        if (!push(use->n < need ? use : to_free, old->v[i])) return false;
    *missing = use->n < need ? need - use->n : 0;
    return true;
}

// Takes the missing frames (all or none) and appends them to the chains in order.
int complete(hf_store* s, plan* p, uint32_t gmiss, uint32_t imiss) {
    fids got{};
    int rc = space_alloc(s, gmiss + imiss, &got);
    for (uint32_t i = 0; rc == HF_OK && i < got.n; i++)
        if (!push(i < imiss ? &p->iframes : &p->gframes, got.v[i])) rc = HF_NOMEM;
    release(&got);
    return rc;
}

int commit(hf_store* s, plan* p, const group* g) {
    int rc = HF_OK;
    loaded old{&g->chain, &g->data};
    if (p->iframes.n) rc = write_chain(s, &p->iframes, p->idata.p, p->idata.n);
    if (rc == HF_OK) rc = write_chain(s, &p->gframes, p->gdata.p, p->gdata.n, &old);
    if (rc == HF_OK) rc = space_free(s, p->to_free.v, p->to_free.n);
    return rc;
}

void hex_fid(uint32_t fid, uint8_t* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = kFidDigits - 1; i >= 0; i--, fid >>= 4) out[i] = uint8_t(digits[fid & 15]);
}

// The update of one group: drops the slot `old` (-1 none) and, when id is given, adds the new item.
int rewrite(hf_store* s, group* g, int old, const uint8_t* id, size_t idn, const uint8_t* text, size_t len) {
    plan p{};
    int rc = HF_OK;
    uint32_t imiss = 0, gmiss = 0;
    fids old_ind{};
    if (old >= 0 && (g->v[old].flags & gi_flag::IND) && load_ind(s, g, &g->v[old], &old_ind, nullptr) != HF_OK)
        old_ind.n = 0;  // an unreadable chain is dropped with its slot; its frames are not reclaimed
    bool ind = id && len + 1 > hf::kDirectMax;
    uint8_t flags = 0, pay[kFidDigits + 1];  // an indirect slot's payload: the FID, a mark
    const uint8_t* payload = text;
    size_t payn = len + 1;
    uint32_t rec = uint32_t(len + 1);
    uint8_t am = mk::AM, sm = mk::SM, tag = kChainTag;
    if (ind) {
        if (!(append(&p.idata, &tag, 1) && append(&p.idata, id, idn) && append(&p.idata, &am, 1) &&
              append(&p.idata, text, len) && append(&p.idata, &am, 1) && append(&p.idata, &sm, 1)))
            rc = HF_NOMEM;
        rec = uint32_t(p.idata.n - 1);
        flags = gi_flag::IND;
        payn = kFidDigits + 1;
        payload = pay;
        if (rc == HF_OK && !reuse(&old_ind, 0, frames_for(p.idata.n), &p.iframes, &p.to_free, &imiss))
            rc = HF_NOMEM;
    } else if (rc == HF_OK && !reuse(&old_ind, 0, 0, &p.iframes, &p.to_free, &imiss)) {
        rc = HF_NOMEM;
    }
    // The direct text is put with its attribute mark: build it in the payload area of the plan.
    bytes direct{};
    if (rc == HF_OK && id && !ind && !(append(&direct, text, len) && append(&direct, &am, 1))) rc = HF_NOMEM;
    if (!ind) payload = direct.p;
    // The slot's size does not depend on the chain's FID (always kFidDigits), so the group can be
    // measured before the frames are taken.
    if (ind) {
        std::memset(pay, '0', kFidDigits);
        pay[kFidDigits] = mk::AM;
    }
    if (rc == HF_OK && !build_group(g, old, id, idn, flags, rec, payload, payn, &p.gdata)) rc = HF_NOMEM;
    if (rc == HF_OK && !(push(&p.gframes, g->chain.v[0]) &&
                         reuse(&g->chain, 1, frames_for(p.gdata.n), &p.gframes, &p.to_free, &gmiss)))
        rc = HF_NOMEM;
    // The space latch only when frames are taken or given back: most updates fit their group's frames.
    const bool space = gmiss + imiss > 0 || p.to_free.n > 0;
    if (rc == HF_OK && space) rc = lock(s, s->space_fid, hf::SPACE);
    if (rc == HF_OK) {
        rc = complete(s, &p, gmiss, imiss);
        if (rc == HF_OK && ind) {
            // Now the chain's first FID is known: put it into the new slot (the last one built).
            hex_fid(p.iframes.v[0], pay);
            size_t at = p.gdata.n - 1 - 1 - 1 - kFidDigits;  // before the mark, the slot's and the group's end
            std::memcpy(p.gdata.p + at, pay, kFidDigits);
        }
        if (rc == HF_OK) rc = commit(s, &p, g);
        if (space) unlock(s, s->space_fid, hf::SPACE);
    }
    release(&direct);
    release(&old_ind);
    release(&p);
    return rc;
}

}  // namespace

// ---- the interface ----

int hf_check_id(const uint8_t* id, size_t n) {
    if (n == 0 || n > size_t(hf::kIdMax)) return HF_BADID;
    for (size_t i = 0; i < n; i++)
        if (q4::id_end(id[i])) return HF_BADID;
    return HF_OK;
}

uint32_t hf_group_of(const file_ref* fr, const uint8_t* id, size_t n) {
    return q4::group_fid(q4::item_hash(id, int(n < size_t(hf::kIdMax) ? n : hf::kIdMax), cs_file(fr)),
                         fr->mod & fr_mod::MODULO, fr->base);
}

int hf_space_init(hf_store* s, uint32_t first, uint32_t end) {
    if (first > end || first < s->lo_fid || end > s->hi_fid + 1 || (s->space_fid >= first && s->space_fid < end))
        return HF_BADFILE;
    space_view v{first, end, first, 0, 0};
    return write_space(s, &v);
}

int hf_space_free(hf_store* s, uint32_t* out) {
    space_view v;
    int rc = read_space(s, &v);
    if (rc == HF_OK) *out = v.count + (v.end - v.next_unused);
    return rc;
}

int hf_space_take_run(hf_store* s, uint32_t n, uint32_t* first) {
    int rc = lock(s, s->space_fid, hf::SPACE);
    if (rc) return rc;
    space_view v;
    rc = read_space(s, &v);
    if (rc == HF_OK && (n == 0 || v.end - v.next_unused < n)) rc = HF_FULL;
    if (rc == HF_OK) {
        *first = v.next_unused;
        v.next_unused += n;
        rc = write_space(s, &v);
    }
    for (uint32_t i = 0; rc == HF_OK && i < n; i++) rc = clear_frame(s, *first + i);
    unlock(s, s->space_fid, hf::SPACE);
    return rc;
}

int hf_create(hf_store* s, uint32_t modulo, uint32_t mod_flags, file_ref* fr) {
    if (modulo == 0 || modulo > fr_mod::MODULO) return HF_BADFILE;
    uint32_t first;
    int rc = hf_space_take_run(s, modulo, &first);
    for (uint32_t i = 0; rc == HF_OK && i < modulo; i++) {
        frame* f = s->ops->get(s, first + i, hf::WRITE);
        if (!f) {
            s->bad_fid = first + i;
            return HF_IO;
        }
        f->data[0] = mk::SM;  // an empty group
        s->ops->put(s, first + i, f, hf::WRITE);
    }
    if (rc == HF_OK) *fr = file_ref{0, modulo | (mod_flags & ~fr_mod::MODULO), int32_t(first)};
    return rc;
}

namespace {

bool prime(uint32_t n) {
    if (n < 2) return false;
    for (uint32_t d = 2; uint64_t(d) * d <= n; d++)
        if (n % d == 0) return false;
    return true;
}

}  // namespace

uint32_t hf_modulo_for(uint64_t items, uint64_t bytes) {
    // A slot: header, id and text, the id's and the text's marks, the final segment mark; a text
    // too long for a direct item leaves only its chain's FID in the group.
    const uint64_t slot = sizeof(group_item) + 3 + (bytes > hf::kDirectMax ? 16 + kFidDigits : bytes);
    const uint64_t fill = uint64_t(kData) * 2 / 3;
    uint64_t want = items > fr_mod::MODULO ? fr_mod::MODULO : (items * slot + fill - 1) / fill;
    if (want > fr_mod::MODULO) want = fr_mod::MODULO;
    uint32_t m = want ? uint32_t(want) : 1;
    while (m > 1 && m < fr_mod::MODULO && !prime(m)) m++;
    return m;
}

int hf_read(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, hf_text* out) {
    *out = hf_text{};
    int rc = check_file(s, fr);
    if (rc) return rc;
    if (hf_check_id(id, n) != HF_OK) return HF_NOTFOUND;  // no item can have that id
    uint32_t gfid = hf_group_of(fr, id, n);
    if ((rc = lock(s, gfid, hf::GROUP_READ))) return rc;
    group g{};
    rc = load_group(s, gfid, &g);
    int i = rc == HF_OK ? find(&g, id, n, cs_file(fr)) : -1;
    if (rc == HF_OK && i < 0) rc = HF_NOTFOUND;
    if (rc == HF_OK)
        rc = (g.v[i].flags & gi_flag::IND) ? read_ind(s, &g, &g.v[i], out) : read_direct(&g, &g.v[i], out);
    release(&g);
    unlock(s, gfid, hf::GROUP_READ);
    return rc;
}

namespace {

int check_update(const hf_store* s, const file_ref* fr, const uint8_t* id, size_t n) {
    int rc = check_file(s, fr);
    if (rc == HF_OK && !(fr->mod & fr_mod::UPDATES)) rc = HF_REFUSED;
    if (rc == HF_OK) rc = hf_check_id(id, n);
    return rc;
}

}  // namespace

int hf_write(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const uint8_t* text, size_t len) {
    int rc = check_update(s, fr, id, n);
    if (rc) return rc;
    if (len > hf::kItemMax || (len && std::memchr(text, mk::SM, len))) return HF_BADITEM;
    uint32_t gfid = hf_group_of(fr, id, n);
    if ((rc = lock(s, gfid, hf::GROUP_UPDATE))) return rc;
    group g{};
    rc = load_group(s, gfid, &g);
    if (rc == HF_OK) rc = rewrite(s, &g, find(&g, id, n, cs_file(fr)), id, n, text, len);
    release(&g);
    unlock(s, gfid, hf::GROUP_UPDATE);
    return rc;
}

int hf_delete(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n) {
    int rc = check_update(s, fr, id, n);
    if (rc == HF_BADID) return HF_NOTFOUND;  // no item can have that id
    if (rc) return rc;
    uint32_t gfid = hf_group_of(fr, id, n);
    if ((rc = lock(s, gfid, hf::GROUP_UPDATE))) return rc;
    group g{};
    rc = load_group(s, gfid, &g);
    int i = rc == HF_OK ? find(&g, id, n, cs_file(fr)) : -1;
    if (rc == HF_OK && i < 0) rc = HF_NOTFOUND;
    if (rc == HF_OK) rc = rewrite(s, &g, i, nullptr, 0, nullptr, 0);
    release(&g);
    unlock(s, gfid, hf::GROUP_UPDATE);
    return rc;
}

namespace {

// Empties one group. A damaged group is emptied too (clearing wants it empty), but none of its frames
// go back to the space: a damaged link may name a frame that another group uses.
int clear_group(hf_store* s, uint32_t gfid) {
    group g{};
    int rc = load_group(s, gfid, &g), first_rc = rc;
    if (rc == HF_DAMAGED) {
        g.n = 0;
        g.chain.n = 1;  // the primary frame alone
        rc = HF_OK;
    }
    if (rc == HF_OK) {
        fids to_free{};
        for (uint32_t i = 0; i < g.n; i++) {
            if (!(g.v[i].flags & gi_flag::IND)) continue;
            fids chain{};
            if (load_ind(s, &g, &g.v[i], &chain, nullptr) == HF_OK)
                for (uint32_t k = 0; k < chain.n; k++) push(&to_free, chain.v[k]);
            release(&chain);
        }
        for (uint32_t k = 1; k < g.chain.n; k++) push(&to_free, g.chain.v[k]);
        rc = lock(s, s->space_fid, hf::SPACE);
        if (rc == HF_OK) {
            uint8_t sm = mk::SM;
            fids primary{&gfid, 1, 1};
            rc = write_chain(s, &primary, &sm, 1);
            if (rc == HF_OK) rc = space_free(s, to_free.v, to_free.n);
            unlock(s, s->space_fid, hf::SPACE);
        }
        release(&to_free);
    }
    release(&g);
    return first_rc ? first_rc : rc;
}

}  // namespace

int hf_clear(hf_store* s, const file_ref* fr) {
    int rc = check_file(s, fr);
    if (rc == HF_OK && !(fr->mod & fr_mod::UPDATES)) rc = HF_REFUSED;
    if (rc) return rc;
    int first_rc = HF_OK;
    for (uint32_t i = 0; i < (fr->mod & fr_mod::MODULO); i++) {
        uint32_t gfid = uint32_t(fr->base) + i;
        rc = lock(s, gfid, hf::GROUP_UPDATE);
        if (rc == HF_OK) {
            rc = clear_group(s, gfid);
            unlock(s, gfid, hf::GROUP_UPDATE);
        }
        if (rc && !first_rc) first_rc = rc;
    }
    return first_rc;
}

int hf_walk(hf_store* s, const file_ref* fr, hf_item_fn fn, void* ctx) {
    int rc = check_file(s, fr);
    for (uint32_t i = 0; rc == HF_OK && i < (fr->mod & fr_mod::MODULO); i++) {
        uint32_t gfid = uint32_t(fr->base) + i;
        if ((rc = lock(s, gfid, hf::GROUP_READ))) break;
        group g{};
        rc = load_group(s, gfid, &g);
        bool stop = false;
        for (uint32_t k = 0; rc == HF_OK && !stop && k < g.n; k++)
            stop = fn(ctx, g.data.p + g.v[k].id_at, g.v[k].id_n) != 0;
        release(&g);
        unlock(s, gfid, hf::GROUP_READ);
        if (stop) break;
    }
    return rc;
}
