// The write-back journals beside a machine's first disk ("<disk path>.journal" and
// "<disk path>.journal2"): passes take them in turn, each journal holding one pass of modified
// frames, written whole and synced before any of them is written in place. A head, then `count`
// records of a FID (native) and its 4,096-byte frame; `sum` covers the records and `seq` numbers
// the pass (0 in a journal written before passes were numbered), so a reader that finds both
// journals complete lays the older one down first. A head whose magic is not kJournalMagic (an
// emptied journal, or none yet) holds nothing to replay; a journal shorter than its head says, or
// whose sum differs, was cut by a crash and is dropped.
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
constexpr const char* kJournalSuffixes[2] = {".journal", ".journal2"};

// Whether pass a was taken before pass b (sequence numbers wrap).
inline bool journal_older(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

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
