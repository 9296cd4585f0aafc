// QCB: one 752-byte queue control block in the machine's global segment, the end of a character
// stream (a process, a Unix terminal, the discard or the forwarding sink) with its two rings; the
// 200-byte ring inside it; the 116-byte term record carved from a pool buffer. Words are native
// unless marked "ws" (16-bit halves exchanged). Every process of a machine works on these records.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)

// Single reader (advances get), any number of writers (advance put, serialised by wlock when the
// queue has several writers). Offsets run from kRingFirst to kRingEnd - 1; one byte stays free.
struct qring {
    uint16_t get;              // 0x00
    uint16_t put;              // 0x02
    uint16_t wlock;            // 0x04 writer lock (exchange)
    uint16_t unused06;
    uint32_t writer;           // 0x08 id of the writer holding the lock
    int32_t holder_pid;        // 0x0c Unix pid of the process holding the writer lock, 0 none
    uint8_t data[184];         // 0x10
};

struct QCB {
    uint32_t id;               // 0x00 type, kind, unit (signed 16 bits)
    uint16_t lock;             // 0x04 0 free (exchange)
    Q4_GAP(0x06, 0x18);
    uint64_t out_link;         // 0x18 next QCB of the output chain
    uint64_t feed;             // 0x20 the QCB this queue's data goes to; pool chain while free
    uint16_t nlinks;           // 0x28 QCBs whose links point here
    uint8_t term_flags;        // 0x2A flags of the term listing this queue
    uint8_t hup_on_eof;        // 0x2B end of input on the descriptor is a hang-up
    uint32_t locker;           // 0x2C id of the queue that last took the lock
    uint64_t term;             // 0x30 term record watching this queue's input
    uint64_t wring;            // 0x38 write ring
    uint64_t dring;            // 0x40 device ring
    uint64_t owner_pib;        // 0x48 process queue: its PIB; terminal: the line
    uint64_t iocb;             // 0x50 I/O control block of the transfer in progress
    uint32_t term_id;          // 0x58 id of the term listing this queue
    uint32_t parent_term;      // 0x5C parent term id recorded with it
    uint32_t owner;            // 0x60 id of the attaching process's queue, 0 none
    uint32_t timeout;          // 0x64 ws read time-out in seconds; -1 none, -2 expired
    uint16_t state;            // 0x68 1 created, 2 initialised
    uint8_t flags;             // 0x6A kQ* below
    Q4_GAP(0x6B, 0x6E);
    int16_t vec_off;           // 0x6E device type x 0x90
    uint64_t tmpl;             // 0x70 a clone's template
    uint32_t count0;           // 0x78 ws statistics
    uint32_t count1;           // 0x7C ws
    uint64_t iomap;            // 0x80 input map, 0 none
    uint32_t count2;           // 0x88 ws
    uint16_t dev_status;       // 0x8C
    uint8_t dev_status2;       // 0x8E
    uint8_t dev_status3;       // 0x8F
    Q4_GAP(0x90, 0x92);
    uint16_t wr_remaining;     // 0x92 bytes left of a terminal write in progress
    int32_t rfd;               // 0x94 descriptor read by qcb_read
    int32_t rfd_nb;            // 0x98 its non-blocking twin
    uint8_t scratch;           // 0x9C one-character writes
    Q4_GAP(0x9D, 0xA0);
    uint64_t kb_table;         // 0xA0 keyboard table (first byte of its frame), 0 none
    uint64_t kb_hdr;           // 0xA8 buffer header of that frame
    uint64_t kb_pos;           // 0xB0 position in the node being matched
    uint8_t kb_expect;         // 0xB8 bytes still expected / pairs
    uint8_t kb_kind;           // 0xB9 kind of that node
    uint8_t kb_c1, kb_c2;      // 0xBA, 0xBB
    uint32_t kb_wait;          // 0xBC ws sequence wait in ms, 0 without limit
    uint64_t kb_node;          // 0xC0 node of the pending sequence, 0 none
    Q4_GAP(0xC8, 0xD0);
    uint16_t kb_pending;       // 0xD0 pending characters held past put
    uint16_t kb_pend_end;      // 0xD2 ring offset just past them
    uint8_t kb_onechar;        // 0xD4 one-character switch in force
    uint8_t kb_toggle;         // 0xD5 toggled at every table change
    uint16_t kb_counter;       // 0xD6 wait counter, 10 ms steps
    uint64_t kb_ring;          // 0xD8 the ring the table was installed for
    Q4_GAP(0xE0, 0xE8);
    uint64_t partner;          // 0xE8 process queue <-> terminal queue
    // Device area. A process queue keeps its terminal descriptors in dev.p (in, in
    // non-blocking, out); a terminal queue keeps its settings record there (ten ws values).
    union {
        struct { int32_t fd_in, fd_in_nb, fd_out; } p;
        uint32_t settings[10];
    } dev;                     // 0xF0
    Q4_GAP(0x118, 0x124);
    int32_t own_rfd;           // 0x124 terminal: own blocking read descriptor
    int32_t own_rfd_nb;        // 0x128 own non-blocking read descriptor
    int32_t own_wfd;           // 0x12C own non-blocking write descriptor
    Q4_GAP(0x130, 0x134);
    char path[32];             // 0x134 device path, "" none
    // Pool QCB: the mark (line + 1) of the process taking it from the pool or giving it back, from
    // before it leaves the free list until its owner or partner holds it, and again from before
    // these let go until it is on the list; 0 otherwise. A line whose process is gone finds by it
    // the QCB it held on no list.
    uint16_t taker;            // 0x154
    Q4_GAP(0x156, 0x160);
    qring wstore;              // 0x160 write ring storage
    qring dstore;              // 0x228 device ring storage
};

