// Signed 48-bit numbers in the machine's accumulator layout (a word with bits 47..32, then a
// word-swapped dword with bits 31..0), as the accumulator at PCB::acc_hi, the second operand
// (instr_reg.cpp's kOperand2At) and the numbers of the BASIC value stack hold them. Read and
// written by value, at any byte address.
#pragma once
#include <cstdint>
#include <cstring>
#include "q4/hwswap.h"

namespace mon {

constexpr int64_t kMax48 = (int64_t(1) << 47) - 1;
constexpr int64_t kMin48 = -(int64_t(1) << 47);

inline int64_t sext48(uint64_t v) { return int64_t(v << 16) >> 16; }

inline int64_t get48(const void* at) {
    int16_t hi;
    std::memcpy(&hi, at, 2);
    const uint32_t lo = q4::get_hw(static_cast<const uint8_t*>(at) + 2);
    return int64_t(uint64_t(int64_t(hi)) << 32 | lo);
}

// Stores the low 48 bits of v.
inline void put48(void* at, int64_t v) {
    const uint16_t hi = uint16_t(uint64_t(v) >> 32);
    std::memcpy(at, &hi, 2);
    q4::put_hw(static_cast<uint8_t*>(at) + 2, uint32_t(uint64_t(v)));
}

}  // namespace mon
