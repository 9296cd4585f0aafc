// The flusher processes of a machine: each writes the modified frames of its own range of the buffer
// pool back to the disk files, alone or gathered with the frames after them into one block write,
// when its flush period runs out or when the signaler forwards a flush request. Flusher 0 also
// brings a signaler back when the recorded one is gone. The status display of the daemons' blocks.
//
// Contract: every decision that changes a buffer's write state, busy byte or modified byte is made
// under the buffer-pool lock with the flusher's control block entry recorded as its owner; the copy
// and the disk write happen after the lock is let go, protected by write state 3. A buffer is marked
// busy only together with the flusher's pid, so that a flusher that dies there is not waited for. A
// write that fails marks its frames modified again: a later pass writes them.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include "monitor/monitor.h"
#include "q4/daemon_cb.h"
#include "q4/daemon_msg.h"
#include "q4/paths.h"
#include "q4/proc_alive.h"
#include "vmhost/host.h"

extern "C" {
volatile sig_atomic_t vm_stop_flag;
}

namespace {

constexpr int kDiskSlots = 64;
constexpr int kBlockMax = 64;
constexpr int kBlockDefault = 16;           // a configured limit of 1
constexpr size_t kBlockListBytes = 4096;    // the gathered headers' addresses
constexpr size_t kBlockBufferBytes = kBlockListBytes + size_t(kBlockMax) * q4::kFrameSize;
constexpr int kLogError = 1, kLogProgress = 2, kLogTrace = 3;
constexpr uint8_t kBusy = 1;
constexpr int kMaxIdlePasses = 16;      // passes of one idle flush, however busy the pool

int g_fd[kDiskSlots];
int g_block_limit;          // 0: block writes off
uint8_t* g_block_buffer;
FILE* g_log;

MCB* m() { return vm_mcb(); }
int count() {
    const int n = m() ? m()->nflushers : 0;
    return n > q4::kFlusherMax ? q4::kFlusherMax : n;
}

buffer_header* header(int index) {
    return reinterpret_cast<buffer_header*>(m()->first_replaceable) + index;
}

int log_level() { return (mcb_gulmlog_get() >> 12) & 0xF; }

__attribute__((format(printf, 2, 3))) void flog(int level, const char* fmt, ...) {
    if (log_level() < level) return;
    if (!g_log && !(g_log = vm_open_daemon_log("q4flusher.log"))) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(g_log, "%d, %s\n", int(getpid()), text);
    fflush(g_log);
}

void log_errno(int code, int e) {
    const int32_t w = e;
    logperr(code, sizeof w, &w);
}

void log_text(const char* fmt, int value) {
    char text[128];
    const int n = snprintf(text, sizeof text, fmt, value);
    logperr(32, n, text);
}

void set_busy(buffer_header* h) {
    h->busy_pid = getpid();
    __atomic_store_n(&h->busy, kBusy, __ATOMIC_RELEASE);
}
void clear_busy(buffer_header* h) {
    h->busy_pid = 0;
    __atomic_store_n(&h->busy, uint8_t(0), __ATOMIC_RELEASE);
}
void set_state(buffer_header* h, uint8_t s) { __atomic_store_n(&h->wstate, s, __ATOMIC_RELEASE); }
bool no_write(const buffer_header* h) { return h->lockf & q4::kLockWriteHold; }

// A write that did not reach the disk: the frames are still only in their buffers.
void write_failed(buffer_header* const* list, int n) {
    for (int i = 0; i < n; ++i) {
        list[i]->modified = 1;
        set_state(list[i], 0);
    }
}

void on_alarm(int) {}
// SIGTERM ends a flusher only while the machine is shutting down or being killed.
void on_term(int) {
    const MCB* mc = vm_mcb();
    if (mc && mc->kill_word) vm_stop_flag = 1;
}
void on_child(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
    errno = saved;
}

}  // namespace

extern "C" {

FILE* vm_open_daemon_log(const char* name) {
    char path[1100];
    q4::path_join(path, sizeof path, q4::tmpdir(), name);
    const int fd = vm_open_fixed(path, O_WRONLY | O_APPEND | O_CREAT);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f && fd >= 0) close(fd);
    return f;
}

int mcb_gulmlog_get(void) { return m() ? int(m()->log_level & 0xFFFF) : 0; }

flcb_entry* flcb(int i) { return FLCB ? reinterpret_cast<flcb_entry*>(FLCB) + i : nullptr; }
slcb_block* slcb(void) { return reinterpret_cast<slcb_block*>(SLCB); }

