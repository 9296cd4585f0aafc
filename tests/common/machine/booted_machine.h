// A machine that q4mkmachine writes and q4machine boots, for the end-to-end suites: each in a private
// folder under an IPC key of its own, so that suites run side by side. The destructor stops a
// machine that still runs and removes its IPC objects and its folder, after a failed test too.
//
// The paths of the built programs come from compile definitions that a suite's CMake sets with
// q4_booted_machine(<target>) (tests/common/CMakeLists.txt): Q4_MKMACHINE, Q4_MACHINE, Q4_SLAVE,
// Q4_CLIENT.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace q4test {

struct booted_machine {
    std::string dir;        // private folder (ends with '/'), removed with the machine
    std::string config;     // path of its configuration file
    std::string machine;    // the machine name a log-on gives (what _CP_logon's machine argument takes)
    int key = 0;            // its own IPC key (q4test::make_key())
    std::string user, password, account;   // the user account q4mkmachine wrote (random password)
    bool running = false;

    booted_machine();
    ~booted_machine();
    booted_machine(const booted_machine&) = delete;
    booted_machine& operator=(const booted_machine&) = delete;

    // q4mkmachine into dir (lines user lines, a disk of disk_kb KB; 0 = q4mkmachine's default), with
    // further q4mkmachine options in more (e.g. {"--file", "DATA=ITEMS:BYTES"}).
    bool make(int lines = 12, uint32_t disk_kb = 0, const std::vector<std::string>& more = {});
    // q4machine start; false (and a message on stderr) on failure.
    bool start();
    // q4machine stop, given twice its default wait (a loaded machine's daemons wait for a core); true
    // when no IPC object and no process of the machine remains.
    bool stop();

    // The lines of `ipcs -a` that name one of the machine's objects.
    std::vector<std::string> ipcs() const;
    // Runs a program of the build with the machine's places in its environment; its exit status,
    // its standard output and error in *out when given.
    int run(const std::vector<std::string>& argv, std::string* out = nullptr) const;
    // The same; when the program still runs after report_after_s seconds (0: never), where each
    // process of the machine stands (state, kernel wait, stack) goes to standard error once.
    int run_watched(const std::vector<std::string>& argv, std::string* out, int report_after_s) const;
    // The log-on options of the build's SQL tools (sqlshell, sqlplan, sqlcodes) for the machine's
    // user: --machine, --user, --password-file (the file make() wrote), --account.
    std::vector<std::string> logon_args() const;
    // The command line of the build's program `tool` (tool_path.h) logged on as the machine's user,
    // args after the log-on options; run_logged_on runs it as run() does.
    std::vector<std::string> logged_on_argv(const std::string& tool,
                                            const std::vector<std::string>& args = {}) const;
    int run_logged_on(const std::string& tool, const std::vector<std::string>& args,
                      std::string* out = nullptr) const;
    // Each process of the machine (by the folder in its environment) with its state and kernel wait.
    std::string where_processes_wait() const;
    // The host user a machine made by root runs as (Q4_TEST_HOST_USER, else "q4test").
    static const char* test_host_user();
    // The paths of the built programs.
    static const char* mkmachine_path();
    static const char* machine_path();
    static const char* slave_path();
    static const char* client_path();
};

}  // namespace q4test
