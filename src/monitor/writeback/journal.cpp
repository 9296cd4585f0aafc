// Atomic write-back passes and the journal beside the disk.
//
// A pass takes a snapshot of every modified buffer at one moment when no update of a file is half
// done, appends it whole to the journal ("<first disk>.journal") with one call and syncs it: from
// then on the pass survives a crash. It then writes the frames in place without waiting for them.
// The disks are synced only when the journal is full (kJournalBound) or a pass finds nothing to
// write; the journal then starts over at offset 0, so one disk sync serves many passes and the
// journal always covers every in-place write not yet synced. After a crash the disk therefore
// holds the state of the last pass that finished its journal record: boot replays the chain of
// complete passes from offset 0 in order (their in-place writes may have been cut) and drops what
// follows it.
//
// Contract:
// - One pass at a time on a machine: an open-file-description lock on the journal, which the
//   kernel drops when its holder dies. A pass that finds MCB `pass_writer` set follows one whose
//   process died while writing: that pass's frames are taken again.
// - The journal is written over from offset 0 only once every in-place write it covers is synced
//   and the first disk's pass mark (q4/journal.h) names the last pass so synced; a pass's number and
//   the journal's new end are stored before its first in-place write. Passes are numbered on
//   across boots from the mark, so a pass the journal still holds from before is known as stale.
// - A pass taken while updates are in flight (a writer that runs a pass in the middle of its own
//   update, or that waits for one) may hold the space record of an update whose new frames no file
//   reaches yet. It lists those frames (PIB `flight`, kept by updates.cpp) in a record of its own,
//   and whoever lays it down gives back to the free chain those that nothing reaches. The disks are
//   not settled while such frames exist: the journal must keep the pass that lists them.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/clock.h"
#include "monitor/disk.h"
#include "monitor/dispatch.h"
#include "monitor/pool.h"
#include "monitor/pxcall.h"
#include "monitor/upcalls.h"
#include "monitor/writeback/tx_file.h"
#include "monitor/writeback/updates.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/dcb.h"
#include "q4/disk_request.h"
#include "q4/einfo.h"
#include "q4/errlog_rec.h"
#include "q4/frame.h"
#include "q4/journal.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/paths.h"
#include "q4/pib.h"
#include "q4/power_marks.h"
#include "q4/slot_walk.h"

namespace mon {

namespace {

constexpr int kRunMax = 64;          // frames in place with one call
// Bytes of passes the journal holds before the disks are synced and it starts over: the disk sync
// is shared by the passes of that many bytes (a frame written by many passes is synced once).
constexpr uint64_t kJournalBound = 64u << 20;
// A line's process keeps a pass buffer of up to this many bytes between passes, so that a writer's
// own passes do not map and fault in fresh memory each time; a larger one is given back.
constexpr size_t kKeptBuffer = 4u << 20;
using q4::journal_head;
using q4::kJournalMagic;

struct pass_state {
    int pid = 0;              // the process the descriptors below were opened by
    char machine[1200] = "";  // ... and the journal of the machine they are the files of
    int journal = -1;
    int disk[q4::kMaxDisks];
    uint8_t* buf = nullptr;   // head, FID table, frames
    size_t cap = 0;
    buffer_header** list = nullptr;
    size_t list_cap = 0;
};
pass_state g_pass;

const disk_entry* disk_table() { return reinterpret_cast<const disk_entry*>(mcb()->disk_cfg); }

bool journal_path(char* out, size_t n) {
    const disk_entry* t = disk_table();
    if (!t || mcb()->ndisks == 0 || !t[0].path || !t[0].path[0]) return false;
    return std::snprintf(out, n, "%s%s", t[0].path, q4::kJournalSuffix) < int(n);
}

// This process's descriptors of the machine's files closed (those of a machine it logged off).
void close_descriptors() {
    if (g_pass.journal >= 0) close(g_pass.journal);
    for (int& fd : g_pass.disk) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    g_pass.journal = -1;
}

// Descriptors of this process and of the machine it is logged on to: a forked process opens its
// own (the pass lock belongs to an open file description; the parent's stay the parent's), and a
// process that logged off one machine and on to another never writes the first one's files.
void own_descriptors() {
    char path[sizeof g_pass.machine] = "";
    journal_path(path, sizeof path);
    if (g_pass.pid == self_pid() && std::strcmp(g_pass.machine, path) == 0) return;
    if (g_pass.pid == self_pid()) close_descriptors();
    g_pass.pid = self_pid();
    std::memcpy(g_pass.machine, path, sizeof path);
    g_pass.journal = -1;
    for (int& fd : g_pass.disk) fd = -1;
}

int journal_fd() {
    own_descriptors();
    if (g_pass.journal >= 0) return g_pass.journal;
    char path[1200];
    if (!journal_path(path, sizeof path)) return -1;
    g_pass.journal = mon_machine_fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
    return g_pass.journal;
}

// The caller has called own_descriptors() in this process.
int disk_fd(int index) {
    if (index < 0 || index >= q4::kMaxDisks || index >= mcb()->ndisks) return -1;
    if (g_pass.disk[index] >= 0) return g_pass.disk[index];
    const disk_entry* t = disk_table();
    if (!t || !t[index].path) return -1;
    g_pass.disk[index] = mon_machine_fd(open(t[index].path, O_RDWR | O_CLOEXEC));
    return g_pass.disk[index];
}

int pass_lock(int fd, short type, bool wait) {
    struct flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    int rc;
    while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l)) < 0 && errno == EINTR) {}
    return rc;
}


bool grow(size_t frames) {
    const size_t need = q4::journal_span(uint32_t(frames));
    if (need > g_pass.cap) {
        void* p = std::realloc(g_pass.buf, need);
        if (!p) return false;
        g_pass.buf = static_cast<uint8_t*>(p);
        g_pass.cap = need;
    }
    if (frames > g_pass.list_cap) {
        void* p = std::realloc(g_pass.list, frames * sizeof(buffer_header*));
        if (!p) return false;
        g_pass.list = static_cast<buffer_header**>(p);
        g_pass.list_cap = frames;
    }
    return true;
}

constexpr int kJournalFile = -1;   // the journal, where a disk's index names a disk
constexpr size_t kRecord = q4::kJournalRecord;   // a journal record: the FID, then the frame
static_assert(q4::kJournalRecord == 4 + q4::kFrameSize);

