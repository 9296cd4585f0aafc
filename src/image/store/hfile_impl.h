// What the files of the hashed-file layer share (not a public interface: hfile.h is): the buffers
// and FID lists, a group read where its frames lie and the walk of its slots, and the entries each
// part offers the others. The parts: hfile_space.cpp (chains of frames, the overflow space),
// hfile_group.cpp (a group's content read where it lies), hfile_update.cpp (updates a killed process
// cannot tear), hfile_layout.h/.cpp (the layout of the group a write left, for the next write),
// hfile.cpp (the interface). The walk of a group's slots stays inline here: every read
// and write runs it once per slot.
#pragma once
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "image/store/hfile.h"
#include "q4/group_item.h"
#include "q4/hwswap.h"
#include "q4/slot_walk.h"

namespace hf::impl {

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
inline bool reserve(bytes* b, size_t more) {
    if (b->n + more <= b->cap) return true;
    size_t cap = b->cap ? b->cap * 2 : (more > 64 ? more : 64);
    while (cap < b->n + more) cap *= 2;
    uint8_t* p = static_cast<uint8_t*>(std::realloc(b->p, cap));
    if (!p) return false;
    b->p = p;
    b->cap = cap;
    return true;
}

inline bool append(bytes* b, const void* src, size_t n) {
    if (!reserve(b, n)) return false;
    if (n) std::memcpy(b->p + b->n, src, n);
    b->n += n;
    return true;
}

inline bool append_fill(bytes* b, uint8_t c, size_t n) {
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
inline bool grow_push(T*& v, uint32_t& n, uint32_t& cap, const T& x) {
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

inline bool push(fids* f, uint32_t fid) { return grow_push(f->v, f->n, f->cap, fid); }

inline void release(bytes* b) { std::free(b->p); *b = bytes{}; }
inline void release(fids* f) { std::free(f->v); *f = fids{}; }

inline bool fid_ok(const hf_store* s, uint32_t fid) { return fid >= s->lo_fid && fid <= s->hi_fid; }
inline uint32_t frames_for(size_t n) { return n ? uint32_t((n + kData - 1) / kData) : 1; }

inline int damaged(hf_store* s, uint32_t fid) {
    s->bad_fid = fid;
    return HF_DAMAGED;
}

// ---- chains of frames (hfile_space.cpp) ----

// Follows the chain from first, collecting its FIDs and (when data is given) its data areas, until the
// data holds at least `want` bytes (0: the whole chain). A link outside the store or a chain longer
// than the store holds is damage.
int load_chain(hf_store* s, uint32_t first, fids* out, bytes* data, size_t want);
// Writes data over the frames of the chain, linking them in order; the first frame's back link is
// back0. Only the data and the links are written: a primary frame's trailer keeps its lock fields.
int write_chain(hf_store* s, const fids* chain, const uint8_t* data, size_t n, uint32_t back0 = 0);
// Writes n bytes at offset off of the data of the chain (offsets run on across its frames). Each
// byte lands with one store, so a single byte or a header field within a frame changes at once.
int write_span(hf_store* s, const fids* chain, size_t off, const void* src, size_t n);
// Sets the forward link of frame fid.
int set_link(hf_store* s, uint32_t fid, uint32_t next);

// ---- overflow space (hfile_space.cpp) ----

// Frames taken from the space that no file reaches because the update failed: owed back to the free
// chain (hf_give_back_owed).
bool owe(hf_store* s, const uint32_t* v, uint32_t n);

struct space_view {
    uint32_t first, end, next_unused, head, count;
};

int read_space(hf_store* s, space_view* v);
// The record's four moving words change with one store (see hfile_space.cpp).
int write_space(hf_store* s, const space_view* v);

inline int lock(hf_store* s, uint32_t fid, int kind) {
    return !s->ops->lock || s->ops->lock(s, fid, kind) == 0 ? HF_OK : HF_LOCKED;
}
inline void unlock(hf_store* s, uint32_t fid, int kind) {
    if (s->ops->unlock) s->ops->unlock(s, fid, kind);
}

int clear_frame(hf_store* s, uint32_t fid);
// A frame cleared as an empty group (a new file's primary frame).
int empty_group(hf_store* s, uint32_t fid);
// Takes n frames (cleared) into out, from the free chain first: either all of them or none.
int space_alloc(hf_store* s, uint32_t n, fids* out);
// Gives frames back to the free chain (those a failure leaves out of it are owed): done once it
// answers, HF_OK (HF_NOMEM only when the owed ones could not be listed); never to be made again.
int space_free(hf_store* s, const uint32_t* v_fid, uint32_t n);
// Tells the store that the run first..first+n-1 is in flight for the update under way.
int tell_run(hf_store* s, uint32_t first, uint32_t n);
// A run of n frames for a new file off the free chain: one stretch of it (chain_run, HF_FULL when
// none is long enough), else the free frames mapped and linked again in order (sorted_run).
int chain_run(hf_store* s, space_view* v, uint32_t n, uint32_t* first);
int sorted_run(hf_store* s, space_view* v, uint32_t n, uint32_t* first);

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
    fids chain;           // after an append that linked frames, those too (f, nf and size: as loaded)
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
    size_t appended;      // where update appended the new slot (else SIZE_MAX)
    size_t appended_n;    // and the slot's bytes, its final 0xFF included
};


// The group's live slots listed into g (the process's scratch array when free), and a group's frames
// handed back.
bool push_slot(group* g, const slot& sl);
void release(group* g);

inline const uint8_t* ptr_at(const group* g, size_t o) { return g->f[o / kData]->data + o % kData; }
inline uint8_t byte_at(const group* g, size_t o) { return *ptr_at(g, o); }

// Calls fn(p, k) for the pieces of the bytes [o, o + n) of the group, frame by frame, while it
// returns true; false when it stopped.
template <class F>
inline bool pieces(const group* g, size_t o, size_t n, F fn) {
    while (n) {
        size_t k = kData - o % kData;
        if (k > n) k = n;
        if (!fn(ptr_at(g, o), k)) return false;
        o += k;
        n -= k;
    }
    return true;
}

inline void copy_out(const group* g, size_t o, size_t n, uint8_t* out) {
    pieces(g, o, n, [&](const uint8_t* p, size_t k) {
        std::memcpy(out, p, k);
        out += k;
        return true;
    });
}

inline bool equal_at(const group* g, size_t o, const uint8_t* q, size_t n) {
    return pieces(g, o, n, [&](const uint8_t* p, size_t k) {
        const bool same = std::memcmp(p, q, k) == 0;
        q += k;
        return same;
    });
}

// The first of the bytes p[from, to) that ends an id (a mark above the text mark), or to.
inline size_t id_end_in(const uint8_t* p, size_t from, size_t to) {
    while (from < to && !q4::id_end(p[from])) from++;
    return from;
}

// The same for the bytes [from, to) of the group.
inline size_t id_end_at(const group* g, size_t from, size_t to) {
    size_t at = from;
    pieces(g, from, to - from, [&](const uint8_t* p, size_t k) {
        const size_t i = id_end_in(p, 0, k);
        at += i;
        return i == k;
    });
    return at;
}

// Takes the frames of the group chain from first (a link outside the store or a chain longer than the
// store holds is damage); they stay taken until release. walk: a walk of the group's slots follows,
// so every line of the frames is asked for at once (a write the kept layout answers reads a few).
int load_frames(hf_store* s, uint32_t first, group* g, bool walk = true);

// Reads the slot at `at`; returns its count, or 0 when the slot does not hold the layout.
inline uint32_t parse_slot(const group* g, size_t at, slot* o) {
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
    // A dead slot's bytes are nobody's: the walk needs only its count and its final 0xFF (as the run
    // time's reader of the pool takes it), not its id and body parsed.
    bool enter(const group_item& h) {
        if (h.flags & gi_flag::DEAD) {
            count = q4::gi_count(&h);
            return at + count < g->size && byte_at(g, at + count) == mk::SM;
        }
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
inline int scan_slots(hf_store* s, group* g, F visit) {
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
int load_group(hf_store* s, uint32_t fid, group* g);

inline bool same_id(const group* g, size_t at, const uint8_t* id, size_t n, bool cs) {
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

// The place of the first live slot of the id in g's list, or -1.
int find(const group* g, const uint8_t* id, size_t n, bool cs);
// The first FID of an indirect item's chain, from its slot; 0 when the digits are not a FID.
uint32_t ind_fid(const group* g, const slot* sl);
// The group's new data: its live slots except `skip`, then (when id is given) the new slot.
bool build_group(const group* g, int skip, const uint8_t* id, size_t idn, uint8_t flags, uint32_t len,
                 const uint8_t* pay, size_t payn, bytes* out);

inline bool cs_file(const file_ref* fr) { return (fr->mod & fr_mod::CASE_SENSITIVE) != 0; }

inline int check_file(const hf_store* s, const file_ref* fr) {
    assert(s && fr);   // every entry that names a file comes through here
    uint32_t m = fr->mod & fr_mod::MODULO;
    if (m == 0 || fr->base < 0 || !fid_ok(s, uint32_t(fr->base)) || !fid_ok(s, uint32_t(fr->base) + m - 1))
        return HF_BADFILE;
    return HF_OK;
}

// The chain of an indirect item: its FIDs, and (when data is given) its data up to the end the slot
// records. A chain that cannot be followed is reported as damaged.
int load_ind(hf_store* s, const group* g, const slot* sl, fids* chain, bytes* data);
// An item's text read back, from its chain or from its slot.
int read_ind(hf_store* s, const group* g, const slot* sl, hf_text* out);
int read_direct(const group* g, const slot* sl, hf_text* out);
// The chain's FID as the slot keeps it: kFidDigits hex digits.
void hex_fid(uint32_t fid, uint8_t* out);

// ---- updates a killed process cannot tear (hfile_update.cpp) ----

// The published rewrite of a group, in the overflow-id words of its primary frame's trailer: the frame
// holding the group's new first frame (0: none) and the overflow chain it replaces.
constexpr size_t kPendingShadow = 0, kPendingOld = 4;

inline uint32_t pending_of(const frame* f) { return q4::get_hw(f->t.oid + kPendingShadow); }

// Finishes the rewrite published in the primary frame gfid (the caller holds the group's update lock
// and, when `latched`, the space latch).
int settle(hf_store* s, uint32_t gfid, bool latched);
// 1 when a rewrite of the group is published and not finished, 0 when not, or an error.
int pending(hf_store* s, uint32_t gfid);
// Takes the group lock of `kind` on gfid with no unfinished rewrite left in the group.
int lock_group(hf_store* s, uint32_t gfid, int kind);
// The update of one group: drops the live slot `old` (-1 none) and, when id is given, adds the new
// item (a group a write walked for its item alone, partial, is listed whole when the change needs it).
int update(hf_store* s, group* g, int old, const uint8_t* id, size_t idn, const uint8_t* text, size_t len);

}  // namespace hf::impl
