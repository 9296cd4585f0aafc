// Hashed files: chains of frames and the overflow space whose free chain and never-used tail give
// frames to the groups and take them back (see hfile.h; the layer's shared parts in hfile_impl.h).
#include <emmintrin.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include "image/store/hfile_impl.h"
#include "q4/hwswap.h"
#include "q4/ovf_space.h"

using q4::get_hw;
using q4::put_hw;

namespace hf::impl {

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
int write_chain(hf_store* s, const fids* chain, const uint8_t* data, size_t n, uint32_t back0) {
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
// a frame while the update still holds its group's. False when there was no memory to list them.
bool owe(hf_store* s, const uint32_t* v, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (!grow_push(s->owed, s->owed_n, s->owed_cap, v[i])) return false;  // lost as before
    return true;
}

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

namespace {
// A frame made zero, its first byte then set to first (0, or a group's end mark).
int blank_frame(hf_store* s, uint32_t fid, uint8_t first) {
    frame* f = s->ops->get(s, fid, hf::CLEAR);
    if (!f) {
        s->bad_fid = fid;
        return HF_IO;
    }
    std::memset(f, 0, sizeof *f);
    f->data[0] = first;
    s->ops->put(s, fid, f, hf::CLEAR);
    return HF_OK;
}
}  // namespace

int clear_frame(hf_store* s, uint32_t fid) { return blank_frame(s, fid, 0); }

int empty_group(hf_store* s, uint32_t fid) { return blank_frame(s, fid, mk::SM); }

namespace {

// The link of frame fid, the i-th of the free chain, checked: the frame carries the free mark and
// its link stays in the space. The chain is the record's count of frames from its head: the last
// one's link is not followed (0 is given for it), so that a run taken from the middle of the chain
// needs no link of the chain's to change before the record does (chain_run). A damaged chain never
// hands out a live frame.
int chain_next(hf_store* s, const space_view* v, uint32_t i, uint32_t fid, uint32_t* next) {
    frame* f = s->ops->get(s, fid, hf::READ);
    if (!f) {
        s->bad_fid = fid;
        return HF_IO;
    }
    const ovf_free* m = reinterpret_cast<const ovf_free*>(f->data);
    const bool marked = std::memcmp(m->magic, q4::kOvfFreeMagic, 4) == 0 && get_hw(&m->space_fid) == s->space_fid;
    const uint32_t link = get_hw(&f->t.fwd);
    s->ops->put(s, fid, f, hf::READ);
    const bool last = i + 1 == v->count;
    *next = last ? 0 : link;
    return marked && (last || (link >= v->first && link < v->end)) ? HF_OK : damaged(s, fid);
}

}  // namespace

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
        uint32_t next;
        rc = chain_next(s, &v, i, head, &next);
        if (rc == HF_OK && !push(out, head)) rc = HF_NOMEM;
        if (rc) {
            out->n = start;
            return rc;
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
// has unlinked the frames already: those a failure (a frame that cannot be had, a short pool) leaves
// out of the chain are owed, and the give-back is done all the same (HF_OK): a caller that made it
// again would give back twice the frames that did reach the chain, which then runs into itself.
// HF_NOMEM only when the frames could not even be listed as owed.
int space_free(hf_store* s, const uint32_t* v_fid, uint32_t n) {
    if (!n) return HF_OK;
    space_view v;
    if (read_space(s, &v) != HF_OK) return owe(s, v_fid, n) ? HF_OK : HF_NOMEM;
    if (s->ops->in_flight) s->ops->in_flight(s, v_fid, n);
    bool listed = true;
    uint32_t i = 0;
    for (; i < n; i++) {
        uint32_t fid = v_fid[i];
        if (fid < v.first || fid >= v.next_unused) continue;
        frame* f = s->ops->get(s, fid, hf::WRITE);
        if (!f) {
            s->bad_fid = fid;
            listed = owe(s, v_fid + i, n - i);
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
    if (write_space(s, &v) != HF_OK) listed = owe(s, v_fid, i) && listed;
    return listed ? HF_OK : HF_NOMEM;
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

namespace {

// The stretch of n frames that ends at the at-th frame of the chain (pred the frame before it, 0 at
// the head; next the one after it, 0 at the end) comes off the chain with one store of the record:
// at the head the head moves past it; at the end the count alone goes down (the frame before it is
// then the chain's last, whose link is not followed). In the middle the chain's last frame is first
// linked to the head, and the record then starts the chain after the stretch: the frames after it,
// then those before it. A process killed between the two writes leaves the old record, whose chain
// ends before the new link: no frame off the chain, none counted twice.
int take_stretch(hf_store* s, space_view* v, uint32_t n, uint32_t pred, uint32_t at, uint32_t next) {
    if (pred && next) {
        uint32_t last = 0;
        for (uint32_t i = at + 1, fid = next; i < v->count; i++) {
            last = fid;
            if (const int rc = chain_next(s, v, i, fid, &fid)) return rc;
        }
        if (const int rc = set_link(s, last, v->head)) return rc;
    }
    if (!pred || next) v->head = next;
    v->count -= n;
    return write_space(s, v);
}

}  // namespace

// A run of n frames whose FIDs follow each other from the free chain, when the never-used tail is
// too short: a deleted file's groups go back to the chain one after the other (space_free links
// them in order), so such a run lies on the chain as one stretch, in either direction, and comes
// off it with one store of the record (take_stretch). The frames are told in flight first.
// HF_FULL when no stretch of n is found.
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
            const int rc = tell_run(s, *first, n);
            return rc ? rc : take_stretch(s, v, n, seg_pred, i, next);
        }
        prev = fid;
        fid = next;
    }
    return HF_FULL;
}

namespace {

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

// The frames free in the map, ascending.
int free_list(const space_view* v, const uint8_t* map, fids* out) {
    for (uint32_t fid = v->first; fid < v->next_unused; fid++)
        if (map[fid - v->first] && !push(out, fid)) return HF_NOMEM;
    return HF_OK;
}

// Links the frames free in the map (below v->next_unused) in FID order, into *after.
int link_in_order(hf_store* s, const space_view* v, const uint8_t* map, space_view* after) {
    after->head = after->count = 0;
    uint32_t prev = 0;
    for (uint32_t fid = v->first; fid < v->next_unused; fid++) {
        if (!map[fid - v->first]) continue;
        if (const int rc = prev ? set_link(s, prev, fid) : HF_OK) return rc;
        if (!prev) after->head = fid;
        prev = fid;
        after->count++;
    }
    return prev ? set_link(s, prev, 0) : HF_OK;
}

}  // namespace

// A run of n frames when no stretch of the chain holds one (frames given back one by one by many
// updates lie on the chain in any order): the free frames are mapped, the lowest run of n taken
// (from the chain's frames, with the never-used tail when the run reaches it), free frames left
// at the top of the used part go back to the tail, and the rest are linked again in FID order, so
// that runs lie on the chain as stretches from then on. The record says "no free chain" while the
// links change, and every free frame is listed in flight before it does: a process killed
// meanwhile leaves them to the next start (the check counts them in flight), and a frame that
// cannot be had meanwhile (a short pool) leaves every one of them owed, given back after the call
// as an update's frames are. It never leaves a chain that disagrees with its count.
int sorted_run(hf_store* s, space_view* v, uint32_t n, uint32_t* first) {
    uint8_t* map = nullptr;
    fids was_free{};
    int rc = free_map(s, v, &map);
    if (rc == HF_OK && !find_free_run(v, map, n, first)) rc = HF_FULL;
    if (rc == HF_OK) rc = free_list(v, map, &was_free);
    if (rc == HF_OK && s->ops->in_flight) s->ops->in_flight(s, was_free.v, was_free.n);
    if (rc == HF_OK) rc = tell_run(s, *first, n);
    space_view after = *v;
    bool detached = false;
    if (rc == HF_OK) {
        for (uint32_t k = 0; k < n; k++)
            if (*first + k < v->next_unused) map[*first + k - v->first] = 0;
        if (*first + n > after.next_unused) after.next_unused = *first + n;
        while (after.next_unused > *first + n && map[after.next_unused - 1 - v->first]) {
            map[after.next_unused - 1 - v->first] = 0;
            after.next_unused--;
        }
        space_view none = *v;
        none.head = none.count = 0;
        rc = write_space(s, &none);
        detached = rc == HF_OK;
    }
    if (rc == HF_OK) rc = link_in_order(s, v, map, &after);
    if (rc == HF_OK) rc = write_space(s, &after);
    if (rc == HF_OK) *v = after;
    else if (detached) owe(s, was_free.v, was_free.n);
    release(&was_free);
    std::free(map);
    return rc;
}

}  // namespace hf::impl
