// The monitor's own host-function table (table 1 of the directory): routines entered with the
// host-call block, reading their arguments from its descriptors. Empty slots are reported to the
// caller as a function that does not exist.
//
// A text argument is read, and an output text written, only through a descriptor that holds a copy
// in the work area (a string by value or by reference): a native value or pointer the virtual code
// passes is never taken as an address here.
#include <climits>
#include <cstdint>
#include <cstring>
#include "monitor/blocks.h"
#include "monitor/gate/gate.h"
#include "monitor/pxcall.h"
#include "monitor/sysctl.h"
#include "monitor/tape/tape.h"
#include "monitor/upcalls.h"
#include "monitor/vregs.h"
#include "monitor/writeback/writeback.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"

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

// setrdoctr: the low 16 bits of argument 1 into the MCB word kReadCounterAt.
int64_t setrdoctr(uint8_t* call) {
    const int64_t v = mon_arg(call, 1);
    const uint16_t w = uint16_t(v);
    std::memcpy(reinterpret_cast<uint8_t*>(mon::mcb()) + kReadCounterAt, &w, 2);
    return v;
}

int32_t arg32(const uint8_t* call, int n) { return int32_t(uint32_t(mon_arg(call, n))); }

// chgdevice: a text of up to five fields and a unit number; 0 or the change's negative answer.
int64_t chgdevice_sv(uint8_t* call) {
    uint32_t len = 0;
    const char* text = mon_text(call, 1, &len);
    return tape::chgdevice(call[0], text ? text : "", arg32(call, 2));
}

// cp_resume: the resume service, from a host call: back to the native caller, to come back after
// this call. It returns only when there is nothing to resume to.
int64_t cp_resume(uint8_t*) {
    if (vregs* r = call_regs()) r_cp_resume(r);
    return -1;
}

// listdev: every unit into the output text, as far as the text's length holds it, ended by a
// segment mark when there is room; the number of units.
int64_t listdev_sv(uint8_t* call) {
    uint32_t len = 0;
    char* out = mon_text(call, 1, &len);
    if (!out) return tape::listdev(nullptr, 0);
    // The copy has len bytes and its NUL: the listing may use both, and a shorter one is ended.
    const int n = tape::listdev(out, size_t(len) + 1);
    const size_t used = strnlen(out, len);
    if (used < len) out[used] = char(kSegmentMark);
    return n;
}

int64_t setdevice_sv(uint8_t* call) { return tape::setdevice(call[0] ? arg32(call, 1) : -1); }

// pld_cleanasm: the host's unload of the current level and of one module (its slot 75).
int64_t pld_cleanasm(uint8_t* call) {
    if (!mon_up.px_call || !gmpcb.pfunctbl[kTableSv2]) return -1;
    const int64_t node = mon_arg(call, 1);
    int err = 0;
    mon_up.px_call(gmpcb.pfunctbl, unsigned(kTableSv2) << 12 | 1u << 8 | kSlotPldCleanup, &node, &err);
    return err ? -1 : 0;
}

int64_t pkill_sv(uint8_t* call) { return call[0] == 2 ? pkill(arg32(call, 1), arg32(call, 2)) : -1; }
int64_t db_pause(uint8_t* call) { return DBPause(arg32(call, 1)); }
int64_t db_resume(uint8_t* call) { return DBResume(arg32(call, 1)); }

}  // namespace

const mon_fn px_bi[kMonSlots] = {
    nullptr, setflush, setbatch, setcmem, setbatchdly, setbrkesc, pttyname, chgdevice_sv, cp_resume, listdev_sv,   // 0
    setdevice_sv, pld_cleanasm, pkill_sv, blk_setup, teltc, setwq, setrdoctr, db_pause, db_resume, nullptr,       // 10
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,          // 20
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,          // 30
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,          // 40
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,          // 50
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, setflush,                                     // 60
};

}  // namespace px
