// A machine's start-up across processes: the IPC objects of line 0 and their removal by the last
// process, the connection gate, the slot ranges and checks, and the bounded wait of a client log-on
// for a machine on its way up.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include "fakes/teskmon.h"
#include "common/machine/test_machine.h"
#include "q4/hwswap.h"
#include "q4/machine_lock.h"
#include "vmhost/host.h"

namespace {

struct Shared {
    volatile int32_t up;          // line 0 is inside the monitor
    volatile int32_t release;     // line 0 may return
    volatile int32_t inside;      // processes between the gate and its release
    volatile int32_t overlap;     // a second process was inside at the same time
    volatile int32_t gate_closed_bad;  // semaphore 0 was not 1 while a process held the gate
    volatile int32_t passed;
    volatile int32_t hold;        // connected processes wait until this many passed
    volatile int32_t go;          // a waiting child may go on
};

Shared* sh;

// The defaults mark a child that ended without reporting: rc stays 0x7fffffff, which matches none
// of the expected codes, so the caller's check fails.
struct Result {
    int rc = 0x7fffffff;
    int own_pib = 0x7fff;
    int kind = -1;
};

// Runs tesk_init in a child; the child reports its result through a pipe.
struct Child {
    pid_t pid = -1;
    int fd = -1;
};

// Standard input and output of the next child: a text to read and a file to write (empty: inherit).
std::string child_input, child_output;

// Whatever the test sets before this call (child_input, statics, the shared block) is visible in
// the child. setup runs in the child alone, after the redirections and before the log-on, so a
// hook it installs leaves other processes untouched. It is a plain function pointer: a lambda
// passed here cannot capture and has to use statics.
Child start(const std::string& cfg, int slot, int kind, void (*setup)() = nullptr) {
    int p[2];
    if (pipe(p) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        if (!child_output.empty()) {
            FILE* f = freopen(child_output.c_str(), "w", stdout);
            (void)f;
        }
        if (!child_input.empty()) {
            int in[2];
            if (pipe(in) == 0) {
                // The whole text goes into the pipe before anything reads it, so it must fit the
                // pipe's buffer. Closing the write end afterwards lets the child see end of file
                // behind the text.
                if (write(in[1], child_input.data(), child_input.size()) < 0) {}
                close(in[1]);
                dup2(in[0], 0);
                close(in[0]);
            }
        }
        if (setup) setup();
        char stty[1] = "";
        int rc = tesk_init(cfg.c_str(), slot, "", 0, kind, 0, 0, nullptr, "", stty, 0, 0, 1, OPT_RETURN);
        Result r;
        r.rc = rc;
        // If the fake monitor was reached, the slot is the one it was handed; otherwise it is
        // whatever start-up left in pinfo.
        r.own_pib = fake_teskmon_calls ? fake_teskmon_record.own_pib : pinfo.own_pib;
        r.kind = isphant;
        if (write(p[1], &r, sizeof r) < 0) {}
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies without writing leaves end
    // of file, so the read in finish cannot block on it.
    close(p[1]);
    return {pid, p[0]};
}

// Polls every 50 ms, so the default 15 seconds are 300 looks. The result is read after the child
// has ended, which works because its few bytes fit the pipe and the child need not wait for a
// reader.
Result finish(Child c, int seconds = 15) {
    Result r;
    // Bounded: a child that hangs is killed.
    for (int i = 0; i < seconds * 20; i++) {
        int st;
        if (waitpid(c.pid, &st, WNOHANG) == c.pid) {
            if (read(c.fd, &r, sizeof r) < 0) {}
            close(c.fd);
            return r;
        }
        usleep(50000);
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    close(c.fd);
    ADD_FAILURE() << "child did not end";
    return r;
}

// Looks every 10 ms, so the default allows 1000 looks, and returns false when the time is up. The
// test is >=, so a counter that has already run past the wanted value still counts.
bool wait_for(volatile int32_t* v, int want, int ms = 10000) {
    for (int i = 0; i < ms / 10; i++) {
        if (*v >= want) return true;
        usleep(10000);
    }
    return false;
}

int line0_hook(pinfo_t*) {
    sh->up = 1;
    wait_for(&sh->release, 1, 20000);
    return -1013;
}

void line0_setup() { fake_teskmon_hook = line0_hook; }

// Runs while the process holds the gate. The atomic add returns the old count: the first process
// gets 0, and a second one arriving before the first has subtracted its 1 gets 1 and is counted as
// an overlap. The nap widens the window in which such a collision would show.
void gate_hook(pinfo_t* p) {
    if (semctl(p->semid, 0, GETVAL) != 1) __sync_fetch_and_add(&sh->gate_closed_bad, 1);
    if (_P_fetch_add(&sh->inside, 1) != 0) __sync_fetch_and_add(&sh->overlap, 1);
    nap(20);
    _P_fetch_add(&sh->inside, -1);
}

// Counts this process as passed, then keeps it in its slot until hold processes have arrived.
// Without that wait an early client could end and give its slot to a later one, and the slots
// would not all differ. With hold at 0 it returns at once.
int hold_hook(pinfo_t*) {
    __sync_fetch_and_add(&sh->passed, 1);
    wait_for(&sh->passed, sh->hold, 10000);
    return -1013;
}

void api_setup() {
    fake_teskmon_gate_hook = gate_hook;
    fake_teskmon_hook = hold_hook;
}

class Machine : public testing::Test {
protected:
    // MAP_SHARED is what makes a child's writes visible here, and the mapping has to exist before
    // a test forks. The block is made anew for each test, so no flag carries over.
    void SetUp() override {
        sh = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                                       MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        memset((void*)sh, 0, sizeof *sh);
    }
    void TearDown() override {
        child_input.clear();
        child_output.clear();
        sh->release = 1;
        if (line0.pid > 0) finish(line0);
        detach_pibs();
        munmap((void*)sh, sizeof *sh);
    }
    // Starts line 0 and waits until it is inside the monitor.
    void boot(const std::string& cfg) {
        line0 = start(cfg, 0, 0, line0_setup);
        ASSERT_TRUE(wait_for(&sh->up, 1)) << "line 0 did not start";
    }
    Result stop_line0() {
        sh->release = 1;
        Result r = finish(line0);
        line0.pid = -1;
        return r;
    }
    // The machine's PIB table, attached in this process at the machine's addresses.
    PIB* pibs() {
        if (!glob) {
            // Size 0 and no flags look up an existing segment and create nothing, so a machine
            // that is not there gives nullptr. The global segment's key is the machine key with
            // the top bit set.
            int g = shmget((key_t)((unsigned)m.key | 0x80000000u), 0, 0);
            int b = shmget((key_t)m.key, 0, 0);
            if (g < 0 || b < 0) return nullptr;
            glob = shmat(g, (void*)VM_GLOBAL_ADDR, 0);
            bufs = shmat(b, (void*)VM_BUFFER_ADDR, 0);
            if (glob == (void*)-1 || bufs == (void*)-1) return nullptr;
        }
        return reinterpret_cast<PIB*>(reinterpret_cast<MCB*>(glob)->pib_table);
    }
    // Writes the pid word of PIB n, attached only for the moment (children attach at the same place).
    void set_pid(int n, int pid) {
        PIB* p = pibs();
        ASSERT_NE(nullptr, p) << strerror(errno) << " glob " << glob << " bufs " << bufs;
        p[n].pid = pid;
        detach_pibs();
    }
    void detach_pibs() {
        if (glob && glob != (void*)-1) shmdt(glob);
        if (bufs && bufs != (void*)-1) shmdt(bufs);
        // Back to null, so that the next pibs() attaches afresh and a repeated detach does
        // nothing.
        glob = bufs = nullptr;
    }
    TestMachine m;
    Child line0;
    void* glob = nullptr;
    void* bufs = nullptr;
};

// Gives the pid of a child that has ended and been reaped, a number no process holds unless the
// system hands it out again.
int dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

}  // namespace

TEST_F(Machine, Line0CreatesTheObjectsAndTheLastProcessRemovesThem) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    auto lines = m.ipcs_lines();
    std::string all;
    for (auto& l : lines) all += l;
    char k[16], kg[16], ka[16];
    // The three keys share the machine key and differ in their top bits: a key of 0x00001234 would
    // give 0x80001234 for kg and 0xa0001234 for ka.
    snprintf(k, sizeof k, "0x%08x", m.key);
    snprintf(kg, sizeof kg, "0x%08x", (unsigned)m.key | 0x80000000u);
    snprintf(ka, sizeof ka, "0x%08x", (unsigned)m.key | 0xA0000000u);
    // A line matches if it begins with the section name and holds the key anywhere; rfind with
    // position 0 tests the beginning only.
    auto has = [&](const std::string& section, const char* key) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind(section, 0) == 0 && l.find(key) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("shm", kg)) << all;  // global segment
    EXPECT_TRUE(has("shm", k)) << all;   // frame buffers
    EXPECT_TRUE(has("shm", ka)) << all;  // ABS
    EXPECT_EQ(3, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("shm", 0) == 0; }))
        << all;
    EXPECT_TRUE(has("sem", kg)) << all;
    EXPECT_TRUE(has("msg", k)) << all;   // signaler queue
    EXPECT_TRUE(has("msg", kg)) << all;  // flusher queue
    for (auto& l : lines)
        if (l.rfind("msg", 0) == 0) EXPECT_NE(std::string::npos, l.find(" 660 ")) << l;

    // The record the monitor got.
    PIB* p = pibs();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(line0.pid, p[0].pid);
    MCB* mcb = reinterpret_cast<MCB*>(glob);
    auto* rec = reinterpret_cast<pinfo_t*>(mcb->startup);
    EXPECT_EQ(m.key, rec->key);
    EXPECT_EQ(10, rec->npibs);
    EXPECT_EQ(0, rec->pid);
    EXPECT_EQ(1u, q4::get_hw(&mcb->huponerr));
    detach_pibs();

    // This process has to be detached by now: a segment marked for removal lives on until its last
    // detach, so an attachment left here would keep it in the list checked below.
    Result r = stop_line0();
    EXPECT_EQ(-1013, r.rc);
    EXPECT_EQ(0, r.own_pib);
    EXPECT_TRUE(m.ipcs_lines().empty());
    EXPECT_EQ(0, m.remove_ipc());

    // A new start finds nothing and boots again.
    sh->up = 0;
    sh->release = 0;
    boot(cfg);
    EXPECT_FALSE(m.ipcs_lines().empty());
    EXPECT_EQ(-1013, stop_line0().rc);
    EXPECT_TRUE(m.ipcs_lines().empty());
}

