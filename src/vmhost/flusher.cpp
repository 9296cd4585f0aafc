// The flusher processes of a machine: each asks for a write-back pass (src/monitor/writeback) when
// its flush period runs out or when the signaler forwards a flush request; the pass brings every
// modified frame of the pool to the disk, journalled first. A flusher also brings a signaler back as
// soon as the recorded one is gone. The status display of the daemons' blocks.
//
// Contract: a flusher writes no frame itself. Whichever kind of flush it is asked for (the full one,
// the requested-write one, the idle one) is one pass, counted in its control block; while disk writes
// are paused it neither writes nor counts.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "monitor/pool.h"
#include "monitor/writeback/writeback.h"
#include "q4/daemon_cb.h"
#include "q4/hwswap.h"
#include "q4/daemon_msg.h"
#include "q4/paths.h"
#include "q4/proc_alive.h"
#include "vmhost/host.h"

extern "C" {
volatile sig_atomic_t vm_stop_flag;
}

namespace {

constexpr int kLogProgress = 2;
constexpr useconds_t kSignalerGraceUs = 250000;   // before a flusher brings a gone signaler back

FILE* g_log;

MCB* m() { return vm_mcb(); }
int count() {
    const int n = m() ? m()->nflushers : 0;
    return n > q4::kFlusherMax ? q4::kFlusherMax : n;
}

int log_level() { return (mcb_gulmlog_get() >> 12) & 0xF; }

__attribute__((format(printf, 2, 3))) void flog(int level, const char* fmt, ...) {
    if (log_level() < level) return;
    if (!g_log && !(g_log = vm_open_daemon_log("q4flusher.log"))) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(g_log, "%d, %s\n", int(getpid()), text);
    fflush(g_log);
}

void log_text(const char* fmt, int value) {
    char text[128];
    const int n = snprintf(text, sizeof text, fmt, value);
    logperr(32, n, text);
}

void on_alarm(int) {}
// SIGTERM ends a flusher only while the machine is shutting down or being killed.
void on_term(int) {
    const MCB* mc = vm_mcb();
    if (mc && mc->kill_word) vm_stop_flag = 1;
}
// Every kind of flush asks for a pass of the whole pool (the flusher's range of it is only shown in
// the status), counted in the flusher's block unless disk writes are paused.
void counted_pass(int i, int32_t flcb_entry::*kind) {
    if (m()->pause_state) return;
    if (flcb_entry* e = flcb(i)) ++(e->*kind);
    mon::writeback_pass();
}

void on_child(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
    errno = saved;
}

}  // namespace

extern "C" {

FILE* vm_open_daemon_log(const char* name) {
    char path[1100];
    q4::path_join(path, sizeof path, q4::tmpdir(), name);
    const int fd = vm_open_fixed(path, O_WRONLY | O_APPEND | O_CREAT);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f && fd >= 0) close(fd);
    return f;
}

int mcb_gulmlog_get(void) { return m() ? int(m()->log_level & 0xFFFF) : 0; }

flcb_entry* flcb(int i) { return FLCB ? reinterpret_cast<flcb_entry*>(FLCB) + i : nullptr; }
slcb_block* slcb(void) { return reinterpret_cast<slcb_block*>(SLCB); }

void vm_daemon_signals(void) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    sigemptyset(&a.sa_mask);
    a.sa_handler = on_alarm;
    sigaction(SIGALRM, &a, nullptr);
    sigaction(SIGUSR2, &a, nullptr);
    a.sa_handler = on_term;
    sigaction(SIGTERM, &a, nullptr);
    a.sa_handler = on_child;
    a.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &a, nullptr);
    a.sa_flags = 0;
    a.sa_handler = SIG_IGN;
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTTOU, SIGTTIN}) sigaction(s, &a, nullptr);
}

// ---- the buffer-pool lock with the flusher's entry as owner ----

void flusher_lock(int i) {
    const uint64_t own = gmpcb.pib;
    gmpcb.pib = uint64_t(flcb(i));
    disable_sem();
    gmpcb.pib = own;
}

void flusher_unlock(int i) {
    const uint64_t own = gmpcb.pib;
    gmpcb.pib = uint64_t(flcb(i));
    enable_sem();
    gmpcb.pib = own;
}

// ---- the three kinds of flush ----

