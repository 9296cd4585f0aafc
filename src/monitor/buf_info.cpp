// The buffer pool's statistics service (service 38, `buf_info`): the header of one frame or of one
// buffer of the replaceable pool copied out for the system tools, or a reading of the pool's counters
// with a census of its headers, which also starts the next reading period.
//
// Contract: the mode is PCB::status; the result goes one byte past the address of r9's register
// (the register points at the byte last processed) and must fit in the rest of its frame; a header
// asked for that does not exist, or a result that does not fit, sets PCB::acc_hi to -1. The
// counters are raised by every process without a lock, so a reading may miss increments that raced
// with it; counters MCB::stat_1c and lost_races run on over readings.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "monitor/pool.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/mcb.h"

using namespace mon;

extern "C" void r_buf_info(vregs* r);

namespace {

constexpr size_t kModeAt = 0x08;           // PCB word: what is asked
constexpr size_t kAnswerAt = 0x0A;         // PCB word: -1 when nothing was copied
constexpr size_t kArgAt = 0x0C;            // PCB ws dword: the FID (mode 2) or buffer number (mode 3)
enum : uint16_t { MODE_BY_FID = 2, MODE_BY_NUMBER = 3 };
constexpr size_t kRecordSize = 0x88;

// The statistics record: counters as stored (halves swapped), then the header census.
struct stats_record {
    uint32_t dispatches, stat_0c, buf_searches, single_writes, search_fails, stat_1c, modified_skips, stat_24;
    uint32_t since_reset, found_by_other, lost_races, batch_delays, lock_waits, block_writes;
    uint32_t wlock_conflicts, dlock_conflicts;
    uint32_t zero40[4];
    uint32_t modified, busy, locked, referenced, writing, chain_heads, free_bufs, ring_count, batch;
    uint32_t zero74[3];
    uint32_t il_searches, il_requests;
};
static_assert(sizeof(stats_record) == kRecordSize);

void refuse() {
    const int16_t v = -1;
    std::memcpy(reinterpret_cast<uint8_t*>(pcb()) + kAnswerAt, &v, 2);
}

// The result area after r9's register, or null when n bytes do not fit in its frame's data.
uint8_t* result_area(const vregs* r, size_t n) {
    const addr_reg* a = reinterpret_cast<const addr_reg*>(r->r9);
    if (!(a->flags & q4::kRegAttached)) return nullptr;
    const int64_t d = int64_t(a->addr + 1 - hdr(a->header)->buffer);
    if (d < 0 || d + int64_t(n) > q4::kFrameData) return nullptr;
    return reinterpret_cast<uint8_t*>(a->addr + 1);
}

// The copy shows the buffer's whole use count (the lines' ledger with the header's word).
void copy_header(const vregs* r, const buffer_header* h) {
    uint8_t* to = result_area(r, sizeof *h);
    if (!to) return refuse();
    buffer_header c = *h;
    c.use = use_count(h);
    std::memcpy(to, &c, sizeof c);
}

void by_fid(const vregs* r) {
    buffer_header* h = hash_lookup(ws(pcb()->acc_lo));
    if (!h) return refuse();
    copy_header(r, h);
    use_add(h, -1);
}

void by_number(const vregs* r) {
    const MCB* m = mcb();
    const uint32_t n = ws(pcb()->acc_lo);
    if (n < 1 || n > ws(m->ring_count)) return refuse();
    copy_header(r, hdr(m->first_replaceable) + (n - 1));
}

void census(stats_record& s) {
    const MCB* m = mcb();
    const buffer_header* h = hdr(m->first_replaceable);
    uint32_t c[9] = {};
    for (uint32_t i = 0, n = ws(m->ring_count); i < n; ++i, ++h) {
        uint8_t first4[4];
        std::memcpy(first4, h, 4);
        c[0] += h->modified != 0;
        c[1] += h->busy != 0;
        c[2] += h->lockf != 0;
        c[3] += h->referenced != 0;
        c[4] += h->wstate != q4::kWriteStateNone;
        c[5] += (h->bflags & q4::kBufChainHead) != 0;
        c[6] += (first4[0] | first4[1] | first4[2] | first4[3]) == 0;
        c[8] += (h->bflags & q4::kBufBatch) != 0;
    }
    c[7] = ws(m->ring_count);
    uint32_t* out[] = {&s.modified, &s.busy, &s.locked, &s.referenced, &s.writing,
                       &s.chain_heads, &s.free_bufs, &s.ring_count, &s.batch};
    for (int i = 0; i < 9; ++i) set_ws(*out[i], c[i]);
}

void statistics(const vregs* r) {
    uint8_t* to = result_area(r, kRecordSize);
    if (!to) return refuse();
    MCB* m = mcb();
    stats_record s{};
    s.dispatches = m->dispatches, s.stat_0c = m->stat_0c, s.buf_searches = m->buf_searches;
    s.single_writes = m->single_writes, s.search_fails = m->search_fails, s.stat_1c = m->stat_1c;
    s.modified_skips = m->modified_skips, s.stat_24 = m->stat_24;
    set_ws(s.since_reset, ws(m->time_ms) - ws(m->stat_reset_time));
    s.found_by_other = m->found_by_other, s.lost_races = m->lost_races, s.batch_delays = m->batch_delays;
    s.lock_waits = m->lock_waits, s.block_writes = m->block_writes;
    s.wlock_conflicts = m->wlock_conflicts, s.dlock_conflicts = m->dlock_conflicts;
    s.il_searches = m->il_searches, s.il_requests = m->il_requests;
    census(s);
    std::memcpy(to, &s, sizeof s);
    for (uint32_t* c : {&m->dispatches, &m->stat_0c, &m->buf_searches, &m->single_writes, &m->search_fails,
                        &m->modified_skips, &m->stat_24, &m->wlock_conflicts, &m->dlock_conflicts,
                        &m->il_searches, &m->il_requests, &m->found_by_other, &m->batch_delays,
                        &m->lock_waits, &m->block_writes})
        *c = 0;
    get_time_mon();
    m->stat_reset_time = m->time_ms;
}

}  // namespace

void r_buf_info(vregs* r) {
    uint16_t mode;
    std::memcpy(&mode, reinterpret_cast<const uint8_t*>(pcb()) + kModeAt, 2);
    if (mode == MODE_BY_FID) return by_fid(r);
    if (mode == MODE_BY_NUMBER) return by_number(r);
    statistics(r);
}
