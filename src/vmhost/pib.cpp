// The process slot: role codes, the slot check and claim, the switch to the configured user, the
// machine's status report, the start of a signaler, the killing of a machine, and the halt and
// shutdown reports after the monitor returns.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include "monitor/gate/gate.h"
#include "monitor/locks.h"
#include "q4/hwswap.h"
#include "q4/paths.h"
#include "vmhost/host.h"
#include "vmhost/hostfn.h"

extern "C" {
void* OdbcIpAddr;
void* WSIpAddr;
}

namespace {

[[noreturn]] void fail_detached(int status, const char* text) {
    detach_allmem();
    tesk_init_exit(status, text);
}

void show_status() {
    int last = pinfo.npibs + pinfo.nphts + 1;
    printf("%s %s\n ", monrel, mondate);
    int sp = vm_signaler_pid();
    int status = 0;
    if (sp == 0) {
        printf("Virtual Machine '%s' (key 0x%x) is not active.\n\r", pinfo.name, pinfo.key);
        status = 1;
    } else if (sp < 0) {
        printf("Virtual Machine '%s' (key 0x%x) is shutting down. Flusher pid %d\n\r", pinfo.name,
               pinfo.key, -sp);
        status = 1;
    } else {
        printf("Virtual Machine %s (key 0x%x): %d pibs, %d phantoms\n", pinfo.name, pinfo.key,
               pinfo.npibs, pinfo.nphts);
    }
    printf("\nUser pibs:\n");
    printf("  PIB   pid       PIB   pid       PIB   pid\n\r");
    int col = 0;
    for (int i = 0; i <= last; i++) {
        int pid = pgetpid(pinfo.ra, i);
        if (pid > 0) {
            printf("%5d %5d     ", i, pid);
            if (++col % 3 == 0) printf("\n");
        }
    }
    if (sp > 0) printf("\nSignaler pid %d\n", sp);
    else printf("\nsignaler not active\n");
    int fp = pinfo.ra ? pgetpid(pinfo.ra, -3) : 0;
    if (fp > 0) printf("\nFlusher pid %d\n", fp);
    else printf("\nFlusher not active\n");
    int sid = semget((key_t)((uint32_t)pinfo.key | VM_KEY_GLOBAL), 0, 0);
    if (sid >= 0) {
        printf("\nSemaphores: KEY 0x%x, ID %d, values: ", (unsigned)((uint32_t)pinfo.key | VM_KEY_GLOBAL),
               sid);
        for (int i = 0; i < VM_NSEMS; i++) printf("%d ", semctl(sid, i, GETVAL));
        printf("\n");
    }
    if (vm_mcb() && vm_mcb()->pause_state) printf("\nDatabase paused\n");
    fflush(stdout);
    detach_allmem();
    tesk_init_exit(status, "none");
}

// Runs a shell command with its standard output on fd and waits for it.
void run_to_fd(const char* cmd, int fd) {
    fflush(stdout);
    pid_t p = fork();
    if (p == 0) {
        dup2(fd, 1);
        execl(px_shell(), px_shell(), "-c", cmd, (char*)nullptr);
        _exit(127);
    }
    if (p > 0)
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {}
}

void kill_machine() {
    int last = pinfo.npibs + pinfo.nphts + 1;
    int sp = vm_signaler_pid();
    if (sp > 0 && vm_alive(sp)) {
        bool ask = true;
        if (isatty(0)) {
            pid_t fg = tcgetpgrp(0);
            if (fg != -1 && fg != getpgrp()) ask = false;
        }
        if (ask) {
            printf("Are you sure you want to kill %s ? (y/n=cr) ", pinfo.name);
            fflush(stdout);
            char ans[16] = "";
            if (!fgets(ans, sizeof ans, stdin) || strcmp(strtok(ans, "\r\n") ? ans : "", "y") != 0) {
                detach_allmem();
                tesk_init_exit(1, "kill aborted!\n");
            }
        }
    }
    // The kill log: the date and the process list. The file is opened here (no symbolic link
    // followed, mode 0640) and handed to the commands as their output.
    char path[1100];
    snprintf(path, sizeof path, "%syx.klog", q4::usrtmpdir());
    int fd = vm_open_fixed(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd >= 0) {
        run_to_fd("date", fd);
        run_to_fd("ps ef", fd);
        close(fd);
    }
    printf("Killing Virtual Machine %s (key 0x%x).\n\r", pinfo.name, pinfo.key);
    if (sp == 0) printf("Virtual Machine is not active.\n\r");
    else if (sp < 0) printf("Virtual Machine is shutting down.\n\r");
    else if (vm_alive(sp)) {
        vm_mcb()->kill_word = 1;
        kill(sp, SIGTERM);
        sleep(2);
    }
    for (int i = 0; i <= last; i++) {
        int pid = pgetpid(pinfo.ra, i);
        if (pid > 0 && vm_alive(pid)) killproc(i, pid);
    }
    sp = vm_signaler_pid();
    if (sp > 0 && vm_alive(sp)) killproc(-1, sp);
    int fp = pgetpid(pinfo.ra, -3);
    if (fp > 0 && vm_alive(fp)) killproc(-1, fp);
    fflush(stdout);
    detach_allmem();
    tesk_init_exit(0, "none");
}

void spawn_signaler() {
    int last = pinfo.npibs + pinfo.nphts + 1;
    for (int i = 0; i <= last; i++)
        if (pgetpid(pinfo.ra, i) == -1)
            fail_detached(1, "Unable to spawn signaler. Virtual machine is not active.\n");
    int sp = vm_signaler_pid();
    if (sp > 0 && vm_alive(sp)) {
        snprintf(errmsg, sizeof errmsg, "Signal process is already running, pid = %d\n", sp);
        tesk_init_exit(1, errmsg);
    }
    pid_t child = fork();
    if (child < 0) fail_detached(1, "ERROR: Unable to spawn signaler.\n");
    if (child > 0) {
        snprintf(errmsg, sizeof errmsg, "Signal process started, pid = %d\n", (int)child);
        tesk_init_exit(0, errmsg);
    }
    pinfo.pid = getpid();
}

}  // namespace

