// rpcmd: a request for a file outside the database handed to its driver. r8's register is on the
// request frame (the request block at kRequestAt), r9's on the data, r11 points at the word-swapped
// 32-bit driver handle. The driver table is the one whose address slot 88 of the host-function table
// answers; its first word is the slot count, then the drivers of slots 1 onwards.
//
// One issue hands one frame of data to the driver. A reply shorter than the request's count
// completes the instruction; otherwise r9 moves on to the next frame of the data and the instruction
// returns to be issued again. Every outcome the virtual code must act on is in the request block.
#include <cstdint>
#include <cstring>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/pxcall.h"
#include "monitor/regs.h"
#include "monitor/upcalls.h"
#include "monitor/vcode.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"

using namespace mon;

namespace {

constexpr size_t kRequestAt = 0x258;      // the request block in the request frame
constexpr size_t kCountAt = 0x260;        // its 32-bit count (native)
constexpr size_t kFlagsAt = 0x25D;        // bit 0x01: the driver writes into the data
constexpr uint8_t kWrites = 0x01;
constexpr size_t kWritesFlagAt = 0x12;    // mpcb byte: bit 0x40 mirrors kWrites for the driver's call
constexpr uint8_t kWritesFlag = 0x40;
constexpr uint32_t kBadDriver = 0x87000008;
constexpr unsigned kDriverTableSlot = 88;  // of the host-function table 0

typedef uint32_t (*rp_driver)(uint32_t handle, void* request, unsigned char* buf, int32_t len);

addr_reg* areg(uint64_t block) { return reinterpret_cast<addr_reg*>(block); }
void complete(vregs* r) { r->ret += vcode::kJmpShortLen; }

// The driver of slot n, or null when there is no table, no such slot or no driver in it.
rp_driver driver_of(unsigned n) {
    if (!mon_up.px_call || n == 0) return nullptr;
    int err = 1;
    const int64_t t = mon_up.px_call(gmpcb.pfunctbl, kDriverTableSlot, nullptr, &err);
    if (err || !t) return nullptr;
    const int64_t* table = reinterpret_cast<const int64_t*>(t);
    if (int64_t(n) > table[0]) return nullptr;
    return reinterpret_cast<rp_driver>(table[n]);
}

// Calls the driver; true when the instruction completes (a failure, or the last piece of data).
bool call_driver(vregs* r, uint8_t* rq, addr_reg* data) {
    const uint32_t handle = q4::get_hw(reinterpret_cast<const void*>(r->r11));
    rp_driver drv = driver_of(handle >> 16 & 0xFF);
    if (!drv) {
        std::memcpy(rq + kRequestAt, &kBadDriver, 4);
        return true;
    }
    const bool writes = rq[kFlagsAt] & kWrites;
    uint8_t& flag = reinterpret_cast<uint8_t*>(&gmpcb)[kWritesFlagAt];
    flag = uint8_t((flag & ~kWritesFlag) | (writes ? kWritesFlag : 0));
    // The data from r9's byte to its frame's end, never beyond it.
    const int64_t d = int64_t(data->addr - hdr(data->header)->buffer);
    const int64_t from = d < 0 ? 0 : d;
    unsigned char* buf = reinterpret_cast<unsigned char*>(hdr(data->header)->buffer + uint64_t(from));
    const int32_t res = int32_t(drv(handle, rq + kRequestAt, buf, int32_t(q4::kFrameData - from)));
    if (res < 0) return true;
    if (writes && res) data->flags |= q4::kRegModified;
    uint32_t count;
    std::memcpy(&count, rq + kCountAt, 4);
    return uint32_t(res) >= count;
}

}  // namespace

extern "C" void r_rpcmd(vregs* r) {
    addr_reg* req = areg(r->r8);
    addr_reg* data = areg(r->r9);
    req->flags |= q4::kRegModified;
    uint8_t* rq = reinterpret_cast<uint8_t*>(hdr(req->header)->buffer);
    if (rq[0] == 0 && call_driver(r, rq, data)) return complete(r);
    const uint32_t fwd = frame_of(hdr(data->header))->t.fwd;
    if (!fwd) {
        const bool trap = rq[0] == 0 && (rq[kFlagsAt] & kWrites);
        if (trap) rq[0] = 1;
        err5(data, trap ? 0 : 1);
    }
    rq[0] = 0;
    place_by_slot(data, fwd, 0);
}
