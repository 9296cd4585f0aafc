// q4machine: starts, stops and shows a machine that q4mkmachine wrote.
//
//   q4machine start|stop|status DIR [--name NAME] [--wait SECONDS]
//
// The machine is the configuration DIR/NAME (NAME defaults to tesk0); a log-on names it by that
// path. Every process q4machine starts finds the machine's files and writes its logs in DIR
// (Q4_LIBDIR, Q4_TMPDIR and Q4_USRTMP name DIR), so that machines in different folders never meet.
//
// start  boots line 0 in a session of its own, detached from the caller's terminal: the boot forks
//        the flush process, which boots the machine and becomes its signaler, and the signaler
//        forks the flushers. Returns 0 once the machine accepts log-ons, 1 when it did not come up
//        within the wait (the boot's messages are in DIR/q4machine.log, shown on standard error).
//        After an unclean stop, or a clean one whose journal still lists frames updates in flight
//        had taken, it first checks the files and rebuilds the free chain. A journal damaged in
//        the middle of its chain is refused unless --repair is given.
//        A configuration whose key a machine of another folder holds, or whose disk file another
//        running machine holds (its processes lock each of its disk files), is refused, naming
//        that machine: a copy of a folder must have a key and a disk of its own.
// stop   sends the shutdown request to the signaler, which has every modified frame written back
//        and every process of the machine ended; waits for them, then removes whatever IPC object
//        of the machine is left. 0 when no process and no object remains; 1 when the processes had
//        to be killed (each named by its pid and role: signaler, flusher n, line n; those a kill
//        did not end are named again), or when the last write-back pass did not reach the disk
//        (the error and the file are named; the journal is kept and the next start replays it).
//        A machine whose signaler was killed while other processes of it still run (its pool holds
//        what they changed) first has a signaler brought back, whose shutdown writes the pool back;
//        when none comes back the stop answers 1 and leaves the machine as it is.
// status 0 and the host's status display when the machine runs, 1 when it does not; a machine
//        whose signaler was killed while processes of it still run is named so.
//
// One start, stop or check of a folder at a time: each holds DIR/q4machine.lock (flock) while it
// works. A start refuses while another start or a check holds it and waits for a stop to finish.
// The running machine holds DIR/q4machine.running from the look before its boot until its last
// process ends (line 0, the signaler and the flushers share the lock the start took); a start that
// finds it held by no running machine waits for the old machine's processes to end, and the stop
// removes the machine's IPC objects only once it is free.
//
// The folder belongs to the machine's host user, who may put a link, a FIFO or a folder under any
// name in it. Run by root, q4machine takes that user's identity (groups, then real, effective and
// saved ids) before it touches any file of the folder, as every process of the machine does, and
// every file of the folder is opened without following a link at its name and used only when it is
// a regular file: a journal or a disk that is not is refused with a message, and its own log and the
// last check's record are made anew in place of such an entry. Nothing is written through a link.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <unordered_map>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "q4/daemon_cb.h"
#include "q4/daemon_msg.h"
#include "q4/mcb.h"
#include "q4/pib.h"
#include "q4/paths.h"
#include "q4/pinfo.h"
#include "q4/power_marks.h"
#include "q4/disk_header.h"
#include "q4/einfo.h"
#include "q4/errlog_rec.h"
#include "q4/image_root.h"
#include "q4/journal.h"
#include "q4/machine_lock.h"
#include "image/store/fcheck.h"
#include "image/store/memstore.h"
#include "q4/proc_alive.h"
#include "vmhost/vmhost.h"

namespace {

struct options {
    std::string cmd, dir, name = "tesk0";
    int wait = 60;
    bool repair = false;   // start: boot a machine whose journal is damaged, after the check's repair
};

std::string g_config;   // absolute path of the configuration
uint32_t g_key;         // the machine's IPC key K
// The configuration's nice value and its increment for line 0 and the daemons (the start-up's
// defaults: 0 and 4), and the nice value q4machine hands line 0 when it has set the daemons' priority
// itself, before it left root (0: line 0 sets it).
int g_nice = 0, g_niceincr = 4, g_line0_nice = 0;
std::string g_folder;   // the machine's folder (ends with '/'), the host user's

void read_disks();

const char* const kHelp =
    "Usage: q4machine COMMAND DIR [--name NAME] [--wait SECONDS] [--repair]\n"
    "Start, stop, show or check the machine q4mkmachine made in the folder DIR.\n"
    "\n"
    "Commands:\n"
    "  start   boot the machine in the background; 0 once it accepts log-ons, 1\n"
    "          when it did not come up within the wait (its boot messages are in\n"
    "          DIR/q4machine.log). After an unclean stop it checks every file first.\n"
    "  stop    have every modified frame written back and every process of the\n"
    "          machine ended; 0 when nothing of the machine is left. A machine\n"
    "          that does not stop within the wait has its processes killed (the\n"
    "          next start checks the files). A machine whose signaler was killed\n"
    "          gets one back first, to write back its pool.\n"
    "  status  0 and the machine's status when it runs, 1 when it does not; says\n"
    "          whether the last stop was clean\n"
    "  check   check the files of a stopped machine; 0 when they are sound\n"
    "\n"
    "Options (defaults in brackets):\n"
    "  --name NAME      the configuration file in DIR, also the machine's name\n"
    "                   [tesk0]; a log-on names the machine by DIR/NAME\n"
    "  --wait SECONDS   the longest wait of start and stop [60]\n"
    "  --repair         start: boot a machine whose write-back journal is damaged,\n"
    "                   after the check has repaired its files [off: such a\n"
    "                   machine is refused]\n"
    "  -h, --help       show this help\n"
    "\n"
    "Files in DIR: tesk0 (configuration), disk0.dsk (disk), disk0.dsk.journal,\n"
    "q4machine.log (boot messages), yx.log (error log).\n";

int usage() {
    std::fprintf(stderr, "usage: q4machine start|stop|status|check DIR [--name NAME] [--wait SECONDS] [--repair]\n"
                         "Try 'q4machine --help'.\n");
    return 2;
}

bool wants_help(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) return true;
    return false;
}

bool parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!std::strcmp(a, "--name") && v) o->name = v, i++;
        else if (!std::strcmp(a, "--wait") && v) o->wait = std::atoi(v), i++;
        else if (!std::strcmp(a, "--repair")) o->repair = true;
        else if (a[0] == '-') return false;
        else if (o->cmd.empty()) o->cmd = a;
        else if (o->dir.empty()) o->dir = a;
        else return false;
    }
    return !o->cmd.empty() && !o->dir.empty() && o->wait > 0 && o->name.find('/') == std::string::npos;
}

// The machine's folder made absolute (the processes of the machine change their working folder),
// and named for every process started from here.
bool set_places(options* o) {
    char real[4096];
    if (!realpath(o->dir.c_str(), real)) {
        std::fprintf(stderr, "q4machine: %s: %s\n", o->dir.c_str(), std::strerror(errno));
        return false;
    }
    o->dir = std::string(real) + "/";
    g_folder = o->dir;
    g_config = o->dir + o->name;
    struct stat st;
    if (stat(g_config.c_str(), &st) != 0) {
        std::fprintf(stderr, "q4machine: %s: %s\n", g_config.c_str(), std::strerror(errno));
        return false;
    }
    setenv("Q4_LIBDIR", o->dir.c_str(), 1);
    setenv("Q4_TMPDIR", o->dir.c_str(), 1);
    setenv("Q4_USRTMP", o->dir.c_str(), 1);
    // The key, from the configuration's core line (the reader ends the program on a bad file).
    if (tesk_init_quick_read_config(g_config.c_str()) != 1) {
        std::fprintf(stderr, "q4machine: %s: no core line\n", g_config.c_str());
        return false;
    }
    g_key = uint32_t(pinfo.key);
    read_disks();
    return true;
}

