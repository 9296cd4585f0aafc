// q4test::frame_machine: a small machine at the fixed addresses for the monitor's suites.
#include "test_machine.h"
#include "monitor/vasm.h"
#include "q4/einfo.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace q4test {

results* g_res = nullptr;

namespace {
constexpr size_t kGlobalSize = 0x10000;
constexpr size_t kPibOff = 0x4000, kDcbOff = 0x5000, kResOff = 0x6000, kDiskCfgOff = 0xA000;
constexpr int kPibs = 8;

// The disk table a booted machine's configuration gives it (MCB disk_cfg), naming the rig's one disk
// file: write-back then runs as journalled passes, the journal beside the disk in the private folder.
// Table and path live in the global segment, so a forked child sees them. The rig's FIDs begin at the
// file's first byte, where a made machine keeps its pass mark, so the table's start names the spare
// frame after the last FID (the file holds nframes + 1) and the mark goes there.
struct rig_disk {
    disk_entry entry;
    char path[1024];
};
static_assert(kDiskCfgOff + sizeof(rig_disk) <= kGlobalSize);

bool give_disk_table(frame_machine& mc) {
    rig_disk* t = reinterpret_cast<rig_disk*>(reinterpret_cast<uint8_t*>(mc.m) + kDiskCfgOff);
    if (mc.disk.size() >= sizeof t->path) return false;
    std::memset(t, 0, sizeof *t);
    std::memcpy(t->path, mc.disk.c_str(), mc.disk.size() + 1);
    t->entry.path = t->path;
    t->entry.size = int64_t(mc.nframes + 1) * 4;
    t->entry.start = int32_t(mc.nframes * 4);
    t->entry.fd = t->entry.fd2 = -1;
    mc.m->disk_cfg = uint64_t(&t->entry);
    mc.m->ndisks = 1;
    return true;
}
}

bool create(frame_machine& mc, int nbuf, uint32_t nframes) {
    mc.nbuf = nbuf;
    mc.nframes = nframes;
    mc.dir = make_dir("q4mon");
    if (mc.dir.empty()) return false;
    mc.disk = mc.dir + "disk0";
    int fd = open(mc.disk.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(nframes + 1) * 4096) != 0) { destroy(mc); return false; }
    close(fd);

    int hsize = 64;
    while (hsize < nbuf) hsize <<= 1;
    const size_t tables = (size_t(nbuf + 1) * 64 + size_t(hsize) * 32 + 4095) & ~size_t(4095);
    const size_t fsize = tables + size_t(nbuf) * 4096;
    // A key of our own, another one while a machine left behind still holds it.
    for (int tries = 0; tries < 64; ++tries) {
        mc.key = make_key();
        mc.gshm = shmget(mc.key | 0x80000000, kGlobalSize, IPC_CREAT | IPC_EXCL | 0600);
        if (mc.gshm < 0) continue;
        // Attached for execution (SHM_EXEC), which a process without root may do only with the
        // segment's execute permission.
        mc.fshm = shmget(mc.key, fsize, IPC_CREAT | IPC_EXCL | 0700);
        mc.semid = semget(mc.key | 0x80000000, 5, IPC_CREAT | IPC_EXCL | 0600);
        if (mc.fshm >= 0 && mc.semid >= 0) break;
        if (mc.fshm >= 0) shmctl(mc.fshm, IPC_RMID, nullptr);
        if (mc.semid >= 0) semctl(mc.semid, 0, IPC_RMID);
        shmctl(mc.gshm, IPC_RMID, nullptr);
        mc.gshm = mc.fshm = mc.semid = -1;
    }
    if (mc.gshm < 0 || mc.fshm < 0 || mc.semid < 0) { destroy(mc); return false; }
    void* g = shmat(mc.gshm, reinterpret_cast<void*>(q4::kMcbAddress), 0);
    void* f = shmat(mc.fshm, reinterpret_cast<void*>(q4::kFrameMemAddress), SHM_EXEC);
    if (g == reinterpret_cast<void*>(-1) || f == reinterpret_cast<void*>(-1)) { destroy(mc); return false; }
    // Remove-on-last-detach: the segments go away with the processes even if a test fails hard.
    shmctl(mc.gshm, IPC_RMID, nullptr);
    shmctl(mc.fshm, IPC_RMID, nullptr);
    mc.gshm = mc.fshm = -1;

    uint8_t* gb = static_cast<uint8_t*>(g);
    std::memset(gb, 0, kGlobalSize);
    MCB* m = reinterpret_cast<MCB*>(gb);
    mc.m = m;
    mc.res = reinterpret_cast<results*>(gb + kResOff);
    g_res = mc.res;
    uint8_t* fb = static_cast<uint8_t*>(f);
    std::memset(fb, 0, tables);
    buffer_header* h = reinterpret_cast<buffer_header*>(fb);
    mc.headers = h;
    frame_hash_entry* ht = reinterpret_cast<frame_hash_entry*>(fb + size_t(nbuf + 1) * 64);
    for (int i = 0; i < nbuf; ++i) {
        h[i].buffer = reinterpret_cast<uint64_t>(fb + tables + size_t(i) * 4096);
        h[i].newer = reinterpret_cast<uint64_t>(&h[(i + 1) % nbuf]);
        h[i].older = reinterpret_cast<uint64_t>(&h[(i + nbuf - 1) % nbuf]);
    }
    m->headers = m->age_oldest = m->first_replaceable = m->hand = m->batch_hand = reinterpret_cast<uint64_t>(&h[0]);
    m->age_newest = reinterpret_cast<uint64_t>(&h[nbuf - 1]);
    m->age_middle = reinterpret_cast<uint64_t>(&h[nbuf / 2]);
    m->last_header = reinterpret_cast<uint64_t>(&h[nbuf]);
    q4::put_hw(&m->ring_count, uint32_t(nbuf));
    q4::put_hw(&m->nheaders, uint32_t(nbuf + 1));
    m->hash_table = reinterpret_cast<uint64_t>(ht);
    q4::put_hw(&m->hash_mask, uint32_t(hsize - 1));
    q4::put_hw(&m->max_fid, nframes);
    q4::put_hw(&m->write_queue, 4);
    m->pcb0_fid = kPcb0;
    m->nlines = kPibs;
    m->npibs = kPibs;
    m->pib_table = reinterpret_cast<uint64_t>(gb + kPibOff);
    m->semid = mc.semid;
    m->ipc_key = mc.key;
    m->generation = 1;
    for (auto& s : m->syssem) s.count = -1;
    DCB* d = reinterpret_cast<DCB*>(gb + kDcbOff);
    if (mon_disk_setup(d, 1, nframes, 0, 4, 0, nullptr) != 0) { destroy(mc); return false; }
    m->disk_table = reinterpret_cast<uint64_t>(d);
    if (!give_disk_table(mc)) { destroy(mc); return false; }
    return true;
}

