// q4client driven line by line for the end-to-end suites (client.h). The client's environment
// points the slave at the machine's folder, as a parent started by the machine's owner would.
#include "common/machine/client.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "q4/proc_alive.h"

namespace q4test {

// Each mark byte becomes two printable characters, so "A", 0xFE, "B" comes out as A\FB. The loop
// variable is unsigned because a signed char would hold 0xFE as -2 and match none of the
// comparisons.
std::string shown(const std::string& t) {
    std::string o;
    for (unsigned char c : t) {
        if (c == 0xFE) o += "\\F";
        else if (c == 0xFD) o += "\\V";
        else if (c == 0xFC) o += "\\S";
        else o += char(c);
    }
    return o;
}

int client::start(const booted_machine& m, const std::string& user, const std::string& password,
                  const std::string& account) {
    return start_on(m, m.machine, user, password, account);
}

int client::start_on(const booted_machine& m, const std::string& machine_name, const std::string& user,
                     const std::string& password, const std::string& account, bool machine_env) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other programs started later, where a stray copy of
    // in[1] would hold off the end of input that finish() relies on. The dup2 copies on 0 and 1 do
    // not carry the flag, so q4client keeps them.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return -1;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        for (const char* v : {"Q4_LIBDIR", "Q4_TMPDIR", "Q4_USRTMP"}) {
            if (machine_env) setenv(v, m.dir.c_str(), 1);
            else unsetenv(v);
        }
        const std::string acct = machine_name + ":" + account, timeout = std::to_string(timeout_s);
        const char* slave = slave_program.empty() ? booted_machine::slave_path() : slave_program.c_str();
        execl(booted_machine::client_path(), "q4client", "-s", slave, "-u",
              user.c_str(), "-p", password.c_str(), "-a", acct.c_str(), "-i", "--timeout", timeout.c_str(),
              static_cast<char*>(nullptr));
        // _exit skips the exit handlers and stdio buffers copied from the test process; finish()
        // then returns 127.
        _exit(127);
    }
    close(in[0]);
    // While this process held the write end itself, next() would never see end of file after the
    // client ended.
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
    std::string line;
    while (next(&line)) {
        log_ += line + "\n";
        if (line.rfind("logon ", 0) == 0) return std::atoi(line.c_str() + 6);
    }
    // The output ended without a log-on line; the process is still to be reaped by finish().
    return -1;
}

reply client::req(const std::string& request) {
    if (!send(request)) return reply{};
    return collect();
}

bool client::send(const std::string& request) {
    const std::string l = request + "\n";
    return to_ >= 0 && write(to_, l.data(), l.size()) == ssize_t(l.size());
}

// Reads up to the "done" line. If the output ends first, whatever was gathered is returned, with
// code still -1 when no "reply " line came.
reply client::collect() {
    reply r;
    std::string line;
    while (next(&line)) {
        if (line == "done") return r;
        if (line.rfind("reply ", 0) == 0) {
            r.code = std::atoi(line.c_str() + 6);
        } else if (line.rfind("  [", 0) == 0) {
            const size_t t = line.find("] ");
            std::string v = t == std::string::npos ? "" : line.substr(t + 2);
            // The type prefix and quotes are cut: int 7 gives 7, and str "AB" (8 characters) gives
            // the 2 characters from position 5.
            if (v.rfind("int ", 0) == 0) v = v.substr(4);
            else if (v.rfind("str \"", 0) == 0 && v.size() >= 6) v = v.substr(5, v.size() - 6);
            r.v.push_back(v);
        } else {
            r.lines.push_back(line);
        }
    }
    return r;
}

int client::open_file(const std::string& name) {
    reply r = req("34 0 s:" + name);
    // The file number is the second value of the reply. A code of 0 with fewer than two values
    // gives 0, so callers take only a positive result as a file.
    return r.code == 0 && r.v.size() >= 2 ? std::atoi(r.v[1].c_str()) : -r.code;
}

int client::write_item(int f, const std::string& id, const std::string& text, int lock) {
    return req("61 " + std::to_string(f) + " " + std::to_string(lock) + " s:" + id + " \"" + shown(text) + "\"")
        .code;
}

int client::read_item(int f, const std::string& id, std::string* text, int lock) {
    reply r = req("37 " + std::to_string(f) + " " + std::to_string(lock) + " s:" + id);
    if (text) *text = r.v.size() >= 2 ? r.v[1] : "";
    return r.code;
}

namespace {
pid_t child_of(pid_t pid) {
    const std::string p = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    FILE* f = std::fopen(p.c_str(), "r");
    if (!f) return -1;
    int c = -1;
    if (std::fscanf(f, "%d", &c) != 1) c = -1;
    std::fclose(f);
    return c;
}
}  // namespace

pid_t client::slave() const {
    if (pid_ <= 0) return -1;
    // q4client forks its slave as it starts: a client asked at once may not have it yet.
    for (int tries = 0; tries < 100; ++tries) {
        const pid_t c = child_of(pid_);
        if (c > 0) return c;
        usleep(50000);
    }
    return -1;
}

int client::signal_slave(int sig) const {
    const pid_t s = slave();
    if (s <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(s, sig);
}

// The slave's pid is taken first, since finish() clears pid_ and slave() could no longer find it.
bool client::kill_slave(int seconds) {
    const pid_t s = slave();
    if (s <= 0 || kill(s, SIGKILL) != 0) return false;
    finish();
    for (int waited_ms = 0; q4::pid_running(s); waited_ms += 20) {
        if (waited_ms >= seconds * 1000) return false;
        usleep(20000);
    }
    return true;
}

// Closing the input comes first, then the output is drained to its end so that the client cannot
// block on a full pipe while waitpid waits. A repeated call finds everything closed and returns
// the stored status.
int client::finish() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (from_) {
        std::string line;
        while (next(&line)) log_ += line + "\n";
        std::fclose(from_);
        from_ = nullptr;
    }
    if (pid_ > 0) {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        // A death by signal is reported as a shell does: SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
}

bool client::next(std::string* line) {
    if (!from_) return false;
    char* b = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&b, &cap, from_);
    if (n < 0) {
        std::free(b);
        return false;
    }
    line->assign(b, size_t(n));
    std::free(b);
    // A last line without a newline is still delivered whole.
    if (!line->empty() && line->back() == '\n') line->pop_back();
    return true;
}

}  // namespace q4test