TEST_F(Machine, NoNameMeansTesk0UnderTheLibraryFolder) {
    m.write_config(m.good_config(), "tesk0");
    line0 = start("", 0, 0, line0_setup);
    ASSERT_TRUE(wait_for(&sh->up, 1));
    EXPECT_FALSE(m.ipcs_lines().empty());
    EXPECT_EQ(-1013, stop_line0().rc);
    EXPECT_TRUE(m.ipcs_lines().empty());
}

TEST_F(Machine, EightClientsPassTheGateOneAtATime) {
    std::string cfg = m.write_config(m.good_config("cpibs 1 9\n"));
    boot(cfg);
    // Set before the first client starts: a client that found hold still 0 would leave the monitor
    // without waiting for the others.
    sh->hold = 8;
    std::vector<Child> kids;
    for (int i = 0; i < 8; i++) kids.push_back(start(cfg, PIB_ODBC, 4, api_setup));
    std::set<int> slots;
    for (auto& c : kids) {
        Result r = finish(c);
        EXPECT_EQ(-1013, r.rc);
        EXPECT_GE(r.own_pib, 1);
        EXPECT_LE(r.own_pib, 9);
        slots.insert(r.own_pib);
    }
    // Eight different numbers from the range 1 to 9 mean that no two clients, all held in the
    // monitor together, were given the same slot.
    EXPECT_EQ(8u, slots.size());
    EXPECT_EQ(8, sh->passed);
    EXPECT_EQ(0, sh->overlap);
    EXPECT_EQ(0, sh->gate_closed_bad);
    EXPECT_EQ(-1013, stop_line0().rc);
    EXPECT_TRUE(m.ipcs_lines().empty());
}

