// DCB: the 184-byte disk control block of one disk file, built at boot; a chain ordered by FID range
// from MCB::disk_table. "ws" fields are word-swapped.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct DCB {
    Q4_GAP(0x00, 0x0C);
    int32_t fd;              // 0x0C ws the disk's descriptor (from the configuration's disk table)
    Q4_GAP(0x10, 0x18);
    uint64_t zero18;         // 0x18 0 at boot
    Q4_GAP(0x20, 0x4C);
    uint32_t reads;          // 0x4C ws frames read from this disk
    uint64_t next;           // 0x50 next DCB
    uint64_t badtracks;      // 0x58 bad-track table (pairs of ws dwords {threshold, delta}); 0 none
    uint64_t requests;       // 0x60 the disk's request records
    Q4_GAP(0x68, 0x71);
    uint8_t boot_kb;         // 0x71 copy of the low byte of kb_per_frame before a boot-time read
    Q4_GAP(0x72, 0x80);
    uint16_t one80, one82;   // 0x80, 0x82 both 1
    uint64_t size_kb;        // 0x84 disk size in KB (less 4 KB per bad frame)
    uint64_t size_kb2;       // 0x8C second copy
    uint16_t fd_off;         // 0x94 byte offset of the disk's slot in the descriptor tables
    Q4_GAP(0x96, 0x98);
    uint16_t spt;            // 0x98 sectors per track: the surface test's track length in KB
    Q4_GAP(0x9A, 0x9C);
    uint8_t opt0;            // 0x9C kDiskHasHeader: the disk carries a header and bad-track table
    uint8_t opt1;            // 0x9D
    Q4_GAP(0x9E, 0xA4);
    uint32_t kb_base;        // 0xA4 ws KB position of the disk's first frame
    uint32_t first_fid;      // 0xA8 ws
    uint32_t last_fid;       // 0xAC ws
    uint16_t kb_per_frame;   // 0xB0
    uint16_t one_b2;         // 0xB2 1
    Q4_GAP(0xB4, 0xB8);
};
#pragma pack(pop)

static_assert(sizeof(DCB) == 184);
Q4_AT(DCB, reads, 0x4C); Q4_AT(DCB, next, 0x50); Q4_AT(DCB, badtracks, 0x58); Q4_AT(DCB, requests, 0x60);
Q4_AT(DCB, boot_kb, 0x71); Q4_AT(DCB, fd_off, 0x94); Q4_AT(DCB, kb_base, 0xA4); Q4_AT(DCB, first_fid, 0xA8);
Q4_AT(DCB, last_fid, 0xAC); Q4_AT(DCB, kb_per_frame, 0xB0);
Q4_AT(DCB, fd, 0x0C); Q4_AT(DCB, zero18, 0x18); Q4_AT(DCB, one80, 0x80); Q4_AT(DCB, size_kb, 0x84);
Q4_AT(DCB, size_kb2, 0x8C); Q4_AT(DCB, spt, 0x98); Q4_AT(DCB, opt0, 0x9C); Q4_AT(DCB, one_b2, 0xB2);

namespace q4 {
constexpr uint8_t kDiskHasHeader = 0x80;  // opt0 of the DCB and of the configuration's disk entry
}
