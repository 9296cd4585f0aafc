// Set-up entries of the monitor for the process start and for test benches: the initial image of
// gmpcb, the attach of a disk, and plugging routines into free table slots.
#pragma once
#include <cstdint>
#include "q4/mcb.h"
#include "q4/pib.h"
#include "q4/dcb.h"

struct vregs;
typedef void (*mon_routine)(vregs* r);

extern "C" {
// Fills gmpcb with its initial image (tables, register constants, import table) for the process of
// line `line` whose PIB is pib, on the machine whose MCB is m.
void mon_init(MCB* m, PIB* pib, int line);

// Runs the process in the dispatcher until it leaves the monitor; returns the exit result (-1013 for
// a halt, the halt code then in gmpcb.halt_code).
int mon_run(void);

// Fills a DCB for a disk file holding FIDs first..last from KB position kb_base, kb_per_frame KB per
// frame, descriptors in slot `slot` of the descriptor tables, with an optional bad-track table.
// Refuses (-1) a disk whose KB offsets would not fit the signed 32-bit offsets of the requests, a
// slot outside the tables, or an empty range; 0 on success.
int mon_disk_setup(DCB* d, uint32_t first, uint32_t last, uint32_t kb_base, uint16_t kb_per_frame,
                   int slot, const uint32_t* badtracks);

// Plugs a routine into a branch-table slot (through one of sixteen hook stubs) or the service table;
// -1 when the slot is out of range or every hook stub is taken.
int mon_set_branch(int slot, mon_routine fn);
int mon_set_service(int n, mon_routine fn);

// Code and count of the monitor's error-log entries (for the system tools and tests).
extern int mon_last_logerr;
extern int mon_logerr_count;
}
