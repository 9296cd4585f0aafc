// Offsets and sizes of the machine's records, and the word-swapped storage.
#include <gtest/gtest.h>
#include <cstddef>
#include <cstring>
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "q4/pcb.h"
#include "q4/mpcb.h"
#include "q4/frame.h"
#include "q4/buffer.h"
#include "q4/frame_hash.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "q4/cp_context.h"
#include "q4/addr_reg.h"

// A size also fixes the stride of tables built from these records: 64 bytes for a buffer header,
// 32 for a hash entry and 8 for a register slot. A member added without using up spare room
// changes the size and shows here.
TEST(MonitorLayout, RecordSizes) {
    EXPECT_EQ(16384u, sizeof(MCB));
    EXPECT_EQ(416u, sizeof(PIB));
    EXPECT_EQ(4096u, sizeof(PCB));
    EXPECT_EQ(15464u, sizeof(mpcb));
    EXPECT_EQ(4096u, sizeof(frame));
    EXPECT_EQ(96u, sizeof(frame_trailer));
    EXPECT_EQ(64u, sizeof(buffer_header));
    EXPECT_EQ(32u, sizeof(frame_hash_entry));
    EXPECT_EQ(184u, sizeof(DCB));
    EXPECT_EQ(56u, sizeof(disk_request));
    EXPECT_EQ(24u, sizeof(addr_reg));
    EXPECT_EQ(8u, sizeof(reg_slot));
}

// One row of the table: the computed offset comes before the expected one, and the name identifies
// the row when a check fails.
struct off_case { const char* name; size_t got, want; };
// The member may be a path with an index, such as syssem[3].owner, which checks the element size
// as well as the start of the array. Its text becomes part of the row's name.
#define C(T, f, o) off_case{#T "." #f, offsetof(T, f), o}

