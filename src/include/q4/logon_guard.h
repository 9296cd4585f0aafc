// The machine's record of failed log-ons, per user, in the MCB: every process that logs a user on
// reads and writes it, so a user's guesses are slowed whatever connection they come on. Entries are
// keyed by a hash of the user name; the latch is a latch word of the monitor (its holder's mark).
// The record lives only as long as the machine's segments: a boot starts it empty.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/layout.h"

namespace q4 {

#pragma pack(push, 1)

struct logon_guard_entry {
    uint64_t user_hash;   // hash of the user name, 0 for a free entry
    uint64_t next_ns;     // CLOCK_MONOTONIC time the user's last reserved try ends
    uint32_t tries;       // tries since the user's last successful log-on
    uint32_t successes;   // successful log-ons of the user (wraps): a waiting try sees one
};
static_assert(sizeof(logon_guard_entry) == 24);
Q4_AT(logon_guard_entry, user_hash, 0x00); Q4_AT(logon_guard_entry, next_ns, 0x08);
Q4_AT(logon_guard_entry, tries, 0x10);     Q4_AT(logon_guard_entry, successes, 0x14);

constexpr int kLogonGuardEntries = 20;

struct logon_guard_table {
    uint16_t latch;       // latch word (mon::latch_try)
    uint8_t pad[6];
    logon_guard_entry entry[kLogonGuardEntries];
};
static_assert(sizeof(logon_guard_table) == 8 + 24 * kLogonGuardEntries);
static_assert(offsetof(logon_guard_table, entry) == 8);
Q4_AT(logon_guard_table, latch, 0x00);

#pragma pack(pop)

}  // namespace q4
