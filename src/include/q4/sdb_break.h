// The system debugger's breakpoint table: three 20-byte entries at MCB::counters, shared by every
// process of the machine, and the origin that relative breakpoint addresses start from (MCB::abs_base_ws
// FID; MCB::zero_70c displacement). The boot frees the entries and sets the origin to the ABS base.
#pragma once
#include <cstddef>
#include <cstdint>
#include "q4/mcb.h"

#pragma pack(push, 1)
struct sdb_break {
    uint32_t fid;        // ws FID of the frame, 0 = entry free
    uint16_t disp;       // displacement in the frame
    uint16_t unused06;
    uint64_t addr;       // native address of the planted trap
    uint8_t saved[4];    // the bytes found there before the trap was planted
};
#pragma pack(pop)
static_assert(sizeof(sdb_break) == 20);
Q4_AT(sdb_break, fid, 0x00); Q4_AT(sdb_break, disp, 0x04); Q4_AT(sdb_break, addr, 0x08);
Q4_AT(sdb_break, saved, 0x10);

namespace q4 {
constexpr int kSdbBreaks = 3;
constexpr uint8_t kTrapOp = 0xCD;    // the planted trap: int 6
constexpr uint8_t kTrapArg = 0x06;
static_assert(offsetof(MCB, counters) == 0x710 && offsetof(MCB, abs_base_ws) == 0x708);
inline sdb_break* sdb_breaks(MCB* m) { return reinterpret_cast<sdb_break*>(&m->counters[0]); }
inline uint32_t* sdb_origin_fid(MCB* m) { return &m->abs_base_ws; }
inline uint16_t* sdb_origin_disp(MCB* m) { return reinterpret_cast<uint16_t*>(&m->zero_70c); }
}  // namespace q4