// A killed process or one on its way out is counted gone: the folder's machine lock, which it holds
// until its very end, is what the start waits on before it boots.
bool alive(int pid) { return q4::pid_staying(pid); }

// The disks of the configuration: path and the KB it spans in its file (start + size).
struct disk_line {
    std::string path;
    long long start_kb = 0, end_kb = 0;
};
std::vector<disk_line> g_disks;

void read_disks() {
    FILE* f = std::fopen(g_config.c_str(), "r");
    if (!f) return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        char word[16], path[128];
        long long start = 0, size = 0;
        if (std::sscanf(line, "%15s %127s %lld %lld", word, path, &start, &size) == 4 && !std::strcmp(word, "disk"))
            g_disks.push_back({path, start, start + (size & ~3LL)});
        int v = 0;
        if (std::sscanf(line, "%15s %d", word, &v) == 2 && !std::strcmp(word, "nice")) g_nice = v;
        if (std::sscanf(line, "%15s %d", word, &v) == 2 && !std::strcmp(word, "niceincr")) g_niceincr = v;
    }
    std::fclose(f);
}

// ---- the folder's files ----

// Says that the entry at path (what it is for) was refused, and why (errno e).
void say_refused(const std::string& path, const char* what, int e) {
    const char* kind = e == ELOOP ? "it is a symbolic link" : e == EINVAL ? "it is not a regular file" : std::strerror(e);
    std::fprintf(stderr, "q4machine: %s (%s) refused: %s; nothing is read or written through it\n", path.c_str(), what,
                 kind);
}

// Opens path with flags (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added) when the entry is a regular file,
// or a block device when device_ok; -1 otherwise, with errno: ELOOP for a link, EINVAL for another
// kind. A refusal is said when what names the file (a missing file is not refused).
int open_own(const std::string& path, int flags, const char* what, bool device_ok = false, mode_t mode = 0640) {
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    int e = errno;
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (device_ok && S_ISBLK(st.st_mode))))) {
        close(fd);
        fd = -1;
        e = EINVAL;
    }
    if (fd >= 0) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        return fd;
    }
    if (what && e != ENOENT) say_refused(path, what, e);
    errno = e;
    return -1;
}

// A file of q4machine's own (its log, the last check's record) opened for writing: an entry in its
// place that is a link or no regular file is removed, said, and the file made anew.
int open_own_writing(const std::string& path, int flags, const char* what) {
    const int fd = open_own(path, flags | O_WRONLY | O_CREAT, nullptr);
    if (fd >= 0 || (errno != ELOOP && errno != EINVAL)) return fd;
    say_refused(path, what, errno);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "q4machine: %s cannot be removed: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    std::fprintf(stderr, "q4machine: %s made anew\n", path.c_str());
    return open_own(path, flags | O_WRONLY | O_CREAT | O_EXCL, what);
}

FILE* fopen_own_append(const std::string& path, const char* what) {
    const int fd = open_own_writing(path, O_APPEND, what);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (fd >= 0 && !f) close(fd);
    return f;
}

// Whether a disk lies in the machine's folder, the host user's: its entry there must not be a link.
bool in_folder(const std::string& path) { return path.compare(0, g_folder.size(), g_folder) == 0; }

// The disk's descriptor: without following a link at its name when it lies in the folder.
int open_disk_file(const disk_line& d, int flags, const char* what) {
    if (in_folder(d.path)) return open_own(d.path, flags, what, true);
    return open(d.path.c_str(), flags | O_CLOEXEC);
}

