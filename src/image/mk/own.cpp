// The owner of a new machine's files (own.h): one setting for the writer and the tape units.
#include "image/mk/own.h"
#include <unistd.h>

namespace {
uid_t g_owner = uid_t(-1);
gid_t g_owner_group = gid_t(-1);
}  // namespace

void mk_own_as(uid_t uid, gid_t gid) {
    g_owner = uid;
    g_owner_group = gid;
}

int mk_own(const char* path) { return g_owner == uid_t(-1) ? 0 : lchown(path, g_owner, g_owner_group); }

int mk_own_folder(const char* path) { return g_owner == uid_t(-1) ? 0 : chown(path, g_owner, g_owner_group); }

int mk_own_fd(int fd) { return g_owner == uid_t(-1) ? 0 : fchown(fd, g_owner, g_owner_group); }

bool mk_owned_apart() { return g_owner != uid_t(-1); }
