// The write-back journal beside a machine's first disk ("<disk path>.journal"): the passes since
// the disks were last synced, one after another, each written whole and synced before any of its
// frames is written in place. A pass is a head, then `count` records of a FID (native) and its
// 4,096-byte frame, padded to a multiple of 4,096 bytes (journal_span). Its head names the disk the
// pass belongs to (`disk`, the id in that disk's pass mark) and its number (64 bits, numbered on
// across boots), and its `sum` covers the head's count, number and disk and every record.
//
// The pass mark (pass_mark, in the first 4 KB of the first disk's area, which the frames and the
// bad-track header leave unused) holds the disk's id and the number of the last pass whose in-place
// writes the disk is known to hold: it is written and synced after the disks are synced and before
// the journal starts over. So the boot and the check lay down only passes of this disk numbered
// beyond the mark: a journal of another disk, or one left from an earlier time (copied back, or not
// emptied), is never laid over what the disk holds.
//
// Only a chain of passes from offset 0 whose numbers follow one another is laid down: the first
// pass that is cut (shorter than its head says, or whose sum differs), of another disk, or whose
// number does not follow ends it, and what lies beyond is left over from before the disks were
// synced. Journals of older builds (magics V1 to V3: 24-byte heads, no disk) are laid down only on
// a disk that bears no mark yet, that is one no build since has booted.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace q4 {

// The head of a pass; older builds wrote only its first 24 bytes (journal_head_size).
struct journal_head {
    uint64_t magic;
    uint64_t sum;
    uint32_t count;
    uint32_t seq;        // the pass's number (its low 32 bits since V4)
    uint64_t disk;       // V4: the id in the pass mark of the disk the pass belongs to
    uint32_t seq_high;   // V4: the high 32 bits of its number
    uint32_t zero;
};
static_assert(sizeof(journal_head) == 40);

constexpr uint64_t kJournalMagic = 0x344c4e524a3451ull;     // "Q4JRNL4": journal_pass_sum, head of 40 bytes
constexpr uint64_t kJournalMagicV3 = 0x334c4e524a3451ull;   // "Q4JRNL3": journal_pass_sum_v3, head of 24 bytes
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

inline bool journal_magic_known(uint64_t m) {
    return m == kJournalMagic || m == kJournalMagicV3 || m == kJournalMagicV2 || m == kJournalMagicV1;
}

// The bytes of a head as stored: the records follow them.
inline size_t journal_head_size(uint64_t magic) { return magic == kJournalMagic ? sizeof(journal_head) : 24; }

// The bytes a pass of count frames takes in the journal.
inline size_t journal_span(uint32_t count, uint64_t magic = kJournalMagic) {
    return (journal_head_size(magic) + size_t(count) * kJournalRecord + 4095) & ~size_t(4095);
}

inline uint64_t journal_number(const journal_head& h) {
    return h.magic == kJournalMagic ? uint64_t(h.seq_high) << 32 | h.seq : h.seq;
}

// The pass mark: magic, the disk's id (never 0), the number of the last pass the disk holds in
// place, and a sum of the three. A block of zeros is a disk no build with marks has booted.
struct pass_mark {
    uint64_t magic;
    uint64_t disk;
    uint64_t number;
    uint64_t sum;
};
constexpr uint64_t kPassMarkMagic = 0x314b52414d5034ull;   // "4PMARK1"
constexpr int kPassMarkKb = 0;                               // KB of the mark from the disk area's start
enum class mark_state { absent, valid, damaged };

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

// The sum of V3 heads: the records', folded with the count and number.
inline uint64_t journal_pass_sum_v3(uint32_t count, uint32_t seq, const uint8_t* recs, size_t body) {
    return journal_mix(journal_sum(recs, body), uint64_t(count) << 32 | seq);
}

// The sum a pass's head carries: its records', folded with its count, number and disk, so that a
// damaged head is known as surely as a damaged frame.
inline uint64_t journal_pass_sum(const journal_head& h, const uint8_t* recs, size_t body) {
    const uint64_t s = journal_pass_sum_v3(h.count, h.seq, recs, body);
    return journal_mix(journal_mix(s, h.disk), uint64_t(h.seq_high) << 32 | h.zero);
}