void vm_daemon_signals(void) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    sigemptyset(&a.sa_mask);
    a.sa_handler = on_alarm;
    sigaction(SIGALRM, &a, nullptr);
    sigaction(SIGUSR2, &a, nullptr);
    a.sa_handler = on_term;
    sigaction(SIGTERM, &a, nullptr);
    a.sa_handler = on_child;
    a.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &a, nullptr);
    a.sa_flags = 0;
    a.sa_handler = SIG_IGN;
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTTOU, SIGTTIN}) sigaction(s, &a, nullptr);
}

// ---- the buffer-pool lock with the flusher's entry as owner ----

void flusher_lock(int i) {
    const uint64_t own = gmpcb.pib;
    gmpcb.pib = uint64_t(flcb(i));
    disable_sem();
    gmpcb.pib = own;
}

void flusher_unlock(int i) {
    const uint64_t own = gmpcb.pib;
    gmpcb.pib = uint64_t(flcb(i));
    enable_sem();
    gmpcb.pib = own;
}

// ---- writes ----

DCB* flusher_find_disk(uint32_t fid) { return int32_t(fid) <= 0 ? nullptr : mon::find_disk(fid); }

int cancel_write(buffer_header* h) {
    if (h->wstate != 4 || no_write(h)) return 1;
    if (h->modified) return 0;
    h->wstate = 0;
    return 1;
}

// A positioned write of size bytes at offset_kb; the byte count written, -1 when positioning failed.
ssize_t write_buffer(DCB* d, const void* data, uint32_t offset_kb, size_t size) {
    const int fd = g_fd[d->fd_off / 4 < kDiskSlots ? d->fd_off / 4 : 0];
    const off_t want = off_t(offset_kb) * 1024;
    off_t at;
    while ((at = lseek(fd, want, SEEK_SET)) < 0 && errno == EINTR) flog(kLogError, "EINTR on seek");
    if (at != want) {
        const int e = errno;
        log_errno(16, e);
        flog(kLogError, "seek error: fd %d offset %016lx errno %d", fd, long(want), e);
        return -1;
    }
    ssize_t w;
    while ((w = write(fd, data, size)) < 0 && errno == EINTR) flog(kLogError, "EINTR on write");
    if (w != ssize_t(size)) {
        const int e = w < 0 ? errno : 0;
        log_errno(15, e);
        flog(kLogError, "write error: fd %d size %d errno %d", fd, int(size), e);
    }
    return w;
}

// The KB position of fid on its disk, as every reader of the disk computes it.
uint32_t block_offset(DCB* d, uint32_t fid) {
    disk_request q{};
    q4::put_hw(&q.fid, fid);
    q.dcb = uint64_t(d);
    mon::fid_io(&q);
    return q4::get_hw(&q.kb_off);
}

ssize_t flusher_write_one(buffer_header* h, int i) {
    const uint32_t fid = q4::get_hw(&h->fid);
    DCB* d = flusher_find_disk(fid);
    if (!d) {
        set_state(h, 0);
        flog(kLogError, "error flusher_write_one DCB not found for fid %d", int(fid));
        return -1;
    }
    const uint32_t at = block_offset(d, fid);
    flog(kLogTrace, "%016lx, %d, %d, %08d", long(uint64_t(d)), g_fd[d->fd_off / 4], int(fid), int(at));
    const ssize_t w = write_buffer(d, reinterpret_cast<void*>(h->buffer), at, q4::kFrameSize);
    if (w != q4::kFrameSize) {
        flog(kLogError, "incomplete write error");
        write_failed(&h, 1);
    }
    if (flcb_entry* e = flcb(i)) e->writes++;
    mon::ws_inc(m()->single_writes);
    return w;
}

namespace {

// Takes the frames after the first one into the block (under the lock); how many are gathered.
int gather(buffer_header** list, int limit, flcb_entry* e) {
    const uint32_t fid = q4::get_hw(&list[0]->fid);
    int n = 1;
    for (; n < limit; ++n) {
        buffer_header* h = mon::hash_find_pool_locked(fid + uint32_t(n));
        if (!h || !h->modified || no_write(h)) break;
        set_busy(h);
        if (h->wstate != 0 && cancel_write(h)) {
            clear_busy(h);
            break;
        }
        h->wstate = 3;
        h->modified = 0;
        clear_busy(h);
        list[n] = h;
        if (e) e->cnt = n + 1;
    }
    return n;
}

ssize_t write_block(DCB* d, buffer_header** list, int n, int i) {
    uint8_t* data = g_block_buffer + kBlockListBytes;
    for (int k = 0; k < n; ++k)
        std::memcpy(data + size_t(k) * q4::kFrameSize, reinterpret_cast<void*>(list[k]->buffer), q4::kFrameSize);
    const size_t size = size_t(n) * q4::kFrameSize;
    const ssize_t w = write_buffer(d, data, block_offset(d, q4::get_hw(&list[0]->fid)), size);
    if (w != ssize_t(size)) {
        const int e = errno;
        log_errno(16, e);
        flog(kLogError, "block write error r %d s %d errno %d", int(w), int(size), e);
        write_failed(list, n);
    } else {
        for (int k = 0; k < n; ++k) set_state(list[k], 0);
    }
    if (flcb_entry* e = flcb(i)) {
        e->blkwrites++;
        e->blkframes += n;
    }
    mon::set_ws(m()->block_writes, mon::ws(m()->block_writes) + uint32_t(n));
    return w;
}

}  // namespace

