// The per-level record of host descriptors (px_fd) and the wrappers that fill it, System V semaphore
// calls with converted arguments, the hang-up-on-error switches, errno access and the empty slots.
// Contract: a handle opened through a tracked wrapper is closed when its program level ends
// (p_closeall), unless the 48 entries were full when it was opened; descriptor 0 is never recorded.
// A record names a descriptor only while that number holds the file it was recorded with: closed by
// any path (a close, a stream's close, another descriptor put over it) it is no longer the
// program's, and the level's end never closes what now sits on the number.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sem.h>
#include <unistd.h>
#include "q4/addr_reg.h"
#include "q4/hwswap.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"
#include "monitor/gate/gate.h"
#include "vmhost/host.h"
#include "vmhost/hostfn.h"

px_fd_entry px_fd[PX_FD_COUNT];
px_upcalls px_up;

namespace {

enum { LEVELS = 16, PORT_RECORD_AT = 0xE8, PORT_HUP_AT = 0x2B };

// The PCB the monitor's R0 names, or null when no PCB is attached.
const PCB* attached_pcb() {
    if (!(gmpcb.reg[0].flags & q4::kRegAttached)) return nullptr;
    uint64_t a = gmpcb.reg[0].addr & ~uint64_t(0xFFF);
    return a ? reinterpret_cast<const PCB*>(a) : nullptr;
}

bool closes_with_fd(int kind) {
    return kind == PXK_FD || kind == PXK_SOCKET || kind == PXK_SOCK_UNIX || kind == PXK_SOCK_0;
}

bool is_stream(int kind) { return kind == PXK_STREAM || kind == PXK_PIPE; }

// The descriptor a record's handle stands on.
int descriptor_of(const px_fd_entry& e) {
    return is_stream(e.kind) ? fileno(reinterpret_cast<FILE*>(e.handle)) : static_cast<int>(e.handle);
}

// Whether descriptor fd holds the file (dev, ino); false when it is not open.
bool holds(int fd, uint64_t dev, uint64_t ino) {
    struct stat st{};
    return fd >= 0 && fstat(fd, &st) == 0 && uint64_t(st.st_dev) == dev && uint64_t(st.st_ino) == ino;
}

// A stream whose descriptor no longer holds its file is not closed: its close would close whatever
// now sits on the number (the stream's memory is left, as the lesser harm).
void close_entry(px_fd_entry& e) {
    if (px_entry_held(&e)) {
        switch (e.kind) {
        case PXK_STREAM: fclose(reinterpret_cast<FILE*>(e.handle)); break;
        case PXK_PIPE: px_pclose(reinterpret_cast<FILE*>(e.handle)); break;
        default: close(static_cast<int>(e.handle)); break;
        }
    }
    e = px_fd_entry{};
}

// Standard descriptors a host call closed (bit n: descriptor n).
unsigned standard_closed;

// After a host call closed standard descriptor fd: /dev/null on its number, which stays refused.
void keep_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return;
    standard_closed |= 1u << fd;
    if (fcntl(fd, F_GETFD) >= 0) return;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    if (null != fd) {
        dup2(null, fd);
        close(null);
    } else {
        fcntl(fd, F_SETFD, 0);
    }
}

// The port record's hang-up-on-error byte, or null when the process has no queue control block.
uint8_t* port_hup_byte() {
    const PIB* p = reinterpret_cast<const PIB*>(gmpcb.pib);
    if (!p || !p->qcb) return nullptr;
    uint64_t port = *reinterpret_cast<const uint64_t*>(p->qcb + PORT_RECORD_AT);
    return port ? reinterpret_cast<uint8_t*>(port + PORT_HUP_AT) : nullptr;
}

}  // namespace

