// ovf_space: the record of a machine's overflow space, kept at the start of one system frame. Overflow
// frames (the second and later frames of a group, the chains of indirect items) come from the free
// chain first, then from the never-used tail [next_unused, end). A frame on the free chain starts
// with the ovf_free record and links the next free frame through its trailer's forward link.
// "ws" words are halves-swapped.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct ovf_space {
    char magic[4];         // "OVFS"
    uint32_t first;        // ws lowest FID of the space
    uint32_t end;          // ws one past the highest FID of the space
    uint32_t next_unused;  // ws first never-used FID; the tail up to end is free
    uint32_t free_head;    // ws first frame of the free chain, 0 none
    uint32_t free_count;   // ws frames on the free chain
    uint16_t latch;        // line number of the process changing the record, 0 none
    uint8_t reserved[6];
};

struct ovf_free {
    char magic[4];         // "FREE"
    uint32_t space_fid;    // ws frame of the ovf_space record the frame belongs to
};
#pragma pack(pop)

static_assert(sizeof(ovf_space) == 32);
static_assert(sizeof(ovf_free) == 8);
Q4_AT(ovf_space, magic, 0x00); Q4_AT(ovf_space, reserved, 0x1A); Q4_AT(ovf_free, magic, 0x00);
Q4_AT(ovf_space, first, 0x04); Q4_AT(ovf_space, end, 0x08); Q4_AT(ovf_space, next_unused, 0x0C);
Q4_AT(ovf_space, free_head, 0x10); Q4_AT(ovf_space, free_count, 0x14); Q4_AT(ovf_space, latch, 0x18);
Q4_AT(ovf_free, space_fid, 0x04);

namespace q4 {
constexpr char kOvfSpaceMagic[4] = {'O', 'V', 'F', 'S'};
constexpr char kOvfFreeMagic[4] = {'F', 'R', 'E', 'E'};
}
