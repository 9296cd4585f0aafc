// The frame store of a booted machine (see vmstore.h): frames through the buffer pool, the group read
// and update locks of the monitor, and the overflow space latch as a word lock in the space frame.
#include "image/store/vmstore.h"
#include "image/store/index.h"
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sched.h>
#include <unistd.h>
#include <cstring>
#include "monitor/locks.h"
#include "monitor/blocks.h"
#include "monitor/dispatch.h"
#include "monitor/lock_core.h"
#include "monitor/pool.h"
#include "monitor/reclaim.h"
#include "monitor/writeback/writeback.h"
#include "q4/image_root.h"
#include "q4/ovf_space.h"

namespace {

// The frames this process holds (taken and not yet put back). Taking one of them again, and putting
// it back, costs no hash lookup: the buffer's use count is raised at the first get and lowered at
// the last put. A frame taken when the table is full is looked up again at its put.
struct held_frame {
    uint32_t fid;
    uint32_t n;  // gets not yet put
    buffer_header* h;
};
held_frame g_frames[32];
int g_nframes;
int g_taken;        // frames taken and not yet put, those beyond the table too
bool g_starved;     // a frame could not be had while this process held others (see vm_retry)
hf_store g_store;   // the store of this process (vm_store)

// A process that holds frames waits this long for a free buffer before it gives its own frames back
// (the call fails and vm_retry makes it again): writers that each hold a long group chain on a small
// pool would otherwise wait for each other for ever.
constexpr int kStarveSeconds = 1;
constexpr int kStarvedMaxSeconds = 30;   // after that long without a buffer the call fails for good

// For the crash tests only, when Q4_TEST_OWE_AND_STOP is in the process's environment: the first frame
// it clears for an update while holding others is refused as by a pool without a free buffer, and
// once a call has failed leaving frames owed, the process stops itself (SIGSTOP) before it gives them
// back, so that a test can take a write-back pass and kill the machine at that moment.
bool owe_and_stop() {
    static const bool on = std::getenv("Q4_TEST_OWE_AND_STOP") != nullptr;
    return on;
}

bool refuse_for_test(int access) {
    static bool refused;
    if (access != hf::CLEAR || g_taken == 0 || refused || !owe_and_stop()) return false;
    refused = true;
    return true;
}

// The pause (counted from 1) at which the crash tests' hook stops the process; 0 for none.
long stop_unnamed_at() {
    static const char* const at = std::getenv("Q4_TEST_STOP_UNNAMED");
    static const long n = at ? std::max(1L, std::strtol(at, nullptr, 10)) : 0;
    return n;
}

held_frame* held_frame_of(uint32_t fid) {
    for (int i = 0; i < g_nframes; ++i)
        if (g_frames[i].fid == fid) return &g_frames[i];
    return nullptr;
}

buffer_header* take(uint32_t fid, int access) {
    if (held_frame* e = held_frame_of(fid)) {
        e->n++;
        return e->h;
    }
    if (!mon::fid_legal(int32_t(fid))) return nullptr;
    if (refuse_for_test(access)) {
        g_starved = true;
        return nullptr;
    }
    // read_in waits for a buffer still being read (its content is not yet the frame's): a buffer
    // found by a bare lookup could hold the frame that was in it before.
    int rc = 0;
    buffer_header* h = g_taken > 0 ? mon::bring_in_within(fid, &rc, access == hf::CLEAR, kStarveSeconds)
                     : access == hf::CLEAR ? mon::fresh_in(fid, &rc) : mon::read_in(fid, &rc);
    if (!h) {
        // Giving the frames back and asking again helps only when passes free buffers.
        if (rc == mon::kPoolFull && g_taken > 0 && !mon::wb_pass_failing()) g_starved = true;
        return nullptr;
    }
    if (g_nframes < int(sizeof g_frames / sizeof g_frames[0])) g_frames[g_nframes++] = held_frame{fid, 1, h};
    return h;
}

// The groups whose update lock this process holds with their update sequence still even (taken by
// gl_lock_u_unmarked): the sequence turns odd at the first frame taken for a change, of whichever
// group, so a snapshot reader is turned away only while frames may really change. Past kMarkLater
// groups a grant is marked at once.
constexpr int kMarkLater = 8;
uint32_t g_unmarked[kMarkLater];
int g_nunmarked;

void mark_updates() {
    for (int i = 0; i < g_nunmarked; ++i) gl_update_begins(g_unmarked[i]);
    g_nunmarked = 0;
}

frame* get(hf_store*, uint32_t fid, int access) {
    if (access != hf::READ && g_nunmarked) mark_updates();
    buffer_header* h = take(fid, access);
    if (!h) return nullptr;
    ++g_taken;
    h->referenced = 1;
    // Marked before the change too: a process killed before its put leaves a change the flushers
    // must still write.
    if (access != hf::READ) h->modified = 1;
    return mon::frame_of(h);
}

void put(hf_store*, uint32_t fid, frame*, int access) {
    held_frame* e = held_frame_of(fid);
    buffer_header* h = e ? e->h : mon::hash_lookup(fid);  // a lookup raises the use count once more
    if (!h) return;                                        // cannot happen while get's count holds it
    // Marked after the change: a writer that took the buffer meanwhile writes it once more later.
    if (access != hf::READ) h->modified = 1;
    if (g_taken > 0) --g_taken;
    if (!e) {
        mon::use_add(h, -2);
    } else if (--e->n == 0) {
        mon::use_add(h, -1);
        *e = g_frames[--g_nframes];
    }
}

uint16_t own_mark() { return uint16_t(mon::own_pib()->pnum); }

// A line (mark) is gone when its slot is free or its process no longer exists.
bool line_gone(uint16_t mark) {
    const MCB* m = mon::mcb();
    if (mark == 0 || mark > m->npibs || !m->pib_table) return true;
    const PIB* p = reinterpret_cast<const PIB*>(m->pib_table) + (mark - 1);
    return p->pid == 0 || mon::line_kept(p) || mon::line_process_gone(p);
}

int space_latch(uint32_t fid, bool take) {
    buffer_header* h = mon::hash_lookup(fid);
    if (!h) return -1;
    uint16_t* latch = &reinterpret_cast<ovf_space*>(mon::buf_of(h))->latch;
    const uint16_t me = own_mark();
    int rc = 0;
    if (take) {
        uint16_t cur = __atomic_load_n(latch, __ATOMIC_ACQUIRE);
        if (cur == me) rc = 0;
        else if (!(cur == 0 || line_gone(cur)) ||
                 !__atomic_compare_exchange_n(latch, &cur, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            rc = -1;
        if (rc == 0) h->modified = 1;
    } else {
        uint16_t cur = me;
        __atomic_compare_exchange_n(latch, &cur, uint16_t(0), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        h->modified = 1;
    }
    mon::use_add(h, -1);
    return rc;
}

// Update locks (group update, space latch) this process holds: from the first to the last of them
// the process is in an update, which a write-back pass never cuts in two (the monitor's
// wb_update_begin waits while a pass takes its snapshot).
int g_update_depth;
bool g_updated;   // the current call of the layer took an update lock
bool g_refused;   // the current call's update was refused: the machine's write-back is failing
// The current call found a group's frame out of reach while no pass reaches the disk (the pool full of
// frames none can write): waiting as for a lock would last until the space came back.
bool g_noframe;

// Runs (first FID, frames) that no name reaches between this process's updates (vm_unnamed_keep).
constexpr int kUnnamedRuns = 4;
uint32_t g_unnamed[kUnnamedRuns][2];
int g_nunnamed;

// The owed frames and the unnamed runs, one list for the monitor; only the owed ones when there is
// no memory for it (the runs are then reached by nothing for as long as a crash may come).
void keep_owed_and_unnamed() {
    uint64_t n = g_store.owed_n;
    for (int r = 0; r < g_nunnamed; ++r) n += g_unnamed[r][1];
    uint32_t* v = static_cast<uint32_t*>(std::malloc(size_t(n) * sizeof *v));
    if (!v) {
        mon::wb_frames_owed(g_store.owed, g_store.owed_n);
        return;
    }
    uint32_t k = g_store.owed_n;
    if (k) std::memcpy(v, g_store.owed, k * sizeof *v);
    for (int r = 0; r < g_nunnamed; ++r)
        for (uint32_t i = 0; i < g_unnamed[r][1]; ++i) v[k++] = g_unnamed[r][0] + i;
    mon::wb_frames_owed(v, k);
    std::free(v);
}

// The store's owed frames (hf_store.owed) stay listed as in flight after the update that owes them:
// a pass taken before they are given back, then a crash, must not leave them reached by nothing.
// So do the frames no name reaches until a later update.
void update_ends() {
    if (g_nunnamed) keep_owed_and_unnamed();
    else mon::wb_frames_owed(g_store.owed, g_store.owed_n);
    mon::wb_update_end();
}

void update_taken(bool granted) {
    if (granted) ++g_update_depth;
    else if (g_update_depth == 0) update_ends();
}

void update_let_go() {
    if (g_update_depth > 0 && --g_update_depth == 0) {
        g_nunmarked = 0;
        update_ends();
    }
}

// A group lock's answer as the layer's: 0 granted, -1 refused (the call waits and tries again).
int granted(int gl) {
    if (gl == GL_NOFRAME && mon::wb_pass_failing()) g_noframe = true;
    return gl == GL_GRANTED ? 0 : -1;
}

int lock_update(uint32_t fid) {
    if (granted(gl_lock_u_unmarked(fid, vm_level())) != 0) return -1;
    bool listed = false;
    for (int i = 0; i < g_nunmarked && !listed; ++i) listed = g_unmarked[i] == fid;
    if (!listed && g_nunmarked < kMarkLater) g_unmarked[g_nunmarked++] = fid;
    else if (!listed) gl_update_begins(fid);
    return 0;
}

void forget_unmarked(uint32_t fid) {
    for (int i = 0; i < g_nunmarked; ++i)
        if (g_unmarked[i] == fid) g_unmarked[i--] = g_unmarked[--g_nunmarked];
}

int lock(hf_store*, uint32_t fid, int kind) {
    if (kind == hf::GROUP_READ) return granted(gl_lock_r(fid, vm_level()));
    if (g_update_depth == 0 && mon::wb_writes_refused()) {
        g_refused = true;
        return -1;
    }
    if (g_update_depth == 0) mon::wb_update_begin();
    const int rc = kind == hf::GROUP_UPDATE ? lock_update(fid) : space_latch(fid, true);
    update_taken(rc == 0);
    g_updated |= rc == 0;
    return rc;
}

void unlock(hf_store*, uint32_t fid, int kind) {
    switch (kind) {
    case hf::GROUP_READ: gl_unlock_r(fid, vm_level()); return;
    case hf::GROUP_UPDATE:
        forget_unmarked(fid);
        gl_unlock_u(fid, vm_level());
        break;
    default: space_latch(fid, false); break;
    }
    update_let_go();
}

void in_flight(hf_store*, const uint32_t* fids, uint32_t n) { mon::wb_frames_in_flight(fids, n); }

void unnamed(hf_store*, uint32_t first, uint32_t n) { vm_unnamed_keep(first, n); }

// The group's update sequence as the release of the caller's update lock leaves it (an odd one made
// even), with the buffer that holds the group's first frame: the sequence is kept in that buffer's
// header only, so another buffer is another version. The header is the one the caller's get of the
// frame left in this process's table: no lookup, no use count moved; a frame not listed there has
// no version.
uint64_t version(hf_store*, uint32_t gfid) {
    const held_frame* e = held_frame_of(gfid);
    if (!e) return 0;
    const uint16_t seq = __atomic_load_n(&e->h->update_seq, __ATOMIC_ACQUIRE);
    return uint64_t(reinterpret_cast<uintptr_t>(e->h)) << 16 | uint16_t((seq + 1) & ~1u);
}

const hf_store_ops kOps = {get, put, lock, unlock, in_flight, unnamed, version};

}  // namespace

namespace {
// The first FID of the overflow space in space_fid (read once per space): frames below it are system
// frames, the ABS and the lines' PCBs, which no file's groups or chains may name. 1 when the frame
// holds no space record.
uint32_t space_first(uint32_t space_fid) {
    static uint32_t cached_fid, cached_first;
    if (cached_fid == space_fid && cached_first) return cached_first;
    g_store.lo_fid = 1;
    frame* f = get(&g_store, space_fid, hf::READ);
    if (!f) return 1;
    ovf_space sp;
    std::memcpy(&sp, f->data, sizeof sp);
    put(&g_store, space_fid, f, hf::READ);
    const uint32_t first_ws = sp.first;
    const uint32_t first = mon::ws(first_ws);
    if (std::memcmp(sp.magic, q4::kOvfSpaceMagic, sizeof sp.magic) != 0 || first <= space_fid) return 1;
    cached_fid = space_fid;
    cached_first = first;
    return first;
}
}  // namespace

hf_store* vm_store(uint32_t space_fid) {
    g_store.ops = &kOps;
    g_store.hi_fid = mon::ws(mon::mcb()->max_fid);
    g_store.space_fid = space_fid;
    g_store.index = vm_index_ops();
    g_store.lo_fid = space_first(space_fid);
    return &g_store;
}

int vm_level() {
    if (!(mon::reg(0)->flags & q4::kRegAttached)) return 0;
    const int lv = mon::pcb()->level;
    return lv >= 0 && lv <= 15 ? lv : 0;
}

void vm_lock_pause(unsigned n) {
    constexpr unsigned kSpins = 4, kSpinRounds = 256, kYields = 2, kFirstUs = 50, kLastUs = 50000;
    if (n < kSpins) {
        for (unsigned i = 0; i < kSpinRounds; ++i) __builtin_ia32_pause();
        return;
    }
    n -= kSpins;
    if (n < kYields) {
        sched_yield();
        return;
    }
    n -= kYields;
    const unsigned us = n < 10 ? kFirstUs << n : kLastUs;
    usleep(us < kLastUs ? us : kLastUs);
}

namespace {
// Frames a failed call took and no file reaches go back before the call is made again (or its
// failure is returned): this process holds no frame now, so each one it needs is waited for, unless
// no pass reaches the disk (updates are refused, or no buffer comes free): they then stay owed
// (listed in flight) for a later call.
void give_back_owed() {
    const bool noframe = g_noframe, refused = g_refused;
    for (unsigned n = 0; g_store.owed_n;) {
        g_noframe = g_refused = false;
        if (hf_give_back_owed(&g_store) != HF_LOCKED || g_noframe || g_refused) break;
        mon::end_if_asked();
        vm_lock_pause(n++);
    }
    g_noframe = noframe;
    g_refused = refused;
}
}  // namespace

namespace {
int call_until_done(int (*op)(void* ctx), void* ctx) {
    time_t starved_since = 0;
    unsigned locked = 0;
    for (unsigned n = 0;; ++n) {
        g_starved = false;
        g_refused = false;
        g_noframe = false;
        const int rc = op(ctx);
        if (g_store.owed_n && owe_and_stop()) raise(SIGSTOP);
        give_back_owed();
        if (rc == HF_IO && g_starved) {
            // The call gave back its frames for want of a buffer: after a pause of its own length
            // (so that the writers it stood against get in first), it is made again.
            const time_t now = time(nullptr);
            if (!starved_since) starved_since = now;
            if (now - starved_since > kStarvedMaxSeconds) return rc;
            usleep(10000 + (uint32_t(getpid()) * 7919u + n * 104729u) % 90000u);
            continue;
        }
        if (rc != HF_LOCKED) return rc;
        if (g_refused) return HF_NOTDURABLE;
        if (g_noframe) return HF_IO;
        mon::end_if_asked();
        vm_lock_pause(locked++);
    }
}
}  // namespace

bool vm_update_under_way() { return g_update_depth > 0; }

int vm_retry_call(int (*op)(void* ctx), void* ctx) {
    // Between two calls of the layer no update lock is held: a count left by a call that an abort
    // cut short would hold every write-back pass up.
    if (g_nframes == 0 && g_update_depth > 0) {
        g_update_depth = 0;
        g_nunmarked = 0;
        update_ends();
    }
    g_updated = false;
    const int rc = call_until_done(op, ctx);
    // Between two updates (the frames a process keeps between calls do not matter to a pass), a
    // process that updated may owe the machine a pass.
    if (g_updated && g_update_depth == 0) mon::wb_pass_if_overdue();
    return rc;
}

namespace {

// The holds this session has recorded already, so that a file looked up again costs no latch.
struct held {
    uint32_t base;
    int kind;
};
held g_held[64];
int g_nheld;

held* held_of(uint32_t base) {
    for (int i = 0; i < g_nheld; ++i)
        if (g_held[i].base == base) return &g_held[i];
    return nullptr;
}

// A deleted file whose last holder went: cleared (what its holders wrote after the deletion goes
// back to the free chain), then its entry taken out of the holds record and its primary groups
// given back. The calls are made in that order so that a crash between them leaves the file either
// recorded (the check counts its frames reached, the next boot gives them back) or listed in flight.
void give_back_released(hf_store* s) {
    uint32_t after = 0;
    file_ref fr{};
    while (vm_retry([&] { return hf_released(s, q4::kImageRootFid, after, &fr); }) == 1) {
        after = uint32_t(fr.base);
        if (vm_retry([&] { return hf_clear(s, &fr); }) != HF_OK) continue;
        if (vm_retry([&] { return hf_release_claim(s, q4::kImageRootFid, &fr); }) != 1) continue;
        vm_retry([&] { return hf_space_give_run(s, uint32_t(fr.base), fr.mod & fr_mod::MODULO); });
        vm_unnamed_done();
    }
}
// Files this session deleted while its own handles alone reached them: their frames went back at
// once, and every copy of their reference the session still has is refused (vm_gone) until a lookup
// of the session reaches a file of the same reference again. Exact references: a new file that
// only overlaps a deleted one's frames is another reference. malloc'd, emptied with the session.
file_ref* g_gone;
uint32_t g_ngone, g_gone_cap;

bool same_ref(const file_ref& a, uint32_t base, uint32_t modulo) {
    return uint32_t(a.base) == base && (a.mod & fr_mod::MODULO) == modulo;
}
void gone_forget(uint32_t base, uint32_t modulo) {
    for (uint32_t i = 0; i < g_ngone;)
        if (same_ref(g_gone[i], base, modulo)) g_gone[i] = g_gone[--g_ngone];
        else ++i;
}
// False when the list cannot grow: the caller then keeps the file held as before.
bool gone_add(const file_ref* fr) {
    gone_forget(uint32_t(fr->base), fr->mod & fr_mod::MODULO);
    if (g_ngone == g_gone_cap) {
        const uint32_t cap = g_gone_cap ? g_gone_cap * 2 : 16;
        auto* grown = static_cast<file_ref*>(std::realloc(g_gone, cap * sizeof *g_gone));
        if (!grown) return false;
        g_gone = grown, g_gone_cap = cap;
    }
    g_gone[g_ngone++] = *fr;
    return true;
}
}  // namespace

bool vm_gone(const file_ref* fr) {
    for (uint32_t i = 0; i < g_ngone; ++i)
        if (same_ref(g_gone[i], uint32_t(fr->base), fr->mod & fr_mod::MODULO)) return true;
    return false;
}

int vm_hold(hf_store* s, const file_ref* fr, int kind) {
    const uint32_t base = uint32_t(fr->base);
    // A lookup reached the file this reference names now: the session's copies name it too.
    if (g_ngone) gone_forget(base, fr->mod & fr_mod::MODULO);
    held* h = held_of(base);
    if (h && h->kind >= kind) return HF_OK;
    const int rc = vm_retry([&] { return hf_hold(s, q4::kImageRootFid, base, own_mark(), kind); });
    if (rc != HF_OK) return rc;
    if (h) h->kind = kind;
    else if (g_nheld < int(sizeof g_held / sizeof g_held[0])) g_held[g_nheld++] = held{base, kind};
    return rc;
}

void vm_holds_end(hf_store* s) {
    g_nheld = 0;
    g_ngone = 0;
    vm_retry([&] { return hf_hold_end(s, q4::kImageRootFid, own_mark()); });
    give_back_released(s);
}

int vm_give_back(hf_store* s, const file_ref* fr, bool* given) {
    // Room for the reference first: the session's handles go only when it can refuse them after.
    const bool own_go = gone_add(fr);
    bool own_handle = false;
    const int rc =
        vm_retry([&] { return hf_give_back(s, q4::kImageRootFid, fr, own_mark(), own_go, given, &own_handle); });
    if (own_go && !(*given && own_handle)) gone_forget(uint32_t(fr->base), fr->mod & fr_mod::MODULO);
    // The file's own lookups of this session went with it.
    if (*given)
        if (held* h = held_of(uint32_t(fr->base))) *h = g_held[--g_nheld];
    return rc;
}

namespace {
// A line other than this process's own whose process runs.
bool other_live(uint16_t mark) { return mark != own_mark() && !line_gone(mark); }
}  // namespace

void vm_holds_boot(hf_store* s) {
    bool others = false;
    for (uint16_t mark = 1; mark <= mon::mcb()->npibs && !others; ++mark) others = other_live(mark);
    bool (*const live)(uint16_t) = others ? other_live : nullptr;
    vm_retry([&] { return hf_holds_reset(s, q4::kImageRootFid, live); });
    g_nheld = 0;
    give_back_released(s);
}

void vm_unnamed_keep(uint32_t first, uint32_t n) {
    if (n && g_nunnamed < kUnnamedRuns) {
        g_unnamed[g_nunnamed][0] = first;
        g_unnamed[g_nunnamed][1] = n;
        ++g_nunnamed;
    }
}

// The runs leave the process's list with an update of their own when none is under way (the next
// update's end would leave them listed until then).
void vm_unnamed_done() {
    if (!g_nunnamed) return;
    g_nunnamed = 0;
    if (g_update_depth > 0) return;
    mon::wb_update_begin();
    update_ends();
}

void vm_unnamed_pause() {
    static long passed;
    if (!stop_unnamed_at() || ++passed != stop_unnamed_at()) return;
    raise(SIGSTOP);
}
