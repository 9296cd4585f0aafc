// Signals of a machine process: the handler that turns Unix signals into interrupt codes for the
// monitor, the start-up SIGTERM, and the small process primitives (sleep, block, alarm).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include "monitor/gate/gate.h"
#include "monitor/queue/queue.h"
#include "q4/signal_codes.h"
#include "vmhost/host.h"

// Turns Unix signals into interrupt codes for the monitor. tesk_init_signals installs the prepared
// dispositions through tesksigaction. On delivery sighdlr first ends a queue wait, then weighs the
// signal, the process's role and the running level's own handler, and either calls that handler,
// passes a code to sigmon through post, or does both. act, act2 and act_term_init must be filled
// before the install routines run. The rest are thin wrappers over nanosleep, sigprocmask,
// sigaction and setitimer.
extern "C" int px_getlevel(void);

extern "C" {
// act serves the ordinary signals and act2 SIGSEGV, with flags that use_fault_stack may extend.
// oact receives the disposition last replaced, so each install overwrites it.
struct sigaction act, act2, act_term_init, oact;
// InSegv is set while a level's handler deals with a SIGSEGV, so that a second fault there ends
// the process instead of looping.
volatile int InSegv, was_alarm;
// Set by a flusher process: SIGTERM reaches it only when the machine is being killed.
int vm_is_flusher;
}

namespace {

void post(int code, void* ctx, int w1, int w2) {
    // The registers are those of the interrupted code and lie in the signal frame, so the pointer
    // is good only until the handler returns.
    void* regs = ctx ? static_cast<void*>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs) : nullptr;
    sigmon(code, regs, 0, w1, w2);
}

}  // namespace

