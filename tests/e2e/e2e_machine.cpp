// A machine as a user makes and runs it: q4mkmachine writes it, q4machine boots it with the real
// monitor in the background and stops it through its signaler. Each test's machine lives in its own
// folder under its own key.
#include <gtest/gtest.h>
#include <chrono>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/test_machine.h"
#include "q4/mcb.h"
#include "vmhost/vmhost.h"

namespace {

using q4test::booted_machine;

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Pids of the processes whose environment names the machine's folder: every process of a machine
// that q4machine started (line 0, the signaler, the flushers) inherits it.
std::vector<int> machine_processes(const booted_machine& m) {
    std::vector<int> out;
    const std::string mark = "Q4_LIBDIR=" + m.dir;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        const std::string env = read_all(std::string("/proc/") + e->d_name + "/environ");
        // Each entry ends with a NUL byte.
        if (env.find(mark + '\0') != std::string::npos) {
            // A zombie keeps its environment unreadable; only processes still running count.
            const std::string stat = read_all(std::string("/proc/") + e->d_name + "/stat");
            const size_t rp = stat.rfind(')');
            if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') continue;
            out.push_back(pid);
        }
    }
    closedir(d);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

size_t count_section(const std::vector<std::string>& lines, const char* section) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(section, 0) == 0; }));
}

}  // namespace

TEST(Machine, MadeMachineBootsShowsItsObjectsAndStopsCleanly) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    // The configuration is its maker's (root's, when root made it for the host user) and nobody
    // else may write it.
    struct stat st;
    ASSERT_EQ(0, stat(m.config.c_str(), &st));
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(0u, st.st_mode & 022);
    ASSERT_TRUE(m.start());

    const auto lines = m.ipcs();
    const std::string all = joined(lines);
    // The frame buffers, the global segment, the ABS and the shared BASIC segment (the program
    // cache); the semaphore set; both queues.
    EXPECT_EQ(4u, count_section(lines, "shm ")) << all;
    EXPECT_EQ(1u, count_section(lines, "sem ")) << all;
    EXPECT_EQ(2u, count_section(lines, "msg ")) << all;
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("is running")) << out;
    EXPECT_NE(std::string::npos, out.find("Signaler pid")) << out;
    const auto procs = machine_processes(m);
    // The signaler and its flusher run in the background.
    EXPECT_GE(procs.size(), 2u);

    ASSERT_TRUE(m.stop());
    const std::vector<std::string> left = m.ipcs();
    EXPECT_TRUE(left.empty()) << joined(left);
    EXPECT_TRUE(machine_processes(m).empty());
    EXPECT_EQ(1, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("not running")) << out;
}

// The boot count that each boot advances in system frame 12 (FID 12 lies at KB 8 + 11 * 4).
int boot_count(const booted_machine& m) {
    const std::string disk = read_all(m.dir + "disk0.dsk");
    const size_t at = (8 + 11 * 4) * 1024 + 0x31A;
    if (disk.size() < at + 2) return -1;
    return uint8_t(disk[at]) | uint8_t(disk[at + 1]) << 8;
}

TEST(Machine, TheSameFolderBootsAgainAfterAStop) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    const int made = boot_count(m);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.stop());
    // The stop wrote the boot's changes of the system frames back.
    const int first = boot_count(m);
    EXPECT_EQ(made + 1, first);
    ASSERT_TRUE(m.start());
    EXPECT_FALSE(m.ipcs().empty());
    // A start of a running machine changes nothing.
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "start", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("is running")) << out;
    ASSERT_TRUE(m.stop());
    EXPECT_TRUE(machine_processes(m).empty());
    EXPECT_EQ(first % 15 + 1, boot_count(m));
}

TEST(Machine, DamagedDiskHeaderRefusesTheBootAndOverwritesNothing) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    const std::string disk = m.dir + "disk0.dsk";
    {
        const int fd = open(disk.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const uint16_t bad = 0x1234;
        ASSERT_EQ(2, pwrite(fd, &bad, 2, 4 * 1024));
        close(fd);
    }
    const std::string before = read_all(disk);
    EXPECT_FALSE(m.start());
    std::string out;
    EXPECT_NE(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out));
    const std::string log = read_all(m.dir + "q4machine.log");
    EXPECT_NE(std::string::npos, log.find("-1018")) << log;
    EXPECT_TRUE(read_all(disk) == before) << "the refused boot wrote to the disk";
    EXPECT_TRUE(machine_processes(m).empty());
    const std::vector<std::string> left = m.ipcs();
    EXPECT_TRUE(left.empty()) << joined(left);
}

