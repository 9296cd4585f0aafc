// The monitor's main entry `teskmon`: where a Unix process that the host start-up prepared becomes a
// process of the machine. It copies the start-up record into gmpcb (and, in the booting process, into
// the MCB), chooses the process's role by its line number, runs the per-process set-up and then boots
// the machine and serves as its signaler, or enters the dispatcher. Every way out comes back through
// mon_enter's frame (main.S) with a result that teskmon writes into the start-up record, together
// with the halt code, the halt address, the return code and the signaler's pid.
//
// The global semaphore (semaphore 0) is held from the host start-up until this process's set-up is
// done, so processes start one at a time; every path out gives it back.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>
#include "monitor/blocks.h"
#include "monitor/boot.h"
#include "monitor/clock.h"
#include "monitor/dispatch.h"
#include "monitor/locks.h"
#include "monitor/main_entry.h"
#include "monitor/queue/queue.h"
#include "monitor/reclaim.h"
#include "monitor/unix_services.h"
#include "monitor/upcalls.h"
#include "monitor/vregs.h"
#include "monitor/writeback/writeback.h"
#include "q4/einfo.h"
#include "q4/hwswap.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/pinfo.h"
#include "q4/proc_alive.h"

using namespace mon;

namespace {

// Semaphore-operation templates at gmpcb.semops: take, give, wait for zero.
enum { SEM_TAKE = 0, SEM_GIVE = 1, SEM_WAIT0 = 2 };

pinfo_t* start_record() { return reinterpret_cast<pinfo_t*>(gmpcb.pinfo); }

bool debug_both(const pinfo_t* p) { return (p->dbflg & 0xFF) && ((p->dbflg >> 8) & 0xFF); }

// Copies what every process keeps of its start-up record into gmpcb.
void copy_record(pinfo_t* p) {
    gmpcb.pid = p->pid;
    gmpcb.ftty[0] = p->ftty_in;
    gmpcb.ftty[1] = p->ftty_out;
    gmpcb.ftty[2] = p->ftty_err;
    gmpcb.ftty[3] = p->ftty_dly;
    gmpcb.termctl[0] = p->esc_val;
    gmpcb.termctl[1] = p->brkchr;
    gmpcb.termctl[2] = p->telbrkchr;
    gmpcb.termctl[3] = p->telescchr;
    gmpcb.is_printer = p->is_printer;
    gmpcb.is_p_printer = p->is_p_printer;
    // A pointer to an empty string counts as no stacked input.
    gmpcb.stacked_input = (p->logon_input && p->logon_input[0]) ? uint64_t(p->logon_input) : 0;
    gmpcb.ttynm = uint64_t(p->ttynm);
    gmpcb.sdb_switch = uint8_t(p->dbflg & 0xFF);
    gmpcb.dbflg_hi = uint8_t((p->dbflg >> 8) & 0xFF);
    gmpcb.line = uint16_t(p->own_pib);
    gmpcb.line1 = uint16_t(p->own_pib + 1);
    const uint32_t fl = uint32_t(p->flags);
    gmpcb.flags_hi = uint16_t(fl >> 16);
    gmpcb.pmode = uint8_t(fl & 0xFF);
    gmpcb.pmode2 = uint8_t((fl >> 8) & 0xFF);
    const int n = p->ndisks < q4::kMaxDisks ? p->ndisks : q4::kMaxDisks;
    for (int i = 0; i < n && p->disktbl; ++i) {
        gmpcb.wfd[i] = p->disktbl[i].fd;
        gmpcb.rfd[i] = p->disktbl[i].fd2;
    }
}

// The booting process fills the MCB from the start-up record before the boot.
void fill_mcb(pinfo_t* p) {
    MCB* m = mcb();
    m->free_space = uint64_t(p->bufaddr);
    m->name_ptr = uint64_t(p->name);
    m->idevn = uint64_t(p->idevn);
    set_ws(m->nheaders, p->coresz);
    m->ipc_key = p->key;
    m->user_pibs = uint16_t(p->npibs);
    m->nlines = uint16_t(p->npibs);
    m->npibs = uint16_t(p->npibs + p->nphts + 2);
    m->blkfid = uint16_t(p->blkfid);
    set_ws(m->write_queue, uint32_t(uint16_t(p->dwqnum)));
    m->ndisks = uint16_t(p->ndisks);
    m->disk_cfg = uint64_t(p->disktbl);
    m->ntapes = uint16_t(p->ntapes);
    m->tape_table = uint64_t(p->tapetbl);
    m->tape_table2 = uint64_t(p->rsttbl);
    m->pcb0_fid = p->pcb0;
    m->abs_base = uint16_t(p->abs_base);
    m->abs_headers = uint64_t(int64_t(p->abslock));
    m->restoreopt = uint8_t(p->restoreopt & 0xFF);
    m->signaler_pid = p->pid;
    set_ws(m->flush_period, uint32_t(p->flushpriod));
    set_ws(m->flush_period2, uint32_t(p->fflushpriod));
    m->semid = p->semid;
    m->sig_qid = p->msgid;
    m->flush_qid = p->msgidflush;
    m->blkio = uint16_t(p->blkio);
    m->frames_per_block = uint16_t(p->blkwrites);
    m->nflushers = uint16_t(p->nflushers);
    m->pause_state = 0;
    m->kill_word = 0;
    // The six lock records: owner 0, no waiter, free.
    for (mcb_sysSem* s : {&m->syssem[0], &m->syssem[3], &m->locks[0], &m->locks[1], &m->locks[2], &m->locks[3]}) {
        s->owner = 0;
        s->waiting = 0;
        s->count = -1;
    }
}

// A signaler leaves the terminal: its own process group, and each terminal descriptor now names the
// null device (the lowest free descriptor is reused, so the numbers stay).
void signaler_detach(pinfo_t* p) {
    setpgrp();
    for (int fd : {p->ftty_in, p->ftty_out, p->ftty_err, p->ftty_dly}) {
        if (fd < 0) continue;
        close(fd);
        const int n = open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) { dup2(n, fd); close(n); }
    }
    longflush(-1);
}

