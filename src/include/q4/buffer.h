// buffer_header: one 64-byte header per 4 KB buffer of the shared buffer pool; the array starts at
// MCB::headers. The FID (fid) is word-swapped and is compared in its stored form.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct buffer_header {
    uint8_t modified;    // the frame holds changes not yet on disk
    uint8_t lockf;       // bit0 locked in memory / out of service, bit1 private, bit2 group lock,
                         // bit3 write hold
    uint8_t referenced;
    uint8_t wstate;      // write state of the writers; non-zero keeps the buffer from reuse
    uint8_t busy;        // being read (or claimed by a writer)
    uint8_t bflags;      // 0x08 first of its hash chain, 0x20 batch mark, 0x40 out of the ring
    uint16_t use;        // use count of processes without a line (locked add and subtract only); a
                         // line's counts are in its ledger (q4::buffer_use sums both)
    uint8_t b8;
    uint8_t exclude;     // non-zero keeps the buffer from reuse
    uint16_t update_seq; // while the buffer holds a group's first frame: its update sequence, odd
                         // while an update-lock holder may be changing the group (see
                         // monitor/locks.h); not on disk
    uint32_t fid;        // ws FID held, 0 none
    uint64_t hnext;      // next header of the hash chain
    uint64_t newer;      // next (newer) header of the age ring
    uint64_t older;      // previous (older) header of the age ring
    uint64_t buffer;     // address of the 4,096-byte buffer
    int32_t busy_pid;    // native pid of the process that set busy (reader or writer); a busy
                         // buffer is taken over only when that process is gone
    // Owner records of the locks whose bits name no holder, so that the locks of a line whose process
    // is gone are taken back and a live holder's never are. Each owner word holds a line + 1, 0 none,
    // kLockOwnerUnknown when more than one line (or a path without a record) set the bits; the record
    // counts only while owner_fid is the FID the buffer holds.
    uint16_t mlock_owner;   // the memory locks (lockf bits 0, 1) set through the lock doors
    uint16_t hold_owner;    // the write hold (lockf bit 3) set through the lock doors
    uint32_t owner_fid;     // ws FID the owner words were recorded for
    uint8_t mlock_bits;     // which memory-lock bits mlock_owner set
    uint8_t reserved[3];
};
#pragma pack(pop)

static_assert(sizeof(buffer_header) == 64);
Q4_AT(buffer_header, modified, 0x00); Q4_AT(buffer_header, b8, 0x08);
Q4_AT(buffer_header, lockf, 0x01); Q4_AT(buffer_header, referenced, 0x02); Q4_AT(buffer_header, wstate, 0x03);
Q4_AT(buffer_header, busy, 0x04);  Q4_AT(buffer_header, bflags, 0x05);     Q4_AT(buffer_header, use, 0x06);
Q4_AT(buffer_header, exclude, 0x09); Q4_AT(buffer_header, fid, 0x0C);      Q4_AT(buffer_header, hnext, 0x10);
Q4_AT(buffer_header, newer, 0x18); Q4_AT(buffer_header, older, 0x20);      Q4_AT(buffer_header, buffer, 0x28);
Q4_AT(buffer_header, busy_pid, 0x30); Q4_AT(buffer_header, update_seq, 0x0A);
Q4_AT(buffer_header, mlock_owner, 0x34); Q4_AT(buffer_header, hold_owner, 0x36);
Q4_AT(buffer_header, owner_fid, 0x38); Q4_AT(buffer_header, mlock_bits, 0x3C);

namespace q4 {
constexpr uint8_t kLockInMemory = 0x01;   // also: taken out of service (with FID 0)
constexpr uint8_t kLockPrivate = 0x02;
constexpr uint8_t kLockGroup = 0x04;
constexpr uint8_t kLockWriteHold = 0x08;
constexpr uint8_t kBufChainHead = 0x08;
constexpr uint8_t kBufBatch = 0x20;
constexpr uint8_t kBufOutOfRing = 0x40;
// Write state (wstate) of a buffer: none; held by a write hold (no write-back pass takes it); or
// being written, its copy in a write-back pass's journal until the pass is done with it. The values
// are those the buffer header has always carried (1 is not used).
enum write_state : uint8_t { kWriteStateNone = 0, kWriteStateHeld = 2, kWriteStateWriting = 3 };
constexpr uint16_t kLockOwnerUnknown = 0xFFFF;   // an owner word that names no single line: kept

// A buffer's use count: the header's word plus the buffer's row of the lines' ledger (MCB use_ledger:
// one 16-bit count per line, the row of buffer i at i * lines), modulo 2^16 (a line may give back a
// count another raised). A process with a line moves only its own entry, with one store, so the
// counts of a process killed at any instruction are exactly its line's entries.
inline uint16_t buffer_use(const buffer_header* h, const uint16_t* row, int lines) {
    uint16_t n = __atomic_load_n(&h->use, __ATOMIC_ACQUIRE);
    for (int i = 0; row && i < lines; ++i) n = uint16_t(n + __atomic_load_n(&row[i], __ATOMIC_ACQUIRE));
    return n;
}
}
