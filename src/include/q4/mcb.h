// MCB: the machine control block, the first 16 KB of the machine's global segment, attached at the
// same fixed address in every process of the machine. Fields marked "ws" hold 32-bit values with their
// 16-bit halves exchanged (q4::get_hw / q4::put_hw); "native" fields are plain little-endian.
#pragma once
#include <cstdint>
#include "q4/layout.h"
#include "q4/logon_guard.h"

namespace q4 {
constexpr uintptr_t kMcbAddress = 0x3f000000;      // global segment
constexpr uintptr_t kFrameMemAddress = 0x40000000; // frame-buffer segment 0
constexpr uintptr_t kAbsAddress = 0x3e000000;      // ABS segment
constexpr uint32_t kMcbSize = 0x4000;
}  // namespace q4

#pragma pack(push, 1)

// One entry of the system-semaphore table MCB::syssem. Entry 0 is the global semaphore (semaphore 0
// of the set): its owner holds the Unix pid (native, low 32 bits) of the process that last took it.
// Entry 3 is the buffer-pool lock: owner = address of the holder's PIB, count = native, -1 when free.
struct mcb_sysSem {
    uint64_t owner;
    uint8_t waiting;    // a process waits on the semaphore
    uint8_t pad[3];
    int32_t count;      // state or counter, -1 free
};
static_assert(sizeof(mcb_sysSem) == 16);
Q4_AT(mcb_sysSem, owner, 0x00); Q4_AT(mcb_sysSem, waiting, 0x08); Q4_AT(mcb_sysSem, count, 0x0C);