extern "C" {

int px_getlevel(void) {
    const PCB* pcb = attached_pcb();
    if (pcb && pcb->level < LEVELS) return pcb->level;
    return __level & 0xFF;
}

void px_open(uintptr_t handle, int kind) {
    if (!handle) return;
    int level = px_getlevel();
    for (px_fd_entry& e : px_fd)
        if (!e.handle) {
            e = px_fd_entry{uint8_t(level), uint8_t(kind), handle, 0, 0};
            struct stat st{};
            if (fstat(descriptor_of(e), &st) == 0) e.dev = uint64_t(st.st_dev), e.ino = uint64_t(st.st_ino);
            return;
        }
}

int px_entry_held(const px_fd_entry* e) { return holds(descriptor_of(*e), e->dev, e->ino); }

int px_fd_held(int fd) {
    if (fd <= 0) return 0;
    for (px_fd_entry& e : px_fd) {
        if (!e.handle || is_stream(e.kind) || e.handle != uintptr_t(fd)) continue;
        if (px_entry_held(&e)) return 1;
        e = px_fd_entry{};
    }
    return 0;
}

void px_forget_fd(int fd) {
    if (fd <= 0) return;
    for (px_fd_entry& e : px_fd)
        if (e.handle == uintptr_t(fd) && !is_stream(e.kind)) e = px_fd_entry{};
}

int px_standard_ok(int fd) {
    return fd >= 0 && fd <= STDERR_FILENO && !(standard_closed & (1u << fd)) && fcntl(fd, F_GETFD) >= 0;
}

void px_standard_reset(void) { standard_closed = 0; }

void px_close(uintptr_t handle, int kind) {
    int level = px_getlevel();
    for (px_fd_entry& e : px_fd) {
        if (e.handle != handle || e.level != level) continue;
        if (kind == PXK_FD ? closes_with_fd(e.kind) : e.kind == kind) e = px_fd_entry{};
    }
}

int p_closeall(void) {
    int level = px_getlevel();
    for (px_fd_entry& e : px_fd)
        if (e.handle && e.level >= level) close_entry(e);
    return 0;
}

int p_open(const char* path, int flags, int mode) {
    int fd = open(path, flags, mode);
    if (fd > 0) px_open(uintptr_t(fd), PXK_FD);
    return fd;
}

int p_creat(const char* path, int mode) {
    int fd = creat(path, mode);
    if (fd > 0) px_open(uintptr_t(fd), PXK_FD);
    return fd;
}

int p_dup(int fd) {
    int n = dup(fd);
    if (n > 0) px_open(uintptr_t(n), PXK_FD);
    return n;
}

// A standard descriptor is never left free: /dev/null takes its number (keep_standard).
int p_close(int fd) {
    px_forget_fd(fd);
    if (fd < 0 || fd > STDERR_FILENO) return close(fd);
    if (fcntl(fd, F_GETFD) < 0) return -1;
    close(fd);
    keep_standard(fd);
    return 0;
}

FILE* p_fopen(const char* path, const char* mode) {
    FILE* f = fopen(path, mode);
    if (f) px_open(reinterpret_cast<uintptr_t>(f), PXK_STREAM);
    return f;
}

FILE* p_fdopen(int fd, const char* mode) {
    FILE* f = fdopen(fd, mode);
    if (f) px_open(reinterpret_cast<uintptr_t>(f), PXK_STREAM);
    return f;
}

FILE* p_freopen(const char* path, const char* mode, FILE* stream) {
    px_close(reinterpret_cast<uintptr_t>(stream), PXK_STREAM);
    px_forget_fd(fileno(stream));
    FILE* f = freopen(path, mode, stream);
    if (f) px_open(reinterpret_cast<uintptr_t>(f), PXK_STREAM);
    return f;
}

// The stream's descriptor goes with it, and with it any record of that number (p_fdopen's).
int p_fclose(FILE* stream) {
    px_close(reinterpret_cast<uintptr_t>(stream), PXK_STREAM);
    const int fd = fileno(stream);
    px_forget_fd(fd);
    const int r = fclose(stream);
    keep_standard(fd);
    return r;
}

// More operations than the conversion area holds are refused rather than written past it.
int p_semop(int id, const int32_t* ops, int count) {
    if (count < 0 || count > PX_SEMOP_MAX) {
        errno = E2BIG;
        return -1;
    }
    struct sembuf area[PX_SEMOP_MAX];
    for (int i = 0; i < count; i++) {
        area[i].sem_num = static_cast<unsigned short>(ops[3 * i]);
        area[i].sem_op = static_cast<short>(ops[3 * i + 1]);
        area[i].sem_flg = static_cast<short>(ops[3 * i + 2]);
    }
    return semop(id, area, size_t(count));
}

}  // extern "C"

