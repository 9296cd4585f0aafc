// Disk files of frames: the disk of a FID, its offset in the file (with bad-track shifts) and the
// single-frame transfer of the boot and the frame reads. Frames reach the disk only through the
// write-back's passes (writeback/).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/leave.h"
#include "monitor/mon.h"
#include "monitor/upcalls.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "q4/frame.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"

extern "C" {
int mon_last_logerr = 0;
int mon_logerr_count = 0;
}

namespace mon {

// The code and count are stored before the upcall, so they stay readable even when no logperr
// handler is installed.
void logerr(int code, const void* data, int len) {
    mon_last_logerr = code;
    ++mon_logerr_count;
    if (mon_up.logperr) mon_up.logperr(code, len, data);
}

// Returns the first disk whose last_fid reaches fid. Since first_fid is not tested, the list must
// ascend by last_fid. The 1024 limit ends the walk if the list loops.
DCB* find_disk(uint32_t fid) {
    if (fid == 0) return nullptr;
    int n = 0;
    for (DCB* d = reinterpret_cast<DCB*>(mcb()->disk_table); d && n < 1024; d = reinterpret_cast<DCB*>(d->next), ++n)
        if (ws(d->last_fid) >= fid) return d;
    return nullptr;
}

// With first_fid 1000, fid 1010 gives rel 10; pairs (5,0), (20,1) add 1, and at 4 KB per frame
// from kb_base 100 the offset is 144 KB.
void fid_io(disk_request* q) {
    DCB* d = reinterpret_cast<DCB*>(q->dcb);
    uint32_t rel = ws(q->fid) - ws(d->first_fid);
    if (d->badtracks) {
        const uint32_t* t = reinterpret_cast<const uint32_t*>(d->badtracks);
        // There is no length check: the closing 0x7FFFFFFF pair, which mon_disk_setup insists on,
        // stops the scan.
        for (;; t += 2) {
            if (ws(t[0]) > rel) { rel += ws(t[1]); break; }
        }
    }
    set_ws(q->kb_off, rel * d->kb_per_frame + ws(d->kb_base));
}

int boot_io(disk_request* q) {
    DCB* d = reinterpret_cast<DCB*>(q->dcb);
    const bool rd = q->direction != 0;
    uint8_t* buf = reinterpret_cast<uint8_t*>(q->buffer);
    for (;;) {
        q->status = 0;
        // fd_off counts bytes in steps of 4, so slot 3 is stored as 12 and divided back here.
        const int idx = d->fd_off / 4;
        const int fd = rd ? gmpcb.rfd[idx] : gmpcb.wfd[idx];
        const int64_t off = int64_t(int32_t(ws(q->kb_off))) * 1024;
        int code;
        if (off < 0) {
            errno = EINVAL;
            code = 16;
        } else {
            ssize_t n = rd ? pread(fd, buf, q4::kFrameSize, off) : pwrite(fd, buf, q4::kFrameSize, off);
            if (n == q4::kFrameSize) return 0;
            if (n < 0 && errno == EINTR) continue;
            if (n >= 0) {
                errno = 0;
                code = rd ? 13 : 12;
                // After a short read the frame's data part is overwritten, so no partly read
                // contents remain there.
                if (rd) std::memset(buf, 0xFF, q4::kFrameData);
            } else {
                code = rd ? 14 : 15;
            }
        }
        const uint16_t e = uint16_t(errno);
        // A short transfer leaves 0 here, which tells it from a failed system call.
        std::memcpy(reinterpret_cast<uint8_t*>(q) + 0x0E, &e, 2);
        return code;
    }
}

// The request is logged first because retunix does not return; -1013 makes it keep 20 as the halt
// code.
void io_fatal(disk_request* q, int code) {
    logerr(code, q, sizeof *q);
    retunix(-1013, 20);
}

}  // namespace mon

extern "C" int mon_disk_setup(DCB* d, uint32_t first, uint32_t last, uint32_t kb_base, uint16_t kb_per_frame,
                              int slot, const uint32_t* badtracks) {
    if (!d || first == 0 || last < first || kb_per_frame == 0 || slot < 0 || slot >= q4::kMaxDisks) return -1;
    uint64_t bad = 0;
    if (badtracks) {
        const uint32_t* t = badtracks;
        for (int n = 0;; t += 2, ++n) {
            if (n > 1 << 20) return -1;
            // The closing pair's shift counts as the largest in the limit check below.
            if (q4::get_hw(&t[0]) == 0x7FFFFFFF) { bad = q4::get_hw(&t[1]); break; }
        }
    }
    // The highest KB offset a request can name must stay below 2^31 (it is read back as signed).
    const uint64_t top = uint64_t(kb_base) + (uint64_t(last - first) + bad + 1) * kb_per_frame;
    if (top > 0x7FFFFFFFull) return -1;
    // Every check comes before this, so a refused setup leaves the DCB untouched.
    std::memset(d, 0, sizeof *d);
    q4::put_hw(&d->first_fid, first);
    q4::put_hw(&d->last_fid, last);
    q4::put_hw(&d->kb_base, kb_base);
    d->kb_per_frame = kb_per_frame;
    d->fd_off = uint16_t(slot * 4);
    // Only the address is kept, so the table must outlive the DCB.
    d->badtracks = reinterpret_cast<uint64_t>(badtracks);
    return 0;
}
