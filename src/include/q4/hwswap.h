// 32-bit words stored with their two 16-bit halves exchanged (MCB, PIB, PCB, frames, the monitor's
// blocks). Every read and write of such a word goes through this one pair.
#pragma once
#include <cstdint>
#include <cstring>

namespace q4 {

// 0x00010000 is stored as the bytes 01 00 00 00: low half of the stored word = high half of the value.
constexpr uint32_t hw_swap(uint32_t v) { return (v << 16) | (v >> 16); }

inline uint32_t get_hw(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return hw_swap(v);
}

inline void put_hw(void* p, uint32_t v) {
    v = hw_swap(v);
    std::memcpy(p, &v, 4);
}

}  // namespace q4