TEST_F(Machine, SlotRangesForUsersPhantomsAndTheApi) {
    std::string cfg =
        m.write_config(m.good_config("cpibs 2 3\nserialpibs 4 5\ntelnetpibs 6 7\n"));
    boot(cfg);
    struct { int slot; int kind; int want_pib; int want_kind; } cases[] = {
        {PIB_ODBC, 4, 2, 4}, {PIB_SERIAL, 0, 4, 0}, {PIB_TELNET, 0, 6, 0},
        {9, 0, 9, 0},    // the last user line
        {10, 0, 10, 1},  // lines from npibs on are phantoms
        {13, 0, 13, 1},  // npibs + nphts + 1 is still a slot
    };
    for (auto& c : cases) {
        Result r = finish(start(cfg, c.slot, c.kind));
        EXPECT_EQ(-1013, r.rc) << c.slot;
        EXPECT_EQ(c.want_pib, r.own_pib) << c.slot;
        EXPECT_EQ(c.want_kind, r.kind) << c.slot;
    }
    // With 10 pibs and 2 phantoms the last slot is 10 + 2 + 1 = 13, so 14 is the first number
    // refused.
    Result r = finish(start(cfg, 14, 0));
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("ERROR: Illegal pib number 14\n", m.read_file("q4.exit.errs"));

    // The API range full: the process reaches the monitor without a slot.
    set_pid(2, getpid());
    set_pid(3, getpid());
    r = finish(start(cfg, PIB_ODBC, 4));
    EXPECT_EQ(-1014, r.rc);
    EXPECT_EQ(-4, r.own_pib);
    set_pid(2, 0);
    set_pid(3, 0);
}

