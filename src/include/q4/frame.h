// A frame: a 4,096-byte page of the virtual memory, 4,000 data bytes and a 96-byte trailer. Words
// marked "ws" hold 32-bit values with their 16-bit halves exchanged.
#pragma once
#include <cstdint>
#include "q4/layout.h"

namespace q4 {
constexpr int kFrameSize = 4096;
constexpr int kFrameData = 4000;   // displacements 0..0xF9F
}

#pragma pack(push, 1)
struct frame_trailer {
    uint16_t grp_readlocks;   // 0xFA0 group read-lock count
    int8_t following;         // 0xFA2 contiguous frames after this one
    uint8_t upd_level;        // 0xFA3 program level of the group's update-lock holder
    uint32_t fwd;             // 0xFA4 ws forward link, 0 none
    uint32_t back;            // 0xFA8 ws backward link, 0 none
    int8_t preceding;         // 0xFAC contiguous frames before this one
    uint8_t reserved_fad;     // 0xFAD
    uint16_t grp_lock[4];     // 0xFAE, 0xFB0, 0xFB2, 0xFB4 group-lock fields
    uint8_t ilock_incomplete; // 0xFB6 item-lock cache incomplete
    uint8_t oid_flags;        // 0xFB7 0x40 overflow-id record 1 present, 0x20 record 2
    uint64_t ilock[2];        // 0xFB8, 0xFC0 item-lock cache
    uint8_t oid[0x30];        // 0xFC8 overflow-id records
    uint64_t next_header;     // 0xFF8 chained device buffers: header of the next buffer
};

struct frame {
    uint8_t data[4000];
    frame_trailer t;
};
#pragma pack(pop)

static_assert(sizeof(frame_trailer) == 96);
static_assert(sizeof(frame) == 4096);
Q4_AT(frame, t.following, 0xFA2); Q4_AT(frame, t.upd_level, 0xFA3); Q4_AT(frame, t.fwd, 0xFA4);
Q4_AT(frame, t.back, 0xFA8);      Q4_AT(frame, t.preceding, 0xFAC); Q4_AT(frame, t.reserved_fad, 0xFAD);
Q4_AT(frame, t.grp_lock, 0xFAE);  Q4_AT(frame, t.ilock_incomplete, 0xFB6); Q4_AT(frame, t.oid_flags, 0xFB7);
Q4_AT(frame, t.ilock, 0xFB8);     Q4_AT(frame, t.oid, 0xFC8);       Q4_AT(frame, t.next_header, 0xFF8);
