// The break key's routines. A break that reaches a running BASIC program is served by the run time
// between statements, which first asks whether the symbolic debugger takes it and otherwise runs the
// break routine; a host program's break runs the break routine at once.
//
// The symbolic debugger takes a break only where it may be entered: the machine's configuration
// allows the debugger ("debugger on"), the process has a terminal to talk on, and the program has
// not turned the break key off (BREAK OFF). A break refused only because the machine does not allow
// the debugger is logged as a refused request, as the debugger logs its own refusals.
//
// The break routine serves the break key as the monitor does for a process of the machine: with the
// process's system-debugger switch on, the system debugger is entered ("<BRK>"); while the process
// loops on a lock (a negative retry count) every break goes to it ("<VLK>"); on line 0 five breaks
// within six seconds enter it and switch it on ("<TLP>"). Otherwise the break does nothing and the
// program goes on. The system debugger refuses and logs every entry the machine does not allow.
#include <ctime>
#include <unistd.h>
#include "image/routines/break.h"
#include "image/routines/common.h"
#include "monitor/blocks.h"
#include "monitor/signals.h"
#include "monitor/upcalls.h"
#include "q4/errlog_rec.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/pinfo.h"
#include "runtime/level.h"
#include "vmhost/vmhost.h"

namespace vr {

namespace {

// What the break routine is asked for.
constexpr int kBreakKey = 0, kSystemDebugger = 2;
// The run time's number of the break key (its level handler's argument).
constexpr int kBreakKeySignal = 2;
// The system debugger's entry reasons the break key gives.
constexpr int kReasonBreak = 0, kReasonLockLoop = 1, kReasonRepeated = 3;
// PIB.flags2: other processes may not control the line's device; the break key then stays out of
// the debugger too.
constexpr uint8_t kPib2NoDeviceControl = 0x20;

bool machine_allows_debugger() { return (pinfo.flags & OPT_DEBUGGER) != 0; }
bool has_terminal() { return gmpcb.ftty[0] >= 0 || pinfo.ftty_in >= 0; }

void enter_system_debugger(int reason) {
    if (mon_up.sdb_enter) mon_up.sdb_enter(reason);
}


void break_key() {
    const PIB* p = mon::own_pib();
    if (p && (p->flags2 & kPib2NoDeviceControl)) return;
    const int8_t sw = int8_t(gmpcb.sdb_switch);
    // An open system debugger (a negative switch) takes no break; a line other than 0 only with
    // the switch on.
    if (sw < 0 || (gmpcb.line != 0 && sw == 0)) return;
    if (gmpcb.lock_retry < 0) return enter_system_debugger(kReasonLockLoop);
    if (mon::repeated_break()) {
        gmpcb.sdb_switch = 1;
        return enter_system_debugger(kReasonRepeated);
    }
    if (sw > 0) enter_system_debugger(kReasonBreak);
}

}  // namespace

void break_to_program() {
    sighndl_t h = nullptr;
    if (_P_level_handler(__level, &h) && h == _P_handle_sig) _P_handle_sig(kBreakKeySignal);
}

int r_break_ask(gate::break_ask_view, int, int) {
    if (__nobreak || !has_terminal()) return 1;
    if (machine_allows_debugger()) return 0;
    const int32_t data[2] = {0, int32_t(getpid())};
    logperr(q4::kLogSymDebugRefused, sizeof data, data);
    return 1;
}

int r_break_routine(gate::break_routine_view v, int, int) {
    switch (v.request()) {
        case kBreakKey: break_key(); break;
        case kSystemDebugger: enter_system_debugger(kReasonBreak); break;
        default: break;
    }
    return 0;
}

}  // namespace vr
