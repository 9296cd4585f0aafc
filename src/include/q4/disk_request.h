// disk_request: the 56-byte request record of one frame transfer (the process's own at mpcb::req,
// the disk's boot-time records from dcb::requests). "ws" fields are word-swapped.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct disk_request {
    uint32_t fid;        // ws
    uint32_t unused04;
    uint32_t kb_off;     // ws file offset in KB
    uint32_t status;     // 0 while good; its second 16-bit half receives the error number
    uint64_t dcb;
    uint64_t buffer;
    uint64_t header;
    uint64_t direction;  // non-zero reads (the requesting PIB), 0 writes
    uint64_t next;       // next request record of the disk
};
#pragma pack(pop)

static_assert(sizeof(disk_request) == 56);
Q4_AT(disk_request, fid, 0x00);
Q4_AT(disk_request, kb_off, 0x08); Q4_AT(disk_request, status, 0x0C); Q4_AT(disk_request, dcb, 0x10);
Q4_AT(disk_request, buffer, 0x18); Q4_AT(disk_request, header, 0x20); Q4_AT(disk_request, direction, 0x28);
Q4_AT(disk_request, next, 0x30);
