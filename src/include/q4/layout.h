// Helpers for the machine's fixed-layout records: byte-packed structs whose every named offset is
// pinned by static_assert beside the struct. Q4_GAP(a, b) fills the bytes from offset a up to b.
#pragma once
#include <cstddef>
#include <cstdint>

#define Q4_CAT2(a, b) a##b
#define Q4_CAT(a, b) Q4_CAT2(a, b)
#define Q4_GAP(a, b) uint8_t Q4_CAT(gap_, __LINE__)[(b) - (a)]
#define Q4_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")
