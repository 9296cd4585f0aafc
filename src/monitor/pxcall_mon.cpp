// The monitor's own host-function table (table 1 of the directory): routines entered with the
// host-call block, reading their arguments from its descriptors. Slots whose routines are not part
// of the monitor yet stay empty, which the caller reports as a function that does not exist.
#include <climits>
#include <cstdint>
#include <cstring>
#include "monitor/monitor.h"
#include "monitor/pxcall.h"

namespace px {
namespace {

constexpr size_t kReadCounterAt = 0x674;   // MCB word of setrdoctr

// setcmem: the current work-area size; a nonzero argument becomes the size of the next one.
int64_t setcmem(uint8_t* call) {
    px_block& b = block();
    const int64_t was = mon::ws(b.work_size) ? mon::ws(b.work_size) : mon::ws(b.work_alloc);
    const int64_t n = mon_arg(call, 1);
    if (n > 0 && n <= INT32_MAX) mon::set_ws(b.work_alloc, uint32_t(n));
    return was;
}

// blk_setup: the frames read per block read; a positive argument sets it.
int64_t blk_setup(uint8_t* call) {
    if (call[0] < 1) return -1;
    MCB* m = mon::mcb();
    const int64_t was = m->blkio;
    const int64_t n = mon_arg(call, 1);
    if (n > 0) m->blkio = uint16_t(n);
    return was;
}

// setrdoctr: the low 16 bits of argument 1 into MCB word +0x674.
int64_t setrdoctr(uint8_t* call) {
    const int64_t v = mon_arg(call, 1);
    const uint16_t w = uint16_t(v);
    std::memcpy(reinterpret_cast<uint8_t*>(mon::mcb()) + kReadCounterAt, &w, 2);
    return v;
}

}  // namespace

const mon_fn px_bi[kMonSlots] = {
    nullptr, setflush, setbatch, setcmem, setbatchdly, setbrkesc, pttyname, nullptr, nullptr, nullptr,   // 0
    nullptr, nullptr, nullptr, blk_setup, teltc, setwq, setrdoctr, nullptr, nullptr, nullptr,          // 10
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,          // 20
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,          // 30
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,          // 40
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,          // 50
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, setflush,                                     // 60
};

}  // namespace px
