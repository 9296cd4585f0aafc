// Write-back of modified buffers by the monitor itself: `longflush` (a frame fault without buffers,
// the whole pool), the forced write of a group (`flush_group`), `flush_mem`, and the database pause
// controls. Every writer follows the same write states under the global buffer-pool lock:
// 0 idle -> 2 claimed -> 3 being written (modified cleared, so a store during the write marks the
// buffer again) -> 0; 4 queued for the flushers. A buffer with the write-hold bit is never written.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include "monitor/monitor.h"
#include "q4/daemon_msg.h"

namespace mon {

namespace {

constexpr int kMaxBlock = 64;
constexpr int kDefaultBlock = 16;   // a configured block size of 1

void set_busy(buffer_header* h) {
    h->busy_pid = getpid();
    __atomic_store_n(&h->busy, uint8_t(1), __ATOMIC_RELEASE);
}
void clear_busy(buffer_header* h) {
    h->busy_pid = 0;
    __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
}
bool held(const buffer_header* h) { return h->lockf & q4::kLockWriteHold; }

// The staging buffer of block writes, sized from the configuration (0: block writes off).
int staging_size() {
    int n = mcb()->frames_per_block;
    if (n <= 0) return 0;
    if (n == 1) return kDefaultBlock;
    return n > kMaxBlock ? kMaxBlock : n;
}

void staging_setup() {
    const int n = staging_size();
    if (n == gmpcb.bw_limit && (n == 0 || gmpcb.bw_buffer)) return;
    std::free(reinterpret_cast<void*>(gmpcb.bw_buffer));
    gmpcb.bw_buffer = 0;
    gmpcb.bw_limit = 0;
    if (n == 0) return;
    void* p = nullptr;
    if (posix_memalign(&p, 512, size_t(n + 1) * q4::kFrameSize) != 0) return;
    gmpcb.bw_buffer = uint64_t(p);
    gmpcb.bw_limit = uint8_t(n);
}

// Takes the buffers of the frames after the first one of a block (under the lock); their count.
int collect(buffer_header** list, int limit) {
    const uint32_t fid = ws(list[0]->fid);
    int n = 1;
    for (; n < limit; ++n) {
        buffer_header* h = hash_find_pool_locked(fid + uint32_t(n));
        if (!h || !h->modified) break;
        set_busy(h);
        if (held(h)) {
            if (h->wstate == 0) h->wstate = 2;   // completes the hold that waits for it
            clear_busy(h);
            break;
        }
        if (h->wstate == 4 && !h->modified) h->wstate = 0;
        if ((h->wstate != 0 && h->wstate != 4) || ws(h->fid) != fid + uint32_t(n)) {
            clear_busy(h);
            break;
        }
        h->wstate = 3;
        h->modified = 0;
        clear_busy(h);
        list[n] = h;
    }
    return n;
}

void block_failed(buffer_header** list, int n) {
    for (int i = 0; i < n; ++i) {
        list[i]->modified = 1;
        __atomic_store_n(&list[i]->wstate, uint8_t(0), __ATOMIC_RELEASE);
    }
}

// Writes a collected run of frames with one call; the lock is no longer held.
void block_write(DCB* d, buffer_header** list, int n) {
    MCB* m = mcb();
    set_ws(m->single_writes, ws(m->single_writes) + uint32_t(n));
    set_ws(m->block_writes, ws(m->block_writes) + uint32_t(n));
    uint8_t* data = reinterpret_cast<uint8_t*>(gmpcb.bw_buffer) + q4::kFrameSize;
    for (int i = 0; i < n; ++i) std::memcpy(data + i * q4::kFrameSize, buf_of(list[i]), q4::kFrameSize);
    disk_request q{};
    q.fid = list[0]->fid;
    q.dcb = uint64_t(d);
    fid_io(&q);
    const off_t off = off_t(int32_t(ws(q.kb_off))) * 1024;
    const size_t size = size_t(n) * q4::kFrameSize;
    ssize_t w;
    do w = pwrite(gmpcb.wfd[d->fd_off / 4], data, size, off); while (w < 0 && errno == EINTR);
    if (w == ssize_t(size)) {
        for (int i = 0; i < n; ++i) __atomic_store_n(&list[i]->wstate, uint8_t(0), __ATOMIC_RELEASE);
        return;
    }
    struct { int32_t err, fd; uint64_t buf; int32_t bytes; uint32_t fid; } rec{
        errno, gmpcb.wfd[d->fd_off / 4], uint64_t(data), int32_t(w < 0 ? int32_t(size) : int32_t(w)), ws(list[0]->fid)};
    logerr(q4::kLogBlockWrite, &rec, sizeof rec);
    block_failed(list, n);
}

}  // namespace

// Writes one modified buffer (with the frames after it, when block writes are on). The caller
// does not hold the buffer-pool lock.
void write_buffer(buffer_header* h) {
    disable_sem();
    set_busy(h);
    if (h->wstate != 0) {
        const bool go = h->wstate == 4 && !held(h) && h->modified;
        if (h->wstate == 4 && !h->modified) h->wstate = 0;
        if (!go) {
            clear_busy(h);
            enable_sem();
            return;
        }
    } else {
        h->wstate = 2;
        if (held(h)) {   // a write hold waits for this state: it is complete now
            clear_busy(h);
            enable_sem();
            return;
        }
    }
    h->wstate = 3;
    h->modified = 0;
    clear_busy(h);
    DCB* d = find_disk(ws(h->fid));
    if (!d) {
        enable_sem();
        h->wstate = 0;
        const uint32_t fid = ws(h->fid);
        logerr(q4::kLogBlockWrite, &fid, sizeof fid);
        return;
    }
    buffer_header* list[kMaxBlock];
    list[0] = h;
    int n = 1;
    if (gmpcb.bw_limit && gmpcb.bw_buffer && !d->badtracks) {
        const uint32_t room = ws(d->last_fid) - ws(h->fid) + 1;
        n = collect(list, int(room < gmpcb.bw_limit ? room : gmpcb.bw_limit));
    }
    enable_sem();
    if (n > 1) {
        block_write(d, list, n);
        return;
    }
    one_write(h);
    __atomic_store_n(&h->wstate, uint8_t(0), __ATOMIC_RELEASE);
}

}  // namespace mon

