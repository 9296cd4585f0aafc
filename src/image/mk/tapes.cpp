// q4mkmachine's tape units (tapes.h): the option's check, the configuration lines and the devices.
#include "image/mk/tapes.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "image/mk/fail.h"
#include "image/mk/own.h"

namespace {

constexpr uint32_t kDefaultSize = 512;
constexpr uint32_t kSizeMax = 0x7FFFFFFF;

struct tape_kind {
    const char* name;
    char letter;
};
const tape_kind kKinds[] = {{"file", 'f'}, {"stream", 'c'}, {"compressed", 'p'}};

// A device path the configuration's one-word field can carry: printable, no blank.
bool plain_path(const char* p, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; i++)
        if (p[i] <= ' ' || p[i] == 0x7F) return false;
    return true;
}

// The device's path as the machine opens it: a relative one inside the machine's folder.
bool device_path(const char* dir, const mk_tape* t, char* out, size_t cap) {
    if (t->device[0] == '/') return std::snprintf(out, cap, "%s", t->device) < int(cap);
    char real[4096];
    if (!realpath(dir, real)) return false;
    return std::snprintf(out, cap, "%s/%s", real, t->device) < int(cap);
}

// A file tape's empty file or a stream's FIFO when nothing is there yet; an existing device is kept.
int make_device(const char* path, char type, char* err, size_t errn) {
    struct stat st;
    if (type == 'p' || lstat(path, &st) == 0) return 0;
    int rc = 0;
    if (type == 'c') {
        rc = mkfifo(path, 0600);
    } else {
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        rc = fd < 0 ? -1 : close(fd);
    }
    if (rc == 0) rc = mk_own(path);
    return rc == 0 ? 0 : mk_fail(err, errn, "tape %s: %s", path, std::strerror(errno));
}

}  // namespace

int mk_add_tape(mk_tape* tapes, int* n, const char* spec, char* err, size_t errn) {
    const char* c1 = spec ? std::strchr(spec, ':') : nullptr;
    if (!c1) return mk_fail(err, errn, "tape %s: give TYPE:DEVICE[:SIZE]", spec ? spec : "");
    char letter = 0;
    for (const tape_kind& k : kKinds)
        if (size_t(c1 - spec) == std::strlen(k.name) && !strncasecmp(spec, k.name, size_t(c1 - spec))) letter = k.letter;
    if (!letter) return mk_fail(err, errn, "tape %s: TYPE is file, stream or compressed", spec);
    const char* dev = c1 + 1;
    const char* c2 = std::strchr(dev, ':');
    const size_t dn = c2 ? size_t(c2 - dev) : std::strlen(dev);
    mk_tape t{};
    if (!plain_path(dev, dn) || dn >= sizeof t.device)
        return mk_fail(err, errn, "tape %s: DEVICE of 1..%zu characters without blanks", spec, sizeof t.device - 1);
    std::memcpy(t.device, dev, dn);
    t.type = letter;
    t.size = kDefaultSize;
    if (c2) {
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(c2 + 1, &end, 10);
        if (!c2[1] || *end || errno || v == 0 || v > kSizeMax || c2[1] == '-')
            return mk_fail(err, errn, "tape %s: SIZE must be a whole number above 0", spec);
        t.size = uint32_t(v);
    }
    if (*n >= kMkTapesMax) return mk_fail(err, errn, "at most %d tapes", kMkTapesMax);
    tapes[(*n)++] = t;
    return 0;
}

int mk_tape_lines(const char* dir, const mk_tape* tapes, int ntapes, char* out, int n, size_t cap, char* err,
                  size_t errn) {
    for (int i = 0; i < ntapes; i++) {
        const mk_tape* t = &tapes[i];
        char path[4200];
        // The configuration keeps a device path of at most 63 characters.
        if (!device_path(dir, t, path, sizeof path) || std::strlen(path) >= sizeof t->device)
            return mk_fail(err, errn, "tape %s: the device's path is longer than %zu characters", t->device,
                        sizeof t->device - 1);
        if (make_device(path, t->type, err, errn) != 0) return -1;
        // No volume capacity (class X): a unit takes records until its device is full.
        const int k = std::snprintf(out + n, cap - size_t(n), "tape %s %u %c X\n", path, t->size, t->type);
        if (k < 0 || size_t(n + k) >= cap) return mk_fail(err, errn, "configuration too long");
        n += k;
    }
    return n;
}