void lflush(int i) { counted_pass(i, &flcb_entry::lflush); }
void sflush(int i) { counted_pass(i, &flcb_entry::sflush); }
void iflush(int i) { counted_pass(i, &flcb_entry::iflush); }

// ---- the flusher's life ----

// Whichever flusher finds the recorded signaler gone brings one back, and learns it at once: the
// signaler it was forked by signals its death to it (SIGUSR2, asked for at the flusher's start), and
// one it forked is its child, whose end SIGCHLD tells. One flusher at a time: the one that swaps its
// own pid in for the gone one's (the new signaler records itself over it).
int start_signaler(int i) {
    (void)i;
    if (m()->kill_word) return 0;
    if (!slcb()) {
        static const char t[] = "Error: Signaler control block has not been allocated.";
        logperr(32, sizeof t - 1, t);
        return -1;
    }
    const auto gone = [](int32_t pid) { return pid <= 0 || !q4::pid_running(pid); };
    int32_t pid = __atomic_load_n(&m()->signaler_pid, __ATOMIC_SEQ_CST);
    if (!gone(pid)) return 0;
    // A grace first: whoever kills every process of the machine at once (a crash as a test or a
    // person makes one) has the flusher's kill on its way too, and no signaler should outlive it.
    usleep(kSignalerGraceUs);
    pid = __atomic_load_n(&m()->signaler_pid, __ATOMIC_SEQ_CST);
    if (!gone(pid) || m()->kill_word) return 0;
    if (!__atomic_compare_exchange_n(&m()->signaler_pid, &pid, int32_t(getpid()), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return 0;
    log_text("Flusher brings back the signaler (pid %d gone)", pid);
    fflush(nullptr);
    const pid_t c = fork();
    if (c == 0) _exit(restart_signaler() < 0 ? 1 : 0);
    if (c < 0) {
        int32_t own = int32_t(getpid());
        __atomic_compare_exchange_n(&m()->signaler_pid, &own, pid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    return 0;
}

namespace {

int period() {
    if (int32_t(q4::get_hw(&m()->flush_period)) < mon::kMinFlushPeriod)
        q4::put_hw(&m()->flush_period, uint32_t(mon::kMinFlushPeriod));
    return mon::flush_period_s();
}

// One message of this flusher's type, or a failed wait (the alarm): the command, 0, or -1 when the
// queue is gone and could not be made again.
int next_command(int i) {
    flusher_msg msg;
    alarm(unsigned(period()));
    m()->flush_request = 0;
    const int qid = m()->flush_qid;
    const ssize_t n = msgrcv(qid, &msg, q4::kFlLen, i + 1, MSG_NOERROR);
    const int e = errno;
    alarm(0);
    if (n < 0) {
        if (vm_machine_gone()) {
            log_text("Flusher %d: its machine is gone", i);
            return q4::kFlExit;
        }
        iflush(i);
        if (e == EIDRM || e == EINVAL) {
            log_text("Flusher message queue was removed %d", qid);
            const int id = msgget(key_t(uint32_t(m()->ipc_key) | VM_KEY_GLOBAL), IPC_CREAT | 0660);
            if (id < 0) {
                log_text("Unable to re-create Flusher message queue %d", errno);
                return -1;
            }
            m()->flush_qid = id;
        }
        return 0;
    }
    if (msg.check != m()->check_word) return 0;
    return msg.command;
}

void pause_flusher(int i) {
    flcb_entry* e = flcb(i);
    if (!e || e->cmd != 1 || vm_stop_flag) return;
    e->state = 2;
    log_text("Flusher %d paused.", i);
    while (e->cmd == 1 && !vm_stop_flag) {
        alarm(60);
        pause();
        alarm(0);
    }
    e->cmd = 0;
    e->state = 1;
    log_text("Flusher %d resumed.", i);
}

}  // namespace

void flusher_main(int i) {
    vm_is_flusher = 1;
    vm_stop_flag = 0;
    vm_daemon_signals();
    // The death of the signaler that forked it wakes the flusher (SIGUSR2 ends its wait), which
    // then brings a signaler back.
    prctl(PR_SET_PDEATHSIG, SIGUSR2);
    flcb_entry* e = flcb(i);
    e->pid = getpid();
    if (i == 0) m()->flusher0_pid = e->pid;
    char role[16];
    snprintf(role, sizeof role, "flusher-%d", i);
    tesk_init_update_ps(pinfo.name ? pinfo.name : "", role);
    while (!vm_stop_flag) {
        e->state = 1;
        start_signaler(i);
        pause_flusher(i);
        const int cmd = next_command(i);
        if (cmd < 0) exit(-957);
        if (cmd == 0) continue;
        e->msgs++;
        e->cmd = cmd;
        switch (cmd) {
            case q4::kFlExit: flog(kLogProgress, "flusher exiting"); exit(0);
            case q4::kFlFull: lflush(i); break;
            case q4::kFlRequested: sflush(i); break;
            case q4::kFlIdle: iflush(i); break;
            default: log_text("Flusher received an unrecognized msg %d", cmd); break;
        }
    }
    flog(kLogProgress, "flusher exiting");
    exit(0);
}

void start_flushers(void) {
    const int n = count() > 0 ? count() : 1;
    const slcb_block* s = slcb();
    for (int i = 0; i < n; ++i) {
        flcb_entry* e = flcb(i);
        if (e->pid > 0 && q4::pid_running(e->pid)) continue;
        e->cmd = s ? s->cmd : 0;
        fflush(nullptr);
        const pid_t c = fork();
        if (c == 0) flusher_main(i);
        if (c < 0) continue;
        e->pid = c;
        if (i == 0) m()->flusher0_pid = c;
    }
}

void msg_flushers(flusher_msg* msg) {
    for (int i = 0; i < count(); ++i) {
        const flcb_entry* e = flcb(i);
        if (e->pid <= 0) continue;
        msg->type = i + 1;
        while (msgsnd(m()->flush_qid, msg, q4::kFlLen, IPC_NOWAIT) != 0 && errno == EINTR) {}
    }
}

void flusher_flush(int code) {
    flusher_msg msg{};
    msg.check = m()->check_word;
    msg.command = code;
    msg_flushers(&msg);
}

int signal_flushers(int sig) {
    if (!FLCB || !m()) return 0;
    for (int i = 0; i < count(); ++i)
        if (flcb(i)->pid > 0) kill(flcb(i)->pid, sig);
    return 0;
}

void stop_flushers(void) {
    flusher_flush(q4::kFlExit);
    sleep(1);
    signal_flushers(SIGTERM);
}

int set_flusher_cmd(int cmd) {
    if (!FLCB || !m()) return -1;
    for (int i = 0; i < count(); ++i) {
        flcb_entry* e = flcb(i);
        if (e->pid <= 0) continue;
        e->cmd = cmd;
        kill(e->pid, SIGUSR2);
    }
    return 0;
}
int pause_flushers(void) { return set_flusher_cmd(1); }
int resume_flushers(void) { return set_flusher_cmd(2); }

int isFlusher(int pid) {
    if (!FLCB || !m() || pid <= 0) return 0;
    for (int i = 0; i < count(); ++i)
        if (flcb(i)->pid == pid) return 1;
    return 0;
}

void display_FLCB(void) {
    if (!FLCB || !SLCB) {
        fputs("\nFlusher control block has not been initialized.\n", stderr);
        return;
    }
    const slcb_block* s = slcb();
    printf("\nSignaler:\n");
    printf("\n     pid messages");
    printf("\n ------- --------");
    printf("\n%8d %8d\n", s->pid, s->msgs);
    printf("\nBuffers: %d\n", int(q4::get_hw(&m()->ring_count)));
    printf("\nFlusher:\n");
    printf("\n                                       block    block");
    printf("\n     pid    start    count   writes   writes   frames");
    printf("   iflush   lflush   curfid  cnt");
    printf("\n ------- -------- -------- -------- -------- --------");
    printf(" -------- -------- -------- ----");
    for (int i = 0; i < count(); ++i) {
        const flcb_entry* e = flcb(i);
        printf("\n%8d %8d %8d %8d %8d %8d %8d %8d %8lx %4d", e->pid, e->start, e->count, e->writes, e->blkwrites,
               e->blkframes, e->iflush, e->lflush, (unsigned long)e->curfid, e->cnt);
    }
    printf("\n");
    fflush(stdout);
}

}  // extern "C"
