// The per-user turns of log-on tries (see logon_guard.h). The record is only touched under its
// latch, which is held for a few loads and stores, never across a wait: a process killed while it
// waits leaves nothing held, only its reserved window, which runs out by itself.
#include "image/logon_guard.h"
#include <cerrno>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "monitor/lock_core.h"
#include "q4/logon_guard.h"
#include "q4/mcb.h"
#include "q4/pinfo.h"

namespace vr {

namespace {

constexpr int kDefaultDelayMs = 1000, kDefaultCapMs = 30 * 1000;
constexpr uint64_t kNsPerMs = 1000 * 1000;
// A waiting try looks at the record this often, to go at once when the user has logged on meanwhile.
constexpr uint64_t kPollNs = 20 * kNsPerMs;

q4::logon_guard_table* table() { return &mon::mcb()->logon_guard; }

void take() {
    for (int n = 0; !mon::latch_try(&table()->latch); ++n) {
        if (n < 200) sched_yield();
        else usleep(1000);
    }
}
void give() { mon::latch_free(&table()->latch); }

// FNV-1a of the name, never 0 (0 marks a free entry).
uint64_t hash_of(const char* user, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(user[i])) * 0x100000001b3ull;
    return h ? h : 1;
}

// Whether entry e can go to another name, and how readily (higher first; 0: it cannot): a free
// entry, then one whose user has no failed try since its log-on, then one whose failed tries are
// forgotten (its user made no try for the cap after its last window: guessing slower than that is
// no faster than the cap allows anyway). An entry holding failed tries within that time never goes
// to another name, however many names are tried, so its user's count is not lost.
int reusable(const q4::logon_guard_entry& e, uint64_t now, uint64_t cap) {
    if (e.user_hash == 0) return 3;
    if (e.next_ns > now) return 0;
    if (e.tries == 0) return 2;
    return now - e.next_ns >= cap ? 1 : 0;
}

// The user's entry, made when it has none from the most reusable one (of equals, the one whose
// window ended longest ago). When every entry still holds a user's failed tries, the name counts in
// the entry its hash falls on, beside that entry's user: their tries add up, so neither count is
// lost and a name kept out of the table is slowed like any other.
int entry_of(uint64_t h, uint64_t now, uint64_t cap) {
    q4::logon_guard_entry* e = table()->entry;
    int pick = -1, pick_rank = 0;
    for (int i = 0; i < q4::kLogonGuardEntries; ++i) {
        if (e[i].user_hash == h) return i;
        const int rank = reusable(e[i], now, cap);
        if (rank > pick_rank || (rank && rank == pick_rank && e[i].next_ns < e[pick].next_ns)) pick = i, pick_rank = rank;
    }
    if (pick < 0) return int(h % uint64_t(q4::kLogonGuardEntries));
    e[pick] = q4::logon_guard_entry{h, 0, 0, 0};
    return pick;
}

void sleep_until(uint64_t ns) {
    timespec t{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {}
}

}  // namespace

int logon_delay_ms(const pinfo_t* pi) {
    if (pi && pi->logondelay_ms >= 0) return pi->logondelay_ms;
    if (pi && pi->logondelay >= 0) return pi->logondelay * 1000;
    return kDefaultDelayMs;
}

int logon_cap_ms(const pinfo_t* pi) {
    const int delay = logon_delay_ms(pi);
    const int cap = pi && pi->logoncap_ms >= 0 ? pi->logoncap_ms : kDefaultCapMs;
    return cap < delay ? delay : cap;
}

logon_turn logon_guard_enter(const pinfo_t* pi, const char* user, size_t n) {
    const uint64_t delay = uint64_t(logon_delay_ms(pi)) * kNsPerMs, cap = uint64_t(logon_cap_ms(pi)) * kNsPerMs;
    if (!mon::mcb()) return logon_turn{-1, 0, mon::now_ns() + delay};
    take();
    const uint64_t now = mon::now_ns();
    const uint64_t own = hash_of(user, n);
    const int slot = entry_of(own, now, cap);
    q4::logon_guard_entry* e = &table()->entry[slot];
    const uint64_t turn = e->next_ns > now ? e->next_ns : now;
    const uint32_t tries = ++e->tries;
    const uint64_t window = delay && tries > cap / delay ? cap : delay * tries;
    e->next_ns = turn + window;
    const uint32_t seen = e->successes;
    const uint64_t h = e->user_hash;
    give();
    // Until the turn comes, or the user logs on (its waiting tries need not wait for a success).
    for (uint64_t t = mon::now_ns(); t < turn; t = mon::now_ns()) {
        sleep_until(turn - t > kPollNs ? t + kPollNs : turn);
        take();
        const bool reset = e->user_hash != h || e->successes != seen;
        give();
        if (reset) break;
    }
    return logon_turn{slot, own, turn + window};
}

void logon_guard_refused(const logon_turn& t) { sleep_until(t.end_ns); }

void logon_guard_accepted(const logon_turn& t) {
    if (t.slot < 0) return;
    take();
    q4::logon_guard_entry* e = &table()->entry[t.slot];
    // The entry may have gone to another user meanwhile, or be another user's that this name only
    // shares: that user's count is not this one's.
    if (e->user_hash == t.user_hash) {
        e->tries = 0;
        ++e->successes;
        const uint64_t now = mon::now_ns();
        if (e->next_ns > now) e->next_ns = now;
    }
    give();
}

}  // namespace vr