extern "C" {

void tesksigaction(int sig, const char* name, struct sigaction* a) {
    if (sigaction(sig, a, &oact) != 0) {
        int e = errno;
        perror("");
        fprintf(stderr, "sigaction, %s error.  Errno=%d\r\n", name, e);
        exit(1);
    }
}

void sighdlr_local(int sig, siginfo_t* info, void* ctx) { sighdlr(sig, info, ctx); }

void sighdlr(int sig, siginfo_t* info, void* ctx) {
    // The calls below may change errno, and the interrupted code must find its own value again on
    // return.
    int saved_errno = errno;
    // First of all, so that a queue wait ends on the signal whatever the handler does next.
    qwait_signal_taken(sig);
    int sp = vm_signaler_pid();
    int lvl = px_getlevel() & 15;
    void (*h)(int) = nullptr;
    // in_level can be true with h still null. SIGINT and SIGFPE are then swallowed: no handler
    // runs and no code is posted.
    const bool in_level = __incrun && vm_up.level_handler && vm_up.level_handler(lvl, &h);
    if (!in_level) h = nullptr;
    bool posting = true;
    int code = q4::SIG_NOTHING, w1 = 0, w2 = 0;
    switch (sig) {
        case SIGALRM:
            was_alarm = 1;
            // During booting an alarm leaves its trace in was_alarm only; sigmon is not called.
            if (booting) posting = false;
            else code = q4::SIG_ALARM;
            break;
        case SIGBUS: {
            static const char t[] = "\r\nBus Error. Abort.\r\n";
            if (write(2, t, sizeof t - 1) < 0) {}
            code = q4::SIG_TRAP;
            break;
        }
        case SIGHUP: code = q4::SIG_HANGUP; break;
        case SIGINT:
            if (in_level) {
                if (h) h(sig);
                posting = false;
            } else {
                code = q4::SIG_BREAK;
            }
            break;
        case SIGPWR: code = q4::SIG_POWER; break;
        case SIGQUIT: code = q4::SIG_QUIT; break;
        case SIGTERM: {
            MCB* m = vm_mcb();
            bool daemon = (sp > 0 && getpid() == sp) || vm_is_flusher;
            // The signaler and the flushers ignore SIGTERM until kill_word is set, or when no MCB
            // is there. This is why signaler_shutdown sets kill_word before it calls
            // stop_flushers.
            if (daemon && (!m || m->kill_word == 0)) {
                posting = false;
            } else {
                code = q4::SIG_TERMINATE;
                // The sender's queued value goes on as two 32-bit words, its low half first.
                if (info) {
                    int32_t halves[2];
                    static_assert(sizeof halves == sizeof info->si_value);
                    memcpy(halves, &info->si_value, sizeof halves);
                    w1 = halves[0];
                    w2 = halves[1];
                }
            }
            break;
        }
        case SIGTRAP: code = q4::SIG_TRAP; break;
        case SIGUSR2: {
            PIB* p = vm_pib(pinfo.own_pib);
            // SIG_NOTHING is still posted, and the check after post then also runs the level's
            // handler for it.
            code = (p && p->reply == 0x28) ? q4::SIG_ALARM : q4::SIG_NOTHING;
            break;
        }
        case SIGCHLD:
            // WNOHANG keeps the handler from blocking. If it reaps the signaler's helper first,
            // settle_kept_lines gets -1 from its own waitpid and takes the helper as ended.
            waitpid(-1, nullptr, WNOHANG);
            posting = false;
            break;
        case SIGWINCH: code = q4::SIG_WINCH; break;
        case SIGFPE:
            if (in_level) {
                if (h) h(sig);
                posting = false;
            } else {
                code = q4::SIG_TRAP;
            }
            break;
        case SIGILL: code = q4::SIG_BREAKPOINT; break;
        case SIGSEGV:
            // With a level handler the fault goes to h and nothing is posted; without one it is
            // posted as a breakpoint. InSegv already set here means that h itself faulted.
            if (in_level && h) {
                if (InSegv) {
                    _P_reset_term();
                    tesk_init_exit(1, "Looping Segmentation Violation Abort");
                }
                InSegv = 1;
                _P_set_term();
                h(11);
                posting = false;
            } else {
                code = q4::SIG_BREAKPOINT;
                InSegv = 0;
            }
            break;
        default:
            posting = false;  // SIGPIPE, SIGUSR1, SIGTTOU, SIGTTIN: caught, nothing to report
            break;
    }
    if (posting) post(code, ctx, w1, w2);
    // A request to end is served at the process's next entry into the machine: a program that
    // loops without one is made to enter it.
    if (posting && sig == SIGTERM && in_level && vm_up.program_look) vm_up.program_look();
    InSegv = 0;
    // SIGQUIT, and SIGUSR2 without the 0x28 reply, reach both sides: sigmon first through post,
    // then the level's handler.
    if (posting && (code == q4::SIG_QUIT || code == q4::SIG_NOTHING) && in_level && h) h(sig);
    if (sig == SIGHUP) {
        struct sigaction cur;
        if (sigaction(SIGHUP, nullptr, &cur) != 0) {
            int e = errno;
            perror("");
            fprintf(stderr, "sigaction SIGHUP error.  errno= %d\n", e);
            exit(1);
        }
    }
    errno = saved_errno;
}

void tesk_init_signals_temp(void) {
    if (sigaction(SIGTERM, &act_term_init, &oact) != 0) {
        int e = errno;
        perror("");
        fprintf(stderr, "sigaction SIGTERM error.  errno= %d\n", e);
        exit(1);
    }
}

// A fault from a stack overflow leaves no stack to run its handler on: the fault handler runs on a
// stack of its own, large enough for the level's clean-up and end that the handler may start.
static void use_fault_stack(void) {
    // Kept across calls, so repeated set-up reuses one stack. If it cannot be had, SA_ONSTACK is
    // not added here and the handler is installed all the same.
    static void* fault_stack = nullptr;
    if (!fault_stack) {
        constexpr size_t kFaultStackSize = 1024 * 1024;
        void* p = malloc(kFaultStackSize);
        stack_t ss = {};
        ss.ss_sp = p;
        ss.ss_size = kFaultStackSize;
        if (!p || sigaltstack(&ss, nullptr) != 0) {
            free(p);
            return;
        }
        fault_stack = p;
    }
    act2.sa_flags |= SA_ONSTACK;
}

void tesk_init_signals(void) {
    static const int order[] = {SIGALRM, SIGBUS, SIGHUP, SIGINT, SIGPIPE, SIGPWR, SIGQUIT, SIGTERM,
                                SIGTRAP, SIGUSR1, SIGUSR2, SIGCHLD, SIGWINCH, SIGTTOU, SIGTTIN};
    int own = pinfo.own_pib;
    bool daemon = own == PIB_FLUSH || own == PIB_SIGNALER || own == PIB_SIGNALER_F;
    for (int s : order) {
        // Only the daemons reap children through this handler; in other processes the SIGCHLD
        // disposition stays as it was.
        if (s == SIGCHLD && !daemon) continue;
        tesksigaction(s, "signal", &act);
    }
    struct sigaction cur;
    sigaction(SIGFPE, nullptr, &cur);
    tesksigaction(SIGILL, "signal", &act);
    // Must come before the SIGSEGV install, because sigaction copies the flags of act2 at that
    // moment.
    use_fault_stack();
    tesksigaction(SIGSEGV, "signal", &act2);
}

// Unlike tesksigaction, a failure is returned to the caller and does not end the process.
int _P_set_sighup(void) { return sigaction(SIGHUP, &act, &oact); }

void sig_term_init(int sig) {
    (void)sig;
    _P_reset_term();
    detach_allmem();
    // _exit skips atexit handlers and stdio flushing, so the terminal and the shared memory are
    // released by hand first.
    _exit(0);
}

void sig_int_semall(int sig) {
    (void)sig;
    // Only records the interrupt as a bit in dbflg; nothing goes to sigmon.
    pinfo.dbflg |= 0x100;
}

void sig_child(int sig) {
    (void)sig;
    int saved = errno;
    waitpid(-1, nullptr, WNOHANG);
    errno = saved;
}

void sig_winch(int sig) {
    (void)sig;
    if (sigset(SIGWINCH, sig_winch) == SIG_ERR) perror("tesk: Cannot catch SIGWINCH");
    sigmon(q4::SIG_WINCH, nullptr, 0, 0, 0);
}

void sig_danger(int sig) {
    (void)sig;
    static const char t[] = "\r\nWARNING: Recived a Danger Signal.\r\n";
    if (write(2, t, sizeof t - 1) < 0) {}
}

// nap(1500) sleeps 1 s plus 500000000 ns. A signal can end the sleep early; the remainder is not
// slept and the result is still 0.
int nap(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
    return 0;
}

// Blocking does not nest: after two calls for the same signal, one sigrelse unblocks it.
int sighold(int sig) noexcept {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_BLOCK, &s, nullptr);
    return 0;
}

int sigrelse(int sig) noexcept {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    return 0;
}

__sighandler_t sigset(int sig, __sighandler_t handler) noexcept {
    struct sigaction a, old;
    memset(&a, 0, sizeof a);
    a.sa_handler = handler;
    // The signal is not blocked while its handler runs, so the handler can be re-entered. Without
    // SA_RESTART, a blocking call it interrupts may fail with EINTR.
    a.sa_flags = SA_NODEFER;
    sigemptyset(&a.sa_mask);
    if (sigaction(sig, &a, &old) != 0) return SIG_ERR;
    return old.sa_handler;
}

// Takes and returns tenths of a second: 25 sets 2 s and 500000 us, and 0 cancels the timer. The
// result is what was left of the previous timer, rounded down, so 0 can mean no timer, under a
// tenth left, or a failed call.
int tesk_alarm(int tenths) {
    struct itimerval v, old;
    memset(&v, 0, sizeof v);
    v.it_value.tv_sec = tenths / 10;
    v.it_value.tv_usec = (tenths % 10) * 100000;
    if (setitimer(ITIMER_REAL, &v, &old) != 0) return 0;
    return (int)(old.it_value.tv_sec * 10 + old.it_value.tv_usec / 100000);
}

}  // extern "C"
