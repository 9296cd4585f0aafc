// Hashed files: reading and rewriting groups and indirect chains over a frame store (see hfile.h).
// A change is computed whole in memory first (the group's new data, the frames it needs); only when
// every frame it needs has been taken from the overflow space are frames written, so a refused or
// failed update leaves the file as it was.
#include "image/store/hfile.h"
#include <emmintrin.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include "q4/group_item.h"
#include "q4/hwswap.h"
#include "q4/ovf_space.h"
#include "q4/slot_walk.h"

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
    case HF_NOTDURABLE: return "write-back failing: update refused";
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

// A first block just large enough: most are one slot's bytes, which the allocator serves from its
// per-size caches (a block of a frame or more is carved and merged again on every update).
bool reserve(bytes* b, size_t more) {
    if (b->n + more <= b->cap) return true;
    size_t cap = b->cap ? b->cap * 2 : (more > 64 ? more : 64);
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

// Writes data over the frames of the chain, linking them in order; the first frame's back link is
// back0. Only the data and the links are written: a primary frame's trailer keeps its lock fields.
int write_chain(hf_store* s, const fids* chain, const uint8_t* data, size_t n, uint32_t back0 = 0) {
    for (uint32_t i = 0; i < chain->n; i++) {
        size_t at = size_t(i) * kData, k = at < n ? n - at : 0;
        if (k > size_t(kData)) k = kData;
        frame* f = s->ops->get(s, chain->v[i], hf::WRITE);
        if (!f) {
            s->bad_fid = chain->v[i];
            return HF_IO;
        }
        if (k) std::memcpy(f->data, data + at, k);
        std::memset(f->data + k, 0, kData - k);
        put_hw(&f->t.fwd, i + 1 < chain->n ? chain->v[i + 1] : 0);
        put_hw(&f->t.back, i ? chain->v[i - 1] : back0);
        s->ops->put(s, chain->v[i], f, hf::WRITE);
    }
    return HF_OK;
}

// Writes n bytes at offset off of the data of the chain (offsets run on across its frames). Each
// byte lands with one store, so a single byte or a header field within a frame changes at once.
int write_span(hf_store* s, const fids* chain, size_t off, const void* src, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(src);
    while (n) {
        uint32_t i = uint32_t(off / kData);
        size_t at = off % kData, k = n < kData - at ? n : kData - at;
        if (i >= chain->n) return damaged(s, chain->v[chain->n - 1]);
        frame* f = s->ops->get(s, chain->v[i], hf::WRITE);
        if (!f) {
            s->bad_fid = chain->v[i];
            return HF_IO;
        }
        std::memcpy(f->data + at, p, k);
        s->ops->put(s, chain->v[i], f, hf::WRITE);
        off += k;
        p += k;
        n -= k;
    }
    return HF_OK;
}

// Sets the forward link of frame fid.
int set_link(hf_store* s, uint32_t fid, uint32_t next) {
    frame* f = s->ops->get(s, fid, hf::WRITE);
    if (!f) {
        s->bad_fid = fid;
        return HF_IO;
    }
    put_hw(&f->t.fwd, next);
    s->ops->put(s, fid, f, hf::WRITE);
    return HF_OK;
}

// ---- overflow space ----

// Frames taken from the space that no file reaches because the update failed: they are owed back to
// the free chain (hf_give_back_owed). Giving them back here could fail as the update did, for want of
// a frame while the update still holds its group's.
void owe(hf_store* s, const uint32_t* v, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (!grow_push(s->owed, s->owed_n, s->owed_cap, v[i])) return;  // out of memory: lost as before
}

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

// The record changes with one 16-byte store of its four moving words (end, next unused, free head
// and count), so a process killed while giving or taking frames leaves the old record or the new
// one, never a chain head that disagrees with its count.
int write_space(hf_store* s, const space_view* v) {
    frame* f = s->ops->get(s, s->space_fid, hf::WRITE);
    if (!f) {
        s->bad_fid = s->space_fid;
        return HF_IO;
    }
    ovf_space* r = reinterpret_cast<ovf_space*>(f->data);
    std::memcpy(r->magic, q4::kOvfSpaceMagic, 4);
    put_hw(&r->first, v->first);
    uint32_t words[4];
    put_hw(&words[0], v->end);
    put_hw(&words[1], v->next_unused);
    put_hw(&words[2], v->head);
    put_hw(&words[3], v->count);
    static_assert(offsetof(ovf_space, free_count) + 4 - offsetof(ovf_space, end) == sizeof words);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&r->end), _mm_loadu_si128(reinterpret_cast<const __m128i*>(words)));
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
    if (s->ops->in_flight) s->ops->in_flight(s, out->v + start, out->n - start);
    if ((rc = write_space(s, &v))) return rc;
    for (uint32_t i = start; i < out->n; i++)
        if ((rc = clear_frame(s, out->v[i]))) {
            owe(s, out->v + start, out->n - start);
            out->n = start;
            return rc;
        }
    return HF_OK;
}

