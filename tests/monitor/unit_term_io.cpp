// PIB queries of the virtual code over a PIB table in ordinary memory: own and indexed entries, and
// the index just beyond the table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include "monitor/mon.h"
#include "monitor/vregs.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

extern "C" {
void r_get_line(vregs*); void r_get_pcb(vregs*); void r_get_pid(vregs*);
}

namespace {

TEST(PibQueries, SelectOwnOrIndexedEntries) {
    MCB* m = static_cast<MCB*>(std::aligned_alloc(4096, sizeof(MCB)));
    std::memset(m, 0, sizeof(MCB));
    PIB* table = static_cast<PIB*>(std::calloc(3, sizeof(PIB)));
    m->pib_table = reinterpret_cast<uint64_t>(table);
    m->npibs = 3;
    uint8_t* pcbf = static_cast<uint8_t*>(std::aligned_alloc(4096, 4096));
    std::memset(pcbf, 0, 4096);
    // The process's own entry is index 1, not 0, so a query that wrongly fell back to the first
    // entry would show up.
    mon_init(m, &table[1], 0);
    gmpcb.reg[0].addr = reinterpret_cast<uint64_t>(pcbf);
    PCB* pc = reinterpret_cast<PCB*>(pcbf);
    // Each entry gets its own values, so a result tells which entry was read. The pid is stored
    // plainly, the FID through put_hw.
    for (int i = 0; i < 3; ++i) {
        q4::put_hw(&table[i].pcb_fid, uint32_t(500 + i));
        table[i].pid = 7000 + i;
        table[i].pnum = uint16_t(i + 1);
    }
    vregs r{};
    r_get_line(&r);
    int16_t line;
    std::memcpy(&line, pcbf + 0x0E, 2);
    // The own entry has pnum 2, yet the line reported at PCB +0x0E is 1: it counts from zero.
    EXPECT_EQ(1, line);

    struct row { int16_t sel; uint32_t fid, pid; };
    // Selector -1 means the own entry; 3 equals npibs, the first index beyond the table, and
    // yields 0.
    const row rows[] = {{-1, 501, 7001}, {0, 500, 7000}, {2, 502, 7002}, {3, 0, 0}, {100, 0, 0}};
    for (const row& c : rows) {
        std::memcpy(pcbf + 0x0C, &c.sel, 2);
        r_get_pcb(&r);
        EXPECT_EQ(c.fid, q4::get_hw(&pc->acc_lo)) << c.sel;
        // Written again so that the second query doesn't depend on what the first left at +0x0C.
        std::memcpy(pcbf + 0x0C, &c.sel, 2);
        r_get_pid(&r);
        EXPECT_EQ(c.pid, q4::get_hw(&pc->acc_lo)) << c.sel;
    }
    std::free(pcbf); std::free(table); std::free(m);
}

}  // namespace