// The machine's disks in its folder and the journal beside the first are its own regular files (a
// journal may be missing): a link or another kind of entry is refused, with a message, before a
// start or a check reads or writes anything of the machine.
bool machine_files_sound() {
    bool ok = true;
    for (const disk_line& d : g_disks) {
        struct stat st;
        if (!in_folder(d.path) || lstat(d.path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
            say_refused(d.path, "a disk of the machine", S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
            ok = false;
        }
    }
    struct stat st;
    const std::string journal = g_disks.empty() ? "" : g_disks[0].path + q4::kJournalSuffix;
    if (!journal.empty() && lstat(journal.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        say_refused(journal, "the write-back journal", S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
        ok = false;
    }
    return ok;
}

// Files of the folder an earlier q4machine made as root (its locks, log and check record): given to
// the host user, whose identity q4machine takes, when each is a regular file of root's with no
// other name (so no file of root's that the folder only links to).
void give_old_files(const options& o, uid_t u, gid_t g) {
    for (const char* name : {"q4machine.lock", "q4machine.running", "q4machine.log", "q4check.last"}) {
        const int fd = open((o.dir + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1)
            if (fchown(fd, u, g) != 0) {}
        if (fd >= 0) close(fd);
    }
}

// Run by root, q4machine goes on as the machine's host user (the configuration, root's, names it):
// its files and every process it starts are that user's. Line 0 and the daemons keep the priority
// they took as root's processes: q4machine gives it to itself before it leaves root. A machine that
// runs as root, or names no host user, leaves q4machine root.
bool take_host_user(const options& o) {
    if (geteuid() != 0 && getuid() != 0) return true;
    const char* name = vm_config_host_user();
    const passwd* pw = name[0] ? getpwnam(name) : nullptr;
    if (name[0] && !pw) {
        std::fprintf(stderr, "q4machine: the host user %s of %s does not exist\n", name, g_config.c_str());
        return false;
    }
    if (!pw || pw->pw_uid == 0) return true;
    give_old_files(o, pw->pw_uid, pw->pw_gid);
    if (o.cmd == "start" && g_niceincr && setpriority(PRIO_PROCESS, 0, g_nice - g_niceincr) == 0) g_line0_nice = g_niceincr;
    const char* failed = nullptr;
    if (vm_become_user(name, &failed) != 0) {
        std::fprintf(stderr, "q4machine: cannot take the host user %s: %s: %s\n", name, failed, std::strerror(errno));
        return false;
    }
    return true;
}

// A disk file shorter than its configuration would be read past its end: refused with its sizes.
bool disks_whole() {
    for (const disk_line& d : g_disks) {
        struct stat st;
        if (stat(d.path.c_str(), &st) != 0) {
            std::fprintf(stderr, "q4machine: disk %s: %s\n", d.path.c_str(), std::strerror(errno));
            return false;
        }
        if (S_ISREG(st.st_mode) && st.st_size < d.end_kb * 1024) {
            std::fprintf(stderr, "q4machine: disk %s holds %lld KB, its configuration needs %lld KB: not started\n",
                         d.path.c_str(), (long long)(st.st_size / 1024), d.end_kb);
            return false;
        }
    }
    return true;
}

// A running machine under this key whose disk is not this folder's is another machine.
bool another_machine(const struct look& l);

// What a look at the running machine found. The segments are attached read-only for the moment of
// the look only: the last process of a machine removes its objects when nothing is attached.
struct look {
    bool present = false;       // the global segment exists
    int signaler = 0;           // MCB signaler pid (negative while shutting down)
    std::string disk;           // the running machine's first disk
    uint8_t boot_found = 0;     // what its boot found (q4/power_marks.h)
    uint32_t check = 0;
    int sig_qid = -1;
    std::vector<int> pids;      // processes of the machine: lines, signaler, flushers
    std::vector<std::string> roles;   // what each of pids is ("signaler", "flusher 1", "line 3")
};

void add_process(look* l, int pid, const std::string& role) {
    l->pids.push_back(pid);
    l->roles.push_back(role);
}

look take_look() {
    look l;
    const int gid = shmget(key_t(g_key | VM_KEY_GLOBAL), 0, 0);
    if (gid < 0) return l;
    l.present = true;
    void* g = shmat(gid, nullptr, SHM_RDONLY);
    if (g == reinterpret_cast<void*>(-1)) return l;
    const MCB* m = static_cast<const MCB*>(g);
    l.signaler = m->signaler_pid;
    l.check = m->check_word;
    const einfo_t* e = reinterpret_cast<const einfo_t*>(static_cast<const char*>(g) + MCB_EINFO);
    l.disk.assign(e->diskpath[0], strnlen(e->diskpath[0], sizeof e->diskpath[0]));
    l.boot_found = m->boot_found;
    l.sig_qid = m->sig_qid;
    if (l.signaler) add_process(&l, l.signaler < 0 ? -l.signaler : l.signaler, "signaler");
    const uint16_t nfl = m->nflushers < q4::kFlusherMax ? m->nflushers : q4::kFlusherMax;
    const flcb_entry* fl = reinterpret_cast<const flcb_entry*>(static_cast<const char*>(g) + q4::kFlcbAt);
    for (int i = 0; i < nfl; i++)
        if (fl[i].pid > 0) add_process(&l, fl[i].pid, "flusher " + std::to_string(i + 1));
    // The PIB table lies at the start of the first buffer segment.
    const uint64_t table = m->pib_table, npibs = m->npibs;
    const int bid = shmget(key_t(g_key), 0, 0);
    void* b = bid >= 0 ? shmat(bid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    struct shmid_ds ds;
    if (b != reinterpret_cast<void*>(-1) && table >= VM_BUFFER_ADDR && shmctl(bid, IPC_STAT, &ds) == 0 &&
        table - VM_BUFFER_ADDR + npibs * sizeof(PIB) <= ds.shm_segsz) {
        const PIB* p = reinterpret_cast<const PIB*>(static_cast<const char*>(b) + (table - VM_BUFFER_ADDR));
        for (uint64_t i = 0; i < npibs; i++)
            if (p[i].pid > 0) add_process(&l, p[i].pid, "line " + std::to_string(p[i].pnum ? p[i].pnum - 1 : int(i)));
    }
    if (b != reinterpret_cast<void*>(-1)) shmdt(b);
    shmdt(g);
    return l;
}

bool running(const look& l) { return l.present && l.signaler > 0 && alive(l.signaler); }

// ---- a running machine's folder ----
// A machine that q4machine started holds its folder's q4machine.running (into which the start wrote
// the configuration's path and the key) and a lock on each of its disk files. A copy of the folder
// names the original's disk and key, so neither tells the two apart; the locks do.

constexpr const char* kMachineLock = "q4machine.running"; // held by the running machine's processes

// Whether some process holds a lock (flock) on the file at path, as /proc/locks shows it (read only:
// a look that took the lock itself could make a start of the holder's folder fail meanwhile).
bool disk_locked(const std::string& path) {
    struct stat st;
    FILE* f = stat(path.c_str(), &st) == 0 ? std::fopen("/proc/locks", "r") : nullptr;
    if (!f) return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        char kind[16];
        unsigned long long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (a waiter's line has "->" for its kind)
        found = std::sscanf(line, "%*d: %15s %*s %*s %*d %*x:%*x:%llu", kind, &inode) == 2 &&
                !std::strcmp(kind, "FLOCK") && inode == st.st_ino;
    }
    std::fclose(f);
    return found;
}

// The folder (ending with '/') of the running machine whose disk is at path, when the disk lies in
// it as q4mkmachine puts it: its machine lock is held. "" when not known.
std::string folder_of_disk(const std::string& path) {
    if (q4::machine_lock_state(path.c_str()) != q4::machine_lock::held) return "";
    return path.substr(0, path.rfind('/') + 1);
}

// The running machine of folder as its machine lock names it ("configuration CONFIG, key KEY"), by
// its folder when the lock cannot be read.
std::string machine_named(const std::string& folder) {
    char text[1200] = {};
    const int fd = open((folder + kMachineLock).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? pread(fd, text, sizeof text - 1, 0) : 0;
    if (fd >= 0) close(fd);
    char config[1100], named[1200];
    unsigned key = 0;
    if (n > 0 && std::sscanf(text, "%1099s %x", config, &key) == 2) {
        std::snprintf(named, sizeof named, "configuration %s, key %x", config, key);
        return named;
    }
    return "folder " + folder;
}

// Written into the machine lock by the start that took it, for machine_named.
void name_machine(int fd) {
    char text[1200];
    const int n = std::snprintf(text, sizeof text, "%s %x\n", g_config.c_str(), g_key);
    if (n < int(sizeof text) && (ftruncate(fd, 0) != 0 || pwrite(fd, text, size_t(n), 0) != n)) {}
}

bool another_machine(const look& l) {
    if (!running(l)) return false;
    const bool other_disk = !g_disks.empty() && !l.disk.empty() && l.disk != g_disks[0].path;
    // A machine whose disk is locked was started by q4machine, from this folder only if it holds
    // this folder's machine lock.
    const q4::machine_lock mine = q4::machine_lock_state(g_config.c_str());
    const bool other_folder =
        (mine == q4::machine_lock::free || mine == q4::machine_lock::absent) && disk_locked(l.disk);
    if (!other_disk && !other_folder) return false;
    const std::string folder = folder_of_disk(l.disk);
    std::fprintf(stderr, "q4machine: key %x is held by another running machine (disk %s%s%s), not by %s\n", g_key,
                 l.disk.c_str(), folder.empty() ? "" : ", ", folder.empty() ? "" : machine_named(folder).c_str(),
                 g_config.c_str());
    return true;
}

int gate_value() {
    const int id = semget(key_t(g_key | VM_KEY_GLOBAL), 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

void nap_ms(int ms) {
    struct timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

void show_log(const options& o) {
    const int fd = open_own(o.dir + "q4machine.log", O_RDONLY, "the boot's log");
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, f)) std::fputs(line, stderr);
    std::fclose(f);
}

// The log's last word on a boot that went well: line 0's end (code 0) is the boot's end, not the
// machine's.
void note_booted(const options& o, int signaler) {
    if (FILE* f = fopen_own_append(o.dir + "q4machine.log", "the boot's log")) {
        std::fprintf(f, "q4machine: the boot is complete and the machine accepts log-ons (line 0 ended as a boot "
                        "does; signaler pid %d)\n", signaler);
        std::fclose(f);
    }
}

int remove_objects();
int stop_locked(const options& o);
int remove_when_ended(const options& o, int wait_ms);
int check_locked(const options& o);
bool any_alive(const std::vector<int>& pids);

// ---- the folder's locks ----

constexpr const char* kCommandLock = "q4machine.lock";   // one start, stop or check at a time

// The lock file's descriptor (not passed to programs the machine runs), -1 with a message when it
// cannot be opened.
int open_lock(const options& o, const char* name) {
    const std::string path = o.dir + name;
    const int fd = open_own(path, O_RDWR | O_CREAT, nullptr, false, 0600);
    if (fd < 0) std::fprintf(stderr, "q4machine: %s: %s\n", path.c_str(),
                             errno == ELOOP ? "a symbolic link, refused" : errno == EINVAL ? "not a regular file, refused"
                                                                                          : std::strerror(errno));
    return fd;
}

// Takes fd's lock, waiting up to wait_ms for it; whether it was taken.
bool take_lock(int fd, int wait_ms) {
    for (int waited = 0;; waited += 50) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (waited >= wait_ms) return false;
        nap_ms(50);
    }
}

// What holds the command lock, as its holder wrote it ("start 1234").
std::string lock_holder(int fd) {
    char text[64] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string s(text, n > 0 ? size_t(n) : 0);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
    return s;
}

void name_holder(int fd, const char* cmd) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%s %d\n", cmd, int(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, size_t(n), 0) != n) {}
}

// The command lock for cmd: a start waits for a stop to end and refuses while a start or a check
// runs; a stop waits for whatever runs; a check refuses. -1 (with the reason) when not taken.
int command_lock(const options& o, const char* cmd) {
    const int fd = open_lock(o, kCommandLock);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::string holder = lock_holder(fd);
        const bool wait = !std::strcmp(cmd, "stop") || (!std::strcmp(cmd, "start") && holder.rfind("stop", 0) == 0);
        if (!wait || !take_lock(fd, o.wait * 1000)) {
            std::fprintf(stderr, "q4machine: %s of %s refused: %s is in progress (%s)\n", cmd, g_config.c_str(),
                         holder.empty() ? "another start, stop or check" : holder.c_str(),
                         wait ? "waited in vain" : "one start, stop or check at a time");
            close(fd);
            return -1;
        }
    }
    name_holder(fd, cmd);
    return fd;
}

// ---- check ----

constexpr const char* kCheckRecord = "q4check.last";   // what the last check found, for status

off_t frame_at(const disk_line& d, uint32_t fid) {
    return off_t(d.start_kb + q4::kDiskFramesKb + (fid - 1) * 4LL) * 1024;
}

bool read_all_of(const std::string& path, std::string* out) {
    const int fd = open_own(path, O_RDONLY, nullptr);
    if (fd < 0) return false;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out->append(buf, size_t(n));
    }
    close(fd);
    return true;
}

// Where the journal is damaged (q4::journal_damage): the byte offset of the later pass found beyond
// the chain's end, 0 when it is not.
size_t g_journal_damage;

constexpr size_t kCachedFrames = 8192;

// The stopped disk as the check's frame store: each frame is read when the check asks for it (the
// journal's image of it when a complete pass holds one), and at most kCachedFrames of those it no
// longer holds are kept; the frames the repair changes stay until they are written back. Memory
// does not grow with the disk, and only frames whose bytes change are written, so a sparse disk
// stays sparse.
struct disk_store {
    hf_store s{};
    int fd = -1;
    uint32_t frames = 0;
    std::string journal_bytes;
    std::unordered_map<uint32_t, const uint8_t*> journal;   // FID: its image in the latest pass
    struct entry {
        frame f;
        int refs = 0;
        bool dirty = false;
    };
    std::unordered_map<uint32_t, entry> cache;
    size_t sweep_at = kCachedFrames;
    bool failed = false;
    q4::pass_mark mark{};     // the disk's pass mark as read
    uint64_t laid_to = 0;     // the number of the last pass laid over the disk beyond it, 0 none
    uint64_t laid_disk = 0;   // that pass's disk id
};

// The frame as the boot would find it: the journal's image, else the disk's (zeros past its end).
bool original(const disk_store* ds, uint32_t fid, frame* out) {
    const auto j = ds->journal.find(fid);
    if (j != ds->journal.end()) {
        std::memcpy(out, j->second, q4::kFrameSize);
        return true;
    }
    std::memset(out, 0, q4::kFrameSize);
    return pread(ds->fd, out, q4::kFrameSize, frame_at(g_disks[0], fid)) >= 0;
}

frame* ds_get(hf_store* s, uint32_t fid, int access) {
    disk_store* ds = static_cast<disk_store*>(s->impl);
    if (fid < 1 || fid > ds->frames) return nullptr;
    auto it = ds->cache.find(fid);
    if (it == ds->cache.end()) {
        // Frames held or changed stay; the next sweep waits until the cache has doubled again.
        if (ds->cache.size() >= ds->sweep_at) {
            for (auto e = ds->cache.begin(); e != ds->cache.end();)
                e = e->second.refs || e->second.dirty ? std::next(e) : ds->cache.erase(e);
            ds->sweep_at = std::max(kCachedFrames, 2 * ds->cache.size());
        }
        it = ds->cache.emplace(fid, disk_store::entry{}).first;
        if (access != hf::CLEAR && !original(ds, fid, &it->second.f)) {
            ds->failed = true;
            ds->cache.erase(it);
            return nullptr;
        }
    }
    it->second.refs++;
    return &it->second.f;
}

void ds_put(hf_store* s, uint32_t fid, frame*, int access) {
    disk_store* ds = static_cast<disk_store*>(s->impl);
    const auto it = ds->cache.find(fid);
    if (it == ds->cache.end()) return;
    it->second.refs--;
    if (access != hf::READ) it->second.dirty = true;
}

const hf_store_ops kDiskStoreOps = {ds_get, ds_put, nullptr, nullptr, nullptr};

// The frames that the passes from offset `at` on name: the pass the chain broke on (its head or a
// record damaged) and every pass the journal holds after it. Their writes may have reached the disk
// in part, so what the disk holds in those frames is untrusted. A pass whose head cannot be read
// is taken to run up to the next head that can, each 4,100 bytes after its head a record.
std::vector<uint32_t> g_untrusted;

bool known_head(const uint8_t* p) {
    uint64_t magic;
    std::memcpy(&magic, p, sizeof magic);
    return q4::journal_magic_known(magic);
}

void collect_untrusted(const uint8_t* p, size_t size, size_t at, uint32_t frames) {
    g_untrusted.clear();
    while (at + sizeof(q4::journal_head) <= size) {
        size_t next = at + 4096;
        while (next + sizeof(q4::journal_head) <= size && !known_head(p + next)) next += 4096;
        q4::journal_head h;
        std::memcpy(&h, p + at, sizeof h);
        const size_t head = q4::journal_head_size(h.magic), limit = std::min(next, size);
        uint64_t n = limit > at + head ? (limit - at - head) / q4::kJournalRecord : 0;
        if (known_head(p + at) && h.count < n) n = h.count;
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t fid;
            std::memcpy(&fid, p + at + head + i * q4::kJournalRecord, 4);
            if (fid >= 1 && fid <= frames) g_untrusted.push_back(fid);
        }
        at = next;
    }
    std::sort(g_untrusted.begin(), g_untrusted.end());
    g_untrusted.erase(std::unique(g_untrusted.begin(), g_untrusted.end()), g_untrusted.end());
}

// The journal's chain of complete passes, in order, as the boot lays them down: their frames over
// the disk's in ds (none without ds), *flight what the last of them lists of the frames updates in
// flight had taken; g_journal_damage set. Whether the journal holds a complete pass.
bool lay_journal(disk_store* ds, q4::journal_flight* flight) {
    std::string local;
    std::string& j = ds ? ds->journal_bytes : local;
    read_all_of(g_disks[0].path + q4::kJournalSuffix, &j);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(j.data());
    // Only this disk's passes beyond its mark are laid: the boot lays no other (q4/journal.h).
    q4::pass_mark mark{};
    const int dfd = open_disk_file(g_disks[0], O_RDONLY, nullptr);
    if (dfd >= 0) {
        if (pread(dfd, &mark, sizeof mark, off_t(g_disks[0].start_kb + q4::kPassMarkKb) * 1024) != ssize_t(sizeof mark))
            mark = q4::pass_mark{};
        close(dfd);
    }
    if (q4::pass_mark_state(mark) == q4::mark_state::damaged) return false;
    uint64_t prev = mark.number, seq = 0;
    uint32_t count = 0;
    bool any = false;
    size_t at = 0;
    q4::journal_head h{};
    for (;; at += q4::journal_span(count, h.magic)) {
        const uint8_t* recs = at < j.size() ? q4::journal_records(p + at, j.size() - at, mark, &h) : nullptr;
        count = h.count;
        seq = q4::journal_number(h);
        if (!recs || !q4::journal_follows(h, at == 0, prev)) {
            g_journal_damage = q4::journal_damage(p, j.size(), at, at ? prev : 0, mark);
            if (g_journal_damage && ds) collect_untrusted(p, j.size(), at, ds->frames);
            break;
        }
        if (mark.magic == q4::kPassMarkMagic && seq <= mark.number) {   // on the disk already
            prev = seq;
            continue;
        }
        prev = seq;
        any = true;
        if (ds) {
            ds->mark = mark;
            ds->laid_to = seq;
            ds->laid_disk = h.disk;
        }
        *flight = q4::journal_flight{};
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t fid;
            std::memcpy(&fid, recs + i * q4::kJournalRecord, 4);
            const uint8_t* image = recs + i * q4::kJournalRecord + 4;
            if (fid == q4::kJournalFlightFid) {
                std::memcpy(flight, image, sizeof *flight);
                if (flight->runs > q4::kJournalFlightRuns) *flight = q4::journal_flight{0, 1, {}};
            } else if (ds && fid >= 1 && fid <= ds->frames) {
                ds->journal[fid] = image;
            }
        }
    }
    return any;
}

// Whether the journal of a machine stopped cleanly still lists frames updates in flight had taken
// (a process died in an update, or owing frames, and its line's list outlasted the stop): the
// start gives them back to the free chain before the boot empties the journal.
bool journal_lists_flight() {
    g_journal_damage = 0;
    if (g_disks.size() != 1) return false;
    q4::journal_flight flight{};
    return lay_journal(nullptr, &flight) && (flight.runs || flight.unknown);
}

// The stopped machine's disk as a store, with the journal's complete passes laid over it as the
// boot would write them; *flight: what the last of them lists of the frames updates in flight had
// taken. false when the disk cannot be opened.
bool open_disk(disk_store* ds, bool* journal, q4::journal_flight* flight, bool repair) {
    if (g_disks.size() != 1) {
        std::fprintf(stderr, "q4machine: the check reads a machine of one disk\n");
        return false;
    }
    const disk_line& d = g_disks[0];
    const long long n = (d.end_kb - d.start_kb) / 4 - 2;
    if (n <= q4::kImageRootFid || n > UINT32_MAX) return false;
    ds->frames = uint32_t(n);
    ds->s = hf_store{&kDiskStoreOps, 1, uint32_t(n), q4::kImageSpaceFid, 0, ds};
    ds->fd = open_disk_file(d, repair ? O_RDWR : O_RDONLY, nullptr);
    if (ds->fd < 0) {
        std::fprintf(stderr, "q4machine: disk %s: %s\n", d.path.c_str(), std::strerror(errno));
        return false;
    }
    *journal = lay_journal(ds, flight);
    return true;
}

void close_disk(disk_store* ds) {
    if (ds->fd >= 0) close(ds->fd);
    std::free(ds->s.owed);
    ds->s.owed = nullptr;
}

// Writes a frame over the disk's copy when their bytes differ.
bool write_changed(const disk_store* ds, uint32_t fid, const frame* f) {
    frame now;
    std::memset(&now, 0, sizeof now);
    if (pread(ds->fd, &now, q4::kFrameSize, frame_at(g_disks[0], fid)) < 0) return false;
    return std::memcmp(&now, f, q4::kFrameSize) == 0 ||
           pwrite(ds->fd, f, q4::kFrameSize, frame_at(g_disks[0], fid)) == q4::kFrameSize;
}

// Writes back the frames the journal laid and the repair changed, syncs the disk, then empties the
// journal.
bool write_disk(disk_store* ds) {
    bool ok = !ds->failed;
    for (const auto& [fid, e] : ds->cache)
        if (ok && e.dirty) ok = write_changed(ds, fid, &e.f);
    for (const auto& [fid, image] : ds->journal) {
        const auto c = ds->cache.find(fid);
        if (ok && (c == ds->cache.end() || !c->second.dirty))
            ok = write_changed(ds, fid, reinterpret_cast<const frame*>(image));
    }
    ok = ok && fdatasync(ds->fd) == 0;
    // The mark names the last pass laid before the journal goes, as the boot's replay writes it: the
    // passes' numbers go on from it, and the start measures what the lines' transaction files may put
    // back against it (monitor/writeback/tx_file.h).
    if (ok && ds->laid_to && ds->laid_disk && ds->laid_to > ds->mark.number) {
        q4::pass_mark mk{q4::kPassMarkMagic, ds->laid_disk, ds->laid_to, 0};
        mk.sum = q4::pass_mark_sum(mk);
        const off_t at = off_t(g_disks[0].start_kb + q4::kPassMarkKb) * 1024;
        ok = pwrite(ds->fd, &mk, sizeof mk, at) == ssize_t(sizeof mk) && fdatasync(ds->fd) == 0;
    }
    if (ok) {
        const int j = open_own(g_disks[0].path + q4::kJournalSuffix, O_WRONLY, "the write-back journal");
        if (j >= 0) {
            ok = ftruncate(j, 0) == 0 && fdatasync(j) == 0;
            close(j);
        } else if (errno != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

bool last_stop_clean() {
    if (g_disks.empty()) return true;
    const int fd = open_disk_file(g_disks[0], O_RDONLY, nullptr);
    uint8_t marks = q4::kPowerDownClean;
    if (fd >= 0) {
        if (pread(fd, &marks, 1, frame_at(g_disks[0], q4::kPowerDownFid) + q4::kPowerDownByte) != 1)
            marks = q4::kPowerDownClean;
        close(fd);
    }
    return marks & q4::kPowerDownClean;
}

std::string damage_text() {
    char t[256];
    std::snprintf(t, sizeof t,
                  "the write-back journal is damaged: a complete pass at byte %zu follows one that is not whole, so "
                  "the disk may hold writes the journal no longer covers",
                  g_journal_damage);
    return t;
}

struct report {
    FILE* log;          // the machine's q4machine.log, or null
    bool error_log;     // each line also to the error log
};

void say_line(void* v, const char* line) {
    const report* r = static_cast<const report*>(v);
    std::printf("%s\n", line);
    if (r->log) std::fprintf(r->log, "q4machine check: %s\n", line);
    if (r->error_log) logperr(q4::kLogCheckFinding, int(std::strlen(line)), line);
}

void keep_result(const options& o, int findings, bool repaired) {
    const int fd = open_own_writing(o.dir + kCheckRecord, O_TRUNC, "the last check's record");
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return;
    }
    std::fprintf(f, "%ld %d %d\n", long(time(nullptr)), findings, repaired ? 1 : 0);
    std::fclose(f);
}

// The check of the stopped machine's files: the number of findings, -1 when it could not run.
int run_check(const options& o, bool repair, report* r) {
    disk_store ds;
    bool journal = false;
    static q4::journal_flight flight;
    flight = q4::journal_flight{};
    if (!open_disk(&ds, &journal, &flight, repair)) {
        close_disk(&ds);
        return -1;
    }
    if (journal) say_line(r, "a complete write-back pass in the journal is taken as written");
    if (g_journal_damage) say_line(r, damage_text().c_str());
    fcheck_result res{};
    const fcheck_flight in_flight{flight.run, flight.runs, flight.unknown != 0};
    const fcheck_untrusted untrusted{g_untrusted.data(), g_journal_damage ? g_untrusted.size() : 0};
    const int rc = fcheck_run(&ds.s, repair, say_line, r, &res, &in_flight, &untrusted);
    if (g_journal_damage) ++res.findings;
    bool written = !ds.failed;
    if (repair && rc == 0 && written) written = write_disk(&ds);
    close_disk(&ds);
    if (rc != 0 || !written) return -1;
    keep_result(o, res.findings, res.repaired);
    return res.findings;
}

int check_stopped(const options& o) {
    const int command_fd = command_lock(o, "check");
    if (command_fd < 0) return 2;
    const int rc = check_locked(o);
    close(command_fd);
    return rc;
}

int check_locked(const options& o) {
    const look l = take_look();
    if (another_machine(l)) return 1;
    if (!machine_files_sound()) return 2;
    if (running(l)) {
        std::fprintf(stderr, "q4machine: machine %s is running; check a stopped machine\n", g_config.c_str());
        return 2;
    }
    report r{nullptr, false};
    const int n = run_check(o, false, &r);
    if (n < 0) {
        std::fprintf(stderr, "q4machine: the check of %s could not run\n", g_config.c_str());
        return 2;
    }
    std::printf("check of %s: %s", g_config.c_str(), n ? "" : "clean\n");
    if (n) std::printf("%d problem%s found\n", n, n == 1 ? "" : "s");
    return n ? 1 : 0;
}

// Before the boot of a machine that did not stop cleanly, or whose journal lists frames in flight:
// the check, with the repair of the free chain, each finding to the machine's log and error log
// (why: the first line). -1 when it could not run.
int check_and_repair(const options& o, const char* why) {
    FILE* log = fopen_own_append(o.dir + "q4machine.log", "the boot's log");
    report r{log, true};
    say_line(&r, why);
    const int n = run_check(o, true, &r);
    char line[128];
    std::snprintf(line, sizeof line, n < 0 ? "the check could not run" : "the check found %d problem%s", n,
                  n == 1 ? "" : "s");
    say_line(&r, line);
    if (log) std::fclose(log);
    return n;
}

// ---- start ----

// The child that becomes line 0: a session of its own, input from the null device, output to the
// machine's log, then the start-up with the automatic boot.
[[noreturn]] void run_line0(const options& o) {
    setsid();
    umask(027);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string log = o.dir + "q4machine.log";
    const int out = open_own_writing(log, O_APPEND, "the boot's log");
    if (in < 0 || out < 0) _exit(1);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    char stty[1] = "";
    // A line of kind 0 whose descriptors are no terminal: its messages stay in the log.
    const int rc = tesk_init(g_config.c_str(), 0, "", 0, 0, 0, 0, "x", "", stty, 0, g_line0_nice, 1, 0);
    std::fflush(stdout);
    _exit(rc == 0 || rc == -1013 || rc == -1012 ? 0 : 1);
}

// Waits up to wait_ms for the processes of pids that were killed or are ending to be gone (a machine
// that a log-on booted holds no lock, and a process in its end may still undo its semaphore
// operations); whether they are.
bool ended(const std::vector<int>& pids, int wait_ms) {
    for (int waited = 0;; waited += 50) {
        bool ending = false;
        for (int p : pids) ending = ending || (q4::pid_running(p) && !alive(p));
        if (!ending) return true;
        if (waited >= wait_ms) return false;
        nap_ms(50);
    }
}

// The machine lock for a start: taken when no process of an earlier machine of the folder is left
// (waiting for those of a machine that is ending), or -1; *up when the machine runs.
int machine_lock(const options& o, const look& l, bool* up) {
    *up = running(l);
    const int fd = open_lock(o, kMachineLock);
    if (fd < 0 || *up) return fd;
    if (take_lock(fd, o.wait * 1000) && ended(l.pids, o.wait * 1000)) {
        name_machine(fd);
        return fd;
    }
    std::fprintf(stderr, "q4machine: processes of the last machine of %s still run after %d s; not started\n",
                 g_config.c_str(), o.wait);
    close(fd);
    return -1;
}

// ---- the disks' locks ----
// The processes of a running machine that q4machine started hold a lock (flock) on each of its disk
// files, inherited from the start as the machine lock is: a second machine whose configuration
// names one of them (a copy of the folder under a key of its own) is refused, and a killed machine's
// locks end with its processes.

// Locks each disk file of the configuration once, the descriptors in *fds; false, naming the
// running machine, when one of them is locked by another. A file that cannot be opened is left to
// the boot, which reports it.
bool lock_disks(std::vector<int>* fds) {
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const disk_line& d : g_disks) {
        const int fd = open_disk_file(d, O_RDONLY, nullptr);
        struct stat st;
        if (fd < 0) continue;
        const bool again = fstat(fd, &st) != 0 ||
                           std::find(seen.begin(), seen.end(), std::make_pair(st.st_dev, st.st_ino)) != seen.end();
        if (again) {
            close(fd);
            continue;
        }
        seen.emplace_back(st.st_dev, st.st_ino);
        fds->push_back(fd);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) continue;
        const std::string folder = folder_of_disk(d.path);
        std::fprintf(stderr, "q4machine: %s not started: its disk %s is in use by another running machine%s%s%s\n",
                     g_config.c_str(), d.path.c_str(), folder.empty() ? "" : " (",
                     folder.empty() ? "" : machine_named(folder).c_str(), folder.empty() ? "" : ")");
        return false;
    }
    return true;
}

// Boots the stopped machine with its lock held (the lock's descriptor passes to line 0 and from it
// to the signaler and the flushers); 0 once it accepts log-ons.
int boot(const options& o, int command_fd) {
    const bool clean = last_stop_clean();
    const bool flight = journal_lists_flight();
    if (g_journal_damage && !o.repair) {
        std::fprintf(stderr, "q4machine: %s; `q4machine start %s --repair` boots it after the check's repair\n",
                     damage_text().c_str(), o.dir.c_str());
        return 1;
    }
    const char* why = g_journal_damage ? "the write-back journal is damaged: the files are repaired before the boot"
                      : !clean         ? "the last stop was not clean: the files are checked before the boot"
                      : flight         ? "the journal lists frames in flight: the files are checked before the boot"
                                       : nullptr;
    if (why && check_and_repair(o, why) < 0) return 1;
    std::fflush(stdout);
    const pid_t line0 = fork();
    if (line0 < 0) {
        std::perror("q4machine: fork");
        return 1;
    }
    if (line0 == 0) {
        close(command_fd);
        run_line0(o);
    }
    // Line 0 boots, passes the connection gate once the boot has opened it, and ends when it leaves
    // the monitor (it has no log-on); from then on the signaler keeps the machine.
    bool line0_done = false;
    int st = 0;
    for (int waited = 0; waited < o.wait * 1000; waited += 100) {
        if (!line0_done && waitpid(line0, &st, WNOHANG) == line0) line0_done = true;
        const look l = take_look();
        if (line0_done) {
            if (running(l) && gate_value() == 0) {
                std::printf("machine %s started (key %x, signaler pid %d)\n", g_config.c_str(), g_key, l.signaler);
                note_booted(o, l.signaler);
                return 0;
            }
            if (!running(l)) break;
        }
        nap_ms(100);
    }
    if (!line0_done) {
        kill(-line0, SIGTERM);
        waitpid(line0, &st, 0);
    }
    // A boot that failed leaves the objects it made to whoever detaches last; with no process of
    // the machine left they go now.
    const look l = take_look();
    if (!running(l) && !any_alive(l.pids)) remove_objects();
    std::fprintf(stderr, "q4machine: machine %s did not start; its log:\n", g_config.c_str());
    show_log(o);
    return 1;
}

int start(const options& o) {
    const int command_fd = command_lock(o, "start");
    if (command_fd < 0) return 1;
    const look before = take_look();
    bool up = false;
    int machine_fd = -1;
    int rc = 1;
    std::vector<int> disk_fds;
    if (!another_machine(before) && machine_files_sound() && disks_whole() &&
        (machine_fd = machine_lock(o, before, &up)) >= 0) {
        if (up) std::printf("machine %s is running\n", g_config.c_str());
        rc = up ? 0 : lock_disks(&disk_fds) ? boot(o, command_fd) : 1;
    }
    for (int fd : disk_fds) close(fd);
    if (machine_fd >= 0) close(machine_fd);
    close(command_fd);
    return rc;
}

// ---- stop ----

// The machine's error log ("yx.log" in the machine's folder): its size, and the text of the last
// record of a stop whose write-back failed from byte `from` on (false when there is none).
std::string error_log_path() {
    char path[1100];
    q4::path_join(path, sizeof path, q4::usrtmpdir(), "yx.log");
    return path;
}

long error_log_size() {
    struct stat st;
    return stat(error_log_path().c_str(), &st) == 0 ? long(st.st_size) : 0;
}

bool stop_write_failed(long from, std::string* why) {
    std::string log;
    if (!read_all_of(error_log_path(), &log)) return false;
    bool failed = false;
    for (size_t at = size_t(from); at + sizeof(errlog_head) + 4 <= log.size();) {
        errlog_head h;
        std::memcpy(&h, log.data() + at, sizeof h);
        const size_t data = at + sizeof h;
        if (h.code == q4::kLogPowerDownFailed && data + h.length <= log.size()) {
            why->assign(log.data() + data, h.length);
            failed = true;
        }
        at = data + ((h.length + 3u) & ~3u) + 4;
    }
    return failed;
}

// The running machine's control block, attached read-only for the whole stop: once every process
// has ended, the stop's verdict on its write-back is read from it (on a full file system the error
// log may not take the record). Null when it cannot be attached.
const MCB* hold_mcb() {
    const int gid = shmget(key_t(g_key | VM_KEY_GLOBAL), 0, 0);
    void* g = gid >= 0 ? shmat(gid, nullptr, SHM_RDONLY) : reinterpret_cast<void*>(-1);
    return g == reinterpret_cast<void*>(-1) ? nullptr : static_cast<const MCB*>(g);
}

// The file a failed write-back named: the journal (-1) or a disk by its index.
std::string writeback_file(int file) {
    if (g_disks.empty()) return "?";
    if (file < 0) return g_disks[0].path + q4::kJournalSuffix;
    return size_t(file) < g_disks.size() ? g_disks[size_t(file)].path : "?";
}

// Whether the ended machine's stop left its last write-back short of the disk, and why.
bool stop_verdict_failed(const MCB* m, std::string* why) {
    if (!m || m->stop_writeback == q4::kStopWbReached) return false;
    if (m->stop_writeback == q4::kStopWbNone) {
        *why = "the stop's write-back did not run to its end";
        return true;
    }
    const int err = m->wb_errno;
    *why = std::string(err ? std::strerror(err) : "no error recorded") + " on " + writeback_file(m->wb_file);
    return true;
}

// The processes of pids (each once) that still run, each as "pid N (role)", joined by commas.
std::string still_running(const look& l) {
    std::string named;
    std::vector<int> said;
    for (size_t i = 0; i < l.pids.size(); i++) {
        const int p = l.pids[i];
        if (!alive(p) || std::find(said.begin(), said.end(), p) != said.end()) continue;
        said.push_back(p);
        named += (named.empty() ? "" : ", ") + std::string("pid ") + std::to_string(p) + " (" + l.roles[i] + ")";
    }
    return named;
}

// The machine's processes that outlived the stop's wait are named and killed; those that a kill does
// not end within a few seconds (a process in an uninterruptible wait) are named again.
void kill_outliving(const look& seen, int wait_s) {
    std::fprintf(stderr, "q4machine: the machine did not stop within %d s; its processes are killed: %s\n", wait_s,
                 still_running(seen).c_str());
    for (int p : seen.pids)
        if (alive(p)) kill(p, SIGKILL);
    constexpr int kKillWaitMs = 5000;
    for (int waited = 0; waited < kKillWaitMs && any_alive(seen.pids); waited += 100) nap_ms(100);
    if (any_alive(seen.pids))
        std::fprintf(stderr, "q4machine: processes of machine %s could not be ended: %s\n", g_config.c_str(),
                     still_running(seen).c_str());
}

// A machine whose signaler was killed while other processes of it run: its shutdown would have
// written back its pool, and its lines go on holding changes no flusher takes.
bool daemons_killed(const look& l) { return l.present && l.signaler > 0 && !alive(l.signaler) && any_alive(l.pids); }

// Brings a signaler back to such a machine (a process of the machine, as a log-on makes one, that
// becomes its signaler and forks its flushers); true once the machine runs again within the wait.
bool bring_signaler_back(const options& o) {
    std::fflush(stdout);
    const pid_t c = fork();
    if (c < 0) return false;
    if (c == 0) {
        // The signaler keeps none of the stop's files (its command lock above all).
        for (int fd = 3; fd < 1024; fd++) close(fd);
        char stty[1] = "";
        tesk_init(g_config.c_str(), PIB_SIGNALER, "", 0, 4, 0, 0, nullptr, "", stty, 0, 0, 1, 0);
        _exit(1);
    }
    int st = 0;
    while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
    for (int waited = 0; waited < o.wait * 1000; waited += 100) {
        if (running(take_look())) return true;
        nap_ms(100);
    }
    return false;
}

int stop_locked(const options& o) {
    look l = take_look();
    if (another_machine(l)) return 1;
    if (daemons_killed(l)) {
        std::printf("machine %s: its signaler (pid %d) was killed; bringing it back to write back the pool\n",
                    g_config.c_str(), l.signaler);
        if (!bring_signaler_back(o)) {
            std::fprintf(stderr, "q4machine: the signaler of machine %s could not be brought back: its pool is not "
                                 "written back; the processes still running are: %s\n",
                         g_config.c_str(), still_running(l).c_str());
            return 1;
        }
        l = take_look();
    }
    if (!running(l)) {
        const int left = remove_when_ended(o, o.wait * 1000);
        if (left < 0) {
            std::fprintf(stderr, "q4machine: processes of machine %s still run (it is ending); not stopped\n",
                         g_config.c_str());
            return 1;
        }
        std::printf("machine %s is not running%s\n", g_config.c_str(), left ? " (its objects removed)" : "");
        return 0;
    }
    const long log_at = error_log_size();
    const MCB* held = hold_mcb();
    signaler_msg m{};
    m.type = q4::kSigShutdown;
    m.check = l.check;
    if (msgsnd(l.sig_qid, &m, q4::kSigLenPlain, IPC_NOWAIT) != 0) {
        std::fprintf(stderr, "q4machine: cannot send the shutdown request: %s\n", std::strerror(errno));
        if (held) shmdt(held);
        return 1;
    }
    look seen = l;
    bool gone = false;
    for (int waited = 0; waited < o.wait * 1000 && !gone; waited += 100) {
        nap_ms(100);
        // Flushers started during the wait are waited for too.
        const look now = take_look();
        for (size_t i = 0; i < now.pids.size(); i++) add_process(&seen, now.pids[i], now.roles[i]);
        gone = !any_alive(seen.pids);
    }
    int rc = 0;
    if (!gone) {
        kill_outliving(seen, o.wait);
        rc = 1;
    }
    // The flushers a pass keeps busy may outlive the pids seen; the objects go after the last.
    int left = remove_when_ended(o, o.wait * 1000);
    if (left < 0) {
        std::fprintf(stderr, "q4machine: processes of machine %s still hold its lock\n", g_config.c_str());
        left = remove_objects();
        rc = 1;
    }
    // A clean stop removes the machine's objects as its normal end and says no more of them; after a
    // kill they are what the killed processes left, and told.
    if (left && rc != 0)
        std::printf("removed %d IPC object%s the killed machine left\n", left, left == 1 ? "" : "s");
    std::string why;
    const bool short_of_disk = gone ? stop_verdict_failed(held, &why) : false;
    if (held) shmdt(held);
    if (short_of_disk || stop_write_failed(log_at, &why)) {
        std::fprintf(stderr,
                     "q4machine: the stop's last write-back did not reach the disk: %s; the journal is kept and "
                     "the next start replays it\n",
                     why.c_str());
        rc = 1;
    }
    std::printf("machine %s stopped\n", g_config.c_str());
    return rc;
}


// Removes every IPC object under the machine's keys; how many there were.
int remove_objects() {
    int n = 0;
    uint32_t keys[16];
    const int nk = vm_machine_keys(g_key, keys, 16);
    for (int i = 0; i < nk; i++) {
        int id = shmget(key_t(keys[i]), 0, 0);
        if (id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0) n++;
        id = semget(key_t(keys[i]), 0, 0);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0) n++;
        id = msgget(key_t(keys[i]), 0);
        if (id >= 0 && msgctl(id, IPC_RMID, nullptr) == 0) n++;
    }
    return n;
}

bool any_alive(const std::vector<int>& pids) {
    for (int p : pids)
        if (alive(p)) return true;
    return false;
}

// Removes the machine's IPC objects once its lock is free (its last process has ended), waiting up
// to wait_ms; how many there were, -1 when processes of the machine still hold it.
int remove_when_ended(const options& o, int wait_ms) {
    const int fd = open_lock(o, kMachineLock);
    if (fd >= 0 && !take_lock(fd, wait_ms)) {
        close(fd);
        return -1;
    }
    const int n = remove_objects();
    if (fd >= 0) close(fd);
    return n;
}

int stop(const options& o) {
    const int command_fd = command_lock(o, "stop");
    if (command_fd < 0) return 1;
    const int rc = stop_locked(o);
    close(command_fd);
    return rc;
}

// ---- status ----

// How the machine's last stop went: from its boot while it runs, else from the marks on its disk.
void show_last_stop(const look& l, bool up) {
    if (up && (l.boot_found & q4::kBootKnown)) {
        std::printf("last stop was %s", (l.boot_found & q4::kBootLastClean) ? "clean" : "NOT clean");
        if (l.boot_found & q4::kBootReplayed) std::printf("; the write-back journal was replayed");
        std::printf("\n");
        return;
    }
    if (up || g_disks.empty()) return;
    const int fd = open_disk_file(g_disks[0], O_RDONLY, "a disk of the machine");
    uint8_t marks = 0;
    const off_t at = off_t(q4::kDiskFramesKb + (q4::kPowerDownFid - 1) * 4) * 1024 + q4::kPowerDownByte;
    const bool got = fd >= 0 && pread(fd, &marks, 1, at) == 1;
    if (fd >= 0) close(fd);
    if (got) std::printf("last stop was %s\n", (marks & q4::kPowerDownClean) ? "clean" : "NOT clean");
}

void show_last_check(const options& o) {
    const int fd = open_own(o.dir + kCheckRecord, O_RDONLY, "the last check's record");
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return;
    }
    long when = 0;
    int n = 0, repaired = 0;
    if (std::fscanf(f, "%ld %d %d", &when, &n, &repaired) == 3) {
        char t[64];
        const time_t w = time_t(when);
        std::strftime(t, sizeof t, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&w));
        std::printf("last check (%s) found %d problem%s%s\n", t, n, n == 1 ? "" : "s",
                    repaired ? "; the free chain was rebuilt" : "");
    }
    std::fclose(f);
}