TEST(Machine, StopOfAMachineThatDoesNotRunSaysSo) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "stop", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("not running")) << out;
    EXPECT_EQ(2, m.run({booted_machine::machine_path(), "restart", m.dir}, &out)) << out;
}

// A harness that gives up on a machine takes its IPC objects and its folder without a stop: the
// signaler and the flushers, blocked on their queues, find the machine gone and end by themselves
// rather than keep its removed segments in memory for good.
TEST(Machine, DaemonsOfAMachineRemovedUnderThemEndByThemselves) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    const std::vector<int> before = machine_processes(m);
    ASSERT_FALSE(before.empty());
    EXPECT_GT(q4test::remove_ipc(m.key), 0);
    q4test::remove_dir(m.dir);
    m.running = false;
    std::vector<int> left = before;
    for (int waited = 0; waited < 300 && !left.empty(); ++waited) {
        usleep(100000);
        left = machine_processes(m);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the removed machine still run, pid " << left[0];
    for (int pid : left) kill(pid, SIGKILL);
    const std::vector<std::string> objects = m.ipcs();
    EXPECT_TRUE(objects.empty()) << joined(objects);
}

namespace {

// The machine's processes that retitled themselves as its signaler.
size_t signalers(const booted_machine& m) {
    size_t n = 0;
    for (int pid : machine_processes(m)) {
        const std::string cmd = read_all("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmd.find("Signaler") != std::string::npos) n++;
    }
    return n;
}

// q4machine cmd on m in a process of its own, started now: its pid; its exit status comes from
// finish(), its output then lies in DIR/<cmd>.<pid>.out.
pid_t machine_command(const booted_machine& m, const std::string& cmd) {
    const pid_t p = fork();
    if (p == 0) {
        std::string out;
        const int rc = m.run({booted_machine::machine_path(), cmd, m.dir, "--wait", "60"}, &out);
        std::ofstream(m.dir + cmd + "." + std::to_string(getpid()) + ".out") << out;
        _exit(rc);
    }
    return p;
}

// reaped: its status when it was reaped already.
int finish(const booted_machine& m, const std::string& cmd, pid_t p, std::string* out, const int* reaped = nullptr) {
    int st = reaped ? *reaped : 0;
    while (!reaped && waitpid(p, &st, 0) < 0 && errno == EINTR) {}
    *out = read_all(m.dir + cmd + "." + std::to_string(p) + ".out");
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The running machine's signaler pid as its global segment holds it (0 when there is none).
int signaler_pid(const booted_machine& m) {
    const int gid = shmget(key_t(uint32_t(m.key) | VM_KEY_GLOBAL), 0, 0);
    void* g = gid >= 0 ? shmat(gid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    if (g == reinterpret_cast<void*>(-1)) return 0;
    const int pid = __atomic_load_n(&static_cast<const MCB*>(g)->signaler_pid, __ATOMIC_SEQ_CST);
    shmdt(g);
    return pid;
}

// SIGKILL to every process of the machine, as a person's kill -9 sends it, each process then held at
// its end as a loaded host may leave it for a while (it still holds its files, the folder's lock
// among them, until it is let go): the pids held. Root traces them; without that right they just die.
std::vector<int> kill_and_hold(const booted_machine& m) {
    std::vector<int> pids = machine_processes(m), held;
    // The flushers first: flusher 0 would start a new signaler if it saw the old one gone.
    std::sort(pids.rbegin(), pids.rend());
    for (int pid : pids)
        if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) == 0) held.push_back(pid);
    for (int pid : pids) kill(pid, SIGKILL);
    for (int pid : held) {
        int st = 0;
        while (waitpid(pid, &st, __WALL) == pid && WIFSTOPPED(st) && (st >> 16) != PTRACE_EVENT_EXIT)
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    return held;
}

void let_go(const std::vector<int>& held) {
    for (int pid : held) ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
}

// Waits up to ms milliseconds for the first of the processes ps to end (reaped, its status kept in
// st[i] and done[i] set); whether one did.
bool first_ends(const pid_t (&ps)[2], int ms, int (&st)[2], bool (&done)[2]) {
    for (int waited = 0; waited < ms; waited += 10) {
        for (int i = 0; i < 2; i++)
            if (!done[i] && waitpid(ps[i], &st[i], WNOHANG) == ps[i]) done[i] = true;
        if (done[0] || done[1]) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

// Two starts at once right after a crash (the start checks the files first, which widens the
// window): one boots the machine and says so, the other refuses, and no process of the loser is
// left behind. The killed machine's processes may still be ending when the starts look.
TEST(Machine, TwoStartsAtOnceBootOneMachine) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    const std::vector<int> held = kill_and_hold(m);
    const pid_t starts[2] = {machine_command(m, "start"), machine_command(m, "start")};
    // The killed machine is let go once one start has answered and the other has had time to look.
    int st[2] = {0, 0};
    bool done[2] = {false, false};
    if (first_ends(starts, 60000, st, done)) first_ends(starts, 2000, st, done);
    let_go(held);
    std::string out_a, out_b;
    const int rc_a = finish(m, "start", starts[0], &out_a, done[0] ? &st[0] : nullptr);
    const int rc_b = finish(m, "start", starts[1], &out_b, done[1] ? &st[1] : nullptr);
    m.running = true;
    // Exactly one start booted; the other refused with its reason (or, had it come after the boot,
    // found the machine running).
    const int booted = (out_a.find("started") != std::string::npos) + (out_b.find("started") != std::string::npos);
    EXPECT_EQ(1, booted) << out_a << "\n---\n" << out_b;
    const std::string& loser = out_a.find("started") != std::string::npos ? out_b : out_a;
    const int loser_rc = out_a.find("started") != std::string::npos ? rc_b : rc_a;
    if (loser.find("is running") == std::string::npos) {
        EXPECT_NE(0, loser_rc) << loser;
        EXPECT_NE(std::string::npos, loser.find("in progress")) << loser;
    }
    EXPECT_EQ(1u, signalers(m));
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
    ASSERT_TRUE(m.stop());
    EXPECT_TRUE(machine_processes(m).empty());
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
}

// A start 50 ms after a stop began waits for the stop and boots a machine that the stop leaves
// alone: it still runs afterwards, and its own stop is clean.
TEST(Machine, StartDuringAStopWaitsForIt) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    const pid_t s = machine_command(m, "stop");
    // The stop has begun once the signaler takes the shutdown (its pid turns negative).
    for (int i = 0; i < 500 && signaler_pid(m) > 0; i++) usleep(10000);
    usleep(50000);
    std::string out;
    const int rc = m.run({booted_machine::machine_path(), "start", m.dir, "--wait", "60"}, &out);
    std::string stop_out;
    EXPECT_EQ(0, finish(m, "stop", s, &stop_out)) << stop_out;
    ASSERT_EQ(0, rc) << out;
    m.running = true;
    EXPECT_NE(std::string::npos, out.find("started")) << out;
    EXPECT_EQ(1u, signalers(m));
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("last stop was clean")) << out;
    ASSERT_TRUE(m.stop());
    EXPECT_EQ(1, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("last stop was clean")) << out;
}

// Two folders made with the same key: a client that logs on through the second (whose user and
// password the first machine also knows) is refused instead of reaching the first machine.
TEST(Machine, LogOnThroughAnotherFolderWithTheSameKeyIsRefused) {
    booted_machine first, second;
    second.key = first.key;
    second.user = first.user;
    second.password = first.password;
    ASSERT_TRUE(first.make());
    ASSERT_TRUE(second.make());
    ASSERT_TRUE(first.start());
    {
        q4test::client ok;
        EXPECT_EQ(0, ok.start(first)) << ok.log();
    }
    q4test::client c;
    EXPECT_NE(0, c.start(second)) << c.log();
    c.finish();
    // The refused log-on left the first machine as it was.
    q4test::client again;
    EXPECT_EQ(0, again.start(first)) << again.log();
    again.finish();
    ASSERT_TRUE(first.stop());
}

// A configuration not made by q4mkmachine whose tables leave the pool too few buffers (512 lines and
// 40 phantoms in 2,048 KB): the boot refuses it at once, naming the core that fits and the lines
// that fit, and leaves no process and no IPC object behind; the core it names boots.
TEST(Machine, ABootWhoseTablesExceedThePoolIsRefusedWithWhatFits) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    auto configure = [&](const std::string& core) {
        std::istringstream in(read_all(m.config));
        std::string text, l;
        while (std::getline(in, l)) {
            if (l.rfind("core ", 0) == 0) l = "core " + core + l.substr(l.find(' ', 5));
            else if (l.rfind("pibs ", 0) == 0) l = "pibs 512";
            else if (l.rfind("phantoms ", 0) == 0) l = "phantoms 40";
            text += l + "\n";
        }
        std::ofstream(m.config) << text;
    };
    configure("2048");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.start());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    const std::string log = read_all(m.dir + "q4machine.log");
    const std::string said = "The pool of 2048 KB leaves ";
    const size_t at = log.find(said);
    ASSERT_NE(std::string::npos, at) << log;
    EXPECT_NE(std::string::npos, log.find("beside the tables of 512 lines and 40 phantoms", at)) << log;
    EXPECT_NE(std::string::npos, log.find("or at most ", at)) << log;
    EXPECT_TRUE(machine_processes(m).empty());
    const std::vector<std::string> left = m.ipcs();
    EXPECT_TRUE(left.empty()) << joined(left);
    const size_t core_at = log.find("give a core of ", at);
    ASSERT_NE(std::string::npos, core_at) << log;
    configure(std::to_string(std::atoi(log.c_str() + core_at + 15)));
    ASSERT_TRUE(m.start()) << read_all(m.dir + "q4machine.log");
    EXPECT_TRUE(m.stop());
}