// Records a pass makes room for beyond the frames it counts before its walk (buffers marked while
// it walks: a line's gate call marks its context frame).
constexpr size_t kRoomSpare = 16;

// Whether a pass takes the buffer: a frame's, modified, neither held nor busy nor being written.
bool takes(const buffer_header* h) {
    if (!h->modified || !h->fid || (h->lockf & q4::kLockWriteHold)) return false;
    if (h->wstate != q4::kWriteStateNone) return false;
    return !__atomic_load_n(&h->busy, __ATOMIC_ACQUIRE);
}

// Under the buffer-pool lock: every modified frame copied as a journal record after the head, its
// buffer being written (kWriteStateWriting), with room for one more record (the frames in flight). The room grows
// with the walk: other processes mark buffers modified without the pool lock (a gate call marks
// its context frame), so a count taken before the walk can be outrun, and a walk cut at it would
// leave out frames of a finished update whose other frames the pass holds. false when no room can
// be had (the *taken frames are then given back by pass_done as not written).
bool snapshot(size_t* taken) {
    MCB* m = mcb();
    size_t n = 0;
    for (buffer_header* h = hdr(m->first_replaceable); h && h < hdr(m->last_header); ++h) {
        if (!takes(h)) continue;
        if (n + 2 > g_pass.list_cap && !grow(n + 2 + n / 8 + kRoomSpare)) {
            *taken = n;
            return false;
        }
        h->wstate = q4::kWriteStateWriting;
        h->modified = 0;
        uint8_t* rec = g_pass.buf + sizeof(journal_head) + n * kRecord;
        const uint32_t fid = ws(h->fid);
        std::memcpy(rec, &fid, 4);
        std::memcpy(rec + 4, buf_of(h), q4::kFrameSize);
        g_pass.list[n++] = h;
    }
    *taken = n;
    return grow(n + 1);
}

// How many frames the pass will likely take: its room is made before the walk, so that the walk
// rarely grows it under the pool lock.
size_t count_modified() {
    MCB* m = mcb();
    size_t n = 0;
    for (buffer_header* h = hdr(m->first_replaceable); h && h < hdr(m->last_header); ++h)
        if (h->modified && h->fid) ++n;
    return n;
}

