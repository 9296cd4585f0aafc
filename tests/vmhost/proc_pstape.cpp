// The pipe-tape driver's compressed files: a volume written through ps_open reads back the same, and
// a tape name is a file name only, whatever characters it holds (no shell sees it).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "vmhost/hostfn.h"

namespace {

// lstat does not follow links, so a link counts as existing even if its target is gone.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The close comes first: a compressor still reading its input ends at end of file, and waiting
// before that would hang. After the wait the written file is complete and can be read back.
void finish(int fd, int64_t pid) {
    close(fd);
    int st = 0;
    waitpid(pid_t(pid), &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace

TEST(PipeTape, VolumeRoundTripsAndNamesReachNoShell) {
    const std::string dir = q4test::make_dir("q4pstape");
    ASSERT_FALSE(dir.empty());
    for (const std::string leaf : {"plain", "a b;touch planted", "$(touch planted)", "x_y"}) {
        SCOPED_TRACE(leaf);
        const std::string name = dir + leaf;
        for (uint32_t vol : {0u, 2u}) {
            ps_device w{name.c_str(), -1, q4::hw_swap(vol), -1};
            w.fd = ps_open(&w, O_WRONLY);
            ASSERT_GE(w.fd, 0);
            ASSERT_EQ(512, ps_write_lbl(&w, 0));
            ASSERT_EQ(5, write(w.fd, "data\n", 5));
            finish(w.fd, w.comp_pid);
            // Volume 0 uses the name as it stands; others get a suffix, so volume 2 of "plain" is
            // "plain-2".
            const std::string file = vol ? name + "-" + std::to_string(vol) : name;
            EXPECT_TRUE(exists(file));
            ps_device r{name.c_str(), -1, q4::hw_swap(vol), -1};
            r.fd = ps_open(&r, O_RDONLY);
            ASSERT_GE(r.fd, 0);
            // Reading the label returns the volume number, here 0 or 2.
            EXPECT_EQ(int(vol), ps_read_lbl(&r, 0));
            char buf[8] = {};
            EXPECT_EQ(5, read(r.fd, buf, sizeof buf));
            EXPECT_STREQ("data\n", buf);
            finish(r.fd, r.comp_pid);
        }
    }
    EXPECT_FALSE(exists(dir + "planted"));
    // A shell running the touch from a tape name would create the file in the working directory,
    // so that is checked as well.
    EXPECT_FALSE(exists("planted"));
    q4test::remove_dir(dir);
}
