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

// Host-program interface calls of the SQL engine not built yet.
Q4_UNBUILT int _CP_clearroot(int root) { _CP_errno = -8; return -1; }
Q4_UNBUILT int _CP_load(int* handle, CPSTR name) { _CP_errno = -1; return -1; }
Q4_UNBUILT int _CP_call(int* handle, CPSTR name, int count, ...) { _CP_errno = -1; return -1; }

}  // extern "C"
