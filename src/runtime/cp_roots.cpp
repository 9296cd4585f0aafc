// The host-program release of an index-root handle (cp.h). A file of its own: the SQL engine's test
// stand-in of the interface calls defines its own release and replaces this one whole.
#include "runtime/cp.h"

extern "C" {

// The monitor keeps nothing for a root: freeing the entry is all there is to release.
int _CP_clearroot(int root) {
    if (root < 0 || root >= CPmaxfd || CPfd[root].state != CP_FD_ROOT) return -1;
    CPfd[root].state = CP_FD_FREE;
    return 0;
}

}  // extern "C"
