// The image's u-command routine: host files and host processes for BASIC programs (the run time's
// u-commands, runtime/ucommands.h). Operands as the run time passes them (gate codes UCLOSE ..
// UWAITFOR); results: a handle or a count of 0 or more, or -1 with the host's error kept for UERROR.
//
// Rules this file keeps:
// - Everything is done with the process's own effective rights (the database user's: root has been
//   given up by the time a program runs); a started command gives up every other id before it runs.
// - Commands run from an argument vector split from the text (blanks separate, quotes group), never
//   through a shell. Only UOPEN, whose job is then a pipe, reads a name beginning with '<' (read the
//   command's output) or '>' (write to its input) as a command; every other routine takes such a
//   name as a plain file name.
// - A handle is an index into this process's own tables, never a raw descriptor: a program reaches
//   only what it opened, never the slave's pipes.
// - Descriptors are opened close-on-exec and a started command keeps only its standard three.
// - The host right (vmhost/hostfn.h): a session of a user without it starts no command (UEXECUTE, a
//   UOPEN pipe: EPERM) and names host files only inside the account's folder (UOPEN, UCREATE,
//   UDELETE: a path that leaves it is refused with EACCES), as the host-function slots do.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/routines.h"
#include "image/routines/common.h"
#include "monitor/queue/queue.h"
#include "vmhost/hostfn.h"

