// The interrupt codes a machine process's signal handler posts to the monitor through sigmon: the
// host's handler (src/vmhost/signals.cpp) chooses them from the Unix signal, the monitor's signal
// service (src/monitor/signal.cpp) acts on them. Negative codes are the process's own requests (end,
// alarm, power failure, a planted breakpoint); the others are a fault or go to the process at the
// other end of the terminal link. One list, so both sides name the same numbers.
#pragma once

namespace q4 {
enum sig_code : int {
    SIG_NOTHING = 0,      // a wake-up that reports nothing (SIGUSR2 outside an alarm)
    SIG_TERMINATE = -1,   // end the process (SIGTERM)
    SIG_BREAKPOINT = -2,  // SIGILL or SIGSEGV: a planted breakpoint, else a fault
    SIG_ALARM = -3,       // the interval timer (SIGALRM), or SIGUSR2 standing for it
    SIG_POWER = -4,       // power failure (SIGPWR)
    SIG_TRAP = 7,         // a fatal trap (SIGBUS, SIGTRAP, SIGFPE outside a program's handler)
    SIG_BREAK = 10,       // the break key (SIGINT)
    SIG_QUIT = 12,        // SIGQUIT
    SIG_HANGUP = 14,      // SIGHUP
    SIG_WINCH = 15,       // the terminal's window changed (SIGWINCH)
};
}  // namespace q4
