// The monitor's requests for write-back, and the database pause controls. Every way the monitor asks
// for modified frames to reach the disk is one journalled pass (journal.cpp): `longflush` (a frame
// fault without a free buffer, the boot, the stop), `flush_mem` (the pool flush door), and the forced
// write of a group's frame (`flush_buffer`, the core of the group flush door). No frame is written
// alone: one frame of an update written without the others could leave the disk, after a crash, with
// half of the update.
#include <cstdint>
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/signaler.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/daemon_msg.h"
#include "q4/errlog_rec.h"
#include "q4/mcb.h"

using namespace mon;

// Any count asks for the whole pool: a pass takes every modified frame at one quiet moment.
extern "C" void longflush(int) {
    if (mcb()->pause_state) return;
    writeback_pass();
}

namespace mon {

void flush_mem() { longflush(-1); }

void flush_buffer(buffer_header* h, bool at_once) {
    MCB* m = mcb();
    if (m->pause_state || !h->modified) return;
    // Flush mode 0 writes at once; in every other mode the frame goes with the flushers' next pass.
    if (at_once || int32_t(ws(m->flush_period2)) == 0) writeback_pass();
}

}  // namespace mon

extern "C" {

int DBPause(int n) {
    MCB* m = mcb();
    if (n > 0 && m->pause_state == 0) {
        send_msg(q4::kSigPause, 0, 0);
    } else if (n < 0 && m->pause_state) {
        m->pause_state = 0;
        send_msg(q4::kSigFlush, 0, 0);
        logerr(q4::kLogAutoResume, "database resume auto", 16);
    }
    return m->pause_state;
}

int DBResume(int n) {
    MCB* m = mcb();
    if (n >= 0) m->resume_secs = uint16_t(n);
    return m->resume_secs;
}

}  // extern "C"
