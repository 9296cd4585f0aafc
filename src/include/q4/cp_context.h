// cp_context: the per-level gate context, at displacement 0x2C0 of the gate context frame (PCB::ctx_fid).
// Native values unless marked "ws".
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct cp_context {
    uint64_t susp_sp;      // native stack pointer of the suspended virtual code
    uint64_t connect_ret;  // return address of the connect call inside the gate
    uint32_t arg0;         // ws first connect argument
    uint32_t seq;          // connect sequence number (stored form), 0 after a disconnect
    uint64_t ret;          // return address of the current gate call
    uint8_t unused20[16];
    uint64_t rec[3];       // the record given at connect
    uint64_t sp;           // native stack pointer of the current gate call
};
#pragma pack(pop)

static_assert(sizeof(cp_context) == 0x50);
Q4_AT(cp_context, susp_sp, 0x00);
Q4_AT(cp_context, connect_ret, 0x08); Q4_AT(cp_context, arg0, 0x10); Q4_AT(cp_context, seq, 0x14);
Q4_AT(cp_context, ret, 0x18); Q4_AT(cp_context, rec, 0x30); Q4_AT(cp_context, sp, 0x48);

namespace q4 {
constexpr int kCtxDisp = 0x2C0;     // displacement of cp_context in the context frame
constexpr int kCtxResultDisp = 0x18; // the routine's result (ws) in the context frame
}
