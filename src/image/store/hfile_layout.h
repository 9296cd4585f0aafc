// Hashed files: the layout of the group a write left, kept for the next write of the same group (a
// part of the layer, shared by its files only: see hfile_impl.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include "image/store/hfile_impl.h"

namespace hf::impl {

// A bulk change writes item after item of one group. What a walk of the group learnt and what the
// writes since appended are kept, so that the next write finds its item among the slots remembered
// (an id's hash and length, then the slot itself compared) and appends where the group ends, with no
// walk of the group.
//
// Invariant: while held_ is non-zero, the cache describes group gfid_ of store s_ exactly as this
// process's last change of that group, a write under the caller's hold held_, left it
// (hf_before.held: the caller holds the file from every other process's changes for as long as it
// hands that value): its frames (chain_), every slot from the group's first byte to its final 0xFF
// in order (v_, a dead one with id_n kDeadSlot), that end, its last slot and its dead bytes, at the
// store's group version version_. find trusts it only for the same hold, store and group, while the
// version stands and the group's bytes still end as remembered; after keeps it only for an append
// under the same hold (into the group's frames or frames it linked behind them). Anything else, and
// any doubt (no memory, no version), forgets it: held_ is 0.
class layout_cache {
public:
    static constexpr uint32_t kNone = UINT32_MAX;   // no place in the list

    // The item of id in the group loaded in g, from what is remembered: true when the group is the
    // one remembered and unchanged (*i 0 and *hit the first live slot of the id, *k its place in the
    // list; *i -1 none; g's end, last slot and dead bytes set as a walk sets them); false: the caller
    // walks the group.
    bool find(hf_store* s, group* g, uint64_t held, uint32_t gfid, const uint8_t* id, size_t n, bool cs,
              slot* hit, int* i, uint32_t* k);
    // Whether find may answer for group gfid under the hold held (the group's frames need no walk).
    bool may_know(const hf_store* s, uint64_t held, uint32_t gfid) const {
        return held && held_ == held && s_ == s && gfid_ == gfid;
    }
    // The walk of the group loaded in g, after a miss: what is remembered goes, and the walk is learnt
    // from when the caller holds the file (held non-zero). saw is told of every live slot the walk
    // meets, in order, and answers its place in the list (kNone when nothing is learnt).
    void walk_begins(const hf_store* s, uint64_t held, uint32_t gfid, const group* g);
    uint32_t saw(const group* g, const slot& sl, bool cs) { return held_ ? learn(g, sl, cs) : kNone; }
    // After a write of the group (old: the item's place in the list before, kNone none; was: its slot):
    // what the write left is remembered when it appended (g->chain: the group's frames after it),
    // forgotten otherwise.
    void after(hf_store* s, const group* g, uint64_t held, uint32_t gfid, uint32_t old, const slot* was,
               const uint8_t* id, size_t n, bool cs);
    // Any other change of a group, or a failed write: nothing is remembered.
    void forget();

private:
    static constexpr uint32_t kDeadSlot = UINT32_MAX;
    struct known_slot {
        size_t at;
        uint32_t hash, id_n;   // id_n kDeadSlot: the slot died since the walk
    };

    uint32_t learn(const group* g, const slot& sl, bool cs);
    bool know_slot(size_t at, uint32_t hash, uint32_t id_n);
    bool ends_as_known(const group* g) const;
    uint32_t by_hash_at(uint32_t h) const { return uint32_t(h * 2654435761u) >> by_shift_; }
    void by_hash_put(uint32_t j);
    bool by_hash_room();

    const hf_store* s_;
    uint64_t held_, version_;   // held_ 0: nothing known
    uint32_t gfid_;
    fids chain_;
    size_t end_, last_at_, dead_;
    uint32_t last_count_;
    known_slot* v_;
    uint32_t n_, cap_;
    // v_'s places + 1 by their ids' hashes (open addressing, at most half full; 0 empty): a write
    // looks at the slots of its id's hash alone, not at every slot of the group.
    uint32_t* by_hash_;
    uint32_t by_cap_, by_shift_;   // by_cap_ a power of two (0: none yet), by_shift_ 32 - its log2
};

// The layout the process's writes keep of group gfid (the layer runs on one thread). A bulk change
// writes its items into the groups its ids hash to, one group after another, so the layouts of
// several groups are kept at once, each in the place its primary frame picks (groups that share a
// place take it in turn: find checks the group).
layout_cache& layout_of(uint32_t gfid);
// Group gfid changed other than by a write told to after: what is remembered of it goes.
void forget_layout(uint32_t gfid);

}  // namespace hf::impl