TEST_F(Machine, DeadSlotIsTakenOverLiveSlotIsRefused) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    // The pid in the slot names no process, so the slot counts as free and the newcomer gets it.
    set_pid(3, dead_pid());
    Result r = finish(start(cfg, 3, 0));
    EXPECT_EQ(-1013, r.rc);
    EXPECT_EQ(3, r.own_pib);

    // The test's own pid serves as a live holder, since this process outlasts the child being
    // refused.
    set_pid(3, getpid());
    r = finish(start(cfg, 3, 0));
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("ERROR: PIB 3 is already connected (pid " + std::to_string(getpid()) + ")\n",
              m.read_file("q4.exit.errs"));
    set_pid(3, 0);
    // The refused process released the gate when it ended: the next one passes.
    r = finish(start(cfg, 3, 0));
    EXPECT_EQ(-1013, r.rc);
}

// The folder's running lock, as a start holds it from before the boot (closed by the destructor).
struct start_under_way {
    int fd;
    explicit start_under_way(const std::string& dir)
        : fd(open((dir + q4::kMachineRunningLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // A failed lock is turned into fd -1, so one check of fd covers both the open and the
        // lock.
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) close(fd), fd = -1;
    }
    ~start_under_way() {
        // An flock lock belongs to the open file, which forked children share, so it is freed when
        // the last copy of the descriptor closes. Children started under the lock must have ended
        // by then.
        if (fd >= 0) close(fd);
    }
};

// A client log-on that finds no machine waits, a bounded time, only while a start is bringing the
// machine up; otherwise (no running lock, or one nobody holds) it is refused at once.
TEST_F(Machine, ClientLogonWithoutAMachineWaitsOnlyForAStartUnderWay) {
    std::string cfg = m.write_config(m.good_config());
    const auto refused = [&](bool starting, int wait) {
        SCOPED_TRACE(starting ? "a start under way" : "no start");
        // Static because the setup lambda cannot capture; the child gets its value through fork.
        static int connect_wait;
        connect_wait = wait;
        auto t0 = std::chrono::steady_clock::now();
        // The 60 seconds exceed the longest wait set here, 30, so a log-on that wrongly waits is
        // timed and fails the comparison instead of being killed.
        Result r = finish(start(cfg, PIB_ODBC, 4, [] { vm_connect_wait = connect_wait; }), 60);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(-100, r.rc);
        std::string text = m.read_file("q4.exit.errs");
        EXPECT_NE(std::string::npos, text.find("is not running\n")) << text;
        EXPECT_TRUE(m.ipcs_lines().empty());
        return secs;
    };
    // Refused at once: far below the wait it would otherwise take.
    EXPECT_LT(refused(false, 30), 15.0);
    {
        // The block bounds the lock: it is held during the timed log-on and freed before the last
        // check, which leaves the lock file in place.
        start_under_way held(m.dir);
        ASSERT_GE(held.fd, 0);
        EXPECT_GE(refused(true, 2), 2.0);
    }
    EXPECT_LT(refused(false, 30), 15.0);   // the lock there, and free: a stopped machine
}

TEST_F(Machine, HandStartedLineNeedsARunningMachine) {
    std::string cfg = m.write_config(m.good_config());
    Result r = finish(start(cfg, 3, 0));
    EXPECT_EQ(-100, r.rc);
    EXPECT_EQ("Virtual Machine '" + cfg + ":' is not running\n", m.read_file("q4.exit.errs"));
    EXPECT_TRUE(m.ipcs_lines().empty());
}

TEST_F(Machine, NoFlushLineRefusesLines) {
    std::string text = m.good_config();
    // erase with a position alone cuts from the flush line to the end of the text, so anything
    // good_config puts after it goes too. If the line were missing, erase would throw.
    text.erase(text.find("flush 30\n"));
    std::string cfg = m.write_config(text);
    Result r = finish(start(cfg, 0, 0));
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Q4: Cannot start with flusher disabled\n", m.read_file("q4.exit.errs"));
    m.remove_ipc();
}

TEST_F(Machine, DuplicateDisksDetachAndFail) {
    std::string cfg = m.write_config(m.good_config("disk " + m.dir + "d0.dsk 0 100\n"));
    Result r = finish(start(cfg, 0, 0));
    EXPECT_EQ(-9, r.rc);
    EXPECT_EQ("Duplicate disks defined in " + cfg + ":\n", m.read_file("q4.exit.errs"));
    EXPECT_TRUE(m.ipcs_lines().empty());
}

TEST_F(Machine, StatusOptionShowsTheMachine) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    child_output = m.dir + "status.out";
    Result r = finish(start(cfg, PIB_STATUS, 0));
    EXPECT_EQ(-1, r.rc);  // status 0 with the return option
    std::string out = m.read_file("status.out");
    char head[200];
    snprintf(head, sizeof head, "Virtual Machine %s: (key 0x%x): 10 pibs, 2 phantoms\n", cfg.c_str(), m.key);
    EXPECT_NE(std::string::npos, out.find(head)) << out;
    // The widths must match the status table exactly: slot 0 with pid 1234 is looked for as "    0
    // 1234" and five blanks.
    snprintf(head, sizeof head, "%5d %5d     ", 0, line0.pid);
    EXPECT_NE(std::string::npos, out.find(head)) << out;
    EXPECT_NE(std::string::npos, out.find("\nSignaler pid " + std::to_string(line0.pid) + "\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\nFlusher not active\n")) << out;
    snprintf(head, sizeof head, "\nSemaphores: KEY 0x%x, ID ", (unsigned)m.key | 0x80000000u);
    EXPECT_NE(std::string::npos, out.find(head)) << out;
    // The status run left the machine as it was.
    EXPECT_EQ(-1013, stop_line0().rc);
    EXPECT_TRUE(m.ipcs_lines().empty());
}

