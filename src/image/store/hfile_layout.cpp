// Hashed files: the layout of the group a write left, for the next write of the same group (see
// hfile_layout.h for what it keeps and when it holds).
#include "image/store/hfile_layout.h"
#include <cstdlib>
#include <cstring>
#include "q4/group_item.h"

namespace hf::impl {

namespace {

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

// A few dozen groups: the default modulo and the files a bulk change fills fit without sharing.
constexpr uint32_t kPlaces = 64;
layout_cache g_layouts[kPlaces];

}  // namespace

layout_cache& layout_of(uint32_t gfid) { return g_layouts[gfid % kPlaces]; }

void forget_layout(uint32_t gfid) { layout_of(gfid).forget(); }

void layout_cache::forget() {
    if (n_ && by_cap_) std::memset(by_hash_, 0, by_cap_ * sizeof *by_hash_);
    held_ = 0;
    n_ = 0;
    chain_.n = 0;
}

// The first place of hash h in by_hash_ (the ids of one group share their hash's rest by the modulo,
// so the place comes from the product's high bits): by_hash_at in the header.
void layout_cache::by_hash_put(uint32_t j) {
    const uint32_t mask = by_cap_ - 1;
    uint32_t p = by_hash_at(v_[j].hash);
    while (by_hash_[p]) p = (p + 1) & mask;
    by_hash_[p] = j + 1;
}

// The table of places grown to twice the slots known, at least: all of them placed again.
bool layout_cache::by_hash_room() {
    if (2 * n_ <= by_cap_) return true;
    const uint32_t cap = by_cap_ ? 2 * by_cap_ : 64;
    uint32_t* t = static_cast<uint32_t*>(std::calloc(cap, sizeof *t));
    if (!t) return false;
    std::free(by_hash_);
    by_hash_ = t;
    by_cap_ = cap;
    by_shift_ = uint32_t(32 - __builtin_ctz(cap));
    for (uint32_t j = 0; j + 1 < n_; j++) by_hash_put(j);
    return true;
}

// One more slot known (false without memory: the caller forgets what is known).
bool layout_cache::know_slot(size_t at, uint32_t hash, uint32_t id_n) {
    if (!grow_push(v_, n_, cap_, known_slot{at, hash, id_n}) || !by_hash_room()) return false;
    by_hash_put(n_ - 1);
    return true;
}

// The group's bytes still end as the remembered layout says: its first byte is no final 0xFF (the
// last write left a slot in it), the last slot written parses where it was put, live, with its id's
// length, and the group's final 0xFF follows it. A group changed behind the version's back (a clear
// leaves a lone final 0xFF and zeros) fails this, at the cost of one slot's parse.
bool layout_cache::ends_as_known(const group* g) const {
    if (!n_ || !by_cap_) return false;
    slot last;
    const known_slot& e = v_[n_ - 1];
    return e.at == last_at_ && end_ == last_at_ + last_count_ + 1 && end_ < g->size && byte_at(g, 0) != mk::SM &&
           byte_at(g, end_) == mk::SM && parse_slot(g, last_at_, &last) == last_count_ &&
           !(last.flags & gi_flag::DEAD) && last.id_n == e.id_n;
}

bool layout_cache::find(hf_store* s, group* g, uint64_t held, uint32_t gfid, const uint8_t* id, size_t n, bool cs,
                        slot* hit, int* i, uint32_t* k) {
    if (!held || held_ != held || s_ != s || gfid_ != gfid || chain_.n != g->chain.n ||
        version_ != version_of(s, gfid) || !version_)
        return false;
    for (uint32_t f = 0; f < g->chain.n; f++)
        if (chain_.v[f] != g->chain.v[f]) return false;
    if (!ends_as_known(g)) return false;
    // Of the live slots of the id (two only after a writer was killed between its steps), the first
    // in the group, as the walk finds it.
    const uint32_t h = q4::item_hash(id, int(n), cs), mask = by_cap_ - 1;
    uint32_t first = kNone;
    for (uint32_t p = by_hash_at(h); by_hash_[p]; p = (p + 1) & mask) {
        const uint32_t j = by_hash_[p] - 1;
        const known_slot& e = v_[j];
        if (e.id_n != n || e.hash != h) continue;
        slot sl;
        if (!parse_slot(g, e.at, &sl) || sl.id_n != n || (sl.flags & gi_flag::DEAD)) return false;
        if (j < first && same_id(g, sl.id_at, id, n, cs)) first = j, *hit = sl;
    }
    *i = first == kNone ? -1 : 0;
    *k = first;
    g->end = end_;
    g->last_at = last_at_;
    g->last_count = last_count_;
    g->dead = dead_;
    return true;
}

void layout_cache::walk_begins(const hf_store* s, uint64_t held, uint32_t gfid, const group* g) {
    forget();
    if (!held) return;
    s_ = s;
    held_ = held;
    version_ = 0;
    gfid_ = gfid;
    end_ = last_at_ = dead_ = 0;
    last_count_ = 0;
    for (uint32_t f = 0; f < g->chain.n; f++)
        if (!push(&chain_, g->chain.v[f])) return forget();
}

// A walk's slot remembered (saw, while a walk is learnt).
uint32_t layout_cache::learn(const group* g, const slot& sl, bool cs) {
    if (!know_slot(sl.at, id_hash(g, sl, cs), uint32_t(sl.id_n))) {
        forget();
        return kNone;
    }
    return n_ - 1;
}

void layout_cache::after(hf_store* s, const group* g, uint64_t held, uint32_t gfid, uint32_t old, const slot* was,
                         const uint8_t* id, size_t n, bool cs) {
    const size_t z = g->appended_n;
    if (!held || g->appended == SIZE_MAX || held_ != held || s_ != s || gfid_ != gfid ||
        !know_slot(g->appended, q4::item_hash(id, int(n), cs), uint32_t(n)))
        return forget();
    // An append that linked frames behind the group's last one: the chain known grows by them.
    for (uint32_t f = chain_.n; f < g->chain.n; f++)
        if (!push(&chain_, g->chain.v[f])) return forget();
    if (g->appended + z >= size_t(chain_.n) * kData) return forget();   // its end past the frames known
    // The group's dead bytes as the write found them (a walk's count, or what was remembered), and the
    // replaced slot's: update looks for dead room by them.
    dead_ = g->dead;
    if (old != kNone) {
        v_[old].id_n = kDeadSlot;
        dead_ += was->count + 1;
    }
    end_ = g->appended + z;
    last_at_ = g->appended;
    last_count_ = uint32_t(z - 1);
    if (!(version_ = version_of(s, gfid))) forget();
}

}  // namespace hf::impl
