// The virtual code's import table `ld_import_lx64`: by slot, the addresses of the system library
// functions, run-time globals and host-function tables that virtual code calls or reads (its
// address stands in gmpcb.import_tbl). The monitor fills the slots it can name itself; the
// libraries above it store theirs with ld_import_set at start-up (the host's one-signal functions
// and host-function tables, the run time's level and character tables). Unlisted slots hold 0.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include "monitor/gate/gate.h"
#include "monitor/pxcall.h"
#include "monitor/vcode.h"

extern "C" {
uint64_t ld_import_lx64[vcode::kImportSlots];
}

namespace {

constexpr uint64_t kSlot0 = 0x000E000000000000ull;   // the table's first word, as the code expects it
constexpr int kLibc = 1, kMath = 48;

template <typename F>
uint64_t addr(F* f) { return reinterpret_cast<uint64_t>(f); }
using d_d = double(double);
using d_dd = double(double, double);
using i_i = int(int);

// Slots 1 to 38; the host's own sighold, sigrelse and sigset (23 to 25) are stored by the host.
void fill_libc(uint64_t* t) {
    const uint64_t libc[] = {
        addr(brk), addr(close), addr(fflush), addr(fgets), addr(fopen), addr(fprintf), addr(free),
        addr(ioctl), addr<i_i>(isalpha), addr<i_i>(isdigit), addr<i_i>(islower), addr<i_i>(isprint),
        addr<i_i>(isxdigit), addr(malloc), addr(memccpy), addr(memmove), addr(calloc), addr(open),
        addr(printf), addr(read), addr(realloc), addr(sbrk), 0, 0, 0, addr(sleep), addr(sprintf),
        addr(sscanf), addr(strcmp), addr(strcpy), addr(strlen), addr(strncpy), addr(time),
        addr<i_i>(tolower), addr<i_i>(toupper), addr(vprintf), addr(write), addr(lseek64),
    };
    static_assert(sizeof libc / sizeof libc[0] == 38);
    for (size_t i = 0; i < 38; ++i)
        if (libc[i]) t[kLibc + i] = libc[i];
}

// Slots 48 to 62.
void fill_math(uint64_t* t) {
    const uint64_t math[] = {
        addr<d_d>(ceil), addr<d_d>(cos), addr<d_d>(exp), addr<d_d>(fabs), addr<d_d>(floor),
        addr<d_dd>(fmod), addr<d_d>(log), addr(memcpy), addr(memset), addr<double(double, double*)>(modf),
        addr<d_dd>(pow), addr<d_d>(sin), addr<d_d>(sqrt), addr<d_d>(tan), addr<d_d>(trunc),
    };
    static_assert(sizeof math / sizeof math[0] == 15);
    for (size_t i = 0; i < 15; ++i) t[kMath + i] = math[i];
}

}  // namespace

extern "C" void ld_import_set(int slot, const void* address) {
    if (slot > 0 && slot < vcode::kImportSlots && slot != vcode::kImportVRoutine)
        ld_import_lx64[slot] = reinterpret_cast<uint64_t>(address);
}

extern "C" void ld_import_init(void) {
    uint64_t* t = ld_import_lx64;
    t[0] = kSlot0;
    fill_libc(t);
    fill_math(t);
    t[LDI_INCRUN] = reinterpret_cast<uint64_t>(&__incrun);
    t[LDI_LEVEL] = reinterpret_cast<uint64_t>(&__level);
    t[LDI_PX_BI] = reinterpret_cast<uint64_t>(px::px_bi);
}
