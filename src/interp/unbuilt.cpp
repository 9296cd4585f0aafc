// UNBUILT: the loader and the shared program cache of the interpreter, not written yet. Programs are
// started from an image their caller already holds (__statp), so the stand-ins do the least a start
// needs: the name comes from the start line, and there is no cache to leave. (The host's slot for
// the cache's set-up, vm_up.pld_mem_init, stays empty until the cache exists.) Landing the real
// loader or cache means deleting its stand-in here.
#include <cstring>
#include "interp/interp.h"
#include "runtime/level.h"

extern "C" {

void pld_cleansub(void) {}

// The start line (__modname) split at its first blank into the program's name and the rest.
void _P_get_load_info(char** name, char** rest) {
    static char n[256], r[256];
    const char* full = __modname ? __modname : "";
    const char* blank = std::strchr(full, ' ');
    size_t len = blank ? (size_t)(blank - full) : std::strlen(full);
    if (len >= sizeof n) len = sizeof n - 1;
    std::memcpy(n, full, len);
    n[len] = 0;
    r[0] = 0;
    if (blank) {
        std::strncpy(r, blank + 1, sizeof r - 1);
        r[sizeof r - 1] = 0;
    }
    *name = n;
    *rest = r;
}

}  // extern "C"
