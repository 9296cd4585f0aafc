// libq4faultio: a preloaded library (LD_PRELOAD) that makes a machine's disk and journal fail as a
// failing device or a full file system does, and lets a test crash the host under the machine.
// Every process of a machine run with it in its environment maps the control record named by
// Q4_FAULTIO (a file, shared by them all, that the test changes while the machine runs):
// - armed: 0 lets every call through; else the calls it names on the files it names are counted
//   (one count for all the processes), and the call that takes the count to 0 fails with `err`
//   (EIO, ENOSPC); with `sticky`, so does every such call after it.
// - drop: a failed sync of a file first undoes the writes to it since its last good sync, as a
//   kernel that drops the pages it could not write does (the next sync then succeeds without them).
//   The old bytes are kept in "<control file>.<file name>.undo" before each write or cut goes through.
// - crash: the page cache lost at a power loss. The disk's and the journal's old bytes are kept as
//   for drop; a line's transaction file, which its process also writes through a shared mapping
//   (no call to see), is copied whole just before each good sync ("<control file>.<file name>.synced").
//   The test's crash (page_cache.h) kills every process of the machine and then brings each file
//   back to what it held at its last good sync.
// The asynchronous writes the machine may use are refused at their set-up, so that every write goes
// through the calls seen here. A disk is a file whose name ends in ".dsk", its journal ".dsk.journal",
// a transaction file's name begins with "q4tx."; the machine's error log ("yx.log") fails its writes
// too when named, as on a full file system.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include "faultio.h"
#include "page_cache.h"

