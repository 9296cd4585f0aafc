// The write-back journal beside a machine's first disk ("<disk path>.journal"): the passes since
// the disks were last synced, one after another, each written whole and synced before any of its
// frames is written in place. A pass is a head, then `count` records of a FID (native) and its
// 4,096-byte frame, padded to a multiple of 4,096 bytes (journal_span); `sum` covers the head's
// count and number and every record (the magic names the sum: journals of older builds, whose sum
// covers the records only, are still laid down) and `seq` numbers the pass. The journal starts over at offset 0 once the disks are synced, so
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

constexpr uint64_t kJournalMagic = 0x334c4e524a3451ull;     // "Q4JRNL3": journal_pass_sum
constexpr uint64_t kJournalMagicV2 = 0x324c4e524a3451ull;   // "Q4JRNL2": records summed by journal_sum
constexpr uint64_t kJournalMagicV1 = 0x314c4e524a3451ull;   // "Q4JRNL1": records summed by journal_sum_v1
constexpr size_t kJournalRecord = 4 + 4096;
constexpr const char* kJournalSuffix = ".journal";

// A record of a pass under this FID is no frame: it lists the frames that updates in flight had
// taken from the overflow space (or were giving back to it) when the pass took its snapshot, which
// no file reaches yet. Whoever lays the pass down gives those that nothing reaches back to the free
// chain; it is never written in place. Its 4,096 bytes: the number of runs, a word that is 1 when
// not every such frame could be listed (then every frame nothing reaches is taken as one of them),
// and the runs as (first FID, frames) pairs.
constexpr uint32_t kJournalFlightFid = 0xFFFFFFFFu;
struct journal_flight {
    uint32_t runs;
    uint32_t unknown;
    uint32_t run[1022];
};
static_assert(sizeof(journal_flight) == 4096);
constexpr uint32_t kJournalFlightRuns = 511;

// The bytes a pass of count frames takes in the journal.
inline size_t journal_span(uint32_t count) {
    return (sizeof(journal_head) + size_t(count) * kJournalRecord + 4095) & ~size_t(4095);
}

inline uint64_t journal_mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

// The first journals' sum: one chain of words, so it runs at the speed of a multiply per word.
inline uint64_t journal_sum_v1(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = journal_mix(h, w);
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// The sum of a pass's records: four chains over interleaved words, folded at the end, so the
// multiplies of the chains overlap (a pass sums megabytes while writers may wait for it). Kept
// scalar: vector units without a 64-bit multiply would run each chain several times slower.
__attribute__((optimize("no-tree-loop-vectorize", "no-tree-slp-vectorize")))
inline uint64_t journal_sum(const uint8_t* p, size_t n) {
    uint64_t h[4] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull, 0x9ce484222325cbf2ull, 0x2325cbf29ce48422ull};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, 32);
        for (int k = 0; k < 4; ++k) h[k] = journal_mix(h[k], w[k]);
    }
    uint64_t r = h[0];
    for (int k = 1; k < 4; ++k) r = journal_mix(r, h[k]);
    for (; i < n; ++i) r = (r ^ p[i]) * 0x100000001b3ull;
    return r;
}

// The sum a pass's head carries: its records', folded with its count and number, so that a damaged
// head is known as surely as a damaged frame.
inline uint64_t journal_pass_sum(uint32_t count, uint32_t seq, const uint8_t* recs, size_t body) {
    return journal_mix(journal_sum(recs, body), uint64_t(count) << 32 | seq);
}

// Whether a pass with this head's magic, count and records (body bytes at recs) is complete.
inline bool journal_pass_whole(const journal_head& h, const uint8_t* recs, size_t body) {
    if (h.magic == kJournalMagic) return journal_pass_sum(h.count, h.seq, recs, body) == h.sum;
    if (h.magic == kJournalMagicV2) return journal_sum(recs, body) == h.sum;
    if (h.magic == kJournalMagicV1) return journal_sum_v1(recs, body) == h.sum;
    return false;
}

// The records of a journal read whole (size bytes at p) when it holds a complete pass; else null.
inline const uint8_t* journal_records(const uint8_t* p, size_t size, uint32_t* count, uint32_t* seq = nullptr) {
    journal_head h;
    if (size < sizeof h) return nullptr;
    std::memcpy(&h, p, sizeof h);
    if (h.count == 0) return nullptr;
    const size_t body = size_t(h.count) * kJournalRecord;
    if (size - sizeof h < body || !journal_pass_whole(h, p + sizeof h, body)) return nullptr;
    *count = h.count;
    if (seq) *seq = h.seq;
    return p + sizeof h;
}

// Whether a journal read whole (size bytes at p), whose chain of complete passes ends at offset
// `end` (the last of them numbered last_seq; 0 with none), is damaged: a complete pass lies beyond
// the end with a later number than the chain's, so a pass the chain lost was followed by others
// whose frames the disk may hold. A chain that is empty takes the number from the head at `end`
// when it has one (the pass being written when the machine stopped). Passes left over from before
// the disks were synced bear earlier numbers. The offset of that later pass, or 0 with none.
inline size_t journal_damage(const uint8_t* p, size_t size, size_t end, uint32_t last_seq) {
    journal_head h;
    if (end == 0) {
        if (size < sizeof h) return 0;
        std::memcpy(&h, p, sizeof h);
        if (h.magic != kJournalMagic && h.magic != kJournalMagicV2 && h.magic != kJournalMagicV1) return 0;
        last_seq = h.seq;
    }
    for (size_t at = end + 4096; at + sizeof h <= size; at += 4096) {
        std::memcpy(&h, p + at, sizeof h);
        if (h.magic != kJournalMagic && h.magic != kJournalMagicV2) continue;
        uint32_t count = 0, seq = 0;
        if (h.seq > last_seq && journal_records(p + at, size - at, &count, &seq)) return at;
    }
    return 0;
}

}  // namespace q4
