// The machine's record of failed log-ons, per user, in the MCB: every process that logs a user on
// reads and writes it, so a user's guesses are slowed whatever connection they come on. Entries are
// keyed by a hash of the user name; the latch is a latch word of the monitor (its holder's mark).
// The record lives only as long as the machine's segments: a boot starts it empty.
#pragma once
#include <cstddef>
#include <cstdint>

namespace q4 {

#pragma pack(push, 1)

struct logon_guard_entry {
    uint64_t user_hash;   // +0x00 hash of the user name, 0 for a free entry
    uint64_t next_ns;     // +0x08 CLOCK_MONOTONIC time the user's last reserved try ends
    uint32_t tries;       // +0x10 tries since the user's last successful log-on
    uint32_t successes;   // +0x14 successful log-ons of the user (wraps): a waiting try sees one
};
static_assert(sizeof(logon_guard_entry) == 24);

constexpr int kLogonGuardEntries = 20;

struct logon_guard_table {
    uint16_t latch;       // +0x00 latch word (mon::latch_try)
    uint8_t pad[6];
    logon_guard_entry entry[kLogonGuardEntries];   // +0x08
};
static_assert(sizeof(logon_guard_table) == 8 + 24 * kLogonGuardEntries);
static_assert(offsetof(logon_guard_table, entry) == 8);

#pragma pack(pop)

}  // namespace q4