// Term record: watches one queue's input for a terminator and performs link changes when it fires.
struct qterm_entry {
    uint32_t a, b, flag;       // queue ids (native form) and link flag; a = 0 ends the list
};
struct QTERM {
    uint8_t stop[4];           // 0x00 terminator, ended early by a zero byte
    uint8_t matched;           // 0x04
    uint8_t flags;             // 0x05
    Q4_GAP(0x06, 0x08);
    uint64_t more;             // 0x08 continuation record
    uint64_t next, prev;       // 0x10, 0x18 active list (free list: next only)
    uint64_t watched;          // 0x20
    uint64_t notify;           // 0x28
    uint64_t child, parent;    // 0x30, 0x38 chain of terms
    uint32_t id;               // 0x40 ws
    qterm_entry e[4];          // 0x44
};

#pragma pack(pop)

static_assert(sizeof(qring) == 200);
static_assert(sizeof(QCB) == 752);
static_assert(sizeof(QTERM) == 116);
Q4_AT(qring, writer, 0x08); Q4_AT(qring, holder_pid, 0x0C); Q4_AT(qring, data, 0x10);
Q4_AT(QCB, out_link, 0x18); Q4_AT(QCB, feed, 0x20); Q4_AT(QCB, nlinks, 0x28); Q4_AT(QCB, locker, 0x2C);
Q4_AT(QCB, term, 0x30); Q4_AT(QCB, wring, 0x38); Q4_AT(QCB, dring, 0x40); Q4_AT(QCB, owner_pib, 0x48);
Q4_AT(QCB, iocb, 0x50); Q4_AT(QCB, term_id, 0x58); Q4_AT(QCB, owner, 0x60); Q4_AT(QCB, timeout, 0x64);
Q4_AT(QCB, state, 0x68); Q4_AT(QCB, flags, 0x6A); Q4_AT(QCB, vec_off, 0x6E); Q4_AT(QCB, tmpl, 0x70);
Q4_AT(QCB, count0, 0x78); Q4_AT(QCB, iomap, 0x80); Q4_AT(QCB, count2, 0x88); Q4_AT(QCB, dev_status, 0x8C);
Q4_AT(QCB, wr_remaining, 0x92); Q4_AT(QCB, rfd, 0x94); Q4_AT(QCB, rfd_nb, 0x98); Q4_AT(QCB, scratch, 0x9C);
Q4_AT(QCB, kb_table, 0xA0); Q4_AT(QCB, kb_wait, 0xBC); Q4_AT(QCB, kb_node, 0xC0); Q4_AT(QCB, kb_pending, 0xD0);
Q4_AT(QCB, kb_counter, 0xD6); Q4_AT(QCB, kb_ring, 0xD8); Q4_AT(QCB, partner, 0xE8); Q4_AT(QCB, dev, 0xF0);
Q4_AT(QCB, own_rfd, 0x124); Q4_AT(QCB, own_wfd, 0x12C); Q4_AT(QCB, path, 0x134); Q4_AT(QCB, taker, 0x154);
Q4_AT(QCB, wstore, 0x160); Q4_AT(QCB, dstore, 0x228);
Q4_AT(QTERM, more, 0x08); Q4_AT(QTERM, watched, 0x20); Q4_AT(QTERM, child, 0x30); Q4_AT(QTERM, id, 0x40);
Q4_AT(QTERM, e, 0x44);

namespace q4 {
constexpr uint16_t kRingFirst = 0x10, kRingEnd = 0xC8;
constexpr int kRingData = kRingEnd - kRingFirst;     // 184; at most 183 held

// Queue ids (native form): type in byte 0, kind in byte 1, unit in bytes 2-3.
enum : uint8_t { kQtProcess = 1, kQtUnix = 3, kQtNet = 8, kQtSpecial = 0xFF };
enum : uint8_t { kQkExclusive = 0, kQkTemplate = 1, kQkClone = 2, kQkShared = 3 };
constexpr uint32_t kQidDiscard = 0xFFFFFFFFu, kQidForward = 0xFFFEFFFFu;
inline uint8_t qid_type(uint32_t id) { return uint8_t(id); }
inline uint8_t qid_kind(uint32_t id) { return uint8_t(id >> 8); }
inline int16_t qid_unit(uint32_t id) { return int16_t(id >> 16); }
inline uint32_t qid_make(uint8_t type, uint8_t kind, int unit) {
    return uint32_t(type) | uint32_t(kind) << 8 | uint32_t(uint16_t(unit)) << 16;
}

// QCB.flags
constexpr uint8_t kQHungUp = 0x80, kQWriting = 0x40, kQReadForProc = 0x20, kQOpening = 0x10;

// Queue results.
enum : int {
    QE_BADID = -3, QE_NOTERM = -4, QE_TERMLOCK = -5, QE_NOTERMBUF = -6, QE_HASTERM = -8,
    QE_NOFUNC = -10, QE_TIMEOUT = -13, QE_OWNER = -14, QE_NOQCB = -15, QE_BUSY = -16,
    QE_NOUNIT = -17, QE_INTR = -18, QE_NONE = -19, QE_NOQUEUE = -20, QE_INUSE = -21,
    QE_NOFREELINE = -22, QE_CREATELOCK = -23, QE_NODEV = -24, QE_REFUSED = -26,
    QE_HANGUP = -600, QE_UNREACHABLE = -601, QE_WRONGREADER = -602,
};
inline int qe_errno(int e) { return -100 - e; }
}  // namespace q4