TEST_F(Machine, KillOptionAbortsUnlessConfirmed) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    // An empty answer, as opposed to the "y" that the next test gives.
    child_input = "\n";
    Result r = finish(start(cfg, PIB_KILL, 0));
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("kill aborted!\n", m.read_file("q4.exit.errs"));
    EXPECT_EQ(0, kill(line0.pid, 0));
}

TEST_F(Machine, KillOptionEndsTheMachineAndKeepsItsLogSafe) {
    std::string cfg = m.write_config(m.good_config());
    // A link planted at the kill log's name is not followed.
    std::string victim = m.dir + "victim";
    { FILE* f = fopen(victim.c_str(), "w"); fputs("keep", f); fclose(f); }
    ASSERT_EQ(0, symlink(victim.c_str(), (m.dir + "yx.klog").c_str()));
    for (int round = 0; round < 2; round++) {
        sh->up = 0;
        boot(cfg);
        // Line 0 is reaped as soon as it ends, as its shell would.
        pid_t l0 = line0.pid;
        int l0_status = -1;
        std::thread reaper([&] { waitpid(l0, &l0_status, 0); });
        child_input = "y\n";
        child_output = m.dir + "kill.out";
        Result r = finish(start(cfg, PIB_KILL, 0), 90);
        reaper.join();
        line0.pid = -1;
        EXPECT_EQ(-1, r.rc);
        EXPECT_TRUE(WIFSIGNALED(l0_status)) << l0_status;
        std::string out = m.read_file("kill.out");
        EXPECT_NE(std::string::npos, out.find("Killing Virtual Machine")) << out;
        EXPECT_NE(std::string::npos, out.find("PIB   0 (pid")) << out;
        // Round 0 runs with the link in place and checks that its target kept its text, then
        // removes the link. Round 1 thus finds the name free and the log has to be created as a
        // regular file.
        if (round == 0) {
            EXPECT_EQ("keep", m.read_file("victim"));
            unlink((m.dir + "yx.klog").c_str());
        } else {
            struct stat sb;
            // lstat looks at the name itself; stat would follow a link and report its target as a
            // regular file.
            ASSERT_EQ(0, lstat((m.dir + "yx.klog").c_str(), &sb));
            EXPECT_TRUE(S_ISREG(sb.st_mode));
            EXPECT_EQ(0640u, sb.st_mode & 0777);
            EXPECT_FALSE(m.read_file("yx.klog").empty());
        }
        m.remove_ipc();
    }
}