// The first PIB of lines 1 .. user lines - 1 whose pid is 0 (or whose process is gone: the line is
// taken back first), claimed for this process; -1 when none.
int pib_allocate(int32_t pid) {
    MCB* m = mcb();
    PIB* t = reinterpret_cast<PIB*>(m->pib_table);
    for (int line = 1; t && line < m->nlines; ++line) {
        int32_t zero = 0;
        if (__atomic_load_n(&t[line].pid, __ATOMIC_ACQUIRE) != 0 && !line_reclaim(line)) continue;
        // The start time goes first: a pid with another line's start time would look reused.
        const uint64_t ticks = process_start_ticks(pid);
        if (__atomic_load_n(&t[line].pid, __ATOMIC_ACQUIRE) == 0) __atomic_store_n(&t[line].start_ticks, ticks, __ATOMIC_SEQ_CST);
        if (__atomic_compare_exchange_n(&t[line].pid, &zero, pid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return line;
    }
    // Every line taken: a line kept for a gone process's transaction is taken with the putting back
    // (its PIB tx_pid names this process, which does it at its log-on before the session goes on),
    // so that killed sessions cannot keep every line from log-ons.
    for (int line = 1; t && line < m->nlines; ++line) {
        int32_t kept = q4::kPidTxKept;
        int32_t tx = __atomic_load_n(&t[line].tx_pid, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&t[line].pid, __ATOMIC_ACQUIRE) != kept || (tx < 0 && q4::pid_running(-tx)) ||
            !__atomic_compare_exchange_n(&t[line].tx_pid, &tx, -pid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            continue;
        __atomic_store_n(&t[line].start_ticks, process_start_ticks(pid), __ATOMIC_SEQ_CST);
        if (__atomic_compare_exchange_n(&t[line].pid, &kept, pid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return line;
    }
    return -1;
}

void take_global_record(pinfo_t* p) {
    if (debug_both(p)) return;
    mcb_sysSem& g = mcb()->syssem[0];
    g.owner = uint64_t(uint32_t(p->pid));
    g.count = 0;
}

int run_signaler(pinfo_t* p) {
    MCB* m = mcb();
    if (p->own_pib == PIB_FLUSH) m->signaler_pid = p->pid;
    const int rc = mon_up.signaler_main ? mon_up.signaler_main() : 0;
    m->signaler_pid = 0;
    return rc;
}

}  // namespace

int mon::teskmon_sv(void* arg) {
    pinfo_t* p = static_cast<pinfo_t*>(arg);
    MCB* m = mcb();
    sem_template(SEM_TAKE, 0);
    sem_template(SEM_GIVE, 0);
    sem_template(SEM_WAIT0, 0);
    copy_record(p);
    take_global_record(p);
    m->bootmode = uint8_t(p->bootmode & 0xFF);
    const int line = p->own_pib;
    const bool signaler = line == PIB_FLUSH || line == PIB_SIGNALER || line == PIB_SIGNALER_F;
    if (line == PIB_FLUSH) {
        fill_mcb(p);
        const int rc = boot_init();
        // A machine whose boot failed has no signaler: the line waiting at the gate, which the exit
        // path opens, must not take it for booted.
        if (rc) {
            m->signaler_pid = 0;
            exit_path(rc);
        }
    }
    if (signaler) signaler_detach(p);
    if (line == PIB_SERIAL) {
        const int n = pib_allocate(p->pid);
        if (n < 0) {
            if (!release_global()) halt(11);
            exit_path(RC_NO_PIB);
        }
        p->own_pib = int16_t(n);
        gmpcb.line = uint16_t(n);
        gmpcb.line1 = uint16_t(n + 1);
    }
    mpinit();
    if (int16_t(gmpcb.line) >= 0) {
        own_pib()->start_ticks = process_start_ticks(p->pid);
        own_pib()->pid = p->pid;
    }
    if (!debug_both(p) && !release_global()) {
        static const char msg[] = "Error: releasing global semaphore\r\n";
        if (gmpcb.ftty[1] >= 0) { ssize_t w = write(gmpcb.ftty[1], msg, sizeof msg - 1); (void)w; }
        halt(11);
    }
    const int rc = mpinit_sv();
    if (rc < 0) exit_path(rc);
    if (signaler) exit_path(run_signaler(p));
    if (gmpcb.sdb_switch) {
        if (gmpcb.ftty[1] < 0) {
            gmpcb.sdb_switch = 0;
        } else {
            gmpcb.ctx_len = 0;
            gmpcb.sdb_reason = 0;
            if (mon_up.sdb_enter) mon_up.sdb_enter(0);
        }
    }
    snu();
}

namespace mon {

bool release_global() {
    MCB* m = mcb();
    const bool ok = semctl(m->semid, 0, SETVAL, 0) == 0;
    m->syssem[0].count = -1;
    m->syssem[0].owner = 0;
    return ok;
}

void exit_path(int result) {
    pinfo_t* p = start_record();
    if (!p || !debug_both(p)) {
        gmpcb.semops[6] = gmpcb.semops[7] = 0;   // the second template's semaphore number
        release_global();
    }
    mon_exit(result);
}

void mpinit() {
    std::memset(&gmpcb, 0, 1000);
    gmpcb.magic[0] = 0xFE;
    gmpcb.magic[1] = 0xFD;
    // What a core file's first section names the monitor by.
    gmpcb.release_label = reinterpret_cast<uint64_t>(release_label());
    const int16_t line = int16_t(gmpcb.line);
    MCB* m = mcb();
    if (line >= 0 && m->pib_table)
        gmpcb.pib = m->pib_table + uint64_t(line) * sizeof(PIB);
    else
        gmpcb.pib = 0;
}

namespace {
// Whether this process serves an ODBC client: the host's answer (its function 93 of the first
// table), read once at the start; without the host's tables, no.
bool serves_odbc_client() {
    constexpr unsigned kIsOdbcProc = 93;   // table 0, no arguments
    if (!mon_up.px_call || !gmpcb.pfunctbl[0]) return false;
    const int64_t none[1] = {0};
    int err = 0;
    const int64_t r = mon_up.px_call(gmpcb.pfunctbl, kIsOdbcProc, none, &err);
    return !err && r != 0;
}
}  // namespace

int mpinit_sv() {
    MCB* m = mcb();
    const int16_t line = int16_t(gmpcb.line);
    if (line < 0) {
        // A process without a line runs with a private PIB-sized block.
        std::memset(gmpcb.private_pib, 0, sizeof gmpcb.private_pib);
        gmpcb.pib = uint64_t(gmpcb.private_pib);
    } else {
        gmpcb.line1 = uint16_t(line + 1);
        q4::put_hw(&gmpcb.cpu_clock, uint32_t(mclock()));   // an unaligned word of gmpcb
        PIB* p = own_pib();
        p->start_ticks = process_start_ticks(int32_t(gmpcb.pid));
        p->pid = gmpcb.pid;
        p->waits_for = 0;
        p->pnum = uint16_t(line + 1);
        // Lines above 0 run on their own PCB unless the PIB says otherwise.
        if (line > 0 && !(p->flags & 0x10) && p->pcb_fid == 0) set_ws(p->pcb_fid, uint32_t(m->pcb0_fid) + line);
        // A process that has just connected may run at once: nothing schedules the lines through
        // their process queues yet (the dispatcher polls the flag until then).
        p->status |= q4::kPibMayRun;
    }
    gmpcb.generation = m->generation;
    gmpcb.odbc = serves_odbc_client() ? 1 : 0;
    PIB* p = own_pib();
    p->flags2 &= uint8_t(~(0x10 | 0x08 | 0x04));
    p->flags3 &= uint8_t(~(0x02 | 0x20 | 0x40));
    const pinfo_t* r = start_record();
    const uint32_t fl = r ? uint32_t(r->flags) : 0;
    if (fl & 0x800) p->flags3 |= 0x40;
    if (fl & 0x200) p->flags3 |= 0x20;
    if (!(fl & OPT_ABSWRITE)) p->flags3 |= 0x02;
    if (fl & OPT_QUIET) {
        p->flags2 |= 0x08;
        // A process whose log-off returns into its host program.
        if (fl & OPT_RETURN) p->flags2 |= 0x04;
    }
    const char* tty = reinterpret_cast<const char*>(gmpcb.ttynm);
    return qcb_process_setup(tty);
}

}  // namespace mon

namespace {
int enter_dispatcher(void*) { snu(); }
}

// A process that a test bench or the gate set up runs in the dispatcher through the same frame.
extern "C" int mon_run(void) { return mon_enter(enter_dispatcher, nullptr); }
