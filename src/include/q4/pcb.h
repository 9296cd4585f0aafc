// PCB: the primary control block of a process, a 4 KB frame of the virtual memory (PCB of line n is
// FID MCB::pcb0_fid + n). "ws" fields are word-swapped; cp_args and the host-call result are native.
#pragma once
#include <cstdint>
#include "q4/layout.h"
#include "q4/frame.h"

#pragma pack(push, 1)

// Save slot of one address register, PCB::slot[n].
struct reg_slot {
    uint8_t flags;      // +0 0x80 end-of-chain trap ran, 0x40 positioned before the frame's first byte
    uint8_t unused1;
    int16_t disp;       // +2 signed displacement
    uint32_t fid;       // +4 ws
};

// A 4-byte virtual address: displacement word, signed mode number word (FID = code base + mode).
struct vaddr {
    uint16_t disp;
    int16_t mode;
};

struct PCB {
    uint8_t abort_code;      // 0x000
    uint8_t abort_sub;       // 0x001 register number, PIB::reply for code 4; 0x80 overflow flag
    Q4_GAP(0x02, 0x06);
    uint8_t dbg_flags;       // 0x006 0x80 stopped at a breakpoint, 0x40 trace, 0x20 mirror of mpcb::dsp[3]
    uint8_t unused07;
    uint16_t status;         // 0x008 status word of the gate and host-call services
    uint16_t acc_hi;         // 0x00A accumulator bits 47..32
    uint32_t acc_lo;         // 0x00C ws accumulator bits 31..0; 32-bit operand of many services
    Q4_GAP(0x10, 0x28);
    uint8_t g_op;            // 0x028 gate call: operation
    uint8_t g_func;          // 0x029 gate call: function number
    uint8_t g_zero;          // 0x02A
    uint8_t g_count;         // 0x02B gate call: argument count
    Q4_GAP(0x2C, 0x44);
    uint32_t lk_fwd;         // 0x044 ws link work area
    uint32_t lk_back;        // 0x048 ws
    int8_t lk_following;     // 0x04C
    int8_t lk_preceding;     // 0x04D
    Q4_GAP(0x4E, 0x80);
    uint8_t wlocks;          // 0x080 word locks since the last terminal read
    Q4_GAP(0x81, 0x8E);
    int16_t w8e;             // 0x08E end-request decision word
    Q4_GAP(0x90, 0xD6);
    uint16_t unit_hi;        // 0x0D6
    uint32_t unit_lo;        // 0x0D8 ws
    Q4_GAP(0xDC, 0x100);
    reg_slot slot[16];       // 0x100 register save slots R0..R15 (slot[0].fid the PCB's own FID)
    Q4_GAP(0x180, 0x182);
    uint16_t rsp;            // 0x182 return-stack pointer: 0x400 empty, 0x47C full
    Q4_GAP(0x184, 0x1FA);
    uint32_t cpu_ms;         // 0x1FA ws
    Q4_GAP(0x1FE, 0x206);
    uint8_t level;           // 0x206 program level
    uint8_t unused207;
    uint32_t trap_fid;       // 0x208 ws FID of the register that raised a caught end-of-chain abort
    Q4_GAP(0x20C, 0x224);
    uint32_t table_fid;      // 0x224 ws
    uint32_t code_base;      // 0x228 ws FID of mode number 0
    uint32_t dbg_pcb;        // 0x22C ws FID of the debugger PCB, 0 none
    vaddr trap1;             // 0x230 end-of-chain trap routine
    Q4_GAP(0x234, 0x238);
    vaddr trap2;             // 0x238 second end-of-chain trap routine
    Q4_GAP(0x23C, 0x31C);
    vaddr dbg_entry;         // 0x31C entry address of the debugger PCB
    Q4_GAP(0x320, 0x400);
    vaddr rstack[31];        // 0x400 return stack
    Q4_GAP(0x47C, 0x620);
    uint8_t oid1[0x12];      // 0x620 overflow-id working copy, record 1 (0x620..0x631)
    uint8_t oid2[0x12];      // 0x632 record 2 (0x632..0x643)
    Q4_GAP(0x644, 0x72C);
    uint32_t ctx_fid;        // 0x72C ws FID of the gate context frame
    uint8_t oid_ext[0x10];   // 0x730 overflow-id words (0x730, 0x734 record 1; 0x738, 0x73C record 2)
    Q4_GAP(0x740, 0x780);
    uint64_t cp_args;        // 0x780 native address of the gate argument block
    Q4_GAP(0x788, 0x7A8);
    uint64_t hf_result;      // 0x7A8 64-bit result of a host-function call
    Q4_GAP(0x7B0, 0xFA0);
    frame_trailer t;         // 0xFA0
};

#pragma pack(pop)

static_assert(sizeof(reg_slot) == 8);
static_assert(sizeof(vaddr) == 4);
static_assert(sizeof(PCB) == 4096);
Q4_AT(PCB, abort_sub, 0x01); Q4_AT(PCB, dbg_flags, 0x06); Q4_AT(PCB, status, 0x08); Q4_AT(PCB, acc_hi, 0x0A);
Q4_AT(PCB, acc_lo, 0x0C);    Q4_AT(PCB, g_op, 0x28);      Q4_AT(PCB, g_func, 0x29); Q4_AT(PCB, g_zero, 0x2A);
Q4_AT(PCB, g_count, 0x2B);   Q4_AT(PCB, lk_fwd, 0x44);    Q4_AT(PCB, lk_back, 0x48);
Q4_AT(PCB, lk_following, 0x4C); Q4_AT(PCB, lk_preceding, 0x4D); Q4_AT(PCB, wlocks, 0x80);
Q4_AT(PCB, w8e, 0x8E);       Q4_AT(PCB, unit_hi, 0xD6);   Q4_AT(PCB, unit_lo, 0xD8); Q4_AT(PCB, slot, 0x100);
Q4_AT(PCB, slot[0].fid, 0x104); Q4_AT(PCB, slot[1].disp, 0x10A); Q4_AT(PCB, slot[1].fid, 0x10C);
Q4_AT(PCB, slot[15], 0x178); Q4_AT(PCB, rsp, 0x182);      Q4_AT(PCB, cpu_ms, 0x1FA); Q4_AT(PCB, level, 0x206);
Q4_AT(PCB, trap_fid, 0x208); Q4_AT(PCB, table_fid, 0x224); Q4_AT(PCB, code_base, 0x228);
Q4_AT(PCB, dbg_pcb, 0x22C);  Q4_AT(PCB, trap1, 0x230);    Q4_AT(PCB, trap2, 0x238); Q4_AT(PCB, dbg_entry, 0x31C);
Q4_AT(PCB, rstack, 0x400);   Q4_AT(PCB, oid1, 0x620);     Q4_AT(PCB, oid2, 0x632);  Q4_AT(PCB, ctx_fid, 0x72C);
Q4_AT(PCB, oid_ext, 0x730);  Q4_AT(PCB, cp_args, 0x780);  Q4_AT(PCB, hf_result, 0x7A8); Q4_AT(PCB, t, 0xFA0);

namespace q4 {
constexpr uint16_t kRstackEmpty = 0x400;
constexpr uint16_t kRstackFull = 0x47C;
constexpr uint8_t kSlotTrapRan = 0x80;
constexpr uint8_t kSlotBefore = 0x40;
}
