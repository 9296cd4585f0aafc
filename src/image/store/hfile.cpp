// Hashed files: reading and rewriting groups and indirect chains over a frame store (see hfile.h).
// A change is computed whole in memory first (the group's new data, the frames it needs); only when
// every frame it needs has been taken from the overflow space are frames written, so a refused or
// failed update leaves the file as it was. This file holds the interface; the parts it rests on are
// named in hfile_impl.h,
// the layout cache a write keeps in hfile_layout.h.
#include "image/store/hfile.h"
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include "image/store/hfile_impl.h"
#include "image/store/hfile_layout.h"
#include "q4/group_item.h"

using namespace hf::impl;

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
    // A new file's frames are cleared as empty groups here, so that nothing can fail once the store
    // lists the run as unnamed. A run the record already moved past that cannot be cleared (a short
    // pool) is owed back to the free chain (vm_retry gives it back after the call): never lost.
    const bool taken = rc == HF_OK;
    for (uint32_t i = 0; rc == HF_OK && i < n; i++) {
        forget_layout(*first + i);   // a frame of a file deleted since may have been a group remembered
        rc = unnamed ? empty_group(s, *first + i) : clear_frame(s, *first + i);
    }
    for (uint32_t i = 0; rc != HF_OK && taken && i < n; i++) {
        const uint32_t fid = *first + i;
        owe(s, &fid, 1);
    }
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
    const int rc = take_run(s, modulo, &first, true);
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
    assert(out && (id || n == 0));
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

// The old text of slot i as a change hands it over: to keep alone (no index told of it after the
// group is let go), a direct item that lies within one frame is lent where it lies (*lent: the
// caller frees nothing), since keep reads it only during its call, under the group's update lock;
// else a copy.
int text_for_keep(hf_store* s, const group* g, int i, bool indexed, hf_text* out, bool* lent) {
    const slot& sl = g->v[i];
    *lent = false;
    if (indexed || (sl.flags & gi_flag::IND)) return old_text(s, g, i, out);
    size_t n = sl.pay_n;
    if (n && byte_at(g, sl.pay_at + n - 1) == mk::AM) n--;
    while (n && byte_at(g, sl.pay_at + n - 1) == mk::SM) n--;
    if (sl.pay_at % kData + n > size_t(kData)) return read_direct(g, &sl, out);
    *out = hf_text{n ? const_cast<uint8_t*>(ptr_at(g, sl.pay_at)) : nullptr, n};
    *lent = true;
    return HF_OK;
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
    // The group's first frame is taken before its lock and kept to the end, so that the lock's look
    // for an unfinished rewrite and the load find it taken instead of each looking it up in the pool
    // (null: lock_group or the load reports the frame).
    frame* first = s->ops->get(s, gfid, hf::READ);
    if ((rc = lock_group(s, gfid, hf::GROUP_UPDATE))) {
        if (first) s->ops->put(s, gfid, first, hf::READ);
        return rc;
    }
    // The walk lists no slots: it keeps the item's alone (the first live slot of the id, as find
    // gives it), and update lists them only for a change that moves others. A group the last write
    // left as it is needs no walk; one the caller holds is learnt from the walk.
    group g{};
    slot hit{};
    int i = -1;
    uint32_t known = layout_cache::kNone;
    const bool cs = cs_file(fr);
    const uint64_t held = b ? b->held : 0;
    layout_cache& layout = layout_of(gfid);
    rc = load_frames(s, gfid, &g, !layout.may_know(s, held, gfid));
    if (rc == HF_OK && !layout.find(s, &g, held, gfid, id, n, cs, &hit, &i, &known)) {
        layout.walk_begins(s, held, gfid, &g);
        rc = scan_slots(s, &g, [&](const slot& sl) {
            const uint32_t k = layout.saw(&g, sl, cs);
            if (i < 0 && sl.id_n == n && same_id(&g, sl.id_at, id, n, cs)) {
                hit = sl, i = 0;
                known = k;
            }
            return 0;
        });
    }
    if (i == 0) g.v = &hit, g.n = 1;
    g.partial = true;
    const slot was = hit;
    hf_text before{nullptr, 0};
    bool lent = false;
    const bool indexed = rc == HF_OK && covered(s, fr);
    const bool keep = b && b->keep;
    if ((indexed || keep) && i >= 0) rc = text_for_keep(s, &g, i, indexed, &before, &lent);
    if (rc == HF_OK && keep && !b->keep(b->ctx, i >= 0 ? &before : nullptr)) rc = HF_NOMEM;
    // Lent from the frames the update is about to change: forgotten before it (nothing to free).
    if (lent) before = hf_text{nullptr, 0};
    if (rc == HF_OK) rc = update(s, &g, i, id, n, text, len);
    if (rc == HF_OK) layout.after(s, &g, held, gfid, i >= 0 ? known : layout_cache::kNone, &was, id, n, cs);
    else layout.forget();
    release(&g);
    if (rc == HF_OK && indexed) {
        hf_text after{const_cast<uint8_t*>(text), len};
        s->index->changed(s, fr, id, n, i >= 0 ? &before : nullptr, &after);
    }
    hf_text_free(&before);
    unlock(s, gfid, hf::GROUP_UPDATE);
    if (first) s->ops->put(s, gfid, first, hf::READ);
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
    forget_layout(gfid);
    group g{};
    rc = load_group(s, gfid, &g);
    int i = rc == HF_OK ? find(&g, id, n, cs_file(fr)) : -1;
    const bool keep = b && b->keep;
    if (rc == HF_OK && i < 0) {
        rc = HF_NOTFOUND;
        if (keep && !b->keep(b->ctx, nullptr)) rc = HF_NOMEM;
    }
    hf_text before{nullptr, 0};
    bool lent = false;
    const bool indexed = rc == HF_OK && covered(s, fr);
    if (rc == HF_OK && (indexed || keep)) rc = text_for_keep(s, &g, i, indexed, &before, &lent);
    if (rc == HF_OK && keep && !b->keep(b->ctx, &before)) rc = HF_NOMEM;
    if (lent) before = hf_text{nullptr, 0};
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
    forget_layout(gfid);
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
    forget_layout(gfid);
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
    assert(s && fn);
    int rc = lock_group(s, gfid, hf::GROUP_READ);
    if (rc) return rc;
    rc = walk_group(s, gfid, fn, ctx);
    unlock(s, gfid, hf::GROUP_READ);
    return rc == kStop ? HF_OK : rc;
}

int hf_walk(hf_store* s, const file_ref* fr, hf_item_fn fn, void* ctx) {
    assert(fn);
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
