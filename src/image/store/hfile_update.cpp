// Hashed files: the update of one group, in steps a killed process cannot tear (see hfile.h; the
// layer's shared parts in hfile_impl.h).
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include "image/store/hfile_impl.h"
#include "image/store/hfile_layout.h"
#include "q4/hwswap.h"

using q4::get_hw;
using q4::put_hw;

namespace hf::impl {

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
    forget_layout(gfid);   // the group changes under what a write remembered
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

namespace {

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
    // Each buffer is taken once at its final size: appended to piece by piece it would be reallocated
    // (and copied) on the way, on every write.
    if (!reserve(&o->b, sizeof(group_item) + idn + 1 + (o->ind ? kFidDigits : len) + 2) ||
        (o->ind && !reserve(&o->idata, 1 + idn + 1 + len + 2)))
        return false;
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
    if (rc == HF_OK && !(reserve(&tail, pad + z + 1) && append_fill(&tail, mk::SM, pad + 1) &&
                         append(&tail, ns->b.p + 1, z - 1) && append(&tail, &sm, 1)))
        rc = HF_NOMEM;
    // The group's frames and those linked behind them, as one chain; the group's own when none are.
    for (uint32_t i = 0; rc == HF_OK && more.n && i < g->chain.n + more.n; i++)
        if (!push(&all, i < g->chain.n ? g->chain.v[i] : more.v[i - g->chain.n])) rc = HF_NOMEM;
    const fids* span = more.n ? &all : &g->chain;
    const size_t have = size_t(g->chain.n) * kData;
    if (rc == HF_OK && more.n) rc = write_chain(s, &more, tail.p + (have - end), tail.n - (have - end),
                                                g->chain.v[g->chain.n - 1]);
    if (rc == HF_OK) rc = write_span(s, span, end, tail.p, (tail.n < have - end ? tail.n : have - end));
    if (rc == HF_OK && more.n) rc = set_link(s, g->chain.v[g->chain.n - 1], more.v[0]);
    const bool linked = rc == HF_OK;  // the group's chain reaches `more` from here
    if (rc == HF_OK && pad) {
        uint8_t count[2];
        group_item h{};
        q4::gi_set_count(&h, g->last_count + uint32_t(pad));
        std::memcpy(count, h.count, 2);
        rc = write_span(s, span, g->last_at + offsetof(group_item, count), count, 2);
    }
    if (rc == HF_OK) rc = write_span(s, span, pos, ns->b.p, 1);  // the new slot is live from here
    const bool live = rc == HF_OK;
    if (rc == HF_OK && old >= 0) rc = mark_dead(s, g, old);
    if (rc == HF_OK) rc = space_free(s, drop->v, drop->n);
    if (!linked) owe(s, more.v, more.n);
    // The group's chain as the append left it, for what the write remembers of it (layout_cache::after;
    // a frame not listed leaves the new end past the chain, which after does not trust).
    for (uint32_t i = 0; rc == HF_OK && i < more.n && push(&g->chain, more.v[i]); i++) {}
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

}  // namespace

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
    // Dead room is looked for only in a group that has dead slots: a bulk insert's group, which has
    // none, grows by a frame without two walks of its slots.
    const bool may_reuse = extra && g->dead;
    if (rc == HF_OK && g->partial && (compacting || may_reuse || !id)) rc = list_all(s, g, &old);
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
        if (id && (!compacting || rc == HF_FULL) && may_reuse && dead_room(g, ns.b.n - 1, &room_at, &room))
            rc = reuse_dead(s, g, old, &ns, room_at, room, &drop);
        else if (id && (!compacting || rc == HF_FULL)) {
            rc = append_slot(s, g, old, &ns, pad, extra, &drop);
            if (rc == HF_OK && !compacting) g->appended = pos, g->appended_n = ns.b.n;
        }
        else if (!id) rc = drop_slot(s, g, old, cut, keep, &drop);
        if (space) unlock(s, s->space_fid, hf::SPACE);
    }
    release(&ns);
    release(&drop);
    return rc;
}

}  // namespace hf::impl
