// Atomic write-back passes and the two journals beside the disk.
//
// A pass takes a snapshot of every modified buffer at one moment when no update of a file is half
// done, writes it whole to a journal ("<first disk>.journal" and ".journal2" in turn) with one call
// and syncs it: from then on the pass survives a crash. It then writes the frames in place without
// waiting for them. The disks are synced only before a journal is written again, so one disk sync
// serves two passes: journal k always covers the in-place writes of its pass until they are synced
// (MCB `journals_unsynced`). After a crash the disk therefore holds the state of the last pass
// that finished its journal: boot replays the complete journals, older first (their in-place
// writes may have been cut), and drops an incomplete one (the pass before it is whole on disk or in
// the other journal). Every in-place write of a modified frame goes through a pass; a pass with
// nothing to write syncs what earlier passes left unsynced, so a quiet machine's disk is settled.
//
// Contract:
// - One pass at a time on a machine: an open-file-description lock on the first journal, which
//   the kernel drops when its holder dies.
// - A journal is written again only once the in-place writes it covers are synced; the pass's
//   number and the journal's unsynced bit are stored before its first in-place write.
// - The quiet moment: the pass owner's pid stands in MCB `pass_owner` while it waits for the
//   updates under way to end and copies the frames; an update (the hashed-file store's first
//   group-update lock or space latch, `wb_update_begin`) does not begin while a live owner stands
//   there, and its process's PIB names it (`upd_pid`) until its last such lock is let go. A process
//   that waits for the pass lock in the middle of an update says so (`upd_wait`): it stores nothing
//   while it waits, so the pass takes its frames as they are, as a kill at that moment would leave
//   them (the hashed files keep every group readable at every step of an update).
// - The frames of a pass are copied and their buffers put in write state 3 under the buffer-pool
//   lock; a store after the copy marks the buffer modified again for the next pass. A buffer is
//   reusable only once its pass has it on disk.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include "monitor/monitor.h"
#include "q4/einfo.h"
#include "q4/journal.h"
#include "q4/proc_alive.h"

