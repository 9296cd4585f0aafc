// Holders of open files. A BASIC variable holds an open file as a FILE descriptor whose words after
// the type word are the file reference (flag word, modulo, base); the monitor counts the holders of
// each reference, so every copy of a FILE value reports one holder more and every FILE value that is
// overwritten or released one fewer. Opening, reading and writing files are not here yet.
#include <cstring>
#include "monitor/gate.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

// Gate entries of the holder count; the operand is the address of a file reference.
constexpr uint32_t GATE_FILE_HOLDER_MORE = 0x03010F02;
constexpr uint32_t GATE_FILE_HOLDER_FEWER = 0x01011002;

// The file reference as the monitor reads it: flag word, modulo, base.
struct file_ref_t {
    int32_t ff;
    int32_t mod;
    int32_t base;
};
static_assert(sizeof(file_ref_t) == 12);

// Flag of the reference: it is held by a named COMMON variable.
constexpr int32_t FF_NCOM_HOLDER = 0x800;

file_ref_t* ref_of(descr_t* d) { return reinterpret_cast<file_ref_t*>(&d->rf); }

void* gate_context() { return __CPid[__level & 15]; }

}  // namespace

extern "C" {

int _P_openinc_d(descr_t* d) {
    if (!(d->f & df::FILE)) return 0;
    // The monitor gets the reference as it was before the descriptor's own flag is set.
    file_ref_t copy;
    std::memcpy(&copy, ref_of(d), sizeof copy);
    if (d->f & df::NCOM) ref_of(d)->ff |= FF_NCOM_HOLDER;
    tesk(gate_context(), GATE_FILE_HOLDER_MORE, &copy);
    return 0;
}

int _P_close_d(descr_t* d) {
    if (!(d->f & df::FILE)) return 0;
    if (d->f & df::NCOM) ref_of(d)->ff |= FF_NCOM_HOLDER;
    tesk(gate_context(), GATE_FILE_HOLDER_FEWER, ref_of(d));
    d->f = 0;
    return 0;
}

}  // extern "C"