// Lines and phantoms whose tables leave the pool too few buffers are refused, with what fits; the
// core it names boots a machine a client works on.
TEST(Machine, APoolTooSmallForItsLinesIsRefusedWithTheCoreThatFits) {
    booted_machine m;
    std::string out;
    const std::vector<std::string> lines = {"--phantoms", "40", "--core-kb", "2048"};
    m.make(512, 0, lines);
    const std::string config = read_all(m.config);
    EXPECT_EQ(std::string::npos, config.find("core")) << "a refused machine was written";
    // The refusal's message, as the tool prints it.
    std::vector<std::string> argv = {booted_machine::mkmachine_path(), m.dir + "x", "--user", m.user,
                                     "--password-file", m.dir + "password", "--lines", "512", "--phantoms", "40",
                                     "--core-kb", "2048"};
    EXPECT_NE(0, m.run(argv, &out));
    const size_t at = out.find("--core-kb ");
    ASSERT_NE(std::string::npos, at) << out;
    const std::string core = std::to_string(std::atoi(out.c_str() + at + 10));
    EXPECT_NE(std::string::npos, out.find("at most")) << out;
    ASSERT_TRUE(m.make(512, 0, {"--phantoms", "40", "--core-kb", core, "--force"})) << out;
    ASSERT_TRUE(m.start());
    q4test::client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    EXPECT_EQ(0, c.write_item(f, "x", "fits"));
    std::string t;
    EXPECT_EQ(0, c.read_item(f, "x", &t));
    EXPECT_EQ("fits", t);
    c.finish();
    ASSERT_TRUE(m.stop());
}

