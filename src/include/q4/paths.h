// The system's fixed places. Each is a default that the environment can redirect, so that test
// machines live in private folders and suites run side by side:
//   Q4_LIBDIR  (default "/usr/lib/tesk/")  configuration, message file, helper programs
//   Q4_USRTMP  (default "/usr/tmp/")       error log, kill log, core file
//   Q4_TMPDIR  (default "/tmp/")           daemon logs, start-up failure file
// A process that logs on to or starts a machine whose configuration lies in the machine's own folder
// (DIR/tesk0 beside DIR/msg.txt, as q4mkmachine writes it) finds all three in DIR instead of the
// fixed defaults (use_machine_folder); the environment still overrides.
// Each returned folder ends with '/'.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace q4 {

// The folder named by env (with a '/' added when missing) or dflt. buf holds the result.
inline const char* path_dir(const char* env, const char* dflt, char (&buf)[1024]) {
    const char* v = std::getenv(env);
    if (!v || !*v) return dflt;
    std::snprintf(buf, sizeof buf, "%s%s", v, v[std::strlen(v) - 1] == '/' ? "" : "/");
    return buf;
}

// The machine folder this process uses ("" while none): see use_machine_folder.
inline char* machine_folder() { static char b[1024]; return b; }

inline const char* or_machine(const char* dflt) { return *machine_folder() ? machine_folder() : dflt; }

inline const char* libdir() { static char b[1024]; return path_dir("Q4_LIBDIR", or_machine("/usr/lib/tesk/"), b); }
inline const char* usrtmpdir() { static char b[1024]; return path_dir("Q4_USRTMP", or_machine("/usr/tmp/"), b); }
inline const char* tmpdir() { static char b[1024]; return path_dir("Q4_TMPDIR", or_machine("/tmp/"), b); }

// The configuration path a process logs on to or starts: when it names a file in a folder that also
// holds the message file, that folder is the machine's and holds its files; else the defaults stay.
inline void use_machine_folder(const char* config) {
    const char* slash = config ? std::strrchr(config, '/') : nullptr;
    if (!slash || size_t(slash - config) + 1 + sizeof "msg.txt" > 1024) return;
    char dir[1024];
    std::snprintf(dir, sizeof dir, "%.*s/", int(slash - config), config);
    char msg[1100];
    std::snprintf(msg, sizeof msg, "%smsg.txt", dir);
    if (access(msg, R_OK) == 0) std::snprintf(machine_folder(), 1024, "%s", dir);
}

// dir + name into out (size n); returns out.
inline char* path_join(char* out, size_t n, const char* dir, const char* name) {
    std::snprintf(out, n, "%s%s", dir, name);
    return out;
}

}  // namespace q4
