// The system debugger's door into the buffer pool and the dispatcher (see sdb_door.h).
#include <cstdint>
#include "monitor/blocks.h"
#include "monitor/dispatch.h"
#include "monitor/pool.h"
#include "monitor/regs.h"
#include "monitor/sdb_door.h"
#include "monitor/vregs.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/mpcb.h"

using namespace mon;

namespace sdb_door {

uint64_t operand(const vregs* r) { return r ? r->r11 : 0; }

buffer_header* find(uint32_t fid) {
    if (!fid_legal(int32_t(fid))) return nullptr;
    return hash_lookup(fid);
}

buffer_header* get(uint32_t fid, int* rc) {
    *rc = 0;
    if (buffer_header* h = find(fid)) return h;
    if (!fid_legal(int32_t(fid))) { *rc = -2; return nullptr; }
    // The pool's own read waits for a buffer when none is free, so the one failure left is the read.
    int why = 0;
    buffer_header* h = read_in(fid, &why);
    if (!h) *rc = -2;
    return h;
}

void release(buffer_header* h) {
    if (h) use_add(h, -1);
}

void hold(buffer_header* h) {
    if (h) use_add(h, 1);
}

int flush_frame(buffer_header* h) {
    if (!fid_legal(int32_t(ws(h->fid))) || !h->modified || (h->lockf & q4::kLockWriteHold)) return 1;
    return writeback_pass() == 0 ? 0 : -1;
}

void detach_all() { dar(); }

bool in_monitor() {
    const uint64_t sp = uint64_t(__builtin_frame_address(0));
    return gmpcb.teskmon_sp && sp < gmpcb.teskmon_sp;
}

void restart() { snu(); }

void quit() { retunix(-1013, 11); }

}  // namespace sdb_door
