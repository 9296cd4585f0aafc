// The bookkeeping of the hashed-file store's updates that the passes must not cut in half: an
// update is bracketed (wb_update_begin, wb_update_end) so that a pass takes its snapshot between
// updates, and the frames an update takes from the free space or gives back to it are listed as in
// flight (PIB `flight`; a line whose process is gone keeps its list) until a file reaches them or
// they are back, so that the pass that holds them lists them too (updates.h, journal.cpp).
#include <cstdint>
#include <cstring>
#include <ctime>
#include "monitor/blocks.h"
#include "monitor/pool.h"
#include "monitor/writeback/updates.h"
#include "monitor/writeback/writeback.h"
#include "q4/journal.h"
#include "q4/mcb.h"
#include "q4/pib.h"

namespace mon {

namespace {

constexpr int kQuietWaitMs = 5000;   // an update that takes longer than this is not waited for

// A process other than this one in the middle of an update, storing.
bool updating(PIB* p) {
    const int32_t u = __atomic_load_n(&p->upd_pid, __ATOMIC_SEQ_CST);
    if (u == 0 || u == self_pid() || u != p->pid) return false;
    if (__atomic_load_n(&p->upd_wait, __ATOMIC_SEQ_CST) == u) return false;
    return !process_gone(u);
}

// The update of this line's process lists no frame in flight but those the process still owes.
void flight_clear(PIB* p) {
    const uint16_t kept = p->flight_kept;
    if (p->flight_n == kept && (kept || !p->flight_over)) return;
    __atomic_store_n(&p->flight_n, kept, __ATOMIC_SEQ_CST);
    if (!kept) __atomic_store_n(&p->flight_over, uint16_t(0), __ATOMIC_SEQ_CST);
}

}  // namespace

void wait_quiet() {
    MCB* m = mcb();
    if (!m->pib_table) return;
    const time_t deadline = time(nullptr) + kQuietWaitMs / 1000;
    for (useconds_t us = 100;; us = nap(us)) {
        bool busy = false;
        for (int i = 0; i < m->npibs && !busy; ++i) busy = updating(pib_n(i));
        if (!busy || time(nullptr) > deadline) return;
    }
}

bool flight_record(uint8_t* out) {
    MCB* m = mcb();
    if (!m->pib_table) return false;
    const uint32_t fid = q4::kJournalFlightFid;
    std::memcpy(out, &fid, 4);
    q4::journal_flight f{};
    for (int i = 0; i < m->npibs; ++i) {
        const PIB* p = pib_n(i);
        const uint16_t k = __atomic_load_n(&p->flight_n, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&p->flight_over, __ATOMIC_ACQUIRE)) f.unknown = 1;
        for (uint16_t r = 0; r < k && r < q4::kPibFlightRuns; ++r) {
            if (f.runs == q4::kJournalFlightRuns) {
                f.unknown = 1;
                break;
            }
            f.run[2 * f.runs] = p->flight[2 * r];
            f.run[2 * f.runs + 1] = p->flight[2 * r + 1];
            ++f.runs;
        }
    }
    std::memcpy(out + 4, &f, sizeof f);
    return f.runs || f.unknown;
}

// The hashed-file store's updates: a new one waits while a pass takes its snapshot.
void wb_update_begin() {
    PIB* p = own_pib();
    if (!p || !p->pid) return;
    MCB* m = mcb();
    const int32_t me = self_pid();
    flight_clear(p);
    for (;;) {
        __atomic_store_n(&p->upd_pid, me, __ATOMIC_SEQ_CST);
        const int32_t owner = __atomic_load_n(&m->pass_owner, __ATOMIC_SEQ_CST);
        if (owner == 0 || owner == me || process_gone(owner)) return;
        __atomic_store_n(&p->upd_pid, 0, __ATOMIC_SEQ_CST);
        // Whether the owner is gone is asked only between naps that lengthen: the pass it waits
        // for needs the core more than this wait does.
        for (useconds_t us = 200; __atomic_load_n(&m->pass_owner, __ATOMIC_SEQ_CST) == owner;) {
            us = nap(us);
            if (us == kNapMaxUs && process_gone(owner)) break;
        }
    }
}

void wb_update_end() {
    PIB* p = own_pib();
    if (!p) return;
    // The update's frames are linked now, or given back (a failed update gives back what it took).
    flight_clear(p);
    __atomic_store_n(&p->upd_pid, 0, __ATOMIC_SEQ_CST);
}

// Runs of consecutive frames make one entry; the frames of an update come from the head of the
// free chain (ascending once it was rebuilt) or from the space's unused end.
void wb_frames_in_flight(const uint32_t* fids, uint32_t n) {
    PIB* p = own_pib();
    if (!p || !p->pid) return;
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t k = p->flight_n;
        if (k > p->flight_kept && p->flight[2 * (k - 1)] + p->flight[2 * (k - 1) + 1] == fids[i]) {
            __atomic_add_fetch(&p->flight[2 * (k - 1) + 1], 1u, __ATOMIC_SEQ_CST);
        } else if (k == q4::kPibFlightRuns) {
            __atomic_store_n(&p->flight_over, uint16_t(1), __ATOMIC_SEQ_CST);
        } else {
            p->flight[2 * k] = fids[i];
            p->flight[2 * k + 1] = 1;
            __atomic_store_n(&p->flight_n, uint16_t(k + 1), __ATOMIC_SEQ_CST);
        }
    }
}

// No pass reads the list meanwhile but one whose wait for quiet ran out: it reads the runs it
// finds up to the old count, each one taken by this process's updates, owed or about to be linked.
// The runs a gone process of the line left (flight_held) stay first and are never written over.
void wb_frames_owed(const uint32_t* fids, uint32_t n) {
    PIB* p = own_pib();
    const uint16_t held = p ? __atomic_load_n(&p->flight_held, __ATOMIC_ACQUIRE) : 0;
    if (!p || !p->pid || (!n && p->flight_kept == held)) return;
    uint32_t run[2 * q4::kPibFlightRuns];
    uint16_t k = held, over = 0;
    for (uint16_t r = 0; r < 2 * held; ++r) run[r] = p->flight[r];
    for (uint32_t i = 0; i < n; ++i) {
        if (k > held && run[2 * (k - 1)] + run[2 * (k - 1) + 1] == fids[i]) {
            ++run[2 * (k - 1) + 1];
        } else if (k == q4::kPibFlightRuns) {
            over = 1;
        } else {
            run[2 * k] = fids[i];
            run[2 * k + 1] = 1;
            ++k;
        }
    }
    for (uint16_t r = 2 * held; r < 2 * k; ++r) __atomic_store_n(&p->flight[r], run[r], __ATOMIC_SEQ_CST);
    // Whether the held runs overflowed is not known apart from the line's own: set once, it stays.
    if (over || !held) __atomic_store_n(&p->flight_over, over, __ATOMIC_SEQ_CST);
    __atomic_store_n(&p->flight_kept, k, __ATOMIC_SEQ_CST);
    __atomic_store_n(&p->flight_n, k, __ATOMIC_SEQ_CST);
}

void wb_flight_hold(PIB* p) {
    const uint16_t n = __atomic_load_n(&p->flight_n, __ATOMIC_ACQUIRE);
    __atomic_store_n(&p->flight_kept, n, __ATOMIC_SEQ_CST);
    __atomic_store_n(&p->flight_held, n, __ATOMIC_SEQ_CST);
}

}  // namespace mon