bool write_all(int fd, const uint8_t* p, size_t n, off_t at) {
    while (n) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

// The disk offset of fid (its disk's index in *index); -1 when no disk holds it.
off_t offset_of(uint32_t fid, int* index) {
    DCB* d = find_disk(fid);
    if (!d) return -1;
    disk_request q{};
    set_ws(q.fid, fid);
    q.dcb = uint64_t(d);
    fid_io(&q);
    *index = d->fd_off / 4;
    return off_t(int32_t(ws(q.kb_off))) * 1024;
}

// Writes the frames of run[0..n) (record numbers) at `at` with one call.
bool write_run(int fd, const uint8_t* recs, const uint32_t* run, int n, off_t at) {
    iovec v[kRunMax];
    for (int i = 0; i < n; ++i) v[i] = iovec{const_cast<uint8_t*>(recs + run[i] * kRecord + 4), q4::kFrameSize};
    const size_t want = size_t(n) * q4::kFrameSize;
    ssize_t w;
    while ((w = pwritev(fd, v, n, at)) < 0 && errno == EINTR) {}
    if (w == ssize_t(want)) return true;
    // A short write: the rest frame by frame.
    for (int i = 0; i < n; ++i)
        if (!write_all(fd, recs + run[i] * kRecord + 4, q4::kFrameSize, at + off_t(i) * q4::kFrameSize)) return false;
    return true;
}

// A run of frames in place: consecutive on one disk, written with one call.
struct run_at {
    int fd, index;
    off_t at;
    uint32_t fid;
    uint32_t first;   // into the sorted order
    int k;
};

// In-place writes reach the kernel in batches of one io_submit each (on this kind of host a system
// call costs more than the copy of a frame; a buffered file's writes are done within the submit).
// A process keeps its context (kBatch events of the host's limit); one without (none may be had,
// or the host refuses) writes each run with pwritev, as does a run the batch did not write whole.
// No write of a batch is left outstanding when write_batch returns: the disk syncs, and the reads
// of other processes, follow the passes' writes.
constexpr int kBatch = 128;
struct aio_state {
    int pid = 0;
    aio_context_t ctx = 0;
    bool off = false;
};
aio_state g_aio;

aio_context_t aio_ctx() {
    if (g_aio.pid != self_pid()) g_aio = aio_state{self_pid(), 0, false};   // a forked child has none
    if (!g_aio.ctx && !g_aio.off && syscall(SYS_io_setup, kBatch, &g_aio.ctx) != 0) {
        g_aio.ctx = 0;
        g_aio.off = true;
    }
    return g_aio.ctx;
}

// A context that stopped answering is given up for good; io_destroy returns only once every write
// still queued on it is done, so none can land after the plain writes that take its place.
void aio_give_up() {
    syscall(SYS_io_destroy, g_aio.ctx);
    g_aio.ctx = 0;
    g_aio.off = true;
}

// The sort keys, record numbers and vectors of a pass's in-place writes, each an array of its own
// (a layout shared by types of different sizes overran its block), kept with the pass buffer.
struct place_scratch {
    uint64_t* order = nullptr;   // FID << 32 | record number
    uint32_t* idx = nullptr;     // record numbers in FID order
    iovec* iov = nullptr;        // vectors of the batched runs, by position in the FID order
    size_t cap = 0;
};
place_scratch g_place;

bool place_room(size_t n) {
    if (n <= g_place.cap) return true;
    void* o = std::realloc(g_place.order, n * sizeof(uint64_t));
    if (o) g_place.order = static_cast<uint64_t*>(o);
    void* i = std::realloc(g_place.idx, n * sizeof(uint32_t));
    if (i) g_place.idx = static_cast<uint32_t*>(i);
    void* v = std::realloc(g_place.iov, n * sizeof(iovec));
    if (v) g_place.iov = static_cast<iovec*>(v);
    if (!o || !i || !v) return false;
    g_place.cap = n;
    return true;
}

// A failed write or sync of the write-back's files: kept for the stop's report and logged. A
// failed in-place write or disk sync may have lost writes the journal covers (a kernel that fails
// a sync may drop the pages it could not write, and a later sync then succeeds without them): the
// journal's passes are written in place again before it may start over.
void io_failed(int err, int file) {
    MCB* m = mcb();
    __atomic_store_n(&m->wb_errno, int32_t(err), __ATOMIC_SEQ_CST);
    __atomic_store_n(&m->wb_file, int32_t(file), __ATOMIC_SEQ_CST);
    if (file != kJournalFile) __atomic_store_n(&m->relay_needed, 1u, __ATOMIC_SEQ_CST);
    struct { int32_t err, file; } rec{err, file};
    logerr(q4::kLogBlockWrite, &rec, sizeof rec);
}

bool write_run_logged(const uint8_t* recs, const uint32_t* run, const run_at& r) {
    if (r.fd >= 0 && write_run(r.fd, recs, run, r.k, r.at)) return true;
    io_failed(r.fd < 0 ? EBADF : errno, r.index);
    return false;
}

// The iocb of run r (its record numbers at idx + r.first, vectors at iov + r.first).
iocb run_iocb(const uint8_t* recs, const uint32_t* idx, iovec* iov, const run_at& r, int j) {
    iocb cb{};
    cb.aio_data = uint64_t(j);
    cb.aio_fildes = uint32_t(r.fd);
    cb.aio_offset = r.at;
    if (r.k == 1) {
        cb.aio_lio_opcode = IOCB_CMD_PWRITE;
        cb.aio_buf = uint64_t(recs + idx[r.first] * kRecord + 4);
        cb.aio_nbytes = q4::kFrameSize;
        return cb;
    }
    for (int i = 0; i < r.k; ++i) iov[r.first + i] = iovec{const_cast<uint8_t*>(recs + idx[r.first + i] * kRecord + 4), q4::kFrameSize};
    cb.aio_lio_opcode = IOCB_CMD_PWRITEV;
    cb.aio_buf = uint64_t(iov + r.first);
    cb.aio_nbytes = uint64_t(r.k);
    return cb;
}

// Writes runs[0..n) with one submit; those it did not write whole (not taken by the submit, a short
// or failed write, a context that stopped answering) are written again one by one. false on a failure.
bool write_batch(const uint8_t* recs, const run_at* runs, int n) {
    iocb cb[kBatch];
    iocb* ptr[kBatch];
    for (int j = 0; j < n; ++j) {
        cb[j] = run_iocb(recs, g_place.idx, g_place.iov, runs[j], j);
        ptr[j] = &cb[j];
    }
    long sent = g_aio.ctx ? syscall(SYS_io_submit, g_aio.ctx, long(n), ptr) : 0;
    if (sent < 0) sent = 0;   // -EAGAIN and the like: nothing was taken
    bool whole[kBatch] = {};
    io_event ev[kBatch];
    for (long got = 0; got < sent;) {
        const long e = syscall(SYS_io_getevents, g_aio.ctx, 1L, sent - got, ev, nullptr);
        if (e < 0 && errno == EINTR) continue;
        if (e <= 0) {
            aio_give_up();
            break;
        }
        for (long i = 0; i < e; ++i) {
            const uint64_t j = ev[i].data;
            if (j < uint64_t(n)) whole[j] = ev[i].res == int64_t(runs[j].k) * q4::kFrameSize;
        }
        got += e;
    }
    bool ok = true;
    for (int j = 0; j < n; ++j)
        if (!whole[j] && !write_run_logged(recs, g_place.idx + runs[j].first, runs[j])) ok = false;
    return ok;
}

// Writes frame images in place in the order of their FIDs, runs of consecutive frames with one call
// each, without waiting for them; every disk written gets its bit in *used. false on a failure.
bool write_in_place(const uint8_t* recs, size_t n, uint32_t* used) {
    if (!place_room(n)) return false;
    uint64_t* order = g_place.order;
    size_t frames = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t fid;
        std::memcpy(&fid, recs + i * kRecord, 4);
        if (fid != q4::kJournalFlightFid) order[frames++] = uint64_t(fid) << 32 | i;
    }
    n = frames;
    std::sort(order, order + n);
    for (size_t i = 0; i < n; ++i) g_place.idx[i] = uint32_t(order[i]);
    const bool batched = aio_ctx() != 0;
    run_at runs[kBatch];
    int queued = 0;
    bool ok = true;
    for (size_t i = 0; i < n && ok;) {
        const uint32_t fid = uint32_t(order[i] >> 32);
        run_at r{-1, 0, 0, fid, uint32_t(i), 1};
        r.at = offset_of(fid, &r.index);
        // Frames that follow on the same disk, without a bad-track shift between them.
        while (i + r.k < n && r.k < kRunMax && uint32_t(order[i + r.k] >> 32) == fid + uint32_t(r.k)) {
            int next_index = 0;
            if (offset_of(fid + uint32_t(r.k), &next_index) != r.at + off_t(r.k) * q4::kFrameSize || next_index != r.index) break;
            ++r.k;
        }
        i += size_t(r.k);
        if (r.at < 0) continue;   // no disk holds it: nothing ever can write it
        r.fd = disk_fd(r.index);
        *used |= 1u << r.index;
        if (!batched || r.fd < 0) {
            ok = write_run_logged(recs, g_place.idx + r.first, r);
            continue;
        }
        runs[queued++] = r;
        if (queued == kBatch) {
            ok = write_batch(recs, runs, queued);
            queued = 0;
        }
    }
    if (ok && queued) ok = write_batch(recs, runs, queued);
    return ok;
}

// Syncs the disks of mask; false when one fails.
bool sync_disks(uint32_t mask) {
    bool ok = true;
    for (int k = 0; k < q4::kMaxDisks; ++k)
        if ((mask & (1u << k)) && fdatasync(disk_fd(k)) != 0) {
            io_failed(errno, k);
            ok = false;
        }
    return ok;
}

// The pass at `at` in the journal when it is complete and of the disk of mark, read whole into *buf
// (of *cap bytes, grown as needed; its head first, then its records).
bool read_pass(int fd, uint64_t at, const q4::pass_mark& mark, journal_head* head, uint8_t** buf, size_t* cap) {
    errno = 0;
    *head = journal_head{};
    if (pread(fd, head, sizeof *head, off_t(at)) < 24) return false;
    const size_t hs = q4::journal_head_size(head->magic);
    if (head->count == 0 || head->count > kJournalBound / kRecord) return false;
    const size_t need = q4::journal_span(head->count, head->magic);
    if (need > *cap) {
        void* p = std::realloc(*buf, need);
        if (!p) return false;
        *buf = static_cast<uint8_t*>(p);
        *cap = need;
    }
    const ssize_t got = pread(fd, *buf, need, off_t(at));
    if (got < ssize_t(hs + size_t(head->count) * kRecord)) return false;
    return q4::journal_records(*buf, size_t(got), mark, head) == *buf + hs;
}

