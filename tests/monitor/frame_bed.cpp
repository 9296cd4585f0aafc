// The monitor's in-memory test bench (frame_bed.h).
#include "monitor/blocks.h"
#include "monitor/frame_bed.h"
#include "monitor/mon.h"
#include "monitor/pool.h"
#include "q4/buffer.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include <cstdlib>
#include <cstring>

namespace q4test {

frame_bed::frame_bed(int frames_wanted) : n_(frames_wanted) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the MCB's size is rounded
    // up to whole 4 KB pages: 5000 bytes would become 8192.
    m = static_cast<MCB*>(std::aligned_alloc(4096, (sizeof(MCB) + 4095) / 4096 * 4096));
    std::memset(m, 0, sizeof(MCB));
    pib = static_cast<PIB*>(std::calloc(1, sizeof(PIB)));
    frames = static_cast<uint8_t*>(std::aligned_alloc(4096, size_t(n_) * 4096));
    std::memset(frames, 0, size_t(n_) * 4096);
    h = new buffer_header[size_t(n_)]();
    m->hash_table = reinterpret_cast<uint64_t>(table);
    // The mask is the size of table less one, so a masked hash stays within entries 0 to 63.
    q4::put_hw(&m->hash_mask, 63);
    q4::put_hw(&m->max_fid, 1000);
    m->headers = reinterpret_cast<uint64_t>(&h[0]);
    // The range's end is the last header itself, not one past it, so the bench needs at least one
    // frame.
    m->last_header = reinterpret_cast<uint64_t>(&h[n_ - 1]);
    mon_init(m, pib, 0);
    for (int i = 0; i < n_; ++i) {
        h[i].buffer = reinterpret_cast<uint64_t>(data(i));
        // hash_link is given only the header; the frame's FID goes through fid_work, which is
        // therefore set anew before each link.
        q4::put_hw(&gmpcb.fid_work, fid(i));
        mon::hash_link(&h[i]);
    }
    at(0, 0, 0);
}

frame_bed::~frame_bed() {
    // No address register may point into the frames once they are freed: later tests read through them.
    std::memset(gmpcb.reg, 0, sizeof gmpcb.reg);
    delete[] h;
    std::free(frames);
    std::free(pib);
    std::free(m);
}

void frame_bed::link(int a, int b) {
    q4::put_hw(&reinterpret_cast<frame*>(data(a))->t.fwd, fid(b));
    q4::put_hw(&reinterpret_cast<frame*>(data(b))->t.back, fid(a));
}

addr_reg* frame_bed::at(int n, int i, int d) {
    addr_reg* r = &gmpcb.reg[n];
    // The signed widening lets a negative displacement wrap to an address below the buffer: d = -1
    // gives buffer - 1.
    r->addr = h[i].buffer + uint64_t(int64_t(d));
    r->header = reinterpret_cast<uint64_t>(&h[i]);
    r->flags = q4::kRegAttached;
    // Register 0 gets no save slot; for the others the slot repeats the position as FID and 16-bit
    // displacement.
    if (n) {
        q4::put_hw(&pcb()->slot[n].fid, fid(i));
        pcb()->slot[n].disp = int16_t(d);
    }
    return r;
}

std::pair<int, int> frame_bed::where(int n) const {
    const addr_reg* r = &gmpcb.reg[n];
    // The match is by header, not by address range, so a register set by at(3, 2, -1) is still
    // found as {2, -1}.
    for (int i = 0; i < n_; ++i)
        if (r->header == reinterpret_cast<uint64_t>(&h[i])) return {i, int(int64_t(r->addr - h[i].buffer))};
    return {-9, 0};
}

uint16_t frame_bed::count() {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<uint8_t*>(pcb()) + 0x0E, 2);
    return v;
}

void frame_bed::set_count(uint16_t v) { std::memcpy(reinterpret_cast<uint8_t*>(pcb()) + 0x0E, &v, 2); }

}  // namespace q4test
