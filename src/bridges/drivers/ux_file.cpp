// Host-directory driver: the entry, its file records, open, close and the listing of item ids.
// A file is a host directory, its dictionary the subdirectory ".DICT"; each item is a regular file
// named by its id. Directories this driver creates are mode 0750: the data belongs to the machine's
// users, not to every account of the host.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridges/drivers/ux.h"
#include "q4/sdata.h"

ux_rec* rp_fdux = nullptr;
int rp_maxfdux = 0;
static int ux_maxpib = 0;

namespace {

constexpr int UX_GROW = 10;
constexpr mode_t UX_DIR_MODE = 0750;
constexpr mode_t UX_FILE_MODE = 0640;  // a new item
constexpr char UX_DICT[] = ".DICT/";

void ux_reset(ux_rec* r) {
    r->fd = -1;
    r->end_state = UX_READING;
    r->wflags = r->oflags;
    r->done = 0;
    r->total = 0;
    r->pend_spaces = 0;
    r->column = -1;
    r->pend_byte = 0;
    r->last = 0;
    r->quote = 0;
    r->iobufp = 0;
    r->iobufsz = 0;
}

// A free record, the table grown by ten when all are taken; null without memory. Records keep
// their item-name position inside their own path, so growing moves each position with its path.
ux_rec* ux_take() {
    for (int i = 0; i < rp_maxfdux; i++)
        if (!rp_fdux[i].itempos) return &rp_fdux[i];
    // Item-name positions point into each record's own path: keep them as offsets across the move.
    uintptr_t old = reinterpret_cast<uintptr_t>(rp_fdux);
    ux_rec* t = static_cast<ux_rec*>(std::realloc(rp_fdux, sizeof(ux_rec) * (rp_maxfdux + UX_GROW)));
    if (!t) return nullptr;
    for (int i = 0; i < rp_maxfdux; i++) {
        uintptr_t was = old + i * sizeof(ux_rec) + offsetof(ux_rec, path);
        t[i].itempos = t[i].path + (reinterpret_cast<uintptr_t>(t[i].itempos) - was);
    }
    std::memset(t + rp_maxfdux, 0, sizeof(ux_rec) * UX_GROW);
    for (int i = rp_maxfdux; i < rp_maxfdux + UX_GROW; i++) t[i].fd = t[i].dirfd = -1;
    ux_rec* r = t + rp_maxfdux;
    rp_fdux = t;
    rp_maxfdux += UX_GROW;
    return r;
}

void ux_free(ux_rec* r) {
    ux_close_item(r);
    if (r->listing) closedir(r->listing);
    r->listing = nullptr;
    if (r->dirfd >= 0) close(r->dirfd);
    r->dirfd = -1;
    r->itempos = nullptr;
    r->path[0] = 0;
}

uint16_t ux_option_letters(const unsigned char* p, const unsigned char* end) {
    uint16_t f = uxf::LINES;
    for (; p < end && *p < mk::VM; p++) {
        switch (*p | 0x20) {
        case 't':
            f &= ~uxf::TABS;
            if (p + 1 < end && p[1] >= '1' && p[1] <= '9') f |= *++p - '0';
            else f |= 4;
            break;
        case 'n': f &= ~uxf::LINES; break;
        case 's': f |= uxf::LOWER; break;
        case 'a': f |= uxf::NOLAST; break;
        case 'c': f |= uxf::NOLIST; break;
        case 'o': f |= uxf::NOTABC; break;
        case 'r': f |= uxf::RAW; break;
        case 'd': f |= uxf::DOS; break;
        case 'b': f |= uxf::BINARY; break;
        default: break;
        }
    }
    if (f & uxf::BINARY) f &= ~(uxf::NOLAST | uxf::LINES);
    return f;
}

uint32_t ux_errno_status(int e) { return e == EACCES ? rs::DENIED : rs::NOT_FOUND; }

// Makes every missing directory of the path, prefix by prefix.
uint32_t ux_make_dirs(char* path) {
    for (char* p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        int rc = mkdir(path, UX_DIR_MODE);
        int e = errno;
        *p = '/';
        if (rc != 0 && e != EEXIST) return ux_errno_status(e);
    }
    return rs::OK;
}

// The directory the path (ending with '/') names, opened; with own, only the directory itself, not
// a symbolic link to one (the final name is not followed). -1 when it is no such directory.
int open_directory(char* path, bool own) {
    const size_t n = std::strlen(path);
    if (n < 2) return -1;
    path[n - 1] = 0;
    int fd;
    do fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (own ? O_NOFOLLOW : 0));
    while (fd < 0 && errno == EINTR);
    path[n - 1] = '/';
    return fd;
}

// The path (ending with '/') names a symbolic link.
bool planted_link(char* path) {
    const size_t n = std::strlen(path);
    path[n - 1] = 0;
    struct stat st;
    const bool link = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    path[n - 1] = '/';
    return link;
}

