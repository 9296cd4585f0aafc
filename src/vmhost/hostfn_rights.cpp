// The host right of the session and the account's folder (hostfn.h). The right is the process's own
// word, set by the log-on from the users file: a program reaches it through no host call (they touch
// only the program's own memory) and no gate code sets it.
//
// The account's folder is MACHINE/accounts/ACCOUNT/ (the machine's library folder, the account's name
// in capitals), each level made 0700 by the host user on first use and taken only when it is a folder
// of the host user's and no link. A path a program gives is resolved inside it by the kernel
// (openat2: beneath the folder, no symbolic or magic link, no other mount); where openat2 is missing,
// only a plain name (no '/') is taken, opened without following a link. Only regular files are opened
// (a FIFO or a device is refused without blocking).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "q4/paths.h"
#include "vmhost/hostfn.h"
#include "vmhost/hostfn_slots.h"
#include "vmhost/vmhost.h"

namespace {

int g_right = PX_RIGHT_MACHINE;
char g_account[65];

int refuse(int e) {
    errno = e;
    return -1;
}

// Account names as folder names: letters, digits, '.', '-', '_', not beginning with '.'.
bool name_ok(const char* a) {
    if (!a || !*a || *a == '.') return false;
    for (const char* p = a; *p; ++p)
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' || *p == '-' || *p == '_'))
            return false;
    return true;
}

// A folder name inside dir, made 0700 when missing; its descriptor when it is the host user's own
// folder and no link, else -1.
int sub_folder(int dir, const char* name) {
    if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return -1;
    const int fd = vm_machine_fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0022))) {
        close(fd);
        return refuse(EACCES);
    }
    return fd;
}

// The account's folder, opened; -1 with EACCES when the session has none.
int account_folder() {
    if (!name_ok(g_account)) return refuse(EACCES);
    const int lib = vm_machine_fd(open(q4::libdir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lib < 0) return refuse(EACCES);
    const int accounts = sub_folder(lib, "accounts");
    close(lib);
    if (accounts < 0) return refuse(EACCES);
    const int own = sub_folder(accounts, g_account);
    close(accounts);
    return own < 0 ? refuse(EACCES) : own;
}

// path under dir, never outside it: the descriptor, or -1 (EACCES for a path that would leave).
int beneath(int dir, const char* path, int flags, int mode) {
    open_how how{};
    how.flags = uint64_t(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? uint64_t(mode & 07777) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    const long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return int(fd);
    if (errno == EXDEV || errno == ELOOP) return refuse(EACCES);
    if (errno != ENOSYS) return -1;
    // No openat2: a plain name of the folder only.
    if (std::strchr(path, '/') || !std::strcmp(path, ".") || !std::strcmp(path, "..")) return refuse(EACCES);
    return openat(dir, path, flags | O_NOFOLLOW, mode);
}

int open_inside(const char* path, int flags, int mode) {
    if (!path || !*path) return refuse(ENOENT);
    const int dir = account_folder();
    if (dir < 0) return -1;
    const int fd = beneath(dir, path, (flags & ~O_NOCTTY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode);
    const int e = errno;
    close(dir);
    if (fd < 0) return refuse(e);
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse(EACCES);
    }
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// fopen's mode as open's flags; -1 for a mode fopen would not take.
int mode_flags(const char* mode) {
    int f;
    switch (mode[0]) {
    case 'r': f = O_RDONLY; break;
    case 'w': f = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': f = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
    }
    for (const char* p = mode + 1; *p; ++p) {
        if (*p == '+') f = (f & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        else if (*p == 'x') f |= O_EXCL;
        else if (*p != 'b' && *p != 'e') return -1;
    }
    return f;
}

const pxs::slot_row* find(const pxs::slot_row* rows, size_t n, unsigned slot) {
    for (size_t i = 0; i < n; ++i)
        if (unsigned(rows[i].slot) == slot) return &rows[i];
    return nullptr;
}

}  // namespace

extern "C" {

void px_set_session(int right, const char* account) {
    g_right = right == PX_RIGHT_HOST ? PX_RIGHT_HOST : right == PX_RIGHT_MACHINE ? PX_RIGHT_MACHINE : PX_RIGHT_REFUSED;
    size_t n = 0;
    for (; account && account[n] && n + 1 < sizeof g_account; ++n)
        g_account[n] = (account[n] >= 'a' && account[n] <= 'z') ? char(account[n] - 'a' + 'A') : account[n];
    g_account[n] = 0;
    if (account && account[n]) g_account[0] = 0;  // too long for a folder's name: none
    px_standard_reset();
}

int px_host_right(void) { return g_right; }
int px_host_granted(void) { return g_right == PX_RIGHT_HOST; }
int px_host_refused(void) { return g_right == PX_RIGHT_REFUSED; }

int px_account_open(const char* path, int flags, int mode) { return open_inside(path, flags, mode); }

FILE* px_account_fopen(const char* path, const char* mode) {
    const int flags = mode ? mode_flags(mode) : -1;
    if (flags < 0) return errno = EINVAL, nullptr;
    const int fd = open_inside(path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return f;
}

int px_account_unlink(const char* path) {
    if (!path || !*path) return refuse(ENOENT);
    const char* slash = std::strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    if (!*last || !std::strcmp(last, ".") || !std::strcmp(last, "..")) return refuse(EACCES);
    const int dir = account_folder();
    if (dir < 0) return -1;
    int parent = dir;
    if (slash) {
        char up[4096];
        const size_t n = size_t(slash - path);
        if (n >= sizeof up) return close(dir), refuse(ENAMETOOLONG);
        std::memcpy(up, path, n);
        up[n] = 0;
        parent = n ? beneath(dir, up, O_PATH | O_DIRECTORY | O_CLOEXEC, 0) : refuse(EACCES);
        const int e = errno;
        close(dir);
        if (parent < 0) return refuse(e);
    }
    const int r = unlinkat(parent, last, 0);
    const int e = errno;
    close(parent);
    return r == 0 ? 0 : refuse(e);
}

int px_monitor_refused(unsigned table, unsigned slot) {
    if (!px_host_refused()) return 0;
    const pxs::slot_row* row = nullptr;
    switch (table) {
    case PXT_SV: case PXT_SV2: case PXT_COMMON: row = find(pxs::kSv, std::size(pxs::kSv), slot); break;
    case PXT_MON: row = find(pxs::kMon, std::size(pxs::kMon), slot); break;
    case PXT_SOCKET: row = find(pxs::kSocket, std::size(pxs::kSocket), slot); break;
    case PXT_PY: row = &pxs::kPy; break;
    case PXT_VQXS: row = &pxs::kVqxs; break;
    case PXT_MQS: row = &pxs::kMqs; break;
    case PXT_USER: row = &pxs::kUser; break;
    default: break;
    }
    // A slot the table does not sort is no host function: the call answers as a missing one.
    return row && row->r != pxs::OWN ? EPERM : 0;
}

}  // extern "C"
