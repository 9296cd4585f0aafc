// Host commands: the shell escape psystem (run and wait, or start with pipes to and from the
// command), the pipe-device open Q4open (a path ">cmd" or "<cmd" names a command to write to or read
// from) and the compressed labelled tape files of the pipe-tape driver. Commands run as
// shell -c command, the shell being the machine's configured one ("/bin/sh" when none is set), never
// the caller's $SHELL: a database user's environment does not choose the program that runs.
// Every way a command starts (psystem's modes, the popen slot, the monitor's system-command service)
// goes through run_shell. Streams handed to a caller are recorded in px_fd, so that the guarded
// stream slots accept them and the level's end closes them.
// Contract: results only, nothing logged; SIGUSR2 is ignored while a shell command runs.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include "monitor/tape/tape.h"
#include "q4/sdata.h"
#include "vmhost/hostfn.h"
#include "vmhost/vmhost.h"

namespace {

enum ps_mode { M_WAIT = 0, M_READ = 1, M_WRITE = 2, M_BOTH = 3, M_FINISH = 4 };
enum { CMD_ROOM = 255, TAPE_CMD_ROOM = 79, LABEL_LEN = 512, LABEL_ERRNO = -1100, CHILD_FAIL = 1 };
using mk::SM;

char shell_path[256] = "/bin/sh";

// The command started by the last mode 2 or 3 call.
int last_mode = -1;
pid_t child = -1;
int pipes[4] = {-1, -1, -1, -1};  // mode 2: [0] read, [1] write; mode 3 adds [2] read, [3] write
FILE* both_stream;                // mode 3's read stream, until mode 4 or the caller closes it
struct sigaction saved_usr2;
termios tdef;

bool phantom() { return isphant || (px_up.is_phantom && px_up.is_phantom()); }

// The shell's terminal modes: the saved modes made canonical with echo, keeping their control flags.
termios shell_modes(const termios& saved) {
    termios t = saved;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    return t;
}

[[noreturn]] void run_shell(const char* command) {
    if (!*command || *command == '\t') execl(shell_path, shell_path, static_cast<char*>(nullptr));
    else execl(shell_path, shell_path, "-c", command, static_cast<char*>(nullptr));
    _exit(CHILD_FAIL);
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Terminal and SIGUSR2 set-up before a command; 0, or the failing call's result.
int enter_shell(int mode) {
    last_mode = mode;
    if (!phantom()) {
        bool ok = tcgetattr(0, &tdef) == 0;
        if (ok) {
            termios t = shell_modes(tdef);
            ok = tcsetattr(0, TCSADRAIN, &t) == 0;
        }
        bool tolerant = mode == M_READ || mode == M_BOTH || (pinfo.flags & OPT_QUIET);
        if (!ok && !tolerant) return -1;
    }
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    return sigaction(SIGUSR2, &ign, &saved_usr2) == 0 ? 0 : -1;
}

int leave_shell() {
    if (!phantom()) tcsetattr(0, TCSADRAIN, &tdef);
    return sigaction(SIGUSR2, &saved_usr2, nullptr) == 0 ? 0 : -1;
}

int run_wait(const char* command) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) run_shell(command);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

int start_write(const char* command, int* out1) {
    if (pipe(pipes) < 0) return -1;
    if ((child = fork()) < 0) return -1;
    if (child == 0) {
        dup2(pipes[0], 0);
        close(pipes[0]), close(pipes[1]);
        run_shell(command);
    }
    close_fd(pipes[0]);
    *out1 = pipes[1];
    return 0;
}

int start_both(const char* command, FILE** stream_out, int* out1, int* out2) {
    if (pipe(pipes) < 0 || pipe(pipes + 2) < 0) return -1;
    if ((child = fork()) < 0) return -1;
    if (child == 0) {
        dup2(pipes[0], 0);
        dup2(pipes[3], 1);
        for (int& fd : pipes) close(fd);
        run_shell(command);
    }
    close_fd(pipes[0]);
    *out1 = pipes[1];
    *out2 = pipes[3];
    both_stream = fdopen(pipes[2], "r");
    if (both_stream) {
        pipes[2] = -1;  // the stream owns it now
        px_open(reinterpret_cast<uintptr_t>(both_stream), PXK_STREAM);
    }
    *stream_out = both_stream;
    return 0;
}

int finish(FILE** stream_out) {
    if (last_mode != M_WRITE && last_mode != M_BOTH) return 0;
    if (child > 0) {
        for (int fd : {1, 3}) close_fd(pipes[fd]);
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }
    child = -1;
    // Only the stream mode 3 opened, and only while no one has closed it: the word the caller
    // hands back is not trusted to name it.
    if (last_mode == M_BOTH && both_stream && px_stream_ok(both_stream)) {
        if (stream_out && *stream_out == both_stream) *stream_out = nullptr;
        px_close(reinterpret_cast<uintptr_t>(both_stream), PXK_STREAM);
        fclose(both_stream);
    }
    both_stream = nullptr;
    for (int& fd : pipes) close_fd(fd);
    return 0;
}

// The commands started for a stream by px_popen, so that px_pclose waits for the right one.
struct popened { FILE* f; pid_t pid; };
popened streams[PX_FD_COUNT];

// "_" stands for a space and "__" for one "_"; the result has room for 255 characters.
void convert_command(const char* in, char* out) {
    size_t n = 0;
    for (const char* p = in; *p && n < CMD_ROOM; p++) {
        if (*p == '_' && p[1] == '_') out[n++] = '_', p++;
        else out[n++] = *p == '_' ? ' ' : *p;
    }
    out[n] = 0;
}

}  // namespace

