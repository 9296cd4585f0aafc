// Test helpers: run q4client (or any program) in a private folder and collect what it printed.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/tool_path.h"

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string q4client_path() { return q4test::tool_path("q4client"); }
inline std::string test_slave_path() { return std::string(Q4_TEST_BINARY_DIR) + "/tests/api/api_test_slave"; }

// A new private folder under TMPDIR (removed by remove_tree).
inline std::string make_temp_dir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/q4api.XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    if (!mkdtemp(b.data())) return "";
    return b.data();
}

inline void remove_tree(const std::string& dir) {
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

inline std::string read_file(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) s.append(b, (size_t)n);
    close(fd);
    return s;
}

// Runs prog with args in folder cwd, with the variables of env ("NAME=value") added, and standard
// input from the text in. Waits for the end.
inline RunResult run_program(const std::string& prog, const std::vector<std::string>& args, const std::string& cwd,
                             const std::vector<std::string>& env = {}, const std::string& in = "") {
    RunResult res;
    int o[2], e[2], i[2];
    if (pipe(o) || pipe(e) || pipe(i)) return res;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(i[0], 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        for (int fd : {o[0], o[1], e[0], e[1], i[0], i[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
        for (const std::string& v : env) putenv(strdup(v.c_str()));
        std::vector<char*> argv;
        argv.push_back(strdup(prog.c_str()));
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    close(i[0]);
    if (!in.empty() && write(i[1], in.data(), in.size()) < 0) {
    }
    close(i[1]);
    // The streams are read until the child has ended, however long it stays silent (a loaded machine
    // may keep a start or a build quiet for minutes): closing them earlier would end the child's
    // next write with SIGPIPE, a failure of the harness told as the child's. A process the child left
    // behind may hold them open after it: once the child is reaped, what is there is read and the
    // rest is not waited for.
    struct pollfd pf[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
    int open_count = 2, st = 0;
    bool reaped = false;
    while (open_count > 0) {
        if (!reaped) reaped = waitpid(pid, &st, WNOHANG) == pid;
        const int ready = poll(pf, 2, reaped ? 0 : 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (ready == 0 && reaped)) break;
        for (int k = 0; k < 2; k++) {
            if (pf[k].fd < 0 || !(pf[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char b[4096];
            ssize_t n = read(pf[k].fd, b, sizeof b);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(pf[k].fd);
                pf[k].fd = -1;
                open_count--;
            } else {
                (k == 0 ? res.out : res.err).append(b, (size_t)n);
            }
        }
    }
    for (auto& p : pf)
        if (p.fd >= 0) close(p.fd);
    while (!reaped && waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

// q4client over the test slave with a default log-on (user U, password PW, account m:ACCT).
inline RunResult run_client(const std::vector<std::string>& args, const std::string& cwd,
                            const std::vector<std::string>& env = {}, const std::string& in = "",
                            const std::string& slave = test_slave_path()) {
    std::vector<std::string> a = {"--slave", slave, "--timeout", "20"};
    a.insert(a.end(), args.begin(), args.end());
    return run_program(q4client_path(), a, cwd, env, in);
}
