// The machine's own descriptors (vmhost.h vm_machine_fd): moved above the floor, close-on-exec, so
// that none is ever a standard descriptor or a number a program's own opens are given. A descriptor
// the machine holds is never recorded in px_fd, so a program's host call cannot name it whatever
// number it guesses; the floor keeps it from ever taking a standard descriptor a program closed.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include "vmhost/vmhost.h"

namespace {
// The lowest number above the standard descriptors: the fallback when none at the floor is left.
constexpr int kFirstFree = 3;
}

extern "C" int vm_machine_fd(int fd) {
    if (fd < 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, int(VM_FD_FLOOR));
    if (moved < 0) moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
    const int err = errno;
    close(fd);
    if (moved < 0) errno = err == EINVAL ? EMFILE : err;
    return moved;
}