struct MCB {
    uint32_t time_ms;          // 0x000 ws time of day in milliseconds
    uint32_t date;             // 0x004 ws internal day number
    uint32_t dispatches;       // 0x008 ws entries into virtual code
    uint32_t stat_0c;          // 0x00C ws statistics
    uint32_t buf_searches;     // 0x010 ws buffer searches
    uint32_t single_writes;    // 0x014 ws single-frame writes
    uint32_t search_fails;     // 0x018 ws failed buffer searches
    uint32_t stat_1c;          // 0x01C ws
    uint32_t modified_skips;   // 0x020 ws the buffer search's modified-skip countdown ran out
    uint32_t stat_24;          // 0x024 ws
    uint32_t wlock_conflicts;  // 0x028 ws word-lock conflicts
    uint32_t dlock_conflicts;  // 0x02C ws durable word-lock conflicts
    uint32_t stat_reset_time;  // 0x030 ws
    uint32_t max_fid;          // 0x034 ws highest valid FID
    uint64_t frame14_area;     // 0x038 address of offset 0x380 in frame 14
    Q4_GAP(0x40, 0x48);
    uint64_t free_space;       // 0x048 start of the free space of the frame memory
    uint64_t frame1_buffer;    // 0x050 resident buffer of frame 1
    uint64_t frame1_header;    // 0x058 its buffer_header
    uint64_t frame12_buffer;   // 0x060 resident buffer of frame 12
    uint64_t frame12_header;   // 0x068 its buffer_header
    uint64_t system_frame;     // 0x070 buffer of the system frame 11 (its word at byte 0x102: PIB exempt from batch delay)
    uint64_t frame11_header;   // 0x078 its buffer_header
    uint32_t nheaders;         // 0x080 ws number of buffer headers to allocate
    uint16_t pcb0_fid;         // 0x084 FID of PCB 0
    uint16_t abs_base;         // 0x086 code base of the ABS code
    uint16_t nlines;           // 0x088
    uint16_t npibs;            // 0x08A
    Q4_GAP(0x8C, 0x94);
    uint8_t generation;        // 0x094 boot count: 1..15 from frame 12, never 0 (see kBootCountMax)
    uint8_t bootmode;          // 0x095 low byte of the start-up's boot mode
    Q4_GAP(0x96, 0xAC);
    uint32_t bufs_available;   // 0x0AC ws 0 when the buffers ran out, else the flush period
    Q4_GAP(0xB0, 0xB8);
    uint64_t sysid;            // 0x0B8 address of the system identification record (sysid_rec)
    Q4_GAP(0xC0, 0xC4);
    uint32_t boot_c4;          // 0x0C4 ws 255 after boot
    Q4_GAP(0xC8, 0xE0);
    uint64_t disk_table;       // 0x0E0 first DCB
    uint64_t disk_requests;    // 0x0E8 request records of every disk, npibs per disk
    uint64_t empty_area;       // 0x0F0 placed at boot, 0 bytes
    uint16_t ndisks;           // 0x0F8
    uint16_t blkfid;           // 0x0FA KB per frame
    uint16_t user_pibs;        // 0x0FC user lines (npibs of the configuration)
    Q4_GAP(0xFE, 0x100);
    uint32_t write_queue;      // 0x100 ws write-queue length (modified-skip period)
    uint8_t flush_flags;       // 0x104 0x80 a whole-pool write is under way
    Q4_GAP(0x105, 0x106);
    uint16_t blkio;            // 0x106 frames per block read
    Q4_GAP(0x108, 0x10C);
    uint32_t batch_budget;     // 0x10C ws remaining
    uint32_t batch_budget0;    // 0x110 ws initial
    Q4_GAP(0x114, 0x244);
    uint64_t device_table;     // 0x244 device records (80 bytes each)
    uint64_t area_24c;         // 0x24C the 18,432-byte area
    uint64_t idevn;            // 0x254 initial device name
    uint64_t tcb;              // 0x25C tape control block of the restore unit, 0 none
    uint16_t ntapes;           // 0x264 number of tape units: device records 0 .. ntapes - 1 are in use
    Q4_GAP(0x266, 0x270);
    uint64_t pib_table;        // 0x270 the PIB table (one place; nothing lives at 0x278)
    Q4_GAP(0x278, 0x2A8);
    uint64_t gl_free;          // 0x2A8 free blocks of the local group-lock tables (cleared at boot)
    uint16_t gl_free_latch;    // 0x2B0 latch of that free list (exchange)
    Q4_GAP(0x2B2, 0x2B8);
    uint64_t il_table;         // 0x2B8 first buffer of the item-lock table, 0 none yet
    uint16_t il_latch;         // 0x2C0 latch of the item-lock table (exchange)
    uint16_t il_latch_waiters; // 0x2C2 the latch's sleepers' flag (one 32-bit word with il_latch)
    uint32_t il_searches;      // 0x2C4 ws full-table searches
    uint64_t il_hint;          // 0x2C8 next free entry to try
    uint32_t il_requests;      // 0x2D0 ws entries requested
    uint32_t il_countdown;     // 0x2D4 ws searches left before the next compaction
    Q4_GAP(0x2D8, 0x2F0);
    uint64_t pib_qcbs;         // 0x2F0 one QCB per PIB
    uint64_t serial_qcbs;      // 0x2F8 one serial QCB per PIB
    Q4_GAP(0x300, 0x33C);
    uint64_t headers;          // 0x33C first buffer_header (reserved headers first)
    uint64_t age_newest;       // 0x344
    uint64_t age_oldest;       // 0x34C first replaceable header
    uint64_t age_middle;       // 0x354 batch boundary
    uint64_t hand;             // 0x35C replacement hand of ordinary processes
    uint32_t hash_mask;        // 0x364 ws
    Q4_GAP(0x368, 0x36C);
    uint64_t first_replaceable; // 0x36C fixed copy
    Q4_GAP(0x374, 0x37C);
    uint64_t last_header;      // 0x37C last header of the array
    uint32_t ring_count;       // 0x384 ws replaceable buffers in the ring
    Q4_GAP(0x388, 0x39A);
    uint8_t restoreopt;        // 0x39A boot kind: 'q' and 'a' skip the ABS check, 'f' a file restore
    Q4_GAP(0x39B, 0x3A4);
    uint64_t hash_table;       // 0x3A4 frame_hash_entry array
    Q4_GAP(0x3AC, 0x3D0);
    uint64_t free_qcbs;        // 0x3D0 free QCB pool, linked through QCB::feed
    Q4_GAP(0x3D8, 0x3E0);
    uint32_t qcb_pool_lock;    // 0x3E0
    Q4_GAP(0x3E4, 0x3F8);
    uint64_t term_tail;        // 0x3F8 active term records, newest
    uint64_t term_head;        // 0x400 active term records, oldest
    uint64_t term_free;        // 0x408 free term records
    uint32_t term_lock;        // 0x410 lock of both term lists (exchange)
    uint32_t term_ids;         // 0x414 ws id of the next term record
    Q4_GAP(0x418, 0x420);
    uint32_t tty_create_lock;  // 0x420 creation of an anonymous terminal queue (exchange)
    uint32_t unused424;
    uint64_t qcb_single1;      // 0x428 default peer QCB
    Q4_GAP(0x430, 0x438);
    uint64_t qcb_single2;      // 0x438
    uint32_t huponerr;         // 0x440 ws hang-up-on-error switch
    uint32_t log_level;        // 0x444 logging-level word (low 16 bits)
    Q4_GAP(0x448, 0x460);
    uint64_t name_ptr;         // 0x460 machine name (the start-up's text)
    int32_t clock_offset;      // 0x468 native seconds between machine time and host time
    int32_t ipc_key;           // 0x46C native
    int32_t sig_qid;           // 0x470 native signaler queue
    int32_t flush_qid;         // 0x474 native flusher queue
    int32_t semid;             // 0x478 native semaphore set
    char machine_name[36];     // 0x47C NUL-terminated copy of the name, cut to fit
    mcb_sysSem syssem[5];      // 0x4A0 system-semaphore table; [0] global semaphore, [3] pool lock
    Q4_GAP(0x4F0, 0x520);
    mcb_sysSem locks[4];       // 0x520 lock records reset at boot with the first and fourth entries
    Q4_GAP(0x560, 0x620);
    uint64_t batch_hand;       // 0x620 replacement hand of batch processes
    int32_t signaler_pid;      // 0x628 native; 0 none, negative while shutting down
    uint32_t flush_request;    // 0x62C ws time of the pending flush request, 0 none
    uint32_t flush_period;     // 0x630 ws seconds
    uint32_t flush_period2;    // 0x634 ws second flush period; also the flush mode of a group flush
    Q4_GAP(0x638, 0x640);
    uint32_t queued_writes;    // 0x640 ws not counted: every write goes by a write-back pass (kept for the layout)
    uint32_t check_word;       // 0x644 check word of signaler and flusher messages
    uint16_t frames_per_block; // 0x648 native
    uint16_t kill_word;        // 0x64A native
    int32_t flusher0_pid;      // 0x64C native (pgetpid -3)
    Q4_GAP(0x650, 0x658);
    uint16_t nflushers;        // 0x658 native
    uint8_t gap_65a;
    uint8_t pause_state;       // 0x65B 0 running, 1 disk writes paused, 2 paused and a search failed
    uint32_t found_by_other;   // 0x65C ws a faulted frame was read by another process meanwhile
    uint32_t lost_races;       // 0x660 ws
    uint32_t batch_delays;     // 0x664 ws
    uint32_t lock_waits;       // 0x668 ws waits for the buffer-pool lock
    uint32_t stat_66c;         // 0x66C ws
    uint32_t block_writes;     // 0x670 ws frames written in block writes
    Q4_GAP(0x674, 0x676);
    uint16_t resume_secs;      // 0x676 seconds before a full pool ends a database pause (0: 30)
    Q4_GAP(0x678, 0x680);
    uint32_t pib_lock;         // 0x680 machine-wide PIB lock (exchange)
    Q4_GAP(0x684, 0x694);
    uint64_t disk_cfg;         // 0x694 the start-up's disk table
    uint16_t activity;         // 0x69C
    uint16_t batch_threshold;  // 0x69E
    uint32_t batch_delay_us;   // 0x6A0 ws
    Q4_GAP(0x6A4, 0x6DC);
    uint32_t tx_kept;          // 0x6DC native: lines kept for the rollback of a gone process's transaction
                               //       (PIB pid kPidTxKept), a hint: 0 when there is none
    uint64_t tape_table;       // 0x6E0 the start-up's tape table
    Q4_GAP(0x6E8, 0x6F0);
    uint64_t tape_table2;      // 0x6F0 its second tape-table pointer
    uint64_t abs_headers;      // 0x6F8 resident headers of the ABS code frames, by mode number; before
                               //       the boot, non-zero when the ABS is to be locked in memory
    uint64_t basic_dispatch;   // 0x700 translated BASIC dispatch table
    uint32_t abs_base_ws;      // 0x708 ws ABS base
    uint32_t zero_70c;         // 0x70C
    uint32_t counters[15];     // 0x710 three counters 20 bytes apart (counters[0], [5], [10])
    uint32_t connect_seq;      // 0x74C ws connect sequence counter
    Q4_GAP(0x750, 0x75C);
    uint8_t sysid_rec[8];      // 0x75C system identification record
    Q4_GAP(0x764, 0x768);
    uint8_t signaler_life[40]; // 0x768 native: a robust process-shared mutex the signaler holds while
                               //       it lives (the kernel marks its word when the holder ends)
    Q4_GAP(0x790, 0x7C0);
    // Read by every item-lock test that needs no latch, written only at a whole-file lock's or an exact
    // key's take and end: a cache line of their own, apart from the table latch's, which every take writes.
    uint32_t il_whole_files;   // 0x7C0 native: live entries of the item-lock table that hold a whole
                               //       file (q4::kIlWholeFile), a hint: 0 when there is none
    uint32_t il_exact_live;    // 0x7C4 native: live entries of the item-lock table taken by an exact
                               //       key (il_entry key_exact), a hint: 0 when there is none
    uint64_t il_whole_changes; // 0x7C8 native: bumped at every take and end of a whole-file lock
    uint32_t il_moved_live;    // 0x7D0 native: live entries of the item-lock table marked moved
                               //       (il_entry moved_live), a hint: 0 when there is none
    Q4_GAP(0x7D4, 0x800);
    uint32_t il_stripe_latch[256]; // 0x800 native: the latches of the item-lock table's 16 stripes (a
                               //       request holds its group's), each a word of il_latch's form (mark,
                               //       sleepers' flag) at the start of a 64-byte line of its own
    Q4_GAP(0xC00, 0xE00);
    q4::logon_guard_table logon_guard; // 0xE00 failed log-ons per user (q4/logon_guard.h)
    Q4_GAP(0xE00 + sizeof(q4::logon_guard_table), 0x1000);
    uint64_t use_ledger;       // 0x1000 native: per buffer header, one 16-bit count per line of the use
                               //        counts the line's process holds (header i's at + i * 2 * npibs)
    int32_t pool_lock_pid;     // 0x1008 native pid of the buffer-pool lock's holder, 0 none
    uint32_t pass_ended_at;    // 0x100C native CLOCK_MONOTONIC second the last pass completed, 0 none yet
    uint32_t pass_claimed_at;  // 0x1010 native CLOCK_MONOTONIC second an updater last took an overdue pass over
    uint32_t relay_needed;     // 0x1014 native 1: an in-place write or a disk sync failed since the journal
                               //        last started over, so the disks may have lost writes the journal
                               //        covers: they are written again from it before it is reused
    uint32_t pass_failed_at;   // 0x1018 native CLOCK_MONOTONIC second of the first pass since the last
                               //        completed one that could not reach its journal, 0 none
    int32_t wb_errno;          // 0x101C native errno of the last failed write or sync of the write-back
    int32_t wb_file;           // 0x1020 native its file: disk index, or -1 the journal
    uint8_t stop_writeback;    // 0x1024 native how the stop's write-back ended (q4/power_marks.h kStopWb*)
    Q4_GAP(0x1025, 0x1028);
    uint64_t pass_number;      // 0x1028 native number of the last pass journalled (numbered on across boots)
    uint64_t disk_id;          // 0x1030 native the id in the first disk's pass mark (q4/journal.h)
    uint64_t pass_marked;      // 0x1038 native the number the pass mark holds
    uint32_t pass_snaps;       // 0x1040 native snapshots taken by write-back passes since the boot
    uint32_t pass_snaps_done;  // 0x1044 native the count pass_snaps had at the snapshot of the last pass
                               //        that reached the journal
    uint64_t name_generation;  // 0x1048 native: bumped (atomically) after every change of what a file name may
                               //        open (a file registered or removed, a D-pointer written, replaced or
                               //        deleted, a file cleared, a log-on); a process that kept a file open by
                               //        its name takes it back unchecked while the number is unchanged
    Q4_GAP(0x1050, 0x105C);
    int32_t pass_writer;       // 0x105C native pid of the process writing a pass, 0 none
    uint32_t journal_end;      // 0x1060 native offset in the journal where the next pass goes
    Q4_GAP(0x1064, 0x1068);
    uint32_t disks_unsynced;   // 0x1068 native bit n: disk n holds in-place writes of passes not yet synced
    uint32_t passes_done;      // 0x106C native write-back passes completed since the boot
    int32_t pass_owner;        // 0x1070 native pid of the process taking a write-back pass's snapshot, 0 none
    uint8_t boot_found;        // 0x1074 what the boot found (q4/power_marks.h kBoot*)
    Q4_GAP(0x1075, 0x1078);
    uint8_t startup[344];      // 0x1078 shared copy of the start-up record
    uint8_t einfo[0x4000 - 0x11D0]; // 0x11D0 extended information area
};