// Gives frames back to the free chain. Frames outside the space are left alone (a damaged link may
// name anything; giving away a frame the space does not own could hand it out twice). Every caller
// has unlinked the frames already: those a failure leaves out of the chain are owed.
int space_free(hf_store* s, const uint32_t* v_fid, uint32_t n) {
    if (!n) return HF_OK;
    space_view v;
    int rc = read_space(s, &v);
    if (rc) {
        owe(s, v_fid, n);
        return rc;
    }
    if (s->ops->in_flight) s->ops->in_flight(s, v_fid, n);
    uint32_t i = 0;
    for (; i < n; i++) {
        uint32_t fid = v_fid[i];
        if (fid < v.first || fid >= v.next_unused) continue;
        frame* f = s->ops->get(s, fid, hf::WRITE);
        if (!f) {
            s->bad_fid = fid;
            rc = HF_IO;
            owe(s, v_fid + i, n - i);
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
    // Frames marked free that the record does not reach are marked again when given back later.
    const int wrc = write_space(s, &v);
    if (wrc) owe(s, v_fid, i);
    return rc ? rc : wrc;
}

// Tells the store that the run first..first+n-1 is in flight for the update under way.
int tell_run(hf_store* s, uint32_t first, uint32_t n) {
    if (!s->ops->in_flight) return HF_OK;
    fids run{};
    for (uint32_t k = 0; k < n; k++)
        if (!push(&run, first + k)) {
            release(&run);
            return HF_NOMEM;
        }
    s->ops->in_flight(s, run.v, run.n);
    release(&run);
    return HF_OK;
}

// The link of frame fid, the i-th of the free chain, checked: the frame carries the free mark and
// its link stays in the space (the last one's is 0). A damaged chain never hands out a live frame.
int chain_next(hf_store* s, const space_view* v, uint32_t i, uint32_t fid, uint32_t* next) {
    frame* f = s->ops->get(s, fid, hf::READ);
    if (!f) {
        s->bad_fid = fid;
        return HF_IO;
    }
    const ovf_free* m = reinterpret_cast<const ovf_free*>(f->data);
    const bool marked = std::memcmp(m->magic, q4::kOvfFreeMagic, 4) == 0 && get_hw(&m->space_fid) == s->space_fid;
    *next = get_hw(&f->t.fwd);
    s->ops->put(s, fid, f, hf::READ);
    const bool link_ok = i + 1 == v->count ? *next == 0 : *next >= v->first && *next < v->end;
    return marked && link_ok ? HF_OK : damaged(s, fid);
}

// A run of n frames whose FIDs follow each other from the free chain, when the never-used tail is
// too short: a deleted file's groups go back to the chain one after the other (space_free links
// them in order), so such a run lies on the chain as one stretch, in either direction, and comes
// off it with one link changed (or the head moved) before the record takes the count down. The
// frames are told in flight first: a process killed between the two writes leaves them to the
// check. HF_FULL when no stretch of n is found.
int chain_run(hf_store* s, space_view* v, uint32_t n, uint32_t* first) {
    uint32_t prev = 0, last = 0, seg_first = 0, seg_pred = 0, seg_len = 0;
    int dir = 0;
    uint32_t fid = v->head;
    for (uint32_t i = 0; i < v->count; i++) {
        uint32_t next;
        if (const int rc = chain_next(s, v, i, fid, &next)) return rc;
        if (seg_len == 1 && (fid == last + 1 || fid + 1 == last)) dir = fid == last + 1 ? 1 : -1;
        if (seg_len && (seg_len == 1 ? dir != 0 : fid == last + uint32_t(dir))) {
            seg_len++;
        } else {
            seg_first = fid, seg_pred = prev, seg_len = 1, dir = 0;
        }
        last = fid;
        if (seg_len == n) {
            *first = dir < 0 ? fid : seg_first;
            int rc = tell_run(s, *first, n);
            if (rc) return rc;
            if (seg_pred) rc = set_link(s, seg_pred, next);
            else v->head = next;
            v->count -= n;
            return rc ? rc : write_space(s, v);
        }
        prev = fid;
        fid = next;
    }
    return HF_FULL;
}

// The free frames of the chain as a map over the used part of the space (1: free), each checked as
// chain_run checks them. malloc'd into *map, one byte per frame from v->first.
int free_map(hf_store* s, const space_view* v, uint8_t** map) {
    *map = static_cast<uint8_t*>(std::calloc(v->next_unused - v->first + 1, 1));
    if (!*map) return HF_NOMEM;
    uint32_t fid = v->head;
    for (uint32_t i = 0; i < v->count; i++) {
        uint32_t next;
        if (const int rc = chain_next(s, v, i, fid, &next)) return rc;
        if (fid >= v->next_unused || (*map)[fid - v->first]) return damaged(s, fid);
        (*map)[fid - v->first] = 1;
        fid = next;
    }
    return HF_OK;
}

// The lowest run of n frames that are free in the map, or free up to the never-used tail and
// continued by it; false when there is none.
bool find_free_run(const space_view* v, const uint8_t* map, uint32_t n, uint32_t* first) {
    uint32_t len = 0;
    for (uint32_t fid = v->first; fid < v->next_unused; fid++) {
        len = map[fid - v->first] ? len + 1 : 0;
        if (len == n) {
            *first = fid + 1 - n;
            return true;
        }
    }
    if (uint64_t(len) + (v->end - v->next_unused) < n) return false;
    *first = v->next_unused - len;
    return true;
}

// A run of n frames when no stretch of the chain holds one (frames given back one by one by many
// updates lie on the chain in any order): the free frames are mapped, the lowest run of n taken
// (from the chain's frames, with the never-used tail when the run reaches it), free frames left
// at the top of the used part go back to the tail, and the rest are linked again in FID order, so
// that runs lie on the chain as stretches from then on. The record says "no free chain" while the
// links change: a process killed meanwhile loses those frames to the space (the check counts them,
// the start's repair gives them back), it never leaves a chain that disagrees with its count.
int sorted_run(hf_store* s, space_view* v, uint32_t n, uint32_t* first) {
    uint8_t* map = nullptr;
    int rc = free_map(s, v, &map);
    if (rc == HF_OK && !find_free_run(v, map, n, first)) rc = HF_FULL;
    if (rc == HF_OK) rc = tell_run(s, *first, n);
    space_view after = *v;
    if (rc == HF_OK) {
        for (uint32_t k = 0; k < n; k++)
            if (*first + k < v->next_unused) map[*first + k - v->first] = 0;
        if (*first + n > after.next_unused) after.next_unused = *first + n;
        while (after.next_unused > *first + n && map[after.next_unused - 1 - v->first]) {
            map[after.next_unused - 1 - v->first] = 0;
            after.next_unused--;
        }
        space_view detached = *v;
        detached.head = detached.count = 0;
        rc = write_space(s, &detached);
    }
    after.head = after.count = 0;
    uint32_t prev = 0;
    for (uint32_t fid = v->first; rc == HF_OK && fid < v->next_unused; fid++) {
        if (!map[fid - v->first]) continue;
        rc = prev ? set_link(s, prev, fid) : HF_OK;
        if (!prev) after.head = fid;
        prev = fid;
        after.count++;
    }
    if (rc == HF_OK && prev) rc = set_link(s, prev, 0);
    std::free(map);
    if (rc == HF_OK) rc = write_space(s, &after);
    if (rc == HF_OK) *v = after;
    return rc;
}

// ---- group content, read where it lies ----
//
// A group is read in place: the frames of its chain stay taken from the store until the group is
// released, and offsets run on across them (offset o is byte o % kData of the chain's frame o / kData).
// A slot's header never crosses a frame's end, but ids and payloads may, so they are compared and
// copied frame by frame.

struct slot {
    size_t at;            // first byte of the slot in the group's data
    uint32_t len;         // header length field
    uint8_t flags;
    size_t id_at, id_n;   // the stored id
    size_t pay_at, pay_n; // direct: text and its attribute mark; IND: the hex FID
    uint32_t count;       // header count: the slot's final 0xFF is at at + count
};

struct group {
    hf_store* s;
    fids chain;
    frame** f;            // f[i] is frame chain.v[i], taken for reading until release (nf of them)
    uint32_t nf, fcap;
    size_t size;          // bytes of data in the chain
    slot* v;              // the live slots, in order
    uint32_t n, cap;
    bool scratch;         // v is the process's slot scratch array
    bool partial;         // v is the caller's one slot (the item a write found), not the group's list
    size_t end;           // the group's final 0xFF
    size_t last_at;       // the last slot, live or dead (SIZE_MAX: none)
    uint32_t last_count;
    size_t dead;          // bytes of dead slots
    size_t appended;      // where update appended the new slot within the chain it had (else SIZE_MAX)
    size_t appended_n;    // and the slot's bytes, its final 0xFF included
};

// The slots of the group being worked on: one array kept for the process (which runs the layer on one
// thread), so that a call does not allocate it again; a group loaded while another holds it
// allocates its own.
slot* g_scratch;
uint32_t g_scratch_cap;
bool g_scratch_busy;

bool push_slot(group* g, const slot& sl) {
    if (!g->v && !g_scratch_busy && g_scratch) {
        g->v = g_scratch;
        g->cap = g_scratch_cap;
        g->scratch = g_scratch_busy = true;
    }
    if (!grow_push(g->v, g->n, g->cap, sl)) return false;
    if (g->scratch) {
        g_scratch = g->v;
        g_scratch_cap = g->cap;
    }
    return true;
}

void release(group* g) {
    for (uint32_t i = 0; i < g->nf; i++) g->s->ops->put(g->s, g->chain.v[i], g->f[i], hf::READ);
    std::free(g->f);
    release(&g->chain);
    if (g->partial) {
    } else if (g->scratch) g_scratch_busy = false;
    else if (!g_scratch) g_scratch = g->v, g_scratch_cap = g->cap;  // the first array is kept
    else std::free(g->v);
    *g = group{};
}

const uint8_t* ptr_at(const group* g, size_t o) { return g->f[o / kData]->data + o % kData; }
uint8_t byte_at(const group* g, size_t o) { return *ptr_at(g, o); }

// Calls fn(p, k) for the pieces of the bytes [o, o + n) of the group, frame by frame, while it
// returns true; false when it stopped.
template <class F>
bool pieces(const group* g, size_t o, size_t n, F fn) {
    while (n) {
        size_t k = kData - o % kData;
        if (k > n) k = n;
        if (!fn(ptr_at(g, o), k)) return false;
        o += k;
        n -= k;
    }
    return true;
}

void copy_out(const group* g, size_t o, size_t n, uint8_t* out) {
    pieces(g, o, n, [&](const uint8_t* p, size_t k) {
        std::memcpy(out, p, k);
        out += k;
        return true;
    });
}

bool append_from(bytes* b, const group* g, size_t o, size_t n) {
    return reserve(b, n) && pieces(g, o, n, [b](const uint8_t* p, size_t k) { return append(b, p, k); });
}

bool equal_at(const group* g, size_t o, const uint8_t* q, size_t n) {
    return pieces(g, o, n, [&](const uint8_t* p, size_t k) {
        const bool same = std::memcmp(p, q, k) == 0;
        q += k;
        return same;
    });
}

// The first of the bytes p[from, to) that ends an id (a mark above the text mark), or to.
size_t id_end_in(const uint8_t* p, size_t from, size_t to) {
    while (from < to && !q4::id_end(p[from])) from++;
    return from;
}

// The same for the bytes [from, to) of the group.
size_t id_end_at(const group* g, size_t from, size_t to) {
    size_t at = from;
    pieces(g, from, to - from, [&](const uint8_t* p, size_t k) {
        const size_t i = id_end_in(p, 0, k);
        at += i;
        return i == k;
    });
    return at;
}

// Takes the frames of the group chain from first (a link outside the store or a chain longer than the
// store holds is damage); they stay taken until release.
constexpr size_t kLine = 64;   // a cache line
int load_frames(hf_store* s, uint32_t first, group* g) {
    const uint32_t limit = s->hi_fid - s->lo_fid + 1;
    g->s = s;
    for (uint32_t fid = first, prev = 0; fid;) {
        if (!fid_ok(s, fid) || g->chain.n >= limit) return damaged(s, prev ? prev : fid);
        frame* f = s->ops->get(s, fid, hf::READ);
        if (!f) {
            s->bad_fid = fid;
            return HF_IO;
        }
        if (!grow_push(g->f, g->nf, g->fcap, f)) {
            s->ops->put(s, fid, f, hf::READ);
            return HF_NOMEM;
        }
        if (!push(&g->chain, fid)) {
            g->nf--;
            s->ops->put(s, fid, f, hf::READ);
            return HF_NOMEM;
        }
        // The walk that follows hops from slot header to slot header, each known only once the one
        // before is read: the frame's lines are asked for at once instead of one miss after another.
        for (size_t o = 0; o < size_t(kData); o += kLine) __builtin_prefetch(f->data + o);
        prev = fid;
        fid = get_hw(&f->t.fwd);
    }
    g->size = size_t(g->nf) * kData;
    return HF_OK;
}

// Reads the slot at `at`; returns its count, or 0 when the slot does not hold the layout.
uint32_t parse_slot(const group* g, size_t at, slot* o) {
    if (at + sizeof(group_item) > g->size) return 0;
    const size_t in = at % kData;
    const uint8_t* p = g->f[at / kData]->data + in;
    group_item copy;
    const group_item* h = reinterpret_cast<const group_item*>(p);
    if (in + sizeof copy > size_t(kData)) {
        copy_out(g, at, sizeof copy, reinterpret_cast<uint8_t*>(&copy));
        h = &copy;
    }
    const uint32_t count = q4::gi_count(h);
    if (count < sizeof(group_item) + 1 || at + count >= g->size) return 0;
    // Most slots lie within one frame, whose bytes are read directly.
    const bool flat = in + count < size_t(kData);
    if ((flat ? p[count] : byte_at(g, at + count)) != mk::SM) return 0;
    const size_t end = at + count;
    const size_t i = flat ? at + id_end_in(p, sizeof(group_item), count) : id_end_at(g, at + sizeof(group_item), end);
    if (i >= end) return 0;
    *o = slot{at, q4::gi_len(h), h->flags, at + sizeof(group_item), i - at - sizeof(group_item), i + 1, 0, count};
    if (h->flags & gi_flag::IND) {
        size_t j = flat ? at + id_end_in(p, i + 1 - at, count) : id_end_at(g, o->pay_at, end);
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

// The slot walk's reader (q4/slot_walk.h) over a group whose frames are loaded: a slot is parsed whole
// when the walk enters it.
struct loaded_slots {
    group* g;
    size_t at;        // the slot's first byte, or the group's end
    slot sl;          // the slot entered
    uint32_t count;
    bool at_end() const { return at >= g->size || byte_at(g, at) == mk::SM; }
    bool header(group_item* h) const {
        if (at + sizeof *h > g->size) return false;
        const size_t in = at % kData;
        if (in + sizeof *h <= size_t(kData)) std::memcpy(h, g->f[at / kData]->data + in, sizeof *h);
        else copy_out(g, at, sizeof *h, reinterpret_cast<uint8_t*>(h));
        return true;
    }
    bool enter(const group_item&) {
        count = parse_slot(g, at, &sl);
        return count != 0;
    }
    // parse_slot found the slot's final 0xFF.
    bool next() {
        g->last_at = at;
        g->last_count = count;
        at += count + 1;
        return true;
    }
};

// Walks the slots of the group whose frames g holds, in one pass: records the group's end, its last
// slot and its dead bytes, and calls visit(slot) for every live slot until it answers non-zero (a
// result, or kStop), which is returned at once.
constexpr int kStop = 1;
template <class F>
int scan_slots(hf_store* s, group* g, F visit) {
    g->last_at = SIZE_MAX;
    loaded_slots r{g, 0, {}, 0};
    int rc = HF_OK;
    const q4::walk_end e = q4::walk_slots(r, [&](const group_item& h) {
        if (h.flags & gi_flag::DEAD) {
            g->dead += r.count + 1;
            return false;
        }
        rc = visit(r.sl);
        return rc != 0;
    });
    if (e == q4::walk_end::stopped) return rc;
    if (e == q4::walk_end::out_of_layout) return damaged(s, g->chain.v[r.at / kData]);
    if (r.at >= g->size) return damaged(s, g->chain.v[g->chain.n - 1]);
    g->end = r.at;
    return HF_OK;
}

// Loads the group whose primary frame is fid and lists its live slots.
int load_group(hf_store* s, uint32_t fid, group* g) {
    int rc = load_frames(s, fid, g);
    if (rc) return rc;
    return scan_slots(s, g, [g](const slot& sl) { return push_slot(g, sl) ? 0 : int(HF_NOMEM); });
}

bool same_id(const group* g, size_t at, const uint8_t* id, size_t n, bool cs) {
    if (cs) return equal_at(g, at, id, n);
    if (at % kData + n <= size_t(kData)) {  // the stored id lies in one frame
        const uint8_t* p = ptr_at(g, at);
        for (size_t i = 0; i < n; i++)
            if (q4::fold_upper(p[i]) != q4::fold_upper(id[i])) return false;
        return true;
    }
    return pieces(g, at, n, [&](const uint8_t* p, size_t k) {
        for (size_t i = 0; i < k; i++)
            if (q4::fold_upper(p[i]) != q4::fold_upper(id[i])) return false;
        id += k;
        return true;
    });
}

int find(const group* g, const uint8_t* id, size_t n, bool cs) {
    for (uint32_t i = 0; i < g->n; i++)
        if (g->v[i].id_n == n && same_id(g, g->v[i].id_at, id, n, cs)) return int(i);
    return -1;
}

// The first FID of an indirect item's chain, from its slot; 0 when the digits are not a FID.
uint32_t ind_fid(const group* g, const slot* sl) {
    uint32_t v = 0;
    for (size_t i = 0; i < sl->pay_n; i++) {
        uint8_t c = byte_at(g, sl->pay_at + i);
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
              : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0 || v > 0x0FFFFFFF) return 0;
        v = v * 16 + uint32_t(d);
    }
    return v <= 0x7FFFFFFF ? v : 0;
}

// Starts a slot of a new group with its header; the caller appends the id, an attribute mark, the
// payload and the final segment mark. Before a slot whose header would cross the end of a frame's
// data, the slot before it is padded to the frame's end.
bool put_head(bytes* b, size_t* last_at, uint8_t flags, uint32_t len, size_t idn, size_t payn) {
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
    return append(b, &h, sizeof h);
}

// The group's new data: its live slots except `skip`, then (when id is given) the new slot.
bool build_group(const group* g, int skip, const uint8_t* id, size_t idn, uint8_t flags, uint32_t len,
                 const uint8_t* pay, size_t payn, bytes* out) {
    const uint8_t am = mk::AM, sm = mk::SM;
    size_t last = SIZE_MAX;
    for (uint32_t i = 0; i < g->n; i++) {
        const slot* sl = &g->v[i];
        if (int(i) == skip) continue;
        size_t n = sl->pay_n + ((sl->flags & gi_flag::IND) ? 1 : 0);  // the FID's mark
        if (!(put_head(out, &last, sl->flags, sl->len, sl->id_n, n) && append_from(out, g, sl->id_at, sl->id_n) &&
              append(out, &am, 1) && append_from(out, g, sl->pay_at, n) && append(out, &sm, 1)))
            return false;
    }
    if (id && !(put_head(out, &last, flags, len, idn, payn) && append(out, id, idn) && append(out, &am, 1) &&
                append(out, pay, payn) && append(out, &sm, 1)))
        return false;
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
    const size_t at = sl->pay_at;
    size_t n = sl->pay_n;
    if (n && byte_at(g, at + n - 1) == mk::AM) n--;
    while (n && byte_at(g, at + n - 1) == mk::SM) n--;
    out->n = n;
    out->p = n ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
    if (n && !out->p) return HF_NOMEM;
    copy_out(g, at, n, out->p);
    return HF_OK;
}

void hex_fid(uint32_t fid, uint8_t* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = kFidDigits - 1; i >= 0; i--, fid >>= 4) out[i] = uint8_t(digits[fid & 15]);
}

// ---- updates a killed process cannot tear ----
//
// A process may be killed between any two of its stores, and the next process that takes the group
// lock finds the group as it was left. So an update changes a group only in steps that each leave it
// readable, holding the old item or the new one:
// - appending: the new slot and a fresh final 0xFF are written beyond the group's final 0xFF (frames
//   it needs are linked behind the last one first), then the slot's first byte replaces that 0xFF;
//   a header that would cross a frame's end moves to the next frame after the last slot's count has
//   taken the padding in one store;
// - replacing: the new slot is appended, then the old one is marked dead (until then readers find
//   the old one first); deleting marks the slot dead, and dead slots at the group's end are cut off
//   by one 0xFF;
// - compacting, when dropping the dead slots saves frames: the whole new group is written into
//   frames of its own, and the rewrite is published in the primary frame's trailer (the overflow-id
//   words, which the image uses for this) before the primary frame is overwritten. Whoever next locks
//   the group finishes a published rewrite (settle), which is the same step the writer takes itself.
// Frames taken by a process killed before it published anything are lost to the space, never shared.

// The published rewrite of a group, in the overflow-id words of its primary frame's trailer: the frame
// holding the group's new first frame (0: none) and the overflow chain it replaces.
constexpr size_t kPendingShadow = 0, kPendingOld = 4;

uint32_t pending_of(const frame* f) { return get_hw(f->t.oid + kPendingShadow); }

void forget_known();   // the layout a write remembers (below): any other change of a group forgets it

// Finishes the rewrite published in the primary frame gfid (the caller holds the group's update lock
// and, when `latched`, the space latch): copies the new first frame over it, clears the record, and
// gives the new first frame's copy and the old overflow chain back.
int settle(hf_store* s, uint32_t gfid, bool latched) {
    frame* p = s->ops->get(s, gfid, hf::READ);
    if (!p) {
        s->bad_fid = gfid;
        return HF_IO;
    }
    uint32_t shadow = pending_of(p), old = get_hw(p->t.oid + kPendingOld);
    s->ops->put(s, gfid, p, hf::READ);
    if (!shadow) return HF_OK;
    forget_known();
    if (!fid_ok(s, shadow) || shadow == gfid) return damaged(s, gfid);
    int rc = latched ? HF_OK : lock(s, s->space_fid, hf::SPACE);
    if (rc) return rc;
    fids to_free{};
    frame* sh = s->ops->get(s, shadow, hf::READ);
    p = sh ? s->ops->get(s, gfid, hf::WRITE) : nullptr;
    if (!p) {
        rc = HF_IO;
        s->bad_fid = sh ? gfid : shadow;
    } else {
        const uint32_t next = get_hw(&sh->t.fwd);
        std::memcpy(p->data, sh->data, kData);
        put_hw(&p->t.fwd, next);
        put_hw(p->t.oid + kPendingShadow, 0);
        put_hw(p->t.oid + kPendingOld, 0);
        s->ops->put(s, gfid, p, hf::WRITE);
        // The old chain is given back only when it can be followed and is not the new one.
        if (old && old != next && load_chain(s, old, &to_free, nullptr, 0) != HF_OK) to_free.n = 0;
        if (!push(&to_free, shadow)) rc = HF_NOMEM;
    }
    if (sh) s->ops->put(s, shadow, sh, hf::READ);
    if (rc == HF_OK) rc = space_free(s, to_free.v, to_free.n);
    release(&to_free);
    if (!latched) unlock(s, s->space_fid, hf::SPACE);
    return rc;
}

// 1 when a rewrite of the group is published and not finished, 0 when not, or an error.
int pending(hf_store* s, uint32_t gfid) {
    frame* p = s->ops->get(s, gfid, hf::READ);
    if (!p) {
        s->bad_fid = gfid;
        return HF_IO;
    }
    int r = pending_of(p) ? 1 : 0;
    s->ops->put(s, gfid, p, hf::READ);
    return r;
}

// Takes the group lock of `kind` on gfid with no unfinished rewrite left in the group: a read lock
// gives way to an update lock for the time the rewrite is finished. HF_OK with the lock held.
int lock_group(hf_store* s, uint32_t gfid, int kind) {
    for (;;) {
        int rc = lock(s, gfid, kind);
        if (rc) return rc;
        int p = pending(s, gfid);
        if (p == 0) return HF_OK;
        if (p < 0 || kind == hf::GROUP_UPDATE) {
            rc = p < 0 ? p : settle(s, gfid, false);
            if (rc == HF_OK) return HF_OK;
            unlock(s, gfid, kind);
            return rc;
        }
        unlock(s, gfid, kind);
        if ((rc = lock(s, gfid, hf::GROUP_UPDATE))) return rc;
        rc = settle(s, gfid, false);
        unlock(s, gfid, hf::GROUP_UPDATE);
        if (rc) return rc;
    }
}

// A new slot: its bytes (header to final 0xFF) and, for an indirect item, its chain's data.
struct new_slot {
    bytes b;
    bytes idata;
    bool ind;
    size_t fid_at;  // where the chain's FID goes in b
};

void release(new_slot* n) {
    release(&n->b);
    release(&n->idata);
}

bool make_slot(const uint8_t* id, size_t idn, const uint8_t* text, size_t len, new_slot* o) {
    uint8_t am = mk::AM, sm = mk::SM, tag = kChainTag, zeros[kFidDigits];
    std::memset(zeros, '0', kFidDigits);
    o->ind = len + 1 > hf::kDirectMax;
    group_item h{};
    if (o->ind) {
        if (!(append(&o->idata, &tag, 1) && append(&o->idata, id, idn) && append(&o->idata, &am, 1) &&
              append(&o->idata, text, len) && append(&o->idata, &am, 1) && append(&o->idata, &sm, 1)))
            return false;
        q4::gi_set_len(&h, uint32_t(o->idata.n - 1));
        h.flags = gi_flag::IND;
        q4::gi_set_count(&h, uint32_t(sizeof h + idn + 1 + kFidDigits + 1));
    } else {
        q4::gi_set_len(&h, uint32_t(len + 1));
        q4::gi_set_count(&h, uint32_t(sizeof h + idn + 1 + len + 1));
    }
    o->fid_at = sizeof h + idn + 1;
    return append(&o->b, &h, sizeof h) && append(&o->b, id, idn) && append(&o->b, &am, 1) &&
           (o->ind ? append(&o->b, zeros, kFidDigits) : append(&o->b, text, len)) && append(&o->b, &am, 1) &&
           append(&o->b, &sm, 1);
}

// The frames an indirect chain of a dropped slot leaves behind (none when the chain is unreadable).
void dropped_chain(hf_store* s, const group* g, int old, fids* out) {
    if (old >= 0 && (g->v[old].flags & gi_flag::IND) && load_ind(s, g, &g->v[old], out, nullptr) != HF_OK)
        out->n = 0;
}

int mark_dead(hf_store* s, const group* g, int i) {
    uint8_t flags = uint8_t(g->v[i].flags | gi_flag::DEAD);
    return write_span(s, &g->chain, g->v[i].at + offsetof(group_item, flags), &flags, 1);
}

// Takes n frames, the first `first_n` of them into a, the rest into b.
int take_frames(hf_store* s, uint32_t first_n, uint32_t n, fids* a, fids* b) {
    fids got{};
    int rc = space_alloc(s, n, &got);
    for (uint32_t i = 0; rc == HF_OK && i < got.n; i++)
        if (!push(i < first_n ? a : b, got.v[i])) rc = HF_NOMEM;
    if (rc == HF_NOMEM) {
        owe(s, got.v, got.n);
        a->n = b->n = 0;
    }
    release(&got);
    return rc;
}

// Writes the chain of a new indirect item into fresh frames and puts its FID into the slot.
int write_indirect(hf_store* s, new_slot* ns, const fids* iframes) {
    int rc = write_chain(s, iframes, ns->idata.p, ns->idata.n);
    if (rc == HF_OK) hex_fid(iframes->v[0], ns->b.p + ns->fid_at);
    return rc;
}

// Appends the new slot behind the group's last one and then drops slot `old` (see above).
int append_slot(hf_store* s, group* g, int old, new_slot* ns, size_t pad, uint32_t extra, const fids* drop) {
    const size_t end = g->end, pos = end + pad, z = ns->b.n;
    fids iframes{}, more{}, all{};
    bytes tail{};
    uint8_t sm = mk::SM;
    int rc = take_frames(s, ns->ind ? frames_for(ns->idata.n) : 0, (ns->ind ? frames_for(ns->idata.n) : 0) + extra,
                         &iframes, &more);
    if (rc == HF_OK && ns->ind) rc = write_indirect(s, ns, &iframes);
    // The bytes from the group's final 0xFF on: padding, the slot (its first byte still 0xFF), a final 0xFF.
    if (rc == HF_OK && !(append_fill(&tail, mk::SM, pad + 1) && append(&tail, ns->b.p + 1, z - 1) &&
                         append(&tail, &sm, 1)))
        rc = HF_NOMEM;
    for (uint32_t i = 0; rc == HF_OK && i < g->chain.n + more.n; i++)
        if (!push(&all, i < g->chain.n ? g->chain.v[i] : more.v[i - g->chain.n])) rc = HF_NOMEM;
    const size_t have = size_t(g->chain.n) * kData;
    if (rc == HF_OK && more.n) rc = write_chain(s, &more, tail.p + (have - end), tail.n - (have - end),
                                                g->chain.v[g->chain.n - 1]);
    if (rc == HF_OK) rc = write_span(s, &all, end, tail.p, (tail.n < have - end ? tail.n : have - end));
    if (rc == HF_OK && more.n) rc = set_link(s, g->chain.v[g->chain.n - 1], more.v[0]);
    const bool linked = rc == HF_OK;  // the group's chain reaches `more` from here
    if (rc == HF_OK && pad) {
        uint8_t count[2];
        group_item h{};
        q4::gi_set_count(&h, g->last_count + uint32_t(pad));
        std::memcpy(count, h.count, 2);
        rc = write_span(s, &all, g->last_at + offsetof(group_item, count), count, 2);
    }
    if (rc == HF_OK) rc = write_span(s, &all, pos, ns->b.p, 1);  // the new slot is live from here
    const bool live = rc == HF_OK;
    if (rc == HF_OK && old >= 0) rc = mark_dead(s, g, old);
    if (rc == HF_OK) rc = space_free(s, drop->v, drop->n);
    if (!linked) owe(s, more.v, more.n);
    if (!live) owe(s, iframes.v, iframes.n);
    release(&iframes);
    release(&more);
    release(&all);
    release(&tail);
    return rc;
}

// A run of dead slots, one after the other, that a new slot of `need` bytes before its final 0xFF
// fits in: the run's first slot and the bytes before the run's final 0xFF (what the slot's count can
// hold). A full space keeps the room that deleted items leave this way, where a rewrite of the group
// would need new frames first.
bool dead_room(const group* g, size_t need, size_t* at, uint32_t* room) {
    constexpr size_t kCountMax = 0xFFFF;
    size_t run = SIZE_MAX;
    for (size_t o = 0; o < g->end;) {
        slot sl;
        const uint32_t count = parse_slot(g, o, &sl);
        if (!count) return false;
        if (!(sl.flags & gi_flag::DEAD)) run = SIZE_MAX;
        else if (run == SIZE_MAX || o + count - run > kCountMax) run = o;
        if (run != SIZE_MAX && o + count - run >= need) {
            *at = run;
            *room = uint32_t(o + count - run);
            return true;
        }
        o += count + 1;
    }
    return false;
}

// A slot header written with one store: a process killed around it leaves the old header or the new.
int put_header(hf_store* s, const group* g, size_t at, const group_item& h) {
    const uint32_t fid = g->chain.v[at / kData];
    frame* f = s->ops->get(s, fid, hf::WRITE);
    if (!f) {
        s->bad_fid = fid;
        return HF_IO;
    }
    uint64_t word;
    static_assert(sizeof word == sizeof h);
    std::memcpy(&word, &h, sizeof word);
    std::memcpy(f->data + at % kData, &word, sizeof word);
    s->ops->put(s, fid, f, hf::WRITE);
    return HF_OK;
}

// Writes the new slot over the dead run at `at` (room bytes before its final 0xFF) so that the run
// reads as one dead slot after every store until the last makes it live: first a dead header of no
// length over the whole run, then the new id's end mark (the id always ends within the slot), the
// body with 0xFF filling the room it leaves, the id, and last the live header.
int fill_dead(hf_store* s, group* g, size_t at, uint32_t room, const new_slot* ns) {
    const size_t idn = ns->fid_at - sizeof(group_item) - 1, body = ns->fid_at;
    group_item dead{}, live;
    q4::gi_set_count(&dead, room);
    dead.flags = gi_flag::DEAD;
    std::memcpy(&live, ns->b.p, sizeof live);
    q4::gi_set_count(&live, room);
    bytes fill{};
    int rc = append(&fill, ns->b.p + body, ns->b.n - body) && append_fill(&fill, mk::SM, room + 1 - ns->b.n)
                 ? put_header(s, g, at, dead)
                 : HF_NOMEM;
    if (rc == HF_OK) rc = write_span(s, &g->chain, at + body - 1, ns->b.p + body - 1, 1);
    if (rc == HF_OK) rc = write_span(s, &g->chain, at + body, fill.p, fill.n);
    if (rc == HF_OK) rc = write_span(s, &g->chain, at + sizeof(group_item), ns->b.p + sizeof(group_item), idn);
    if (rc == HF_OK) rc = put_header(s, g, at, live);
    release(&fill);
    return rc;
}

// Puts the new slot into the dead run at `at` and then drops slot `old` (as append_slot does).
int reuse_dead(hf_store* s, group* g, int old, new_slot* ns, size_t at, uint32_t room, const fids* drop) {
    fids iframes{}, none{};
    const uint32_t ni = ns->ind ? frames_for(ns->idata.n) : 0;
    int rc = take_frames(s, ni, ni, &iframes, &none);
    if (rc == HF_OK && ns->ind) rc = write_indirect(s, ns, &iframes);
    if (rc == HF_OK) rc = fill_dead(s, g, at, room, ns);
    const bool live = rc == HF_OK;
    if (rc == HF_OK && old >= 0) rc = mark_dead(s, g, old);
    if (rc == HF_OK) rc = space_free(s, drop->v, drop->n);
    if (!live) owe(s, iframes.v, iframes.n);
    release(&iframes);
    release(&none);
    return rc;
}

// Rewrites the whole group without its dead slots and without slot `old`, adding the new slot.
int compact(hf_store* s, group* g, int old, new_slot* ns, const fids* drop) {
    bytes gdata{};
    fids iframes{}, nf{};
    const group_item* h = ns->b.p ? reinterpret_cast<const group_item*>(ns->b.p) : nullptr;
    const size_t idn = h ? ns->fid_at - sizeof(group_item) - 1 : 0;
    const uint8_t* id = h ? ns->b.p + sizeof(group_item) : nullptr;
    int rc = build_group(g, old, id, idn, h ? h->flags : 0, h ? q4::gi_len(h) : 0, ns->b.p + ns->fid_at,
                         h ? ns->b.n - ns->fid_at - 1 : 0, &gdata)
                 ? HF_OK
                 : HF_NOMEM;
    const uint32_t ni = ns->ind ? frames_for(ns->idata.n) : 0, need = frames_for(gdata.n);
    bool published = false;  // from then on the group's next locker finishes the rewrite
    if (rc == HF_OK) rc = take_frames(s, ni, ni + need, &iframes, &nf);
    if (rc == HF_OK && ns->ind) {
        rc = write_indirect(s, ns, &iframes);
        // The new slot is the group's last: its FID sits before its mark, its 0xFF and the group's.
        std::memcpy(gdata.p + gdata.n - 3 - kFidDigits, ns->b.p + ns->fid_at, kFidDigits);
    }
    // nf[0] receives the new primary data; the rest of the group follows it in nf[1..].
    const uint32_t gfid = g->chain.v[0];
    if (rc == HF_OK) rc = write_chain(s, &nf, gdata.p, gdata.n, gfid);
    if (rc == HF_OK) {
        frame* p = s->ops->get(s, gfid, hf::WRITE);
        if (!p) {
            s->bad_fid = gfid;
            rc = HF_IO;
        } else {
            put_hw(p->t.oid + kPendingOld, get_hw(&p->t.fwd));
            put_hw(p->t.oid + kPendingShadow, nf.v[0]);  // published: the rewrite will be finished
            s->ops->put(s, gfid, p, hf::WRITE);
            published = true;
            rc = settle(s, gfid, true);
        }
    }
    if (rc == HF_OK) rc = space_free(s, drop->v, drop->n);
    if (!published) {
        owe(s, iframes.v, iframes.n);
        owe(s, nf.v, nf.n);
    }
    release(&gdata);
    release(&iframes);
    release(&nf);
    return rc;
}

// Marks slot `old` dead; when no live slot follows it, cuts the group after the last live slot (at
// `cut`) and unlinks the frames it no longer reaches (the first `keep` stay); gives `drop` back.
int drop_slot(hf_store* s, group* g, int old, size_t cut, uint32_t keep, const fids* drop) {
    int rc = mark_dead(s, g, old);
    uint8_t sm = mk::SM;
    if (rc == HF_OK && cut != SIZE_MAX) rc = write_span(s, &g->chain, cut, &sm, 1);
    if (rc == HF_OK && keep < g->chain.n) rc = set_link(s, g->chain.v[keep - 1], 0);
    if (rc == HF_OK) rc = space_free(s, drop->v, drop->n);
    return rc;
}

// The update of one group: drops the live slot `old` (-1 none) and, when id is given, adds the new item.
// A group a write walked for its item alone (partial) gets the list of its live slots, for a change
// that moves or builds others than the item; *old becomes the item's place in it.
int list_all(hf_store* s, group* g, int* old) {
    const size_t at = *old >= 0 ? g->v[*old].at : SIZE_MAX;
    g->v = nullptr;
    g->n = g->cap = 0;
    g->partial = false;
    g->dead = 0;
    const int rc = scan_slots(s, g, [g](const slot& sl) { return push_slot(g, sl) ? 0 : int(HF_NOMEM); });
    *old = -1;
    for (uint32_t i = 0; rc == HF_OK && i < g->n; i++)
        if (g->v[i].at == at) *old = int(i);
    return rc;
}

int update(hf_store* s, group* g, int old, const uint8_t* id, size_t idn, const uint8_t* text, size_t len) {
    g->appended = SIZE_MAX;
    new_slot ns{};
    fids drop{};
    int rc = id && !make_slot(id, idn, text, len, &ns) ? HF_NOMEM : HF_OK;
    if (rc == HF_OK) dropped_chain(s, g, old, &drop);
    // An unchanged direct item is left as it is.
    if (rc == HF_OK && id && old >= 0 && !ns.ind && !(g->v[old].flags & gi_flag::IND) &&
        g->v[old].count == ns.b.n - 1 && equal_at(g, g->v[old].at, ns.b.p, ns.b.n)) {
        release(&ns);
        return HF_OK;
    }
    const size_t old_bytes = old >= 0 ? g->v[old].count + 1 : 0;
    size_t pad = 0, pos = g->end;
    if (id && kData - g->end % kData < sizeof(group_item)) pad = kData - g->end % kData, pos += pad;
    const uint32_t append_frames = id ? frames_for(pos + ns.b.n + 1) : g->chain.n;
    const uint32_t extra = append_frames > g->chain.n ? append_frames - g->chain.n : 0;
    // Compacting pays when the group then needs fewer frames (padding is at most a header per frame).
    const size_t live = g->end - g->dead - old_bytes + (id ? ns.b.n : 0) + 1;
    const bool compacting = id && g->dead + old_bytes > 0 &&
                            frames_for(live + sizeof(group_item) * frames_for(live)) < append_frames;
    if (rc == HF_OK && g->partial && (compacting || extra || !id)) rc = list_all(s, g, &old);
    size_t cut = SIZE_MAX;
    uint32_t keep = g->chain.n;
    if (!id && old == int(g->n) - 1) {
        cut = old ? g->v[old - 1].at + g->v[old - 1].count + 1 : 0;
        keep = uint32_t(cut / kData) + 1;
        for (uint32_t i = keep; rc == HF_OK && i < g->chain.n; i++)
            if (!push(&drop, g->chain.v[i])) rc = HF_NOMEM;
    }
    const bool space = compacting || extra || ns.ind || drop.n;
    if (rc == HF_OK && space) rc = lock(s, s->space_fid, hf::SPACE);
    if (rc == HF_OK) {
        // Compacting writes the whole group into new frames first: short of those, append.
        if (compacting) rc = compact(s, g, old, &ns, &drop);
        size_t room_at;
        uint32_t room;
        // A group that would grow takes dead room first: on a full space that room is all there is.
        if (id && (!compacting || rc == HF_FULL) && extra && dead_room(g, ns.b.n - 1, &room_at, &room))
            rc = reuse_dead(s, g, old, &ns, room_at, room, &drop);
        else if (id && (!compacting || rc == HF_FULL)) {
            rc = append_slot(s, g, old, &ns, pad, extra, &drop);
            if (rc == HF_OK && !compacting && !extra) g->appended = pos, g->appended_n = ns.b.n;
        }
        else if (!id) rc = drop_slot(s, g, old, cut, keep, &drop);
        if (space) unlock(s, s->space_fid, hf::SPACE);
    }
    release(&ns);
    release(&drop);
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

namespace {

// hf_space_take_run; a new file's run (unnamed) is also told as such before the latch goes.
int take_run(hf_store* s, uint32_t n, uint32_t* first, bool unnamed) {
    int rc = lock(s, s->space_fid, hf::SPACE);
    if (rc) return rc;
    space_view v;
    rc = read_space(s, &v);
    if (rc == HF_OK && n == 0) rc = HF_FULL;
    if (rc == HF_OK && v.end - v.next_unused >= n) {
        // Listed before the record moves past them, as the chain's frames are (chain_run).
        *first = v.next_unused;
        rc = tell_run(s, *first, n);
        v.next_unused += n;
        if (rc == HF_OK) rc = write_space(s, &v);
    } else if (rc == HF_OK) {
        rc = v.count >= n ? chain_run(s, &v, n, first) : HF_FULL;
        if (rc == HF_FULL && uint64_t(v.count) + (v.end - v.next_unused) >= n) rc = sorted_run(s, &v, n, first);
    }
    for (uint32_t i = 0; rc == HF_OK && i < n; i++) rc = clear_frame(s, *first + i);
    if (rc == HF_OK && unnamed && s->ops->unnamed) s->ops->unnamed(s, *first, n);
    unlock(s, s->space_fid, hf::SPACE);
    return rc;
}

}  // namespace

int hf_space_take_run(hf_store* s, uint32_t n, uint32_t* first) { return take_run(s, n, first, false); }

int hf_space_give_run(hf_store* s, uint32_t first, uint32_t n) {
    if (!n) return HF_OK;
    if (s->index) s->index->given_back(s, first, n);  // before the frames can be handed out again
    int rc = lock(s, s->space_fid, hf::SPACE);
    if (rc) return rc;
    space_view v;
    fids run{};
    rc = read_space(s, &v);
    if (rc == HF_OK && (first < v.first || first >= v.next_unused || n > v.next_unused - first)) rc = HF_BADFILE;
    for (uint32_t i = 0; rc == HF_OK && i < n; i++)
        if (!push(&run, first + i)) rc = HF_NOMEM;
    if (rc == HF_OK) rc = space_free(s, run.v, run.n);
    release(&run);
    unlock(s, s->space_fid, hf::SPACE);
    return rc;
}

int hf_give_back_owed(hf_store* s) {
    if (!s->owed_n) return HF_OK;
    space_view v;
    int rc = read_space(s, &v);
    if (rc == HF_OK) rc = lock(s, s->space_fid, hf::SPACE);
    if (rc) return rc;
    // Taken off the store first: what space_free cannot give back it owes again.
    uint32_t* owed = s->owed;
    const uint32_t n = s->owed_n;
    s->owed = nullptr;
    s->owed_n = s->owed_cap = 0;
    rc = space_free(s, owed, n);
    std::free(owed);
    unlock(s, s->space_fid, hf::SPACE);
    return rc;
}

int hf_pending(hf_store* s, uint32_t gfid) {
    return fid_ok(s, gfid) ? pending(s, gfid) : HF_BADFILE;
}

bool hf_rewrite_pending(const frame* first) { return pending_of(first) != 0; }

int hf_settle(hf_store* s, uint32_t gfid) {
    if (!fid_ok(s, gfid)) return HF_BADFILE;
    int rc = lock_group(s, gfid, hf::GROUP_UPDATE);
    if (rc == HF_OK) unlock(s, gfid, hf::GROUP_UPDATE);
    return rc;
}

int hf_create(hf_store* s, uint32_t modulo, uint32_t mod_flags, file_ref* fr) {
    if (modulo == 0 || modulo > fr_mod::MODULO) return HF_BADFILE;
    uint32_t first;
    int rc = take_run(s, modulo, &first, true);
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
    if ((rc = lock_group(s, gfid, hf::GROUP_READ))) return rc;
    // The walk stops at the item (the first live slot of the id, as find gives it): a read lists no
    // slots, nor parses those after it.
    group g{};
    rc = load_frames(s, gfid, &g);
    const bool cs = cs_file(fr);
    slot hit{};
    if (rc == HF_OK)
        rc = scan_slots(s, &g, [&](const slot& sl) {
            if (sl.id_n != n || !same_id(&g, sl.id_at, id, n, cs)) return 0;
            hit = sl;
            return kStop;
        });
    if (rc == HF_OK) rc = HF_NOTFOUND;
    else if (rc == kStop)
        rc = (hit.flags & gi_flag::IND) ? read_ind(s, &g, &hit, out) : read_direct(&g, &hit, out);
    release(&g);
    unlock(s, gfid, hf::GROUP_READ);
    return rc;
}

namespace {

// Whether a secondary index covers fr: asked under the item's group update lock.
bool covered(hf_store* s, const file_ref* fr) { return s->index && s->index->covers(s, fr); }

// The text of slot i, for the indexes that are told of the change.
int old_text(hf_store* s, const group* g, int i, hf_text* out) {
    return (g->v[i].flags & gi_flag::IND) ? read_ind(s, g, &g->v[i], out) : read_direct(g, &g->v[i], out);
}

// ---- the layout of the group the last write left, for the next write of the same group ----
//
// A bulk change writes item after item of one group. While the caller holds the file from every
// other process's changes (hf_before.held, the same value) and the store's version of the group
// (hf_store_ops.version) has not moved since this process's last write of it, the group is as that
// write left it: the next finds its item among the slots remembered (an id's hash and length, then
// the slot itself compared) and appends where the group ends, with no walk of the group. Anything
// else than an append within the group's frames forgets the layout, and so does any doubt.
struct known_slot {
    size_t at;
    uint32_t hash, id_n;   // id_n kDeadSlot: the slot died since the walk
};
constexpr uint32_t kDeadSlot = UINT32_MAX;
struct known_group {
    const hf_store* s;
    uint64_t held, version;   // held 0: nothing known
    uint32_t gfid;
    fids chain;
    size_t end, last_at, dead;
    uint32_t last_count;
    known_slot* v;
    uint32_t n, cap;
    // v's places + 1 by their ids' hashes (open addressing, at most half full; 0 empty): a write
    // looks at the slots of its id's hash alone, not at every slot of the group.
    uint32_t* by_hash;
    uint32_t by_cap, by_shift;   // by_cap a power of two (0: none yet), by_shift 32 - its log2
};
known_group g_known;

void forget_known() {
    if (g_known.n && g_known.by_cap) std::memset(g_known.by_hash, 0, g_known.by_cap * sizeof *g_known.by_hash);
    g_known.held = 0;
    g_known.n = 0;
    g_known.chain.n = 0;
}

// The first place of hash h in by_hash (the ids of one group share their hash's rest by the modulo,
// so the place comes from the product's high bits).
uint32_t by_hash_at(uint32_t h) { return uint32_t(h * 2654435761u) >> g_known.by_shift; }

void by_hash_put(uint32_t j) {
    const uint32_t mask = g_known.by_cap - 1;
    uint32_t p = by_hash_at(g_known.v[j].hash);
    while (g_known.by_hash[p]) p = (p + 1) & mask;
    g_known.by_hash[p] = j + 1;
}

// The table of places grown to twice the slots known, at least: all of them placed again.
bool by_hash_room() {
    if (2 * g_known.n <= g_known.by_cap) return true;
    const uint32_t cap = g_known.by_cap ? 2 * g_known.by_cap : 64;
    uint32_t* t = static_cast<uint32_t*>(std::calloc(cap, sizeof *t));
    if (!t) return false;
    std::free(g_known.by_hash);
    g_known.by_hash = t;
    g_known.by_cap = cap;
    g_known.by_shift = uint32_t(32 - __builtin_ctz(cap));
    for (uint32_t j = 0; j + 1 < g_known.n; j++) by_hash_put(j);
    return true;
}

uint64_t version_of(hf_store* s, uint32_t gfid) { return s->ops->version ? s->ops->version(s, gfid) : 0; }

// The hash of the id of slot sl (read where it lies, or copied when it crosses a frame).
uint32_t id_hash(const group* g, const slot& sl, bool cs) {
    uint8_t whole[q4::kHashedIdMax];
    const size_t k = sl.id_n < sizeof whole ? sl.id_n : sizeof whole;
    const uint8_t* p = ptr_at(g, sl.id_at);
    if (sl.id_at % kData + k > size_t(kData)) {
        copy_out(g, sl.id_at, k, whole);
        p = whole;
    }
    return q4::item_hash(p, int(k), cs);
}

// One more slot known (false without memory: the caller forgets what is known).
bool know_slot(size_t at, uint32_t hash, uint32_t id_n) {
    if (!grow_push(g_known.v, g_known.n, g_known.cap, known_slot{at, hash, id_n}) || !by_hash_room()) return false;
    by_hash_put(g_known.n - 1);
    return true;
}

// What a walk of group gfid under hold `held` will know (after forget_known).
void start_known(const hf_store* s, uint64_t held, uint32_t gfid) {
    g_known.s = s;
    g_known.held = held;
    g_known.version = 0;
    g_known.gfid = gfid;
    g_known.end = g_known.last_at = g_known.dead = 0;
    g_known.last_count = 0;
}

// The group's bytes still end as the remembered layout says: its first byte is no final 0xFF (the
// last write left a slot in it), the last slot written parses where it was put, live, with its id's
// length, and the group's final 0xFF follows it. A group changed behind the version's back (a clear
// leaves a lone final 0xFF and zeros) fails this, at the cost of one slot's parse.
bool known_ends(const group* g) {
    if (!g_known.n || !g_known.by_cap) return false;
    slot last;
    const known_slot& e = g_known.v[g_known.n - 1];
    return e.at == g_known.last_at && g_known.end == g_known.last_at + g_known.last_count + 1 &&
           g_known.end < g->size && byte_at(g, 0) != mk::SM && byte_at(g, g_known.end) == mk::SM &&
           parse_slot(g, g_known.last_at, &last) == g_known.last_count && !(last.flags & gi_flag::DEAD) &&
           last.id_n == e.id_n;
}

// The group loaded in g is the one remembered, unchanged: its item (*i, 0 found, -1 none; *hit its
// slot, *k its place in the remembered list) and the group's end taken from what is remembered.
bool known_find(hf_store* s, group* g, uint64_t held, uint32_t gfid, const uint8_t* id, size_t n, bool cs,
                slot* hit, int* i, uint32_t* k) {
    if (!held || g_known.held != held || g_known.s != s || g_known.gfid != gfid ||
        g_known.chain.n != g->chain.n || g_known.version != version_of(s, gfid) || !g_known.version)
        return false;
    for (uint32_t f = 0; f < g->chain.n; f++)
        if (g_known.chain.v[f] != g->chain.v[f]) return false;
    if (!known_ends(g)) return false;
    // Of the live slots of the id (two only after a writer was killed between its steps), the first
    // in the group, as the walk finds it.
    const uint32_t h = q4::item_hash(id, int(n), cs), mask = g_known.by_cap - 1;
    uint32_t first = kDeadSlot;
    for (uint32_t p = by_hash_at(h); g_known.by_hash[p]; p = (p + 1) & mask) {
        const uint32_t j = g_known.by_hash[p] - 1;
        const known_slot& e = g_known.v[j];
        if (e.id_n != n || e.hash != h) continue;
        slot sl;
        if (!parse_slot(g, e.at, &sl) || sl.id_n != n || (sl.flags & gi_flag::DEAD)) return false;
        if (j < first && same_id(g, sl.id_at, id, n, cs)) first = j, *hit = sl;
    }
    *i = first == kDeadSlot ? -1 : 0;
    *k = first;
    g->end = g_known.end;
    g->last_at = g_known.last_at;
    g->last_count = g_known.last_count;
    g->dead = g_known.dead;
    return true;
}

// After a write of the group: what it left is remembered when it appended within the group's frames
// (old: the item's place in the list before, kDeadSlot none), forgotten otherwise.
void know_after(hf_store* s, const group* g, uint64_t held, uint32_t gfid, uint32_t old, const slot* was,
                const uint8_t* id, size_t n, bool cs) {
    const size_t z = g->appended_n;
    if (!held || g->appended == SIZE_MAX || g_known.held != held || g_known.gfid != gfid ||
        !know_slot(g->appended, q4::item_hash(id, int(n), cs), uint32_t(n))) {
        forget_known();
        return;
    }
    if (old != kDeadSlot) {
        g_known.v[old].id_n = kDeadSlot;
        g_known.dead += was->count + 1;
    }
    g_known.end = g->appended + z;
    g_known.last_at = g->appended;
    g_known.last_count = uint32_t(z - 1);
    if (!(g_known.version = version_of(s, gfid))) forget_known();
}

int check_update(const hf_store* s, const file_ref* fr, const uint8_t* id, size_t n) {
    int rc = check_file(s, fr);
    if (rc == HF_OK && !(fr->mod & fr_mod::UPDATES)) rc = HF_REFUSED;
    if (rc == HF_OK) rc = hf_check_id(id, n);
    return rc;
}

}  // namespace

// The old text is read from the group in hand only for whoever is told of it: the indexes, keep.
int hf_write_kept(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const uint8_t* text, size_t len,
                  const hf_before* b) {
    int rc = check_update(s, fr, id, n);
    if (rc) return rc;
    if (len > hf::kItemMax || (len && std::memchr(text, mk::SM, len))) return HF_BADITEM;
    uint32_t gfid = hf_group_of(fr, id, n);
    if ((rc = lock_group(s, gfid, hf::GROUP_UPDATE))) return rc;
    // The walk lists no slots: it keeps the item's alone (the first live slot of the id, as find
    // gives it), and update lists them only for a change that moves others. A group the last write
    // left as it is needs no walk; one the caller holds is remembered from the walk.
    group g{};
    slot hit{};
    int i = -1;
    uint32_t known = kDeadSlot;
    const bool cs = cs_file(fr);
    const uint64_t held = b ? b->held : 0;
    rc = load_frames(s, gfid, &g);
    if (rc == HF_OK && !known_find(s, &g, held, gfid, id, n, cs, &hit, &i, &known)) {
        forget_known();
        if (held) start_known(s, held, gfid);
        for (uint32_t f = 0; held && f < g.chain.n; f++)
            if (!push(&g_known.chain, g.chain.v[f])) g_known.held = 0;
        rc = scan_slots(s, &g, [&](const slot& sl) {
            if (g_known.held == held && held && !know_slot(sl.at, id_hash(&g, sl, cs), uint32_t(sl.id_n)))
                g_known.held = 0;
            if (i < 0 && sl.id_n == n && same_id(&g, sl.id_at, id, n, cs)) {
                hit = sl, i = 0;
                known = g_known.n - 1;
            }
            return 0;
        });
    }
    if (i == 0) g.v = &hit, g.n = 1;
    g.partial = true;
    const slot was = hit;
    hf_text before{nullptr, 0};
    const bool indexed = rc == HF_OK && covered(s, fr);
    const bool keep = b && b->keep;
    if ((indexed || keep) && i >= 0) rc = old_text(s, &g, i, &before);
    if (rc == HF_OK && keep && !b->keep(b->ctx, i >= 0 ? &before : nullptr)) rc = HF_NOMEM;
    if (rc == HF_OK) rc = update(s, &g, i, id, n, text, len);
    if (rc == HF_OK) know_after(s, &g, held, gfid, i >= 0 ? known : kDeadSlot, &was, id, n, cs);
    else forget_known();
    release(&g);
    if (rc == HF_OK && indexed) {
        hf_text after{const_cast<uint8_t*>(text), len};
        s->index->changed(s, fr, id, n, i >= 0 ? &before : nullptr, &after);
    }
    hf_text_free(&before);
    unlock(s, gfid, hf::GROUP_UPDATE);
    return rc;
}

int hf_write(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const uint8_t* text, size_t len) {
    return hf_write_kept(s, fr, id, n, text, len, nullptr);
}

int hf_delete_kept(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n, const hf_before* b) {
    int rc = check_update(s, fr, id, n);
    if (rc == HF_BADID) return HF_NOTFOUND;  // no item can have that id
    if (rc) return rc;
    uint32_t gfid = hf_group_of(fr, id, n);
    if ((rc = lock_group(s, gfid, hf::GROUP_UPDATE))) return rc;
    forget_known();
    group g{};
    rc = load_group(s, gfid, &g);
    int i = rc == HF_OK ? find(&g, id, n, cs_file(fr)) : -1;
    const bool keep = b && b->keep;
    if (rc == HF_OK && i < 0) {
        rc = HF_NOTFOUND;
        if (keep && !b->keep(b->ctx, nullptr)) rc = HF_NOMEM;
    }
    hf_text before{nullptr, 0};
    const bool indexed = rc == HF_OK && covered(s, fr);
    if (rc == HF_OK && (indexed || keep)) rc = old_text(s, &g, i, &before);
    if (rc == HF_OK && keep && !b->keep(b->ctx, &before)) rc = HF_NOMEM;
    if (rc == HF_OK) rc = update(s, &g, i, nullptr, 0, nullptr, 0);
    release(&g);
    if (rc == HF_OK && indexed) s->index->changed(s, fr, id, n, &before, nullptr);
    hf_text_free(&before);
    unlock(s, gfid, hf::GROUP_UPDATE);
    return rc;
}

int hf_delete(hf_store* s, const file_ref* fr, const uint8_t* id, size_t n) {
    return hf_delete_kept(s, fr, id, n, nullptr);
}

namespace {

// Empties one group. A damaged group is emptied too (clearing wants it empty), but none of its frames
// go back to the space: a damaged link may name a frame that another group uses.
int clear_group(hf_store* s, uint32_t gfid) {
    forget_known();
    group g{};
    int rc = load_group(s, gfid, &g), first_rc = rc;
    uint32_t frames = g.chain.n;
    if (rc == HF_DAMAGED) {
        g.n = 0;
        frames = 1;  // the primary frame alone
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
        for (uint32_t k = 1; k < frames; k++) push(&to_free, g.chain.v[k]);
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
    const bool indexed = covered(s, fr);
    if (indexed) s->index->clearing(s, fr);
    int first_rc = HF_OK;
    for (uint32_t i = 0; i < (fr->mod & fr_mod::MODULO); i++) {
        uint32_t gfid = uint32_t(fr->base) + i;
        rc = lock_group(s, gfid, hf::GROUP_UPDATE);
        if (rc == HF_OK) {
            rc = clear_group(s, gfid);
            unlock(s, gfid, hf::GROUP_UPDATE);
        }
        if (rc && !first_rc) first_rc = rc;
    }
    if (indexed) s->index->cleared(s, fr);
    return first_rc;
}

namespace {

// Calls fn for the live items of group gfid (read-locked), one pass over its frames where they lie;
// kStop when fn asked to stop.
int walk_group(hf_store* s, uint32_t gfid, hf_item_fn fn, void* ctx) {
    group g{};
    int rc = load_frames(s, gfid, &g);
    if (rc == HF_OK)
        rc = scan_slots(s, &g, [&](const slot& sl) {
            const uint8_t* id = ptr_at(&g, sl.id_at);
            uint8_t whole[hf::kIdMax];
            if (sl.id_at % kData + sl.id_n > size_t(kData)) {  // the id runs on into the next frame
                if (sl.id_n > sizeof whole) return damaged(s, g.chain.v[sl.at / kData]);
                copy_out(&g, sl.id_at, sl.id_n, whole);
                id = whole;
            }
            return fn(ctx, id, sl.id_n) ? kStop : 0;
        });
    release(&g);
    return rc;
}

// The frames of group i (primary frame gfid) and of its indirect items' chains, to fn.
int frames_of_group(hf_store* s, uint32_t gfid, uint32_t i, hf_frame_fn fn, void* ctx) {
    group g{};
    int rc = load_frames(s, gfid, &g);
    for (uint32_t k = 0; k < g.chain.n; k++) fn(ctx, g.chain.v[k], i, nullptr, 0);
    if (rc == HF_OK)
        rc = scan_slots(s, &g, [&](const slot& sl) {
            if (!(sl.flags & gi_flag::IND)) return 0;
            uint8_t id[hf::kIdMax];
            const size_t n = sl.id_n < sizeof id ? sl.id_n : sizeof id;
            copy_out(&g, sl.id_at, n, id);
            fids chain{};
            const uint32_t first = ind_fid(&g, &sl);
            int r = first && fid_ok(s, first) ? load_chain(s, first, &chain, nullptr, 0)
                                              : damaged(s, g.chain.v[sl.at / kData]);
            for (uint32_t k = 0; k < chain.n; k++) fn(ctx, chain.v[k], i, id, n);
            release(&chain);
            return r;
        });
    release(&g);
    return rc;
}

}  // namespace

int hf_frames(hf_store* s, const file_ref* fr, hf_frame_fn fn, void* ctx) {
    int rc = check_file(s, fr);
    if (rc) return rc;
    for (uint32_t i = 0; i < (fr->mod & fr_mod::MODULO); i++) {
        const uint32_t gfid = uint32_t(fr->base) + i;
        int r = lock_group(s, gfid, hf::GROUP_READ);
        if (r == HF_OK) {
            r = frames_of_group(s, gfid, i, fn, ctx);
            unlock(s, gfid, hf::GROUP_READ);
        }
        if (r != HF_OK && rc == HF_OK) rc = r;
    }
    return rc;
}

namespace {

// Writes the group's final 0xFF at byte `at` of its data.
int end_at(hf_store* s, const group* g, size_t at) {
    const uint32_t fid = g->chain.v[at / kData];
    frame* f = s->ops->get(s, fid, hf::WRITE);
    if (!f) {
        s->bad_fid = fid;
        return HF_IO;
    }
    f->data[at % kData] = mk::SM;
    s->ops->put(s, fid, f, hf::WRITE);
    return 1;
}

}  // namespace

int hf_end_cut_group(hf_store* s, uint32_t gfid) {
    forget_known();
    group g{};
    int rc = load_frames(s, gfid, &g);
    size_t at = 0, last = SIZE_MAX;
    while (rc == HF_OK) {
        if (at < g.size && byte_at(&g, at) == mk::SM) break;   // the group's end lies before the cut
        slot sl;
        // A slot that would run past the frames left, or no room for its header: the group ends
        // before it; with no byte left for the final 0xFF, before the slot ahead of it.
        const bool past = at + sizeof(group_item) > g.size || !parse_slot(&g, at, &sl);
        if (past && at + sizeof(group_item) <= g.size) {
            group_item h;
            copy_out(&g, at, sizeof h, reinterpret_cast<uint8_t*>(&h));
            if (at + q4::gi_count(&h) < g.size) {   // it fits, so the cut did not make it bad
                rc = damaged(s, g.chain.v[at / kData]);
                break;
            }
        }
        if (past) {
            rc = at < g.size ? end_at(s, &g, at) : last != SIZE_MAX ? end_at(s, &g, last) : damaged(s, gfid);
            break;
        }
        last = at;
        at += sl.count + 1;
    }
    release(&g);
    return rc;
}

int hf_walk_group(hf_store* s, uint32_t gfid, hf_item_fn fn, void* ctx) {
    int rc = lock_group(s, gfid, hf::GROUP_READ);
    if (rc) return rc;
    rc = walk_group(s, gfid, fn, ctx);
    unlock(s, gfid, hf::GROUP_READ);
    return rc == kStop ? HF_OK : rc;
}

int hf_walk(hf_store* s, const file_ref* fr, hf_item_fn fn, void* ctx) {
    int rc = check_file(s, fr);
    for (uint32_t i = 0; rc == HF_OK && i < (fr->mod & fr_mod::MODULO); i++) {
        uint32_t gfid = uint32_t(fr->base) + i;
        if ((rc = lock_group(s, gfid, hf::GROUP_READ))) break;
        rc = walk_group(s, gfid, fn, ctx);
        unlock(s, gfid, hf::GROUP_READ);
        if (rc == kStop) return HF_OK;
    }
    return rc;
}