// Two members can swap places without changing a record's size, so the sizes alone are not enough.
// Elements away from 0 pin the strides: slot[15] lies at 0x100 + 15 * 8 = 0x178, and reg[15] lies
// 7 * 24 = 168 bytes behind reg[8].
TEST(MonitorLayout, SharedOffsets) {
    const off_case cases[] = {
        C(MCB, max_fid, 0x34), C(MCB, frame1_buffer, 0x50), C(MCB, pcb0_fid, 0x84), C(MCB, abs_base, 0x86),
        C(MCB, npibs, 0x8A), C(MCB, generation, 0x94), C(MCB, disk_table, 0xE0), C(MCB, pib_table, 0x270),
        C(MCB, headers, 0x33C), C(MCB, age_oldest, 0x34C), C(MCB, hash_mask, 0x364), C(MCB, hash_table, 0x3A4),
        C(MCB, semid, 0x478), C(MCB, syssem, 0x4A0), C(MCB, syssem[3].owner, 0x4D0), C(MCB, syssem[3].waiting, 0x4D8),
        C(MCB, syssem[3].count, 0x4DC), C(MCB, signaler_pid, 0x628), C(MCB, pause_state, 0x65B),
        C(MCB, lock_waits, 0x668), C(MCB, pib_lock, 0x680), C(MCB, abs_headers, 0x6F8), C(MCB, connect_seq, 0x74C),
        C(MCB, startup, 0x1078), C(MCB, einfo, 0x11D0),
        C(PIB, pcb_fid, 0x04), C(PIB, reading, 0x10), C(PIB, qcb, 0x18), C(PIB, pnum, 0x20), C(PIB, flags, 0x26),
        C(PIB, reply, 0x27), C(PIB, faults, 0x2C), C(PIB, pid, 0x34), C(PIB, bp_context, 0xA0),
        C(PCB, status, 0x08), C(PCB, acc_lo, 0x0C), C(PCB, g_op, 0x28), C(PCB, g_count, 0x2B), C(PCB, wlocks, 0x80),
        C(PCB, slot[0].fid, 0x104), C(PCB, slot[1].disp, 0x10A), C(PCB, slot[15], 0x178), C(PCB, rsp, 0x182),
        C(PCB, level, 0x206), C(PCB, code_base, 0x228), C(PCB, dbg_pcb, 0x22C), C(PCB, dbg_entry, 0x31C),
        C(PCB, rstack, 0x400), C(PCB, ctx_fid, 0x72C), C(PCB, cp_args, 0x780), C(PCB, hf_result, 0x7A8),
        C(mpcb, branch, 0x820), C(mpcb, reg[8], 0x1390), C(mpcb, reg[15], 0x1438), C(mpcb, delim_table, 0x1470),
        C(mpcb, service, 0x16F0), C(mpcb, basic_ops, 0x18F8), C(mpcb, dsp, 0x2270), C(mpcb, mcb, 0x227C),
        C(mpcb, pib, 0x22CC), C(mpcb, halt_regs, 0x22E0), C(mpcb, stack_base, 0x2D5C), C(mpcb, teskmon_sp, 0x2D64),
        C(mpcb, nolock, 0x2D70), C(mpcb, ftty[1], 0x2E6C), C(mpcb, line, 0x2E88), C(mpcb, req, 0x322C),
        C(mpcb, wfd, 0x3264), C(mpcb, pfunctbl, 0x35C8), C(mpcb, g_func, 0x365C), C(mpcb, entry_buf, 0x3668),
        C(mpcb, import_tbl, 0x3670), C(mpcb, resume_addr, 0x3678), C(mpcb, retcode, 0x3680),
        C(mpcb, cp_args, 0x3688), C(mpcb, rfd, 0x3BE8),
        C(frame, t.following, 0xFA2), C(frame, t.fwd, 0xFA4), C(frame, t.back, 0xFA8), C(frame, t.preceding, 0xFAC),
        C(frame, t.ilock_incomplete, 0xFB6), C(frame, t.next_header, 0xFF8),
        C(buffer_header, busy, 0x04), C(buffer_header, use, 0x06), C(buffer_header, fid, 0x0C),
        C(buffer_header, hnext, 0x10), C(buffer_header, buffer, 0x28),
        C(frame_hash_entry, chg, 0x08), C(frame_hash_entry, chg_copy, 0x0A), C(frame_hash_entry, spin, 0x0C),
        C(frame_hash_entry, holder, 0x10),
        C(DCB, next, 0x50), C(DCB, fd_off, 0x94), C(DCB, kb_base, 0xA4), C(DCB, last_fid, 0xAC), C(DCB, kb_per_frame, 0xB0),
        C(disk_request, kb_off, 0x08), C(disk_request, direction, 0x28),
        C(cp_context, seq, 0x14), C(cp_context, ret, 0x18), C(cp_context, rec, 0x30), C(cp_context, sp, 0x48),
        C(addr_reg, slot_off, 0x12), C(addr_reg, flags, 0x14), C(addr_reg, num, 0x15), C(addr_reg, mask, 0x16),
    };
    // A mismatch does not stop the loop, so one run names each row that is off.
    for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.name;
}

TEST(MonitorLayout, SwappedWordsRoundTrip) {
    // The upper half is stored first, and each half keeps its low byte first: 0x12345678 splits
    // into 0x1234 and 0x5678 and is stored as 34 12 78 56.
    struct { uint32_t v; uint8_t bytes[4]; } cases[] = {
        {0x10000, {1, 0, 0, 0}}, {1, {0, 0, 1, 0}}, {0x12345678, {0x34, 0x12, 0x78, 0x56}}, {0xFFFFFFEA, {0xFF, 0xFF, 0xEA, 0xFF}}};
    for (const auto& c : cases) {
        uint8_t b[4];
        q4::put_hw(b, c.v);
        EXPECT_EQ(0, std::memcmp(b, c.bytes, 4)) << std::hex << c.v;
        EXPECT_EQ(c.v, q4::get_hw(b));
    }
    // A stored FID compared as a native word: FID 1 reads as 0x10000.
    uint32_t stored;
    // Stored values can be compared with each other for equality, but a native constant has to be
    // swapped first. Less-than does not work on the stored form: 1 reads as 0x10000, and 0x10000
    // reads as 1.
    q4::put_hw(&stored, 1);
    EXPECT_EQ(0x10000u, stored);
}
