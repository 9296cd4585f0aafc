// Item locks: one machine-wide table of 56-byte entries in private 4 KB buffers, each process's
// entries chained from its PIB (newest first), and up to two entries per group cached in the trailer
// of the group's first frame so that most requests need no search of the table.
//
// Invariants: a request (search and new entry) runs under the latch of its group's stripe of the
// table (MCB il_stripe_latch; a whole-file request under every stripe's), so two processes asking for
// the same item at once cannot both get it: an entry of a group is made and the group's cache changed
// only under the group's stripe, and a free entry is taken by one exchange of its owner word. The
// table latch MCB::il_latch, taken after a stripe's, guards the table's growth and the freeing of a
// chain; what changes every entry or filter (clean-up, refilter, a group's move) runs under every
// latch. Owners release their own entries with plain stores; a cached entry counts only while its FID
// is the group's. Lock buffers are never given back to the pool. A buffer's FID filter holds the bit
// of every FID an entry of it holds (bits are set before the FID is stored, and cleared only under
// every latch when no entry holds them; a group's entries are marked moved under every latch too), so
// a full search may pass by a buffer whose filter lacks both the group's bit and the moved bit. A
// process holds at most one live entry per item, so its own searches may start anywhere in its chain;
// its hints into the chain are process-local and forgotten with the chain. A whole-file lock
// (IL_WHOLE_FILE) is the file's own entry marked kIlWholeFile, made or marked under every stripe's
// latch only when no other owner has a live entry of the file; while MCB il_whole_files counts any,
// every take and test looks for another owner's in the item's file. While MCB il_moved_live counts a
// live entry marked moved (its item may now be in any group of its file), every request searches the
// table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "monitor/lock_core.h"
#include "monitor/locks.h"
#include "monitor/pool.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/lock_records.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/prefault.h"

