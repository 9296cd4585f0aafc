// The buffer pool's pages, end to end: a machine whose configuration asks for huge pages boots and
// serves items. A slave maps the pool in huge pages when the host had enough of them free before the
// boot and in normal pages otherwise (the fall-back is silent), and finds it mapped whole either way,
// so that no call of the slave pays a first touch of a pool page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"

using q4test::booted_machine;
using q4test::client;

namespace {

constexpr int kOk = 0;
constexpr long kCoreKb = 8192;                 // q4mkmachine's default pool
constexpr unsigned long kPoolAt = 0x40000000;  // where every process attaches the pool

// A "Name: N kB" figure of /proc/meminfo; 0 when absent.
long meminfo(const char* name) {
    std::ifstream in("/proc/meminfo");
    std::string line;
    const std::string want = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.compare(0, want.size(), want) == 0) return std::atol(line.c_str() + want.size());
    return 0;
}

// The figures of the process's mapping that starts at kPoolAt.
struct pool_map {
    bool found = false;
    long size_kb = 0, rss_kb = 0, hugetlb_kb = 0, page_kb = 0;
};

pool_map pool_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    pool_map m;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {  // a mapping's first line
            inside = from == kPoolAt;
            m.found = m.found || inside;
            continue;
        }
        if (!inside) continue;
        long v = 0;
        char key[64];
        if (std::sscanf(line.c_str(), "%63[^:]: %ld kB", key, &v) != 2) continue;
        if (!std::strcmp(key, "Size")) m.size_kb = v;
        else if (!std::strcmp(key, "Rss")) m.rss_kb = v;
        else if (!std::strcmp(key, "Shared_Hugetlb") || !std::strcmp(key, "Private_Hugetlb")) m.hugetlb_kb += v;
        else if (!std::strcmp(key, "KernelPageSize")) m.page_kb = v;
    }
    return m;
}

TEST(PoolPages, HugePagesWhereTheHostHasThemAndTheConfigurationAsks) {
    booted_machine m;
    ASSERT_TRUE(m.make());
    std::ofstream(m.config, std::ios::app) << "hugepages on\n";
    const long huge_kb = meminfo("Hugepagesize");
    const bool room = huge_kb > 0 && meminfo("HugePages_Free") * huge_kb >= kCoreKb;
    ASSERT_TRUE(m.start());

    client c;
    ASSERT_EQ(kOk, c.start(m)) << c.log();
    const int f = c.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, c.write_item(f, "page", "one\\Ftwo"));
    std::string text;
    ASSERT_EQ(kOk, c.read_item(f, "page", &text));
    EXPECT_EQ("one\\Ftwo", text);

    const pool_map p = pool_of(c.slave());
    ASSERT_TRUE(p.found) << "no mapping of the pool in the slave";
    EXPECT_GE(p.size_kb, kCoreKb / 2);
    if (room) {
        EXPECT_EQ(huge_kb, p.page_kb) << "the host had free huge pages";
        EXPECT_EQ(p.size_kb, p.hugetlb_kb) << "mapped whole";
    } else {
        EXPECT_EQ(4, p.page_kb) << "normal pages when the host has no huge pages to give";
        EXPECT_EQ(p.size_kb, p.rss_kb) << "mapped whole";
    }
    EXPECT_EQ(0, c.finish());
    EXPECT_TRUE(m.stop());
}

}  // namespace
