// addr_reg: one of the sixteen address registers R0..R15 of a process, 24 bytes each, kept in the
// monitor control block from mpcb::reg. R0 is attached to the PCB, R1 is the program counter.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct addr_reg {
    uint64_t addr;       // native address of the current byte (buffer | displacement)
    uint64_t header;     // buffer_header of the attached buffer
    uint16_t unused10;
    uint16_t slot_off;   // offset of the save slot in the PCB: 0x100 + 8 * n
    uint8_t flags;       // 0x10 attached, 0x80 modified
    uint8_t num;         // register number
    uint16_t mask;       // 0x8000 >> n
};
#pragma pack(pop)

static_assert(sizeof(addr_reg) == 24);
Q4_AT(addr_reg, addr, 0x00); Q4_AT(addr_reg, unused10, 0x10);
Q4_AT(addr_reg, header, 0x08); Q4_AT(addr_reg, slot_off, 0x12); Q4_AT(addr_reg, flags, 0x14);
Q4_AT(addr_reg, num, 0x15);    Q4_AT(addr_reg, mask, 0x16);

namespace q4 {
constexpr uint8_t kRegAttached = 0x10;
constexpr uint8_t kRegModified = 0x80;
}
