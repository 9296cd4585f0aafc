// The system debugger's commands that act on the process or the machine: go ("g", "g f,d"), hand
// over to the virtual debugger ("v"), quit ("q", "q!"), signal another process ("k", "kw", "kf"),
// pause or resume the database ("Dp", "Dr"), write the buffer pool ("f", "f!"), the debugger switch
// ("e"), the semaphore bypass ("y", "y!"), the shell ("!") and the help ("?").
//
// Other processes are reached only through the signaler. The flush asks for a write-back pass, the
// one way frames reach the disk, so it never writes a buffer that another writer or a reader holds.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include "debug/sdb_local.h"
#include "monitor/sdb_door.h"
#include "monitor/sysctl.h"
#include "monitor/writeback/writeback.h"
#include "q4/daemon_msg.h"
#include "q4/errlog_rec.h"
#include "q4/hwswap.h"
#include "q4/paths.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

namespace sdb {

namespace {

constexpr uint16_t kReturnStackEmpty = 0x400;
constexpr int kHandOverDefault = 10;
constexpr uint8_t kStoppedAtBreak = 0x80;
constexpr uint8_t kRunNow = 0xFF;
constexpr int kKillTries = 10;

PCB* own_pcb() {
    const addr_reg& r0 = gmpcb.reg[0];
    return (r0.flags & q4::kRegAttached) ? reinterpret_cast<PCB*>(r0.addr & ~uint64_t(0xFFF)) : nullptr;
}

// Runs argv with the debugger's terminal as its standard input and output, and waits for it.
void run_on_terminal(const char* const* argv) {
    const pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        if (gmpcb.ftty[0] >= 0) dup2(gmpcb.ftty[0], 0);
        if (gmpcb.ftty[1] >= 0) { dup2(gmpcb.ftty[1], 1); dup2(gmpcb.ftty[1], 2); }
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
}

}  // namespace

bool cmd_go() {
    if (line_end()) { crlf(); return true; }
    const int64_t f = getnum();
    const bool fok = S.digits > 0;
    if (cur() != ',') { addr_err(); return false; }
    const int64_t d = getnum();
    PCB* pc = sdb_door::in_monitor() ? own_pcb() : nullptr;
    if (!fok || !S.digits || f < 1 || f >= int64_t(max_fid()) || d < 0 || d > kMaxDisp || !pc) {
        addr_err();
        return false;
    }
    crlf();
    PIB* p = own_pib();
    p->event &= q4::kPibTermMask;
    p->status = kRunNow;
    cleanup();
    sdb_door::detach_all();
    q4::put_hw(&pc->slot[1].fid, q4::get_hw(&pc->code_base) + uint32_t(f));
    pc->slot[1].disp = int16_t(d);
    pc->rsp = kReturnStackEmpty;
    sdb_door::restart();
}

bool cmd_handover() {
    int64_t n = kHandOverDefault;
    if (!line_end()) {
        n = getnum();
        if (!S.digits) { cmd_err(); return false; }
    }
    // Only a process that runs virtual code has a next dispatch to go to its debugger PCB at.
    PCB* pc = sdb_door::in_monitor() ? own_pcb() : nullptr;
    if (!pc || q4::get_hw(&pc->dbg_pcb) == 0) { addr_err(); return false; }
    PIB* p = own_pib();
    p->event &= q4::kPibTermMask;
    pc->abort_code = uint8_t(n);
    p->pcb_fid = pc->dbg_pcb;
    pc->dbg_flags &= uint8_t(~kStoppedAtBreak);
    pc->wlocks = 0;
    crlf();
    return true;
}

bool cmd_quit() {
    const bool now = cur() == '!';
    out("  sure?");
    const int a = read_answer();
    if (a >= 0 && a != 'y') return false;
    if (a == 'y') {
        crlf();
        if (now) _exit(1);
        if (own_pib() == pib_n(0)) logperr(q4::kLogDebugQuit, 0, nullptr);
    }
    // A host program outside the monitor has no halt to end in: it is left to end itself.
    if (!sdb_door::in_monitor()) return true;
    cleanup();
    sdb_door::quit();
}

void cmd_kill() {
    if (line_end()) { cmd_err(); return; }
    if (cur() == 'f') { send_msg(q4::kSigShutdown, 0, 0); return; }
    const bool wait = cur() == 'w';
    if (wait) skip();
    const int64_t n = getnum();
    if (!S.digits || n < 0 || n >= mcb()->npibs) { cmd_err(); return; }
    PIB* p = pib_n(int(n));
    if (p->pid == 0) return;
    send_msg(q4::kSigSignal, SIGTERM, p->pnum);
    crlf();
    if (!wait) return;
    for (int i = 0; i < kKillTries; ++i) {
        // The signaler's test of the PIB (signal 0 to its process) before each look at its pid.
        send_msg(q4::kSigTest, p->pnum, 0);
        sleep(1);
        if (__atomic_load_n(&p->pid, __ATOMIC_ACQUIRE) == 0) return;
        out_c('.');
    }
    send_msg(q4::kSigSignal, SIGKILL, p->pnum);
}

void cmd_pause() {
    const char c = cur();
    if (c == 'p') DBPause(1);
    else if (c == 'r') DBPause(-1);   // resumes the disk writes at once (DBResume only sets a time-out)
}

// The pool goes out as one write-back pass, "f" and "f!" alike (a pass takes every modified frame;
// the disk already holds the others). The planted traps are lifted meanwhile, so that their frames
// go with their own bytes.
void cmd_flush() {
    MCB* m = mcb();
    if (buffer_header* f1 = reinterpret_cast<buffer_header*>(m->frame1_header)) f1->modified = 1;
    crlf();
    traps_lift(true);
    if (mon::writeback_pass() != 0) out_c('-');
    traps_lift(false);
}

void cmd_switch() {
    if (int8_t(gmpcb.sdb_switch) == -1) {
        gmpcb.sdb_switch = uint8_t(-2);
        gmpcb.nolock = 0;
        on_off(false);
    } else {
        gmpcb.sdb_switch = uint8_t(-1);
        on_off(true);
    }
}

void cmd_bypass() {
    if (gmpcb.nolock) { gmpcb.nolock = 0; on_off(false); return; }
    if (cur() == '!' || confirm()) { gmpcb.nolock = 1; on_off(true); return; }
    on_off(false);
}

void cmd_shell() {
    char cmd[kLineMax];
    int n = 0;
    while (cur() != kCR && n < kLineMax - 1) cmd[n++] = cur(), skip();
    cmd[n] = 0;
    out("\n\r");
    const char* sh[] = {px_shell(), n ? "-c" : nullptr, n ? cmd : nullptr, nullptr};
    run_on_terminal(sh);
}

void cmd_help() {
    char path[1100];
    q4::path_join(path, sizeof path, q4::libdir(), "sdb.help");
    const char* more[] = {"/bin/more", path, nullptr};
    run_on_terminal(more);
}

}  // namespace sdb