// The mark the running machine's passes belong to.
q4::pass_mark running_mark() {
    const MCB* m = mcb();
    return q4::pass_mark{q4::kPassMarkMagic, m->disk_id, m->pass_marked, 0};
}

off_t mark_offset() { return (off_t(disk_table()[0].start) + q4::kPassMarkKb) * 1024; }

// The first disk's pass mark (a block of zeros where none was ever written); false when it cannot
// be read.
bool read_mark(q4::pass_mark* out) {
    *out = q4::pass_mark{};
    const int fd = disk_fd(0);
    return fd >= 0 && pread(fd, out, sizeof *out, mark_offset()) >= 0;
}

// The mark written and synced: the disk holds in place every pass up to `number`. The caller has
// synced those passes' in-place writes.
bool write_mark(uint64_t number) {
    MCB* m = mcb();
    uint8_t block[512] = {};
    q4::pass_mark mk{q4::kPassMarkMagic, m->disk_id, number, 0};
    mk.sum = q4::pass_mark_sum(mk);
    std::memcpy(block, &mk, sizeof mk);
    const int fd = disk_fd(0);
    if (fd < 0 || !write_all(fd, block, sizeof block, mark_offset()) || fdatasync(fd) != 0) {
        io_failed(fd < 0 ? EBADF : errno, 0);
        return false;
    }
    __atomic_store_n(&m->pass_marked, number, __ATOMIC_SEQ_CST);
    return true;
}

// Under the pass lock: the journal's passes up to its end written in place again, in order (each
// one whole, or the journal is no longer what was synced: false); the disks written in *used.
bool relay_journal(uint32_t* used) {
    MCB* m = mcb();
    const uint64_t end = __atomic_load_n(&m->journal_end, __ATOMIC_SEQ_CST);
    const int fd = journal_fd();
    uint8_t* buf = nullptr;
    size_t cap = 0;
    bool ok = fd >= 0;
    journal_head head{};
    const q4::pass_mark mark = running_mark();
    for (uint64_t at = 0; ok && at < end; at += q4::journal_span(head.count, head.magic)) {
        ok = read_pass(fd, at, mark, &head, &buf, &cap);
        if (!ok) io_failed(errno ? errno : EIO, kJournalFile);
        else ok = write_in_place(buf + q4::journal_head_size(head.magic), head.count, used);
    }
    std::free(buf);
    return ok;
}

// Under the pass lock: every in-place write of the passes so far on disk for good, so the journal
// may start over. After a failed in-place write or disk sync the journal is written in place again
// first (and once more when the sync that follows fails): until that is synced, the journal is kept.
bool settle_disks() {
    MCB* m = mcb();
    for (int tries = 0; tries < 2; ++tries) {
        uint32_t mask = __atomic_load_n(&m->disks_unsynced, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&m->relay_needed, __ATOMIC_SEQ_CST)) {
            __atomic_store_n(&m->relay_needed, 0u, __ATOMIC_SEQ_CST);
            const bool laid = relay_journal(&mask);
            __atomic_or_fetch(&m->disks_unsynced, mask, __ATOMIC_SEQ_CST);
            if (!laid) {
                __atomic_store_n(&m->relay_needed, 1u, __ATOMIC_SEQ_CST);
                return false;
            }
        }
        if (mask && !sync_disks(mask)) continue;   // the sync's failure asks for the journal again
        if (__atomic_load_n(&m->relay_needed, __ATOMIC_SEQ_CST)) continue;
        // The journal's passes may be written over only once the mark says the disk holds them.
        const uint64_t number = __atomic_load_n(&m->pass_number, __ATOMIC_SEQ_CST);
        if (number != __atomic_load_n(&m->pass_marked, __ATOMIC_SEQ_CST) && !write_mark(number)) continue;
        __atomic_and_fetch(&m->disks_unsynced, ~mask, __ATOMIC_SEQ_CST);
        __atomic_store_n(&m->journal_end, 0u, __ATOMIC_SEQ_CST);
        return true;
    }
    return false;
}

void pass_done(size_t n, bool ok) {
    for (size_t i = 0; i < n; ++i) {
        buffer_header* h = g_pass.list[i];
        if (!ok) h->modified = 1;
        __atomic_store_n(&h->wstate, uint8_t(q4::kWriteStateNone), __ATOMIC_RELEASE);
    }
}

// Each line's transaction as the pass's snapshot found it (PIB tx_gen, tx_end, read while no update
// is half done, so a change the snapshot holds has its record before the end read), for the cut the
// pass writes into the line's file (tx_file.h). `active` false: the line had no transaction open.
struct line_cut {
    bool active;
    uint32_t generation;
    uint64_t end;
    int fd;          // the line's file while the pass syncs it, else -1
    bool records;    // the pass writes a cut of records into it
    bool synced;     // its sync was asked for (done or failed)
};
line_cut* g_cuts;
int g_ncuts;

// Room for every line's cut, made before the pool lock is taken; false without memory.
bool cuts_room() {
    const MCB* m = mcb();
    const int n = m->pib_table ? int(m->npibs) : 0;
    if (n <= g_ncuts) return true;
    line_cut* c = static_cast<line_cut*>(std::realloc(g_cuts, size_t(n) * sizeof *c));
    if (!c) return false;
    g_cuts = c;
    g_ncuts = n;
    return true;
}

// Under the pool lock, after the snapshot's walk.
void take_cuts() {
    const MCB* m = mcb();
    const int n = m->pib_table ? std::min(int(m->npibs), g_ncuts) : 0;
    for (int i = 0; i < n; ++i) {
        const PIB* p = pib_n(i);
        g_cuts[i].active = __atomic_load_n(&p->tx_pid, __ATOMIC_ACQUIRE) != 0;
        g_cuts[i].generation = __atomic_load_n(&p->tx_gen, __ATOMIC_ACQUIRE);
        g_cuts[i].end = __atomic_load_n(&p->tx_end, __ATOMIC_ACQUIRE);
    }
    for (int i = n; i < g_ncuts; ++i) g_cuts[i].active = false;
}