int status(const options& o) {
    show_last_check(o);
    const look l = take_look();
    if (another_machine(l)) return 1;
    if (daemons_killed(l)) {
        std::printf("machine %s is not running: its signaler (pid %d) was killed while %s still run; their updates "
                    "are refused; `q4machine stop` brings a signaler back and writes back the pool\n",
                    g_config.c_str(), l.signaler, still_running(l).c_str());
        return 1;
    }
    if (!running(l)) {
        std::printf("machine %s is not running\n", g_config.c_str());
        show_last_stop(l, false);
        return 1;
    }
    std::printf("machine %s is running\n", g_config.c_str());
    show_last_stop(l, true);
    std::fflush(stdout);
    const pid_t c = fork();
    if (c == 0) {
        char stty[1] = "";
        // Kind 4: the caller's terminal is left as it is.
        tesk_init(g_config.c_str(), PIB_STATUS, "", 0, 4, 0, 0, nullptr, "", stty, 0, 0, 1, 0);
        _exit(1);
    }
    int st = 0;
    if (c < 0 || waitpid(c, &st, 0) != c) return 1;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (wants_help(argc, argv)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!parse(argc, argv, &o)) return usage();
    // The processes of the machine retitle themselves in the argument area (line 0, Signaler,
    // flusher-N), so that ps tells them apart.
    q4argv = argv;
    q4argc = argc;
    if (o.cmd != "start" && o.cmd != "stop" && o.cmd != "status" && o.cmd != "check") return usage();
    if (!set_places(&o) || !take_host_user(o)) return 1;
    if (o.cmd == "check") return check_stopped(o);
    if (o.cmd == "start") return start(o);
    if (o.cmd == "stop") return stop(o);
    return status(o);
}
