// The gate's record of where the process is: the program level it serves and whether native code of
// that level is running. A file of its own, so that a library that only reads them (the run time, the
// signal handler) does not draw the whole gate into its tests.
#include <cstdint>
#include "monitor/gate/gate.h"

extern "C" {
int32_t __level = 0;
int32_t __incrun = 0;
}
