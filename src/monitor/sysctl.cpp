// System control: requests to the machine's signaler (a process never signals another itself), the
// tests whether a process is alive, the shutdown request, the power-down with its flush-and-stop
// sequence, the disconnect, `pkill` and the number-format setting.
//
// Waits for the signaler's reply are bounded: a signaler that dies while a request is outstanding
// makes the request fail (-1) instead of holding the process for ever.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/msg.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/disk.h"
#include "monitor/dispatch.h"
#include "monitor/lock_core.h"
#include "monitor/pool.h"
#include "monitor/reclaim.h"
#include "monitor/regs.h"
#include "monitor/sysctl.h"
#include "monitor/vregs.h"
#include "monitor/writeback/writeback.h"
#include "q4/buffer.h"
#include "q4/daemon_msg.h"
#include "q4/errlog_rec.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/power_marks.h"
#include "q4/proc_alive.h"

namespace mon {

namespace {

constexpr int kReplyPollUs = 50000;
constexpr int kReplyPolls = 200;        // 10 s for one answer of the signaler
constexpr int kQueueFullTries = 30;     // a full queue is waited for a second at a time
using q4::kPowerDownBegun;
using q4::kPowerDownClean;
using q4::kPowerDownByte;   // in the resident frame MCB::frame12_buffer
constexpr uint32_t kClockFrame = 15;
constexpr int kClockOffsetAt = 0x334;   // in frame 15: the clock offset kept over a restart
constexpr int kMcbClockOffset = 0x468;
// The marks of a process told to log off by the shutdown request (status byte, event byte).
constexpr uint8_t kShutdownStatus = 0x7F, kShutdownEvent = 0x1E;

bool on_signaler_line() { return int16_t(gmpcb.line) == -1; }
int16_t* sysflag_word() { return reinterpret_cast<int16_t*>(&mcb()->kill_word); }

bool signaler_gone() {
    const int32_t pid = __atomic_load_n(&mcb()->signaler_pid, __ATOMIC_ACQUIRE);
    return pid <= 0 || process_gone(pid);
}

// Waits for the reply byte of the own PIB: 0 when the signaler answered "done".
int await_reply(PIB* p) {
    for (int n = 0; n < kReplyPolls; ++n) {
        const uint8_t r = __atomic_load_n(&p->reply, __ATOMIC_ACQUIRE);
        if (r) return r == q4::kReplyDone ? 0 : -1;
        if (usleep(kReplyPollUs) != 0 && errno == EINTR) break;
        if (n % 20 == 19 && signaler_gone()) break;
    }
    return __atomic_load_n(&p->reply, __ATOMIC_ACQUIRE) == q4::kReplyDone ? 0 : -1;
}

int test_request(int code, int arg) {
    PIB* p = own_pib();
    if (!p) return -1;
    __atomic_store_n(&p->reply, uint8_t(0), __ATOMIC_RELEASE);
    if (send_msg(code, arg, 0) != 0) return -1;
    return await_reply(p);
}

uint8_t* status_frame() { return reinterpret_cast<uint8_t*>(mcb()->frame12_buffer); }

// Processes of the machine still running, other than this one.
int count_active() {
    MCB* m = mcb();
    int n = 0;
    for (int i = m->npibs - 1; i >= 0; --i) {
        PIB* p = reinterpret_cast<PIB*>(m->pib_table) + i;
        if (p == own_pib() || p->pid == 0 || !(p->status & (q4::kPibMayRun | q4::kPibDispatched))) continue;
        if (test_pib(p->pnum) == 0) ++n;
    }
    return n;
}

}  // namespace

int test_pib(int line1) {
    MCB* m = mcb();
    const int line = line1 - 1;
    if (line < 0 || line >= m->npibs || !m->pib_table) return -1;
    const int32_t pid = (reinterpret_cast<PIB*>(m->pib_table) + line)->pid;
    if (pid == 0) return -1;
    if (on_signaler_line()) return q4::pid_running(pid) ? 0 : -1;
    return test_request(q4::kSigTest, line1);
}

int test_pid(int pid) {
    if (pid <= 0) return -1;
    if (on_signaler_line()) return q4::pid_running(pid) ? 0 : -1;
    return test_request(q4::kSigTestPid, pid);
}

void killall(int sig) {
    MCB* m = mcb();
    // Through the signaler while it runs; without one (none, or its process died) the caller sends
    // the signal itself, or no process would ever get it.
    if (!on_signaler_line() && !signaler_gone() && send_msg(q4::kSigSignal, sig, 0) == 0) return;
    uint64_t spared = gmpcb.pib;
    if (on_signaler_line()) std::memcpy(&spared, gmpcb.sigreq + 16, sizeof spared);
    for (int i = m->npibs - 1; i >= 0; --i) {
        PIB* p = reinterpret_cast<PIB*>(m->pib_table) + i;
        // A negative word marks a line being taken back, not a process (nor a process group).
        if (uint64_t(p) == spared || p->pid <= 0 || p->pid == getpid()) continue;
        // A pid the line's process no longer has may now name any process of the host.
        if (line_process_gone(p)) continue;
        kill(p->pid, sig);
    }
}

void flush_system() {
    MCB* m = mcb();
    if (buffer_header* h = hash_lookup(kClockFrame)) {
        std::memcpy(buf_of(h) + kClockOffsetAt, reinterpret_cast<uint8_t*>(m) + kMcbClockOffset, 4);
        h->modified = 1;
        use_add(h, -1);
    }
    if (status_frame()) status_frame()[kPowerDownByte] |= kPowerDownBegun;
    longflush(-1);
    int active = count_active();
    for (int pass = 0; pass < 3 && active; ++pass) {
        if (!on_signaler_line()) std::printf("Wait for ... Flush complete ...\r\n");
        killall(SIGTERM);
        sleep(unsigned(m->npibs / 10 + 3));
        active = count_active();
    }
    if (active) killall(SIGKILL);
    // The record frame 1 names keeps a count (its word after the header) that must be 0 for a clean
    // stop. A machine whose frame 1 names no such frame (FID 0) has nothing to count; a named frame
    // that is not resident is read in.
    buffer_header* sys = nullptr;
    const uint32_t sys_fid = m->frame1_buffer ? q4::get_hw(reinterpret_cast<uint8_t*>(m->frame1_buffer) + 2) : 0;
    int rc = 0;
    if (sys_fid && fid_legal(int32_t(sys_fid))) sys = read_in(sys_fid, &rc);
    const bool settled = sys_fid == 0 || (sys && *reinterpret_cast<uint16_t*>(buf_of(sys) + 0x102) == 0);
    if (settled && status_frame()) {
        status_frame()[kPowerDownByte] |= kPowerDownClean;
        if (m->frame12_header) hdr(m->frame12_header)->modified = 1;
        // The stop leaves the disk alone holding the machine, synced. When it cannot, the journal
        // stays for the next start to replay, and the stop says what failed.
        const bool reached = writeback_settle() == 0;
        wb_stop_note(reached);
        if (!reached) {
            char why[1300];
            wb_failure_text(why, sizeof why);
            std::printf("The last write-back did not reach the disk: %s\r\n", why);
            logerr(q4::kLogPowerDownFailed, why, int(std::strlen(why)));
        } else {
            logerr(q4::kLogPowerDown, nullptr, 0);
        }
    } else {
        logerr(q4::kLogPowerDownDirty, nullptr, 0);
    }
    if (sys) use_add(sys, -1);
}

// The shutdown request: every other process is marked to log off and woken by the signaler.
void qckdown() {
    MCB* m = mcb();
    *sysflag_word() = 1;
    for (int i = 1; i < m->npibs; ++i) {
        PIB* p = reinterpret_cast<PIB*>(m->pib_table) + i;
        if (p == own_pib() || __atomic_load_n(&p->lock, __ATOMIC_ACQUIRE) != 0) continue;
        if (!word_latch_try()) continue;
        uint16_t was = 0;
        const bool ours = __atomic_compare_exchange_n(&p->lock, &was, p->pnum, false, __ATOMIC_ACQ_REL,
                                                      __ATOMIC_ACQUIRE);
        word_latch_free();
        if (!ours) {
            if (gmpcb.lock_retry > -1) --gmpcb.lock_retry;
            continue;
        }
        p->status = kShutdownStatus;
        p->event = kShutdownEvent;
        __atomic_store_n(&p->lock, uint16_t(0), __ATOMIC_RELEASE);
    }
    send_msg(q4::kSigSignal, SIGUSR2, 0);
}

[[noreturn]] void power_down() {
    MCB* m = mcb();
    if (PIB* p = own_pib()) p->pid = 0;
    if (status_frame()) status_frame()[kPowerDownByte] |= kPowerDownBegun;
    const int32_t sig = m->signaler_pid;
    // A signaler whose process died takes no request: a message left on its queue would stop nothing.
    if (sig == 0 || (sig > 0 && (signaler_gone() || send_msg(q4::kSigShutdown, 0, 0) != 0))) {
        logerr(q4::kLogPowerDownAlone, nullptr, 0);
        killall(SIGTERM);
        sleep(3);
    } else if (sig > 0) {
        sleep(3);
    }
    flush_system();
    for (unsigned wait = 3; wait <= 9 && m->signaler_pid != 0 && !signaler_gone(); wait += 3) {
        std::printf("Wait for ... Flush complete ...\r\n");
        sleep(wait);
    }
    halt(0);
}

}  // namespace mon