namespace vr {

namespace {

constexpr int kMaxFiles = 64, kMaxProcs = 32, kMaxArgs = 64, kNameMax = 4096;
// Modes of UOPEN: read, write, both; flags: append, create, truncate.
enum { UM_READ = 0, UM_WRITE = 1, UM_BOTH = 2 };
enum { UF_APPEND = 1, UF_CREATE = 2, UF_TRUNC = 4 };
// Mode bit of UEXECUTE: the command's input is a pipe that UMESSAGEPROC writes to.
constexpr int UX_INPUT_PIPE = 1;
constexpr mode_t kDefaultPerm = 0666;
// USYSTEM requests this image answers.
enum { US_PID = 1, US_UID = 2, US_TIME = 3, US_ENV = 22 };
constexpr int kTextResult = -1;

struct host_file {
    int fd;     // -1 free
    pid_t pid;  // the command of a pipe, 0 for a file
};
struct host_proc {
    pid_t pid;  // 0 free
    int input;  // the command's input pipe, -1 none
};
host_file g_files[kMaxFiles];
host_proc g_procs[kMaxProcs];
bool g_ready = false;
int g_error = 0;

void ready() {
    if (g_ready) return;
    for (host_file& f : g_files) f = host_file{-1, 0};
    for (host_proc& p : g_procs) p = host_proc{0, -1};
    g_ready = true;
}

int fail() {
    g_error = errno;
    return -1;
}

// A NUL-terminated copy of a caller's string in buf; false when it is empty, too long or holds a NUL.
bool c_name(sdata_t** v, char* buf, size_t room) {
    const text t = text_of(v);
    if (t.n == 0 || t.n >= room || std::memchr(t.p, 0, t.n)) return false;
    std::memcpy(buf, t.p, t.n);
    buf[t.n] = 0;
    return true;
}

host_file* file_of(int64_t handle) {
    ready();
    if (handle < 1 || handle > kMaxFiles || g_files[handle - 1].fd < 0) return nullptr;
    return &g_files[handle - 1];
}

int new_file(int fd, pid_t pid) {
    ready();
    for (int i = 0; i < kMaxFiles; ++i)
        if (g_files[i].fd < 0) {
            g_files[i] = host_file{fd, pid};
            return i + 1;
        }
    close(fd);
    errno = EMFILE;
    return fail();
}

// Splits a command into its words in place: blanks separate, single or double quotes group.
int split_words(char* s, char** argv) {
    int n = 0;
    char* out = s;
    while (*s && n < kMaxArgs - 1) {
        while (*s == ' ' || *s == '\t') ++s;
        if (!*s) break;
        argv[n++] = out;
        char quote = 0;
        for (; *s && (quote || (*s != ' ' && *s != '\t')); ++s) {
            if (!quote && (*s == '"' || *s == '\'')) quote = *s;
            else if (quote && *s == quote) quote = 0;
            else *out++ = *s;
        }
        if (*s) ++s;
        *out++ = 0;
    }
    argv[n] = nullptr;
    return n;
}

// In the child: every id becomes the effective one (no saved root to regain), only the standard
// descriptors stay, then the command runs from its vector.
[[noreturn]] void run_child(char** argv, int in, int out) {
    const gid_t g = getegid();
    const uid_t u = geteuid();
    if (setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv);
    _exit(127);
}

// Starts a command; with want_in or want_out a pipe to its input or from its output is returned in
// *end. The child's pid, or -1.
pid_t spawn(const char* command, bool want_in, bool want_out, int* end) {
    char buf[kNameMax];
    char* argv[kMaxArgs];
    std::snprintf(buf, sizeof buf, "%s", command);
    if (split_words(buf, argv) == 0) {
        errno = EINVAL;
        return -1;
    }
    int p[2] = {-1, -1};
    if ((want_in || want_out) && pipe2(p, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        if (p[0] >= 0) close(p[0]), close(p[1]);
        return -1;
    }
    if (pid == 0) run_child(argv, want_in ? p[0] : -1, want_out ? p[1] : -1);
    if (want_in) close(p[0]), *end = p[1];
    if (want_out) close(p[1]), *end = p[0];
    return pid;
}

int open_flags(int mode, int flags) {
    int f = O_CLOEXEC | (mode == UM_WRITE ? O_WRONLY : mode == UM_BOTH ? O_RDWR : O_RDONLY);
    if (flags & UF_APPEND) f |= O_APPEND;
    if (flags & UF_CREATE) f |= O_CREAT;
    if (flags & UF_TRUNC) f |= O_TRUNC;
    return f;
}

int close_file(host_file* f) {
    int r = close(f->fd);
    if (f->pid > 0) waitpid(f->pid, nullptr, 0);
    *f = host_file{-1, 0};
    return r == 0 ? 0 : fail();
}

host_proc* proc_of(int64_t value) {
    ready();
    const int h = int(uint32_t(value));
    if (h < 1 || h > kMaxProcs || g_procs[h - 1].pid == 0) return nullptr;
    return &g_procs[h - 1];
}

void put_text(sdata_t** v, const char* p, size_t n) { store_text(v, reinterpret_cast<const uint8_t*>(p), n); }

}  // namespace

int r_uclose(gate::uclose_view v, int, int) {
    host_file* f = file_of(v.handle());
    if (!f) return errno = EBADF, fail();
    return close_file(f);
}

int r_ucreate(gate::ucreate_view v, int, int) {
    char name[kNameMax];
    if (!c_name(v.name(), name, sizeof name)) return errno = EINVAL, fail();
    const int perm = v.mode() & 0777;
    const int flags = O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC;
    const mode_t m = perm ? mode_t(perm) : kDefaultPerm;
    const int fd = px_host_granted() ? open(name, flags, m) : px_account_open(name, flags, int(m));
    return fd < 0 ? fail() : new_file(fd, 0);
}

int r_udelete(gate::udelete_view v, int, int) {
    char name[kNameMax];
    if (!c_name(v.name(), name, sizeof name)) return errno = EINVAL, fail();
    return (px_host_granted() ? unlink(name) : px_account_unlink(name)) == 0 ? 0 : fail();
}

int r_uerror(gate::uerror_view, int, int) { return g_error; }

int r_uexecute(gate::uexecute_view v, int, int) {
    char command[kNameMax];
    if (!c_name(v.command(), command, sizeof command)) return errno = EINVAL, fail();
    if (!px_host_granted()) return errno = EPERM, fail();
    ready();
    int slot = 0;
    while (slot < kMaxProcs && g_procs[slot].pid) ++slot;
    if (slot == kMaxProcs) return errno = EAGAIN, fail();
    int input = -1;
    const pid_t pid = spawn(command, (v.mode() & UX_INPUT_PIPE) != 0, false, &input);
    if (pid < 0) return fail();
    g_procs[slot] = host_proc{pid, input};
    return slot + 1;
}

int r_ulock(gate::ulock_view v, int, int) {
    host_file* f = file_of(v.handle());
    if (!f) return errno = EBADF, fail();
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = v.first();
    fl.l_len = v.second();
    return fcntl(f->fd, F_SETLK, &fl) == 0 ? 0 : fail();
}

int r_ulseek(gate::ulseek_view v, int, int) {
    host_file* f = file_of(v.handle());
    if (!f) return errno = EBADF, fail();
    const off_t r = lseek(f->fd, v.offset(), v.origin());
    return r < 0 ? fail() : int(r);
}

// The host error a refused message to a line leaves for UERROR.
int line_error(int qe) {
    using namespace q4;
    switch (qe) {
    case QE_OWNER: return EPERM;            // another line's terminal, and no control path
    case QE_BADID: return ESRCH;            // no such line
    case QE_UNREACHABLE: return ESRCH;      // no process on it
    case QE_NOQUEUE: return ENXIO;          // a line without a terminal
    case QE_HANGUP: return EPIPE;
    case QE_BUSY: return EAGAIN;            // the terminal's queue is full
    default: return EIO;
    }
}

// A message to a line of the machine (the line, then two integers that mean nothing here, as for a
// started command): its terminal gets the text as one line. The rule is SEND's: a program writes to
// its own terminal (line below 0, or its own), and only a control path of the machine (line 0 or a
// process without a line) to another line's; the queue layer enforces it.
int r_umessage_line(gate::umessage_line_view v, int, int) {
    static const char kLineEnd[] = "\r\n";
    const text t = text_of(v.text());
    if (t.n > size_t(INT32_MAX)) return errno = EINVAL, fail();
    const int line = v.first();
    int rc = t.n ? q4q_send_line(line, t.p, int(t.n)) : 0;
    if (rc == 0) rc = q4q_send_line(line, kLineEnd, int(sizeof kLineEnd - 1));
    if (rc != 0) return errno = line_error(rc), fail();
    return 0;
}

// A message to a started command goes to its input pipe as one line.
int r_umessage_proc(gate::umessage_proc_view v, int, int) {
    host_proc* p = proc_of(v.process());
    if (!p || p->input < 0) return errno = EBADF, fail();
    const text t = text_of(v.text());
    if ((t.n && write(p->input, t.p, t.n) != ssize_t(t.n)) || write(p->input, "\n", 1) != 1) return fail();
    return 0;
}

int r_uopen(gate::uopen_view v, int, int) {
    char name[kNameMax];
    if (!c_name(v.name(), name, sizeof name)) return errno = EINVAL, fail();
    if (name[0] == '<' || name[0] == '>') {
        if (!px_host_granted()) return errno = EPERM, fail();
        int end = -1;
        const pid_t pid = spawn(name + 1, name[0] == '>', name[0] == '<', &end);
        return pid < 0 ? fail() : new_file(end, pid);
    }
    const int flags = open_flags(v.mode(), v.flags());
    const int fd = px_host_granted() ? open(name, flags, kDefaultPerm) : px_account_open(name, flags, int(kDefaultPerm));
    return fd < 0 ? fail() : new_file(fd, 0);
}

int r_uread(gate::uread_view v, int, int) {
    host_file* f = file_of(v.handle());
    const int n = v.length();
    if (!f) return errno = EBADF, fail();
    if (n <= 0) return 0;
    char* buf = static_cast<char*>(std::malloc(size_t(n)));
    if (!buf) return errno = ENOMEM, fail();
    const ssize_t r = read(f->fd, buf, size_t(n));
    if (r >= 0) put_text(v.target(), buf, size_t(r));
    std::free(buf);
    return r < 0 ? fail() : int(r);
}

// One line (its end not kept); 0 at the end of the file. The string operand is not used.
int r_ureadline(gate::ureadline_view v, int, int) {
    host_file* f = file_of(v.handle());
    if (!f) return errno = EBADF, fail();
    size_t n = 0, cap = 256;
    char* buf = static_cast<char*>(std::malloc(cap));
    ssize_t r = 0;
    char ch = 0;
    while (buf && (r = read(f->fd, &ch, 1)) == 1 && ch != '\n') {
        if (n + 1 == cap) {
            char* b = static_cast<char*>(std::realloc(buf, cap *= 2));
            if (!b) break;
            buf = b;
        }
        buf[n++] = ch;
    }
    if (!buf) return errno = ENOMEM, fail();
    const bool got = n > 0 || ch == '\n';
    if (r >= 0) put_text(v.target(), buf, n);
    std::free(buf);
    if (r < 0) return fail();
    return got ? int(n) + 1 : 0;
}

int r_uwrite(gate::uwrite_view v, int, int) {
    host_file* f = file_of(v.handle());
    if (!f) return errno = EBADF, fail();
    const text t = text_of(v.text());
    const ssize_t r = t.n ? write(f->fd, t.p, t.n) : 0;
    return r < 0 ? fail() : int(r);
}

// 1 while the command runs, 0 once it has ended (its slot freed), -1 for no such process.
int r_uwaitfor(gate::uwaitfor_view v, int, int) {
    host_proc* p = proc_of(v.process());
    if (!p) return errno = ESRCH, fail();
    const pid_t r = waitpid(p->pid, nullptr, WNOHANG);
    if (r == 0) return 1;
    if (p->input >= 0) close(p->input);
    *p = host_proc{0, -1};
    return 0;
}

int r_usystem(gate::usystem_view v, int, int) {
    sdata_t** block = v.block();
    switch (v.n()) {
        case US_PID: return int(getpid());
        case US_UID: return int(geteuid());
        case US_TIME: return int(time(nullptr));
        case US_ENV: {
            char name[kNameMax];
            const char* v = c_name(block, name, sizeof name) ? getenv(name) : nullptr;
            char out[kNameMax];
            const int n = std::snprintf(out, sizeof out, "%s%c", v ? v : "", char(mk::SM));
            put_text(block, out, size_t(n < int(sizeof out) ? n : int(sizeof out) - 1));
            return kTextResult;
        }
    }
    const char end = char(mk::SM);
    put_text(block, &end, 1);
    return kTextResult;
}

}  // namespace vr
