// group_item: the 8-byte header of one item slot in a group of a native hashed file, and the rules
// that put an id into a group. A group is the chain of frames from its primary frame (file_ref base +
// group number) through the forward links; its data is the concatenation of the 4,000-byte data areas:
//
//   slot:  header | id | mark (0xFE) | payload | 0xFF pad... | 0xFF   (count = header .. final 0xFF)
//   group: slot slot ... 0xFF
//
// The payload of a direct item is its text followed by one attribute mark; that of an indirect item
// (IND) is the FID of its own chain in hexadecimal, ended by an attribute mark. The chain's data is
// a tag byte, the id, an attribute mark, the text, an attribute mark and 0xFF; the header's length is
// then the offset of that 0xFF in the chain. The direct reader of the run time walks this layout in
// the buffer pool, so a writer keeps every header within one frame's data and records the length of
// every item (bytes between the length and the final 0xFF are padding). The hashed-file layer and
// the direct reader walk the slots through one walk, q4/slot_walk.h.
#pragma once
#include <cstdint>
#include "q4/layout.h"
#include "q4/sdata.h"   // mk:: marks

#pragma pack(push, 1)
struct group_item {
    uint8_t len_be[4];  // +0 big-endian length of the body (direct) or of the chain's data (IND)
    uint8_t count[2];   // +4 little-endian distance from the slot's first byte to its final 0xFF
    uint8_t flags;      // +6 gi_flag
    uint8_t unused7;    // +7
};
#pragma pack(pop)

static_assert(sizeof(group_item) == 8);
Q4_AT(group_item, count, 4); Q4_AT(group_item, flags, 6);

namespace gi_flag {
constexpr uint8_t DEAD = 0x01;      // the slot holds no live item
constexpr uint8_t MONITOR1 = 0x20;  // (IND) forms the direct reader leaves to the monitor
constexpr uint8_t MONITOR2 = 0x40;
constexpr uint8_t IND = 0x80;       // indirect: the body lives in its own chain of frames
}

namespace q4 {

// A byte that ends an id (the reader's "above the text mark").
constexpr bool id_end(uint8_t c) { return c > mk::TM; }

constexpr int kHashedIdMax = 101;  // bytes of an id that the hash and the direct reader look at

constexpr uint8_t fold_upper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 0x20) : c; }

// The hash of an id: its first bytes up to kHashedIdMax or a byte that ends an id, each taken as a
// signed byte (upper-case letters lowered first when ids are not case-sensitive), h = h * 10 + byte
// with 32-bit wrap-around, then the sign bit cleared.
inline uint32_t item_hash(const uint8_t* id, int n, bool case_sensitive) {
    uint32_t h = 0;
    for (int i = 0; i < n && i < kHashedIdMax && !id_end(id[i]); i++) {
        uint8_t c = id[i];
        if (!case_sensitive && c >= 'A' && c <= 'Z') c = uint8_t(c + 0x20);
        h = h * 10u + uint32_t(int32_t(int8_t(c)));
    }
    return h & 0x7FFFFFFFu;
}

// Group FID of a hash in a file of modulo m whose group 0 starts at base (0 for modulo 0).
inline uint32_t group_fid(uint32_t hash, uint32_t modulo, int32_t base) {
    return modulo ? hash % modulo + uint32_t(base) : 0;
}

inline uint32_t gi_len(const group_item* g) {
    return uint32_t(g->len_be[0]) << 24 | uint32_t(g->len_be[1]) << 16 | uint32_t(g->len_be[2]) << 8 |
           g->len_be[3];
}
inline void gi_set_len(group_item* g, uint32_t v) {
    g->len_be[0] = uint8_t(v >> 24); g->len_be[1] = uint8_t(v >> 16);
    g->len_be[2] = uint8_t(v >> 8);  g->len_be[3] = uint8_t(v);
}
inline uint32_t gi_count(const group_item* g) { return g->count[0] | uint32_t(g->count[1]) << 8; }
inline void gi_set_count(group_item* g, uint32_t v) { g->count[0] = uint8_t(v); g->count[1] = uint8_t(v >> 8); }

}  // namespace q4
