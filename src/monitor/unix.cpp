// The monitor's Unix services: the wrappers that keep errno of a failed call in the errno word of
// gmpcb's work area, the clock and sleep, the semaphore-operation templates, and the services of the
// virtual code that start a shell command (40), start a process on another line (59) and exchange
// the input time-out (60). The natively callable doors (`sigmon`, `pgetpid`, `flushsystem`) live
// in doors.cpp.
//
// Contract: a wrapper never aborts; it returns the call's result and leaves errno in the errno word.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/sem.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include "monitor/abort.h"
#include "monitor/blocks.h"
#include "monitor/main_entry.h"
#include "monitor/pxcall.h"
#include "monitor/unix_services.h"
#include "monitor/upcalls.h"
#include "monitor/vasm.h"
#include "monitor/vregs.h"
#include "q4/addr_reg.h"
#include "q4/descr.h"
#include "q4/frame.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pcb.h"
#include "q4/pib.h"

using namespace mon;

namespace {

constexpr uint32_t kDay0Seconds = 63244800;   // 732 days: Unix time 0 is day 732 of the machine
constexpr uint32_t kDaySeconds = 86400;
constexpr int kSemTemplateWords = 3;

int16_t* sem_words(int which) {
    return reinterpret_cast<int16_t*>(gmpcb.semops) + which * kSemTemplateWords;
}

}  // namespace

namespace mon {

void set_errno_word(int e) {
    const uint16_t v = uint16_t(e);
    std::memcpy(gmpcb.work + 6, &v, 2);
}

int mclock() { return int(clock() / 1000); }

uint32_t mutime() { return uint32_t(time(nullptr)); }

int musleep(uint32_t us) { return usleep(us) == 0 ? 0 : 1; }

int mkill(int32_t pid, int sig) {
    if (kill(pid, sig) == 0) return 0;
    set_errno_word(errno);
    return errno;
}

int mtime() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) { set_errno_word(errno); return errno; }
    struct tm tmv;
    const time_t secs = tv.tv_sec;
    if (!localtime_r(&secs, &tmv)) { set_errno_word(errno); return errno; }
    const int64_t local = int64_t(tv.tv_sec) + tmv.tm_gmtoff + kDay0Seconds;
    const uint32_t day = uint32_t(local / kDaySeconds);
    const uint32_t ms = uint32_t(local - int64_t(day) * kDaySeconds) * 1000 + uint32_t(tv.tv_usec / 1000);
    set_ws(gmpcb.clock_day, day);
    set_ws(gmpcb.clock_ms, ms);
    return 0;
}

// Templates: 0 take (-1, undo), 1 give (+1, undo), 2 wait for zero; each {semaphore, op, flags}.
void sem_template(int which, int semno) {
    static const int16_t ops[3][2] = {{-1, SEM_UNDO}, {1, SEM_UNDO}, {0, 0}};
    int16_t* w = sem_words(which);
    w[0] = int16_t(semno);
    w[1] = ops[which][0];
    w[2] = ops[which][1];
}

int sem_op(int which) {
    const int16_t* w = sem_words(which);
    sembuf op{uint16_t(w[0]), w[1], w[2]};
    if (semop(mcb()->semid, &op, 1) == 0) return 0;
    set_errno_word(errno);
    return -1;
}

}  // namespace mon

namespace {

// Service 59: a new virtual process on line n (the low word of PCB::acc_lo); the result in
// PCB::acc_lo.
void ux_fork(PCB* pc) {
    MCB* m = mcb();
    const int16_t n = int16_t(ws(pc->acc_lo) & 0xFFFF);
    if (n < 0 || n >= m->npibs) { set_ws(pc->acc_lo, uint32_t(-1)); return; }
    sem_template(0, 0);
    while (sem_op(0) != 0 && errno == EINTR) {}
    PIB* target = reinterpret_cast<PIB*>(m->pib_table) + n;
    if (target->pid != 0) {
        set_ws(pc->acc_lo, uint32_t(-2));
        release_global();
        return;
    }
    // The child's pid is in its PIB before the global semaphore opens again, so no other start can
    // take the line meanwhile: the parent stores it, and the child waits until it stands there.
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        while (__atomic_load_n(&target->pid, __ATOMIC_ACQUIRE) != getpid()) usleep(1000);
        // The registers name the parent's PCB and buffers: forget them without saving anything.
        for (int r = 0; r < 16; ++r) reg(r)->flags &= uint8_t(~q4::kRegAttached);
        gmpcb.pid = getpid();
        gmpcb.pib = uint64_t(target);
        gmpcb.line = uint16_t(n);
        gmpcb.line1 = uint16_t(n + 1);
        gmpcb.pmode |= 0x40;
        snu();
    }
    if (child < 0) set_ws(pc->acc_lo, uint32_t(errno));
    else __atomic_store_n(&target->pid, int32_t(child), __ATOMIC_RELEASE);
    release_global();
}

}  // namespace

extern "C" void r_ux_fork(vregs*) { ux_fork(pcb()); }

// Service 60: the old input time-out in PCB::acc_lo; a new one from there first when not negative.
extern "C" void r_ux_timeout(vregs*) {
    PCB* pc = pcb();
    const uint32_t old = ws(gmpcb.read_timeout);
    const int32_t want = int32_t(ws(pc->acc_lo));
    if (want >= 0) set_ws(gmpcb.read_timeout, uint32_t(want));
    set_ws(pc->acc_lo, old);
}

