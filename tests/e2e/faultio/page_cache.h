// The page cache lost, as a power loss loses it: each of a machine's watched files (its disks, its
// journal, its lines' transaction files) brought back to what it held at its last good sync, from
// the records libq4faultio keeps beside its control file (faultio.h). The library applies an undo
// record itself when a failed sync drops writes (undo_apply); the test, its machine's processes all
// gone, brings every file back at once (crash_restore). Plain functions of the host's calls, for the
// preloaded library and the test alike.
#pragma once
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "faultio.h"

namespace q4test {

using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
using ftruncate_fn = int (*)(int, off_t);

inline std::string file_bytes(const std::string& path) {
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    close(fd);
    return s;
}

// The writes and cuts an undo record holds undone on path, newest first, and the record emptied.
// The first (oldest) record knows the size the file had at the last good sync.
inline void undo_apply(const std::string& path, const std::string& undo, pwrite_fn pw, ftruncate_fn cut) {
    const std::string log = file_bytes(undo);
    std::vector<size_t> recs;
    for (size_t at = 0; at + sizeof(undo_head) <= log.size();) {
        undo_head h;
        std::memcpy(&h, log.data() + at, sizeof h);
        if (h.len < 0 || at + sizeof h + size_t(h.len) > log.size()) break;   // a record a kill cut short
        recs.push_back(at);
        at += sizeof h + size_t(h.len);
    }
    const int wr = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    int64_t size_first = -1;
    for (size_t i = recs.size(); i-- > 0;) {
        undo_head h;
        std::memcpy(&h, log.data() + recs[i], sizeof h);
        if (wr >= 0 && h.len && pw(wr, log.data() + recs[i] + sizeof h, size_t(h.len), h.at) != h.len) {}
        size_first = h.size_was;
    }
    struct stat st;
    if (wr >= 0 && size_first >= 0 && fstat(wr, &st) == 0 && st.st_size != size_first && cut(wr, size_first) != 0) {}
    if (wr >= 0) close(wr);
    if (truncate(undo.c_str(), 0) != 0) {}
}

// dir's entries whose names begin with `prefix`.
inline std::vector<std::string> names_from(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> v;
    DIR* d = opendir(dir.c_str());
    for (dirent* e; d && (e = readdir(d));)
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) v.push_back(e->d_name);
    if (d) closedir(d);
    return v;
}

inline bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

inline bool put_bytes(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(bytes.size())) == 0;
    for (size_t at = 0; ok && at < bytes.size();) {
        const ssize_t w = pwrite(fd, bytes.data() + at, bytes.size() - at, off_t(at));
        ok = w > 0;
        at += ok ? size_t(w) : 0;
    }
    close(fd);
    return ok;
}

// The machine in dir (its control file ctl, in dir) taken as synced as it stands: the moment a
// crash brings it back to, until its next good syncs. Its processes are not running.
inline bool crash_arm(const std::string& dir, const std::string& ctl) {
    const std::string side = ctl.substr(ctl.rfind('/') + 1) + ".";
    for (const std::string& n : names_from(dir, side))
        if (ends_with(n, kUndoSuffix) && truncate((dir + n).c_str(), 0) != 0) return false;
    for (const std::string& n : names_from(dir, "q4tx.")) {
        const std::string copy = dir + side + n + kSyncedSuffix;
        const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        close(fd);
        if (!put_bytes(copy, file_bytes(dir + n))) return false;
    }
    return true;
}

// The crash, once every process of the machine is gone: every watched file in dir as it was at its
// last good sync (a transaction file never synced is empty). False when a file could not be put back.
inline bool crash_restore(const std::string& dir, const std::string& ctl) {
    const std::string side = ctl.substr(ctl.rfind('/') + 1) + ".";
    for (const std::string& n : names_from(dir, side)) {
        if (!ends_with(n, kUndoSuffix)) continue;
        const std::string target = n.substr(side.size(), n.size() - side.size() - std::strlen(kUndoSuffix));
        undo_apply(dir + target, dir + n, pwrite, ftruncate);
    }
    bool ok = true;
    for (const std::string& n : names_from(dir, "q4tx.")) {
        const std::string copy = dir + side + n + kSyncedSuffix;
        struct stat st;
        ok = put_bytes(dir + n, stat(copy.c_str(), &st) == 0 ? file_bytes(copy) : std::string()) && ok;
    }
    return ok;
}

}  // namespace q4test