ssize_t flusher_write(buffer_header* h, int i) {
    flusher_lock(i);
    set_busy(h);
    if (h->wstate != 0 && cancel_write(h)) {
        clear_busy(h);
        flusher_unlock(i);
        return 0;
    }
    h->wstate = 2;
    if (no_write(h)) {
        h->wstate = 0;
        clear_busy(h);
        flusher_unlock(i);
        return 0;
    }
    h->wstate = 3;
    clear_busy(h);
    h->modified = 0;
    const uint32_t fid = q4::get_hw(&h->fid);
    DCB* d = flusher_find_disk(fid);
    if (!g_block_limit || !g_block_buffer || (d && d->badtracks)) {
        flusher_unlock(i);
        const ssize_t w = flusher_write_one(h, i);
        if (w == q4::kFrameSize) set_state(h, 0);
        return w;
    }
    if (!d) {
        flusher_unlock(i);
        // No disk holds the frame: nothing can ever write it.
        set_state(h, 0);
        return -1;
    }
    const uint32_t room = q4::get_hw(&d->last_fid) - fid + 1;
    const int limit = room < uint32_t(g_block_limit) ? int(room) : g_block_limit;
    buffer_header** list = reinterpret_cast<buffer_header**>(g_block_buffer);
    list[0] = h;
    flcb_entry* e = flcb(i);
    if (e) {
        e->cnt = 1;
        e->curfid = fid;
    }
    const int n = gather(list, limit, e);
    flusher_unlock(i);
    if (n == 1) {
        const ssize_t w = flusher_write_one(h, i);
        if (w == q4::kFrameSize) set_state(h, 0);
        return w;
    }
    return write_block(d, list, n, i);
}

// ---- the three kinds of flush ----

namespace {

struct range {
    int start, count;
};
range range_of(int i) {
    const flcb_entry* e = flcb(i);
    range r{e ? e->start : 0, e ? e->count : 0};
    const int total = int((m()->last_header - m()->first_replaceable) / sizeof(buffer_header));
    if (r.start < 0 || r.start > total) r.start = total;
    if (r.count < 0 || r.start + r.count > total) r.count = total - r.start;
    return r;
}

}  // namespace

void lflush(int i) {
    if (m()->pause_state) return;
    if (flcb_entry* e = flcb(i)) e->lflush++;
    if (mon::journal_on()) {
        mon::writeback_pass();
        return;
    }
    const range r = range_of(i);
    for (int k = r.start; k < r.start + r.count; ++k) {
        buffer_header* h = header(k);
        if (h->modified && h->fid) flusher_write(h, i);
    }
}

void sflush(int i) {
    if (m()->pause_state) return;
    if (flcb_entry* e = flcb(i)) e->sflush++;
    if (mon::journal_on()) {
        mon::writeback_pass();
        return;
    }
    const range r = range_of(i);
    for (int k = r.start; k < r.start + r.count; ++k) {
        buffer_header* h = header(k);
        if (h->wstate == 4 && h->fid) flusher_write(h, i);
    }
}

void iflush(int i) {
    if (m()->pause_state) return;
    if (flcb_entry* e = flcb(i)) e->iflush++;
    if (mon::journal_on()) {
        mon::writeback_pass();
        return;
    }
    const range r = range_of(i);
    for (int pass = 1; pass <= kMaxIdlePasses; ++pass) {
        if (pass > 1) flog(kLogProgress, "iflush %d", pass);
        const uint32_t sweep = q4::get_hw(&m()->modified_skips);
        int written = 0, scanned = 0;
        for (int k = r.start; k < r.start + r.count; ++k, ++scanned) {
            buffer_header* h = header(k);
            if (!h->modified || !h->fid) continue;
            if (h->bflags & q4::kBufBatch) h->referenced = 0;
            flusher_write(h, i);
            ++written;
        }
        // Another pass while the pool is under pressure: the buffer search went round it, or at
        // least about a quarter of the range was modified.
        if (q4::get_hw(&m()->modified_skips) > sweep) continue;
        if (written == 0 || scanned / written > 3) return;
    }
}