// Opens the directory named from src (ended by a mark of 0xFD or more, options after a 0xFD) in a
// new record. Returns the status: the handle with the record's number, or a failure.
uint32_t ux_resolve(uint32_t handle, const unsigned char* src, const unsigned char* end, bool data,
                    bool create, bool sub_file = false) {
    const unsigned char* stop = src;
    while (stop < end && *stop < mk::VM) stop++;
    size_t n = stop - src;
    size_t extra = 1 + (data ? 0 : sizeof UX_DICT - 1);
    if (n == 0 || n + extra + 1 > UX_PATH || std::memchr(src, 0, n)) return rs::BAD_FILE;
    ux_rec* r = ux_take();
    if (!r) return rs::NO_RECORD;
    std::memcpy(r->path, src, n);
    r->path[n] = '/';
    r->path[n + 1] = 0;
    if (!data) std::strcat(r->path, UX_DICT);
    r->oflags = uxf::LINES;
    if (stop < end && *stop == mk::VM) {
        const unsigned char* o = stop + 1;
        const unsigned char* oe = o;
        while (oe < end && *oe < mk::VM) oe++;
        r->oflags = ux_option_letters(o, oe);
    }
    if (r->oflags & uxf::LOWER)
        for (char* p = r->path; *p; p++)
            if (*p >= 'A' && *p <= 'Z') *p += 'a' - 'A';
    r->itempos = r->path + std::strlen(r->path);
    ux_reset(r);
    struct stat st;
    if (stat(r->path, &st) != 0) {
        uint32_t s = ux_errno_status(errno);
        if (create) s = ux_make_dirs(r->path);
        if (s == rs::OK && stat(r->path, &st) != 0) s = ux_errno_status(errno);
        if (s != rs::OK) {
            ux_free(r);
            return s;
        }
    }
    // A dictionary or a sub-file is the hidden directory itself, never a link planted at its name:
    // such a link is refused outright (not taken for a missing dictionary).
    r->dirfd = S_ISDIR(st.st_mode) ? open_directory(r->path, sub_file || !data) : -1;
    if (r->dirfd < 0) {
        const uint32_t s = S_ISDIR(st.st_mode) && planted_link(r->path) ? rs::DENIED : rs::NOT_FOUND;
        ux_free(r);
        return s;
    }
    return (handle & ~rph::FILE) | static_cast<uint32_t>(r - rp_fdux + 1);
}

// A sub-file's name (up to its first mark): one name of its own, neither empty nor "." nor "..", which
// would make its hidden directory the file's own directory or its parent.
bool sub_file_name(const unsigned char* p, size_t n) {
    size_t k = 0;
    while (k < n && p[k] < mk::VM) k++;
    if (k == 0 || std::memchr(p, 0, k)) return false;
    return !(k == 1 && p[0] == '.') && !(k == 2 && p[0] == '.' && p[1] == '.');
}

const unsigned char* name_end(const rp_request* rq) {
    int n = rq->namelen < 1 ? 0 : rq->namelen;
    if (n > static_cast<int>(sizeof rq->name)) n = sizeof rq->name;
    return rq->name + n;
}

}  // namespace

ux_rec* ux_record(uint32_t handle) {
    int n = handle & rph::FILE;
    if (n < 1 || n > rp_maxfdux || !rp_fdux[n - 1].itempos) return nullptr;
    return &rp_fdux[n - 1];
}

void ux_close_item(ux_rec* r) {
    if (r->fd >= 0) close(r->fd);
    ux_reset(r);
    if (r->itempos) *r->itempos = 0;
}

bool ux_set_item(ux_rec* r, const rp_request* rq, unsigned char stop) {
    const unsigned char* p = rq->name + 1;
    const unsigned char* end = name_end(rq);
    const unsigned char* e = p;
    while (e < end && *e < stop) e++;
    size_t n = e - p;
    size_t room = UX_PATH - 1 - (r->itempos - r->path);
    if (n == 0 || n > UX_ID_MAX || n > room) return false;
    // An id is one name inside the directory: no separator, no NUL, not "." or "..".
    if (std::memchr(p, '/', n) || std::memchr(p, 0, n)) return false;
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    std::memcpy(r->itempos, p, n);
    r->itempos[n] = 0;
    if (r->oflags & uxf::LOWER)
        for (char* q = r->itempos; *q; q++)
            if (*q >= 'A' && *q <= 'Z') *q += 'a' - 'A';
    return true;
}

int ux_open_item(const ux_rec* r, int flags, uint32_t* status) {
    int fd;
    do fd = openat(r->dirfd, r->itempos, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, UX_FILE_MODE);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *status = ux_errno_status(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *status = rs::NOT_FOUND;
        return -1;
    }
    return fd;
}