extern "C" {

void tesk_init_pibcheck(void) {
    int last = pinfo.npibs + pinfo.nphts + 1;
    int own = pinfo.own_pib;
    if (own > last) {
        snprintf(errmsg, sizeof errmsg, "ERROR: Illegal pib number %d\n", own);
        tesk_init_exit(1, errmsg);
    }
    switch (own) {
        case PIB_SHOWFL:
            display_FLCB();
            detach_allmem();
            _P_reset_term();
            tesk_init_exit(0, "none");
        case PIB_SIGNALER:
            spawn_signaler();
            break;
        case PIB_KILL:
            kill_machine();
        case PIB_STATUS:
            show_status();
        case PIB_FLUSH:
            booting = 1;
            break;
        case PIB_SERIAL: case -7: case PIB_SIGNALER_F: case PIB_ODBC: case PIB_TELNET:
            break;
        default: {
            if (own < 0) {
                snprintf(errmsg, sizeof errmsg, "ERROR: Internal inconsistency %d\n", own);
                fail_detached(1, errmsg);
            }
            if (own >= pinfo.npibs && isphant == 0) isphant = 1;
            int pid = pgetpid(pinfo.ra, own);
            if (pid > 0 && vm_alive(pid)) {
                snprintf(errmsg, sizeof errmsg, "ERROR: PIB %d is already connected (pid %d)\n", own, pid);
                tesk_init_exit(1, errmsg);
            }
        }
    }
    if (pinfo.own_pib != PIB_FLUSH && !doflush)
        tesk_init_exit(1, "Q4: Cannot start with flusher disabled\n");
}

int tesk_init_pib_allocate(void) {
    int lo, hi;
    switch (pinfo.own_pib) {
        case PIB_ODBC: lo = pinfo.minodbc; hi = pinfo.maxodbc; break;
        case PIB_SERIAL: lo = pinfo.minserial; hi = pinfo.maxserial; break;
        case PIB_TELNET: lo = pinfo.mintelnet; hi = pinfo.maxtelnet; break;
        default: return -4;
    }
    // A line whose process is gone is taken back whole (its locks, buffers and holds) and used.
    for (int i = lo; i <= hi; i++) {
        PIB* p = vm_pib(i);
        if (p && (p->pid == 0 || line_reclaim(i))) return i;
    }
    return -4;
}

void tesk_init_dcdon(int flags) {
    int own = pinfo.own_pib;
    const bool from_range = own == PIB_SERIAL || own == PIB_ODBC || own == PIB_TELNET;
    if (from_range) {
        own = tesk_init_pib_allocate();
        pinfo.own_pib = (int16_t)own;
    }
    if (flags & (OPT_DCDON | OPT_DCDOFF)) {
        PIB* p = vm_pib(own);
        if (own < 0 || !p) {
            // A line asked of a range that has none free is refused next, with its own message; the
            // option was given right and is not what failed.
            if (!from_range) fputs("WARNING: -dcdon ignored.  Specify a port when using this option.\r\n", stderr);
        } else if (flags & OPT_DCDON) {
            p->event |= q4::kPibDcdOn;
        } else {
            p->event &= (uint8_t)~q4::kPibDcdOn;
        }
    }
    if ((flags & OPT_WSACQUIRE) && vm_up.ws_acquire_reply) vm_up.ws_acquire_reply(own);
    if (!booting && own >= 0) {
        if (PIB* p = vm_pib(own)) {
            if (flags & OPT_PIBFLAG) p->flags3 |= q4::kPib3Option;
            else p->flags3 &= (uint8_t)~q4::kPib3Option;
        }
    }
}

int vm_pib_ws_mark(int pib, int keep_value, int32_t value) {
    // Words of a PIB entry that the web-services bridge writes (outside the monitor's fields).
    constexpr size_t WS_CLIENT_VALUE = 0x7C, WS_TERM_WORD = 0x2A;
    MCB* m = vm_mcb();
    PIB* p = pib == pinfo.own_pib && m && pib >= 0 && pib < m->npibs ? vm_pib(pib) : nullptr;
    // The slot is this process's own (the start-up checked that no live process holds it); a pid
    // in it is ours or a dead one's, else another process took it meanwhile.
    if (!p || (p->pid > 0 && p->pid != getpid() && vm_alive(p->pid))) return -1;
    uint8_t* at = reinterpret_cast<uint8_t*>(p);
    if (keep_value) {
        std::memcpy(at + WS_CLIENT_VALUE, &value, sizeof value);
    } else {
        const uint16_t zero = 0;
        std::memcpy(at + WS_TERM_WORD, &zero, sizeof zero);
    }
    return 0;
}

namespace {

[[noreturn]] void user_switch_failed(const char* what, const char* user) {
    const int e = errno;
    _P_reset_term();
    detach_allmem();
    snprintf(errmsg, sizeof errmsg, "Q4: Cannot run as host user %s: %s: %s\n", user, what, strerror(e));
    tesk_init_exit(1, errmsg);
}

// Sets an environment variable, keeping the string it replaces: the environment's strings may be
// blocks of this process (copies made to free the argument area), which the C library never frees.
void set_env_keeping(const char* name, const char* value) {
    static char* volatile replaced[8];
    static int n_replaced = 0;
    const size_t n = strlen(name);
    for (char** e = environ; e && *e; ++e)
        if (!strncmp(*e, name, n) && (*e)[n] == '=' && n_replaced < 8) replaced[n_replaced++] = *e;
    setenv(name, value, 1);
}

// Every process of a machine runs as the host user its configuration names, from before the monitor
// runs anything to its end: a process started by root takes that user's groups and ids (real,
// effective and saved) and must then be unable to return to root; any other process keeps its own
// user (a client logged on as a host user of its own), with no saved identity to go back to. A
// configuration naming no host user leaves a process as its caller made it; one naming root keeps
// root (q4mkmachine writes that only when asked to).
void become_host_user() {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0) user_switch_failed("ids", "?");
    const bool privileged = ru == 0 || eu == 0 || su == 0;
    const char* name = vm_config_host_user();
    if (!privileged) {
        if (setresgid(eg, eg, eg) != 0) user_switch_failed("setresgid", name);
        if (setresuid(eu, eu, eu) != 0) user_switch_failed("setresuid", name);
        return;
    }
    if (!name[0]) return;
    const passwd* h = getpwnam(name);
    if (!h) {
        errno = ENOENT;
        user_switch_failed("no such user", name);
    }
    if (h->pw_uid == 0) return;
    // A change of ids clears the signal the process asked for at its parent's death (a slave's end
    // with its client): it is asked for again, and sent now when the parent went meanwhile.
    int death_signal = 0;
    if (prctl(PR_GET_PDEATHSIG, &death_signal) != 0) death_signal = 0;
    const pid_t parent = getppid();
    const char* failed = nullptr;
    if (vm_become_user(name, &failed) != 0) user_switch_failed(failed, name);
    if (const char* home = getenv("HOME"))
        if (chdir(home) != 0) {}
    if (death_signal) {
        prctl(PR_SET_PDEATHSIG, death_signal);
        if (getppid() != parent) raise(death_signal);
    }
}

}  // namespace