extern "C" {

void px_set_shell(const char* path) {
    snprintf(shell_path, sizeof shell_path, "%s", path && *path ? path : "/bin/sh");
}

const char* px_shell(void) { return shell_path; }

int initerrno(void) {
    errno = 0;
    return 0;
}

int psystem(const char* command, FILE** stream_out, int* out1, int* out2, int mode) {
    errno = 0;
    if (mode < M_WAIT || mode > M_FINISH) return -1;
    if (mode != M_FINISH) {
        int r = enter_shell(mode);
        if (r) return r;
    }
    int r = -1;
    switch (mode) {
    case M_WAIT: r = run_wait(command); break;
    case M_READ:
        *stream_out = px_popen(command, "r");
        if (*stream_out) px_open(reinterpret_cast<uintptr_t>(*stream_out), PXK_PIPE);
        r = *stream_out ? 0 : -1;
        break;
    case M_WRITE: r = start_write(command, out1); break;
    case M_BOTH: r = start_both(command, stream_out, out1, out2); break;
    case M_FINISH: r = finish(stream_out); break;
    }
    if ((mode == M_WAIT || mode == M_FINISH) && leave_shell() != 0) return -1;
    return r;
}

int px_shell_run(const char* command) { return run_wait(command); }

// The command reads what the caller writes ("w") or writes what the caller reads ("r"), as popen
// does, through the configured shell.
FILE* px_popen(const char* command, const char* mode) {
    const bool reads = mode[0] == 'r';
    if ((mode[0] != 'r' && mode[0] != 'w') || mode[1]) return errno = EINVAL, nullptr;
    popened* slot = nullptr;
    for (popened& p : streams)
        if (!p.f) slot = &p;
    if (!slot) return errno = EMFILE, nullptr;
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0) return nullptr;
    const int own = reads ? p[0] : p[1], theirs = reads ? p[1] : p[0];
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]), close(p[1]);
        return nullptr;
    }
    if (pid == 0) {
        if (dup2(theirs, reads ? 1 : 0) < 0) _exit(CHILD_FAIL);
        run_shell(command);
    }
    close(theirs);
    FILE* f = fdopen(own, mode);
    if (!f) {
        close(own);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return nullptr;
    }
    *slot = popened{f, pid};
    return f;
}

int px_pclose(FILE* f) {
    for (popened& p : streams)
        if (p.f && p.f == f) {
            px_close(reinterpret_cast<uintptr_t>(f), PXK_PIPE);
            px_forget_fd(fileno(f));
            fclose(f);
            int status = 0;
            pid_t r;
            while ((r = waitpid(p.pid, &status, 0)) < 0 && errno == EINTR) {}
            p = popened{};
            return r < 0 ? -1 : status;
        }
    errno = ECHILD;
    return -1;
}

// The pid of the last command Q4open started (ps_open stores it in the device record).
pid_t q4open_pid = -1;

int Q4open(const char* path, int flags) {
    if (path[0] != '>' && path[0] != '<') return open(path, flags, flags);
    bool writes = path[0] == '>';
    int p[2];
    if (pipe(p) < 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]), close(p[1]);
        return -1;
    }
    int own = writes ? p[1] : p[0], theirs = writes ? p[0] : p[1];
    if (pid == 0) {
        char cmd[CMD_ROOM + 1];
        convert_command(path + 1, cmd);
        close(own);
        if (dup2(theirs, writes ? 0 : 1) < 0) _exit(CHILD_FAIL);
        run_shell(cmd);
    }
    q4open_pid = pid;
    close(theirs);
    fcntl(own, F_SETFD, FD_CLOEXEC);
    return own;
}

// The tape file's volume (its name, with "-" and the volume number when that is not 0) through a
// gzip process that the monitor's compressed-tape driver starts from an argument vector: the name
// never reaches a shell, whatever it holds.
int ps_open(ps_device* d, int write_flag) {
    char name[TAPE_CMD_ROOM + 1];
    int vol = ps_volume(d);
    if (vol) snprintf(name, sizeof name, "%s-%d", d->name, vol);
    else snprintf(name, sizeof name, "%s", d->name);
    pid_t pid = -1;
    int fd = tape::gzip_open(name, write_flag != 0, &pid);
    d->comp_pid = pid;
    return fd;
}

int ps_write_lbl(ps_device* d, int end_flag) {
    char label[LABEL_LEN] = {};
    snprintf(label, sizeof label, "%s%c%04d%c", end_flag ? "EOV" : "BOV", char(SM), ps_volume(d), char(SM));
    return int(write(d->fd, label, LABEL_LEN));
}

int ps_read_lbl(ps_device* d, int end_flag) {
    char label[LABEL_LEN + 1] = {};
    if (d->fd < 0 || read(d->fd, label, LABEL_LEN) < LABEL_LEN) return -1;
    if (memcmp(label, end_flag ? "EOV" : "BOV", 3) != 0 || static_cast<unsigned char>(label[3]) != SM) {
        errno = LABEL_ERRNO;
        return -1;
    }
    return atoi(label + 4);
}

}  // extern "C"
