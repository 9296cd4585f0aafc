// Stand-ins for the host-program interface functions that the client API slave calls, until the
// run time provides them. Every call that could log on fails with -1 and a negative _CP_errno, so
// the slave links and refuses a log-on cleanly.
#include "runtime/cp.h"

namespace {
// The interface's static empty string: length 0, STATIC, text a single NUL.
sdata_const_t<1> cp_str_n = {0, 0, 0, 0, sd::STATIC, {0, 0}};
}  // namespace

extern "C" {

int _CP_errno = 0;
CPSTR _CP_str_null = reinterpret_cast<sdata_t*>(&cp_str_n);

CPSTR _CP_mkstr(const char*) { return _CP_str_null; }

void _CP_str_free(CPSTR) {}

int _CP_logon(CPSTR, CPSTR, CPSTR, CPSTR, CPSTR, int, int) {
    _CP_errno = -1;
    return -1;
}

void _CP_logoff(void) {}

}  // extern "C"
