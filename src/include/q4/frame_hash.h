// frame_hash_entry: one 32-byte entry of the frame hash table (MCB::hash_table); index = FID & mask.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct frame_hash_entry {
    uint64_t head;       // first buffer_header of the chain
    uint16_t chg;        // change counter, raised (locked) before the chain changes
    uint16_t chg_copy;   // raised after the change; the chain is stable while both are equal
    uint16_t spin;       // spin lock: 0 free, 1 held (exchange)
    uint16_t breaker;    // PIB number of a process breaking a stale lock
    uint64_t holder;     // PIB address of the spin lock's holder
    int32_t holder_pid;  // native pid of the holder; a lock is broken only when it is gone
    uint32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(frame_hash_entry) == 32);
Q4_AT(frame_hash_entry, head, 0x00);
Q4_AT(frame_hash_entry, chg, 0x08);  Q4_AT(frame_hash_entry, chg_copy, 0x0A);
Q4_AT(frame_hash_entry, spin, 0x0C); Q4_AT(frame_hash_entry, breaker, 0x0E);
Q4_AT(frame_hash_entry, holder, 0x10); Q4_AT(frame_hash_entry, holder_pid, 0x18);