namespace {

union semun_arg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

void sem_status_words(const semid_ds& ds, int32_t* w) {
    const int32_t words[10] = {int32_t(ds.sem_perm.uid),  int32_t(ds.sem_perm.gid),
                               int32_t(ds.sem_perm.cuid), int32_t(ds.sem_perm.cgid),
                               int32_t(ds.sem_perm.mode), int32_t(ds.sem_perm.__seq),
                               int32_t(ds.sem_perm.__key), int32_t(ds.sem_nsems),
                               int32_t(ds.sem_otime),     int32_t(ds.sem_ctime)};
    memcpy(w, words, sizeof words);
}

// Get all and set all through the 64-entry conversion area; a larger set is refused.
int sem_all(int id, int cmd, const semid_ds& ds, int32_t* w) {
    if (ds.sem_nsems > PX_SEMCTL_MAX) {
        errno = E2BIG;
        return -1;
    }
    unsigned short area[PX_SEMCTL_MAX] = {};
    semun_arg u;
    u.array = area;
    if (cmd == SETALL)
        for (unsigned i = 0; i < ds.sem_nsems; i++) area[i] = static_cast<unsigned short>(w[i]);
    if (semctl(id, 0, cmd, u) < 0) return -1;
    if (cmd == GETALL)
        for (unsigned i = 0; i < ds.sem_nsems; i++) w[i] = area[i];
    return 0;
}

}  // namespace

extern "C" {

int p_semctl(int id, int num, int cmd, int64_t arg) {
    switch (cmd) {
    case IPC_RMID: case GETPID: case GETVAL: case GETNCNT: case GETZCNT: case SETVAL:
        return semctl(id, num, cmd, static_cast<int>(arg));
    }
    semid_ds ds{};
    semun_arg u;
    u.buf = &ds;
    if (semctl(id, 0, IPC_STAT, u) < 0) return -1;
    int32_t* w = reinterpret_cast<int32_t*>(arg);
    switch (cmd) {
    case IPC_STAT: sem_status_words(ds, w); return 0;
    case IPC_SET:
        ds.sem_perm.uid = uid_t(w[0]);
        ds.sem_perm.gid = gid_t(w[1]);
        ds.sem_perm.mode = static_cast<unsigned short>(w[2]);
        return semctl(id, 0, IPC_SET, u);
    case GETALL: case SETALL: return sem_all(id, cmd, ds, w);
    }
    return 0;
}

int _set_debug(void) {
    int level = px_getlevel();
    __level = level;
    void (*handler)(int) = nullptr;
    if (!vm_up.level_handler || !vm_up.level_handler(level, &handler) || !handler) return -1;
    handler(-1);
    return 0;
}

int huponerr(int request) {
    MCB* m = reinterpret_cast<MCB*>(gmpcb.mcb);
    uint8_t* port = port_hup_byte();
    switch (request) {
    case 0: {
        int machine = m && q4::get_hw(&m->huponerr) ? 1 : 0;
        return machine * 10 + (port && *port ? 1 : 0);
    }
    case 1: if (port) *port = 1; return 1;
    case -1: if (port) *port = 0; return 0;
    case 2: if (m) q4::put_hw(&m->huponerr, 1); return 1;
    case -2: if (m) q4::put_hw(&m->huponerr, 0); return 0;
    }
    return -1;
}

int Q4GetErrno(void) { return errno; }
void Q4SetErrno(int value) { errno = value; }
int px_null(void) { return -1; }
int user0(void) { return -1; }
int user1(void) { return -1; }
int gethostid_mon(void) { return -1; }

}  // extern "C"