// ---- links the host user plants in the folder ----

namespace {

// Runs fn as the machine's host user when the test runs as root (as itself otherwise): the folder
// is that user's, and a program of the user's, or the user, may put anything in it. Whether fn held.
template <typename Fn>
bool as_host_user(Fn fn) {
    const pid_t p = fork();
    if (p == 0) {
        if (geteuid() == 0) {
            const passwd* pw = getpwnam(booted_machine::test_host_user());
            if (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
        }
        _exit(fn() ? 0 : 1);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Files only root may read or write (0600, the test's when it does not run as root), in a folder of
// their own, each holding its own name: the targets of the links planted.
struct targets {
    std::string dir = q4test::make_dir("q4tg");
    std::string path(const std::string& name) const { return dir + name; }
    void make(const std::vector<std::string>& names) const {
        for (const std::string& n : names) {
            std::ofstream(path(n)) << "root's own " << n << "\n";
            chmod(path(n).c_str(), 0600);
        }
        chmod(dir.c_str(), 0755);
    }
    bool unchanged(const std::string& name) const { return read_all(path(name)) == "root's own " + name + "\n"; }
    ~targets() { q4test::remove_dir(dir); }
};

// Plants, as the host user, a link named name in the folder to the target of the same name.
bool plant(const booted_machine& m, const targets& t, const std::string& name) {
    return as_host_user([&] {
        unlink((m.dir + name).c_str());
        return symlink(t.path(name).c_str(), (m.dir + name).c_str()) == 0;
    });
}

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void kill_machine(const booted_machine& m) {
    for (int pid : machine_processes(m)) kill(pid, SIGKILL);
    for (int waited = 0; waited < 200 && !machine_processes(m).empty(); ++waited) usleep(20000);
}

}  // namespace

// A killed machine whose folder holds links, planted by its host user, named as its boot log, its
// last check's record, its journal and its disk: root's start, check and start --repair refuse the
// disk and the journal, saying so, and leave every link's target byte for byte as it was; with the
// disk and journal back, the check and the start make the log and the record anew beside the links'
// targets. (Root's q4machine used to append to the log's target, overwrite the record's and truncate
// the journal's.)
TEST(Machine, RootsToolsWriteThroughNoLinkTheHostUserPlants) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    kill_machine(m);
    m.running = false;
    const std::vector<std::string> names = {"q4machine.log", "q4check.last", "disk0.dsk.journal", "disk0.dsk"};
    targets t;
    t.make(names);
    const std::string disk = m.dir + "disk0.dsk", journal = disk + ".journal";
    ASSERT_EQ(0, rename(disk.c_str(), (m.dir + "real.dsk").c_str()));
    if (access(journal.c_str(), F_OK) == 0) ASSERT_EQ(0, rename(journal.c_str(), (m.dir + "real.journal").c_str()));
    for (const std::string& n : names) ASSERT_TRUE(plant(m, t, n)) << n;
    const std::vector<std::vector<std::string>> commands = {
        {booted_machine::machine_path(), "start", m.dir, "--wait", "20"},
        {booted_machine::machine_path(), "check", m.dir},
        {booted_machine::machine_path(), "start", m.dir, "--repair", "--wait", "20"},
    };
    for (const auto& cmd : commands) {
        SCOPED_TRACE(cmd[1] + (cmd.size() > 3 ? " " + cmd[3] : ""));
        std::string out;
        EXPECT_NE(0, m.run(cmd, &out)) << out;
        EXPECT_NE(std::string::npos, out.find(disk + " (a disk of the machine) refused: it is a symbolic link")) << out;
        EXPECT_NE(std::string::npos, out.find(journal + " (the write-back journal) refused: it is a symbolic link"))
            << out;
        for (const std::string& n : names) EXPECT_TRUE(t.unchanged(n)) << n;
        EXPECT_TRUE(machine_processes(m).empty());
    }
    // The disk and the journal back: the check, then the start after the kill, write their record and
    // log anew in place of the links.
    ASSERT_EQ(0, unlink(disk.c_str()));
    ASSERT_EQ(0, unlink(journal.c_str()));
    ASSERT_EQ(0, rename((m.dir + "real.dsk").c_str(), disk.c_str()));
    if (access((m.dir + "real.journal").c_str(), F_OK) == 0) ASSERT_EQ(0, rename((m.dir + "real.journal").c_str(), journal.c_str()));
    std::string out;
    m.run({booted_machine::machine_path(), "check", m.dir}, &out);
    EXPECT_NE(std::string::npos, out.find("q4check.last (the last check's record) refused: it is a symbolic link")) << out;
    EXPECT_FALSE(is_link(m.dir + "q4check.last"));
    ASSERT_TRUE(plant(m, t, "q4check.last"));
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "start", m.dir, "--wait", "60"}, &out)) << out;
    m.running = true;
    EXPECT_NE(std::string::npos, out.find("q4machine.log (the boot's log) refused: it is a symbolic link")) << out;
    for (const std::string& n : names) EXPECT_TRUE(t.unchanged(n)) << n;
    EXPECT_FALSE(is_link(m.dir + "q4machine.log"));
    EXPECT_FALSE(is_link(m.dir + "q4check.last"));
    EXPECT_NE(std::string::npos, read_all(m.dir + "q4machine.log").find("accepts log-ons"));
    ASSERT_TRUE(m.stop());
}

// q4mkmachine --force over a folder where the host user planted links under the names of the
// machine's files (its own, and those the running machine and q4machine keep): the machine is made
// anew, no link is left, and no link's target changed. (A journal link used to survive the remake.)
TEST(Machine, AForcedRemakeLeavesNoLinkAndWritesThroughNone) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    const std::vector<std::string> names = {"tesk0", "disk0.dsk", "disk0.dsk.journal", "msg.txt", "link.secret",
                                            "yx.log", "q4machine.log", "q4check.last", "q4machine.lock",
                                            "q4machine.running", "sdb.help"};
    targets t;
    t.make(names);
    for (const std::string& n : names) ASSERT_TRUE(plant(m, t, n)) << n;
    ASSERT_TRUE(m.make(12, 0, {"--force"}));
    for (const std::string& n : names) {
        EXPECT_FALSE(is_link(m.dir + n)) << n;
        EXPECT_TRUE(t.unchanged(n)) << n;
    }
    ASSERT_TRUE(m.start());
    q4test::client c;
    EXPECT_EQ(0, c.start(m)) << c.log();
    c.finish();
    ASSERT_TRUE(m.stop());
}
