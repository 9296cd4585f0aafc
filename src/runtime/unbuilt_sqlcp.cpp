// UNBUILT: host-program calls that the SQL engine makes and the run time does not serve yet. Each
// fails as its callers expect (-1 with _CP_errno); a file of its own, so that a test stand-in of these
// calls replaces it whole. Landing the real calls means deleting this file.
#include "runtime/cp.h"

extern "C" {

int _CP_clearroot(int) { _CP_errno = -8; return -1; }
int _CP_load(int*, CPSTR) { _CP_errno = -1; return -1; }
int _CP_call(int*, CPSTR, int, ...) { _CP_errno = -1; return -1; }

}  // extern "C"