using namespace mon;

extern "C" {

int send_msg(int command, int arg1, int arg2) {
    MCB* m = mcb();
    if (!m || m->signaler_pid <= 0) return -1;
    signaler_msg msg{};
    msg.type = command;
    msg.check = m->check_word;
    const uint64_t self = gmpcb.pib;
    int len = q4::kSigLenPlain;
    if (command == q4::kSigSignalPid) {
        msg.arg1 = uint16_t(arg1);
        const int32_t pid = arg2;
        std::memcpy(msg.tail, &pid, 4);
        std::memcpy(msg.tail + 4, &self, 8);
        len = q4::kSigLenPid;
    } else if (command == q4::kSigTestPid) {
        const int32_t pid = arg1;
        std::memcpy(&msg.arg1, &pid, 4);
        std::memcpy(msg.tail, &self, 8);
        len = q4::kSigLenSender;
    } else if (command == q4::kSigSignal || command == q4::kSigTest) {
        msg.arg1 = uint16_t(arg1);
        msg.arg2 = uint16_t(arg2);
        std::memcpy(msg.tail, &self, 8);
        len = q4::kSigLenSender;
    }
    std::memcpy(gmpcb.sigreq, &msg, sizeof gmpcb.sigreq);
    for (int full = 0;;) {
        if (msgsnd(m->sig_qid, &msg, size_t(len), IPC_NOWAIT) == 0) return 0;
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN && ++full < kQueueFullTries && !signaler_gone()) {
            sleep(1);
            continue;
        }
        const uint16_t w = uint16_t(e);
        std::memcpy(gmpcb.work + 6, &w, 2);
        return -1;
    }
}