// ---- set-up of a flusher ----

void flusher_init_disks(void) {
    for (int& fd : g_fd) {
        if (fd > 0) close(fd);
        fd = -1;
    }
    const int mode = O_RDWR | O_CLOEXEC | (pinfo.directio && !(pinfo.flags & OPT_NODIRECT) ? O_DIRECT : 0);
    for (int k = 0; k < pinfo.ndisks && k < kDiskSlots && pinfo.disktbl; ++k) {
        int fd = open(pinfo.disktbl[k].path, mode);
        if (fd < 0 && (mode & O_DIRECT)) fd = open(pinfo.disktbl[k].path, O_RDWR | O_CLOEXEC);
        if (fd < 0) flog(kLogError, "cannot open disk %s errno %d", pinfo.disktbl[k].path, errno);
        g_fd[k] = fd;
    }
}

void init_block_write_buffer(void) {
    free(g_block_buffer);
    g_block_buffer = nullptr;
    int n = int16_t(m()->frames_per_block);
    if (n <= 0) {
        g_block_limit = 0;
        return;
    }
    g_block_limit = n == 1 ? kBlockDefault : (n > kBlockMax ? kBlockMax : n);
    void* p = nullptr;
    if (posix_memalign(&p, 512, kBlockBufferBytes) != 0) return;   // single-frame writes then
    g_block_buffer = static_cast<uint8_t*>(p);
    flog(kLogError, "write buffer allocated %016lx for %d blocks, using %d blkwrites", long(uint64_t(p)), kBlockMax + 1,
         g_block_limit);
}

void reset_written_frames(int i) {
    flcb_entry* e = flcb(i);
    if (!e) return;
    for (int k = 0; k < e->cnt; ++k) {
        buffer_header* h = mon::hash_find_pool_locked(e->curfid + uint32_t(k));
        if (!h || h->wstate != 3) break;
        h->modified = 1;
        set_state(h, 0);
    }
}

// ---- the flusher's life ----

int start_signaler(int i) {
    if (i != 0 || m()->kill_word) return 0;
    if (!slcb()) {
        static const char t[] = "Error: Signaler control block has not been allocated.";
        logperr(32, sizeof t - 1, t);
        return -1;
    }
    const int pid = m()->signaler_pid;
    if (pid > 0 && q4::pid_running(pid)) return 0;
    const pid_t c = fork();
    if (c == 0) _exit(restart_signaler() < 0 ? 1 : 0);
    return 0;
}

namespace {

int period() {
    if (int32_t(q4::get_hw(&m()->flush_period)) < mon::kMinFlushPeriod)
        q4::put_hw(&m()->flush_period, uint32_t(mon::kMinFlushPeriod));
    return mon::flush_period_s();
}

// One message of this flusher's type, or a failed wait (the alarm): the command, 0, or -1 when the
// queue is gone and could not be made again.
int next_command(int i) {
    flusher_msg msg;
    alarm(unsigned(period()));
    m()->flush_request = 0;
    const int qid = m()->flush_qid;
    const ssize_t n = msgrcv(qid, &msg, q4::kFlLen, i + 1, MSG_NOERROR);
    const int e = errno;
    alarm(0);
    if (n < 0) {
        iflush(i);
        if (e == EIDRM || e == EINVAL) {
            log_text("Flusher message queue was removed %d", qid);
            const int id = msgget(key_t(uint32_t(m()->ipc_key) | VM_KEY_GLOBAL), IPC_CREAT | 0660);
            if (id < 0) {
                log_text("Unable to re-create Flusher message queue %d", errno);
                return -1;
            }
            m()->flush_qid = id;
        }
        return 0;
    }
    if (msg.check != m()->check_word) return 0;
    return msg.command;
}

void pause_flusher(int i) {
    flcb_entry* e = flcb(i);
    if (!e || e->cmd != 1 || vm_stop_flag) return;
    e->state = 2;
    log_text("Flusher %d paused.", i);
    while (e->cmd == 1 && !vm_stop_flag) {
        alarm(60);
        pause();
        alarm(0);
    }
    e->cmd = 0;
    e->state = 1;
    log_text("Flusher %d resumed.", i);
}

}  // namespace