uint32_t ux_open(uint32_t handle, rp_request* rq) {
    rq->length = 0;
    if (rq->namelen < 1) return rp_fail(rq, rs::BAD_FILE);
    if (rq->option & uxo::UNSUPPORTED) return rp_fail(rq, rs::UNSUPPORTED);
    const unsigned char* end = name_end(rq);
    bool data = rq->option & uxo::DATA, create = rq->option & uxo::CREATE;
    if ((handle & rph::FILE) != 0) {
        // A file inside an open file: the hidden directory ".name" in its directory.
        ux_rec* r = ux_record(handle);
        if (!r) return rp_fail(rq, rs::BAD_FILE);
        unsigned char src[UX_PATH + 8];
        size_t dir = r->itempos - r->path, n = end - (rq->name + 1);
        const unsigned char* sm = static_cast<const unsigned char*>(std::memchr(rq->name + 1, mk::SM, n));
        if (sm) n = sm - (rq->name + 1) + 1;
        if (dir + 1 + n > sizeof src || std::memchr(rq->name + 1, '/', n) || !sub_file_name(rq->name + 1, n))
            return rp_fail(rq, rs::BAD_FILE);
        std::memcpy(src, r->path, dir);
        src[dir] = '.';
        std::memcpy(src + dir + 1, rq->name + 1, n);
        rq->status = ux_resolve(handle & ~rph::FILE, src, src + dir + 1 + n, true, true, true);
        return 0;
    }
    uint32_t s = ux_resolve(handle, rq->name + 1, end, data, create);
    if (s == rs::NOT_FOUND && !data) {
        // A directory without ".DICT": the dictionary is the empty file number 0.
        uint32_t d = ux_resolve(handle, rq->name + 1, end, true, false);
        if (!(d & 0x80000000u)) {
            ux_free(&rp_fdux[(d & rph::FILE) - 1]);
            s = handle;
        }
    }
    rq->status = s;
    return 0;
}

uint32_t ux_close(uint32_t handle, rp_request* rq) {
    if ((handle & rph::FILE) == 0) {
        rq->status = rs::OK;
        return 0;
    }
    ux_rec* r = ux_record(handle);
    if (!r) return rp_fail(rq, rs::BAD_FILE);
    ux_free(r);
    rq->status = rs::OK;
    rq->length = 0;
    return 0;
}

uint32_t rp_seqids(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    ux_rec* r = ux_record(handle);
    if ((handle & rph::FILE) == 0 || (r && (r->oflags & uxf::NOLIST))) {
        rq->status = rs::END_OF_LIST;
        rq->length = 0;
        return 0;
    }
    if (!r || len < UX_SELECT_ROOM + 2) return rp_fail(rq, rs::BAD_FILE);
    if (rq->option == 0) {
        ux_close_item(r);
        if (r->listing) closedir(r->listing);
        const int fd = openat(r->dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        r->listing = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!r->listing) {
            if (fd >= 0) close(fd);
            return rp_fail(rq, rs::BAD_FILE);
        }
    }
    if (!r->listing) return rp_fail(rq, rs::BAD_FILE);
    int at = 0, found = 0;
    buf[at++] = mk::AM;
    while (len - at >= UX_SELECT_ROOM) {
        dirent* e = readdir(r->listing);
        if (!e) break;
        size_t n = std::strlen(e->d_name);
        // A name that does not fit the room or the path cannot be an item id: it is passed over.
        if (n > UX_ID_MAX || static_cast<int>(n) + 2 > len - at ||
            n + (r->itempos - r->path) >= UX_PATH)
            continue;
        std::memcpy(r->itempos, e->d_name, n + 1);
        struct stat st;
        // Only what a read would give: a regular file itself (a link is not followed) that can be read.
        bool regular = fstatat(r->dirfd, r->itempos, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                       faccessat(r->dirfd, r->itempos, R_OK, 0) == 0;
        *r->itempos = 0;
        if (!regular) continue;
        std::memcpy(buf + at, e->d_name, n);
        at += n;
        buf[at++] = mk::AM;
        found++;
    }
    if (!found) {
        closedir(r->listing);
        r->listing = nullptr;
        rq->status = rs::END_OF_LIST;
        rq->length = 0;
        return 0;
    }
    buf[at++] = mk::SM;
    rq->status = rs::MORE;
    rq->length = at - 1;
    return at - 1;
}

extern "C" {

uint32_t rp_driverux(uint32_t handle, rp_request* rq, unsigned char* buf, int32_t len) {
    switch (rp_code(rq)) {
    case rq::READ: return rp_retix(handle, rq, buf, len);
    case rq::UPDATE: return rp_upditm(handle, rq, buf, len);
    case rq::SELECT: return rp_seqids(handle, rq, buf, len);
    case rq::OPEN: return ux_open(handle, rq);
    case rq::CLOSE: return ux_close(handle, rq);
    case rq::CAPS: return rp_fail(rq, rs::UX_CAPS);
    default: return rp_fail(rq, rs::UNSUPPORTED);
    }
}

void rp_warmstopux(void) {}
void rp_warmstartux(void) {}
void rp_warmstartuxerr(void) {}
void rp_setmaxpib(int n) { ux_maxpib = n; }

}  // extern "C"
