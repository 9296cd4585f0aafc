// file_ref: the 12-byte reference to an open database file that OPEN writes and every later file
// operation passes back by address. The words are native (not halves-swapped): the run time reads
// the modulo and the flags directly.
#pragma once
#include <cstdint>
#include "q4/layout.h"

#pragma pack(push, 1)
struct file_ref {
    uint32_t ff;    // +0 flag word (fr_ff below); other bits belong to the monitor
    uint32_t mod;   // +4 low 24 bits the modulo (primary groups), high byte fr_mod flags
    int32_t base;   // +8 FID of group 0's primary frame; negative: no directly readable groups
};
#pragma pack(pop)

static_assert(sizeof(file_ref) == 12);
Q4_AT(file_ref, ff, 0); Q4_AT(file_ref, mod, 4); Q4_AT(file_ref, base, 8);

namespace fr_ff {
constexpr uint32_t MONITOR_ONLY = 0x100;   // reads through the monitor, never the direct path
constexpr uint32_t MONITOR_ONLY2 = 0x400;  // the same, for the monitor's second reason
constexpr uint32_t NCOM_HOLDER = 0x800;    // held by a descriptor reached through named COMMON
constexpr uint32_t HOST_CLOSE = 0x1000;    // close kind of a host file
constexpr uint32_t HOST_FILE = 0x2000;     // a host file opened by the u-commands
}

namespace fr_mod {
constexpr uint32_t MODULO = 0x00FFFFFF;
constexpr uint32_t CASE_SENSITIVE = 0x01000000;  // ids are neither folded when hashed nor compared
constexpr uint32_t UPDATES = 0x20000000;         // updates permitted
}