void flusher_main(int i) {
    vm_is_flusher = 1;
    vm_stop_flag = 0;
    vm_daemon_signals();
    flcb_entry* e = flcb(i);
    e->pid = getpid();
    if (i == 0) m()->flusher0_pid = e->pid;
    char role[16];
    snprintf(role, sizeof role, "flusher-%d", i);
    tesk_init_update_ps(pinfo.name ? pinfo.name : "", role);
    flusher_init_disks();
    init_block_write_buffer();
    reset_written_frames(i);
    while (!vm_stop_flag) {
        e->state = 1;
        start_signaler(i);
        pause_flusher(i);
        const int cmd = next_command(i);
        if (cmd < 0) exit(-957);
        if (cmd == 0) continue;
        e->msgs++;
        e->cmd = cmd;
        switch (cmd) {
            case q4::kFlExit: flog(kLogProgress, "flusher exiting"); exit(0);
            case q4::kFlFull: lflush(i); break;
            case q4::kFlRequested: sflush(i); break;
            case q4::kFlIdle: iflush(i); break;
            default: log_text("Flusher received an unrecognized msg %d", cmd); break;
        }
    }
    flog(kLogProgress, "flusher exiting");
    exit(0);
}

void start_flushers(void) {
    const int n = count() > 0 ? count() : 1;
    const slcb_block* s = slcb();
    for (int i = 0; i < n; ++i) {
        flcb_entry* e = flcb(i);
        if (e->pid > 0 && q4::pid_running(e->pid)) continue;
        e->cmd = s ? s->cmd : 0;
        fflush(nullptr);
        const pid_t c = fork();
        if (c == 0) flusher_main(i);
        if (c < 0) continue;
        e->pid = c;
        if (i == 0) m()->flusher0_pid = c;
    }
}

void msg_flushers(flusher_msg* msg) {
    for (int i = 0; i < count(); ++i) {
        const flcb_entry* e = flcb(i);
        if (e->pid <= 0) continue;
        msg->type = i + 1;
        while (msgsnd(m()->flush_qid, msg, q4::kFlLen, IPC_NOWAIT) != 0 && errno == EINTR) {}
    }
}

void flusher_flush(int code) {
    flusher_msg msg{};
    msg.check = m()->check_word;
    msg.command = code;
    msg_flushers(&msg);
}

int signal_flushers(int sig) {
    if (!FLCB || !m()) return 0;
    for (int i = 0; i < count(); ++i)
        if (flcb(i)->pid > 0) kill(flcb(i)->pid, sig);
    return 0;
}

void stop_flushers(void) {
    flusher_flush(q4::kFlExit);
    sleep(1);
    signal_flushers(SIGTERM);
}

int set_flusher_cmd(int cmd) {
    if (!FLCB || !m()) return -1;
    for (int i = 0; i < count(); ++i) {
        flcb_entry* e = flcb(i);
        if (e->pid <= 0) continue;
        e->cmd = cmd;
        kill(e->pid, SIGUSR2);
    }
    return 0;
}
int pause_flushers(void) { return set_flusher_cmd(1); }
int resume_flushers(void) { return set_flusher_cmd(2); }

int isFlusher(int pid) {
    if (!FLCB || !m() || pid <= 0) return 0;
    for (int i = 0; i < count(); ++i)
        if (flcb(i)->pid == pid) return 1;
    return 0;
}

void display_FLCB(void) {
    if (!FLCB || !SLCB) {
        fputs("\nFlusher control block has not been initialized.\n", stderr);
        return;
    }
    const slcb_block* s = slcb();
    printf("\nSignaler:\n");
    printf("\n     pid messages");
    printf("\n ------- --------");
    printf("\n%8d %8d\n", s->pid, s->msgs);
    printf("\nBuffers: %d\n", int(q4::get_hw(&m()->ring_count)));
    printf("\nFlusher:\n");
    printf("\n                                       block    block");
    printf("\n     pid    start    count   writes   writes   frames");
    printf("   iflush   lflush   curfid  cnt");
    printf("\n ------- -------- -------- -------- -------- --------");
    printf(" -------- -------- -------- ----");
    for (int i = 0; i < count(); ++i) {
        const flcb_entry* e = flcb(i);
        printf("\n%8d %8d %8d %8d %8d %8d %8d %8d %8lx %4d", e->pid, e->start, e->count, e->writes, e->blkwrites,
               e->blkframes, e->iflush, e->lflush, (unsigned long)e->curfid, e->cnt);
    }
    printf("\n");
    fflush(stdout);
}

}  // extern "C"
