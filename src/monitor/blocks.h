// The process's control blocks as the monitor reaches them (MCB, own PIB, PCB, address registers,
// buffer headers) and the stored words whose 16-bit halves are swapped.
#pragma once
#include <cstdint>
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "q4/pcb.h"
#include "q4/mpcb.h"
#include "q4/frame.h"
#include "q4/buffer.h"

namespace mon {

constexpr int kDeviceRecords = 48;      // records of the device table at MCB::device_table

inline MCB* mcb() { return reinterpret_cast<MCB*>(gmpcb.mcb); }
inline PIB* own_pib() { return reinterpret_cast<PIB*>(gmpcb.pib); }
inline PCB* pcb() { return reinterpret_cast<PCB*>(gmpcb.reg[0].addr & ~uint64_t(0xFFF)); }
inline addr_reg* reg(int n) { return &gmpcb.reg[n]; }
inline reg_slot* slot_of(addr_reg* r) {
    return reinterpret_cast<reg_slot*>(reinterpret_cast<uint8_t*>(pcb()) + r->slot_off);
}
inline buffer_header* hdr(uint64_t a) { return reinterpret_cast<buffer_header*>(a); }
inline uint8_t* buf_of(buffer_header* h) { return reinterpret_cast<uint8_t*>(h->buffer); }
inline frame* frame_of(buffer_header* h) { return reinterpret_cast<frame*>(h->buffer); }

inline uint32_t ws(const uint32_t& v) { return q4::get_hw(&v); }
inline void set_ws(uint32_t& v, uint32_t x) { q4::put_hw(&v, x); }
// A stored counter: add 1 to the low half and the carry to the high half.
inline void ws_inc(uint32_t& v) { set_ws(v, ws(v) + 1); }
inline bool fid_legal(int32_t fid) { return fid > 0 && fid <= int32_t(ws(mcb()->max_fid)); }

}  // namespace mon
