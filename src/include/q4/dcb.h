// DCB: the 184-byte disk control block of one disk file, built at boot; a chain ordered by FID range
// from MCB +0xE0. "ws" fields are word-swapped.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct DCB {
    Q4_GAP(0x00, 0x4C);
    uint32_t reads;          // 0x4C ws frames read from this disk
    uint64_t next;           // 0x50 next DCB
    uint64_t badtracks;      // 0x58 bad-track table (pairs of ws dwords {threshold, delta}); 0 none
    uint64_t requests;       // 0x60 the disk's request records
    Q4_GAP(0x68, 0x71);
    uint8_t boot_kb;         // 0x71 copy of the low byte of +0xB0 before a boot-time read
    Q4_GAP(0x72, 0x94);
    uint16_t fd_off;         // 0x94 byte offset of the disk's slot in the descriptor tables
    Q4_GAP(0x96, 0xA4);
    uint32_t kb_base;        // 0xA4 ws KB position of the disk's first frame
    uint32_t first_fid;      // 0xA8 ws
    uint32_t last_fid;       // 0xAC ws
    uint16_t kb_per_frame;   // 0xB0
    Q4_GAP(0xB2, 0xB8);
};
#pragma pack(pop)

static_assert(sizeof(DCB) == 184);
Q4_AT(DCB, reads, 0x4C); Q4_AT(DCB, next, 0x50); Q4_AT(DCB, badtracks, 0x58); Q4_AT(DCB, requests, 0x60);
Q4_AT(DCB, boot_kb, 0x71); Q4_AT(DCB, fd_off, 0x94); Q4_AT(DCB, kb_base, 0xA4); Q4_AT(DCB, first_fid, 0xA8);
Q4_AT(DCB, last_fid, 0xAC); Q4_AT(DCB, kb_per_frame, 0xB0);
