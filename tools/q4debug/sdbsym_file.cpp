// The system debugger's symbol file ("sdb.sym") for this build's control blocks, so that "m/NAME"
// and "tm/NAME" find a field of the machine's block or of the process's own block by its name. The
// build writes it (sdbsym) and the machine maker installs it in every machine it makes.
//
// Layout: 256 word-swapped 32-bit bucket offsets, then each bucket's 32-byte records (name ended by
// a carriage return, the window, the base letter, the signed 16-bit offset), each bucket ended by a
// record that starts with a carriage return. A name's bucket: h = h * 10 + each character (signed),
// modulo 256.
#include <cstdint>
#include <cstring>
#include <vector>
#include "q4/hwswap.h"
#include "sdbsym.h"

namespace {

constexpr int kBuckets = 256, kRecord = 32, kNameMax = 27;
constexpr char kCR = 13;
constexpr size_t kWindowMax = 64;     // a field larger than this is shown 16 bytes at a time
constexpr size_t kWindowLarge = 16;
constexpr size_t kOffsetMax = 32767;

// The sum wraps as a 32-bit word does (computed unsigned, read back signed), as the debugger's own.
int bucket_of(const char* name) {
    uint32_t u = 0;
    for (const char* p = name; *p; ++p) u = u * 10 + uint32_t(int32_t(int8_t(*p)));
    const int32_t h = int32_t(u);
    return ((h % kBuckets) + kBuckets) % kBuckets;
}

void record(std::vector<uint8_t>* out, const sdb_field& f) {
    uint8_t r[kRecord] = {};
    const size_t n = std::strlen(f.name);
    std::memcpy(r, f.name, n);
    r[n] = kCR;
    r[28] = uint8_t(f.size <= kWindowMax ? f.size : kWindowLarge);
    r[29] = uint8_t(f.base);
    const int16_t off = int16_t(f.offset);
    std::memcpy(r + 30, &off, 2);
    out->insert(out->end(), r, r + kRecord);
}

}  // namespace

void sdb_sym_file(std::vector<uint8_t>* out) {
    std::vector<uint8_t>& file = *out;
    file.assign(4 * kBuckets, 0);
    for (int b = 0; b < kBuckets; ++b) {
        bool any = false;
        for (int k = 0; k < kSdbFieldCount; ++k) {
            const sdb_field& f = kSdbFields[k];
            if (std::strlen(f.name) > size_t(kNameMax) || f.offset > kOffsetMax || bucket_of(f.name) != b) continue;
            if (!any) {
                uint32_t at;
                q4::put_hw(&at, uint32_t(file.size()));
                std::memcpy(&file[4 * size_t(b)], &at, 4);
                any = true;
            }
            record(&file, f);
        }
        if (any) {
            uint8_t end[kRecord] = {uint8_t(kCR)};
            file.insert(file.end(), end, end + kRecord);
        }
    }
}
