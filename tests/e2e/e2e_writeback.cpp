// A machine's disk over its stops: a stop writes everything back and says so in the error log and
// on the disk, and a client of a machine in its own folder finds the machine's message texts there
// without any environment.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "q4/errlog_rec.h"
#include "q4/power_marks.h"

namespace {

using q4test::booted_machine;
using q4test::client;

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The codes of the error log's records, in order.
std::vector<int> log_codes(const std::string& path) {
    const std::string log = read_all(path);
    std::vector<int> codes;
    size_t at = 0;
    while (at + sizeof(errlog_head) + 4 <= log.size()) {
        errlog_head h;
        std::memcpy(&h, log.data() + at, sizeof h);
        codes.push_back(h.code);
        at += sizeof h + ((h.length + 3u) & ~3u) + 4;
    }
    return codes;
}

// The power-down marks on the disk (frame 12 lies at KB 8 + 11 * 4).
int power_marks(const booted_machine& m) {
    const std::string disk = read_all(m.dir + "disk0.dsk");
    const size_t at = (8 + (q4::kPowerDownFid - 1) * 4) * 1024 + q4::kPowerDownByte;
    return disk.size() > at ? uint8_t(disk[at]) : -1;
}

bool has(const std::vector<int>& v, int code) {
    for (int c : v)
        if (c == code) return true;
    return false;
}

TEST(DiskOverStops, AStopWritesEverythingBackAndSaysItWasClean) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    // The machine's error log exists from the start, for the owner and group only.
    struct stat st;
    ASSERT_EQ(0, stat((m.dir + "yx.log").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_TRUE(m.start());
    {
        client c;
        ASSERT_EQ(0, c.start(m)) << c.log();
        const int f = c.open_file("DATA");
        ASSERT_GT(f, 0);
        ASSERT_EQ(0, c.write_item(f, "kept", "written before the stop"));
        c.finish();
    }
    std::string out;
    ASSERT_EQ(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("last stop was clean")) << out;
    ASSERT_TRUE(m.stop());
    const auto codes = log_codes(m.dir + "yx.log");
    EXPECT_TRUE(has(codes, q4::kLogBoot));
    EXPECT_TRUE(has(codes, q4::kLogPowerDown));
    EXPECT_FALSE(has(codes, q4::kLogPowerDownDirty));
    EXPECT_EQ(q4::kPowerDownClean, power_marks(m) & q4::kPowerDownClean);

    // The item is on the disk itself: the next run reads it from there.
    ASSERT_TRUE(m.start());
    client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    std::string text;
    EXPECT_EQ(0, c.read_item(f, "kept", &text));
    EXPECT_EQ("written before the stop", text);
    c.finish();
    ASSERT_TRUE(m.stop());
}

// q4client run as a user runs it: no environment but PATH, in the machine's folder.
int bare_client(const booted_machine& m, const std::vector<std::string>& requests, std::string* out) {
    int p[2];
    if (pipe(p) != 0) return -1;
    const pid_t c = fork();
    if (c == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        if (chdir(m.dir.c_str()) != 0) _exit(126);
        const std::string pw = m.dir + "password";
        const std::string target = m.config + ":" + m.account;
        std::vector<std::string> args = {booted_machine::client_path(), "-s", booted_machine::slave_path(), "-u",
                                         m.user, "--password-file", pw, "-a", target};
        args.insert(args.end(), requests.begin(), requests.end());
        std::vector<char*> a;
        for (auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        execve(a[0], a.data(), env);
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(DiskOverStops, AClientFindsTheMachinesMessagesInItsFolder) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    std::string out;
    bare_client(m, {"KLOpen 0 s:DATA", "KLWrite 1 0 s:one \"1\"", "KLExecute 0 \"COUNT DATA\""}, &out);
    EXPECT_NE(std::string::npos, out.find("[407] 1 items counted.")) << out;
    ASSERT_TRUE(m.stop());
}

TEST(DiskOverStops, AStartRefusesAShortDiskAndAKeyAnotherMachineHolds) {
    std::string out;
    {
        booted_machine m;
        ASSERT_TRUE(m.make());
        const std::string disk = m.dir + "disk0.dsk";
        struct stat st;
        ASSERT_EQ(0, stat(disk.c_str(), &st));
        ASSERT_EQ(0, truncate(disk.c_str(), st.st_size / 2));
        EXPECT_NE(0, m.run({booted_machine::machine_path(), "start", m.dir}, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("configuration needs")) << out;
        EXPECT_TRUE(m.ipcs().empty());
    }
    booted_machine a, b;
    b.key = a.key;
    ASSERT_TRUE(a.make());
    ASSERT_TRUE(b.make());
    ASSERT_TRUE(a.start());
    for (const char* cmd : {"start", "stop", "status"}) {
        EXPECT_NE(0, b.run({booted_machine::machine_path(), cmd, b.dir}, &out)) << cmd << ": " << out;
        EXPECT_NE(std::string::npos, out.find("another running machine")) << cmd << ": " << out;
    }
    // The first machine still runs and answers.
    EXPECT_EQ(0, a.run({booted_machine::machine_path(), "status", a.dir}, &out)) << out;
    client c;
    ASSERT_EQ(0, c.start(a)) << c.log();
    EXPECT_GT(c.open_file("DATA"), 0);
    c.finish();
    ASSERT_TRUE(a.stop());
}

}  // namespace

namespace {

std::string sql_tool() { return std::string(Q4_TEST_BINARY_DIR) + "/tools/sqlshell/sqlshell"; }

// The frames of an index's tree come from the space and no file names them: the check counts them
// reached, so a stopped machine with indexes checks clean and the start's repair never frees them.
TEST(DiskOverStops, AMachineWithIndexesChecksClean) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    ASSERT_TRUE(m.start());
    std::string sql = "create table ixk (id varchar(8) not null primary key, code varchar(40)); "
                      "create index ixk_code on ixk (code)";
    for (int i = 0; i < 300; ++i)
        sql += "; insert into ixk values ('r" + std::to_string(i) + "', 'code number " + std::to_string(i * 7919) +
               " with a longer text')";
    std::string out;
    ASSERT_EQ(0, m.run({sql_tool(), "--machine", m.machine, "--user", m.user, "--password-file", m.dir + "password",
                        "--account", m.account, sql},
                       &out))
        << out;
    ASSERT_TRUE(m.stop());
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "check", m.dir}, &out)) << out;
    EXPECT_EQ(std::string::npos, out.find("reached by nothing")) << out;
}

}  // namespace