namespace mon {

void (*il_between_slot_reads)() = nullptr;
void (*il_before_move_latches)() = nullptr;

namespace {

il_entry* ent(uint64_t a) { return reinterpret_cast<il_entry*>(a); }
il_entry* end_of(il_entry* first) {
    return reinterpret_cast<il_entry*>(reinterpret_cast<uint8_t*>(first) + q4::kIlEndOffset);
}

// The latch is held for one request; it names its holder and is taken over only from one that is gone
// (a live holder is waited for, however long). It shares one 32-bit word with the flag kIlLatchWaiters
// (MCB il_latch_waiters), set by a process asleep on the word in the kernel: a release that finds the
// flag wakes one sleeper, and a sleeper that gets the latch sets the flag again for the others. Every
// change of the word is one atomic operation on the word (the takeover in latch_try changes the mark
// alone and keeps the flag). A sleeper wakes by itself after kLatchNap: only then does it ask whether
// the holder is gone (a look at /proc, too dear for every try), and a flag left by a sleeper that was
// killed costs one needless wake-up.
constexpr uint32_t kMarkMask = 0xFFFFu, kIlLatchWaiters = 1u << 16;
constexpr long kLatchNapNs = 5'000'000;
constexpr int kLatchSpins = 64;
static_assert(offsetof(MCB, il_latch_waiters) == offsetof(MCB, il_latch) + sizeof(uint16_t));
static_assert(offsetof(MCB, il_latch) % alignof(uint32_t) == 0);

// The table latch, and the stripes' latches: a word of the same form each, in a cache line of its own
// (a take in one stripe writes no line a take in another reads), the group's stripe by its FID.
constexpr int kStripes = kIlStripes, kStripeStride = kIlStripeStride;
static_assert(sizeof(MCB::il_stripe_latch) == kStripes * kStripeStride * sizeof(uint32_t));
uint32_t* table_latch() { return reinterpret_cast<uint32_t*>(&mcb()->il_latch); }
uint32_t* stripe_latch(int n) { return &mcb()->il_stripe_latch[n * kStripeStride]; }
int stripe_of(uint32_t fid) { return int(((fid * 2654435761u) >> 16) % kStripes); }
uint16_t* mark_of(uint32_t* w) { return reinterpret_cast<uint16_t*>(w); }   // the low half

// The latch when it is free (with flag `waiters` set for sleepers the taker may leave behind).
bool latch_grab(uint32_t* w, uint32_t me, uint32_t waiters) {
    uint32_t cur = __atomic_load_n(w, __ATOMIC_RELAXED);
    while (!(cur & kMarkMask))
        if (__atomic_compare_exchange_n(w, &cur, cur | waiters | me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    return false;
}

// Sleeps while the word is still `seen` (flag set), at most kLatchNap; true when the nap ran out.
bool latch_nap(uint32_t* w, uint32_t seen) {
    const timespec nap{0, kLatchNapNs};
    return syscall(SYS_futex, w, FUTEX_WAIT, seen, &nap, nullptr, 0) != 0 && errno == ETIMEDOUT;
}

void latch_take(uint32_t* w) {
    uint16_t* l = mark_of(w);
    const uint32_t me = latch_mark();
    for (int n = 0; n < kLatchSpins; ++n) {
        if (latch_grab(w, me, 0)) return;
        __builtin_ia32_pause();
    }
    // A process without a line cannot be told from another: it waits by naps alone. A latch that
    // names this process's own line was left by it (latch_try's answer).
    if (me == kLatchNoLine) {
        for (int n = 0; !latch_try(l); ++n) usleep(n < 200 ? 100 : 1000);
        return;
    }
    if (__atomic_load_n(l, __ATOMIC_RELAXED) == me && latch_try(l)) return;
    const int saved = errno;
    for (;;) {
        if (latch_grab(w, me, kIlLatchWaiters)) break;
        uint32_t cur = __atomic_load_n(w, __ATOMIC_RELAXED);
        if (!(cur & kMarkMask)) continue;
        if (!(cur & kIlLatchWaiters) &&
            !__atomic_compare_exchange_n(w, &cur, cur | kIlLatchWaiters, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            continue;
        if (latch_nap(w, cur | kIlLatchWaiters) && latch_try(l)) {
            __atomic_fetch_or(w, kIlLatchWaiters, __ATOMIC_RELAXED);   // others may sleep still
            break;
        }
    }
    errno = saved;
}

void latch_release(uint32_t* w) {
    if (__atomic_exchange_n(w, 0u, __ATOMIC_RELEASE) & kIlLatchWaiters)
        syscall(SYS_futex, w, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Every stripe's latch, in their order (a process holds one stripe's, or all of them; the table
// latch comes after), and let go.
void stripes_take() {
    for (int n = 0; n < kStripes; ++n) latch_take(stripe_latch(n));
}
void stripes_release() {
    for (int n = kStripes - 1; n >= 0; --n) latch_release(stripe_latch(n));
}
// Every latch but stripe `held`'s (-1: none held) when each is free at once, else none: for the work
// that changes every entry or filter, which a request may do in passing or leave for another time.
bool all_latches_try(int held) {
    for (int n = 0; n < kStripes; ++n) {
        if (n == held || latch_grab(stripe_latch(n), latch_mark(), 0)) continue;
        for (int m = n - 1; m >= 0; --m)
            if (m != held) latch_release(stripe_latch(m));
        return false;
    }
    if (latch_grab(table_latch(), latch_mark(), 0)) return true;
    for (int m = kStripes - 1; m >= 0; --m)
        if (m != held) latch_release(stripe_latch(m));
    return false;
}
void all_latches_release(int held) {
    latch_release(table_latch());
    for (int m = kStripes - 1; m >= 0; --m)
        if (m != held) latch_release(stripe_latch(m));
}
// The same for a request that holds stripe `held`, or every stripe's (kEveryStripe).
constexpr int kEveryStripe = -2;
bool rest_try(int held) {
    return held == kEveryStripe ? latch_grab(table_latch(), latch_mark(), 0) : all_latches_try(held);
}
void rest_release(int held) {
    if (held == kEveryStripe) latch_release(table_latch());
    else all_latches_release(held);
}

static_assert(q4::kIlEndOffset + int(sizeof(il_entry)) <= q4::kIlFilterOffset);
static_assert(q4::kIlFilterOffset + q4::kIlFilterBytes <= q4::kFrameSize);

uint8_t fold(uint8_t b, bool exact);

// A hash of a file and the id's first bytes (folded, so that exact and folded keys meet).
uint32_t key_hash(uint32_t file1, uint32_t file2, const uint8_t* id, int n) {
    uint32_t h = 2166136261u;
    auto mix = [&](uint32_t v) { h = (h ^ v) * 16777619u; };
    mix(file1);
    mix(file2);
    for (int i = 0; i < n && i < q4::kIlIdMax; ++i) mix(fold(id[i], false));
    return h;
}
uint32_t entry_hash(const il_entry* e) {
    int n = 0;
    while (n < q4::kIlIdMax && e->id[n] < q4::kIdCut) ++n;
    return key_hash(e->file1, e->file2, e->id, n);
}

// ---- the filters of a lock buffer

// Lock buffers are whole frame buffers: an entry's buffer is found by its address. A buffer that is
// not aligned so (never seen) has no filters and is always searched. The filter bytes hold the FIDs
// of the buffer's entries (one bit each, kIlMoved's among them) and then their items (two bits each,
// by file and id, so an entry moved to another group is still found by its item).
constexpr uint64_t kBufferMask = uint64_t(q4::kFrameSize) - 1;
constexpr unsigned kFidBits = 128, kItemBits = (q4::kIlFilterBytes - kFidBits / 8) * 8;   // 384
bool filtered(const il_entry* b) { return (reinterpret_cast<uint64_t>(b) & kBufferMask) == 0; }
il_entry* buffer_of(il_entry* e) { return ent(reinterpret_cast<uint64_t>(e) & ~kBufferMask); }
uint8_t* filter_of(const il_entry* b) { return reinterpret_cast<uint8_t*>(uint64_t(b) + q4::kIlFilterOffset); }

// The filter's bits for a FID, and for an item (by its hash).
struct filter_bits {
    unsigned n, bit[2];
};
filter_bits fid_bits(uint32_t fid) { return {1, {((fid * 2654435761u) >> 25) % kFidBits, 0}}; }
filter_bits item_bits(uint32_t hash) {
    return {2, {kFidBits + hash % kItemBits, kFidBits + ((hash >> 16) * 40503u) % kItemBits}};
}
// A bit set already is only read: the filter's bytes are shared by every entry of the buffer, and a
// store to them would take their line from every other process's cache for nothing.
void bits_set(uint8_t* f, filter_bits w) {
    for (unsigned i = 0; i < w.n; ++i) {
        uint8_t* at = f + w.bit[i] / 8;
        const uint8_t bit = uint8_t(1u << (w.bit[i] % 8));
        if (!(__atomic_load_n(at, __ATOMIC_ACQUIRE) & bit)) __atomic_fetch_or(at, bit, __ATOMIC_RELEASE);
    }
}
bool bits_have(const uint8_t* f, filter_bits w) {
    for (unsigned i = 0; i < w.n; ++i)
        if (!((__atomic_load_n(f + w.bit[i] / 8, __ATOMIC_ACQUIRE) >> (w.bit[i] % 8)) & 1u)) return false;
    return true;
}
void filter_set(il_entry* e, filter_bits w) {
    il_entry* b = buffer_of(e);
    if (filtered(b)) bits_set(filter_of(b), w);
}

// What a full search for an item of group fid is to do with buffer b.
enum { PASS_BY, PASS_BY_GROUP, LOOK };   // PASS_BY_GROUP: it may hold other items of the group
int look_at(const il_entry* b, uint32_t fid, uint32_t item) {
    if (!filtered(b)) return LOOK;
    const uint8_t* f = filter_of(b);
    if (!bits_have(f, fid_bits(fid)) && !bits_have(f, fid_bits(q4::kIlMoved))) return PASS_BY;
    return bits_have(f, item_bits(item)) ? LOOK : PASS_BY_GROUP;
}

// The filters of buffer b again from its live entries (under the latch, which every entry made and
// every move takes): bits no entry needs any longer go, the moved bit too when no entry of b moved.
void refilter(il_entry* b) {
    if (!filtered(b)) return;
    uint8_t want[q4::kIlFilterBytes] = {};
    for (int i = 0; i < q4::kIlPerBuffer; ++i) {
        if (b[i].owner <= 0 || b[i].file1 == 0) continue;
        bits_set(want, fid_bits(ws(b[i].fid)));
        bits_set(want, item_bits(entry_hash(&b[i])));
    }
    uint8_t* f = filter_of(b);
    for (int i = 0; i < q4::kIlFilterBytes; ++i) __atomic_fetch_and(f + i, want[i], __ATOMIC_RELEASE);
}

// Searches between two clean-ups, per buffer of the table, beyond kIlCleanEvery.
constexpr uint32_t kCleanPerBuffer = 8;

// The filters of every buffer again; the number of buffers.
uint32_t refilter_all() {
    uint32_t n = 0;
    for (il_entry* b = ent(mcb()->il_table); b; b = ent(end_of(b)->next), ++n) refilter(b);
    return n;
}

// ---- this process's hints into its own chain

// Entries of the chain this process released (to be taken again before a walk of the chain: every
// release is noted while the array can grow), whether released entries may be in the chain beyond
// those noted, where a walk for them goes on (the entries before it were live when passed, and any
// released since is noted), and an open-addressed table of its live entries by file and id (a slot
// holds an entry, null, or kGone for one taken out), built from the chain when it is first wanted.
// Every entry the table or the notes give is checked against the key or for being free.
struct own_hints {
    PIB* p = nullptr;
    il_entry** freed = nullptr;
    uint32_t nfreed = 0, freed_cap = 0;
    bool more_freed = true;
    il_entry* walk_at = nullptr;   // null: from the chain's head
    il_entry** slots = nullptr;
    uint32_t cap = 0, used = 0;   // used: entries and kGone slots
    bool built = false;
};
own_hints g_own;
il_entry* const kGone = reinterpret_cast<il_entry*>(uintptr_t(1));

own_hints* hints_of(PIB* p) {
    if (p != own_pib()) return nullptr;
    if (g_own.p != p) {
        g_own.p = p;
        g_own.nfreed = 0;
        g_own.more_freed = true;
        g_own.walk_at = nullptr;
        g_own.built = false;
    }
    return &g_own;
}
void forget_hints() { g_own.p = nullptr; }

uint8_t fold(uint8_t b, bool exact) {
    if (exact) return b;
    if (gmpcb.xlate['a']) return gmpcb.xlate[b];
    return (b >= 'a' && b <= 'z') ? uint8_t(b - 'a' + 'A') : b;
}

// The part of the id that counts: up to its length or its first mark.
int id_len(const ilock_key* k) {
    int n = 0;
    if (!k->id || k->idlen <= 0) return 0;
    while (n < k->idlen && k->id[n] < q4::kIdCut) ++n;
    return n;
}

bool same_id(const il_entry* e, const ilock_key* k, int len) {
    const bool exact = k->exact;
    for (int i = 0; i < q4::kIlIdMax; ++i) {
        const uint8_t s = e->id[i];
        const bool s_end = s >= q4::kIdCut;
        const bool r_end = i >= len;
        if (s_end) return r_end || s == q4::kIdCut;
        if (r_end) return false;
        if (fold(k->id[i], exact) != fold(s, exact)) return false;
    }
    return true;
}

// ---- the table of this process's live entries

void own_put(own_hints* h, il_entry* e) {
    uint32_t i = entry_hash(e) & (h->cap - 1);
    while (h->slots[i] && h->slots[i] != kGone) i = (i + 1) & (h->cap - 1);
    if (!h->slots[i]) ++h->used;
    h->slots[i] = e;
}

// The table again from p's chain, sized for twice its live entries and the one to come.
bool own_build(own_hints* h, PIB* p) {
    uint32_t live = 1;
    for (il_entry* e = ent(p->il_chain); e; e = ent(e->next)) live += e->file1 != 0;
    uint32_t cap = 256;
    while (cap < 4 * live) cap *= 2;
    il_entry** slots = static_cast<il_entry**>(std::calloc(cap, sizeof(il_entry*)));
    if (!slots) return h->built = false;
    q4::prefault(slots, cap * sizeof(il_entry*));   // filled at once, all over
    std::free(h->slots);
    h->slots = slots;
    h->cap = cap;
    h->used = 0;
    for (il_entry* e = ent(p->il_chain); e; e = ent(e->next))
        if (e->file1 != 0) own_put(h, e);
    return h->built = true;
}

void own_note(PIB* p, il_entry* e) {
    own_hints* h = hints_of(p);
    if (!h) return;
    if (!h->built || 2 * (h->used + 1) > h->cap) {
        own_build(h, p);   // puts e as well: it is in the chain already
        return;
    }
    own_put(h, e);
}

void own_forget(own_hints* h, il_entry* e) {
    if (!h->built) return;
    for (uint32_t i = entry_hash(e) & (h->cap - 1); h->slots[i]; i = (i + 1) & (h->cap - 1))
        if (h->slots[i] == e) {
            h->slots[i] = kGone;
            return;
        }
}

// ---- whole-file locks (IL_WHOLE_FILE): counted in MCB::il_whole_files while live, so that the
// requests of a machine that holds none look for none

// A count that stands for live entries of a kind: raised before such an entry is live, lowered once it
// is not (never below 0); a count left raised by a process killed between costs only a search.
void hint_raise(uint32_t* n) { __atomic_fetch_add(n, 1u, __ATOMIC_SEQ_CST); }
void hint_lower(uint32_t* n) {
    uint32_t was = __atomic_load_n(n, __ATOMIC_ACQUIRE);
    while (was && !__atomic_compare_exchange_n(n, &was, was - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {}
}

// Every take and end of a whole-file lock also bumps MCB il_whole_changes, after the count: a test
// without the latch that reads the count as 0 before and after its look at the cache, and the same
// number of changes, knows that no whole-file lock stood at any moment between (a lock taken and let
// go again meanwhile leaves the count as it was, not the number).
void whole_file_counted(il_entry* e) {   // under the latch
    if (e->flags & q4::kIlWholeFile) return;
    e->flags |= q4::kIlWholeFile;
    hint_raise(&mcb()->il_whole_files);
    __atomic_fetch_add(&mcb()->il_whole_changes, uint64_t(1), __ATOMIC_SEQ_CST);
}

void whole_file_gone(il_entry* e) {
    if (!(e->flags & q4::kIlWholeFile)) return;
    e->flags &= uint8_t(~q4::kIlWholeFile);
    hint_lower(&mcb()->il_whole_files);
    __atomic_fetch_add(&mcb()->il_whole_changes, uint64_t(1), __ATOMIC_SEQ_CST);
}

// ---- moved entries: counted in MCB::il_moved_live while live. A moved entry may be a lock of an
// item of any group of its file (the move took the group's items elsewhere), so while one lives every
// request searches the table, whatever its group's cache says, and no test is answered without it.

// A group's move (under every latch) raises the count before it marks a live entry moved; the owner
// releases its entries without the latch, and lowers the count after the entry is released. Whichever
// of the two takes the entry's mark back (by exchange) lowers the count, so an entry released while
// it was being marked is counted once at most, and one that lives on stays counted.
void moved_counted(il_entry* e) {   // under every latch
    hint_raise(&mcb()->il_moved_live);
    if (__atomic_exchange_n(&e->moved_live, uint8_t(1), __ATOMIC_SEQ_CST)) hint_lower(&mcb()->il_moved_live);
}

// The mark is looked at before it is exchanged: an entry of a group that never moved costs no locked
// instruction. A move that marks the entry after this look reads its file as released (the release
// stored it before the look), and takes the mark back itself.
void moved_gone(il_entry* e) {
    if (__atomic_load_n(&e->moved_live, __ATOMIC_SEQ_CST) &&
        __atomic_exchange_n(&e->moved_live, uint8_t(0), __ATOMIC_SEQ_CST))
        hint_lower(&mcb()->il_moved_live);
}

bool moved_live_any() { return __atomic_load_n(&mcb()->il_moved_live, __ATOMIC_SEQ_CST) != 0; }

bool same_file(const il_entry* e, const ilock_key* k);

// The owner of another process's live entry of k's file (only whole-file entries when whole_only,
// which live in the file's first group, named by k->file1), 0 when there is none. Under the latch.
int16_t file_held_elsewhere(const PIB* p, const ilock_key* k, bool whole_only) {
    const filter_bits first = fid_bits(k->file1), moved = fid_bits(q4::kIlMoved);
    for (il_entry* b = ent(mcb()->il_table); b; b = ent(end_of(b)->next)) {
        if (whole_only && filtered(b) && !bits_have(filter_of(b), first) && !bits_have(filter_of(b), moved)) continue;
        for (int i = 0; i < q4::kIlPerBuffer; ++i) {
            const il_entry* e = &b[i];
            if (e->owner <= 0 || e->owner == int16_t(p->pnum)) continue;
            if (__atomic_load_n(&e->file1, __ATOMIC_ACQUIRE) == 0 || !same_file(e, k)) continue;
            if (!whole_only || (e->flags & q4::kIlWholeFile)) return e->owner;
        }
    }
    return 0;
}

void release_entry(PIB* p, il_entry* e) {
    const bool was_live = e->file1 != 0;
    if (was_live) whole_file_gone(e);
    if (was_live && e->key_exact) hint_lower(&mcb()->il_exact_live);
    e->key_exact = 0;
    if (was_live)
        if (own_hints* h = hints_of(p)) own_forget(h, e);
    __atomic_store_n(&e->file1, uint32_t(0), __ATOMIC_SEQ_CST);   // before its moved mark is taken back
    e->file2 = 0;
    e->fid = 0;
    moved_gone(e);   // also one a gone owner released before it got here
    p->il_reuse = 1;
    own_hints* h = was_live ? hints_of(p) : nullptr;
    if (!h) return;
    if (h->nfreed == h->freed_cap) {
        const uint32_t cap = h->freed_cap ? 2 * h->freed_cap : 64;
        void* a = std::realloc(h->freed, cap * sizeof(il_entry*));
        if (!a) {
            // not noted: a walk from the chain's head finds it
            h->more_freed = true;
            h->walk_at = nullptr;
            return;
        }
        h->freed = static_cast<il_entry**>(a);
        h->freed_cap = cap;
    }
    h->freed[h->nfreed++] = e;
}

// A released entry of p's chain to take again, or null when the chain need not be walked for one.
il_entry* noted_free(PIB* p, bool* walk) {
    own_hints* h = hints_of(p);
    *walk = !h || h->more_freed;
    while (h && h->nfreed > 0) {
        il_entry* e = h->freed[--h->nfreed];
        if (e->owner == int16_t(p->pnum) && e->file1 == 0) return e;
    }
    return nullptr;
}

// A released entry of p's chain found by a walk (null at its end), which goes on where the last one
// stopped: a chain of many entries is passed once, not once per new lock.
il_entry* walked_free(PIB* p) {
    own_hints* h = hints_of(p);
    il_entry* c = h && h->walk_at ? h->walk_at : ent(p->il_chain);
    while (c && c->file1 != 0) c = ent(c->next);
    if (h) h->walk_at = c ? ent(c->next) : nullptr;
    return c;
}

void init_buffer(uint8_t* b) {
    std::memset(b, 0, q4::kFrameSize);   // the FID filter too
    il_entry* e = ent(uint64_t(b));
    for (int i = 0; i <= q4::kIlPerBuffer; ++i) {
        e[i].owner = q4::kIlNeverUsed;
        e[i].fid = q4::kIlMoved;
        std::memset(e[i].id, q4::kIdMark, sizeof e[i].id);
    }
    end_of(e)->file1 = q4::kIlMoved;
}

il_entry* new_buffer() {
    buffer_header* h;
    for (;;) {
        int oc;
        h = buf_search(0, &oc);
        if (h) break;
        usleep(50000);   // no buffer at this moment: wait for one
    }
    init_buffer(buf_of(h));
    return ent(uint64_t(buf_of(h)));
}

// A free entry taken for owner `me` by one exchange of its owner word: requests of other stripes
// look for free entries at the same time.
bool claim(il_entry* e, int16_t me) {
    int16_t seen = __atomic_load_n(&e->owner, __ATOMIC_ACQUIRE);
    if (seen != 0 && seen != q4::kIlNeverUsed) return false;
    return __atomic_compare_exchange_n(&e->owner, &seen, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool hint_free(const il_entry* e) {
    return e && (e->owner == 0 || (e->owner == q4::kIlNeverUsed && e->file1 == 0 && e->next == 0));
}

// A free entry of the table for owner me (under a stripe's latch), the table grown by a buffer when
// it is full (under the table latch as well, so that one buffer is added at a time).
il_entry* table_entry(int16_t me) {
    MCB* m = mcb();
    ws_inc(m->il_requests);
    il_entry* e = ent(__atomic_load_n(&m->il_hint, __ATOMIC_ACQUIRE));
    if (hint_free(e) && claim(e, me)) return e;
    ws_inc(m->il_searches);
    for (bool grow = false;; grow = true) {
        il_entry* last_end = nullptr;
        for (il_entry* b = ent(__atomic_load_n(&m->il_table, __ATOMIC_ACQUIRE)); b;
             b = ent(__atomic_load_n(&end_of(b)->next, __ATOMIC_ACQUIRE))) {
            for (int i = 0; i < q4::kIlPerBuffer; ++i)
                if (claim(&b[i], me)) {
                    if (grow) latch_release(table_latch());
                    return &b[i];
                }
            last_end = end_of(b);
        }
        if (!grow) {
            latch_take(table_latch());   // and look once more: another stripe may have grown it
            continue;
        }
        il_entry* nb = new_buffer();
        nb->owner = me;
        if (last_end) __atomic_store_n(&last_end->next, uint64_t(nb), __ATOMIC_RELEASE);
        else __atomic_store_n(&m->il_table, uint64_t(nb), __ATOMIC_RELEASE);
        latch_release(table_latch());
        return nb;
    }
}

// What a take works out before it takes the table latch, to hold the latch the shorter: when the
// lock was taken (the machine's clock, its own date and time, not the host's) and the item's hash.
struct lock_time {
    uint32_t day, ms;
    uint32_t item;
};

il_entry* make_entry(PIB* p, uint32_t fid, const ilock_key* k, int len, int level, const lock_time& at) {
    il_entry* e = nullptr;
    if (p->il_reuse) {
        bool walk = true;
        e = noted_free(p, &walk);
        if (walk && !e) e = walked_free(p);
        if (walk && !e) {
            p->il_reuse = 0;
            if (own_hints* h = hints_of(p)) h->more_freed = false;
        }
    }
    if (!e) {
        e = table_entry(int16_t(p->pnum));
        e->fid = 0;
        e->next = p->il_chain;
        p->il_chain = uint64_t(e);
        il_entry* after = e + 1;
        __atomic_store_n(&mcb()->il_hint, uint64_t(after), __ATOMIC_RELAXED);
    }
    moved_gone(e);   // a mark left by a move killed before it took back the mark of a released entry
    e->level = uint8_t(level);
    e->flags = k->flags & 0x80;
    e->key_exact = k->exact ? 1 : 0;
    if (k->exact) hint_raise(&mcb()->il_exact_live);   // before the entry is live (held_own)
    set_ws(e->time_ms, at.ms);
    set_ws(e->time_day, at.day);
    std::memset(e->id, q4::kIdMark, sizeof e->id);
    const int n = len < q4::kIlIdMax ? len : q4::kIlIdMax;
    if (n > 0) std::memcpy(e->id, k->id, size_t(n));   // a file lock has no id
    e->id[n] = len > q4::kIlIdMax ? q4::kIdCut : q4::kIdMark;
    filter_set(e, fid_bits(fid));
    filter_set(e, item_bits(at.item));
    set_ws(e->fid, fid);
    e->file2 = k->file2;
    __atomic_store_n(&e->file1, q4::hw_swap(k->file1), __ATOMIC_RELEASE);
    return e;   // the caller notes it among its own once the latch is let go
}

enum { CMP_NONE, CMP_CONFLICT, CMP_OWN };

// An entry that names the requested item: whose it is. In release mode the caller's own lock of this
// level or deeper is freed (unless it is to be kept) and the search goes on.
int judge(PIB* p, il_entry* e, const ilock_key* k, int len, int level, int mode, int* owner) {
    if (!same_id(e, k, len)) return CMP_NONE;
    const int16_t who = e->owner;
    if (who != int16_t(p->pnum) || e->level < level) {
        if (owner) *owner = who;
        return CMP_CONFLICT;
    }
    if (!(mode & IL_RELEASE) || (mode & IL_KEEP_OWN)) return CMP_OWN;
    release_entry(p, e);
    return CMP_NONE;
}

bool same_file(const il_entry* e, const ilock_key* k) {
    return e->file1 == q4::hw_swap(k->file1) && e->file2 == k->file2;
}

// The whole table: entries of the group and entries moved out of a group of the same file.
int full_search(PIB* p, frame_trailer& t, uint32_t fid, const ilock_key* k, int len, int level, int mode,
                int* owner, int held) {
    MCB* m = mcb();
    ws_inc(m->il_searches);
    const uint32_t item = key_hash(q4::hw_swap(k->file1), k->file2, k->id, len);
    int of_group = 0, verdict = CMP_NONE;
    bool group_passed = false;   // a buffer passed by may hold entries of the group
    for (il_entry* b = ent(m->il_table); b && verdict != CMP_CONFLICT; b = ent(end_of(b)->next)) {
        const int look = look_at(b, fid, item);
        if (look != LOOK) {
            group_passed |= look == PASS_BY_GROUP;
            continue;
        }
        for (int i = 0; i < q4::kIlPerBuffer && verdict != CMP_CONFLICT; ++i) {
            il_entry* e = &b[i];
            // Entries of other groups are made meanwhile (under their stripes): one whose file is
            // stored (last) is whole
            if (e->owner <= 0 || __atomic_load_n(&e->file1, __ATOMIC_ACQUIRE) == 0) continue;
            const uint32_t efid = ws(e->fid);
            if (efid != fid && efid != q4::kIlMoved) continue;
            if (!same_file(e, k)) { if (efid == fid) ++of_group; continue; }
            const int v = judge(p, e, k, len, level, mode, owner);
            if (v == CMP_OWN) verdict = CMP_OWN;
            else if (v == CMP_CONFLICT) verdict = CMP_CONFLICT;
            // A moved entry of the file may be a lock of another item of this group, which only a
            // search of the table finds: the cache stays incomplete while one lives.
            if (e->file1 != 0) ++of_group;
        }
    }
    set_ws(m->il_countdown, ws(m->il_countdown) - 1);
    if (int32_t(ws(m->il_countdown)) < 0) {
        // the bits that entries taken again for other items left behind go now and then, when every
        // other latch is free at once (no entry is made meanwhile)
        uint32_t buffers = 0;
        if (rest_try(held)) {
            buffers = refilter_all();
            rest_release(held);
        }
        set_ws(m->il_countdown, q4::kIlCleanEvery + kCleanPerBuffer * buffers);
    }
    if (of_group == 0 && !group_passed && verdict == CMP_NONE) {
        t.ilock_incomplete = 0;
        t.ilock[0] = t.ilock[1] = 0;
    }
    return verdict;
}

int cache_search(PIB* p, frame_trailer& t, uint32_t fid, const ilock_key* k, int len, int level, int mode,
                 int* owner) {
    int verdict = CMP_NONE;
    for (uint64_t& c : t.ilock) {
        il_entry* e = ent(c);
        if (!e) continue;
        if (ws(e->fid) != fid) { c = 0; continue; }
        if (!same_file(e, k)) continue;
        const int v = judge(p, e, k, len, level, mode, owner);
        if (v != CMP_NONE) verdict = v;
        if (v == CMP_CONFLICT) break;
    }
    return verdict;
}

il_entry* own_entry(PIB* p, const ilock_key* k);

// Whether entry e (read without the latch) may be a lock of k's item in group fid: only its owner
// changes it, so one that stays live is read as it is; one being released or taken again meanwhile
// may be read torn, which at worst makes it a match.
bool may_name(const il_entry* e, uint32_t fid, const ilock_key* k, int len) {
    return ws(__atomic_load_n(&e->fid, __ATOMIC_ACQUIRE)) == fid && same_file(e, k) && same_id(e, k, len);
}

// A release or a test (release mode) of an item that no entry in the group's cache names, while the
// cache is complete, no whole-file lock is held anywhere and no moved entry lives (all looked at
// before and after the cache, and no whole-file lock taken or let go between), is answered without
// the latch: the group holds no entry of the item, so there is nothing to find or free. A complete
// cache keeps every live entry of the group in its slots for as long as it lives (a slot is emptied
// only under the latch, of an entry no longer the group's; a move of the group marks the cache
// incomplete before it marks the entries, and counts each entry it marks before the mark), so a lock
// of the item that stands through the test is seen. A take under way meanwhile stores its entry in the cache only once it is
// made: the test is then answered as if it came just before the take, as it could. So a cached entry
// of another item costs no latch.
bool item_not_held(const frame_trailer& t, uint32_t fid, const ilock_key* k, int len, int mode) {
    if (!(mode & IL_RELEASE) || (mode & IL_WHOLE_FILE)) return false;
    const MCB* m = mcb();
    auto plain = [&] {
        return !__atomic_load_n(&m->il_whole_files, __ATOMIC_SEQ_CST) && !moved_live_any() &&
               !__atomic_load_n(&t.ilock_incomplete, __ATOMIC_ACQUIRE);
    };
    const uint64_t changes = __atomic_load_n(&m->il_whole_changes, __ATOMIC_SEQ_CST);
    if (!plain()) return false;
    for (const uint64_t& c : t.ilock) {
        if (il_between_slot_reads) il_between_slot_reads();
        if (const il_entry* e = ent(__atomic_load_n(&c, __ATOMIC_ACQUIRE)); e && may_name(e, fid, k, len))
            return false;
    }
    return plain() && __atomic_load_n(&m->il_whole_changes, __ATOMIC_SEQ_CST) == changes;
}

// A test (release mode, keeping the own lock) of an item this process holds at this level or deeper
// is answered from its own entries, without the latch: no other process holds the item meanwhile (its
// take meets the own entry, and a whole-file take any entry of the file), and only the owner changes
// its entries. A folded test only while no live entry was taken by an exact key: such an entry of
// another process may differ from the own one in letter case alone, and match the test too.
bool held_own(PIB* p, const ilock_key* k, int level, int mode) {
    if ((mode & (IL_RELEASE | IL_KEEP_OWN | IL_WHOLE_FILE)) != (IL_RELEASE | IL_KEEP_OWN)) return false;
    const il_entry* e = own_entry(p, k);
    if (!e || e->level < level) return false;
    return k->exact || !__atomic_load_n(&mcb()->il_exact_live, __ATOMIC_SEQ_CST);
}

int request(buffer_header* h, uint32_t fid, const ilock_key* k, int level, int mode, int* owner, bool again) {
    PIB* p = own_pib();
    int who = 0;
    frame_trailer& t = frame_of(h)->t;
    const int len = id_len(k);
    if (held_own(p, k, level, mode)) return IL_OWN;
    if (item_not_held(t, fid, k, len, mode)) return IL_TAKEN;
    lock_time at{};
    if (!(mode & IL_RELEASE)) {
        machine_clock(&at.day, &at.ms);
        at.item = key_hash(q4::hw_swap(k->file1), k->file2, k->id, len);
    }
    const bool whole = (mode & IL_WHOLE_FILE) != 0;
    const int held = whole ? kEveryStripe : stripe_of(fid);
    if (whole) stripes_take();
    else latch_take(stripe_latch(held));
    int v = t.ilock_incomplete || moved_live_any() ? full_search(p, t, fid, k, len, level, mode, &who, held)
                                                   : cache_search(p, t, fid, k, len, level, mode, &who);
    // A take or test meets another process's whole-file lock of the file; a whole-file take, any lock
    // of the file another process holds.
    const bool tests = !(mode & IL_RELEASE) || (mode & IL_KEEP_OWN);
    if (v != CMP_CONFLICT && tests && (whole || __atomic_load_n(&mcb()->il_whole_files, __ATOMIC_ACQUIRE)))
        if (const int16_t o = file_held_elsewhere(p, k, !whole)) {
            who = o;
            v = CMP_CONFLICT;
        }
    int r;
    il_entry* made = nullptr;
    if (v == CMP_CONFLICT) r = IL_CONFLICT;
    else if (v == CMP_OWN) {
        r = IL_OWN;
        if (il_entry* e = whole ? own_entry(p, k) : nullptr) whole_file_counted(e);
    } else if (mode & IL_RELEASE) r = IL_TAKEN;
    else {
        il_entry* e = made = make_entry(p, fid, k, len, level, at);
        if (whole) whole_file_counted(e);
        // Stored after the entry is whole: a test without the latch that sees the slot sees the entry.
        if (!t.ilock[0]) __atomic_store_n(&t.ilock[0], uint64_t(e), __ATOMIC_RELEASE);
        else if (!t.ilock[1]) __atomic_store_n(&t.ilock[1], uint64_t(e), __ATOMIC_RELEASE);
        else __atomic_store_n(&t.ilock_incomplete, uint8_t(1), __ATOMIC_RELEASE);
        r = IL_TAKEN;
    }
    if (whole) stripes_release();
    else latch_release(stripe_latch(held));
    if (made) own_note(p, made);   // this process's table of its own entries: no other reads it
    // A holder that is gone loses its locks (outside the latch, which the release takes), and the
    // request is made once more.
    if (r == IL_CONFLICT && who != int16_t(p->pnum) && !again && reap_line(uint16_t(who)))
        return request(h, fid, k, level, mode, owner, true);
    if (r == IL_CONFLICT && owner) *owner = who;
    return r;
}

// The release of a PIB's locks from level L (see iunlock_a).
void release_from(PIB* p, int level) {
    p->il_reuse = 1;
    // A chain ends at the first entry p does not own: a line killed while it freed its chain may
    // leave its head on an entry another line has claimed since.
    const int16_t own = int16_t(p->pnum);
    for (il_entry* e = ent(p->il_chain); e && e->owner == own; e = ent(e->next))
        if (level < 0 || e->level >= level) release_entry(p, e);
    if (level >= 0) return;
    if (p == own_pib()) forget_hints();
    il_entry* keep = nullptr;
    latch_take(table_latch());   // no clean-up meanwhile; requests of every stripe take free entries
    for (il_entry* e = ent(p->il_chain); e && e->owner == own;) {
        il_entry* nx = ent(e->next);
        if (!nx && level == -1) { keep = e; break; }
        // the chain's head passes e before e is free, so that a kill here leaves no head on an
        // entry another line may claim
        p->il_chain = uint64_t(nx);
        e->next = 0;
        __atomic_store_n(&e->owner, int16_t(0), __ATOMIC_RELEASE);   // free once it is unlinked
        if (!nx) __atomic_store_n(&mcb()->il_hint, uint64_t(e), __ATOMIC_RELAXED);
        e = nx;
    }
    p->il_chain = uint64_t(keep);
    latch_release(table_latch());
    if (level < -2) ilock_clean();
}

// The live entry of p's chain for k's item (one at most): through the table of the process's own
// entries, which holds every live one (make_entry notes each, release_entry forgets it), else, when
// the table cannot be had, by a walk of the chain.
il_entry* own_entry(PIB* p, const ilock_key* k) {
    const int len = id_len(k);
    auto match = [&](const il_entry* e) {
        return e != kGone && e->owner == int16_t(p->pnum) && e->file1 != 0 && same_file(e, k) && same_id(e, k, len);
    };
    own_hints* h = hints_of(p);
    if (h && (h->built || own_build(h, p))) {
        const uint32_t hash = key_hash(q4::hw_swap(k->file1), k->file2, k->id, len);
        for (uint32_t i = hash & (h->cap - 1); h->slots[i]; i = (i + 1) & (h->cap - 1))
            if (match(h->slots[i])) return h->slots[i];
        return nullptr;
    }
    for (il_entry* e = ent(p->il_chain); e; e = ent(e->next))
        if (match(e)) return e;
    return nullptr;
}

int unlock_item(PIB* p, int level, const ilock_key* k) {
    il_entry* e = own_entry(p, k);
    if (!e || e->level < level) return 0;
    release_entry(p, e);
    return 1;
}

}  // namespace

void ilock_clean() {
    MCB* m = mcb();
    set_ws(m->il_countdown, q4::kIlCleanEvery);
    if (!all_latches_try(-1)) return;
    ws_inc(m->il_searches);
    ws_inc(m->il_requests);
    // A clean-up walks every buffer: a large table is cleaned after as many more searches, so that
    // its share of each search stays the same whatever the table's size (full_search likewise).
    uint32_t buffers = 0;
    for (il_entry* b = ent(m->il_table); b; b = ent(end_of(b)->next)) {
        ++buffers;
        for (int i = q4::kIlPerBuffer - 1; i >= 0 && b[i].owner <= 0; --i) {
            b[i].owner = q4::kIlNeverUsed;
            b[i].fid = q4::kIlMoved;
            b[i].file1 = 0;
            b[i].next = 0;
        }
        refilter(b);
    }
    set_ws(m->il_countdown, q4::kIlCleanEvery + kCleanPerBuffer * buffers);
    m->il_hint = m->il_table;
    all_latches_release(-1);
}

uint32_t* il_stripe_latch_of(uint32_t group_fid) { return stripe_latch(stripe_of(group_fid)); }

void il_latches_give_back(uint16_t mark) {
    for (int n = 0; n < kStripes; ++n) {
        uint16_t cur = mark;
        __atomic_compare_exchange_n(mark_of(stripe_latch(n)), &cur, uint16_t(0), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
}

void il_release_all(PIB* p) {
    if (p->il_chain) release_from(p, -2);
}

int il_request(buffer_header* h, const ilock_key* k, int level, int mode, int* owner) {
    return request(h, ws(h->fid), k, level, mode, owner, false);
}

int il_unlock(PIB* p, int level, const ilock_key* k) {
    p->il_reuse = 1;
    if (k && k->id) return unlock_item(p, level, k);
    il_entry* hit = nullptr;
    const int len = k ? id_len(k) : 0;
    for (il_entry* e = ent(p->il_chain); e; e = ent(e->next)) {
        if (e->file1 == 0) continue;
        if (k && !same_file(e, k)) continue;
        if (k && k->id) {
            if (same_id(e, k, len) && e->level >= level) { hit = e; break; }
        } else if (e->level == level) {
            hit = e;   // the last match is the oldest
        }
    }
    if (!hit) return 0;
    release_entry(p, hit);
    return 1;
}

void il_release_level(PIB* p, int level) { release_from(p, level); }

}  // namespace mon

using namespace mon;

namespace {
// Another process's locks are released only when it is gone, and those of a line kept for a gone
// process's transaction only by the image as it puts the transaction back.
PIB* release_target(int pib) {
    PIB* p = pib_at(pib);
    if (!p || (pib >= 0 && p != own_pib() && (!holder_gone(p) || line_kept(p)))) return nullptr;
    return p;
}
}  // namespace

extern "C" {

int ilock(uint32_t fid, const ilock_key* k, int level, int mode, int* owner) {
    if (!k || k->file1 == 0 || !fid_legal(int32_t(fid))) return IL_NOFRAME;
    int rc;
    buffer_header* h = read_in(fid, &rc);
    if (!h) return IL_NOFRAME;
    const int r = il_request(h, k, level & 0x0F, mode, owner);
    use_add(h, -1);
    return r;
}

// Only the owner changes its live entries (a gone owner's are taken back by others, never the
// caller's), so its own table may be read without the latch.
int il_held(const ilock_key* k, int level) {
    PIB* p = own_pib();
    if (!p || !k || k->file1 == 0) return 0;
    const il_entry* e = own_entry(p, k);
    return e && e->level >= (level & 0x0F) ? 1 : 0;
}

int iunlock(int pib, int level, const ilock_key* k) {
    PIB* p = release_target(pib);
    return p ? il_unlock(p, level, k) : 0;
}

void iunlock_a(int pib, int level) {
    PIB* p = release_target(pib);
    if (p) il_release_level(p, level);
}

int il_info(int pib, int n, il_report* out) {
    PIB* p = pib_at(pib);
    if (!p || n < 1) return 0;
    int seen = 0;
    for (il_entry* e = ent(p->il_chain); e; e = ent(e->next)) {
        if (e->file1 == 0 || ++seen != n) continue;
        out->file1 = ws(e->file1);
        out->file2 = e->file2;
        out->level = e->level;
        out->flags = e->flags;
        out->time_ms = ws(e->time_ms);
        out->time_day = ws(e->time_day);
        int len = 0;
        while (len < q4::kIlIdMax && e->id[len] < q4::kIdCut) ++len;
        std::memcpy(out->id, e->id, size_t(len));
        out->id[len] = q4::kIdMark;
        out->idlen = len;
        return 1;
    }
    return 0;
}

int ilock_mv(uint32_t fid) {
    if (!fid_legal(int32_t(fid))) return -1;
    int rc;
    buffer_header* h = read_in(fid, &rc);
    if (!h) return -1;
    // Before any entry is marked moved: a test without the latch that sees one moved sees this.
    __atomic_store_n(&frame_of(h)->t.ilock_incomplete, uint8_t(1), __ATOMIC_SEQ_CST);
    if (il_before_move_latches) il_before_move_latches();
    const uint32_t key = q4::hw_swap(fid);
    // Under every latch: a refilter meanwhile could clear the moved bit of an entry being moved, and a
    // request of another group of the file sees the group's entries before the move or after it.
    stripes_take();
    latch_take(table_latch());
    // Again under the latches: a request of the group since the first mark may have found no entry
    // of it and marked the cache complete, and another then taken an item into it.
    frame_of(h)->t.ilock_incomplete = 1;
    for (il_entry* b = ent(mcb()->il_table); b; b = ent(end_of(b)->next))
        for (int i = 0; i < q4::kIlPerBuffer; ++i)
            if (b[i].fid == key) {
                moved_counted(&b[i]);
                filter_set(&b[i], fid_bits(q4::kIlMoved));
                __atomic_store_n(&b[i].fid, q4::kIlMoved, __ATOMIC_SEQ_CST);
                // its owner released it meanwhile (without the latch): no lock to count
                if (__atomic_load_n(&b[i].file1, __ATOMIC_SEQ_CST) == 0) moved_gone(&b[i]);
            }
    latch_release(table_latch());
    stripes_release();
    use_add(h, -1);
    return 0;
}

}  // extern "C"
