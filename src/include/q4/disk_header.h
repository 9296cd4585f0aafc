// disk_header: the 4 KB block at KB 4 of a disk area whose configuration line has the "T" option: a
// magic word, the number of bad frames and the bad-track table. The frames start at KB 8 of the area.
// "ws" words are halves-swapped.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
// One pair of the bad-track table: a run of bad tracks lies at disk-relative frame index `at` (bad
// frames not counted); `before` bad frames lie in the runs before it.
struct badtrack_pair {
    uint32_t at;      // ws
    uint32_t before;  // ws
};

struct disk_header {
    uint16_t magic;          // +0 kDiskMagic
    uint16_t zero;           // +2
    uint32_t bad_frames;     // +4 ws
    badtrack_pair pairs[511];  // +8 ended by {kBadTrackEnd, total bad frames}
};
#pragma pack(pop)

static_assert(sizeof(badtrack_pair) == 8);
static_assert(sizeof(disk_header) == 4096);
Q4_AT(disk_header, bad_frames, 4); Q4_AT(disk_header, pairs, 8);

namespace q4 {
constexpr uint16_t kDiskMagic = 0x55DD;
constexpr uint32_t kBadTrackEnd = 0x7FFFFFFF;
constexpr int kDiskHeaderKb = 4;   // KB of the header from the disk area's start
constexpr int kDiskFramesKb = 8;   // KB of the first frame from the disk area's start
}
