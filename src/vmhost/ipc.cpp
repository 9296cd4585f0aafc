// Shared memory, semaphores and message queues of a machine: keys, fixed attach addresses, the global
// segment layout, the connection gate on semaphore 0 and the removal by the last process.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include "monitor/gate/gate.h"
#include "monitor/writeback/writeback.h"
#include "q4/hwswap.h"
#include "q4/machine_lock.h"
#include "q4/paths.h"
#include "q4/proc_alive.h"
#include "q4/mpcb.h"
#include "vmhost/host.h"
#include "vmhost/hostfn.h"

extern "C" {
// Builds and takes down the shared memory, semaphores and queues through which a machine's
// processes meet, all found by keys derived from pinfo.key. tesk_init runs the steps in order: the
// global segment first, then the IPC ids and the shared record, then the gate, the buffer segments
// and the ABS. Whether no_virtual is set decides if a step creates and publishes or looks up what
// the global segment already records. Addresses are stored in shared memory, so each process must
// attach at the same places. detach_allmem undoes it all and removes the objects when no
// attachment is left.
int gshmid = -1, ashmid = -1, cshmid = -1, ipc_changed;
int64_t MaxShmSegSz = 0x100000000LL;
// Buffers is this process's own heap list of attached segments, sorted by base address. SHMCB is
// the copy of it inside the global segment, written by the process that found no machine and read
// by those that join.
shm_desc* Buffers;
shm_desc* SHMCB;
char* FLCB;
char* SLCB;
char* EMCB;
char* pld_mem_base;
long pld_mem_basesize;
vm_upcalls vm_up;
pinfo_t* shm_pinfo;
einfo_t* einfo;
int vm_connect_wait = 60;
// Set while this process's increment of semaphore 0 stands, so that vm_release_gate takes it back
// once and does nothing for a process that holds no gate.
int vm_gate_held;
}

namespace {

int bufkey;   // key of the next buffer segment
int nseg;     // buffer-segment descriptors in SHMCB

union semun_u {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Reads errno when no text is passed, so a caller that does other work after the failed call must
// save and restore errno first. It does not return: tesk_init_exit ends the process or jumps back
// into tesk_init.
[[noreturn]] void fail(const char* fmt, const char* what = nullptr) {
    snprintf(errmsg, sizeof errmsg, fmt, what ? what : strerror(errno));
    tesk_init_exit(1, errmsg);
}

uint32_t K() { return (uint32_t)pinfo.key; }

// Places of the EMCB fields.
int64_t& emcb_addr() { return *reinterpret_cast<int64_t*>(EMCB + 16); }
// Stays zero until buftbl_init has given the ABS pages their headers; cvt_atb tests it before it
// trusts emcb_first.
int64_t& emcb_mbase() { return *reinterpret_cast<int64_t*>(EMCB + 24); }
int64_t& emcb_first() { return *reinterpret_cast<int64_t*>(EMCB + 32); }
// Zero means that no process has created the ABS segment yet, which is how tesk_init_abs_attach
// chooses between creating and joining.
int64_t& emcb_size() { return *reinterpret_cast<int64_t*>(EMCB + 40); }
int32_t& emcb_id() { return *reinterpret_cast<int32_t*>(EMCB + 56); }
int32_t& emcb_key() { return *reinterpret_cast<int32_t*>(EMCB + 60); }

// Maps every page of an attached buffer segment at once, writable, so that no gate call later pays
// a first-touch fault on a frame this process has not used yet. Without MADV_POPULATE_WRITE (an
// older kernel) each page is touched by an atomic add of 0, which writes nothing another process
// could see changed.
void populate_segment(char* at, int64_t size) {
#ifdef MADV_POPULATE_WRITE
    if (madvise(at, (size_t)size, MADV_POPULATE_WRITE) == 0) return;
#endif
    const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    for (int64_t o = 0; o < size; o += page) __atomic_fetch_add(at + o, (char)0, __ATOMIC_RELAXED);
}

// The host's huge page size, from /proc/meminfo; 0 when it names none.
int64_t huge_page_size() {
    FILE* f = fopen("/proc/meminfo", "r");
    if (!f) return 0;
    char line[128];
    long kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "Hugepagesize: %ld kB", &kb) == 1) break;
    fclose(f);
    return kb > 0 ? (int64_t)kb * 1024 : 0;
}

// A new buffer segment of huge pages (its size rounded up to whole huge pages) when the
// configuration asks for them and the host has enough reserved; -1 otherwise (and when a segment
// of the key exists already), and the caller makes or finds the segment of normal pages.
int huge_segment(int key, int64_t size) {
    if (!(pinfo.flags & OPT_HUGEPAGES)) return -1;
    const int64_t huge = huge_page_size();
    if (huge <= 0) return -1;
    // Rounds up to whole huge pages: 5 MiB with 2 MiB pages gives 3 pages, so 6 MiB.
    const int64_t rounded = (size + huge - 1) / huge * huge;
    return shmget((key_t)key, (size_t)rounded, IPC_CREAT | IPC_EXCL | SHM_HUGETLB | 0660);
}

