// The monitor's test bench in ordinary memory: an MCB, the own PIB and a row of frames with FIDs 10
// onwards, each in a buffer of its own that is linked into the frame hash and lies inside the pool's
// header range, so that instructions find, link and attach frames as they do in a machine. Frame 0 is
// the PCB, attached to R0. Instruction routines run on it directly, without dispatch or virtual code.
#pragma once
#include <cstdint>
#include <utility>
#include "monitor/blocks.h"
#include "monitor/mon.h"
#include "q4/buffer.h"
#include "q4/frame_hash.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

namespace q4test {

class frame_bed {
public:
    static constexpr uint32_t kFirstFid = 10;

    explicit frame_bed(int frames);
    ~frame_bed();
    frame_bed(const frame_bed&) = delete;
    frame_bed& operator=(const frame_bed&) = delete;

    MCB* m;
    PIB* pib;
    uint8_t* frames;          // the buffers, 4 KB each
    buffer_header* h;         // their headers, one per frame
    frame_hash_entry table[64] = {};

    int size() const { return n_; }
    static uint32_t fid(int i) { return kFirstFid + uint32_t(i); }
    uint8_t* data(int i) { return frames + 4096 * i; }
    PCB* pcb() { return reinterpret_cast<PCB*>(frames); }
    // Frame a's forward link names frame b (and b's backward link a).
    void link(int a, int b);
    // Register n attached to frame i on displacement d (-1: before the first byte), its save slot
    // naming the same position.
    addr_reg* at(int n, int i, int d);
    static addr_reg* reg(int n) { return &gmpcb.reg[n]; }
    // Frame index and displacement of register n; {-9, 0} when it is on no frame of the bench.
    std::pair<int, int> where(int n) const;
    // The count word at PCB +0x0E (the low word of the accumulator).
    uint16_t count();
    void set_count(uint16_t v);

private:
    int n_;
};

}  // namespace q4test
