// The system's fixed places. Each is a default that the environment can redirect, so that test
// machines live in private folders and suites run side by side:
//   Q4_LIBDIR  (default "/usr/lib/tesk/")  configuration, message file, helper programs
//   Q4_USRTMP  (default "/usr/tmp/")       error log, kill log, core file
//   Q4_TMPDIR  (default "/tmp/")           daemon logs, start-up failure file
// Each returned folder ends with '/'.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace q4 {

// The folder named by env (with a '/' added when missing) or dflt. buf holds the result.
inline const char* path_dir(const char* env, const char* dflt, char (&buf)[1024]) {
    const char* v = std::getenv(env);
    if (!v || !*v) return dflt;
    std::snprintf(buf, sizeof buf, "%s%s", v, v[std::strlen(v) - 1] == '/' ? "" : "/");
    return buf;
}

inline const char* libdir() { static char b[1024]; return path_dir("Q4_LIBDIR", "/usr/lib/tesk/", b); }
inline const char* usrtmpdir() { static char b[1024]; return path_dir("Q4_USRTMP", "/usr/tmp/", b); }
inline const char* tmpdir() { static char b[1024]; return path_dir("Q4_TMPDIR", "/tmp/", b); }

// dir + name into out (size n); returns out.
inline char* path_join(char* out, size_t n, const char* dir, const char* name) {
    std::snprintf(out, n, "%s%s", dir, name);
    return out;
}

}  // namespace q4
