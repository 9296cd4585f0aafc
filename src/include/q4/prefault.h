// Maps the pages of a fresh private block (a large calloc, a chunk of records, a window of a file
// mapped shared) in one system call before they are written. A first-touch fault costs a host far
// more than its share of one populate call (tens of microseconds each on a virtual host), and a
// table or chunk of records is written page after page right after it is made. Without
// MADV_POPULATE_WRITE (an older kernel, or a mapping it refuses) the pages fault in as before.
#pragma once
#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>

namespace q4 {

// Blocks below this are not worth the call: their pages are few, and most are mapped already.
constexpr size_t kPrefaultFrom = 64 * 1024;

// The whole pages inside [p, p + n), mapped writable; nothing for a block below kPrefaultFrom.
inline void prefault(void* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
    if (!p || n < kPrefaultFrom) return;
    const long ps = sysconf(_SC_PAGESIZE);
    const uintptr_t page = ps > 0 ? uintptr_t(ps) : 4096u;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace q4
