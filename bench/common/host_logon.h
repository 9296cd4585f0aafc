// Shared by the bench programs that work through the host-program interface: logs this process on to
// a booted machine as its user and opens a file of the account (DATA unless named).
#pragma once
#include <cstdlib>

#include "api/api.h"
#include "common/machine/booted_machine.h"
#include "runtime/cp.h"
#include "runtime/logon.h"

namespace q4bench {

// True when the log-on and the open succeeded; *fd receives the file's handle.
inline bool host_logon(const q4test::booted_machine& m, int* fd, const char* file = "DATA") {
    setenv("Q4_LIBDIR", m.dir.c_str(), 1);
    setenv("Q4_TMPDIR", m.dir.c_str(), 1);
    setenv("Q4_USRTMP", m.dir.c_str(), 1);
    q4_product_start();
    CPSTR machine = _CP_mkstr(m.machine.c_str()), user = _CP_mkstr(m.user.c_str());
    CPSTR pw = _CP_mkstr(m.password.c_str()), acct = _CP_mkstr(m.account.c_str());
    const int r = _CP_logon(machine, user, pw, acct, _CP_str_null, -1, LOGON_HOST_PROGRAM);
    CPSTR sect = _CP_mkstr("data"), name = _CP_mkstr(file);
    const bool ok = r == 0 && _CP_open(fd, sect, name) >= 0;
    for (CPSTR s : {machine, user, pw, acct, sect, name}) _CP_str_free(s);
    return ok;
}

}  // namespace q4bench
