// The signaler of a machine: it divides the buffer pool between the flushers, forks them (again when
// one dies) and serves the requests that the machine's processes put on its queue: shut the machine
// down, flush, signal or test a process, pause disk writes; it resumes paused writes by itself when
// the pool fills during a pause.
//
// Contract: a request whose check word is not the machine's is dropped unseen. The reply goes into
// the sender's PIB only when the address the request carries names an entry of the PIB table, and a
// signal by pid goes only to a process of the machine (a line's process or a flusher): the queue is
// the machine group's, and no sender may use the signaler against another process or memory. The
// shutdown ends the flushers and waits for them, ends every other process, and has every modified
// frame written back before the signaler returns.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include "monitor/gate/gate.h"
#include "monitor/locks.h"
#include "monitor/gate/vroutine.h"
#include "monitor/writeback/writeback.h"
#include "q4/daemon_cb.h"
#include "q4/daemon_msg.h"
#include "q4/hwswap.h"
#include "q4/paths.h"
#include "q4/proc_alive.h"
#include "vmhost/host.h"

extern "C" {
int SignalerShutdown;
int IsSignalerRestart;
time_t auto_resume_time;
int signaler_alarm_seconds = 60;
}

namespace {

constexpr int kAlarmMax = 60;
constexpr int kDefaultResume = 30;
constexpr int kFlusherStopPolls = 100;   // 10 s for the flushers to end after SIGTERM
constexpr int kShutdownResult = -1012;
constexpr int kLogProgress = 2;

FILE* g_log;

MCB* m() { return vm_mcb(); }
PIB* table() { return m() ? reinterpret_cast<PIB*>(m()->pib_table) : nullptr; }
int npibs() { return m() && m()->pib_table ? m()->npibs : 0; }

__attribute__((format(printf, 2, 3))) void slog(int level, const char* fmt, ...) {
    if (((mcb_gulmlog_get() >> 8) & 0xF) < level) return;
    if (!g_log && !(g_log = vm_open_daemon_log("q4signaler.log"))) return;
    char text[512], when[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const time_t now = time(nullptr);
    struct tm tm;
    strftime(when, sizeof when, "%b %d %H:%M:%S", localtime_r(&now, &tm));
    fprintf(g_log, "%s - %s\n", when, text);
    fflush(g_log);
}

void elog(const char* text) { logperr(32, int(strlen(text)), text); }

__attribute__((format(printf, 1, 2))) void elogf(const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    elog(text);
}

// Whether pid is a process of this machine: a line's process or a flusher.
bool machine_pid(int pid) {
    if (pid <= 0) return false;
    for (int i = 0; i < npibs(); ++i)
        if (table()[i].pid == pid) return true;
    return isFlusher(pid) != 0;
}

// Waits for the flushers told to stop; one that does not end is killed.
void await_flushers() {
    for (int n = 0; n < kFlusherStopPolls; ++n) {
        bool any = false;
        for (int i = 0; i < m()->nflushers && i < q4::kFlusherMax; ++i)
            any = any || q4::pid_running(flcb(i)->pid);
        if (!any) return;
        usleep(100000);
    }
    signal_flushers(SIGKILL);
}

}  // namespace

extern "C" {

PIB* get_mpib(const void* field) {
    uint64_t a;
    memcpy(&a, field, sizeof a);
    const uint64_t first = m() ? m()->pib_table : 0;
    if (!first || a < first) return nullptr;
    const uint64_t off = a - first;
    if (off % sizeof(PIB) != 0 || off / sizeof(PIB) >= uint64_t(npibs())) return nullptr;
    return reinterpret_cast<PIB*>(a);
}

void set_PIB_signal_status(PIB* sender, int kill_result) {
    if (sender) __atomic_store_n(&sender->reply, kill_result == 0 ? q4::kReplyDone : q4::kReplyFailed, __ATOMIC_RELEASE);
}

void signaler_killall(const PIB* spared, int sig) {
    for (int i = npibs() - 1; i >= 0; --i) {
        const PIB* p = &table()[i];
        if (p == spared || p->pid <= 0 || p->pid == getpid()) continue;
        kill(p->pid, sig);
    }
}

namespace {

// 0 when the process of line + 1 n1 exists and took the signal.
int signal_line(int n1, int sig) {
    const int idx = n1 - 1;
    if (idx < 0 || idx >= npibs()) return -1;
    const int pid = table()[idx].pid;
    if (pid <= 0) return -1;
    if (sig == 0) return q4::pid_running(pid) ? 0 : -1;
    return kill(pid, sig);
}

}  // namespace

void signal_PIB(const signaler_msg* msg) {
    PIB* sender = get_mpib(msg->tail);
    if (msg->arg2 == 0) {
        signaler_killall(sender, msg->arg1);
        set_PIB_signal_status(sender, 0);
        return;
    }
    set_PIB_signal_status(sender, signal_line(msg->arg2, msg->arg1));
}

void signal_PID(const signaler_msg* msg) {
    PIB* sender = get_mpib(msg->tail + 4);
    const int pid = q4::sig_pid(*msg);
    if (!machine_pid(pid)) {
        elogf("Signaler refused a signal to pid %d: not a process of the machine", pid);
        set_PIB_signal_status(sender, -1);
        return;
    }
    set_PIB_signal_status(sender, kill(pid, msg->arg1));
}

void test_PIB(const signaler_msg* msg) { set_PIB_signal_status(get_mpib(msg->tail), signal_line(msg->arg1, 0)); }

void test_PID(const signaler_msg* msg) {
    set_PIB_signal_status(get_mpib(msg->tail), q4::pid_running(q4::sig_pid(*msg)) ? 0 : -1);
}

// ---- pause and resume of disk writes ----

void flusher_set_coma(int on) {
    for (int i = npibs() - 1; i >= 0; --i) {
        PIB* p = &table()[i];
        if (!on) {
            p->status &= uint8_t(~0x01);
            continue;
        }
        p->status |= 0x01;
        if (p->pid > 0) kill(p->pid, SIGUSR2);
    }
}

void db_pause(void) {
    auto_resume_time = 0;
    elog("database pause: flush write required buffers");
    flusher_flush(q4::kFlFull);
    elog("database pause: pause users");
    flusher_set_coma(0);
    elog("database pause: flush write required buffers");
    flusher_flush(q4::kFlFull);
    m()->pause_state = 1;
    sleep(1);
    elog("database pause: disk writes paused");
    flusher_set_coma(1);
}

void db_resume(void) {
    const time_t now = time(nullptr);
    if (auto_resume_time == 0) {
        const int wait = pinfo.resumetmo ? int(uint16_t(pinfo.resumetmo)) : kDefaultResume;
        auto_resume_time = now + wait;
        signaler_alarm_seconds = wait < kAlarmMax ? wait : kAlarmMax;
        elogf("database pause: memory full, auto resume in %d seconds", wait);
        return;
    }
    if (now < auto_resume_time) return;
    elog("database resume: disk writes resumed");
    m()->pause_state = 0;
    auto_resume_time = 0;
    flusher_flush(q4::kFlFull);
    signaler_alarm_seconds = kAlarmMax;
}

// ---- the signaler's life ----

int init_signaler(void) {
    if (!SLCB) {
        elog("Error: Signaler control block has not been allocated.");
        return -1;
    }
    if (!FLCB) {
        elog("Error: Flusher control block has not been allocated.");
        return -1;
    }
    if (int16_t(m()->nflushers) <= 0) {
        elogf("Error: invalid number of flushers %d.", int16_t(m()->nflushers));
        return -1;
    }
    if (m()->sig_qid < 0) {
        elogf("Error: invalid flusher msgid %d.", m()->sig_qid);
        return -1;
    }
    return 0;
}

void init_CB(void) {
    const int n = m()->nflushers < q4::kFlusherMax ? m()->nflushers : q4::kFlusherMax;
    const int buffers = int(q4::get_hw(&m()->ring_count));
    const int q = buffers / n, r = buffers % n;
    memset(slcb(), 0, sizeof(slcb_block));
    slcb()->pid = getpid();
    mon::wb_signaler_takes_life();   // before the pid names this process: see wb_signaler_gone
    m()->signaler_pid = getpid();
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        flcb_entry* e = flcb(i);
        if (e->pid <= 0 || !q4::pid_running(e->pid)) {
            memset(e, 0, sizeof *e);
            e->pid = -1;
        }
        e->start = sum;
        e->count = i == n - 1 ? q + r : q;
        sum += e->count;
    }
}

int signaler_shutdown(void) {
    auto_resume_time = time(nullptr);
    if (m()->pause_state) db_resume();
    m()->kill_word = 1;
    if (m()->signaler_pid > 0) m()->signaler_pid = -m()->signaler_pid;
    stop_flushers();
    await_flushers();
    signaler_killall(nullptr, SIGTERM);
    flushsystem();
    // What the ending processes changed after the first pass of the flush is written too; this pass
    // is the stop's last, and whether it reached the disk is what the stop answers.
    mon::wb_stop_note(mon::writeback_pass() == 0);
    slcb()->state = 0;
    return kShutdownResult;
}

namespace {

void serve(const signaler_msg& msg) {
    switch (msg.type) {
        case q4::kSigShutdown:
            SignalerShutdown = 1;
            signaler_shutdown();
            break;
        case q4::kSigFlush:
        case q4::kSigFlushReq:
        case q4::kSigIdleFlush: flusher_flush(int(msg.type)); break;
        case q4::kSigSignal: signal_PIB(&msg); break;
        case q4::kSigSignalPid: signal_PID(&msg); break;
        case q4::kSigPause: db_pause(); break;
        case q4::kSigTest: test_PIB(&msg); break;
        case q4::kSigTestPid: test_PID(&msg); break;
        default:
            elogf("Signaler received an unrecognized msg %d", int(msg.type));
            slog(1, "Signaler received an unrecognized msg %d", int(msg.type));
            break;
    }
}

pid_t g_settler;   // the helper putting back kept lines, while it runs

// A line kept for a process gone in a transaction is put back by the next log-on or read that meets
// it; on an idle machine none comes. So each round hands the kept lines to a helper: a child that
// borrows a free line, runs the image's putting back on it (the code a log-on runs) and ends. The
// signaler itself takes no lock of a line's process and so is never held up by one; one helper at a
// time, and one killed half-way leaves its work to the next (the putting back can run twice).
void settle_kept_lines() {
    if (g_settler > 0) {
        if (waitpid(g_settler, nullptr, WNOHANG) == 0) return;
        g_settler = 0;
    }
    if (!m() || !__atomic_load_n(&m()->tx_kept, __ATOMIC_ACQUIRE)) return;
    const vroutine_fn put_back = vroutine_entry(kVRoutineSettleKept);
    if (!put_back) return;
    const pid_t c = fork();
    if (c == 0) {
        // A shutdown ends the helper as it ends a line's process.
        for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGALRM}) signal(sig, SIG_DFL);
        const int line = line_borrow();
        if (line >= 0) {
            put_back(nullptr, 0, kVRoutineSettleKept);
            line_give_back(line);
        }
        _exit(0);
    }
    if (c > 0) g_settler = c;
}

}  // namespace

