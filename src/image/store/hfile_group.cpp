// Hashed files: a group's content read where its frames lie, its slots listed, an item's text read
// back, a group's data built anew (see hfile.h; the layer's shared parts in hfile_impl.h).
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include "image/store/hfile_impl.h"
#include "q4/hwswap.h"

using q4::get_hw;

namespace hf::impl {

namespace {

// The slots of the group being worked on: one array kept for the process (which runs the layer on one
// thread), so that a call does not allocate it again; a group loaded while another holds it
// allocates its own.
slot* g_scratch;
uint32_t g_scratch_cap;
bool g_scratch_busy;

// The frame and FID arrays of the last group released, for the next group loaded: a write loads one
// group and releases it, and took two blocks for them each time. A group loaded while another holds
// them allocates its own; arrays grown past kSpareMax entries are let go.
struct spare_chain {
    frame** f;
    uint32_t fcap;
    uint32_t* fid;
    uint32_t fidcap;
};
spare_chain g_spare;
constexpr uint32_t kSpareMax = 1024;

void take_spare_chain(group* g) {
    if (g->f || g->chain.v || !g_spare.f) return;
    g->f = g_spare.f;
    g->fcap = g_spare.fcap;
    g->chain.v = g_spare.fid;
    g->chain.cap = g_spare.fidcap;
    g_spare = spare_chain{};
}

void give_back_chain(group* g) {
    if (!g_spare.f && g->f && g->chain.v && g->fcap <= kSpareMax && g->chain.cap <= kSpareMax) {
        g_spare = spare_chain{g->f, g->fcap, g->chain.v, g->chain.cap};
        return;
    }
    std::free(g->f);
    release(&g->chain);
}

}  // namespace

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
    give_back_chain(g);
    if (g->partial) {
    } else if (g->scratch) g_scratch_busy = false;
    else if (!g_scratch) g_scratch = g->v, g_scratch_cap = g->cap;  // the first array is kept
    else std::free(g->v);
    *g = group{};
}

namespace {

bool append_from(bytes* b, const group* g, size_t o, size_t n) {
    return reserve(b, n) && pieces(g, o, n, [b](const uint8_t* p, size_t k) { return append(b, p, k); });
}

}  // namespace

// Takes the frames of the group chain from first (a link outside the store or a chain longer than the
// store holds is damage); they stay taken until release.
constexpr size_t kLine = 64;   // a cache line
int load_frames(hf_store* s, uint32_t first, group* g, bool walk) {
    const uint32_t limit = s->hi_fid - s->lo_fid + 1;
    g->s = s;
    take_spare_chain(g);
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
        if (walk)
            for (size_t o = 0; o < size_t(kData); o += kLine) __builtin_prefetch(f->data + o);
        prev = fid;
        fid = get_hw(&f->t.fwd);
    }
    g->size = size_t(g->nf) * kData;
    return HF_OK;
}

// Loads the group whose primary frame is fid and lists its live slots.
int load_group(hf_store* s, uint32_t fid, group* g) {
    int rc = load_frames(s, fid, g);
    if (rc) return rc;
    return scan_slots(s, g, [g](const slot& sl) { return push_slot(g, sl) ? 0 : int(HF_NOMEM); });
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

namespace {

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

}  // namespace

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

}  // namespace hf::impl