// A line's transaction file opened to be written by the machine: the host user's own, never
// through a link; -1.
int open_tx_file(int line) {
    char path[1100];
    wb_tx_file_path(line, path, sizeof path);
    const int fd = mon_machine_fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The files' syncs at once: those the context takes are synced together (the file system then
// writes them in one commit of its own journal, not one each); the others, and all of them where
// the host takes no asynchronous sync, one by one. The lines of g_cuts from `first` whose fd is
// set; false when one failed (errno set). A sync that failed is never tried again: the kernel may
// have dropped the pages it could not write, and a second sync would succeed without them.
bool sync_tx_files(int first, int n) {
    iocb cb[kBatch];
    iocb* ptr[kBatch];
    int k = 0;
    for (int i = first; i < n && k < kBatch; ++i) {
        if (g_cuts[i].fd < 0 || g_cuts[i].synced) continue;
        cb[k] = iocb{};
        cb[k].aio_data = uint64_t(i);
        cb[k].aio_fildes = uint32_t(g_cuts[i].fd);
        cb[k].aio_lio_opcode = IOCB_CMD_FDSYNC;
        ptr[k] = &cb[k];
        ++k;
    }
    long sent = aio_ctx() ? syscall(SYS_io_submit, g_aio.ctx, long(k), ptr) : 0;
    if (sent < 0) sent = 0;   // -EINVAL (no asynchronous sync here), -EAGAIN: nothing was taken
    bool ok = true;
    int err = 0;
    io_event ev[kBatch];
    for (long got = 0; got < sent;) {
        const long e = syscall(SYS_io_getevents, g_aio.ctx, 1L, sent - got, ev, nullptr);
        if (e < 0 && errno == EINTR) continue;
        if (e <= 0) {   // a context that stopped answering: its syncs count as failed
            aio_give_up();
            errno = EIO;
            return false;
        }
        for (long j = 0; j < e; ++j) {
            const uint64_t i = ev[j].data;
            if (ev[j].res != 0) {
                ok = false;
                err = int(-ev[j].res);
            }
            if (i < uint64_t(n)) g_cuts[i].synced = true;   // done or failed: never again below
        }
        got += e;
    }
    for (int i = first; i < n && ok; ++i) {
        if (g_cuts[i].fd < 0 || g_cuts[i].synced) continue;
        g_cuts[i].synced = true;
        if (fdatasync(g_cuts[i].fd) != 0) {
            ok = false;
            err = errno;
        }
    }
    errno = err;
    return ok;
}

// The write-ahead rule of the transactions: a line's transaction file holds the texts that the
// items its transaction changed had before (image/routines/txn.cpp), written before each change and
// not synced. Before a pass that may hold a changed frame is journalled, the file of every line
// whose transaction had records at the snapshot is synced, with the cut of pass `number` (how far
// its records went), so that after a host crash the next start finds the images of every change
// the disk holds and puts back those and no others. A file whose last synced state has a cut of
// records (PIB tx_unsynced) is synced once more after its transaction ended, so a crash never
// brings back images a later pass's frames have overtaken; any other file needs no sync: a crash
// that loses what was written to it since leaves no cut of its head's generation, so nothing in it
// is put back. False when one could not be synced: the pass is then not journalled.
bool tx_files_synced(uint64_t number) {
    const MCB* m = mcb();
    const int n = m->pib_table ? std::min(int(m->npibs), g_ncuts) : 0;
    bool ok = true;
    int err = 0;
    for (int i = 0; i < n; ++i) {
        line_cut& c = g_cuts[i];
        c.fd = -1;
        c.synced = false;
        c.records = c.active && c.end > uint64_t(kTxRecordsAt);
        // Taken before the sync: a writer that marks the file after that is synced by the next pass.
        const uint32_t unsynced = __atomic_exchange_n(&pib_n(i)->tx_unsynced, 0u, __ATOMIC_SEQ_CST);
        if (!c.records && !unsynced) continue;
        c.fd = open_tx_file(i);
        if (c.fd < 0) continue;
        if (c.records) {
            const tx_cut cut{number, c.generation, 0, c.end};
            if (!write_all(c.fd, reinterpret_cast<const uint8_t*>(&cut), sizeof cut, tx_cut_at(number)) && ok) {
                ok = false;
                err = errno;
            }
        }
    }
    for (int first = 0; ok && first < n; first += kBatch)
        if (!sync_tx_files(first, std::min(n, first + kBatch))) {
            ok = false;
            err = errno;
        }
    for (int i = 0; i < n; ++i) {
        line_cut& c = g_cuts[i];
        if (c.fd < 0) continue;
        close(c.fd);
        // A file left unsynced, or holding a cut of records, is synced by the next pass too.
        if (c.records || !ok) __atomic_store_n(&pib_n(i)->tx_unsynced, 1u, __ATOMIC_SEQ_CST);
    }
    if (!ok) io_failed(err ? err : EIO, kJournalFile);
    return ok;
}

// How far a pass's frames got: not into the journal (nothing holds them but the pool), into the
// journal (they survive a crash, but a write in place failed), or in place as well.
enum class reached { nothing, journal, disk };

// The frames, journalled and written in place. Unless they reached the disk they stay modified.
reached journal_and_write(size_t n) {
    MCB* m = mcb();
    const size_t span = q4::journal_span(uint32_t(n));
    uint64_t at = m->journal_end;
    // A full journal starts over only once the in-place writes it covers are synced.
    if (at && at + span > kJournalBound) {
        if (!settle_disks()) return reached::nothing;
        at = 0;
    }
    const uint64_t number = m->pass_number + 1;
    uint8_t* recs = g_pass.buf + sizeof(journal_head);
    journal_head head{kJournalMagic, 0, uint32_t(n), uint32_t(number), m->disk_id, uint32_t(number >> 32), 0};
    head.sum = q4::journal_pass_sum(head, recs, n * kRecord);
    std::memcpy(g_pass.buf, &head, sizeof head);
    std::memset(g_pass.buf + sizeof head + n * kRecord, 0, span - sizeof head - n * kRecord);
    if (!tx_files_synced(number)) return reached::nothing;
    const int jfd = journal_fd();
    if (!write_all(jfd, g_pass.buf, span, off_t(at)) || fdatasync(jfd) != 0) {
        io_failed(jfd < 0 ? EBADF : errno, kJournalFile);
        return reached::nothing;
    }
    __atomic_store_n(&m->pass_number, number, __ATOMIC_SEQ_CST);
    __atomic_store_n(&m->journal_end, uint32_t(at + span), __ATOMIC_SEQ_CST);
    uint32_t used = 0;
    const bool ok = write_in_place(recs, n, &used);
    __atomic_or_fetch(&m->disks_unsynced, used, __ATOMIC_SEQ_CST);
    return ok ? reached::disk : reached::journal;
}

// The journal emptied and synced, once the disks hold everything it covered.
bool empty_journal() {
    const int fd = journal_fd();
    if (fd >= 0 && ftruncate(fd, 0) == 0 && fdatasync(fd) == 0) return true;
    io_failed(fd < 0 ? EBADF : errno, kJournalFile);
    return false;
}

// Under the pass lock: the frames of a pass whose process died before it was done are modified
// again (with the journal on, only a pass puts a buffer in kWriteStateWriting).
void take_back_dead_pass() {
    MCB* m = mcb();
    if (!__atomic_load_n(&m->pass_writer, __ATOMIC_SEQ_CST)) return;
    disable_sem();
    for (buffer_header* h = hdr(m->first_replaceable); h && h < hdr(m->last_header); ++h)
        if (h->wstate == q4::kWriteStateWriting && !__atomic_load_n(&h->busy, __ATOMIC_ACQUIRE)) {
            h->modified = 1;
            __atomic_store_n(&h->wstate, uint8_t(q4::kWriteStateNone), __ATOMIC_RELEASE);
        }
    enable_sem();
}

void give_back_memory() {
    if (int16_t(gmpcb.line) < 0 || g_pass.cap <= kKeptBuffer) return;   // the daemons keep theirs
    std::free(g_pass.buf);
    std::free(g_pass.list);
    g_pass.buf = nullptr;
    g_pass.list = nullptr;
    g_pass.cap = g_pass.list_cap = 0;
    std::free(g_place.order);
    std::free(g_place.idx);
    std::free(g_place.iov);
    g_place = place_scratch{};
}

uint32_t now_s() { return uint32_t(now_ns() / 1'000'000'000u); }

// For the crash tests only, when Q4_TEST_STOP_IN_PASS is in the process's environment: its first
// pass stops the process (SIGSTOP) with the buffer-pool lock held, just before the walk that takes
// the snapshot, so that a test can change the pool in that moment as other processes may.
void stop_for_test() {
    static const bool on = std::getenv("Q4_TEST_STOP_IN_PASS") != nullptr;
    static bool stopped;
    if (!on || stopped) return;
    stopped = true;
    raise(SIGSTOP);
}

PIB* pib_of_this_process() {
    MCB* m = mcb();
    if (!m->pib_table) return nullptr;
    for (int i = 0; i < m->npibs; ++i)
        if (pib_n(i)->pid == self_pid()) return pib_n(i);
    return nullptr;
}

}  // namespace

int writeback_pass() {
    MCB* m = mcb();
    if (m->pause_state) return 0;
    const int jfd = journal_fd();
    if (jfd < 0) return -1;
    PIB* me = pib_of_this_process();
    const bool mid_update = me && me->upd_pid == self_pid();
    if (mid_update) __atomic_store_n(&me->upd_wait, self_pid(), __ATOMIC_SEQ_CST);
    const int locked = pass_lock(jfd, F_WRLCK, true);
    if (mid_update) __atomic_store_n(&me->upd_wait, 0, __ATOMIC_SEQ_CST);
    if (locked != 0) return -1;
    take_back_dead_pass();
    __atomic_store_n(&m->pass_writer, self_pid(), __ATOMIC_SEQ_CST);
    __atomic_store_n(&m->pass_owner, self_pid(), __ATOMIC_SEQ_CST);
    wait_quiet();
    disable_sem();
    size_t n = 0;
    bool flight = false;
    bool room = cuts_room() && grow(count_modified() + 1 + kRoomSpare);
    stop_for_test();
    if (room) room = snapshot(&n);
    if (room) take_cuts();
    // Counted before the updates the snapshot held back go on: a count read after a change is
    // passed only by a pass whose snapshot holds the change.
    const uint32_t snap = room ? __atomic_add_fetch(&m->pass_snaps, 1u, __ATOMIC_SEQ_CST) : 0;
    if (room) flight = flight_record(g_pass.buf + sizeof(journal_head) + n * kRecord);
    enable_sem();
    __atomic_store_n(&m->pass_owner, 0, __ATOMIC_SEQ_CST);
    // A pass with nothing to write settles what the passes before it left unsynced, unless frames
    // are in flight: the disk alone would then hold frames nothing reaches, and the journal's last
    // pass is what lists them (nothing changed since it, so it lists these).
    reached got = reached::nothing;
    if (room && n == 0) got = flight || settle_disks() ? reached::disk : reached::nothing;
    else if (room) got = journal_and_write(n + (flight ? 1 : 0));
    const bool ok = got == reached::disk;
    // Frames in the journal survive a crash: the pass is complete, though they stay modified until
    // a pass writes them in place.
    if (got != reached::nothing) {
        __atomic_store_n(&m->pass_snaps_done, snap, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&m->passes_done, 1u, __ATOMIC_SEQ_CST);
        __atomic_store_n(&m->pass_ended_at, now_s(), __ATOMIC_SEQ_CST);
        __atomic_store_n(&m->pass_failed_at, 0u, __ATOMIC_SEQ_CST);
    } else {
        uint32_t none = 0;
        const uint32_t now = std::max(now_s(), 1u);
        __atomic_compare_exchange_n(&m->pass_failed_at, &none, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    pass_done(n, ok);
    __atomic_store_n(&m->pass_writer, 0, __ATOMIC_SEQ_CST);
    pass_lock(jfd, F_UNLCK, false);
    give_back_memory();
    return got != reached::nothing ? 0 : -1;
}

void wb_tx_file_path(int line, char* out, size_t cap) {
    std::snprintf(out, cap, "%sq4tx.%x.%d", q4::tmpdir(), unsigned(mcb()->ipc_key), line);
}

void wb_close_files() {
    if (g_pass.pid == self_pid()) close_descriptors();
    g_pass.pid = 0;
    g_pass.machine[0] = 0;
}

int wb_pass_durable() {
    MCB* m = mcb();
    if (!m) return 0;
    // A paused database writes nothing: the pass waits for the resume (the pause ends by itself).
    while (__atomic_load_n(&m->pause_state, __ATOMIC_SEQ_CST)) {
        end_if_asked();
        usleep(50000);
    }
    return writeback_pass();
}

namespace {
pthread_mutex_t* signaler_life(MCB* m) {
    static_assert(sizeof(pthread_mutex_t) <= sizeof m->signaler_life);
    return reinterpret_cast<pthread_mutex_t*>(m->signaler_life);
}
}  // namespace

void wb_signaler_takes_life() {
    MCB* m = mcb();
    assert(m);
    // Robust: on the holder's end, however it ends, the kernel replaces the owner in the word with
    // FUTEX_OWNER_DIED, before the process could be found gone any other way.
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(signaler_life(m), &a);
    pthread_mutexattr_destroy(&a);
    pthread_mutex_lock(signaler_life(m));
}

bool wb_signaler_gone() {
    MCB* m = mcb();
    const int32_t pid = m ? __atomic_load_n(&m->signaler_pid, __ATOMIC_SEQ_CST) : 0;
    if (pid <= 0) return false;
    // The owner the word names is a thread id; the signaler's one thread is its process.
    const int word = __atomic_load_n(&signaler_life(m)->__data.__lock, __ATOMIC_ACQUIRE);
    if ((word & FUTEX_TID_MASK) == pid && !(word & FUTEX_OWNER_DIED)) return false;
    const int saved = errno;
    const bool gone = pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
    errno = saved;
    return gone;
}

uint32_t wb_snapshots() { return __atomic_load_n(&mcb()->pass_snaps, __ATOMIC_SEQ_CST); }

int wb_pass_after(uint32_t snaps) {
    MCB* m = mcb();
    if (!m) return 0;
    for (useconds_t us = 1000;;) {
        if (int32_t(__atomic_load_n(&m->pass_snaps_done, __ATOMIC_SEQ_CST) - snaps) > 0) return 0;
        end_if_asked();
        const int32_t w = __atomic_load_n(&m->pass_writer, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&m->pause_state, __ATOMIC_SEQ_CST) || (w && !process_gone(w))) {
            us = nap(us);   // a pass under way (or a pause): its end is waited for, then looked at
            continue;
        }
        // None under way: this caller's own, after which the count has passed snaps unless it failed.
        if (writeback_pass() != 0) return -1;
        us = 1000;
    }
}

bool wb_pass_failing() {
    const MCB* m = mcb();
    return m && __atomic_load_n(&m->pass_failed_at, __ATOMIC_SEQ_CST) != 0;
}

namespace {
// Whether the disk takes a pass again after passes failed (the space came back): this process runs
// one, at most once a second, when none is under way. Until one completes updates stay refused, and
// a refused updater that waited for the flushers' next pass would be refused for up to a period
// after the disk took writes again.
bool pass_reaches_again() {
    static uint32_t tried_at;
    const MCB* m = mcb();
    const uint32_t now = now_s();
    const int32_t w = __atomic_load_n(&m->pass_writer, __ATOMIC_SEQ_CST);
    if (now == tried_at || (w && !process_gone(w)) || __atomic_load_n(&m->pause_state, __ATOMIC_SEQ_CST)) return false;
    tried_at = now;
    return writeback_pass() == 0 && __atomic_load_n(&m->pass_failed_at, __ATOMIC_SEQ_CST) == 0;
}
}  // namespace

bool wb_writes_refused() {
    const MCB* m = mcb();
    if (!m) return false;
    if (wb_signaler_gone()) return true;
    const uint32_t since = __atomic_load_n(&m->pass_failed_at, __ATOMIC_SEQ_CST);
    return since && now_s() - since >= uint32_t(flush_period_s()) && !pass_reaches_again();
}

void wb_failure_text(char* out, size_t n) {
    const MCB* m = mcb();
    const int file = __atomic_load_n(&m->wb_file, __ATOMIC_SEQ_CST);
    const int err = __atomic_load_n(&m->wb_errno, __ATOMIC_SEQ_CST);
    char path[1200] = "?";
    const disk_entry* t = disk_table();
    if (file == kJournalFile) journal_path(path, sizeof path);
    else if (t && file >= 0 && file < m->ndisks && t[file].path) std::snprintf(path, sizeof path, "%s", t[file].path);
    std::snprintf(out, n, "%s on %s", err ? std::strerror(err) : "no error recorded", path);
}

int flush_period_s() {
    const MCB* m = mcb();
    const int p = std::max(int32_t(ws(m->flush_period)), int32_t(kMinFlushPeriod));
    const int p2 = int32_t(ws(m->flush_period2));
    return p2 > 0 && p2 < p ? p2 : p;
}

namespace {

// Whether this updater takes an overdue pass over: one does per period (it claims the moment).
bool claim_overdue_pass(MCB* m, uint32_t now, uint32_t bound) {
    uint32_t claimed = __atomic_load_n(&m->pass_claimed_at, __ATOMIC_SEQ_CST);
    return now - claimed > bound &&
           __atomic_compare_exchange_n(&m->pass_claimed_at, &claimed, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// While a pass is under way (a daemon's or an updater's), naps that leave it the cores: until it
// completes, its process is gone, or a second has passed.
void leave_cores_to_pass(MCB* m) {
    constexpr uint64_t kYieldNs = 1'000'000'000u;
    const uint32_t done = __atomic_load_n(&m->passes_done, __ATOMIC_SEQ_CST);
    const auto under_way = [m, done] {
        const int32_t w = __atomic_load_n(&m->pass_writer, __ATOMIC_SEQ_CST);
        return w && !process_gone(w) && __atomic_load_n(&m->passes_done, __ATOMIC_SEQ_CST) == done;
    };
    const uint64_t until = now_ns() + kYieldNs;
    for (useconds_t us = 1000; under_way() && now_ns() < until; us = nap(us)) {}
}

}  // namespace

// The flushers keep the period; updaters step in only once it has run out by a grace (which a
// flusher woken late does not use up). On cores saturated by updaters the kernel has been seen to
// leave the daemons runnable and unrun for tens of seconds, a flusher even in the middle of its
// pass: then one updater takes the pass over, and the others leave the cores to a pass under way
// before they update again.
// Every update ends here, so the common answer (not overdue) is had from the coarse reading of the
// same monotonic clock, which costs no clock read of its own: it lags the fine one by a tick at
// most, so it never finds a pass overdue that the fine one would not, and sees one due at most a
// tick late; only when it finds one overdue is the fine clock asked.
namespace {
uint32_t coarse_now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return uint32_t(t.tv_sec);
}
}  // namespace

void wb_pass_if_overdue() {
    constexpr uint32_t kGraceS = 2;
    MCB* m = mcb();
    if (!m || m->pause_state) return;
    uint32_t ended = __atomic_load_n(&m->pass_ended_at, __ATOMIC_SEQ_CST);
    const uint32_t bound = uint32_t(flush_period_s()) + kGraceS;
    const uint32_t coarse = coarse_now_s();
    if (ended != 0 && (coarse < ended || coarse - ended <= bound)) return;
    const uint32_t now = now_s();
    if (ended == 0) {   // the first look since the boot starts the clock
        __atomic_compare_exchange_n(&m->pass_ended_at, &ended, now, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        return;
    }
    if (now - ended <= bound) return;
    if (claim_overdue_pass(m, now, bound)) writeback_pass();
    else leave_cores_to_pass(m);
}

namespace {

// Under the pass lock, the disks settled: the journal holds one pass of nothing but the frames
// updates in flight still list (a line whose process died in an update, or owing frames, keeps
// its list), so the next start gives back those that nothing reaches; or it is emptied when no
// update lists any.
bool keep_flight_only() {
    if (!grow(1)) return false;
    disable_sem();
    const bool flight = flight_record(g_pass.buf + sizeof(journal_head));
    enable_sem();
    return empty_journal() && (!flight || journal_and_write(1) == reached::disk);
}

}  // namespace

// The clean stop's last step: a pass, the disks synced, then the journal emptied but for the
// frames updates in flight still list, so the disk alone holds the machine's files. 0, or -1 when
// a write or sync failed.
int writeback_settle() {
    if (writeback_pass() != 0) return -1;
    const int jfd = journal_fd();
    if (jfd < 0 || pass_lock(jfd, F_WRLCK, true) != 0) return -1;
    own_descriptors();
    const bool ok = settle_disks() && keep_flight_only();
    pass_lock(jfd, F_UNLCK, false);
    return ok ? 0 : -1;
}

void wb_stop_note(bool reached) {
    MCB* m = mcb();
    const bool failed = !reached || __atomic_load_n(&m->relay_needed, __ATOMIC_SEQ_CST) ||
                        __atomic_load_n(&m->pass_failed_at, __ATOMIC_SEQ_CST);
    if (failed) m->stop_writeback = q4::kStopWbFailed;
    else if (m->stop_writeback != q4::kStopWbFailed) m->stop_writeback = q4::kStopWbReached;
}

namespace {

uint64_t new_disk_id() {
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) id = now_ns() ^ (uint64_t(self_pid()) << 40);
    return id ? id : 1;
}

// Boot: the disk's mark as the passes of this boot go on from it; a disk without one gets a new id
// (it is written once the journal an older build left is laid down). false when the mark is
// damaged or cannot be read: no journal can then be told to be this disk's.
bool take_mark(q4::pass_mark* mark) {
    MCB* m = mcb();
    if (!read_mark(mark)) return false;
    const q4::mark_state st = q4::pass_mark_state(*mark);
    if (st == q4::mark_state::damaged) return false;
    m->disk_id = st == q4::mark_state::valid ? mark->disk : new_disk_id();
    m->pass_number = m->pass_marked = mark->number;
    return true;
}

}  // namespace

// Boot: the journal's chain of complete passes of this disk, those numbered beyond the disk's
// mark, is written in place in order and the disks synced; the mark then names the last of them
// and the journal is emptied. 1 when a pass was replayed, 0 when none was, -1 when the replay
// failed, -2 when the mark is damaged and the journal is not empty.
int journal_replay() {
    const int fd = journal_fd();
    if (fd < 0) return 0;
    own_descriptors();
    MCB* m = mcb();
    m->journal_end = 0;
    m->disks_unsynced = 0;
    m->relay_needed = 0;
    m->pass_failed_at = 0;
    m->pass_writer = 0;
    q4::pass_mark mark{};
    if (!take_mark(&mark)) {
        if (lseek(fd, 0, SEEK_END) > 0) return -2;
        mark = q4::pass_mark{};   // nothing to lay down: the mark is written anew below
        m->disk_id = new_disk_id();
        m->pass_number = m->pass_marked = 0;
    }
    int rc = 0;
    uint32_t used = 0;
    uint64_t last = mark.number;
    journal_head head{};
    for (uint64_t at = 0; rc >= 0 && read_pass(fd, at, mark, &head, &g_pass.buf, &g_pass.cap) &&
                          q4::journal_follows(head, at == 0, last);
         at += q4::journal_span(head.count, head.magic)) {
        const uint64_t number = q4::journal_number(head);
        // A pass the mark already covers is on the disk: laying it again would undo later ones.
        if (number > mark.number || mark.magic != q4::kPassMarkMagic)
            rc = write_in_place(g_pass.buf + q4::journal_head_size(head.magic), head.count, &used) ? 1 : -1;
        last = number;
    }
    if (mark.magic != q4::kPassMarkMagic) last = 0;   // an older build's numbers are not this disk's
    m->pass_number = std::max(last, mark.number);
    if (rc >= 0 && used && !sync_disks(used)) rc = -1;
    if (rc >= 0 && !write_mark(m->pass_number)) rc = -1;
    if (rc >= 0) empty_journal();
    tx_cuts_after_replay(m->pass_number);
    m->journal_end = 0;
    m->disks_unsynced = 0;
    m->relay_needed = 0;
    give_back_memory();
    return rc;
}

void tx_cuts_after_replay(uint64_t last) {
    const MCB* m = mcb();
    for (int i = 0; m->pib_table && i < m->npibs; ++i) {
        const int fd = open_tx_file(i);
        if (fd < 0) continue;
        bool cut = false;
        for (int k = 0; k < kTxCuts; ++k) {
            tx_cut c{};
            const off_t at = kTxCutsAt + off_t(k * sizeof c);
            if (pread(fd, &c, sizeof c, at) != ssize_t(sizeof c) || c.pass <= last) continue;
            const tx_cut none{};
            cut |= write_all(fd, reinterpret_cast<const uint8_t*>(&none), sizeof none, at);
        }
        if (cut && fdatasync(fd) != 0) io_failed(errno, kJournalFile);
        close(fd);
    }
}

}  // namespace mon
