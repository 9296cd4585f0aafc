// A copy of a machine's folder started beside its running original: q4machine starts it only when
// its configuration names its own IPC key and its own disk, and otherwise refuses it, naming the
// running machine and leaving the original running and answering its clients.
#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"

namespace {

using q4test::booted_machine;

// The stopped machine m copied whole into the folder of copy (cp -a, as a backup is made), its
// configuration then given copy's key and copy's disk path when asked for.
void copy_folder(const booted_machine& m, const booted_machine& copy, bool own_key, bool own_disk) {
    const std::string cp = "cp -a '" + m.dir + ".' '" + copy.dir + "'";
    ASSERT_EQ(0, std::system(cp.c_str()));
    std::ifstream in(copy.config, std::ios::binary);
    std::string conf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (own_disk) conf = std::regex_replace(conf, std::regex("(^|\n)disk " + m.dir), "$1disk " + copy.dir);
    if (own_key) {
        char k[16];
        std::snprintf(k, sizeof k, "%x", unsigned(copy.key));
        conf = std::regex_replace(conf, std::regex("(^|\n)core ([0-9]+) [0-9a-fA-Fx]+"), std::string("$1core $2 ") + k);
    }
    std::ofstream(copy.config, std::ios::binary | std::ios::trunc) << conf;
}

// The original still answers a client's write and read of an item of MD (id and text differ per call).
void original_answers(const booted_machine& m, const std::string& id) {
    q4test::client c;
    ASSERT_EQ(0, c.start(m)) << c.log();
    const int f = c.open_file("MD");
    ASSERT_GT(f, 0) << c.log();
    EXPECT_EQ(0, c.write_item(f, id, "written beside a copy"));
    std::string text;
    EXPECT_EQ(0, c.read_item(f, id, &text));
    EXPECT_EQ("written beside a copy", text);
    EXPECT_EQ(0, c.finish());
}

struct copy_case {
    const char* what;
    bool own_key, own_disk;
    bool starts;
};

}  // namespace

TEST(MachineCopy, StartsBesideItsOriginalOnlyWithItsOwnKeyAndDisk) {
    const copy_case cases[] = {
        {"the original's key and disk", false, false, false},
        {"its own key, the original's disk", true, false, false},
        {"its own key and disk", true, true, true},
    };
    booted_machine m;
    ASSERT_TRUE(m.make());
    // The copies are made of the stopped machine, as a backup is.
    booted_machine copies[3];
    for (size_t i = 0; i < 3; i++) {
        copies[i].user = m.user, copies[i].password = m.password;
        ASSERT_NO_FATAL_FAILURE(copy_folder(m, copies[i], cases[i].own_key, cases[i].own_disk));
    }
    ASSERT_TRUE(m.start());
    std::string out;
    for (size_t i = 0; i < 3; i++) {
        const copy_case& k = cases[i];
        booted_machine& copy = copies[i];
        SCOPED_TRACE(k.what);
        const int rc = copy.run({booted_machine::machine_path(), "start", copy.dir, "--wait", "60"}, &out);
        if (k.starts) {
            ASSERT_EQ(0, rc) << out;
            copy.running = true;
            EXPECT_NE(std::string::npos, out.find("started")) << out;
        } else {
            EXPECT_EQ(1, rc) << out;
            // The refusal names the running machine: its key, its disk and its folder.
            char key[16];
            std::snprintf(key, sizeof key, "%x", unsigned(m.key));
            EXPECT_NE(std::string::npos, out.find("another running machine")) << out;
            EXPECT_NE(std::string::npos, out.find(key)) << out;
            EXPECT_NE(std::string::npos, out.find(m.dir + "disk0.dsk")) << out;
            EXPECT_NE(std::string::npos, out.find(m.config)) << out;
        }
        // The original runs on as it was and answers its clients.
        EXPECT_EQ(0, m.run({booted_machine::machine_path(), "status", m.dir}, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("is running")) << out;
        ASSERT_NO_FATAL_FAILURE(original_answers(m, "COPY" + std::to_string(i)));
        if (k.starts) {
            q4test::client c;
            EXPECT_EQ(0, c.start(copy)) << c.log();
            c.finish();
            EXPECT_TRUE(copy.stop());
        }
    }
    EXPECT_TRUE(m.stop());
}
