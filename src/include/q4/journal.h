// The write-back journal beside a machine's first disk ("<disk path>.journal"): the passes since
// the disks were last synced, one after another, each written whole and synced before any of its
// frames is written in place. A pass is a head, then `count` records of a FID (native) and its
// 4,096-byte frame, padded to a multiple of 4,096 bytes (journal_span); `sum` covers the records
// and `seq` numbers the pass. The journal starts over at offset 0 once the disks are synced, so
// only a chain of passes from offset 0 whose numbers follow one another is replayed: the first
// pass that is cut (shorter than its head says, or whose sum differs) or whose number does not
// follow ends it, and what lies beyond is left over from before the disks were synced.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace q4 {

struct journal_head {
    uint64_t magic;
    uint64_t sum;
    uint32_t count;
    uint32_t seq;
};
static_assert(sizeof(journal_head) == 24);

constexpr uint64_t kJournalMagic = 0x314c4e524a3451ull;   // "Q4JRNL1"
constexpr size_t kJournalRecord = 4 + 4096;
constexpr const char* kJournalSuffix = ".journal";

// The bytes a pass of count frames takes in the journal.
inline size_t journal_span(uint32_t count) {
    return (sizeof(journal_head) + size_t(count) * kJournalRecord + 4095) & ~size_t(4095);
}

inline uint64_t journal_sum(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// The records of a journal read whole (size bytes at p) when it holds a complete pass; else null.
inline const uint8_t* journal_records(const uint8_t* p, size_t size, uint32_t* count, uint32_t* seq = nullptr) {
    journal_head h;
    if (size < sizeof h) return nullptr;
    std::memcpy(&h, p, sizeof h);
    if (h.magic != kJournalMagic || h.count == 0) return nullptr;
    const size_t body = size_t(h.count) * kJournalRecord;
    if (size - sizeof h < body || journal_sum(p + sizeof h, body) != h.sum) return nullptr;
    *count = h.count;
    if (seq) *seq = h.seq;
    return p + sizeof h;
}

}  // namespace q4