TEST_F(Machine, SignalerOptionFindsTheRunningSignaler) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    Result r = finish(start(cfg, PIB_SIGNALER, 0));
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ("Signal process is already running, pid = " + std::to_string(line0.pid) + "\n",
              m.read_file("q4.exit.errs"));
}

TEST_F(Machine, ReturnCodeOfTheMonitorWins) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    Result r = finish(start(cfg, 4, 0, [] {
        fake_teskmon_hook = [](pinfo_t* p) {
            p->ret_code = 1;
            return -1013;
        };
    }));
    EXPECT_EQ(1, r.rc);
}

TEST_F(Machine, RecreatedSemaphoreSetIsRecordedForLaterProcesses) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    int old = semget((key_t)((unsigned)m.key | 0x80000000u), 0, 0);
    ASSERT_GE(old, 0);
    // Removes the set under the running machine. The next process has to make a new one, and its
    // id must reach both the MCB and the start-up record, or later processes would go on with the
    // removed id.
    ASSERT_EQ(0, semctl(old, 0, IPC_RMID));
    Result r = finish(start(cfg, 5, 0));
    EXPECT_EQ(-1013, r.rc);
    int now = semget((key_t)((unsigned)m.key | 0x80000000u), 0, 0);
    ASSERT_GE(now, 0);
    EXPECT_NE(old, now);
    // Called for its side effect: it attaches the segments and sets glob, which the next line
    // reads.
    pibs();
    MCB* mcb = reinterpret_cast<MCB*>(glob);
    EXPECT_EQ(now, mcb->semid);
    EXPECT_EQ(now, reinterpret_cast<pinfo_t*>(mcb->startup)->semid);
    detach_pibs();
}

