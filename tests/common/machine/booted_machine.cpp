// The booted machine of the end-to-end suites (booted_machine.h): q4mkmachine and q4machine run as
// the user would run them, each machine in its own folder and under its own key.
#include "common/machine/booted_machine.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "common/tool_path.h"

#ifndef Q4_MKMACHINE
#error "the suite must be set up with q4_booted_machine(<target>) in CMake"
#endif

namespace q4test {

namespace {

std::string random_hex(size_t bytes) {
    unsigned char b[64] = {};
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, b, bytes) != ssize_t(bytes)) {}
        close(fd);
    }
    std::string s;
    char h[3];
    for (size_t i = 0; i < bytes; i++) {
        std::snprintf(h, sizeof h, "%02x", b[i]);
        s += h;
    }
    return s;
}

// A file of /proc whole ("" when it cannot be read).
std::string slurp(const std::string& path) {
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) s.append(b, size_t(n));
    close(fd);
    return s;
}

// A stop's allowance: on two loaded cores a machine's daemons have waited tens of seconds for a core
// (README, "Saturated cores"), so a test gives a stop twice q4machine's default wait, and once the
// default has passed it writes where each process of the machine stands, so that a stop that never
// ends is shown where it hangs.
constexpr int kStopWaitS = 120;
constexpr int kStopDefaultWaitS = 60;

bool write_secret(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string line = text + "\n";
    const bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
    return close(fd) == 0 && ok;
}

}  // namespace

const char* booted_machine::test_host_user() {
    const char* u = getenv("Q4_TEST_HOST_USER");
    return u && *u ? u : "q4test";
}

const char* booted_machine::mkmachine_path() { return Q4_MKMACHINE; }
const char* booted_machine::machine_path() { return Q4_MACHINE; }
const char* booted_machine::slave_path() { return Q4_SLAVE; }
const char* booted_machine::client_path() { return Q4_CLIENT; }

booted_machine::booted_machine() {
    dir = make_dir("q4bm");
    key = make_key();
    config = dir + "tesk0";
    machine = config;
    user = "u" + random_hex(4);
    password = random_hex(12);
    account = "MAIN";
}

booted_machine::~booted_machine() {
    if (running) stop();
    remove_ipc(key);
    remove_dir(dir);
}

// The child of a fork in a process with other threads may only call what is safe after fork until it
// execs (a thread of a test may hold the allocator's lock at the fork): its argument and environment
// vectors are made before the fork.
int booted_machine::run_watched(const std::vector<std::string>& argv, std::string* out, int report_after_s) const {
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const std::vector<std::string> own = {"Q4_LIBDIR=" + dir, "Q4_TMPDIR=" + dir, "Q4_USRTMP=" + dir};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        const bool replaced = std::strncmp(*e, "Q4_LIBDIR=", 10) == 0 || std::strncmp(*e, "Q4_TMPDIR=", 10) == 0 ||
                              std::strncmp(*e, "Q4_USRTMP=", 10) == 0;
        if (!replaced) env.push_back(*e);
    }
    for (const std::string& s : own) env.push_back(const_cast<char*>(s.c_str()));
    env.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return -1;
    const pid_t c = fork();
    if (c < 0) return -1;
    if (c == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        execve(a[0], a.data(), env.data());
        _exit(127);
    }
    close(p[1]);
    std::string text;
    char buf[4096];
    const time_t from = time(nullptr);
    bool told = false;
    for (;;) {
        pollfd pf = {p[0], POLLIN, 0};
        const int ready = poll(&pf, 1, 1000);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if (!told && report_after_s > 0 && time(nullptr) - from >= report_after_s) {
                told = true;
                std::fprintf(stderr, "%s still runs after %d s; the machine's processes:\n%s", argv[0].c_str(),
                             report_after_s, where_processes_wait().c_str());
            }
            continue;
        }
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(p[0]);
    int st = 0;
    while (waitpid(c, &st, 0) < 0 && errno == EINTR) {}
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int booted_machine::run(const std::vector<std::string>& argv, std::string* out) const {
    return run_watched(argv, out, 0);
}