namespace mon {

namespace {

constexpr int kQuietWaitMs = 5000;   // an update that takes longer than this is not waited for
constexpr int kRunMax = 64;          // frames in place with one call
using q4::journal_head;
using q4::kJournalMagic;

struct pass_state {
    int pid = 0;              // the process the descriptors below were opened by
    int journal[2] = {-1, -1};
    int disk[q4::kMaxDisks];
    uint8_t* buf = nullptr;   // head, FID table, frames
    size_t cap = 0;
    buffer_header** list = nullptr;
    size_t list_cap = 0;
};
pass_state g_pass;

const disk_entry* disk_table() { return reinterpret_cast<const disk_entry*>(mcb()->disk_cfg); }

bool journal_path(char* out, size_t n, int k = 0) {
    const disk_entry* t = disk_table();
    if (!t || mcb()->ndisks == 0 || !t[0].path || !t[0].path[0]) return false;
    return std::snprintf(out, n, "%s%s", t[0].path, q4::kJournalSuffixes[k]) < int(n);
}

// Descriptors of this process (a forked process opens its own: the pass lock belongs to an open
// file description).
void own_descriptors() {
    if (g_pass.pid == getpid()) return;
    g_pass.pid = getpid();
    g_pass.journal[0] = g_pass.journal[1] = -1;
    for (int& fd : g_pass.disk) fd = -1;
}

// Journal k's descriptor; journal 0 also carries the pass lock.
int journal_fd(int k = 0) {
    own_descriptors();
    if (g_pass.journal[k] >= 0) return g_pass.journal[k];
    char path[1200];
    if (!journal_path(path, sizeof path, k)) return -1;
    g_pass.journal[k] = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    return g_pass.journal[k];
}

int disk_fd(int index) {
    own_descriptors();
    if (index < 0 || index >= q4::kMaxDisks || index >= mcb()->ndisks) return -1;
    if (g_pass.disk[index] >= 0) return g_pass.disk[index];
    const disk_entry* t = disk_table();
    if (!t || !t[index].path) return -1;
    g_pass.disk[index] = open(t[index].path, O_RDWR | O_CLOEXEC);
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

uint64_t checksum(const uint8_t* p, size_t n) { return q4::journal_sum(p, n); }

bool grow(size_t frames) {
    const size_t need = sizeof(journal_head) + frames * (4 + size_t(q4::kFrameSize));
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

PIB* pib_n(int i) { return reinterpret_cast<PIB*>(mcb()->pib_table) + i; }

// A process other than this one in the middle of an update, storing.
bool updating(PIB* p) {
    const int32_t u = __atomic_load_n(&p->upd_pid, __ATOMIC_SEQ_CST);
    if (u == 0 || u == getpid() || u != p->pid) return false;
    if (__atomic_load_n(&p->upd_wait, __ATOMIC_SEQ_CST) == u) return false;
    return !process_gone(u);
}

void wait_quiet() {
    MCB* m = mcb();
    if (!m->pib_table) return;
    for (int waited = 0; waited < kQuietWaitMs * 10; ++waited) {
        bool busy = false;
        for (int i = 0; i < m->npibs && !busy; ++i) busy = updating(pib_n(i));
        if (!busy) return;
        usleep(100);
    }
}

constexpr size_t kRecord = q4::kJournalRecord;   // a journal record: the FID, then the frame
static_assert(q4::kJournalRecord == 4 + q4::kFrameSize);

// Under the buffer-pool lock: the modified frames copied as journal records from out, their
// buffers in write state 3; at most limit of them.
size_t snapshot(uint8_t* out, size_t limit) {
    MCB* m = mcb();
    buffer_header* first = hdr(m->first_replaceable);
    buffer_header* end = hdr(m->last_header);
    size_t n = 0;
    for (buffer_header* h = first; h && h < end && n < limit; ++h) {
        if (!h->modified || !h->fid || (h->lockf & q4::kLockWriteHold)) continue;
        if (h->wstate != 0 && h->wstate != 4) continue;
        if (__atomic_load_n(&h->busy, __ATOMIC_ACQUIRE)) continue;
        h->wstate = 3;
        h->modified = 0;
        const uint32_t fid = ws(h->fid);
        std::memcpy(out + n * kRecord, &fid, 4);
        std::memcpy(out + n * kRecord + 4, buf_of(h), q4::kFrameSize);
        g_pass.list[n++] = h;
    }
    return n;
}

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

// Writes frame images in place in the order of their FIDs, runs of consecutive frames with one call
// each, without waiting for them; every disk written gets its bit in *used. false on the first failure.
bool write_in_place(const uint8_t* recs, size_t n, uint32_t* used) {
    uint64_t* order = static_cast<uint64_t*>(std::malloc(n * sizeof(uint64_t)));
    if (!order) return false;
    for (size_t i = 0; i < n; ++i) {
        uint32_t fid;
        std::memcpy(&fid, recs + i * kRecord, 4);
        order[i] = uint64_t(fid) << 32 | i;
    }
    std::sort(order, order + n);
    bool ok = true;
    for (size_t i = 0; i < n && ok;) {
        const uint32_t fid = uint32_t(order[i] >> 32);
        int index = 0;
        const off_t at = offset_of(fid, &index);
        uint32_t run[kRunMax];
        int k = 0;
        run[k++] = uint32_t(order[i]);
        // Frames that follow on the same disk, without a bad-track shift between them.
        while (i + k < n && k < kRunMax && uint32_t(order[i + k] >> 32) == fid + uint32_t(k)) {
            int next_index = 0;
            if (offset_of(fid + uint32_t(k), &next_index) != at + off_t(k) * q4::kFrameSize || next_index != index) break;
            run[k] = uint32_t(order[i + k]);
            ++k;
        }
        i += size_t(k);
        if (at < 0) continue;   // no disk holds it: nothing ever can write it
        const int fd = disk_fd(index);
        if (fd < 0 || !write_run(fd, recs, run, k, at)) {
            struct { int32_t err; uint32_t fid; } rec{errno, fid};
            logerr(q4::kLogBlockWrite, &rec, sizeof rec);
            ok = false;
        }
        *used |= 1u << index;
    }
    std::free(order);
    return ok;
}

// Syncs the disks of mask; false when one fails.
bool sync_disks(uint32_t mask) {
    bool ok = true;
    for (int k = 0; k < q4::kMaxDisks; ++k)
        if ((mask & (1u << k)) && fdatasync(disk_fd(k)) != 0) {
            const int32_t e = errno;
            logerr(q4::kLogBlockWrite, &e, sizeof e);
            ok = false;
        }
    return ok;
}

// Under the pass lock: every in-place write of the passes so far on disk for good, so neither
// journal is needed for them any longer.
bool settle_disks() {
    MCB* m = mcb();
    const uint32_t mask = __atomic_load_n(&m->disks_unsynced, __ATOMIC_SEQ_CST);
    if (mask && !sync_disks(mask)) return false;
    __atomic_and_fetch(&m->disks_unsynced, ~mask, __ATOMIC_SEQ_CST);
    __atomic_store_n(&m->journals_unsynced, uint8_t(0), __ATOMIC_SEQ_CST);
    return true;
}

void pass_done(size_t n, bool ok) {
    for (size_t i = 0; i < n; ++i) {
        buffer_header* h = g_pass.list[i];
        if (!ok) h->modified = 1;
        __atomic_store_n(&h->wstate, uint8_t(0), __ATOMIC_RELEASE);
    }
}

// The frames, journalled and written in place; false when a write failed (the frames stay modified).
bool journal_and_write(size_t n) {
    MCB* m = mcb();
    const uint32_t seq = m->pass_seq + 1;
    const int k = int(seq & 1);
    // The journal about to be written may be the only whole copy of its pass's frames.
    if ((m->journals_unsynced & (1u << k)) && !settle_disks()) return false;
    uint8_t* recs = g_pass.buf + sizeof(journal_head);
    journal_head head{kJournalMagic, checksum(recs, n * kRecord), uint32_t(n), seq};
    std::memcpy(g_pass.buf, &head, sizeof head);
    const int jfd = journal_fd(k);
    const size_t bytes = sizeof head + n * kRecord;
    if (jfd < 0 || !write_all(jfd, g_pass.buf, bytes, 0) || fdatasync(jfd) != 0) {
        const int32_t e = errno;
        logerr(q4::kLogBlockWrite, &e, sizeof e);
        return false;
    }
    __atomic_store_n(&m->pass_seq, seq, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&m->journals_unsynced, uint8_t(1u << k), __ATOMIC_SEQ_CST);
    uint32_t used = 0;
    const bool ok = write_in_place(recs, n, &used);
    __atomic_or_fetch(&m->disks_unsynced, used, __ATOMIC_SEQ_CST);
    return ok;
}

// Both journals emptied and synced, once the disks hold everything they covered.
bool empty_journals() {
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
        const int fd = journal_fd(k);
        if (fd < 0) continue;
        ok = ftruncate(fd, 0) == 0 && fdatasync(fd) == 0 && ok;
    }
    return ok;
}

void give_back_memory() {
    if (int16_t(gmpcb.line) < 0) return;   // the daemons keep theirs
    std::free(g_pass.buf);
    std::free(g_pass.list);
    g_pass.buf = nullptr;
    g_pass.list = nullptr;
    g_pass.cap = g_pass.list_cap = 0;
}

PIB* pib_of_this_process() {
    MCB* m = mcb();
    if (!m->pib_table) return nullptr;
    for (int i = 0; i < m->npibs; ++i)
        if (pib_n(i)->pid == getpid()) return pib_n(i);
    return nullptr;
}

}  // namespace

bool journal_on() {
    char path[1200];
    return mcb() && journal_path(path, sizeof path);
}

int writeback_pass() {
    MCB* m = mcb();
    if (m->pause_state) return 0;
    const int jfd = journal_fd();
    if (jfd < 0) return -1;
    PIB* me = pib_of_this_process();
    const bool mid_update = me && me->upd_pid == getpid();
    if (mid_update) __atomic_store_n(&me->upd_wait, int32_t(getpid()), __ATOMIC_SEQ_CST);
    const int locked = pass_lock(jfd, F_WRLCK, true);
    if (mid_update) __atomic_store_n(&me->upd_wait, 0, __ATOMIC_SEQ_CST);
    if (locked != 0) return -1;
    __atomic_store_n(&m->pass_owner, int32_t(getpid()), __ATOMIC_SEQ_CST);
    wait_quiet();
    disable_sem();
    size_t n = 0;
    const size_t limit = count_modified();
    const bool room = grow(limit + 1);
    if (room) n = snapshot(g_pass.buf + sizeof(journal_head), limit);
    enable_sem();
    __atomic_store_n(&m->pass_owner, 0, __ATOMIC_SEQ_CST);
    // A pass with nothing to write settles what the passes before it left unsynced.
    const bool ok = room && (n == 0 ? settle_disks() : journal_and_write(n));
    if (ok) __atomic_add_fetch(&m->passes_done, 1u, __ATOMIC_SEQ_CST);
    pass_done(n, ok);
    pass_lock(jfd, F_UNLCK, false);
    give_back_memory();
    return ok ? 0 : -1;
}

// The hashed-file store's updates: a new one waits while a pass takes its snapshot.
void wb_update_begin() {
    PIB* p = own_pib();
    if (!p || !p->pid) return;
    MCB* m = mcb();
    for (;;) {
        __atomic_store_n(&p->upd_pid, int32_t(getpid()), __ATOMIC_SEQ_CST);
        const int32_t owner = __atomic_load_n(&m->pass_owner, __ATOMIC_SEQ_CST);
        if (owner == 0 || owner == getpid() || process_gone(owner)) return;
        __atomic_store_n(&p->upd_pid, 0, __ATOMIC_SEQ_CST);
        while (__atomic_load_n(&m->pass_owner, __ATOMIC_SEQ_CST) == owner && !process_gone(owner)) usleep(200);
    }
}

void wb_update_end() {
    PIB* p = own_pib();
    if (p) __atomic_store_n(&p->upd_pid, 0, __ATOMIC_SEQ_CST);
}

// The clean stop's last step: a pass, the disks synced, then both journals emptied, so the disk
// alone holds the machine. 0, or -1 when a write or sync failed.
int writeback_settle() {
    if (writeback_pass() != 0) return -1;
    const int jfd = journal_fd();
    if (jfd < 0 || pass_lock(jfd, F_WRLCK, true) != 0) return -1;
    const bool ok = settle_disks() && empty_journals();
    pass_lock(jfd, F_UNLCK, false);
    return ok ? 0 : -1;
}

namespace {

// Journal k's head when it holds a complete pass, with its records read into the pass buffer.
bool read_journal(int k, journal_head* head) {
    const int fd = journal_fd(k);
    if (fd < 0 || pread(fd, head, sizeof *head, 0) != ssize_t(sizeof *head)) return false;
    if (head->magic != kJournalMagic || head->count == 0) return false;
    const off_t size = lseek(fd, 0, SEEK_END);
    const uint64_t body = uint64_t(head->count) * kRecord;
    if (uint64_t(size) < sizeof *head + body || !grow(head->count)) return false;
    uint8_t* recs = g_pass.buf + sizeof *head;
    return pread(fd, recs, size_t(body), sizeof *head) == ssize_t(body) && checksum(recs, size_t(body)) == head->sum;
}

// Journal k's pass written in place again when it is complete: 1 written, 0 nothing to write, -1 failed.
int replay_one(int k, uint32_t* used) {
    journal_head head{};
    if (!read_journal(k, &head)) return 0;
    return write_in_place(g_pass.buf + sizeof head, head.count, used) ? 1 : -1;
}

}  // namespace

// Boot: the complete journals are written in place, older pass first, and the disks synced; both
// journals are then emptied. 1 when a journal was replayed, 0 when none was, -1 when the replay failed.
int journal_replay() {
    if (journal_fd(0) < 0) return 0;
    journal_head h[2]{};
    for (int k = 0; k < 2; ++k) {
        const int fd = journal_fd(k);
        if (fd < 0 || pread(fd, &h[k], sizeof h[k], 0) != ssize_t(sizeof h[k]) || h[k].magic != kJournalMagic)
            h[k] = journal_head{};
    }
    const int first = h[1].magic == kJournalMagic && (h[0].magic != kJournalMagic || q4::journal_older(h[1].seq, h[0].seq)) ? 1 : 0;
    int rc = 0;
    uint32_t used = 0;
    for (int i = 0; i < 2 && rc >= 0; ++i) {
        const int r = replay_one(i == 0 ? first : 1 - first, &used);
        rc = r < 0 ? -1 : (r > 0 ? 1 : rc);
    }
    if (rc >= 0 && used && !sync_disks(used)) rc = -1;
    if (rc >= 0) empty_journals();
    MCB* m = mcb();
    m->pass_seq = 0;
    m->disks_unsynced = 0;
    m->journals_unsynced = 0;
    give_back_memory();
    return rc;
}

}  // namespace mon
