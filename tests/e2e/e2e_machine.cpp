// A machine as a user makes and runs it: q4mkmachine writes it, q4machine boots it with the real
// monitor in the background and stops it through its signaler. Each test's machine lives in its own
// folder under its own key.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include "common/machine/booted_machine.h"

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
    // The configuration is root's and nobody else may write it.
    struct stat st;
    ASSERT_EQ(0, stat(m.config.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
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
    EXPECT_TRUE(m.ipcs().empty()) << joined(m.ipcs());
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
    EXPECT_TRUE(m.ipcs().empty()) << joined(m.ipcs());
}

TEST(Machine, StopOfAMachineThatDoesNotRunSaysSo) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    std::string out;
    EXPECT_EQ(0, m.run({booted_machine::machine_path(), "stop", m.dir}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("not running")) << out;
    EXPECT_EQ(2, m.run({booted_machine::machine_path(), "restart", m.dir}, &out)) << out;
}
