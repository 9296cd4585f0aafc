// The lock routines of the image: item locks of READU and WRITEU, RELEASE, the numbered execution
// locks of LOCK and UNLOCK, file locks, and the group hold of the run time's direct reads (the group
// read-locked and its frames kept resident until the release). Also the two small routines of the
// level: transaction boundaries and the level's settings.
//
// Item locks are the monitor's (monitor/locks.h), keyed by the file's first group and modulo word and
// the item id; execution locks and file locks use keys no item can have, so RELEASE without an id
// leaves them alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include "image/store/hfile.h"
#include "image/store/vmstore.h"
#include "image/routines/common.h"
#include "monitor/blocks.h"
#include "monitor/dispatch.h"
#include "monitor/lock_core.h"
#include "monitor/pool.h"
#include "monitor/writeback/writeback.h"
#include "q4/image_root.h"
#include "q4/level_state.h"
#include "runtime/level.h"

namespace vr {

namespace {

// Execution locks: file identification of their own, the lock number as the id, kept in the trailer
// of the image's root frame.
constexpr uint32_t kExecFile1 = 0xFFFFFFFFu, kExecFile2 = 1;
constexpr uint32_t kExecGroup = q4::kImageRootFid;
constexpr int kWaitUs = 50000;
// How long a request that does not wait waits for another process's putting back of a gone holder's
// transaction: a put-back that must wait for a free buffer gives up after 20 s, so 60 s covers it and
// its flush on a loaded machine.
constexpr int kSettleWaitRounds = 60 * 1000000 / kWaitUs;

struct exec_key {
    char digits[16];
    ilock_key k;
};
void make_exec_key(int n, exec_key* e) {
    const int len = std::snprintf(e->digits, sizeof e->digits, "%d", n);
    e->k = ilock_key{kExecFile1, kExecFile2, reinterpret_cast<const uint8_t*>(e->digits), len, 1, 0};
}


// The line (+ 1) whose lock this process waits for, in its PIB, where the other waiters look for a
// cycle; 0 when it waits for none.
void note_wait(uint16_t holder) {
    PIB* me = mon::own_pib();
    const MCB* m = mon::mcb();
    if (me && m->pib_table && uint64_t(me) >= m->pib_table &&
        uint64_t(me) < m->pib_table + uint64_t(m->npibs) * sizeof(PIB))
        __atomic_store_n(&me->waits_for, holder, __ATOMIC_RELEASE);
}

// Whether this process's wait for holder's lock closes a cycle of waits (holder waits for a lock of a
// process that waits ... for one of this process's) in which it has the highest line: of the waiters
// of one cycle that one alone gives up, so the others go on.
bool loses_cycle(uint16_t holder) {
    PIB* me = mon::own_pib();
    const MCB* m = mon::mcb();
    if (!me || !holder) return false;
    const uint16_t mine = me->pnum;
    uint16_t top = mine, at = holder;
    for (int n = 0; n <= m->npibs && at; ++n) {
        if (at == mine) return top == mine;
        if (at > top) top = at;
        PIB* p = mon::pib_at(int(at) - 1);
        if (!p || at > m->npibs) return false;
        at = __atomic_load_n(&p->waits_for, __ATOMIC_ACQUIRE);
    }
    return false;
}

// Asks for k in group gfid in ilock's mode (a take, or a release-mode test that only waits while
// another process holds it); wait: until it is free, unless the wait closes a cycle of waits that
// this process is to break (seen twice, so that a wait just ending elsewhere is not taken for one).
// Every waiter, whatever it waits to do, is in the graph the others look for cycles in. 0, -5, or
// HF_IO when the group frame is unreadable.
int await(uint32_t gfid, const ilock_key* k, int mode, bool wait) {
    for (int cycles = 0, settle_rounds = 0;;) {
        int owner = 0;
        const int r = ilock(gfid, k, vm_level(), mode, &owner);
        if (r != IL_CONFLICT) {
            if (wait || settle_rounds) note_wait(0);
            return r == IL_NOFRAME ? HF_IO : 0;
        }
        // A holder killed in a transaction: its items are put back, then the lock is free.
        if (owner > 0 && txn_settle_line(owner - 1)) continue;
        // A gone holder whose line another process is taking back or putting back holds no live
        // session's lock: even a request that does not wait waits for that work (bounded, for a
        // putter-back that is itself held up), then asks again or puts the items back itself.
        if (!wait && owner > 0 && settle_rounds < kSettleWaitRounds && txn_line_settling(owner - 1)) {
            ++settle_rounds;
            note_wait(uint16_t(owner));
            if (mon::end_asked()) {
                note_wait(0);
                mon::end_if_asked();
            }
            usleep(kWaitUs);
            continue;
        }
        if (!wait) {
            if (settle_rounds) note_wait(0);
            return HF_LOCKED;
        }
        note_wait(uint16_t(owner));
        cycles = loses_cycle(uint16_t(owner)) ? cycles + 1 : 0;
        if (cycles >= 2) {
            note_wait(0);
            return HF_LOCKED;
        }
        if (mon::end_asked()) {
            note_wait(0);
            mon::end_if_asked();
        }
        usleep(kWaitUs);
    }
}
// A lock the process holds already is found in its own entries: no latch, no search of the table.
int take(uint32_t gfid, const ilock_key* k, bool wait) {
    return il_held(k, vm_level()) ? 0 : await(gfid, k, IL_TAKE, wait);
}

// ---- the group hold of a direct read

// A plain read holds the group by its update sequence (monitor/locks.h) rather than its read lock:
// the writers never wait for it, and the copy is checked afterwards. frames[0] is the first frame.
struct hold {
    uint32_t gfid;       // 0: nothing held
    int level;
    bool snapshot;       // held by the sequence `seq`, no read lock taken
    bool turn;           // the snapshot asked for its turn (gl_ask_turn)
    uint16_t seq;
    uint64_t since_ns;   // when the snapshot began
    buffer_header** frames;
    int n, cap;
};
hold g_hold;

// Snapshot reads of this process that found the group changed under them, one after the other: past
// kTornBeforeLock the next plain read takes the read lock, so a reader always gets through.
int g_torn_run;
constexpr int kTornBeforeLock = 3;
// How long a snapshot read waits for an update in progress to end before it queues for the read lock
// instead: single pauses, then vm_lock_pause's spins and yields.
constexpr unsigned kOddSpins = 4096, kOddPauses = 6;

uint16_t seq_of(buffer_header* h) { return __atomic_load_n(&h->update_seq, __ATOMIC_ACQUIRE); }

// The sequence has 16 bits: a snapshot held longer than this could have seen it come round to the same
// value (32,768 updates of one group take far longer), so it counts as changed.
constexpr uint64_t kSnapshotMaxNs = 5'000'000;

// The clock a snapshot's age is read by. A plain read holds its group for microseconds and reads the
// clock at the hold and at the release: the coarse clock (a tick of a few milliseconds) costs a
// fraction of the fine one, and serves where its tick is shorter than the bound. An age read so may
// fall short of the true age by up to one tick (`slack`), which the bound takes in: a snapshot stands
// only while its age plus the slack is below the bound, so a hold across a tick counts as changed and
// is read again, as rarely as its microseconds straddle a tick.
struct hold_clock {
    clockid_t id;
    uint64_t slack;
};

hold_clock pick_hold_clock() {
    timespec r{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &r) == 0 && r.tv_sec == 0 && r.tv_nsec > 0 &&
        uint64_t(r.tv_nsec) < kSnapshotMaxNs)
        return {CLOCK_MONOTONIC_COARSE, uint64_t(r.tv_nsec)};
    return {CLOCK_MONOTONIC, 0};
}

const hold_clock g_hold_clock = pick_hold_clock();

uint64_t now_ns() {
    timespec t{};
    clock_gettime(g_hold_clock.id, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// Whether the group of a snapshot hold is unchanged since the hold began: what was read from its
// frames so far is one state of the group.
bool snapshot_stands() {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return g_hold.n > 0 && seq_of(g_hold.frames[0]) == g_hold.seq &&
           now_ns() - g_hold.since_ns + g_hold_clock.slack < kSnapshotMaxNs;
}

// Keeps h resident until the release (its use count stays raised).
bool keep(buffer_header* h) {
    if (g_hold.n == g_hold.cap) {
        const int cap = g_hold.cap ? 2 * g_hold.cap : 16;
        void* p = std::realloc(g_hold.frames, sizeof(buffer_header*) * size_t(cap));
        if (!p) return false;
        g_hold.frames = static_cast<buffer_header**>(p);
        g_hold.cap = cap;
    }
    g_hold.frames[g_hold.n++] = h;
    return true;
}

// The frame's buffer, resident and counted in the hold; null when it cannot be read.
uint8_t* attach(uint32_t fid) {
    if (!mon::fid_legal(int32_t(fid))) return nullptr;
    // read_in waits for a buffer still being read, which a bare lookup would take as it is.
    int rc = 0;
    buffer_header* h = mon::read_in(fid, &rc);
    if (!h) return nullptr;
    if (!keep(h)) {
        mon::use_add(h, -1);
        return nullptr;
    }
    h->referenced = 1;
    return mon::buf_of(h);
}

// What the reader is given for a frame that cannot be brought in: no items and no forward link, so
// its scan gives the read to the monitor's READ, which reports the failure.
alignas(16) uint8_t g_empty_frame[q4::kFrameSize];

}  // namespace

ilock_key item_key(const file_ref* fr, const uint8_t* id, size_t n) {
    const bool exact = (fr->mod & fr_mod::CASE_SENSITIVE) != 0;
    return ilock_key{uint32_t(fr->base), fr->mod, id, int32_t(n), uint8_t(exact), 0};
}

// The id is given though empty: iunlock by a key without one frees the oldest lock of the file.
ilock_key file_key(const file_ref* fr) {
    static const uint8_t no_id[1] = {0};
    return item_key(fr, no_id, 0);
}

// Taken whole (IL_WHOLE_FILE), which another process's item lock in the file refuses too, also when
// the caller holds the file's plain lock already (the client's CLEARFILE takes it first).
int file_clear_lock(const file_ref* fr, bool* taken) {
    const ilock_key k = file_key(fr);
    *taken = !il_held(&k, vm_level());
    const int rc = await(uint32_t(fr->base), &k, IL_WHOLE_FILE, false);
    if (rc != 0) *taken = false;
    return rc == 0 ? HF_OK : rc;
}

void file_clear_unlock(const file_ref* fr, bool taken) {
    if (!taken) return;
    const ilock_key k = file_key(fr);
    iunlock(-1, vm_level(), &k);
}

// An item the open transaction boundary holds is the process's already, at whatever level.
int take_item_lock(const file_ref* fr, const uint8_t* id, size_t n, bool wait) {
    if (txn_holds_file(fr) || txn_holds(fr, text{id, n})) return 0;
    const ilock_key k = item_key(fr, id, n);
    return take(hf_group_of(fr, id, n), &k, wait);
}

int await_item_lock(const file_ref* fr, const uint8_t* id, size_t n) {
    const ilock_key k = item_key(fr, id, n);
    return await(hf_group_of(fr, id, n), &k, IL_RELEASE | IL_KEEP_OWN, true);
}

// A conflict in release mode is another holder (or the caller's lock of a shallower level): there is
// nothing of this level's to free, and nothing to wait for.
void free_item_lock(const file_ref* fr, const uint8_t* id, size_t n) {
    const ilock_key k = item_key(fr, id, n);
    ilock(hf_group_of(fr, id, n), &k, vm_level(), IL_RELEASE, nullptr);
}

// The locks of the items the open transaction boundary changed stay until it ends.
void release_item_locks(int from_level) {
    il_report r;
    for (int n = 1; il_info(-1, n, &r) == 1;) {
        if ((r.file1 == kExecFile1 && r.file2 == kExecFile2) || r.level < from_level ||
            txn_holds_lock(r.file1, r.file2, r.id, r.idlen)) {
            ++n;
            continue;
        }
        const ilock_key k{r.file1, r.file2, r.id, r.idlen, 1, 0};
        if (iunlock(-1, r.level, &k) != 1) ++n;   // released: the next one moved up to n
    }
}

bool drop_group_hold() {
    const bool torn = g_hold.gfid && g_hold.snapshot && !snapshot_stands();
    if (g_hold.turn && g_hold.n > 0) gl_turn_done(g_hold.frames[0]);
    g_hold.turn = false;
    for (int i = 0; i < g_hold.n; ++i) mon::use_add(g_hold.frames[i], -1);
    g_hold.n = 0;
    if (g_hold.gfid && !g_hold.snapshot) gl_unlock_r(g_hold.gfid, g_hold.level);
    g_hold.gfid = 0;
    g_hold.snapshot = false;
    return !torn;
}

// ---- RELEASE, LOCK, UNLOCK, FILELOCK

int r_release(gate::release_view v, int, int) {
    const file_ref* fr = v.file();
    if (check_file(fr)) return HF_BADFILE;
    const text id = text_of(v.id());
    if (txn_holds(fr, id)) return 0;   // the transaction's until it ends
    const ilock_key k = item_key(fr, id.p, id.n);
    iunlock(-1, vm_level(), &k);
    return 0;
}

int r_release_all(gate::release_all_view, int, int) {
    release_item_locks();
    return 0;
}

// Asked before a locking read by a reader that gives back the locks it took (SQL at READ COMMITTED):
// a lock the process holds already, taken at any of its levels or its transaction's, is not the
// reader's to give back. Level 0 takes in every level of the process.
int r_item_held(gate::item_held_view v, int, int) {
    const file_ref* fr = v.file();
    if (check_file(fr)) return HF_BADFILE;
    const text id = text_of(v.id());
    if (txn_holds_file(fr) || txn_holds(fr, id)) return 1;
    const ilock_key k = item_key(fr, id.p, id.n);
    return il_held(&k, 0);
}

// LOCK n: operation 1 (with an ELSE clause) answers -5 when another process holds it, operation 2
// waits for it; operation 3 is UNLOCK n.
int r_lock(gate::lock_view v, int, int op) {
    exec_key e;
    make_exec_key(v.lock(), &e);
    if (op == 3) {
        iunlock(-1, vm_level(), &e.k);
        return 0;
    }
    return take(kExecGroup, &e.k, op != 1);
}

int r_unlock_all(gate::unlock_all_view, int, int) {
    const ilock_key k{kExecFile1, kExecFile2, nullptr, 0, 1, 0};
    for (int lv = vm_level(); lv <= 15; ++lv)
        while (iunlock(-1, lv, &k) == 1) {}
    return 0;
}

// FILELOCK: operation 2 (the form the run time's callers send) answers -5 at once when another
// process holds the file; any other operation waits.
int r_filelock(gate::filelock_view v, int, int op) {
    const file_ref* fr = v.file();
    if (check_file(fr)) return HF_BADFILE;
    const ilock_key k = file_key(fr);
    return take(uint32_t(fr->base), &k, op != 2);
}

// The file's lock in place of its items' locks, for the rest of the open transaction boundary,
// without waiting: 0 granted (or held already), -5 while another process holds any lock of the file
// (or the boundary holds as many files so as it can), HF_REFUSED outside a boundary. Once granted,
// no other process locks, writes or deletes an item of the file until the boundary ends, and this
// process's own reads and writes of it take no item lock.
int r_filelock_rows(gate::filelock_rows_view v, int, int) {
    const file_ref* fr = v.file();
    if (check_file(fr)) return HF_BADFILE;
    if (!txn_open()) return HF_REFUSED;
    if (txn_holds_file(fr)) return 0;
    const ilock_key k = file_key(fr);
    const int rc = await(uint32_t(fr->base), &k, IL_WHOLE_FILE, false);
    if (rc || txn_hold_file(fr)) return rc;
    iunlock(-1, 0, &k);
    return HF_LOCKED;
}

int r_fileunlock(gate::fileunlock_view v, int, int) {
    const file_ref* fr = v.file();
    if (check_file(fr)) return HF_BADFILE;
    if (txn_holds_file(fr)) return 0;   // the transaction's until it ends
    const ilock_key k = file_key(fr);
    iunlock(-1, vm_level(), &k);
    return 0;
}

// Finishes a half-done rewrite of group gfid, waiting while its update lock is held elsewhere.
int settle_group(uint32_t gfid) { return vm_retry([&] { return hf_settle(store(), gfid); }); }

namespace {

// A plain read's hold by the update sequence: the first frame resident and an even sequence read,
// with no rewrite left half done. False (nothing held) when an update stays in progress or a rewrite
// is pending, or after a run of changed copies: the caller takes the read lock instead.
bool snapshot_hold(uint32_t gfid, uint8_t** out) {
    if (g_torn_run >= kTornBeforeLock) return false;
    const uint64_t since = now_ns();   // before the sequence is read: the hold is never taken shorter
    uint8_t* first = attach(gfid);
    if (!first) return false;
    buffer_header* h = g_hold.frames[0];
    uint16_t seq = seq_of(h);
    if ((seq & 1) || g_torn_run > 0) {
        // Writers that keep the group busy would leave no gap (or changed it under the last copy):
        // new update requests stand back until this read is done, and the update in progress is
        // waited for closely (it is short).
        gl_ask_turn(h);
        seq = seq_of(h);
        g_hold.turn = true;
        for (unsigned n = 0; (seq & 1) && n < kOddSpins; ++n) {
            __builtin_ia32_pause();
            seq = seq_of(h);
        }
        for (unsigned n = 0; (seq & 1) && n < kOddPauses; ++n) {
            vm_lock_pause(n);
            seq = seq_of(h);
        }
    }
    g_hold.gfid = gfid;
    g_hold.snapshot = true;
    g_hold.seq = seq;
    g_hold.since_ns = since;
    // A pending rewrite seen under an even sequence is a killed writer's: the lock path finishes it.
    if ((seq & 1) || hf_rewrite_pending(mon::frame_of(h))) {
        drop_group_hold();
        return false;
    }
    *out = first;
    return true;
}

// Under the read lock no update is in progress: an odd sequence is a gone holder's, or a stale value
// of the buffer, and is made even so that the next plain reads go without the lock.
void even_sequence(buffer_header* h) {
    uint16_t seq = seq_of(h);
    if (seq & 1)
        __atomic_compare_exchange_n(&h->update_seq, &seq, uint16_t(seq + 1), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
}

}  // namespace

// ---- the direct read's group hold: (file_ref, group FID, hash, &id, &address), operation 1 + mode

namespace {
int take_group_hold(gate::group_hold_view v, int op);
}

// Mode 0 READ, 1 READU (waits for the item lock), 2 READU asking for the lock status (0 at once when
// another process holds it). Otherwise the group is read-locked and non-zero returned; the address
// is null when the frame could not be read, which sends the reader to the monitor's READ.
// A hold replaces the process's hold before it, if any, and answers as that one's release would
// have: 2 in place of 1 when it was a snapshot whose group changed meanwhile. A reader of one group
// after another so makes one call per group and a release after the last.
int r_group_hold(gate::group_hold_view v, int, int op) {
    uint8_t** out = v.frame();
    if (!out) return 1;
    *out = nullptr;
    const bool held = g_hold.gfid != 0;
    const bool stood = drop_group_hold();
    if (held) g_torn_run = stood ? 0 : g_torn_run + 1;
    const int r = take_group_hold(v, op);
    return r == 1 && !stood ? 2 : r;
}

namespace {

int take_group_hold(gate::group_hold_view v, int op) {
    const file_ref* fr = v.file();
    const uint32_t gfid = uint32_t(v.group());
    uint8_t** out = v.frame();
    // What a killed process's transaction changed is put back before anyone reads it.
    txn_settle_kept();
    if (check_file(fr) || gfid < uint32_t(fr->base) ||
        gfid - uint32_t(fr->base) >= (fr->mod & fr_mod::MODULO))
        return 1;
    note_read(fr);
    const int mode = op - 1;
    if (mode >= 1) {
        const text id = text_of(v.id());
        const ilock_key k = item_key(fr, id.p, id.n);
        const int rc = txn_holds(fr, id) || txn_holds_file(fr) ? 0 : take(gfid, &k, mode == 1);
        if (rc == HF_LOCKED) return 0;
        if (rc) return 1;
    }
    if (mode == 0 && snapshot_hold(gfid, out)) return 1;
    g_torn_run = 0;
    const int lv = vm_level();
    for (unsigned tries = 0;; ++tries) {
        const int r = gl_lock_r(gfid, lv);
        if (r == GL_GRANTED) {
            // A rewrite that a killed process left half done is finished before the reader walks.
            const int p = hf_pending(store(), gfid);
            if (p == 0) break;
            gl_unlock_r(gfid, lv);
            if (p < 0 || settle_group(gfid) != HF_OK) return 1;
            continue;
        }
        if (r != GL_REFUSED) return 1;
        mon::end_if_asked();
        vm_lock_pause(tries);
    }
    g_hold.gfid = gfid;
    g_hold.level = lv;
    *out = attach(gfid);
    if (*out) even_sequence(g_hold.frames[g_hold.n - 1]);
    return 1;
}

}  // namespace

// 0, or 1 when the hold was a snapshot whose group changed meanwhile: what the reader copied is not
// one state of the group, and it reads again.
int r_group_release(gate::group_release_view, int, int) {
    const bool stands = drop_group_hold();
    g_torn_run = stands ? 0 : g_torn_run + 1;
    return stands ? 0 : 1;
}

namespace {

// A snapshot read that lasts (a long item's chain) takes the group's read lock when it is granted at
// once while the sequence still stands: what it copied so far is then the state the lock keeps, and
// the copy goes on without the bound of the sequence's 16 bits (kSnapshotMaxNs), which would
// otherwise tear every copy longer than that and make it again from the start. Refused, it goes on
// as a snapshot and asks again at its next frame.
constexpr uint64_t kLockAfterNs = kSnapshotMaxNs / 4;
void lock_lasting_snapshot() {
    if (!g_hold.snapshot || now_ns() - g_hold.since_ns < kLockAfterNs) return;
    const int lv = vm_level();
    if (gl_lock_r(g_hold.gfid, lv) != GL_GRANTED) return;
    if (!snapshot_stands()) {
        gl_unlock_r(g_hold.gfid, lv);
        return;
    }
    if (g_hold.turn) gl_turn_done(g_hold.frames[0]);
    g_hold.turn = false;
    g_hold.snapshot = false;
    g_hold.level = lv;
}

// The reader works in one frame at a time (its positions move onto each frame it enters): the frame
// it leaves is let go, so that a chain of any length is read through a pool of any size. The group's
// first frame stays, for the sequence the hold watches.
void let_go_left_frame() {
    if (g_hold.n < 3) return;
    mon::use_add(g_hold.frames[g_hold.n - 2], -1);
    g_hold.frames[g_hold.n - 2] = g_hold.frames[g_hold.n - 1];
    --g_hold.n;
}

}  // namespace

// (FID, &address): a frame of the held group's chain, resident until the reader enters the next one
// or the release. Under a snapshot hold whose group has changed the link that named the frame may be
// stale: the reader is given the empty frame, which ends its walk (a torn walk could otherwise follow
// links round a loop).
int r_frame_attach(gate::frame_attach_view v, int, int) {
    uint8_t** out = v.frame();
    if (!out) return -1;
    if (g_hold.gfid) lock_lasting_snapshot();
    const bool may = g_hold.gfid && (!g_hold.snapshot || snapshot_stands());
    uint8_t* p = may ? attach(uint32_t(v.fid())) : nullptr;
    if (p) let_go_left_frame();
    *out = p ? p : g_empty_frame;
    return p ? 0 : -1;
}

// ---- the level's transaction boundaries and settings

// (operation, value, &s). Every update is written at once; the journal keeps what the boundary's
// writes replaced and their items locked, so that a rollback (operation 3) puts it back and a commit
// (2) forgets it, both giving the locks back. The boundary is the level's that began it: a deeper
// level's begin, commit or rollback is refused (0) while it is open, as is a rollback that could not
// put every item back; every other operation is accepted.
int r_trans(gate::trans_view v, int, int) {
    enum { TRANS_BEGIN = 1, TRANS_COMMIT = 2, TRANS_ROLLBACK = 3 };
    switch (v.operation()) {
    case TRANS_BEGIN: return txn_begin();
    case TRANS_COMMIT: return txn_commit();
    case TRANS_ROLLBACK: return txn_rollback();
    default: return 1;
    }
}

// WRITEX: every update made so far reaches the disk, synced, before the statement goes on (a
// write-back pass, after the resume when the database is paused). A write that failed answers -1.
int r_writex(gate::writex_view, int, int) { return mon::wb_pass_durable(); }

// (&mode bits, &casing flag, &decimal, &thousands, &currency, &printer-page flag): a level starts
// with the error handling of the level that called it (none for the first), case-sensitive
// comparisons and printing on; the punctuation keeps what the
// process has set, "." "," and "$" where it has set nothing.
int r_settings(gate::level_settings_view v, int, int) {
    // A level that a command starts inside a program or a host program (a deeper level) handles
    // its errors as the level that called it: an API process's levels wrap up instead of stopping
    // in the debugger on a terminal it does not have.
    const int lv = __level & 15;
    const level_state_t* caller = lv > 0 ? __structure[lv - 1] : nullptr;
    if (v.mode()) *v.mode() = caller ? caller->mode_bits & (lsm::WRAP_ON_ERROR | lsm::ACT_ON_ERROR) : 0;
    if (v.casing()) *v.casing() = 0;
    if (v.decimal() && !*v.decimal()) *v.decimal() = '.';
    if (v.thousands() && !*v.thousands()) *v.thousands() = ',';
    if (v.currency() && !*v.currency()) *v.currency() = '$';
    if (v.printer_page()) *v.printer_page() = 0;
    return 0;
}

}  // namespace vr
