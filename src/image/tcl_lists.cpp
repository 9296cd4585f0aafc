// The select-list side of the command processor: what a SELECT's ids become, and the verbs that
// save, get and delete lists by name.
#include "image/tcl.h"

namespace tcl {

// Until the list store keeps a process's active list, a SELECT only reports its count.
int select_made(out*, const buf*, size_t) { return 0; }

}  // namespace tcl