int vm_become_user(const char* name, const char** failed) {
    const passwd* h = getpwnam(name);
    if (!h) {
        *failed = "no such user";
        errno = ENOENT;
        return -1;
    }
    // The entry is copied before initgroups, which may reuse its buffer.
    const uid_t u = h->pw_uid;
    const gid_t g = h->pw_gid;
    char home[1024], user_name[64], shell[256];
    snprintf(home, sizeof home, "%s", h->pw_dir && *h->pw_dir ? h->pw_dir : "/");
    snprintf(user_name, sizeof user_name, "%s", h->pw_name);
    snprintf(shell, sizeof shell, "%s", h->pw_shell && *h->pw_shell ? h->pw_shell : "/bin/sh");
    *failed = "initgroups";
    if (initgroups(user_name, g) != 0) return -1;
    *failed = "setresgid";
    if (setresgid(g, g, g) != 0) return -1;
    *failed = "setresuid";
    if (setresuid(u, u, u) != 0) return -1;
    if (u != 0 && (setuid(0) == 0 || seteuid(0) == 0 || getuid() != u || geteuid() != u)) {
        *failed = "root is still reachable";
        errno = EPERM;
        return -1;
    }
    // The environment the caller left names the caller (root's HOME, USER ...): the process and the
    // programs and commands it runs see the user's own.
    set_env_keeping("HOME", home);
    set_env_keeping("USER", user_name);
    set_env_keeping("LOGNAME", user_name);
    set_env_keeping("SHELL", shell);
    *failed = nullptr;
    return 0;
}