// Bytes the segment spans: the size asked for, or more for a segment of huge pages, which every
// process must protect and populate whole.
int64_t segment_span(int id, int64_t size) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == 0 && (int64_t)ds.shm_segsz > size) return (int64_t)ds.shm_segsz;
    return size;
}

// Gives the address at which the machine's first process attached the segment of this key. A null
// result means it is not recorded, and shmat then lets the kernel choose a place.
char* get_shmem_attach_addr(int k) {
    if (!SHMCB) return nullptr;
    for (shm_desc* d = SHMCB; d; d = d->next)
        if (d->key == k && d->size) return d->base;
    return nullptr;
}

// Leaves gshmid set, because detach_allmem still needs the id afterwards to ask how many
// attachments remain.
void detach_global() {
    if (pinfo.ra && shmdt(pinfo.ra) != 0) fputs("WARNING: Global MPCB detach failed", stderr);
    pinfo.ra = nullptr;
}

// A machine with no signaler that no start is bringing up: its folder's running lock is free, or
// the folder has none (never started). A lock this process cannot look at proves nothing.
bool nobody_starts(const char* config) {
    const q4::machine_lock s = q4::machine_lock_state(config);
    return s == q4::machine_lock::free || s == q4::machine_lock::absent;
}

}  // namespace

// Points the table and string fields of pinfo into the global segment. It must run again whenever
// the segment is attached anew or pinfo is overwritten from the shared record, since both leave
// these pointers out of date.
void vm_point_info(char* base) {
    shm_pinfo = reinterpret_cast<pinfo_t*>(base + MCB_SHM_PINFO);
    einfo = reinterpret_cast<einfo_t*>(base + MCB_EINFO);
    pinfo.name = einfo->name;
    pinfo.cfgname = einfo->cfgname;
    pinfo.disktbl = einfo->disks;
    pinfo.tapetbl = einfo->tapes;
    pinfo.rsttbl = einfo->tapes;
    pinfo.onhalt = einfo->onhalt;
    pinfo.langname = einfo->langname;
    px_set_shell(einfo->shell);
}

// Returns null before the table exists and for a negative n. There is no upper check, so the
// caller keeps n within the machine's PIBs.
PIB* vm_pib(int n) {
    MCB* m = vm_mcb();
    if (!m || !m->pib_table || n < 0) return nullptr;
    return reinterpret_cast<PIB*>(m->pib_table) + n;
}

// Lists the first four buffer keys, which tesk_init_bs_attach numbers upwards from the machine
// key, then the global, ABS, BASIC and tape keys. It writes at most n of them and returns how
// many: n = 3 yields key, key + 1 and key + 2.
int vm_machine_keys(uint32_t key, uint32_t* out, int n) {
    const uint32_t keys[] = {key,           key + 1,   key + 2,   key + 3, key | VM_KEY_GLOBAL,
                             key | VM_KEY_ABS, key | VM_KEY_BASIC, key | VM_KEY_TAPE};
    int k = 0;
    for (uint32_t v : keys)
        if (k < n) out[k++] = v;
    return k;
}

int vm_alive(int pid) { return q4::pid_running(pid); }

// The result can be negative as well as zero: tesk_init_ipc_connect reads a negative value as a
// machine shutting down. Callers therefore test for a positive pid before vm_alive.
int vm_signaler_pid(void) { return pinfo.ra ? pgetpid(pinfo.ra, -2) : 0; }

void vm_release_gate(void) {
    if (!vm_gate_held) return;
    vm_gate_held = 0;
    // SEM_UNDO on the decrement cancels the undo recorded with the increment; without it the
    // kernel would subtract once more when the process exits. IPC_NOWAIT keeps a failure path from
    // blocking here.
    struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    semop(pinfo.semid, &op, 1);
}

