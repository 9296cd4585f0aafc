// A client of a booted machine for the end-to-end suites: q4client in interactive mode starts the
// product's q4api_slave over its pipes, logs on, and answers one request line at a time. Requests
// are q4client's own lines ("34 0 s:DATA", "37 <file> <lock> s:<id>"...); text in a request or a
// reply shows the marks as \F, \V, \S (see shown()).
#pragma once
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"

namespace q4test {

// Text as q4client shows it (and reads it in a request): marks as \F, \V, \S.
std::string shown(const std::string& t);

struct reply {
    int code = -1;                 // argument 0, -1 when there was no reply
    std::vector<std::string> v;    // further values: the number, or the text between the quotes
    std::vector<std::string> lines;  // every other line of the answer (an execute stream's lines)
};

// One q4client in interactive mode: each request is answered before the next is sent.
class client {
public:
    client() = default;
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client() { finish(); }

    // q4client's --timeout for the next start: the longest it waits for any answer of its slave
    // before it gives up on it, closes the slave's pipes and waits for the slave to end.
    int timeout_s = 120;
    // The slave program q4client starts for the next start (empty: the build's q4api_slave).
    std::string slave_program;

    // Starts the client and logs on; the log-on's code (0 on success).
    int start(const booted_machine& m, const std::string& user, const std::string& password,
              const std::string& account);
    int start(const booted_machine& m) { return start(m, m.user, m.password, m.account); }
    // As start, naming the machine by machine_name (a configuration path) in place of m's own; with
    // machine_env false the client runs without the environment that points at m's folder (as a
    // user would, the folders then follow from the configuration's own).
    int start_on(const booted_machine& m, const std::string& machine_name, const std::string& user,
                 const std::string& password, const std::string& account, bool machine_env = true);

    // Sends one request line and collects its reply (code -1 when none came).
    reply req(const std::string& request);
    // The two halves of req, for a request whose reply comes only after the test has acted (a
    // request that waits): send writes the line (false when the client is gone), collect reads the
    // reply.
    bool send(const std::string& request);
    reply collect();

    // Opens a file: its file number, or -reply code.
    int open_file(const std::string& name);
    int write_item(int f, const std::string& id, const std::string& text, int lock = 0);
    // The item's text as shown, in *text; the reply's code.
    int read_item(int f, const std::string& id, std::string* text = nullptr, int lock = 0);

    // The slave this client started (its only child), waited for up to 5 s after the start; -1 when
    // there is none. Never pass that to kill(): as root, kill(-1, ...) signals every process of the host.
    pid_t slave() const;
    // Sends sig to the slave: kill's answer, or -1 (ESRCH) when there is no slave to send it to.
    int signal_slave(int sig) const;
    // The q4client process itself.
    pid_t pid() const { return pid_; }
    // Ends the input (the slave logs off) and waits for the client; its exit status.
    int finish();
    // Kills the slave (SIGKILL), finishes the client, then waits up to `seconds` until the slave's
    // process is gone for good: the client ends as the slave's pipes close, a moment before that, and
    // until then the machine rightly counts the slave's line as in use. False when there was no
    // slave or it did not end in time.
    bool kill_slave(int seconds);
    // Everything q4client printed outside the replies that req() took.
    const std::string& log() const { return log_; }

private:
    bool next(std::string* line);
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    int status_ = -1;
    std::string log_;
};

// Runs work(s, client) for s = 0 .. n-1, each in a process of its own with a client logged on to
// m, all at once; true when every one exited 0 (work's result is the exit code).
template <typename Work>
bool in_parallel(const booted_machine& m, int n, Work work) {
    std::vector<pid_t> kids;
    for (int s = 0; s < n; ++s) {
        pid_t p = fork();
        if (p == 0) {
            client c;
            if (c.start(m) != 0) {
                std::fprintf(stderr, "slave %d did not log on:\n%s", s, c.log().c_str());
                _exit(100);
            }
            const int rc = work(s, c);
            _exit(rc ? rc : c.finish() == 0 ? 0 : 101);
        }
        kids.push_back(p);
    }
    bool ok = true;
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            std::fprintf(stderr, "worker %d ended with status %#x\n", int(p), st);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    return ok;
}

}  // namespace q4test