void tesk_init_setuid(struct passwd* pw) {
    if (pw) {
        if (booting || ipc_changed) {
            auto give_shm = [pw](int id, const char* text) {
                struct shmid_ds ds;
                if (id < 0) return;
                if (shmctl(id, IPC_STAT, &ds) == 0) {
                    ds.shm_perm.uid = pw->pw_uid;
                    ds.shm_perm.gid = pw->pw_gid;
                    ds.shm_perm.mode = 0660;
                    if (shmctl(id, IPC_SET, &ds) == 0) return;
                }
                int e = errno;
                _P_reset_term();
                detach_allmem();
                snprintf(errmsg, sizeof errmsg, text, strerror(e));
                tesk_init_exit(1, errmsg);
            };
            auto give_msg = [pw](int id, const char* stat_text, const char* set_text) {
                struct msqid_ds ds;
                const char* text = stat_text;
                if (msgctl(id, IPC_STAT, &ds) == 0) {
                    ds.msg_perm.uid = pw->pw_uid;
                    ds.msg_perm.gid = pw->pw_gid;
                    ds.msg_perm.mode = 0660;
                    if (msgctl(id, IPC_SET, &ds) == 0) return;
                    text = set_text;
                }
                int e = errno;
                _P_reset_term();
                detach_allmem();
                snprintf(errmsg, sizeof errmsg, text, strerror(e));
                tesk_init_exit(1, errmsg);
            };
            struct semid_ds sds;
            union { int val; struct semid_ds* buf; unsigned short* array; } a;
            a.buf = &sds;
            bool ok = semctl(pinfo.semid, 0, IPC_STAT, a) == 0;
            if (ok) {
                sds.sem_perm.uid = pw->pw_uid;
                sds.sem_perm.gid = pw->pw_gid;
                sds.sem_perm.mode = 0660;
                ok = semctl(pinfo.semid, 0, IPC_SET, a) == 0;
            }
            if (!ok) {
                int e = errno;
                _P_reset_term();
                detach_allmem();
                snprintf(errmsg, sizeof errmsg, "Q4: Cannot change semaphore: %s\n", strerror(e));
                tesk_init_exit(1, errmsg);
            }
            give_shm(gshmid, "Q4: Cannot change shared global memory: %s\n");
            for (shm_desc* d = Buffers; d; d = d->next) give_shm(d->id, "Q4: Cannot change shared buffer memory: %s\n");
            if (pinfo.basicsz) give_shm(cshmid, "Q4: Cannot change shared BASIC memory: %s\n");
            give_msg(pinfo.msgid, "Q4: Cannot stat msg queue: %s\n", "Q4: Cannot change msg queue: %s\n");
            give_msg(pinfo.msgidflush, "Q4: Cannot stat flusher msg queue: %s\n",
                     "Q4: Cannot change flusher msg queue: %s\n");
        }
        if (!pinfo.nouser && ttynm[0] == '/') {
            // The terminal goes to the user who will run on it, writable by the tty group (for
            // messages) and by nobody else.
            const group* tty_group = getgrnam("tty");
            if (chown(ttynm, pw->pw_uid, tty_group ? tty_group->gr_gid : gid_t(-1)) != 0) {}
            chmod(ttynm, 0620);
        }
    }
    become_host_user();
}