std::vector<std::string> booted_machine::logon_args() const {
    return {"--machine", machine, "--user", user, "--password-file", dir + "password", "--account", account};
}

std::vector<std::string> booted_machine::logged_on_argv(const std::string& tool,
                                                        const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {tool_path(tool)};
    const std::vector<std::string> logon = logon_args();
    argv.insert(argv.end(), logon.begin(), logon.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int booted_machine::run_logged_on(const std::string& tool, const std::vector<std::string>& args,
                                  std::string* out) const {
    return run(logged_on_argv(tool, args), out);
}

// Where each process of the machine stands, read from /proc: every process q4machine starts (line 0,
// the signaler, the flushers, the slaves it serves) inherits Q4_LIBDIR naming the machine's folder,
// and no other process has it.
std::string booted_machine::where_processes_wait() const {
    std::string all;
    const std::string mark = "Q4_LIBDIR=" + dir + '\0';
    DIR* d = opendir("/proc");
    if (!d) return all;
    while (const dirent* e = readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        const std::string at = std::string("/proc/") + e->d_name + "/";
        if (slurp(at + "environ").find(mark) == std::string::npos) continue;
        std::string stat = slurp(at + "stat");
        if (!stat.empty() && stat.back() == '\n') stat.pop_back();
        all += "pid " + std::to_string(pid) + ": " + stat + "\n  wchan " + slurp(at + "wchan") + ", syscall " +
               slurp(at + "syscall") + "  stack:\n" + slurp(at + "stack");
    }
    closedir(d);
    return all;
}

bool booted_machine::make(int lines, uint32_t disk_kb, const std::vector<std::string>& more) {
    if (dir.empty()) return false;
    const std::string pw = dir + "password";
    if (!write_secret(pw, password)) return false;
    char k[16];
    std::snprintf(k, sizeof k, "%x", unsigned(key));
    std::vector<std::string> argv = {mkmachine_path(), dir.substr(0, dir.size() - 1), "--user", user,
                                     "--password-file", pw, "--account", account, "--key", k,
                                     "--lines", std::to_string(lines),
                                     // Every log-on checks the password: a throw-away machine's cheapest
                                     // hash keeps that from being most of a suite's time.
                                     "--password-cost", "1"};
    // A machine never runs as root: made by root, it runs as the unprivileged user that scripts/setup
    // creates for the tests (or the one Q4_TEST_HOST_USER names); made by anyone else, as its maker.
    if (geteuid() == 0) argv.insert(argv.end(), {"--host-user", test_host_user()});
    if (disk_kb) argv.insert(argv.end(), {"--disk-kb", std::to_string(disk_kb)});
    argv.insert(argv.end(), more.begin(), more.end());
    std::string out;
    const int rc = run(argv, &out);
    if (rc != 0) std::fprintf(stderr, "q4mkmachine failed (%d): %s\n", rc, out.c_str());
    return rc == 0;
}

bool booted_machine::start() {
    std::string out;
    const int rc = run({machine_path(), "start", dir, "--wait", "60"}, &out);
    if (rc != 0) {
        std::fprintf(stderr, "q4machine start failed (%d): %s\n", rc, out.c_str());
        return false;
    }
    running = true;
    return true;
}

bool booted_machine::stop() {
    std::string out;
    const int rc =
        run_watched({machine_path(), "stop", dir, "--wait", std::to_string(kStopWaitS)}, &out, kStopDefaultWaitS);
    running = false;
    if (rc != 0) std::fprintf(stderr, "q4machine stop failed (%d): %s\n", rc, out.c_str());
    return rc == 0 && ipcs().empty();
}

std::vector<std::string> booted_machine::ipcs() const { return ipcs_lines(key); }

}  // namespace q4test