inline uint64_t pass_mark_sum(const pass_mark& m) {
    return journal_mix(journal_mix(journal_mix(0xcbf29ce484222325ull, m.magic), m.disk), m.number);
}

inline mark_state pass_mark_state(const pass_mark& m) {
    if (m.magic == kPassMarkMagic && m.disk && m.sum == pass_mark_sum(m)) return mark_state::valid;
    const pass_mark zero{};
    return std::memcmp(&m, &zero, sizeof m) == 0 ? mark_state::absent : mark_state::damaged;
}

// Whether a pass with this head's magic, count and records (body bytes at recs) is complete.
inline bool journal_pass_whole(const journal_head& h, const uint8_t* recs, size_t body) {
    if (h.magic == kJournalMagic) return journal_pass_sum(h, recs, body) == h.sum;
    if (h.magic == kJournalMagicV3) return journal_pass_sum_v3(h.count, h.seq, recs, body) == h.sum;
    if (h.magic == kJournalMagicV2) return journal_sum(recs, body) == h.sum;
    if (h.magic == kJournalMagicV1) return journal_sum_v1(recs, body) == h.sum;
    return false;
}

// Whether a pass's head belongs to the disk of mark (a valid mark, or one absent: an older build's
// disk, whose journal has no disk in its heads).
inline bool journal_of_disk(const journal_head& h, const pass_mark& mark) {
    if (mark.magic == kPassMarkMagic) return h.magic == kJournalMagic && h.disk == mark.disk;
    return journal_magic_known(h.magic) && h.magic != kJournalMagic;
}

// Whether the pass continues a chain whose last pass is numbered prev (the chain's first pass: any).
inline bool journal_follows(const journal_head& h, bool first, uint64_t prev) {
    return first || journal_number(h) == prev + 1;
}

// The records of a complete pass at p (size bytes readable) of the disk of mark; else null.
inline const uint8_t* journal_records(const uint8_t* p, size_t size, const pass_mark& mark, journal_head* out) {
    journal_head h{};
    if (size < 24) return nullptr;
    std::memcpy(&h, p, std::min(size, sizeof h));
    const size_t hs = journal_head_size(h.magic);
    if (h.count == 0 || size < hs || !journal_of_disk(h, mark)) return nullptr;
    if (hs < sizeof h) std::memset(reinterpret_cast<uint8_t*>(&h) + hs, 0, sizeof h - hs);
    const size_t body = size_t(h.count) * kJournalRecord;
    if (size - hs < body || !journal_pass_whole(h, p + hs, body)) return nullptr;
    *out = h;
    return p + hs;
}

// Whether a journal read whole (size bytes at p), whose chain of complete passes ends at offset
// `end` (the last of them numbered last; 0 with none), is damaged: a complete pass of this disk
// lies beyond the end with a later number than both the chain's and the mark's, so a pass the chain
// lost was followed by others whose frames the disk may hold. On a disk without a mark, a chain that
// is empty takes the number from the head at `end` when it has one (the pass being written when
// the machine stopped). Passes left over from before the disks were synced bear earlier numbers.
// The offset of that later pass, or 0 with none.
inline size_t journal_damage(const uint8_t* p, size_t size, size_t end, uint64_t last, const pass_mark& mark) {
    journal_head h{};
    if (mark.magic == kPassMarkMagic) {
        last = last > mark.number ? last : mark.number;
    } else if (end == 0) {
        if (size < 24) return 0;
        std::memcpy(&h, p, 24);
        if (!journal_magic_known(h.magic)) return 0;
        last = h.seq;
    }
    for (size_t at = end + 4096; at + 24 <= size; at += 4096) {
        journal_head got{};
        if (journal_records(p + at, size - at, mark, &got) && got.magic != kJournalMagicV1 && journal_number(got) > last)
            return at;
    }
    return 0;
}

}  // namespace q4