TEST_F(Machine, QuickReadFromTheRunningMachine) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    int key = m.key;
    std::string path = cfg;
    auto check = [&](int want_status, uint32_t want_core) {
        int p[2];
        ASSERT_EQ(0, pipe(p));
        pid_t pid = fork();
        if (pid == 0) {
            memset(&pinfo, 0, sizeof pinfo);
            pinfo.flags = OPT_RETURN | OPT_SHMCORE;
            pinfo.key = key;
            int out[2] = {0, 0};
            // setjmp gives 0 on the first pass. If the call below fails it comes back here through
            // Q4JumpBuf with a nonzero value, which is reported as the status, -1 once the machine
            // is stopped.
            int st = setjmp(Q4JumpBuf);
            if (st == 0) {
                // The named file does not exist, so the 512 checked below has to come from the
                // running machine, found through pinfo.key.
                tesk_init_quick_read_config("nosuchfile");
                out[0] = 0;
            } else {
                out[0] = st;
            }
            out[1] = (int)pinfo.coresz;
            if (write(p[1], out, sizeof out) < 0) {}
            _exit(0);
        }
        close(p[1]);
        // Neither expected result contains 99, so a child that dies without writing is noticed.
        int got[2] = {99, 99};
        waitpid(pid, nullptr, 0);
        EXPECT_EQ((ssize_t)sizeof got, read(p[0], got, sizeof got));
        close(p[0]);
        EXPECT_EQ(want_status, got[0]);
        EXPECT_EQ(want_core, (uint32_t)got[1]);
    };
    check(0, 512u);
    EXPECT_EQ(-1013, stop_line0().rc);
    check(-1, 0u);
    EXPECT_NE(std::string::npos, m.read_file("q4.exit.errs").find("Machine may not be active.\n"));
}

TEST_F(Machine, TermDuringStartUpDetachesAndEnds) {
    std::string cfg = m.write_config(m.good_config());
    // The client waits for a machine that a start is bringing up.
    start_under_way held(m.dir);
    ASSERT_GE(held.fd, 0);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork();
    if (pid == 0) {
        vm_connect_wait = 30;
        char stty[1] = "";
        close(p[0]);
        if (write(p[1], "x", 1) < 0) {}
        tesk_init(cfg.c_str(), PIB_ODBC, "", 0, 4, 0, 0, nullptr, "", stty, 0, 0, 1, OPT_RETURN);
        // Reached if tesk_init returns. The status 7 tells that apart from the 0 expected when
        // SIGTERM ends the process inside the call.
        _exit(7);
    }
    close(p[1]);
    char c;
    ASSERT_EQ(1, read(p[0], &c, 1));
    close(p[0]);
    // Wait until the client waits for the machine (its objects exist), then end it.
    for (int i = 0; i < 100 && m.ipcs_lines().size() < 3; i++) usleep(50000);
    ASSERT_GE(m.ipcs_lines().size(), 3u);
    // The objects exist before the wait begins, so this gives the client a moment to get from
    // creating them into the wait.
    usleep(200000);
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_TRUE(m.ipcs_lines().empty());
}

TEST_F(Machine, AProcessLogsOnAgainAfterTheMonitorReturns) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    static std::string path;
    path = cfg;
    // The setup does a whole log-on of its own, and start then does a second in the same process.
    // If the first goes wrong, _exit(3) ends the child with no report, so rc keeps its default and
    // the check below fails.
    Result r = finish(start(cfg, PIB_ODBC, 4, [] {
        char stty[1] = "";
        int first = tesk_init(path.c_str(), PIB_ODBC, "", 0, 4, 0, 0, nullptr, "", stty, 0, 0, 1, OPT_RETURN);
        if (first != -1013 || pinfo.ra != nullptr) _exit(3);
    }));
    EXPECT_EQ(-1013, r.rc);
    // The API slot is 1 again, so the first log-on did not keep it.
    EXPECT_EQ(1, r.own_pib);
    EXPECT_EQ(-1013, stop_line0().rc);
    EXPECT_TRUE(m.ipcs_lines().empty());
}

