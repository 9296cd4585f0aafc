// Disks (disk.cpp): which disk holds a frame, the frame I/O and the error log's entries.
#pragma once
#include <cstdint>
#include "q4/dcb.h"
#include "q4/disk_request.h"

namespace mon {

DCB* find_disk(uint32_t fid);
void fid_io(disk_request* q);
int boot_io(disk_request* q);                        // 0, or the failure code 12..16
[[noreturn]] void io_fatal(disk_request* q, int code);
void logerr(int code, const void* data, int len);

}  // namespace mon

namespace tape {
// The disk-error record that the device services report (tape/tape_svc.cpp), filled by a failed
// frame read of the pool.
void hd_err(const disk_request* q, const DCB* d);
}  // namespace tape
