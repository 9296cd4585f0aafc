// A program of virtual code laid out in one frame for the monitor's process tests, and the placing
// of an address register's save slot in a PCB image.
#pragma once
#include <cstdint>
#include "monitor/vasm.h"
#include "q4/hwswap.h"
#include "q4/pcb.h"

namespace q4test {

struct vprog {
    uint8_t f[4096] = {};
    vasm::code c;
    vprog() { c.buf = f; }
};

// Register n's save slot names (fid, disp), with no flags.
inline void place(PCB* pc, int n, uint32_t fid, int16_t disp) {
    q4::put_hw(&pc->slot[n].fid, fid);
    pc->slot[n].disp = disp;
    pc->slot[n].flags = 0;
}

}  // namespace q4test
