// The control blocks of a machine's daemons in the global segment, directly after the 16 KB MCB:
// 63 flusher entries of 56 bytes (entry i belongs to flusher i; the MCB's flusher count says how
// many are in use), then the signaler's block of 56 bytes. Every field is a native 32-bit integer.
// The signaler divides the buffer pool between the flushers and records their pids here; a tool
// that stops a machine reads the pids to wait for them.
#pragma once
#include <cstdint>
#include "q4/einfo.h"
#include "q4/layout.h"

struct flcb_entry {
    int32_t pid;         // -1 when found dead or never started
    int32_t start;       // first buffer header of its range
    int32_t count;       // buffer headers in its range
    int32_t state;       // 1 running, 2 paused
    int32_t cmd;         // last command received; 1 pause requested, 2 resume requested
    int32_t writes;      // single-frame writes
    int32_t blkwrites;   // block writes
    int32_t blkframes;   // frames written by block writes
    int32_t msgs;        // accepted messages
    int32_t iflush;      // idle-flush passes
    int32_t sflush;      // requested-write flushes
    int32_t lflush;      // full flushes
    int32_t cnt;         // frames of the current (or last) block write
    uint32_t curfid;     // first FID of the current (or last) block write
};
struct slcb_block {
    int32_t pid;
    int32_t state;       // 1 waiting for requests, 0 after a shutdown
    int32_t cmd;         // last accepted request; 1 pause requested, 2 resume requested
    int32_t msgs;        // accepted requests
    uint8_t unused[40];
};
static_assert(sizeof(flcb_entry) == 56 && sizeof(slcb_block) == 56);
Q4_AT(flcb_entry, cnt, 48); Q4_AT(flcb_entry, curfid, 52); Q4_AT(slcb_block, msgs, 12);

namespace q4 {
constexpr int kFlusherMax = 63;
constexpr uint32_t kFlcbAt = MCB_AREA;
constexpr uint32_t kSlcbAt = kFlcbAt + kFlusherMax * sizeof(flcb_entry);
// The signaler's round for the lines of processes that are gone (and the transactions they left).
constexpr int kSignalerRoundSeconds = 5;
}  // namespace q4
