// Test stand-in for the monitor's main entry and its small doors (see teskmon.h).
#include "fakes/teskmon.h"
#include <cstring>
#include <sys/sem.h>
#include <unistd.h>
#include "q4/mcb.h"
#include "q4/mpcb.h"
#include "q4/pib.h"

extern "C" {
pinfo_t fake_teskmon_record;
int fake_teskmon_calls;
int (*fake_teskmon_hook)(pinfo_t* p);
void (*fake_teskmon_gate_hook)(pinfo_t* p);
volatile int fake_sigmon_code = 0x7fffffff;
volatile int fake_sigmon_calls;
volatile int fake_sigmon_w1, fake_sigmon_w2;
void* volatile fake_sigmon_regs;

int teskmon(void* arg) {
    pinfo_t* p = static_cast<pinfo_t*>(arg);
    fake_teskmon_record = *p;
    fake_teskmon_calls++;
    MCB* m = reinterpret_cast<MCB*>(p->ra);
    if (!m->pib_table) {
        m->pib_table = reinterpret_cast<uint64_t>(p->bufaddr);
        m->npibs = (uint16_t)(p->npibs + p->nphts + 2);
        m->nlines = (uint16_t)p->npibs;
        std::memset(p->bufaddr, 0, sizeof(PIB) * m->npibs);
    }
    PIB* pibs = reinterpret_cast<PIB*>(m->pib_table);
    int rc = -1013;
    if (p->own_pib == -4) {
        rc = -1014;
    } else if (p->own_pib >= 0) {
        pibs[p->own_pib].pid = getpid();
        // Line 0 stands in for the signaler of the machine it booted.
        if (p->own_pib == 0 && (m->signaler_pid == 0 || m->signaler_pid == p->flushpid)) m->signaler_pid = getpid();
    }
    // As in the monitor, the flush process that boots the machine is its signaler (here until line 0
    // takes over): the booting line finds it when it passes the gate.
    if (p->own_pib == PIB_FLUSH) m->signaler_pid = getpid();
    if (fake_teskmon_gate_hook && p->own_pib != PIB_FLUSH) fake_teskmon_gate_hook(p);
    semctl(p->semid, 0, SETVAL, 0);
    // The flush process that the boot menu forks runs none of the test's hooks: they stand for line
    // 0 or a client, and the forked process inherits them.
    if (rc == -1013 && fake_teskmon_hook && p->own_pib != PIB_FLUSH) rc = fake_teskmon_hook(p);
    if (p->own_pib >= 0) pibs[p->own_pib].pid = 0;
    if (m->signaler_pid == getpid() && p->own_pib != PIB_FLUSH) m->signaler_pid = 0;
    p->haltc = 11;
    p->own_pib = p->own_pib;
    return rc;
}

int sigmon(int code, void* regs, int zero, int w1, int w2) {
    (void)zero;
    fake_sigmon_code = code;
    fake_sigmon_regs = regs;
    fake_sigmon_w1 = w1;
    fake_sigmon_w2 = w2;
    fake_sigmon_calls = fake_sigmon_calls + 1;
    return 0;
}

int pgetpid(void* mcb, int n) {
    MCB* m = static_cast<MCB*>(mcb);
    if (!m) return -1;
    if (n == -2) return m->signaler_pid;
    if (n == -3) return m->flusher0_pid;
    if (n < -3 || !m->pib_table) return -1;
    if (n >= 0 && n >= m->npibs) return -1;
    if (n == -1) return getpid();
    return reinterpret_cast<PIB*>(m->pib_table)[n].pid;
}

// Not built in the monitor either; the stand-ins do what its stubs do (send_msg and longflush are
// the monitor's own).
void flushsystem(void) {}
void tape_detach_line(void) {}
}