using namespace mon;

extern "C" void longflush(int mode) {
    MCB* m = mcb();
    if (m->pause_state) return;
    // A machine with a journal writes only whole passes: a frame written alone could leave the
    // disk with one frame of an update and not the others.
    if (journal_on()) {
        writeback_pass();
        return;
    }
    staging_setup();
    buffer_header* first = hdr(m->first_replaceable);
    buffer_header* end = hdr(m->last_header);
    if (mode < 0) {
        for (buffer_header* h = first; h && h < end; ++h)
            if (h->modified && h->fid) write_buffer(h);
    } else {
        buffer_header* start = hdr(m->hand);
        if (!start) start = first;
        buffer_header* h = start;
        const uint32_t size = ws(m->ring_count);
        for (uint32_t visits = 0; mode > 0 && h && visits < size + 2; ++visits) {
            if (h->modified && h->fid) {
                if (h->bflags & q4::kBufBatch) h->referenced = 0;
                write_buffer(h);
                --mode;
            }
            h = hdr(h->newer);
            if (!h) h = hdr(m->hand);
            if (h == start) break;
        }
    }
    // A line's process gives its staging buffer back; the daemons keep theirs.
    if (int16_t(gmpcb.line) >= 0) {
        std::free(reinterpret_cast<void*>(gmpcb.bw_buffer));
        gmpcb.bw_buffer = 0;
        gmpcb.bw_limit = 0;
    }
}

namespace mon {

// The whole pool. A whole-pool write under way elsewhere is waited for with sleeps, at most 10 s.
void flush_mem() {
    longflush(-1);
    for (int n = 0; n < 200 && (mcb()->flush_flags & 0x80); ++n) usleep(50000);
}

// A forced write of one buffer of a group (the core of flush_group): 2 done, 0 call again.
int flush_buffer(buffer_header* h, bool at_once) {
    MCB* m = mcb();
    if (m->pause_state || !h->modified) return 2;
    if (journal_on()) {
        // The group's frames go out with the pass: at once when asked, else with the flushers' next.
        if (at_once || int32_t(ws(m->flush_period2)) == 0) writeback_pass();
        return 2;
    }
    disable_sem();
    if (!h->modified) {
        const bool pending = h->wstate != 0;
        enable_sem();
        if (!pending) return 2;
        usleep(50000);
        return 0;
    }
    set_busy(h);
    if (h->wstate == 2 || (h->wstate == 0 && held(h))) {
        // Another process holds the buffer for a change in several steps: its hold stays, and the
        // write is asked for again once it is released.
        if (h->wstate == 0) h->wstate = 2;
        clear_busy(h);
        enable_sem();
        usleep(50000);
        return 0;
    }
    if (h->wstate == 1 || h->wstate == 3) {
        clear_busy(h);
        enable_sem();
        for (int i = 0; i < 20; ++i) {
            if (__atomic_load_n(&h->wstate, __ATOMIC_ACQUIRE) == 0) return 0;
            usleep(100000);
        }
        disable_sem();
        if (h->wstate == 0) {
            enable_sem();
            usleep(50000);
            return 0;
        }
        set_busy(h);
    }
    h->wstate = 3;
    h->modified = 0;
    clear_busy(h);
    enable_sem();
    const int32_t mode = int32_t(ws(m->flush_period2));
    if (at_once || mode == 0) {
        PIB* p = own_pib();
        if (p) p->status &= uint8_t(~q4::kPibReadDone);
        one_write(h);
        __atomic_store_n(&h->wstate, uint8_t(0), __ATOMIC_RELEASE);
        if (p) p->status |= q4::kPibReadDone;
        return 2;
    }
    h->modified = 1;
    if (mode == -1) {
        __atomic_store_n(&h->wstate, uint8_t(0), __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&h->wstate, uint8_t(4), __ATOMIC_RELEASE);
        ws_inc(m->queued_writes);
    }
    return 2;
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