#pragma pack(pop)

static_assert(sizeof(MCB) == q4::kMcbSize);
Q4_AT(MCB, dispatches, 0x08);   Q4_AT(MCB, single_writes, 0x14); Q4_AT(MCB, modified_skips, 0x20);
Q4_AT(MCB, max_fid, 0x34);      Q4_AT(MCB, free_space, 0x48);    Q4_AT(MCB, frame1_buffer, 0x50);
Q4_AT(MCB, frame1_header, 0x58); Q4_AT(MCB, system_frame, 0x70); Q4_AT(MCB, nheaders, 0x80);
Q4_AT(MCB, pcb0_fid, 0x84);     Q4_AT(MCB, abs_base, 0x86);      Q4_AT(MCB, nlines, 0x88);
Q4_AT(MCB, npibs, 0x8A);        Q4_AT(MCB, generation, 0x94);    Q4_AT(MCB, bufs_available, 0xAC);
Q4_AT(MCB, disk_table, 0xE0);   Q4_AT(MCB, write_queue, 0x100);  Q4_AT(MCB, batch_budget, 0x10C);
Q4_AT(MCB, batch_budget0, 0x110); Q4_AT(MCB, device_table, 0x244);
Q4_AT(MCB, pib_table, 0x270);   Q4_AT(MCB, gl_free, 0x2A8);      Q4_AT(MCB, gl_free_latch, 0x2B0);
Q4_AT(MCB, il_table, 0x2B8);    Q4_AT(MCB, il_latch, 0x2C0);     Q4_AT(MCB, il_searches, 0x2C4);
Q4_AT(MCB, il_hint, 0x2C8);     Q4_AT(MCB, il_requests, 0x2D0);  Q4_AT(MCB, il_countdown, 0x2D4);
Q4_AT(MCB, il_whole_files, 0x7C0); Q4_AT(MCB, il_exact_live, 0x7C4); Q4_AT(MCB, il_whole_changes, 0x7C8); Q4_AT(MCB, il_moved_live, 0x7D0); Q4_AT(MCB, il_stripe_latch, 0x800);
Q4_AT(MCB, wlock_conflicts, 0x28); Q4_AT(MCB, dlock_conflicts, 0x2C); Q4_AT(MCB, flush_flags, 0x104);
Q4_AT(MCB, queued_writes, 0x640); Q4_AT(MCB, resume_secs, 0x676);
Q4_AT(MCB, headers, 0x33C);     Q4_AT(MCB, age_newest, 0x344);   Q4_AT(MCB, age_oldest, 0x34C);
Q4_AT(MCB, age_middle, 0x354);  Q4_AT(MCB, hand, 0x35C);         Q4_AT(MCB, hash_mask, 0x364);
Q4_AT(MCB, first_replaceable, 0x36C); Q4_AT(MCB, last_header, 0x37C); Q4_AT(MCB, ring_count, 0x384);
Q4_AT(MCB, hash_table, 0x3A4);  Q4_AT(MCB, huponerr, 0x440);     Q4_AT(MCB, log_level, 0x444);
Q4_AT(MCB, ipc_key, 0x46C);     Q4_AT(MCB, sig_qid, 0x470);      Q4_AT(MCB, flush_qid, 0x474);
Q4_AT(MCB, semid, 0x478);       Q4_AT(MCB, syssem, 0x4A0);       Q4_AT(MCB, syssem[3].owner, 0x4D0);
Q4_AT(MCB, syssem[3].waiting, 0x4D8); Q4_AT(MCB, syssem[3].count, 0x4DC);
Q4_AT(MCB, batch_hand, 0x620);  Q4_AT(MCB, signaler_pid, 0x628); Q4_AT(MCB, flush_request, 0x62C);
Q4_AT(MCB, flush_period, 0x630); Q4_AT(MCB, flush_period2, 0x634); Q4_AT(MCB, check_word, 0x644);
Q4_AT(MCB, frames_per_block, 0x648); Q4_AT(MCB, kill_word, 0x64A); Q4_AT(MCB, flusher0_pid, 0x64C);
Q4_AT(MCB, nflushers, 0x658);   Q4_AT(MCB, pause_state, 0x65B);  Q4_AT(MCB, found_by_other, 0x65C);
Q4_AT(MCB, lost_races, 0x660);  Q4_AT(MCB, batch_delays, 0x664); Q4_AT(MCB, lock_waits, 0x668);
Q4_AT(MCB, block_writes, 0x670); Q4_AT(MCB, pib_lock, 0x680);    Q4_AT(MCB, activity, 0x69C);
Q4_AT(MCB, batch_threshold, 0x69E); Q4_AT(MCB, batch_delay_us, 0x6A0); Q4_AT(MCB, abs_headers, 0x6F8);
Q4_AT(MCB, basic_dispatch, 0x700); Q4_AT(MCB, connect_seq, 0x74C); Q4_AT(MCB, startup, 0x1078);
Q4_AT(MCB, einfo, 0x11D0);
Q4_AT(MCB, logon_guard, 0xE00); Q4_AT(MCB, signaler_life, 0x768);
Q4_AT(MCB, use_ledger, 0x1000); Q4_AT(MCB, pool_lock_pid, 0x1008); Q4_AT(MCB, name_generation, 0x1048);
Q4_AT(MCB, frame14_area, 0x38); Q4_AT(MCB, frame12_buffer, 0x60); Q4_AT(MCB, frame11_header, 0x78);
Q4_AT(MCB, bootmode, 0x95);     Q4_AT(MCB, sysid, 0xB8);         Q4_AT(MCB, boot_c4, 0xC4);
Q4_AT(MCB, disk_requests, 0xE8); Q4_AT(MCB, empty_area, 0xF0);   Q4_AT(MCB, ndisks, 0xF8);
Q4_AT(MCB, blkfid, 0xFA);       Q4_AT(MCB, user_pibs, 0xFC);     Q4_AT(MCB, blkio, 0x106);
Q4_AT(MCB, area_24c, 0x24C);    Q4_AT(MCB, idevn, 0x254);        Q4_AT(MCB, tcb, 0x25C);
Q4_AT(MCB, ntapes, 0x264);      Q4_AT(MCB, pib_qcbs, 0x2F0);     Q4_AT(MCB, serial_qcbs, 0x2F8);
Q4_AT(MCB, restoreopt, 0x39A);  Q4_AT(MCB, free_qcbs, 0x3D0);    Q4_AT(MCB, qcb_pool_lock, 0x3E0);
Q4_AT(MCB, term_tail, 0x3F8); Q4_AT(MCB, term_head, 0x400); Q4_AT(MCB, term_free, 0x408);
Q4_AT(MCB, term_lock, 0x410); Q4_AT(MCB, term_ids, 0x414); Q4_AT(MCB, tty_create_lock, 0x420);
Q4_AT(MCB, qcb_single1, 0x428); Q4_AT(MCB, qcb_single2, 0x438);  Q4_AT(MCB, name_ptr, 0x460);
Q4_AT(MCB, clock_offset, 0x468); Q4_AT(MCB, machine_name, 0x47C); Q4_AT(MCB, locks, 0x520);
Q4_AT(MCB, disk_cfg, 0x694);    Q4_AT(MCB, tx_kept, 0x6DC);      Q4_AT(MCB, tape_table, 0x6E0);   Q4_AT(MCB, tape_table2, 0x6F0);
Q4_AT(MCB, abs_base_ws, 0x708); Q4_AT(MCB, counters, 0x710);     Q4_AT(MCB, sysid_rec, 0x75C);

namespace q4 {
// The boot count (MCB::generation) runs 1..15 and then wraps to 1, so by itself it cannot tell a stamp made
// 15 boots ago from a current one. Durable stamps pair it with the boot time (MCB::check_word, seconds),
// which never repeats; the count alone is only a quick first test.
constexpr uint8_t kBootCountMax = 15;
}