// Service 40: a shell command. The command text follows r8's register up to its first mark (or the
// frame's end); the mode is the PCB byte kUsModeAt. Mode 0 runs it and waits; mode 1 starts it with
// its output on a pipe; mode 2 reads the next line of that output into the line buffer after r9's
// register, and closes the pipe at its end. The pipe's stream is the process's own: the PCB's
// kUsStreamAt only says that one is open, so a PCB that names a stream of another process (or of a
// process that has ended) never reaches a stream that is not there.
namespace {

constexpr unsigned kPsystemSlot = 85;    // the host-function slot whose reach the system command takes
constexpr size_t kUsModeAt = 0x0E;       // PCB byte: 0 run, 1 start, 2 read a line
constexpr size_t kUsResultAt = 0x0A;     // PCB word: the command's exit status (-1 it did not end)
constexpr size_t kUsErrnoAt = 0x08;      // PCB word: the errno word of the call
constexpr size_t kUsLineEndAt = 0x0C;    // PCB word: low 16 bits of the line's end address, 0 at the end
constexpr size_t kUsStreamAt = 0x30;     // PCB qword: non-zero while the output pipe is open
constexpr size_t kUsLineMaxAt = 0x90;    // PCB word: longest line to read
constexpr uint8_t kUsMarkMin = 0xFD;     // the command text ends at a mark
constexpr uint8_t kUsLineEnd = 0xFE;     // a line read ends with an attribute mark
enum { US_RUN = 0, US_START = 1, US_READ = 2 };

FILE* g_us_stream;

uint8_t* pcb_bytes() { return reinterpret_cast<uint8_t*>(pcb()); }
void pcb_word(size_t off, int16_t v) { std::memcpy(pcb_bytes() + off, &v, 2); }

// The data bytes after a register, up to its frame's end: their address and count.
uint8_t* after_reg(uint64_t block, size_t* room) {
    const addr_reg* a = reinterpret_cast<const addr_reg*>(block);
    *room = 0;
    if (!(a->flags & q4::kRegAttached)) return nullptr;
    const int64_t d = int64_t(a->addr + 1 - hdr(a->header)->buffer);
    if (d < 0 || d >= q4::kFrameData) return nullptr;
    *room = size_t(q4::kFrameData - d);
    return reinterpret_cast<uint8_t*>(a->addr + 1);
}

bool command_text(uint64_t block, char* out, size_t cap) {
    size_t room;
    const uint8_t* t = after_reg(block, &room);
    if (!t) return false;
    size_t n = 0;
    while (n < room && t[n] < kUsMarkMin && t[n] != 0) ++n;
    if (n + 1 > cap) return false;
    std::memcpy(out, t, n);
    out[n] = 0;
    return n > 0;
}

void us_status(int st) {
    int16_t e;
    std::memcpy(&e, gmpcb.work + 6, 2);   // the errno word of the wrappers
    pcb_word(kUsErrnoAt, e);
    pcb_word(kUsResultAt, int16_t(st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1));
}

void us_close() {
    const int st = mon_up.shell_pclose ? mon_up.shell_pclose(g_us_stream) : pclose(g_us_stream);
    if (st < 0) set_errno_word(errno);
    g_us_stream = nullptr;
    std::memset(pcb_bytes() + kUsStreamAt, 0, 8);
    pcb_word(kUsLineEndAt, 0);
    us_status(st);
}

void us_read_line(const vregs* r) {
    size_t room;
    uint8_t* buf = after_reg(r->r9, &room);
    uint16_t max;
    std::memcpy(&max, pcb_bytes() + kUsLineMaxAt, 2);
    if (!buf || room < 2) return us_close();
    const size_t cap = (max && max + 1u < room ? max + 1u : room);
    char* line = reinterpret_cast<char*>(buf);
    for (;;) {
        clearerr(g_us_stream);
        if (fgets(line, int(cap), g_us_stream)) break;
        if (ferror(g_us_stream) && errno == EINTR) continue;
        return us_close();
    }
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') --n;
    buf[n] = kUsLineEnd;
    pcb_word(kUsLineEndAt, int16_t(uint64_t(buf + n) & 0xFFFF));
}

}  // namespace

extern "C" void r_usystem_sv(vregs* r) {
    const uint8_t mode = pcb_bytes()[kUsModeAt];
    if (mode == US_READ) {
        if (!g_us_stream) abort_code(abort_kind::err0);
        return us_read_line(r);
    }
    char cmd[q4::kFrameData + 1];
    set_errno_word(0);
    if (!command_text(r->r8, cmd, sizeof cmd)) {
        set_errno_word(EINVAL);
        return us_status(-1);
    }
    // The system command is psystem's door: refused in a session of a user without the host right.
    if (const int refused = mon_up.px_refused ? mon_up.px_refused(0, kPsystemSlot) : 0) {
        set_errno_word(refused);
        errno = refused;
        return us_status(-1);
    }
    std::fflush(nullptr);
    if (mode == US_RUN) {
        const int st = mon_up.shell_run ? mon_up.shell_run(cmd) : system(cmd);
        if (st < 0) set_errno_word(errno);
        return us_status(st);
    }
    if (g_us_stream) us_close();
    g_us_stream = mon_up.shell_popen ? mon_up.shell_popen(cmd, "r") : popen(cmd, "r");
    if (!g_us_stream) {
        set_errno_word(errno);
        return us_status(-1);
    }
    const uint64_t open_mark = 1;
    std::memcpy(pcb_bytes() + kUsStreamAt, &open_mark, 8);
    pcb_word(kUsErrnoAt, 0);
    pcb_word(kUsResultAt, 0);
}
