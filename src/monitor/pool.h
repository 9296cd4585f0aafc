// Frame memory (pool.cpp): use counts and their ledger, the frame lookup, bringing frames into the
// buffer pool and the pool's own waits.
#pragma once
#include <cstdint>
#include "q4/dcb.h"
#include "q4/frame_hash.h"
#include "monitor/blocks.h"

namespace mon {

// A buffer's use count lives in two places: its row of the ledger (MCB use_ledger), one entry per
// line, which only the line's own process moves, each move one store; and the header's word, for
// processes without a line (the daemons, the boot), moved by locked add. The count is their sum
// (q4::buffer_use). So a process killed at any instruction has raised exactly what its line's
// entries show, which line_reclaim clears: no buffer stays pinned, none is let go under a holder.
inline uint16_t* use_row(const buffer_header* h) {
    const MCB* m = mcb();
    const uint64_t i = (uint64_t(h) - m->headers) / sizeof(buffer_header);
    if (!m->use_ledger || uint64_t(h) < m->headers || i >= ws(m->nheaders)) return nullptr;
    return reinterpret_cast<uint16_t*>(m->use_ledger) + i * uint64_t(m->npibs);
}
// This process's entry for h; null for a process without a line, or a header outside the pool's table.
inline uint16_t* use_ledger_slot(const buffer_header* h) {
    const MCB* m = mcb();
    const uint64_t pib = gmpcb.pib;
    if (pib < m->pib_table || pib >= m->pib_table + uint64_t(m->npibs) * sizeof(PIB)) return nullptr;
    uint16_t* row = use_row(h);
    return row ? row + (pib - m->pib_table) / sizeof(PIB) : nullptr;
}
// The store is sequentially consistent: a raise must be seen by a buffer search that changes the
// frame's hash chain before the lookup that raised it checks the chain (hash_lookup).
inline void use_add(buffer_header* h, int d) {
    if (uint16_t* l = use_ledger_slot(h))
        __atomic_store_n(l, uint16_t(__atomic_load_n(l, __ATOMIC_RELAXED) + d), __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_add(&h->use, uint16_t(d), __ATOMIC_SEQ_CST);
}
inline uint16_t use_count(const buffer_header* h) { return q4::buffer_use(h, use_row(h), mcb()->npibs); }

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

extern "C" {
// The buffer-pool lock (MCB system semaphore 3), the outermost lock (README, "Lock order").
void disable_sem(void);
void enable_sem(void);
}
