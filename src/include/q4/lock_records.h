// Records of the lock tables in shared memory: the blocks of a process's local group-lock table
// (chained from PIB::gl_table, taken from the free list MCB::gl_free) and the entries of the machine's
// item-lock table (private 4 KB buffers chained from MCB::il_table). "ws" fields are word-swapped.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)

// One group lock held by a process.
struct gl_slot {
    uint64_t header;     // buffer_header of the group's first frame, 0 = free slot
    uint32_t stamp;      // ws stamp of the lock
    uint8_t unused0c;
    uint8_t level;       // program level, plus kGlUpdate for an update lock
    uint16_t unused0e;
};
struct gl_block {
    uint64_t next;       // next block, 0 ends
    gl_slot slot[2];
};

// One item lock. The time of the lock is kept in two dwords of its own, apart from the id (which
// starts right after three unused bytes and would otherwise share a byte with it).
struct il_entry {
    uint32_t file1;      // ws first file-identification value, 0 = released
    uint32_t file2;      // second file-identification value, 0 = released
    uint64_t next;       // next entry of the owner's chain (newest first)
    uint8_t level;       // program level of the owner when the lock was taken
    uint8_t flags;       // bit 7 kept from the request; kIlWholeFile
    int16_t owner;       // owner's line number + 1; 0 free for reuse; -1 never used
    uint32_t fid;        // ws first frame of the group; -1 after the group was moved
    uint32_t time_ms;    // when locked: the process's clock, first word
    uint32_t time_day;   // second word
    uint8_t key_exact;   // native: 1 when taken by an exact key (ids compared byte for byte)
    uint8_t moved_live;  // native: 1 while the entry is counted in MCB::il_moved_live (marked moved)
    uint8_t unused22;
    uint8_t id[21];      // up to 20 id bytes, ended by kIdMark or kIdCut
};

#pragma pack(pop)

static_assert(sizeof(gl_slot) == 16);
static_assert(sizeof(gl_block) == 40);
static_assert(sizeof(il_entry) == 56);
Q4_AT(gl_slot, stamp, 0x08); Q4_AT(gl_slot, level, 0x0D); Q4_AT(gl_block, slot, 0x08);
Q4_AT(il_entry, file2, 0x04); Q4_AT(il_entry, next, 0x08); Q4_AT(il_entry, flags, 0x11);
Q4_AT(il_entry, time_ms, 0x18); Q4_AT(il_entry, level, 0x10); Q4_AT(il_entry, owner, 0x12);
Q4_AT(il_entry, fid, 0x14); Q4_AT(il_entry, time_day, 0x1C); Q4_AT(il_entry, id, 0x23);

namespace q4 {
constexpr uint8_t kGlUpdate = 0x10;       // gl_slot.level: an update lock
constexpr int kGlBlocksPerBuffer = 100;   // blocks carved from one private buffer
constexpr int kIlPerBuffer = 71;          // entries of one lock buffer
constexpr int kIlEndOffset = 3976;        // the end entry of a lock buffer (links the next buffer)
constexpr int kIlIdMax = 20;
constexpr uint8_t kIdMark = 0xFF;         // the id ended (at its end or at a mark)
constexpr uint8_t kIdCut = 0xFD;          // the id was cut after 20 bytes
constexpr int16_t kIlNeverUsed = -1;
constexpr uint32_t kIlMoved = 0xFFFFFFFFu;
// il_entry.flags: the file's lock (the empty id) held in place of the locks of all its items: no
// other process takes or tests an item lock of the file while it is live.
constexpr uint8_t kIlWholeFile = 0x40;
constexpr uint32_t kIlCleanEvery = 800;   // full searches between two compactions
// After a lock buffer's end entry: a 512-bit filter of the FIDs its entries were made for (and of
// kIlMoved once one of them moved), so a full search passes by buffers that cannot hold the group.
constexpr int kIlFilterOffset = 4032;
constexpr int kIlFilterBytes = 64;
}
