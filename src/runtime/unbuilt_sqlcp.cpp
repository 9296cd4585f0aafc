// UNBUILT: a host-program call that the SQL engine makes and the run time does not serve yet. It
// fails as its callers expect (-1 with _CP_errno); a file of its own, so that a test stand-in of these
// calls replaces it whole. Landing the real call means deleting this file.
#include "runtime/cp.h"

extern "C" {

int _CP_clearroot(int) { _CP_errno = -8; return -1; }

}  // extern "C"
