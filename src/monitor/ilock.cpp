// Item locks: one machine-wide table of 56-byte entries in private 4 KB buffers, each process's
// entries chained from its PIB (newest first), and up to two entries per group cached in the trailer
// of the group's first frame so that most requests need no search of the table.
//
// Invariants: a request (search and new entry) runs under the table latch MCB +0x2C0, so two
// processes asking for the same item at once cannot both get it; owners release their own entries
// with plain stores; a cached entry counts only while its FID is the group's. Lock buffers are never
// given back to the pool.
#include <sched.h>
#include <unistd.h>
#include "monitor/locks.h"
#include "monitor/monitor.h"
#include "q4/lock_records.h"

namespace mon {

namespace {

il_entry* ent(uint64_t a) { return reinterpret_cast<il_entry*>(a); }
il_entry* end_of(il_entry* first) {
    return reinterpret_cast<il_entry*>(reinterpret_cast<uint8_t*>(first) + q4::kIlEndOffset);
}

// The latch is held for one request; it names its holder and is taken over only from one that is gone
// (a live holder is waited for, however long).
void latch_take() {
    uint16_t* l = &mcb()->il_latch;
    for (int n = 0; !latch_try(l); ++n) {
        if (n < 200) sched_yield();
        else usleep(n < 400 ? 1000 : 50000);
    }
}
void latch_release() { latch_free(&mcb()->il_latch); }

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

void release_entry(PIB* p, il_entry* e) {
    e->file1 = 0;
    e->file2 = 0;
    e->fid = 0;
    p->il_reuse = 1;
}

void init_buffer(uint8_t* b) {
    std::memset(b, 0, q4::kFrameSize);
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

bool hint_free(const il_entry* e) {
    return e && (e->owner == 0 || (e->owner == q4::kIlNeverUsed && e->file1 == 0 && e->next == 0));
}

// A free entry of the table (under the latch), the table grown by a buffer when it is full.
il_entry* table_entry() {
    MCB* m = mcb();
    ws_inc(m->il_requests);
    il_entry* e = ent(m->il_hint);
    if (hint_free(e)) return e;
    ws_inc(m->il_searches);
    il_entry* last_end = nullptr;
    for (il_entry* b = ent(m->il_table); b; b = ent(end_of(b)->next)) {
        for (int i = 0; i < q4::kIlPerBuffer; ++i)
            if (b[i].owner == 0 || b[i].owner == q4::kIlNeverUsed) return &b[i];
        last_end = end_of(b);
    }
    il_entry* nb = new_buffer();
    if (last_end) __atomic_store_n(&last_end->next, uint64_t(nb), __ATOMIC_RELEASE);
    else __atomic_store_n(&m->il_table, uint64_t(nb), __ATOMIC_RELEASE);
    return nb;
}

// When a lock was taken: the machine's clock (its own date and time, not the host's), read by the
// request before it takes the table latch.
struct lock_time {
    uint32_t day, ms;
};

il_entry* make_entry(PIB* p, uint32_t fid, const ilock_key* k, int len, int level, const lock_time& at) {
    il_entry* e = nullptr;
    if (p->il_reuse) {
        for (il_entry* c = ent(p->il_chain); c && !e; c = ent(c->next))
            if (c->file1 == 0) e = c;
        if (!e) p->il_reuse = 0;
    }
    if (!e) {
        e = table_entry();
        e->owner = int16_t(p->pnum);
        e->fid = 0;
        e->next = p->il_chain;
        p->il_chain = uint64_t(e);
        il_entry* after = e + 1;
        mcb()->il_hint = uint64_t(after);
    }
    e->level = uint8_t(level);
    e->flags = k->flags & 0x80;
    set_ws(e->time_ms, at.ms);
    set_ws(e->time_day, at.day);
    std::memset(e->id, q4::kIdMark, sizeof e->id);
    const int n = len < q4::kIlIdMax ? len : q4::kIlIdMax;
    if (n > 0) std::memcpy(e->id, k->id, size_t(n));   // a file lock has no id
    e->id[n] = len > q4::kIlIdMax ? q4::kIdCut : q4::kIdMark;
    set_ws(e->fid, fid);
    e->file2 = k->file2;
    __atomic_store_n(&e->file1, q4::hw_swap(k->file1), __ATOMIC_RELEASE);
    return e;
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
                int* owner) {
    MCB* m = mcb();
    ws_inc(m->il_searches);
    int of_group = 0, verdict = CMP_NONE;
    for (il_entry* b = ent(m->il_table); b && verdict != CMP_CONFLICT; b = ent(end_of(b)->next))
        for (int i = 0; i < q4::kIlPerBuffer && verdict != CMP_CONFLICT; ++i) {
            il_entry* e = &b[i];
            if (e->owner <= 0 || e->file1 == 0) continue;
            const uint32_t efid = ws(e->fid);
            if (efid != fid && efid != q4::kIlMoved) continue;
            if (!same_file(e, k)) { if (efid == fid) ++of_group; continue; }
            const int v = judge(p, e, k, len, level, mode, owner);
            if (v == CMP_OWN) verdict = CMP_OWN;
            else if (v == CMP_CONFLICT) verdict = CMP_CONFLICT;
            if (efid == fid && e->file1 != 0) ++of_group;
        }
    set_ws(m->il_countdown, ws(m->il_countdown) - 1);
    if (int32_t(ws(m->il_countdown)) < 0) ilock_clean();
    if (of_group == 0 && verdict == CMP_NONE) {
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

int request(buffer_header* h, uint32_t fid, const ilock_key* k, int level, int mode, int* owner, bool again) {
    PIB* p = own_pib();
    int who = 0;
    frame_trailer& t = frame_of(h)->t;
    const int len = id_len(k);
    lock_time at{};
    if (!(mode & IL_RELEASE)) machine_clock(&at.day, &at.ms);
    latch_take();
    const int v = t.ilock_incomplete ? full_search(p, t, fid, k, len, level, mode, &who)
                                     : cache_search(p, t, fid, k, len, level, mode, &who);
    int r;
    if (v == CMP_CONFLICT) r = IL_CONFLICT;
    else if (v == CMP_OWN) r = IL_OWN;
    else if (mode & IL_RELEASE) r = IL_TAKEN;
    else {
        il_entry* e = make_entry(p, fid, k, len, level, at);
        if (!t.ilock[0]) t.ilock[0] = uint64_t(e);
        else if (!t.ilock[1]) t.ilock[1] = uint64_t(e);
        else t.ilock_incomplete = 1;
        r = IL_TAKEN;
    }
    latch_release();
    __atomic_store_n(&t.grp_lock[3], uint16_t(0), __ATOMIC_RELEASE);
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
    for (il_entry* e = ent(p->il_chain); e; e = ent(e->next))
        if (level < 0 || e->level >= level) release_entry(p, e);
    if (level >= 0) return;
    il_entry* keep = nullptr;
    latch_take();
    for (il_entry* e = ent(p->il_chain); e;) {
        il_entry* nx = ent(e->next);
        if (!nx && level == -1) { keep = e; break; }
        e->next = 0;
        e->owner = 0;
        if (!nx) mcb()->il_hint = uint64_t(e);
        e = nx;
    }
    p->il_chain = uint64_t(keep);
    latch_release();
    if (level < -2) ilock_clean();
}

}  // namespace

void ilock_clean() {
    MCB* m = mcb();
    set_ws(m->il_countdown, q4::kIlCleanEvery);
    if (!latch_try(&m->il_latch, false)) return;
    ws_inc(m->il_searches);
    ws_inc(m->il_requests);
    for (il_entry* b = ent(m->il_table); b; b = ent(end_of(b)->next))
        for (int i = q4::kIlPerBuffer - 1; i >= 0 && b[i].owner <= 0; --i) {
            b[i].owner = q4::kIlNeverUsed;
            b[i].fid = q4::kIlMoved;
            b[i].file1 = 0;
            b[i].next = 0;
        }
    m->il_hint = m->il_table;
    latch_release();
}

void il_release_all(PIB* p) {
    if (p->il_chain) release_from(p, -2);
}

int il_request(buffer_header* h, const ilock_key* k, int level, int mode, int* owner) {
    return request(h, ws(h->fid), k, level, mode, owner, false);
}

int il_unlock(PIB* p, int level, const ilock_key* k) {
    p->il_reuse = 1;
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
// Another process's locks are released only when it is gone.
PIB* release_target(int pib) {
    PIB* p = pib_at(pib);
    if (!p || (pib >= 0 && p != own_pib() && !holder_gone(p))) return nullptr;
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
    frame_of(h)->t.ilock_incomplete = 1;
    const uint32_t key = q4::hw_swap(fid);
    for (il_entry* b = ent(mcb()->il_table); b; b = ent(end_of(b)->next))
        for (int i = 0; i < q4::kIlPerBuffer; ++i)
            if (b[i].fid == key) b[i].fid = q4::kIlMoved;
    use_add(h, -1);
    return 0;
}

}  // extern "C"
