// tesk_init: turns the calling process into a process of a machine, runs it through the monitor and
// undoes the set-up when the monitor gives it back. Every step fails through tesk_init_exit.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include "monitor/gate/gate.h"
#include "monitor/upcalls.h"
#include "q4/hwswap.h"
#include "q4/paths.h"
#include "vmhost/host.h"
#include "vmhost/hostfn.h"
#include "vmhost/tape_helper.h"
#include "q4/release.h"

extern "C" {
pinfo_t pinfo;
int isphant, isphant_orig, isprinter, ispll, iQ4tel, booting, no_virtual, doflush;
char ttynm[64];
char errmsg[200];
jmp_buf Q4JumpBuf;
struct passwd* pwent;
char** q4argv;
int q4argc;
const char monrel[] = Q4_RELEASE_LABEL;
const char mondate[] = Q4_RELEASE_DATE;
}

int vm_open_fixed(const char* path, int flags) {
    return vm_machine_fd(open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0640));
}

namespace {

void set_blocking(int fd, bool nonblock) {
    if (fd < 0) return;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return;
    fcntl(fd, F_SETFL, nonblock ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

}  // namespace

extern "C" {

void tesk_init_exit(int status, const char* message) {
    bool none = !message || strcmp(message, "none") == 0;
    if (message && message != errmsg) snprintf(errmsg, sizeof errmsg, "%s", message);
    if (!(pinfo.flags & OPT_RETURN)) {
        if (!none) {
            fputs(message, stdout);
            fflush(stdout);
        }
        exit(status);
    }
    if (status == 0) status = -1;
    else if (status > 0) status = -status;
    if (!none) {
        fputs(message, stdout);
        fflush(stdout);
        char path[1100];
        snprintf(path, sizeof path, "%sq4.exit.errs", q4::tmpdir());
        int fd = vm_open_fixed(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd >= 0) {
            if (write(fd, message, strlen(message)) < 0) {}
            close(fd);
        }
    }
    longjmp(Q4JumpBuf, status);
}

void tesk_init_globals(void) {
    mon_up.machine_fd = vm_machine_fd;  // the monitor's own files too, from the first one it opens
    pinfo.ftty_in = -1;
    pinfo.ftty_out = -1;
    pinfo.ftty_dly = -1;
    pinfo.ftty_err = -1;
    pinfo.pid = getpid();
    pinfo.key = 1;  // no key yet: the memory size comes from the configuration even with option 0x100
    pinfo.blkfid = 4;
    pinfo.dwqnum = 128;
    pinfo.blkio = 1;
    pinfo.abs_base = 0x18;
    pinfo.restoreopt = 'x';
    pinfo.abslock = 1;
    pinfo.flushpriod = -1;
    pinfo.fflushpriod = 30;
    pinfo.blkwrites = 16;
    pinfo.maxodbc = 0;
    pinfo.minodbc = 1;
    pinfo.maxserial = 0;
    pinfo.minserial = 1;
    pinfo.maxtelnet = 0;
    pinfo.mintelnet = 1;
    pinfo.clocal = -1;
    pinfo.niceincr = 4;
    pinfo.nflushers = 1;
    pinfo.resumetmo = 0;
    pinfo.logondelay = -1;
    pinfo.logondelay_ms = pinfo.logoncap_ms = -1;
    pinfo.semid = pinfo.msgid = pinfo.msgidflush = -1;
    pinfo.ttynm = ttynm;
    tzset();

    memset(&act, 0, sizeof act);
    act.sa_sigaction = sighdlr_local;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    act2 = act;
    act2.sa_flags |= SA_NODEFER;
    memset(&act_term_init, 0, sizeof act_term_init);
    act_term_init.sa_handler = sig_term_init;
    sigemptyset(&act_term_init.sa_mask);
}

void setup_stdio(void) {
    close(pinfo.ftty_in);
    close(pinfo.ftty_err);
    if (pinfo.ftty_dly == 0) {
        for (int fd = pinfo.ftty_err + 1; fd <= 5; fd++) {
            close(fd);
            open("/dev/null", O_RDWR);
        }
    } else {
        close(pinfo.ftty_dly);
        for (int i = 0; i < 3; i++) open("/dev/null", O_RDWR);
        if (pinfo.ftty_dly > 4)
            for (int fd = pinfo.ftty_dly - 1; fd > pinfo.ftty_err; fd--) {
                close(fd);
                open("/dev/null", O_RDWR);
            }
    }
    close(pinfo.ftty_out);
    open("/dev/null", O_RDWR);
}

void tesk_init_printer_parallel(void) {
    if (ispll) pinfo.ftty_in = pinfo.ftty_dly = -1;
}

void tesk_init_line0(void) {
    if (pinfo.own_pib != 0 || !no_virtual) return;
    booting = 1;
    if (!(pinfo.flags & OPT_QUIET)) {
        printf("%s %s\n\r", monrel, mondate);
        printf("Virtual machine.... %-16s ", pinfo.name);
        printf("Line 0............. %s\n\r", ttynm);
        printf("Key................ %-16x ", pinfo.key);
        printf("Memory (K)......... %-16d\n\r", (int)(pinfo.coresz * 4));
        printf("%37s", "");
        printf("Flushers........... %hd\n\r", pinfo.nflushers);
        printf("Pibs............... %-16hd ", pinfo.npibs);
        printf("Phantom Processes.. %hd\n\r", pinfo.nphts);
        if (pinfo.basicsz) printf("Shared BASIC size  %dK\n\r", pinfo.basicsz / 1024);
        if (pinfo.abslock) printf("ABS locked\n\r");
        if (pinfo.bootmode == 0) printf("Boot in single user mode\n\r");
        for (int i = 0; i < pinfo.ndisks; i++)
            printf("Disk %2d: %-32s %6ld Blocks\n\r", i, pinfo.disktbl[i].path, (long)pinfo.disktbl[i].size);
        printf("Tape     Record\r\n");
        printf(" #   Type size Device Name \r\n");
        for (int i = 0; i < pinfo.ntapes; i++)
            printf(" %2d:   %d %5d %s\r\n", i, pinfo.tapetbl[i].type, pinfo.tapetbl[i].recsz,
                   pinfo.tapetbl[i].name);
        fflush(stdout);
    }
    if (pinfo.basicsz && vm_up.pld_mem_init) vm_up.pld_mem_init(0);
    q4::put_hw(&vm_mcb()->huponerr, 1);
}

void tesk_init_update_ps(const char* name, const char* role) {
    if (!q4argv || q4argc < 1 || !q4argv[0]) return;
    char buf[256];
    memset(buf, 0, sizeof buf);
    size_t at = 0;
    memcpy(buf, "q4", 2);
    at = 3;
    size_t rl = strnlen(role, 100);
    memcpy(buf + at, role, rl);
    size_t role_at = at;
    at += rl + 1;
    size_t name_at = at;
    size_t nl = strcspn(name, ":");
    if (nl > sizeof buf - at - 1) nl = sizeof buf - at - 1;
    memcpy(buf + at, name, nl);
    char* start = q4argv[0];
    char* end = q4argv[q4argc - 1] + strlen(q4argv[q4argc - 1]) + 1;
    size_t span = (size_t)(end - start);
    size_t n = span < sizeof buf ? span : sizeof buf;
    memcpy(start, buf, n);
    if (span > n) memset(start + n, 0, span - n);
    if (q4argc > 1 && role_at < span) q4argv[1] = start + role_at;
    if (q4argc > 2 && name_at < span) q4argv[2] = start + name_at;
}

void show_pinfo(const pinfo_t* p) {
    printf("ftty_in<%d> ftty_out<%d> ra<%p> pid<%d> ftty_dly<%d> name<%s>\n", p->ftty_in, p->ftty_out,
           (void*)p->ra, p->pid, p->ftty_dly, p->name ? p->name : "");
    printf("coresz<%u> key<%x> shmid<%d> own pib<%hd> npibs<%hd> nphts<%hd> ndisks<%hd>\n", p->coresz,
           p->key, p->shmid, p->own_pib, p->npibs, p->nphts, p->ndisks);
    printf("blkfid<%hd> dwqnum<%hd> ntapes<%hd> blkio<%hd> semid<%d> pcb0<%hu> abs base<%hx>\n",
           p->blkfid, p->dwqnum, p->ntapes, p->blkio, p->semid, p->pcb0, (unsigned short)p->abs_base);
    printf("restoreopt<%c> abslock<%hd> flushpid<%d> flushpriod<%d> haltaddr<%lx> haltc<%d>\n",
           p->restoreopt, p->abslock, p->flushpid, p->flushpriod, (long)p->haltaddr, p->haltc);
    printf("esc val<%x> idevn<%s> ttynm<%s> dbflg<%hd> bootmode<%hd> flags<%x> ret code<%d>\n",
           p->esc_val, p->idevn ? p->idevn : "", p->ttynm ? p->ttynm : "", p->dbflg, p->bootmode,
           p->flags, p->ret_code);
    printf("fflushpriod<%d> ftty_err<%d> msgid<%d> hshsz<%d> blkwrites<%hd> is_printer<%d>\n",
           p->fflushpriod, p->ftty_err, p->msgid, p->hshsz, p->blkwrites, p->is_printer);
    printf("is_p_printer<%d> telbrkchr<%x> telescchr<%x> msgidflush<%d> brkchr<%x>\n", p->is_p_printer,
           p->telbrkchr, p->telescchr, p->msgidflush, p->brkchr);
    printf("%-32s %4s %8s %8s %4s %4s %7s\n", "name", "fd", "start", "size", "opt0", "opt1", "sec/trk");
    for (int i = 0; p->disktbl && i < p->ndisks; i++) {
        const disk_entry& d = p->disktbl[i];
        printf("%-32s %4d %8d %8ld %4x %4x %7hd\n", d.path ? d.path : "", d.fd, d.start, (long)d.size,
               d.opt0, d.opt1, d.spt);
    }
    printf("%-32s %6s %4s %4s %s\n", "name", "recsz", "type", "opt", "aux name");
    for (int i = 0; p->tapetbl && i < p->ntapes; i++) {
        const tape_entry& t = p->tapetbl[i];
        printf("%-32s %6d %4d %4x %s\n", t.name ? t.name : "", t.recsz, t.type, t.opt, t.aux ? t.aux : "");
    }
    fflush(stdout);
}

int tesk_init_wrap(int code) {
    disable_signal();
    _P_reset_term();
    char name[64];
    snprintf(name, sizeof name, "%s", pinfo.name ? pinfo.name : "");
    switch (code) {
        case -1016: printf("The Virtual ABS are not valid!\r\n"); break;
        case -1014: printf("There are no available PIBS!\r\n"); break;
        case -1011: printf("The System FID has changed!\r\n"); break;
        case -1010: printf("Maxfid has changed!\r\n"); break;
        default: break;
    }
    if (pinfo.own_pib == PIB_FLUSH && vm_mcb() && vm_mcb()->kill_word == 1) kill_process();
    set_blocking(pinfo.ftty_out, true);
    if (code == -1013) mon_halt(code, name);
    else mon_shutdown(code, doflush);
    fflush(stdout);
    detach_allmem();
    set_blocking(pinfo.ftty_out, false);
    set_blocking(pinfo.ftty_in, false);
    return code;
}

int tesk_init(const char* name, int slot, const char* tty, int nouser, int kind, int printer,
              int pllprinter, const char* bootarg, const char* logon_input, char* stty, int dbflg,
              int nice, int quiet, int flags) {
    // The failure exit of every step comes back here with its status. A process that goes on
    // living must not keep the machine's connection gate closed.
    int st = setjmp(Q4JumpBuf);
    if (st != 0) {
        vm_release_gate();
        // Nothing stays attached to a start-up that failed, and what no process of a machine uses
        // goes (a configuration that names no machine made its objects for nothing).
        detach_allmem();
        return st;
    }
    // What an earlier failed start-up of this process left attached.
    if (pinfo.ra || Buffers) detach_allmem();

    // The caller's choices.
    memset(&pinfo, 0, sizeof pinfo);
    booting = no_virtual = doflush = 0;
    ipc_changed = 0;
    iQ4tel = kind == 4;
    if (!name || !*name) name = "tesk0";
    q4::use_machine_folder(name);
    isphant = isphant_orig = kind;
    isprinter = printer;
    ispll = pllprinter;
    pinfo.own_pib = (int16_t)slot;
    pinfo.dbflg = (int16_t)dbflg;
    flags |= quiet ? OPT_QUIET : 0;  // the caller's flags from here on include the quiet bit
    pinfo.flags = flags;
    pinfo.nice = nice;
    if (tty != ttynm) snprintf(ttynm, sizeof ttynm, "%s", tty ? tty : "");

    // The process's globals, the configuration's quick read (the machine's key and size), and
    // signal handlers for the start-up itself.
    tesk_init_globals();
    tesk_init_quick_read_config(name);
    pinfo.name = const_cast<char*>(name);
    tesk_init_signals_temp();

    // The global segment, the machine check, the IPC objects, the shared record.
    long segsize = 0;
    tesk_init_mcb_attach(&segsize);
    tesk_init_check_virtual(slot, kind);
    tesk_init_ipc_make();
    tesk_init_setup_shm_info();
    if (!no_virtual) tesk_init_same_machine(name);

    // The configuration: read by the process that finds no machine, else taken from it.
    char user[16];
    if (no_virtual) {
        pwent = tesk_init_config(name, user);
        if (tesk_init_dup_disk()) {
            char nm[64];
            snprintf(nm, sizeof nm, "%s", pinfo.name);
            detach_allmem();
            snprintf(errmsg, sizeof errmsg, "Duplicate disks defined in %s\n", nm);
            tesk_init_exit(9, errmsg);
        }
        tesk_init_update_shm_info(user);
    } else {
        pwent = tesk_init_update_info(user);
    }

    // The terminal modes, then the caller's choices again over what the configuration step set.
    pinfo.flags |= flags;
    tesk_init_termio(stty);
    pinfo.nouser = nouser;
    isphant = isphant_orig = kind;
    isprinter = printer;
    ispll = pllprinter;
    pinfo.is_printer = (unsigned char)printer;
    pinfo.is_p_printer = (unsigned char)pllprinter;
    pinfo.own_pib = (int16_t)slot;
    pinfo.logon_input = logon_input;
    pinfo.dbflg = (int16_t)dbflg;
    pinfo.flags |= flags;

    // Attach the machine's IPC objects and segments, the language, line 0, the PIB, carrier
    // detect, the process's own signal handlers and the parallel printer.
    tesk_init_ipc_connect(segsize);
    tesk_init_basic_attach();
    tesk_init_bs_attach();
    gmpcb.lang_word = 0;
    if (pinfo.langname && pinfo.langname[0]) tesk_init_set_lang();
    tesk_init_line0();
    tesk_init_pibcheck();
    tesk_init_dcdon(pinfo.flags);
    tesk_init_signals();
    tesk_init_printer_parallel();

    // Boot, disks, the user switch, the ABS, and the monitor.
    int code = 0;
    if (tesk_init_boot(bootarg) == 1 && tesk_init_disks(pinfo.niceincr) == 1) {
        tesk_init_setuid(pwent);
        tesk_init_abs_attach(pwent, pinfo.flags);
        vm_gate_held = 0;  // the monitor opens the gate
        mon_up.logperr = logperr;
        mon_up.signaler_main = signaler_main;
        mon_up.buftbl_init = buftbl_init;
        px_monitor_hooks();
        tape_helper_install();
        code = teskmon(&pinfo);
    }

    // The flush process forked by the boot menu ends here: it belongs to no caller.
    tesk_init_wrap(code);
    if (vm_flush_process) _exit(code == -1013 || code == -1012 || code == 0 ? 0 : 1);
    return pinfo.ret_code != 0 ? pinfo.ret_code : code;
}

}  // extern "C"
