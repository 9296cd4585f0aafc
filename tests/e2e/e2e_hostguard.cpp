// A program's host calls reach only its own memory, end to end: a main program assembled with
// vobjasm, written in hexadecimal into BP, cataloged and run by a client's KLExecute, calls host
// functions with addresses of the machine's shared memory, wild streams and records too short for
// what the function writes; each call is refused (-1) with nothing read or written, and the session
// goes on. The machine's configured shell runs every command a program starts, and the streams it
// opens are readable by the stream slots.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "session_suite.h"
#include "execute_stream.h"
#include "vmhost/vmhost.h"

using q4test::booted_machine;
using q4test::client;

namespace {

// The shell named in the machine's configuration: it notes each command it is given, then runs it.
bool configure_shell(const booted_machine& m) {
    const std::string sh = m.dir + "notingsh", log = m.dir + "shell.log";
    std::ofstream(sh) << "#!/bin/sh\nprintf '%s\\n' \"$2\" >> " << log << "\nexec /bin/sh \"$@\"\n";
    std::ofstream(log).close();
    chmod(sh.c_str(), 0755);
    chmod(log.c_str(), 0666);
    std::ofstream(m.config, std::ios::app) << "shell " << sh << "\n";
    return true;
}

class HostGuard : public q4test::session_suite<HostGuard> {
protected:
    // The machine's user is its administrator, who holds the host right (q4mkmachine --system): the
    // guard of the program's own memory holds for such a user too, whose commands run.
    static void SetUpTestSuite() { boot({"--system"}, configure_shell); }
    // Catalogs the main program (constants and body after the header) from BP and runs it; the
    // lines it printed.
    std::vector<std::string> run(const std::string& name, const std::string& consts, const std::string& body) {
        q4test::catalog_from_bp(*m, c, name,
                                ".main\n.locals 16\n.rtemps 4\n.itemps 8\n.stemps 4\n.refs 4\n.precision 4\n" +
                                    consts + body + " exit_69\n");
        q4test::stream s = q4test::execute(c, name);
        EXPECT_TRUE(s.started && s.ended) << name << "\n" << c.log();
        if (!s.out.empty() && s.out.back().empty()) s.out.pop_back();
        return s.out;
    }
    std::string file(const std::string& name) const {
        std::ifstream in(m->dir + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

// The code word of host function table t, slot s, n arguments.
std::string fn(int table, int slot, int n) {
    return ".int " + std::to_string(table << 20 | n << 16 | slot << 8) + "\n";
}
std::string num(uint64_t v) { return ".int " + std::to_string(v) + "\n"; }
// The k-th parameter of the next call: variable d, passed as its value (a text by its address).
std::string param(int k, const std::string& d) { return " unix_param_2090 x" + std::to_string(k) + " " + d + " d15\n"; }
const char kPlain[] = " let_di_2074 d15 #0\n";

// A host file the program creates (p_creat, mode 0600) into d3, then writes n bytes from address i2
// into (write), printing the write's result.
std::string write_from(uint64_t address) {
    return fn(0, 4, 2) + fn(0, 38, 3) + num(address) + num(8000000);
}

TEST_F(HostGuard, WritingTheMachinesSharedMemoryToAFileIsRefused) {
    struct place {
        const char* what;
        uint64_t address;
    } places[] = {
        {"the frame buffers", VM_BUFFER_ADDR},
        {"the global segment (MCB and PIBs)", VM_GLOBAL_ADDR},
        {"the program cache", VM_BASIC_ADDR},
    };
    int n = 0;
    for (const place& p : places) {
        SCOPED_TRACE(p.what);
        const std::string name = "LEAK" + std::to_string(n++), path = m->dir + name + ".out";
        const auto out = run(name, write_from(p.address) + ".str \"" + path + "\"\n",
                             std::string(kPlain) + " let_ds_1426 d0 s0\n let_di_2074 d1 #384\n" + param(1, "d0") +
                                 param(2, "d1") + " unix_bi_272 d3 i0\n let_di_1415 d4 i2\n let_di_1415 d5 i3\n" +
                                 param(1, "d3") + param(2, "d4") + param(3, "d5") +
                                 " unix_bi_272 d6 i1\n printcrlf_1157 d6\n");
        EXPECT_EQ(std::vector<std::string>{"-1"}, out);
        struct stat st{};
        ASSERT_EQ(0, stat(path.c_str(), &st)) << "the program made no file";
        EXPECT_EQ(0, st.st_size);
    }
}

// Each call names an address the program does not own, or a record too short for what the
// function would write there; the answer is -1 and the program's own string is unchanged.
TEST_F(HostGuard, AddressesAndRecordsAProgramDoesNotOwnAreRefused) {
    struct call_case {
        const char* what;
        std::string consts;  // i0 the function; s0 the program's string (d0)
        std::string body;    // the parameters; d1.. free
    } cases[] = {
        {"memcpy out of the MCB", fn(0, 80, 3) + num(VM_GLOBAL_ADDR) + ".str \"abcdefgh\"\n",
         " let_di_1415 d1 i1\n let_di_2074 d2 #8\n" + param(1, "d0") + param(2, "d1") + param(3, "d2")},
        {"memcpy into a frame buffer", fn(0, 80, 3) + num(VM_BUFFER_ADDR) + ".str \"abcdefgh\"\n",
         " let_di_1415 d1 i1\n let_di_2074 d2 #8\n" + param(1, "d1") + param(2, "d0") + param(3, "d2")},
        {"fclose of a stream the program never opened", fn(0, 7, 1) + num(0) + ".str \"abcdefgh\"\n",
         " let_di_2074 d1 #4096\n" + param(1, "d1")},
        {"fcntl's owner record (8 bytes) into a 7-byte string", fn(0, 71, 3) + num(0) + ".str \"ab\"\n",
         " let_di_2074 d1 #0\n let_di_2074 d2 #16\n" + param(1, "d1") + param(2, "d2") + param(3, "d0")},
        {"ioctl's terminal record into a 7-byte string", fn(0, 22, 3) + num(0) + ".str \"ab\"\n",
         " let_di_2074 d1 #0\n let_di_2074 d2 #21505\n" + param(1, "d1") + param(2, "d2") + param(3, "d0")},
        {"psystem's stream into a wild address", fn(0, 85, 5) + num(0) + ".str \"abcdefgh\"\n",
         " let_di_2074 d1 #4096\n let_di_2074 d2 #1\n" + param(1, "d0") + param(2, "d1") + param(3, "d1") +
             param(4, "d1") + param(5, "d2")},
        {"the run time's string resize (not a program's slot)", fn(0, 73, 2) + num(0) + ".str \"abcdefgh\"\n",
         " let_di_2074 d1 #4096\n let_di_2074 d2 #64\n" + param(1, "d1") + param(2, "d2")},
        {"accept's peer address into a 7-byte string", fn(11, 0, 3) + num(0) + ".str \"ab\"\n",
         " let_di_2074 d1 #0\n let_di_2074 d2 #0\n" + param(1, "d2") + param(2, "d0") + param(3, "d1")},
    };
    int n = 0;
    for (const call_case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string body = std::string(kPlain) + " let_ds_1426 d0 s0\n" + k.body +
                                 " unix_bi_272 d9 i0\n printcrlf_1157 d9\n printcrlf_1157 d0\n";
        const auto out = run("REFUSE" + std::to_string(n++), k.consts, body);
        ASSERT_EQ(2u, out.size()) << c.log();
        EXPECT_EQ("-1", out[0]);
        EXPECT_TRUE(out[1] == "abcdefgh" || out[1] == "ab") << out[1];
    }
    // The session goes on.
    EXPECT_GT(c.open_file("MD"), 0);
}

// psystem's modes 0 and 1 and the popen slot run their commands through the configured shell; the
// streams they open are read by fgets and closed by pclose.
TEST_F(HostGuard, CommandsRunThroughTheConfiguredShellAndTheirStreamsAreReadable) {
    const auto out = run(
        "SHELLS",
        fn(0, 85, 5) + fn(0, 12, 3) + fn(0, 64, 2) + fn(0, 65, 1) +
            ".str \"echo waited > /dev/null\"\n.str \"echo from-psystem\"\n.str \"echo from-popen\"\n.str \"r\"\n"
            ".str \"................................\"\n",
        std::string(kPlain) +
            // psystem(cmd, none, none, none, 0)
            " let_ds_1426 d0 s0\n let_di_2074 d1 #0\n" + param(1, "d0") + param(2, "d1") + param(3, "d1") +
            param(4, "d1") + param(5, "d1") + " unix_bi_272 d9 i0\n printcrlf_1157 d9\n"
            // psystem(cmd, &stream, none, none, 1): the stream word lands in d2's integer
            " let_ds_1426 d0 s1\n let_di_2074 d2 #0\n let_di_2074 d3 #1\n let_di_2074 d14 #64\n" +
            param(1, "d0") + " unix_param_2090 x2 d2 d14\n" + param(3, "d1") + param(4, "d1") + param(5, "d3") +
            " unix_bi_272 d9 i0\n printcrlf_1157 d9\n"
            // fgets(buf, 32, stream)
            " let_ds_1426 d4 s4\n let_di_2074 d5 #32\n" + param(1, "d4") + param(2, "d5") + param(3, "d2") +
            " unix_bi_272 d9 i1\n printcrlf_1157 d4\n"
            // f = popen(cmd, "r"); fgets(buf, 32, f); pclose(f)
            " let_ds_1426 d0 s2\n let_ds_1426 d6 s3\n" + param(1, "d0") + param(2, "d6") +
            " unix_bi_272 d7 i2\n let_ds_1426 d4 s4\n" + param(1, "d4") + param(2, "d5") + param(3, "d7") +
            " unix_bi_272 d9 i1\n printcrlf_1157 d4\n" + param(1, "d7") +
            " unix_bi_272 d9 i3\n printcrlf_1157 d9\n");
    ASSERT_GE(out.size(), 4u) << c.log();
    EXPECT_EQ("0", out[0]) << "psystem mode 0";
    EXPECT_EQ("0", out[1]) << "psystem mode 1";
    std::string all;
    for (const std::string& l : out) all += l + "\n";
    EXPECT_NE(std::string::npos, all.find("from-psystem")) << all;
    EXPECT_NE(std::string::npos, all.find("from-popen")) << all;
    EXPECT_EQ("0", out.back()) << "pclose";
    const std::string log = file("shell.log");
    for (const char* cmd : {"echo waited > /dev/null", "echo from-psystem", "echo from-popen"})
        EXPECT_NE(std::string::npos, log.find(std::string(cmd) + "\n")) << cmd << " did not run through the shell:\n"
                                                                     << log;
}

// The uid the machine's processes run as: the tests' host user when the tests run as root, else
// the user running them.
uid_t host_uid() {
    if (geteuid() != 0) return geteuid();
    const passwd* pw = getpwnam(booted_machine::test_host_user());
    return pw ? pw->pw_uid : 0;
}

// The Uid and Gid lines of /proc/<pid>/status: real, effective, saved and file-system ids.
std::string ids_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line, ids;
    while (std::getline(in, line))
        if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0) ids += line + "\n";
    return ids;
}

// A cataloged program's commands run as the machine's host user with no way back to root: the
// command reports its ids and its parent's (the slave's), and cannot read the host's password
// hashes. Every process of the machine (line 0, the daemons, the slave) runs as that user.
TEST_F(HostGuard, ProgramsRunAsTheMachinesHostUserAndNothingOfTheMachineRunsAsRoot) {
    ASSERT_NE(0u, host_uid()) << "no host user " << booted_machine::test_host_user() << " (scripts/setup makes it)";
    const std::string cmd = "id -u > " + m->dir + "id.out; grep -E '^(Uid|Gid):' /proc/$PPID/status > " + m->dir +
                            "slave.ids; cat /etc/shadow > " + m->dir + "shadow.out 2>/dev/null; echo $? > " +
                            m->dir + "shadow.rc";
    const auto out = run("WHOAMI", fn(0, 85, 5) + ".str \"" + cmd + "\"\n",
                         std::string(kPlain) + " let_ds_1426 d0 s0\n let_di_2074 d1 #0\n" + param(1, "d0") +
                             param(2, "d1") + param(3, "d1") + param(4, "d1") + param(5, "d1") +
                             " unix_bi_272 d9 i0\n printcrlf_1157 d9\n");
    EXPECT_EQ(std::vector<std::string>{"0"}, out);
    const std::string uid = std::to_string(host_uid());
    EXPECT_EQ(uid + "\n", file("id.out"));
    EXPECT_EQ("", file("shadow.out"));
    EXPECT_NE("0\n", file("shadow.rc"));
    const std::string slave = file("slave.ids");
    EXPECT_EQ(0u, slave.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n")) << slave;

    // The machine's own processes, by the machine's name in their command lines (the client, which
    // stands for the parent server, is no process of the machine).
    char client[4096] = {};
    ASSERT_GT(realpath(booted_machine::client_path(), client) ? 1 : 0, 0);
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
        std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (args.find(m->config) == std::string::npos) continue;
        char exe[4096] = {};
        if (readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1) > 0 && std::string(exe) == client) continue;
        const std::string ids = ids_of(pid);
        if (ids.empty()) continue;  // gone meanwhile
        ++seen;
        EXPECT_EQ(0u, ids.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"))
            << "process " << pid << " (" << args << "):\n" << ids;
    }
    EXPECT_GE(seen, 2) << "line 0 and the daemons were not found";
}

}  // namespace
