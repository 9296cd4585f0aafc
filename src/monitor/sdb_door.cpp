// The system debugger's door into the buffer pool and the dispatcher (see sdb_door.h).
#include "monitor/sdb_door.h"
#include "monitor/monitor.h"

using namespace mon;

namespace sdb_door {

namespace {
constexpr uint8_t kWriting = 3;   // write state: being written
}  // namespace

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

int write_one(buffer_header* h, bool modified_only) {
    const uint32_t fid = ws(h->fid);
    if (!fid_legal(int32_t(fid)) || h->busy) return 1;
    if (modified_only && !h->modified) return 1;
    if (h->lockf & q4::kLockWriteHold) return 1;
    uint8_t idle = 0;
    if (!__atomic_compare_exchange_n(&h->wstate, &idle, kWriting, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return 1;
    DCB* d = find_disk(fid);
    if (!d) { __atomic_store_n(&h->wstate, uint8_t(0), __ATOMIC_RELEASE); return -1; }
    h->modified = 0;
    h->referenced = 0;
    const int rc = write_now(h, d);
    // A failed write leaves the frame only in the buffer: it stays modified for the writers.
    if (rc) h->modified = 1;
    __atomic_store_n(&h->wstate, uint8_t(0), __ATOMIC_RELEASE);
    return rc ? -1 : 0;
}

void detach_all() { dar(); }

bool in_monitor() {
    const uint64_t sp = uint64_t(__builtin_frame_address(0));
    return gmpcb.teskmon_sp && sp < gmpcb.teskmon_sp;
}

void restart() { snu(); }

void quit() { retunix(-1013, 11); }

}  // namespace sdb_door