extern "C" {

void tesk_init_mcb_attach(long* size) {
    int fd = open("/proc/sys/kernel/shmmax", O_RDONLY);
    if (fd < 0) {
        snprintf(errmsg, sizeof errmsg, "ERROR: Unable to open /proc/sys/kernel/shmmax; %s errno<%i>\n",
                 strerror(errno), errno);
        tesk_init_exit(1, errmsg);
    }
    char buf[81];
    ssize_t n = read(fd, buf, 80);
    close(fd);
    if (n <= 0) {
        snprintf(errmsg, sizeof errmsg, "ERROR: Unable to read /proc/sys/kernel/shmmax; %s errno<%i>\n",
                 strerror(errno), errno);
        tesk_init_exit(1, errmsg);
    }
    buf[n] = 0;
    unsigned long long mx = strtoull(buf, nullptr, 10);
    if (mx < 536870912ULL) {
        snprintf(errmsg, sizeof errmsg, "ERROR: kernel.shmmax < 512Mb; %s errno<%i>\n", strerror(errno),
                 errno);
        tesk_init_exit(1, errmsg);
    }
    // The cap of 8 GiB is applied before the conversion to a signed type, so a very large kernel
    // limit cannot turn negative.
    MaxShmSegSz = mx > 0x1FFFFFFFFULL ? 0x200000000LL : (int64_t)mx;

    // The added one leaves room for at least one descriptor. EMCB lies behind the descriptors, so
    // all processes of a machine must reach the same nseg, hence the same coresz and segment
    // limit, or they would look for EMCB in different places.
    nseg = (int)(pinfo.coresz / (uint64_t)(MaxShmSegSz / 1024)) + 1;
    uint64_t sz = MCB_AREA + VM_FLCB_COUNT * VM_CB_SIZE + VM_CB_SIZE + (uint64_t)VM_CB_SIZE * nseg +
                  VM_EMCB_SIZE;
    // Goes to the next page boundary even from an exact multiple: 8192 becomes 12288.
    sz = (sz / 4096 + 1) * 4096;
    if (sz > 0x100000000ULL) sz = 0x100000000ULL;

    key_t k = (key_t)(K() | VM_KEY_GLOBAL);
    int id = shmget(k, sz, IPC_CREAT | 0660);
    // Without IPC_CREAT the second try can only find a segment that exists already. The other
    // shmget, semget and msgget pairs work the same way.
    if (id < 0) id = shmget(k, sz, 0600);
    if (id < 0) fail("WARNING: Buffer allocation failed: %s\n");
    // The fixed address keeps pointers stored inside the segment, such as the next links of SHMCB,
    // valid in each process that attaches it.
    void* at = shmat(id, (void*)VM_GLOBAL_ADDR, SHM_RND);
    if (at == (void*)-1) fail("WARNING: Global segment attachment failed: %s\n");
    gshmid = id;
    pinfo.ra = (char*)at;
    FLCB = pinfo.ra + MCB_AREA;
    SLCB = FLCB + VM_FLCB_COUNT * VM_CB_SIZE;
    SHMCB = reinterpret_cast<shm_desc*>(SLCB + VM_CB_SIZE);
    EMCB = reinterpret_cast<char*>(SHMCB) + VM_CB_SIZE * nseg;
    if (size) *size = (long)sz;
}

// A machine counts as present only while its signaler is alive; a pid left behind by a dead one,
// or a zero or negative value, sets no_virtual. That flag steers the later steps towards creating
// or joining.
int tesk_init_check_virtual(int slot, int kind) {
    int pid = vm_signaler_pid();
    int running = pid > 0 && vm_alive(pid);
    no_virtual = !running;
    if (!running && slot == 0) {
        booting = 1;
        // Only slot 0 clears the area, so that nothing left by a dead machine is taken for live
        // state. EMCB lies beyond MCB_AREA and survives, so an ABS segment recorded there is
        // attached again instead of being created.
        memset(pinfo.ra, 0, MCB_AREA);
    }
    if (kind != 4 && ttynm[0]) manual = 0;
    return no_virtual;
}

// Semaphores, queues and shared memory have separate key spaces, so the global key can serve the
// semaphore set and the flusher's queue as well as the global segment. Objects that exist already
// are reused.
void tesk_init_ipc_make(void) {
    key_t kg = (key_t)(K() | VM_KEY_GLOBAL);
    int id = semget(kg, VM_NSEMS, IPC_CREAT | 0660);
    if (id < 0) id = semget(kg, VM_NSEMS, 0600);
    if (id < 0) fail("Q4: Cannot create semaphore set: %s\n");
    pinfo.semid = id;
    // The queues are open to the owner and the machine's group only.
    id = msgget((key_t)K(), IPC_CREAT | 0660);
    if (id < 0) id = msgget((key_t)K(), 0660);
    if (id < 0) fail("Q4: Cannot create msg queue: %s\n");
    pinfo.msgid = id;
    id = msgget(kg, IPC_CREAT | 0660);
    if (id < 0) id = msgget(kg, 0660);
    if (id < 0) fail("Q4: Cannot create msg queue for flusher: %s\n");
    pinfo.msgidflush = id;
}

void tesk_init_setup_shm_info(void) { vm_point_info(pinfo.ra); }

void tesk_init_update_shm_info(const char* user) {
    einfo->doflush = doflush;
    memcpy(einfo->groups, group_list, sizeof einfo->groups);
    // Publishes the whole configuration for the processes that join later. The pid and most flags
    // belong to this process alone, so they are stripped from the copy right after.
    memcpy(shm_pinfo, &pinfo, sizeof pinfo);
    shm_pinfo->pid = 0;
    shm_pinfo->flags &= (OPT_DCDON | OPT_ABSWRITE | OPT_DCDOFF | OPT_DEBUGGER);   // the machine's own settings
    snprintf(einfo->username, sizeof einfo->username, "%s", user ? user : "");
}

// Joins a running machine by taking its shared record as pinfo. Fresh IPC ids go into the shared
// record first, because the copy that follows would otherwise bring the old ids back. The
// process's own pid, slot, log level and descriptors are saved around the copy. The user buffer
// must hold 16 bytes.
struct passwd* tesk_init_update_info(char* user) {
    int loglevel = pinfo.loglevel, pid = pinfo.pid, fin = pinfo.ftty_in, fout = pinfo.ftty_out,
        fdly = pinfo.ftty_dly;
    int16_t own = pinfo.own_pib;
    MCB* m = vm_mcb();
    if (pinfo.semid != shm_pinfo->semid) {
        shm_pinfo->semid = pinfo.semid;
        m->semid = pinfo.semid;
        ipc_changed = 1;
    }
    if (pinfo.msgid != shm_pinfo->msgid) {
        shm_pinfo->msgid = pinfo.msgid;
        m->sig_qid = pinfo.msgid;
        ipc_changed = 1;
    }
    if (pinfo.msgidflush != shm_pinfo->msgidflush) {
        shm_pinfo->msgidflush = pinfo.msgidflush;
        m->flush_qid = pinfo.msgidflush;
        ipc_changed = 1;
    }
    char* ra = pinfo.ra;
    char* bufaddr = pinfo.bufaddr;
    memcpy(&pinfo, shm_pinfo, sizeof pinfo);
    pinfo.ra = ra;
    if (!pinfo.bufaddr) pinfo.bufaddr = bufaddr;
    pinfo.loglevel = loglevel;
    pinfo.pid = pid;
    pinfo.own_pib = own;
    pinfo.ftty_in = fin;
    pinfo.ftty_out = fout;
    pinfo.ftty_dly = fdly;
    pinfo.ttynm = ttynm;
    vm_point_info(ra);
    doflush = einfo->doflush;
    memcpy(group_list, einfo->groups, sizeof group_list);
    snprintf(user, 16, "%s", einfo->username);

    int n = vm_nice_value();
    if (pinfo.nice != 0) n = pinfo.nice;
    if (n != 0) {
        // nice returns the new value, and -1 is a valid one (from -6, adding 5), so only a changed
        // errno tells a failure.
        errno = 0;
        if (nice(n) == -1 && errno != 0) fprintf(stderr, "WARNING: Cannot change nice value (%d)\n\r", n);
    }
    struct passwd* pw = vm_user_entry(user);
    if (isphant == 4) pinfo.ftty_in = pinfo.ftty_out = -1;
    return pw;
}

// A booting process sets the semaphores, a manual one is refused at once if the machine is not up,
// and others wait for the signaler. Except for a booting or status process, the way on then leads
// through the gate on semaphore 0. The signaler slots skip all of this.
void tesk_init_ipc_connect(long size) {
    int own = pinfo.own_pib;
    if (own == PIB_SIGNALER || own == PIB_SIGNALER_F) return;
    if (booting) {
        // Semaphore 0 starts at 1, which is a closed gate: processes that connect wait for 0 until
        // the monitor opens it.
        unsigned short v[VM_NSEMS] = {1, 0, 0, 0, 0};
        semun_u a;
        a.array = v;
        if (semctl(pinfo.semid, 0, SETALL, a) != 0) fail("Q4: Cannot clear semaphores: %s\n");
    } else if (manual && isphant != 4) {
        int pid = vm_signaler_pid();
        if (pid < 0) {
            snprintf(errmsg, sizeof errmsg, "Virtual Machine '%s' is shutting down\n", pinfo.name);
            tesk_init_exit(100, errmsg);
        }
        if (pid == 0 || !vm_alive(pid)) {
            // pinfo.name points into the global segment, which detach_allmem gives up, so the
            // message uses a copy.
            char nm[64];
            snprintf(nm, sizeof nm, "%s", pinfo.name);
            detach_allmem();
            snprintf(errmsg, sizeof errmsg, "Virtual Machine '%s' is not running\n", nm);
            tesk_init_exit(100, errmsg);
        }
    } else {
        // A client log-on waits a bounded time, and only for a machine on its way up: one that
        // nobody is starting is refused at once. A terminal line waits until the machine is up.
        int waited = 0;
        bool bounded = (pinfo.flags & OPT_RETURN) != 0;
        // Said only when there is something to wait for.
        // A signaler that was killed is no signaler: a flusher brings one back at once, and a
        // machine none of whose daemons is left (nothing holds its running lock) is not running.
        const auto signaler_up = [] {
            const int pid = vm_signaler_pid();
            return pid > 0 && vm_alive(pid);
        };
        if (isphant != 1 && !isprinter && !signaler_up() && !(bounded && nobody_starts(pinfo.name)))
            printf("\n\r%s: Waiting for Virtual Machine '%s'...\r\n", ttynm, pinfo.name);
        while (!signaler_up()) {
            if (bounded && (waited >= vm_connect_wait || nobody_starts(pinfo.name))) {
                char nm[64];
                snprintf(nm, sizeof nm, "%s", pinfo.name);
                detach_allmem();
                snprintf(errmsg, sizeof errmsg, "Virtual Machine '%s' is not running\n", nm);
                tesk_init_exit(100, errmsg);
            }
            // A bounded wait never sleeps past its limit: with 10 seconds the steps are 3, 3, 3
            // and 1, and the next round refuses. Unbounded waits go on in steps of 3.
            int step = bounded && vm_connect_wait - waited < 3 ? vm_connect_wait - waited : 3;
            sleep(step > 0 ? step : 1);
            waited += step > 0 ? step : 1;
            // An old attachment would keep showing a segment that has since been removed and made
            // anew under the same key, so each round looks the key up again and renews the
            // pointers into it.
            detach_global();
            long sz;
            tesk_init_mcb_attach(&sz);
            vm_point_info(pinfo.ra);
        }
        if (waited) {
            int pid = vm_signaler_pid();
            // EPERM also proves that the signaler exists, under another user. Clearing no_virtual
            // makes tesk_init_bs_attach take its addresses from SHMCB instead of acting as the
            // first process.
            if (kill(pid, 0) == 0 || errno == EPERM) no_virtual = 0;
            sleep(1);
        }
    }
    if (!booting && own != PIB_STATUS) {
        struct sigaction sa, old;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = sig_int_semall;
        sigaction(SIGINT, &sa, &old);
        // Both operations happen as one: wait until the value is 0, then add 1. Two processes can
        // therefore not pass together, and SEM_UNDO reopens the gate if the holder dies.
        struct sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
        if (semop(pinfo.semid, ops, 2) == 0) vm_gate_held = 1;
        else if (!(pinfo.dbflg & 1)) fail("Q4: Cannot wait for semaphore: %s\n");
        vm_mcb()->syssem[0].owner = (uint64_t)(uint32_t)getpid();
    }
    if (pinfo.flags & OPT_LOGLEVEL) {
        q4::put_hw(&vm_mcb()->log_level, (uint32_t)pinfo.loglevel);
        snprintf(errmsg, sizeof errmsg, "\n\rLogging level set to '%x'.\n\r", pinfo.loglevel);
        // For a status process setting the level was the whole job, so it leaves here through the
        // failure exit although nothing failed.
        if (own == PIB_STATUS) tesk_init_exit(1, errmsg);
        printf("\n\r%s\n\r", errmsg);
    }
    if (!booting && own != PIB_STATUS && isphant != 1 && !isprinter && !(pinfo.flags & OPT_QUIET) &&
        isatty(1))
        printf("\n\r%s: Connected to Virtual Machine '%s'.\n\r", ttynm, pinfo.name);
    (void)size;
}

void tesk_init_basic_attach(void) {
    if (pinfo.basicsz == 0) return;
    // Rounds up to whole KiB: 5000 becomes 5120.
    pinfo.basicsz = (pinfo.basicsz + 1023) / 1024 * 1024;
    pld_mem_basesize = pinfo.basicsz;
    key_t k = (key_t)(K() | VM_KEY_BASIC);
    int id = shmget(k, pinfo.basicsz, IPC_CREAT | 0660);
    if (id < 0) id = shmget(k, pinfo.basicsz, 0600);
    if (id < 0) {
        _P_reset_term();
        fail("Q4: Allocating BASIC segment failed: %s, check parameter in config file.\n");
    }
    void* at = shmat(id, (void*)VM_BASIC_ADDR, SHM_RND);
    if (at == (void*)-1) {
        _P_reset_term();
        fail("Q4: Attaching BASIC segment failed: %s, check parameter in config file.\n");
    }
    cshmid = id;
    pld_mem_base = (char*)at;
    if (vm_up.pld_mem_init) vm_up.pld_mem_init(1);
}

// Attaches the frame memory in segments no larger than the kernel limit, under consecutive keys.
// For example, 2621440 frames without a locked ABS are 10 GiB; with a 4 GiB limit they become 4, 4
// and 2 GiB under key, key + 1 and key + 2. A locked ABS has its own segment, so its pages are
// taken off first.
void tesk_init_bs_attach(void) {
    int64_t total = (int64_t)pinfo.coresz * 4096;
    if (pinfo.abslock) total -= (int64_t)pinfo.abssize * 4096;
    int64_t segsz = total < MaxShmSegSz ? total : MaxShmSegSz;
    bufkey = pinfo.key;
    char* addr = (char*)VM_BUFFER_ADDR;
    int64_t attached = 0;
    while (total > 0) {
        shm_desc* d = (shm_desc*)calloc(1, sizeof(shm_desc));
        if (!d) fail("segment structure alloc failure: %s\n");
        if (segsz > total) segsz = total;
        int id = no_virtual ? huge_segment(bufkey, segsz) : -1;
        if (id < 0) id = shmget((key_t)bufkey, segsz, IPC_CREAT | 0660);
        if (id < 0) id = shmget((key_t)bufkey, segsz, 0600);
        // Running short is not fatal here: the loop stops and the machine goes on with what it
        // got, as long as the frame check below accepts it.
        if (id < 0) {
            printf("WARNING: Buffer allocation failed: %s\n", strerror(errno));
            free(d);
            break;
        }
        char* want = addr;
        // A joining process must land on the recorded address, because the buffer headers hold
        // absolute page addresses. Any other place counts as a failure.
        if (!no_virtual) want = get_shmem_attach_addr(bufkey);
        void* at = shmat(id, want, 0);
        if (at == (void*)-1 || (want && at != want)) {
            fprintf(stderr, "WARNING: Buffer attachment failed. Error %d\n", errno);
            if (at != (void*)-1) shmdt(at);
            free(d);
            break;
        }
        d->base = d->mbase = (char*)at;
        d->size = segsz;
        d->id = id;
        d->key = bufkey;
        // Sorted insertion keeps the lowest address at the head, which becomes pinfo.bufaddr, and
        // gives SHMCB the order that buftbl_init walks.
        shm_desc** pp = &Buffers;
        while (*pp && (*pp)->base < d->base) pp = &(*pp)->next;
        d->next = *pp;
        *pp = d;
        const int64_t span = segment_span(id, segsz);
        mprotect(at, span, PROT_READ | PROT_WRITE | PROT_EXEC);
        populate_segment((char*)at, span);
        // Continues behind the real span, so the next segment does not collide with the rounded
        // end of one made of huge pages.
        addr = (char*)at + span;
        bufkey++;
        total -= segsz;
        attached += segsz;
    }
    if (Buffers) {
        pinfo.bufaddr = Buffers->base;
        pinfo.shmid = Buffers->id;
    }
    // coresz is recomputed from what was really attached, with the locked ABS pages added back,
    // and must fit in 32 bits.
    int64_t frames = (attached + (pinfo.abslock ? (int64_t)pinfo.abssize * 4096 : 0)) / 4096;
    if (frames > 4294967295LL) {
        snprintf(errmsg, sizeof errmsg, "ERROR: Too much Memory\nAttempted to allocate %ld frames\n",
                 (long)frames);
        tesk_init_exit(1, errmsg);
    }
    pinfo.coresz = (uint32_t)frames;
    if (frames <= 511) {
        snprintf(errmsg, sizeof errmsg, "ERROR: Not enough Memory\nOnly %d frames were allocated\n",
                 (int)frames);
        tesk_init_exit(1, errmsg);
    }
    if (no_virtual) {
        int i = 0;
        // The copies are linked to each other inside SHMCB, since the heap nodes of this process
        // mean nothing to others. The bound on nseg keeps the writes out of EMCB.
        for (shm_desc* d = Buffers; d && i < nseg; d = d->next, i++) {
            SHMCB[i] = *d;
            SHMCB[i].next = (d->next && i + 1 < nseg) ? &SHMCB[i + 1] : nullptr;
        }
    }
}

// The first process creates the ABS segment and records its id, key, size and address in EMCB;
// later ones attach it from there at the same address. Without abslock it does nothing.
void tesk_init_abs_attach(struct passwd* pw, int flags) {
    if (pinfo.abslock == 0) return;
    int writable;
    if (emcb_size() == 0) {
        uint32_t k = pinfo.abskey ? ((uint32_t)pinfo.abskey | VM_KEY_ABS) : (K() | VM_KEY_ABS);
        emcb_key() = (int32_t)k;
        emcb_size() = (int64_t)pinfo.abssize * 4096;
        // Two pages more than the ABS itself: abssize 100 gives 102 pages, matching the abssize +
        // 2 headers that buftbl_init hands out.
        int id = shmget((key_t)k, emcb_size() + 8192, IPC_CREAT | 0660);
        if (id < 0) fail("Q4: ABS allocation failed: %s\n");
        void* at = shmat(id, (void*)VM_ABS_ADDR, 0);
        if (at == (void*)-1) fail("Q4: ABS attachment failed for booting: %s\n");
        ashmid = id;
        emcb_id() = id;
        emcb_addr() = (int64_t)at;
        if (pw) {
            struct shmid_ds ds;
            if (shmctl(id, IPC_STAT, &ds) == 0) {
                ds.shm_perm.uid = pw->pw_uid;
                ds.shm_perm.gid = pw->pw_gid;
                ds.shm_perm.mode = 0660;
            }
            if (shmctl(id, IPC_SET, &ds) != 0) {
                // Resetting the terminal and detaching may change errno, which fail reads for its
                // message.
                int e = errno;
                _P_reset_term();
                detach_allmem();
                errno = e;
                fail("Q4: Cannot change ABS memory: %s\n");
            }
        }
        writable = 1;
    } else {
        // Decides both the attach mode and the protection below, because a segment attached with
        // SHM_RDONLY cannot be made writable by mprotect. It is worked out before booting is
        // cleared.
        writable = booting || (flags & OPT_ABSWRITE);
        void* want = (void*)emcb_addr();
        void* at = shmat(emcb_id(), want, writable ? 0 : SHM_RDONLY);
        if (at != want) fail("Q4: ABS attachment failed: %s\n");
        ashmid = emcb_id();
    }
    booting = 0;
    mprotect((void*)emcb_addr(), emcb_size() + 4096, PROT_READ | PROT_EXEC | (writable ? PROT_WRITE : 0));
}

// Changes the protection in the calling process only. It returns 0 on success, -1 when there is no
// locked ABS, and otherwise the errno of mprotect, as happens when unlocking a read-only
// attachment.
int set_abs(int locked) {
    if (pinfo.abslock == 0) return -1;
    if (!EMCB || emcb_size() == 0) return -1;
    if (mprotect((void*)emcb_addr(), emcb_size() + 4096,
                 locked ? (PROT_READ | PROT_EXEC) : (PROT_READ | PROT_WRITE | PROT_EXEC)) != 0)
        return errno;
    return 0;
}

long ATB_compare(const void* a, const void* b) {
    int64_t x = *static_cast<const int64_t*>(a), y = *static_cast<const int64_t*>(b);
    // Counts whole pages, so two addresses less than a page apart compare equal: 0x5000 and 0x5ff0
    // give 0, while 0x7000 and 0x5000 give 2.
    return (long)((x - y) / 4096);
}

// Links the 64-byte buffer headers into the age ring and gives them their pages, ABS first, then
// frame memory. The monitor calls it through mon_up; age_oldest, last_header and free_ptr must be
// set by then. The loops stop before the last header, which gets neither a place in the ring nor a
// page.
void buftbl_init(void) {
    MCB* m = vm_mcb();
    char* first = reinterpret_cast<char*>(m->age_oldest);      // first replaceable header (0x34c)
    char* end = reinterpret_cast<char*>(gmpcb.last_header);    // last header of the array
    m->gl_free_latch = 0;
    m->gl_free = 0;
    m->last_header = reinterpret_cast<uint64_t>(end);
    m->first_replaceable = reinterpret_cast<uint64_t>(first);

    // Reserved headers: write state 1, no hash link.
    for (char* h = reinterpret_cast<char*>(m->headers); h < first; h += 64) {
        q4::put_hw(h, 0x100);
        *reinterpret_cast<uint64_t*>(h + 16) = 0;
    }

    // The age ring in address order, from the first replaceable header up to the last one.
    uint32_t count = 0;
    char* last = first;
    for (char* h = first; h < end; h += 64) {
        // The ends wrap round: with three headers at F, F + 64 and F + 128, the last one's next is
        // F and the first one's previous is F + 128. The middle is then F + 64.
        char* next = h + 64 < end ? h + 64 : first;
        char* prev = h > first ? h - 64 : end - 64;
        *reinterpret_cast<char**>(h + 24) = next;
        *reinterpret_cast<char**>(h + 32) = prev;
        *reinterpret_cast<char**>(h + 40) = nullptr;
        last = h;
        count++;
    }
    q4::put_hw(&m->ring_count, count);
    m->age_newest = reinterpret_cast<uint64_t>(last);
    m->age_middle = reinterpret_cast<uint64_t>(first + 64 * (count / 2));
    if (count == 0) return;

    // The ABS pages take the first headers.
    char* h = first;
    if (EMCB && emcb_size() && emcb_addr()) {
        emcb_mbase() = emcb_addr();
        emcb_first() = reinterpret_cast<int64_t>(first);
        char* page = reinterpret_cast<char*>(emcb_addr());
        for (int64_t i = 0; i < pinfo.abssize + 2 && h < end; i++, h += 64, page += 4096)
            *reinterpret_cast<char**>(h + 40) = page;
    }

    // The rest from the frame memory, beginning at the pool start, segment after segment.
    shm_desc* d = SHMCB;
    char* pool = reinterpret_cast<char*>(gmpcb.free_ptr);
    if (!d || !pool) return;
    // Finds the segment that holds the pool start by taking off whole segment sizes, which needs
    // the segments to lie without gaps. With 4 GiB segments and a pool 5 GiB in, it stops in the
    // second with off at 1 GiB and mlen at 3 GiB. Segments before it keep a null mbase, so cvt_atb
    // skips them.
    int64_t off = pool - d->base;
    while (d && off > d->size) {
        off -= d->size;
        d = d->next;
    }
    if (!d) return;
    d->mbase = pool;
    d->first_hdr = h;
    d->mlen = d->size - off;
    char* page = pool;
    for (; h < end; h += 64) {
        // A page that would run over the segment's end is taken from the next segment instead.
        // When the segments run out, the remaining headers are left without a page.
        if (page + 4096 > d->base + d->size) {
            d = d->next;
            if (!d) break;
            d->mbase = d->base;
            d->first_hdr = h;
            d->mlen = d->size;
            page = d->base;
        }
        *reinterpret_cast<char**>(h + 40) = page;
        page += 4096;
    }
}

// Turns a page address back into its header, using the start address and first header that
// buftbl_init recorded per segment. With mbase 0x10000000, address 0x10003abc is page 3, so the
// header 192 bytes after first_hdr. It returns null for an address in no known range.
char* cvt_atb(const void* addr) {
    uintptr_t a = (uintptr_t)addr & ~(uintptr_t)4095;
    if (EMCB && emcb_mbase()) {
        uintptr_t b = (uintptr_t)emcb_mbase();
        if (a >= b && a <= b + (uintptr_t)emcb_size() + 4096)
            return (char*)emcb_first() + 64 * ((a - b) / 4096);
    }
    for (shm_desc* d = SHMCB; d; d = d->next) {
        uintptr_t b = (uintptr_t)d->mbase;
        if (b && a >= b && a <= b + (uintptr_t)d->mlen) return d->first_hdr + 64 * ((a - b) / 4096);
    }
    return nullptr;
}

bool vm_machine_gone(void) {
    struct shmid_ds ds;
    if (gshmid >= 0) {
        if (shmctl(gshmid, IPC_STAT, &ds) != 0) {
            // Only these two errors say that the id no longer exists; others, such as a refused
            // permission, prove nothing. SHM_DEST marks a segment whose removal was asked for
            // while processes are still attached.
            if (errno == EIDRM || errno == EINVAL) return true;
        } else if (ds.shm_perm.mode & SHM_DEST) {
            return true;
        }
    }
    const char* dir = q4::machine_folder();
    struct stat st;
    return *dir && stat(dir, &st) != 0 && errno == ENOENT;
}

void detach_allmem(void) {
    static char name_copy[64];
    uid_t r, e, s;
    // After the user switch the process may not own the objects it has to remove, so it takes root
    // back where the saved id still allows it.
    if (getresuid(&r, &e, &s) == 0 && s == 0) setresuid(0, 0, -1);
    // What the last process removes, gathered while the global segment is still attached.
    int nbuf = 0;
    for (shm_desc* d = Buffers; d; d = d->next) nbuf++;
    if (SHMCB && pinfo.ra) {
        int i = 0;
        // The shared list may name more segments than this process attached, for instance after a
        // start that failed early, so the larger count decides how many keys are removed.
        for (shm_desc* d = SHMCB; d && d->size && i < nseg; d = d->next) i++;
        if (i > nbuf) nbuf = i;
    }
    uint32_t abskey = (EMCB && emcb_key()) ? (uint32_t)emcb_key() : 0;
    if (pinfo.name && pinfo.name != name_copy) {
        snprintf(name_copy, sizeof name_copy, "%s", pinfo.name);
        // The name has to outlive the global segment, so it moves to a static buffer. The test
        // above keeps a second call from copying the buffer onto itself.
        pinfo.name = name_copy;
    }

    // The machine's disk and journal are this machine's: a later log-on to another opens its own.
    mon::wb_close_files();
    // Must come before the global segment goes, because the address is read from EMCB inside it.
    if (pinfo.abslock && ashmid >= 0 && EMCB && emcb_addr()) shmdt((void*)emcb_addr());
    detach_global();
    for (shm_desc* d = Buffers; d; d = d->next) shmdt(d->base);
    if (cshmid >= 0 && pld_mem_base) shmdt(pld_mem_base);

    struct shmid_ds ds;
    // The own attachment is gone by now, so a count of zero means that this was the last process
    // and the objects can be removed.
    if (gshmid >= 0 && shmctl(gshmid, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) {
        shmctl(gshmid, IPC_RMID, nullptr);
        auto rm_key = [](uint32_t k) {
            // Size 0 without IPC_CREAT only looks the key up, so a segment that does not exist is
            // not made just to be removed.
            int id = shmget((key_t)k, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        };
        for (int i = 0; i < nbuf; i++) rm_key(K() + i);
        if (abskey) rm_key(abskey);
        if (ashmid >= 0) shmctl(ashmid, IPC_RMID, nullptr);
        rm_key(K() | VM_KEY_BASIC);
        if (pinfo.semid >= 0) semctl(pinfo.semid, 0, IPC_RMID);
        if (pinfo.msgid >= 0) msgctl(pinfo.msgid, IPC_RMID, nullptr);
        if (pinfo.msgidflush >= 0) msgctl(pinfo.msgidflush, IPC_RMID, nullptr);
        int tq = msgget((key_t)(K() | VM_KEY_TAPE), 0);
        if (tq >= 0) msgctl(tq, IPC_RMID, nullptr);
    }
    while (Buffers) {
        shm_desc* n = Buffers->next;
        free(Buffers);
        Buffers = n;
    }
    // Clearing the ids and pointers makes a repeated call harmless and lets tesk_init start again
    // in the same process. The pinfo fields cleared below pointed into the segment that was just
    // detached.
    gshmid = ashmid = cshmid = -1;
    pld_mem_base = nullptr;
    SHMCB = nullptr;
    FLCB = SLCB = EMCB = nullptr;
    shm_pinfo = nullptr;
    einfo = nullptr;
    pinfo.cfgname = pinfo.onhalt = pinfo.langname = nullptr;
    pinfo.disktbl = nullptr;
    pinfo.tapetbl = pinfo.rsttbl = nullptr;
    if (pinfo.ftty_dly > 2) close(pinfo.ftty_dly);
    pinfo.ftty_dly = -1;
}

}  // extern "C"
