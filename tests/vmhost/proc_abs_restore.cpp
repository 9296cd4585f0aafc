// The restore of the ABS from a floppy at the boot menu, with the operator at standard input: a
// volume that ends before the ABS does asks for the next one, whose label is dropped and whose data
// completes the frame cut at the end of the first; the operator may quit instead; nothing past the
// ABS's own frames reaches the disk, whatever the last volume holds after them.
#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include "common/machine/test_machine.h"
#include "q4/frame.h"
#include "vmhost/host.h"

namespace {

constexpr int kFrame = q4::kFrameSize, kData = q4::kFrameData;
constexpr int kRecord = 16384;        // what the restore reads from a floppy at a time
constexpr int kHeader = 96;           // the stream's header before the first frame
constexpr int kLabel = 512;           // a further volume's label
constexpr int kAbsFrames = 501;
constexpr uint32_t kAbsBase = 0x18;

// Frame i of the ABS: its number in every data byte but the first frame's size word (frames - 1).
std::string abs_stream() {
    std::string s(kHeader, 'H');
    for (int i = 0; i < kAbsFrames; ++i) {
        std::string f(kFrame, char(0x80 | (i % 97)));
        if (i == 0) {
            const uint16_t last = kAbsFrames - 1;
            std::memcpy(&f[6], &last, 2);
        }
        s += f;
    }
    return s;
}

void put(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), std::streamsize(data.size()));
}

// Reads the child's output into *out until it holds `want` or ends (false), within 60 s.
bool read_until(int fd, std::string* out, const char* want) {
    for (int waited = 0; waited < 60000;) {
        if (want && out->find(want) != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) == 0) { waited += 200; continue; }
        char b[4096];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) return false;
        out->append(b, size_t(n));
    }
    return false;
}

// The ABS's frames as the disk holds them after the restore: data areas, then the frame after them.
std::string disk_frame(const std::string& disk, uint32_t index) {
    std::ifstream f(disk, std::ios::binary);
    f.seekg(std::streamoff(kAbsBase + 1 + index) * kFrame);
    std::string d(kData, '\0');
    f.read(&d[0], kData);
    return d;
}

// The operator mounts the second volume and types 'c', or quits with 'q'.
TEST(AbsRestore, AShortFloppyVolumeAsksForTheNext) {
    for (const char answer : {'c', 'q'}) {
        SCOPED_TRACE(testing::Message() << "answer " << answer);
        TestMachine tm;
        const std::string dev = tm.dir + "floppy", disk = tm.dir + "d0.dsk";
        const std::string cfg = tm.write_config(
            tm.good_config("absbase 18\nabssize 300\ntape " + dev + " " + std::to_string(kRecord) + " f\n"));
        // The first volume ends 4,000 bytes into frame 299; the second, after its label, holds the rest
        // and then what else the medium holds, up to a whole record.
        const std::string s = abs_stream();
        const size_t cut = size_t(kRecord) * 75;
        put(dev, s.substr(0, cut));
        std::string rest = std::string(kLabel, 'L') + s.substr(cut);
        rest.resize(kLabel + (rest.size() - kLabel + kRecord - 1) / kRecord * kRecord, char(0xEE));
        put(dev + ".2", rest);

        int in[2], out[2];
        ASSERT_EQ(0, pipe(in));
        ASSERT_EQ(0, pipe(out));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            char stty[1] = "";
            // Unit 1 is the floppy (unit 0 the configuration's own); then the menu's quit.
            tesk_init(cfg.c_str(), 0, "", 0, 0, 0, 0, "a1q", "", stty, 0, 0, 1, OPT_RETURN);
            fflush(stdout);
            _exit(0);
        }
        close(in[0]);
        close(out[1]);
        std::string text;
        const bool asked = read_until(out[0], &text, "Mount next volume");
        if (asked && answer == 'c') EXPECT_EQ(0, rename((dev + ".2").c_str(), dev.c_str()));
        if (write(in[1], &answer, 1) != 1) ADD_FAILURE() << "the answer";
        read_until(out[0], &text, nullptr);
        close(in[1]);
        close(out[0]);
        int st = 0;
        waitpid(child, &st, 0);
        ASSERT_TRUE(asked) << text;
        EXPECT_NE(std::string::npos, text.find("(299 frames loaded)")) << text;
        if (answer == 'q') {
            EXPECT_EQ(std::string::npos, text.find("ABS frames loaded.")) << text;
            continue;
        }
        EXPECT_NE(std::string::npos, text.find("\n\r501 ABS frames loaded.")) << text;
        for (int i : {0, 1, 298, 299, 300, 500}) {
            std::string want = s.substr(size_t(kHeader) + size_t(i) * kFrame, kData);
            EXPECT_TRUE(disk_frame(disk, uint32_t(i)) == want) << "frame " << i;
        }
        EXPECT_TRUE(std::string(kData, '\0') == disk_frame(disk, kAbsFrames)) << "the frame after the ABS was written";
    }
}

}  // namespace