void destroy(frame_machine& mc) {
    if (mc.m) {
        shmdt(reinterpret_cast<void*>(q4::kFrameMemAddress));
        shmdt(reinterpret_cast<void*>(q4::kMcbAddress));
        mc.m = nullptr;
    }
    if (mc.gshm >= 0) shmctl(mc.gshm, IPC_RMID, nullptr);
    if (mc.fshm >= 0) shmctl(mc.fshm, IPC_RMID, nullptr);
    if (mc.semid >= 0) semctl(mc.semid, 0, IPC_RMID);
    mc.gshm = mc.fshm = mc.semid = -1;
    remove_dir(mc.dir);
    mc.disk.clear();
    mc.dir.clear();
}

void write_frame(const frame_machine& mc, uint32_t fid, const void* data) {
    int fd = open(mc.disk.c_str(), O_RDWR);
    ssize_t n = pwrite(fd, data, 4096, off_t(fid - 1) * 4096);
    (void)n;
    close(fd);
}

void read_frame(const frame_machine& mc, uint32_t fid, void* data) {
    int fd = open(mc.disk.c_str(), O_RDONLY);
    ssize_t n = pread(fd, data, 4096, off_t(fid - 1) * 4096);
    (void)n;
    close(fd);
}

void make_pcb(uint8_t* f, uint32_t fid, uint32_t code_base, uint32_t dbg_pcb, uint32_t ctx_fid) {
    std::memset(f, 0, 4096);
    PCB* pc = reinterpret_cast<PCB*>(f);
    for (int n = 0; n < 16; ++n) q4::put_hw(&pc->slot[n].fid, fid);
    pc->rsp = q4::kRstackEmpty;
    q4::put_hw(&pc->code_base, code_base);
    q4::put_hw(&pc->dbg_pcb, dbg_pcb);
    q4::put_hw(&pc->ctx_fid, ctx_fid);
    q4::put_hw(&pc->table_fid, kTableFrame);
}

void link_frames(const frame_machine& mc, uint32_t a, uint32_t b) {
    uint8_t fa[4096], fb[4096];
    read_frame(mc, a, fa);
    read_frame(mc, b, fb);
    q4::put_hw(fa + 0xFA4, b);
    q4::put_hw(fb + 0xFA8, a);
    write_frame(mc, a, fa);
    write_frame(mc, b, fb);
}

void write_gate_code(const frame_machine& mc, uint32_t stub_mode, int without) {
    uint8_t f[4096] = {};
    for (int n = 2; n < 256; ++n) {
        if (n == without) continue;
        vaddr e{0, int16_t(stub_mode)};
        std::memcpy(f + 4 * n, &e, 4);
    }
    write_frame(mc, kCodeBase + 5, f);
    std::memset(f, 0, sizeof f);
    vasm::code c;
    c.buf = f;
    vasm::gate_stub(c);
    write_frame(mc, kCodeBase + stub_mode, f);
}

void enter(frame_machine& mc, int line) {
    PIB* p = reinterpret_cast<PIB*>(mc.m->pib_table) + line;
    mon_init(mc.m, p, line);
    gmpcb.wfd[0] = open(mc.disk.c_str(), O_RDWR);
    gmpcb.rfd[0] = open(mc.disk.c_str(), O_RDONLY);
    p->status = q4::kPibMayRun | q4::kPibNoFirstWait;
    p->pnum = uint16_t(line + 1);
    p->pid = getpid();
    q4::put_hw(&p->pcb_fid, kPcb0 + uint32_t(line));
    gmpcb.pmode = 0x40;
    g_res = mc.res;
}

int in_child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A program that never halts ends the test instead of stalling the suite. The bound leaves room
        // for the slowest honest child (thousands of items written under the sanitizers on a loaded
        // machine took over 20 s) and stays well below the test runner's own time-out.
        alarm(90);
        _exit(fn());
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    return 128 + WTERMSIG(st);
}

buffer_header* resident(const frame_machine& mc, uint32_t fid) {
    for (int i = 0; i < mc.nbuf; ++i)
        if (mc.headers[i].fid == q4::hw_swap(fid)) return &mc.headers[i];
    return nullptr;
}

void hook_halt(vregs* r) {
    g_res->v[0] = int64_t(r->rdx);
    g_res->v[1]++;
    mon_exit(int(r->rdx));
}

}  // namespace q4test
