// Services that the product's code calls but whose owners are not in the tree yet. Each is a weak
// definition that fails cleanly; the owner's real definition replaces it at link time, so an entry
// is deleted here once its owner has landed. Linked only into the product's executables.
#include <errno.h>
#include <stddef.h>

#include "runtime/cp.h"

#define Q4_UNBUILT __attribute__((weak))

extern "C" {

// Monitor: main entry, signal door, pid look-up.
Q4_UNBUILT int teskmon(void* pinfo) { return -1; }
Q4_UNBUILT int sigmon(int code, void* regs, int zero, int word1, int word2) { return 0; }
Q4_UNBUILT int pgetpid(void* mcb, int n) { return -1; }

// Shared program cache of the interpreter.
Q4_UNBUILT char* pld_mem_base = nullptr;
Q4_UNBUILT long pld_mem_basesize = 0;
Q4_UNBUILT int pld_mem_init(int mode) { return 0; }

// Host-program interface calls of the SQL engine.
Q4_UNBUILT int _CP_convert(CPSTR* s, CPSTR from, CPSTR to) { _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_extract(CPSTR* out, CPSTR array, int attribute, int value, int subvalue) {
    _CP_errno = -1;
    return -1;
}
Q4_UNBUILT int _CP_oconv(CPSTR* out, CPSTR value, CPSTR code) { _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_build_msg(CPSTR s) { _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_out_msg(void) { _CP_errno = -1; return -1; }
Q4_UNBUILT unsigned char* _CP_GetUpperTable(void) { return nullptr; }
Q4_UNBUILT unsigned char* _CP_GetCasing(void) { return nullptr; }
Q4_UNBUILT int _CP_release_all(void) { _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_trans(int operation, int value, CPSTR text) { _CP_errno = -1; return -1; }
Q4_UNBUILT CPSTR _CP_mkstrl(const char* s, int n) { return _CP_str_null; }
Q4_UNBUILT CPSTR _CP_str_copy(CPSTR s) { return _CP_str_null; }
Q4_UNBUILT int _CP_cat(CPSTR* out, CPSTR a, CPSTR b) { _CP_errno = -1; return -1; }
Q4_UNBUILT CPSTR _CP_is_(int n) { return _CP_str_null; }
Q4_UNBUILT int _CP_dcount(int* count, CPSTR s, CPSTR delimiter) { _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_open(int* handle, CPSTR level, CPSTR name) { *handle = -1; _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_close(int handle) { _CP_errno = -8; return -1; }
Q4_UNBUILT int _CP_free_fd(int* handle) { *handle = -1; _CP_errno = -8; return -1; }
Q4_UNBUILT int _CP_read(int kind, CPSTR* item, int handle, CPSTR id, int* flag) { _CP_errno = -8; return -1; }
Q4_UNBUILT int _CP_clearroot(int root) { _CP_errno = -8; return -1; }
Q4_UNBUILT int _CP_load(int* handle, CPSTR name) { _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_call(int* handle, CPSTR name, int count, ...) { _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_date(int* day) { *day = -1; _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_time(int* seconds) { *seconds = -1; _CP_errno = -1; return -1; }

}  // extern "C"
