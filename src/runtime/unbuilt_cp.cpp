// UNBUILT: the host-program interface functions that the client API slave and the SQL engine call,
// until the run time provides them. Every call that could log on fails with -1 and a negative
// _CP_errno, so the slave links and refuses a log-on cleanly; the SQL engine's calls fail the same
// way (its tables: none). A test replaces this file as a whole with a fake of the interface, so it
// holds nothing but the interface. Landing a real function means deleting its stand-in here.
#include "runtime/cp.h"

namespace {
// The interface's static empty string: length 0, STATIC, text a single NUL.
sdata_const_t<1> cp_str_n = {0, 0, 0, 0, sd::STATIC, {0, 0}};

int fail() {
    _CP_errno = -1;
    return -1;
}
}  // namespace

extern "C" {

int _CP_errno = 0;
CPSTR _CP_str_null = reinterpret_cast<sdata_t*>(&cp_str_n);

CPSTR _CP_mkstr(const char*) { return _CP_str_null; }

void _CP_str_free(CPSTR) {}

int _CP_logon(CPSTR, CPSTR, CPSTR, CPSTR, CPSTR, int, int) { return fail(); }

void _CP_logoff(void) {}

// The SQL engine's calls.
int _CP_convert(CPSTR*, CPSTR, CPSTR) { return fail(); }
int _CP_extract(CPSTR*, CPSTR, int, int, int) { return fail(); }
int _CP_oconv(CPSTR*, CPSTR, CPSTR) { return fail(); }
int _CP_build_msg(CPSTR) { return fail(); }
int _CP_out_msg(void) { return fail(); }
unsigned char* _CP_GetUpperTable(void) { return nullptr; }
unsigned char* _CP_GetCasing(void) { return nullptr; }
int _CP_release_all(void) { return fail(); }
int _CP_trans(int, int, CPSTR) { return fail(); }

}  // extern "C"
