// The monitor's natively callable doors besides the gate: the main entry `teskmon`, the signal door
// `sigmon`, `pgetpid` and `flushsystem`. A file of their own, referenced from nothing inside the
// monitor, so that a test bench may link its own stand-ins for them beside the monitor's library.
#include <cstdint>
#include <cstring>
#include "monitor/blocks.h"
#include "monitor/gate/gate.h"
#include "monitor/main_entry.h"
#include "monitor/mon.h"
#include "monitor/signals.h"
#include "monitor/sysctl.h"
#include "monitor/upcalls.h"
#include "monitor/vregs.h"
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"
#include "q4/pinfo.h"
#include "q4/signal_codes.h"

using namespace mon;

extern "C" int teskmon(void* arg) {
    pinfo_t* p = static_cast<pinfo_t*>(arg);
    MCB* m = reinterpret_cast<MCB*>(p->ra);
    mon_init(m, nullptr, p->own_pib);
    gmpcb.pinfo = uint64_t(p);
    const int rc = mon_enter(teskmon_sv, p);
    // What the host start-up reports: the return code, the line, the signaler, and after a halt its
    // code and address (a normal end is halt code 11).
    p->ret_code = int32_t(ws(gmpcb.retcode));
    p->own_pib = int16_t(gmpcb.line);
    p->flushpid = m->signaler_pid;
    if (rc == RC_HALT) {
        p->haltc = gmpcb.halt_code;
        p->haltaddr = int64_t(gmpcb.halt_addr);
    }
    return rc;
}

extern "C" int sigmon(int code, void* regs, int zero, int word1, int word2) {
    (void)zero; (void)word1; (void)word2;
    if (!gmpcb.mcb) return 0;
    const uint64_t* r = static_cast<const uint64_t*>(regs);
    if (code == SIG_BREAKPOINT && r) {
        gmpcb.halt_addr = r[16];
        const uint8_t* at = reinterpret_cast<const uint8_t*>(r[16]);
        if (at && at[0] == 0xCD && at[1] == 0x06) {
            // A breakpoint of the system debugger is served (and the process restarted) there;
            // any other planted trap is the virtual debugger's.
            if (mon_up.sdb_chkbp && mon_up.sdb_chkbp(r)) return 0;
            sstp_save(r);
        }
        code = SIG_TRAP;   // not a planted breakpoint: a fault
    }
    if (r) {
        gmpcb.halt_addr = r[16];
        gmpcb.ctx_len = kSignalCtxLen;
        std::memcpy(gmpcb.halt_regs, r, sizeof gmpcb.halt_regs);
    }
    return sigmon_sv(code);
}

// The MCB given is the one read: a process that has not entered the monitor yet (the host start-up
// asking whether a machine runs) has no MCB of its own.
extern "C" int pgetpid(void* mcb_addr, int n) {
    MCB* m = mcb_addr ? static_cast<MCB*>(mcb_addr) : mcb();
    if (!m) return -1;
    if (n == -2) return m->signaler_pid;
    if (n == -3) return m->flusher0_pid;
    if (n == -1) return gmpcb.mcb && gmpcb.pib && own_pib()->pid ? gmpcb.pid : -1;
    if (n < 0 || !m->pib_table || n >= m->npibs) return -1;
    return reinterpret_cast<PIB*>(m->pib_table)[n].pid;
}

extern "C" void flushsystem(void) {
    if (!gmpcb.mcb) return;
    flush_system();
}