// Host function: signal a process of the machine through the signaler. Signal 15 to the signaler
// itself is the shutdown; other signals to it are refused.
int pkill(int sig, int pid) {
    MCB* m = mcb();
    if (pid <= 0) return -1;
    if (pid == m->signaler_pid) return sig == SIGTERM ? send_msg(q4::kSigShutdown, 0, 0) : -1;
    if (sig == 0) return test_pid(pid);
    return send_msg(q4::kSigSignalPid, sig, pid);
}

}  // extern "C"

// Service-table doors of the virtual code: 61 the shutdown request, 0 and 1 reboot and power-down.
extern "C" void r_qckdown(vregs*) { mon::qckdown(); }
extern "C" void r_power_down(vregs*) { mon::power_down(); }

namespace {
constexpr size_t kDiscCodeAt = 0x0E;       // PCB byte: the disconnect's letter, "A" = return code 1
constexpr size_t kFmtLineAt = 0x0C;        // PCB word: line of the number format (negative: own)
constexpr size_t kFmtValueAt = 0x0E;       // PCB byte: the format byte's new value
constexpr size_t kFmtWhichAt = 0x0F;       // PCB byte: which format byte, 1 to 3
uint8_t* pcb_byte(size_t off) { return reinterpret_cast<uint8_t*>(pcb()) + off; }
}  // namespace

// Service 42: the disconnect. A letter "A" to "W" becomes the return code (1 to 23) that the host
// start-up receives; the process then ends as a halt does (a log-off returning into its host program
// runs unless a return code was given).
extern "C" void r_mdisc(vregs*) {
    const uint8_t c = *pcb_byte(kDiscCodeAt);
    if (c >= 'A' && c <= 'W') set_ws(gmpcb.retcode, uint32_t(c - 'A' + 1));
    dar();
    own_pib()->status &= uint8_t(~q4::kPibDispatched);
    halt(11);
}

// Service 64: one of a process's number-format bytes (currency, thousands, decimal) set.
extern "C" void r_setnumfmt(vregs*) {
    int16_t line;
    std::memcpy(&line, pcb_byte(kFmtLineAt), 2);
    const uint8_t which = *pcb_byte(kFmtWhichAt);
    PIB* p = pib_at(line);
    if (!p || which < 1 || which > 3) return;
    uint8_t* fmt[] = {&p->currency, &p->thousands, &p->decimal};
    *fmt[which - 1] = *pcb_byte(kFmtValueAt);
}