int signaler_main(void) {
    SignalerShutdown = 0;
    vm_stop_flag = 0;
    tesk_init_update_ps(pinfo.name ? pinfo.name : "", "Signaler");
    vm_daemon_signals();
    if (init_signaler() < 0) return -1;
    const int qid = m()->sig_qid;
    const uint32_t check = m()->check_word;
    if (IsSignalerRestart) {
        slcb()->pid = getpid();
        mon::wb_signaler_takes_life();
        m()->signaler_pid = getpid();
    } else {
        init_CB();
    }
    slog(kLogProgress, "Signaler process started, pid = %d\n", int(getpid()));
    time_t idle_due = time(nullptr) + signaler_alarm_seconds;
    while (!SignalerShutdown) {
        start_flushers();
        slcb()->state = 1;
        signaler_msg msg;
        alarm(unsigned(signaler_alarm_seconds < q4::kSignalerRoundSeconds ? signaler_alarm_seconds : q4::kSignalerRoundSeconds));
        const ssize_t n = msgrcv(qid, &msg, q4::kSigRecvLen, -100, MSG_NOERROR);
        const int e = errno;
        alarm(0);
        if (m()->pause_state == 2) db_resume();
        if (n < 0) {
            if (vm_stop_flag) {
                SignalerShutdown = 1;
                signaler_shutdown();
                break;
            }
            if (vm_machine_gone()) {
                slog(1, "Signaler: its machine is gone");
                exit(0);
            }
            if (e != EINTR) tesk_init_exit(-1056, "Problem with message Q");
            // Every round takes back the lines of processes that are gone; the idle flush keeps its
            // own period.
            lines_reclaim();
            settle_kept_lines();
            if (time(nullptr) >= idle_due) {
                flusher_flush(q4::kFlIdle);
                idle_due = time(nullptr) + signaler_alarm_seconds;
            }
            continue;
        }
        if (msg.check != check) continue;
        slcb()->msgs++;
        slcb()->cmd = int(msg.type);
        serve(msg);
    }
    return kShutdownResult;
}

int restart_signaler(void) {
    if (!SLCB) {
        elog("Error: Signaler control block has not been allocated.");
        return -1;
    }
    IsSignalerRestart = 1;
    tesk_init_ipc_make();
    m()->sig_qid = pinfo.msgid;
    return signaler_main();
}

// ---- pause and resume of the daemons (no command starts them in this system) ----

namespace {
int signaler_cmd(int cmd, const char* text) {
    if (!FLCB) return -1;
    slcb()->cmd = cmd;
    if (slcb()->pid > 0) kill(slcb()->pid, SIGUSR2);
    elog(text);
    printf("\n%s\n", text);
    return 0;
}
}  // namespace

int pause_signaler_cmd(void) { return signaler_cmd(1, "Signaler pause requested."); }
int resume_signaler_cmd(void) { return signaler_cmd(2, "Signaler resume requested."); }

int pause_signaler(void) {
    if (!FLCB) return -1;
    pause_flushers();
    elog("Signaler paused.");
    while (slcb()->cmd == 1 && !vm_stop_flag) {
        alarm(60);
        pause();
        alarm(0);
    }
    slcb()->cmd = 0;
    resume_flushers();
    elog("Signaler resumed.");
    return 0;
}

}  // extern "C"
