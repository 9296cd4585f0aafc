// The boot of the machine (boot.cpp): the buffer pool's tables and their sizes, the disks, the ABS.
#pragma once
#include <cstdint>
#include "q4/dcb.h"

namespace mon {

// The boot of the machine by the booting process; 0 or a negative result code.
int boot_init();
void mpinit0();
void allocate_buf();
// The pool's tables ahead of its buffers, in the order allocate_buf lays them out.
enum pool_table {
    PT_HEADERS, PT_HASH, PT_PIBS, PT_LEDGER, PT_DISKS, PT_DISK_REQUESTS, PT_DEVICES, PT_QCB1, PT_QCB2,
    PT_PIB_QCBS, PT_SERIAL_QCBS, PT_FREE_QCBS, PT_AREA24C, PT_COUNT
};
// The bytes each table takes for a pool of nh frames, npibs process slots (the lines, the phantoms
// and the two system slots), ndisks disks and user_pibs lines.
void pool_table_sizes(uint32_t nh, uint32_t npibs, uint32_t ndisks, uint32_t user_pibs, uint64_t out[PT_COUNT]);
// The pool's frames the tables take (one per 4 KB and one more); the rest are the buffers.
uint32_t pool_table_frames(uint32_t nh, uint32_t npibs, uint32_t ndisks, uint32_t user_pibs);
// The buffers a pool of nh frames keeps beside those tables (negative when they do not fit), and the
// fewest a machine of npibs process slots runs on: 256, and two per slot.
int64_t pool_buffers_left(uint32_t nh, uint32_t npibs, uint32_t ndisks, uint32_t user_pibs);
int64_t pool_buffers_needed(uint32_t npibs);
int dcb_init(int index, DCB* d, uint32_t* next_fid);
int init_vir();
int loadabs();
void sysid();

}  // namespace mon