TEST_F(Machine, RefusedLogonGivesTheGateBackAndCanLogOnAgain) {
    std::string cfg = m.write_config(m.good_config());
    boot(cfg);
    set_pid(3, getpid());  // slot 3 taken by a live process
    static std::string path;
    path = cfg;
    // The child is refused on slot 3 and stays alive; meanwhile another process must get through
    // the gate; then the child logs on again on a free slot.
    Child c = start(cfg, 4, 0, [] {
        char stty[1] = "";
        int first = tesk_init(path.c_str(), 3, "", 0, 0, 0, 0, nullptr, "", stty, 0, 0, 1, OPT_RETURN);
        if (first != -1) _exit(3);
        sh->up = 2;                      // refused, still alive
        wait_for(&sh->go, 1, 10000);
    });
    ASSERT_TRUE(wait_for(&sh->up, 2));
    int sid = semget((key_t)((unsigned)m.key | 0x80000000u), 0, 0);
    // Semaphore 0 is 1 while a process holds the gate, so 0 shows it was given back although the
    // refused process is still alive.
    EXPECT_EQ(0, semctl(sid, 0, GETVAL));
    Result other = finish(start(cfg, 5, 0));
    EXPECT_EQ(-1013, other.rc);
    sh->go = 1;
    Result r = finish(c);
    EXPECT_EQ(-1013, r.rc);
    EXPECT_EQ(4, r.own_pib);
    set_pid(3, 0);
}

TEST_F(Machine, TheMonitorGetsTheFilledRecord) {
    std::string cfg = m.write_config(m.good_config("cpibs 2 4\n"));
    boot(cfg);
    static int key;
    static std::string name;
    key = m.key;
    name = cfg + ":";
    Child c = start(cfg, PIB_ODBC, 4, [] {
        fake_teskmon_hook = [](pinfo_t* p) {
            // Each group of checks has its own bit, and the negated sum comes back as rc: a wrong
            // key (4) together with a bad semaphore id (16) would give -20.
            int bad = 0;
            if (p->ra != (char*)VM_GLOBAL_ADDR) bad |= 1;
            if (p->bufaddr != (char*)VM_BUFFER_ADDR) bad |= 2;
            if (p->key != key || p->npibs != 10 || p->nphts != 2) bad |= 4;
            if (p->own_pib != 2 || p->pid != getpid()) bad |= 8;
            if (p->semid < 0 || p->msgid < 0 || p->msgidflush < 0 || p->msgid == p->msgidflush) bad |= 16;
            if (p->coresz != 512 || p->ndisks != 1 || p->ntapes != 1) bad |= 32;
            if (!p->logon_input || strcmp(p->logon_input, "") != 0) bad |= 64;
            // start passes OPT_RETURN alone, so OPT_QUIET must have been added on the way to the
            // monitor.
            if (!(p->flags & OPT_RETURN) || !(p->flags & OPT_QUIET)) bad |= 128;
            if (!p->name || name != p->name) bad |= 256;
            if (p->ftty_in != -1 || p->ftty_out != -1) bad |= 512;
            if (p->disktbl != reinterpret_cast<einfo_t*>(p->ra + MCB_EINFO)->disks) bad |= 1024;
            return bad ? -bad : -1013;
        };
    });
    Result r = finish(c);
    EXPECT_EQ(-1013, r.rc);
}

TEST_F(Machine, ConfiguredUserOwnsTheObjectsAndRootRemovesThem) {
    std::string cfg = m.write_config(m.good_config("user nobody\n"));
    boot(cfg);
    auto lines = m.ipcs_lines();
    // Counted because the check on the mode would pass unnoticed if no queue were listed.
    int msgs = 0;
    for (auto& l : lines) {
        EXPECT_NE(std::string::npos, l.find(" nobody ")) << l;
        if (l.rfind("msg", 0) == 0) {
            msgs++;
            EXPECT_NE(std::string::npos, l.find(" 660 ")) << l;
        }
    }
    EXPECT_EQ(2, msgs) << [&] { std::string a; for (auto& l : lines) a += l; return a; }();
    EXPECT_EQ(-1013, stop_line0().rc);
    EXPECT_TRUE(m.ipcs_lines().empty());
}
