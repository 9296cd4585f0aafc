// Frame memory (pool.cpp): use counts and their ledger, the frame lookup, bringing frames into the
// buffer pool and the pool's own waits.
#pragma once
#include <cstdint>
#include "q4/dcb.h"
#include "q4/frame_hash.h"
#include "monitor/blocks.h"

namespace mon {

// The use counts a line's process holds are also counted in its line's ledger (MCB use_ledger), so
// that the counts of a process that is gone can be given back (line_reclaim). The ledger moves on the
// safe side of the buffer's own count: a process killed between the two leaves one count too many
// (the buffer stays resident), never one too few.
inline uint16_t* use_ledger_slot(const buffer_header* h) {
    const MCB* m = mcb();
    const uint64_t pib = gmpcb.pib;
    if (!m->use_ledger || pib < m->pib_table || pib >= m->pib_table + uint64_t(m->npibs) * sizeof(PIB)) return nullptr;
    const uint64_t n = ws(m->nheaders);
    const uint64_t i = (uint64_t(h) - m->headers) / sizeof(buffer_header);
    if (uint64_t(h) < m->headers || i >= n) return nullptr;
    const uint64_t line = (pib - m->pib_table) / sizeof(PIB);
    return reinterpret_cast<uint16_t*>(m->use_ledger) + line * n + i;
}
// Only the line's own process moves its ledger while it runs (the taker of a gone line empties it), so
// a plain store does: no second locked add on every count.
inline void ledger_add(uint16_t* l, int d) {
    __atomic_store_n(l, uint16_t(__atomic_load_n(l, __ATOMIC_RELAXED) + d), __ATOMIC_RELAXED);
}
inline void use_add(buffer_header* h, int d) {
    uint16_t* l = use_ledger_slot(h);
    if (l && d < 0) ledger_add(l, d);
    __atomic_fetch_add(&h->use, uint16_t(d), __ATOMIC_SEQ_CST);
    if (l && d > 0) ledger_add(l, d);
}

// The lookup every attach makes: lock-free while the chain is stable (change counter equal to its
// copy and unchanged over the walk), else under the entry's spin lock (hash_lookup_locked). Returns
// the header with its use count raised, or null when the frame is not resident.
buffer_header* hash_lookup_locked(uint32_t fid);
inline buffer_header* hash_lookup(uint32_t fid) {
    const MCB* m = mcb();
    frame_hash_entry* e = reinterpret_cast<frame_hash_entry*>(m->hash_table) + (fid & ws(m->hash_mask));
    const uint32_t key = q4::hw_swap(fid);
    const uint16_t c = __atomic_load_n(&e->chg, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&e->chg_copy, __ATOMIC_ACQUIRE) != c) return hash_lookup_locked(fid);
    int n = 0;
    for (buffer_header* h = hdr(__atomic_load_n(&e->head, __ATOMIC_ACQUIRE)); h;
         h = hdr(__atomic_load_n(&h->hnext, __ATOMIC_ACQUIRE))) {
        if (__atomic_load_n(&h->fid, __ATOMIC_ACQUIRE) == key) {
            use_add(h, 1);
            if (__atomic_load_n(&e->chg, __ATOMIC_ACQUIRE) == c) return h;
            use_add(h, -1);
            return hash_lookup_locked(fid);
        }
        if (++n > 4096) return hash_lookup_locked(fid);
    }
    if (__atomic_load_n(&e->chg, __ATOMIC_ACQUIRE) == c) return nullptr;
    return hash_lookup_locked(fid);
}
enum { BS_OK = 0, BS_NONE = 1, BS_OTHER = 2 };
buffer_header* buf_search(uint32_t fid, int* outcome);
void buf_give_back(buffer_header* h);                // a failed read: out of the chain, FID 0, not busy
void ageq_top(buffer_header* h);
void hash_link(buffer_header* h);                    // FID from mpcb::fid_work (boot only)
int wait_busy(buffer_header* h);                     // 0 no longer busy, 1 taken out of service
[[noreturn]] void ffault(uint32_t fid);
// Makes a frame resident outside the dispatcher (gate, set-up): returns its header with the use count
// raised and not busy, or null when no disk holds the FID or the read failed (rc = failure code).
buffer_header* read_in(uint32_t fid, int* rc);
constexpr int kPoolFull = -2;   // read_in's rc when no buffer came free within the pool's bound
// read_in (fresh: fresh_in) that waits at most `seconds` for a free buffer (rc kPoolFull after, with
// nothing logged): for a caller that gives back the buffers it holds and asks again.
buffer_header* bring_in_within(uint32_t fid, int* rc, bool fresh, int seconds);
// Breaks the buffer-pool lock of holder pid (0: a holder that never named itself) and logs it.
void pool_lock_break(int32_t holder);
// read_in for a frame whose old contents do not matter (a never-used overflow frame about to be
// cleared): one not in the pool is given cleared, without reading the disk.
buffer_header* fresh_in(uint32_t fid, int* rc);
// The disk read of a frame into its placed buffer, and the release of the buffer once read; shared
// by the frame fault and read_in.
int read_frame(PIB* p, buffer_header* h, uint32_t fid, DCB* d);
void frame_ready(PIB* p, buffer_header* h);
// Shows the user that the process waits on the buffer pool (an "&" on its terminal).
void write_amp();
void restart_point();                                // set R1 back to the faulting instruction
frame_hash_entry* hash_entry(uint32_t fid);
// The header of fid in its hash chain, for a caller that holds the buffer-pool lock (no use count is
// raised; the chain's spin lock is not taken); null when the frame is not resident.
buffer_header* hash_find_pool_locked(uint32_t fid);
bool process_gone(int32_t pid);
// The pid of this process, asked of the host once (and again in a child after a fork): the holder
// records of spin locks, busy bytes and ring locks store it on every take.
int32_t self_pid();

}  // namespace mon
