// Strong stubs of monitor entries whose owners are not built yet. Each fails the way its callers
// expect; building the real entry deletes its stub here.
#include "monitor/monitor.h"

namespace mon {

}  // namespace mon