void killproc(int slot, pid_t pid) {
    printf("PIB %3d (pid %5d): LOGOFF...", slot, (int)pid);
    fflush(stdout);
    kill(pid, SIGHUP);
    sleep(1);
    printf("TERMINATE...");
    fflush(stdout);
    kill(pid, SIGTERM);
    sleep(1);
    if (vm_alive(pid) && slot == -1) {
        for (int i = 0; i < 6 && kill(pid, SIGTERM) == 0; i++) {
            printf("Flush process still active...\n\r");
            fflush(stdout);
            sleep(10);
        }
    }
    if (vm_alive(pid)) {
        printf("Abnormal termination.");
        kill(pid, SIGKILL);
    }
    printf(" Done.\n\r");
    fflush(stdout);
}

void kill_process(void) {
    int last = pinfo.npibs + pinfo.nphts + 1;
    for (int i = 0; i <= last; i++) {
        int pid = pgetpid(pinfo.ra, i);
        if (pid > 0) {
            printf("Terminate process %d, pid %d\r\n", i, pid);
            kill(pid, SIGTERM);
        }
    }
    fflush(stdout);
}

void disable_signal(void) {
    sigset(SIGHUP, SIG_IGN);
    sigset(SIGINT, SIG_IGN);
    sigset(SIGQUIT, SIG_IGN);
    sigset(SIGTERM, SIG_IGN);
    sigset(SIGUSR2, SIG_IGN);
}

void mon_halt(int code, const char* name) {
    (void)code;
    if (pinfo.haltc != 11) {
        printf("ERROR: Monitor halt code %d at %x\n", pinfo.haltc, (unsigned)pinfo.haltaddr);
    } else {
        if (pinfo.own_pib == PIB_FLUSH) printf("\nVirtual Machine '%s' halted\n", name);
        else if (isphant == 0 && !isprinter && !(pinfo.flags & OPT_QUIET))
            printf("\nDisconnected from Virtual Machine '%s'\n", name);
    }
    if ((pinfo.flags & OPT_QUIET) && !(pinfo.flags & OPT_RETURN) && pinfo.ret_code != 0) {
        int c = pinfo.ret_code + 100;
        if (c == 101) printf("ERROR: Bad User or User Password\n");
        else if (c == 102) printf("ERROR: Bad Account or Account Password\n");
    }
    fflush(stdout);
}

void mon_shutdown(int code, int flush) {
    int own = pinfo.own_pib;
    if (own == PIB_FLUSH) {
        // The line goes to the booting terminal, or to the standard output of a machine started
        // in the background (its log), with the code that ended the flush process.
        int fd = ttynm[0] ? open(ttynm, O_WRONLY | O_NOCTTY | O_NONBLOCK) : -1;
        char line[200];
        int n = code == -1012
                    ? snprintf(line, sizeof line, "Flush complete. Virtual machine %s halted.\n",
                               pinfo.name ? pinfo.name : "")
                    : snprintf(line, sizeof line, "Flush abnormally terminated. Code %d\n", code);
        if (fd >= 0) {
            if (write(fd, line, n) < 0) {}
            close(fd);
        } else {
            fputs(line, stdout);
            fflush(stdout);
        }
        if (code == -1012 && pinfo.onhalt && pinfo.onhalt[0])
            run_to_fd(pinfo.onhalt, 1);
        if (flush && getppid() != 1) kill(getppid(), SIGTERM);
    } else if (own >= 0) {
        printf("\r\nQ4 process terminated. Line %d. Code %d (0x%x)\n\n", own, code, code);
        fflush(stdout);
    }
}

void SetODBCIPAddr(const void* addr) {
    if (!OdbcIpAddr) OdbcIpAddr = malloc(28);
    if (OdbcIpAddr) memcpy(OdbcIpAddr, addr, 28);
}

void SetWSIpAddr(const void* addr) {
    if (!WSIpAddr) WSIpAddr = malloc(28);
    if (WSIpAddr) memcpy(WSIpAddr, addr, 28);
}

}  // extern "C"