namespace {

using q4test::fault_ctl;

fault_ctl* ctl() {
    static fault_ctl* c = nullptr;
    static bool tried = false;
    if (tried) return c;
    tried = true;
    const char* path = std::getenv("Q4_FAULTIO");
    if (!path) return nullptr;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = mmap(nullptr, sizeof(fault_ctl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) c = static_cast<fault_ctl*>(p);
    return c;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Which of the machine's files fd is (kDisk, kJournal, 0 neither), its path in path.
int kind_of(int fd, char* path, size_t n) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t k = readlink(link, path, n - 1);
    if (k <= 0) return 0;
    path[k] = 0;
    const auto ends = [&](const char* s) {
        const size_t l = std::strlen(s);
        return size_t(k) >= l && std::strcmp(path + k - l, s) == 0;
    };
    if (ends(".dsk.journal")) return q4test::kFaultJournal;
    const char* base = std::strrchr(path, '/');
    if (std::strncmp(base ? base + 1 : path, "q4tx.", 5) == 0) return q4test::kFaultTxn;
    if (ends("/yx.log")) return q4test::kFaultErrorLog;
    if (ends(".dsk")) return q4test::kFaultDisk;
    return 0;
}

// Whether this call (op on a file of kind) is to fail: the shared count says.
bool fail_now(fault_ctl* c, int kind, int op) {
    if (!c || !kind || !__atomic_load_n(&c->armed, __ATOMIC_SEQ_CST)) return false;
    if (!(c->files & kind) || !(c->ops & op)) return false;
    if (__atomic_load_n(&c->sticky, __ATOMIC_SEQ_CST) && __atomic_load_n(&c->fired, __ATOMIC_SEQ_CST)) {
        __atomic_add_fetch(&c->fired, 1, __ATOMIC_SEQ_CST);
        return true;
    }
    if (__atomic_sub_fetch(&c->countdown, 1, __ATOMIC_SEQ_CST) != 0) return false;
    __atomic_add_fetch(&c->fired, 1, __ATOMIC_SEQ_CST);
    return true;
}

std::string_view base_name(const char* path) {
    const char* s = std::strrchr(path, '/');
    return s ? s + 1 : path;
}

std::string side_path(const char* path, const char* suffix) {
    return std::string(std::getenv("Q4_FAULTIO")) + "." + std::string(base_name(path)) + suffix;
}

bool flag(const int32_t& f) { return __atomic_load_n(&f, __ATOMIC_SEQ_CST) != 0; }

// Whether fd's old bytes are kept before each write or cut: a disk's or the journal's, while failed
// syncs drop writes or a crash may come.
bool keeps_undo(const fault_ctl* c, int kind) {
    return (kind & (q4test::kFaultDisk | q4test::kFaultJournal)) && (flag(c->drop) || flag(c->crash));
}

// The bytes a write of len at `at` will cover, kept before it goes through (a write at the end of
// the file keeps the size it had).
void keep_old(const char* path, off_t at, size_t len) {
    const int rd = open(path, O_RDONLY | O_CLOEXEC);
    if (rd < 0) return;
    struct stat st;
    fstat(rd, &st);
    std::string rec(sizeof(q4test::undo_head) + len, '\0');
    const ssize_t got = pread(rd, rec.data() + sizeof(q4test::undo_head), len, at);
    close(rd);
    const q4test::undo_head h{int64_t(at), got > 0 ? int64_t(got) : 0, int64_t(st.st_size)};
    std::memcpy(rec.data(), &h, sizeof h);
    rec.resize(sizeof h + size_t(h.len));
    const int u = open(side_path(path, q4test::kUndoSuffix).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (u < 0) return;
    auto w = real<ssize_t (*)(int, const void*, size_t)>("write");
    w(u, rec.data(), rec.size());
    close(u);
}

// The writes since the last good sync undone, as a kernel that drops the pages it could not write.
void drop_unsynced(const char* path) {
    q4test::undo_apply(path, side_path(path, q4test::kUndoSuffix), real<q4test::pwrite_fn>("pwrite64"),
                       real<q4test::ftruncate_fn>("ftruncate64"));
}

// Before a write of len at `at` to fd: -1 with errno when it is to fail, else 0 (its old bytes kept
// when they may have to be put back).
int before_write(int fd, off_t at, size_t len) {
    fault_ctl* c = ctl();
    if (!c || (!flag(c->armed) && !flag(c->drop) && !flag(c->crash))) return 0;
    char path[PATH_MAX];
    const int kind = kind_of(fd, path, sizeof path);
    if (!kind) return 0;
    if (fail_now(c, kind, q4test::kFaultWrite)) {
        errno = c->err;
        return -1;
    }
    if (keeps_undo(c, kind)) keep_old(path, at, len);
    return 0;
}

// A transaction file's contents copied beside the control file, to be the synced copy once the sync
// that follows succeeds (taken before it: what it copies, the sync covers). One syncer at a time.
std::string copy_before_sync(const char* path) {
    const std::string tmp = side_path(path, q4test::kSyncedSuffix) + "." + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "";
    const std::string bytes = q4test::file_bytes(path);
    auto pw = real<q4test::pwrite_fn>("pwrite64");
    const bool ok = bytes.empty() || pw(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    close(fd);
    return ok ? tmp : "";
}

int sync_txn(int fd, const char* path, const char* name) {
    const int lk = open(side_path(path, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lk >= 0) flock(lk, LOCK_EX);
    const std::string copy = copy_before_sync(path);
    const int rc = real<int (*)(int)>(name)(fd);
    if (!copy.empty() && (rc != 0 || rename(copy.c_str(), side_path(path, q4test::kSyncedSuffix).c_str()) != 0))
        unlink(copy.c_str());
    if (lk >= 0) close(lk);
    return rc;
}

int sync_common(int fd, const char* name) {
    fault_ctl* c = ctl();
    const bool watched = c && (flag(c->armed) || flag(c->drop) || flag(c->crash));
    char path[PATH_MAX];
    const int kind = watched ? kind_of(fd, path, sizeof path) : 0;
    if (kind && fail_now(c, kind, q4test::kFaultSync)) {
        if (keeps_undo(c, kind) && flag(c->drop)) drop_unsynced(path);
        errno = c->err;
        return -1;
    }
    if (kind == q4test::kFaultTxn && flag(c->crash)) return sync_txn(fd, path, name);
    const int rc = real<int (*)(int)>(name)(fd);
    if (rc == 0 && keeps_undo(c, kind)) truncate(side_path(path, q4test::kUndoSuffix).c_str(), 0);
    return rc;
}

// Before fd is cut (or grown) to len: the bytes beyond len kept as a write's would be.
void before_cut(int fd, off_t len) {
    fault_ctl* c = ctl();
    if (!c || (!flag(c->drop) && !flag(c->crash))) return;
    char path[PATH_MAX];
    const int kind = kind_of(fd, path, sizeof path);
    struct stat st;
    if (!keeps_undo(c, kind) || fstat(fd, &st) != 0) return;
    keep_old(path, len, st.st_size > len ? size_t(st.st_size - len) : 0);
}

off_t position(int fd) { return lseek(fd, 0, SEEK_CUR); }

size_t iov_bytes(const struct iovec* v, int n) {
    size_t t = 0;
    for (int i = 0; i < n; ++i) t += v[i].iov_len;
    return t;
}

}  // namespace

extern "C" {

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    if (before_write(fd, at, n) != 0) return -1;
    return real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, buf, n, at);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) { return pwrite64(fd, buf, n, at); }

ssize_t pwritev64(int fd, const struct iovec* v, int k, off_t at) {
    if (before_write(fd, at, iov_bytes(v, k)) != 0) return -1;
    return real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev64")(fd, v, k, at);
}

ssize_t pwritev(int fd, const struct iovec* v, int k, off_t at) { return pwritev64(fd, v, k, at); }

ssize_t write(int fd, const void* buf, size_t n) {
    if (before_write(fd, position(fd), n) != 0) return -1;
    return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, buf, n);
}

int fdatasync(int fd) { return sync_common(fd, "fdatasync"); }
int ftruncate64(int fd, off_t len) {
    before_cut(fd, len);
    return real<int (*)(int, off_t)>("ftruncate64")(fd, len);
}
int ftruncate(int fd, off_t len) { return ftruncate64(fd, len); }
int fsync(int fd) { return sync_common(fd, "fsync"); }

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_io_setup && ctl()) {
        errno = ENOSYS;
        return -1;
    }
    return real<long (*)(long, ...)>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
