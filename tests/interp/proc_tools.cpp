// The command-line tools: vobjasm in both byte orders, vobjdis listings that reassemble to the same
// bytes, and vobjrun running a module and refusing a damaged one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/tool_path.h"

namespace {

// Runs a command line through the shell and returns what it wrote to standard output. The exit
// status goes to rc, with -1 for a command that did not exit by itself, such as one ended by a
// signal.
std::string sh(const std::string& cmd, int* rc) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Reading to end of file comes first, so the child cannot block on a full pipe while pclose
    // waits for it.
    int st = pclose(p);
    *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Binary mode keeps the bytes exact for comparison; a file that cannot be opened gives an empty
// vector.
std::vector<char> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Gives each test its own temporary directory holding the source p.s, and removes it afterwards.
class Tools : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        // The skip returns from SetUp before a directory exists, so dir stays empty.
        for (const char* t : {"vobjasm", "vobjdis", "vobjrun"})
            if (access(q4test::tool_path(t).c_str(), X_OK) != 0) GTEST_SKIP() << "tool not built: " << t;
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/q4-vobj-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The loop raises d0 from 0 and repeats while it is below d1, so it leaves with d0 at 10
        // and then sets d2 to "done". The symbol offsets 0, 24 and 48 name d0, d1 and d2. The
        // temporary stream closes at the end of the statement, so the file is complete before a
        // tool reads it.
        std::ofstream(dir + "/p.s") << R"(; counts to ten
.main
.precision 4
.locals 3
.itemps 1
.str "done"
.sym N 0x200 0
.sym LIMIT 0x200 24
.sym MSG 0x200 48
.label again
    .line
    let_di_2074 d0 #0
    let_di_2074 d1 #10
again:
    .line
    inc_i_2078 d0 #1
    lt_60 x0 d0 d1
    b_true_1002 @again x0
    let_ds_1426 d2 s0
    exit_69
)";
    }
    void TearDown() override {
        // Also runs after a skipped SetUp, when there is nothing to remove.
        if (!dir.empty()) {
            int rc;
            sh("rm -rf " + dir, &rc);
        }
    }
};

}  // namespace

TEST_F(Tools, AssembleListReassembleInBothOrders) {
    int rc;
    sh(q4test::tool_path("vobjasm") + " -o " + dir + "/l.vobj " + dir + "/p.s", &rc);
    ASSERT_EQ(rc, 0);
    sh(q4test::tool_path("vobjasm") + " --big -o " + dir + "/b.vobj " + dir + "/p.s", &rc);
    ASSERT_EQ(rc, 0);
    std::vector<char> l = slurp(dir + "/l.vobj"), b = slurp(dir + "/b.vobj");
    // Byte order changes the contents but not the length.
    ASSERT_EQ(l.size(), b.size());
    EXPECT_NE(l, b);
    for (const char* which : {"l", "b"}) {
        std::string base = dir + "/" + which;
        std::string listing = sh(q4test::tool_path("vobjdis") + " " + base + ".vobj", &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_NE(listing.find("; header checksum: stored"), std::string::npos);
        EXPECT_NE(listing.find("; object checksum: stored"), std::string::npos);
        EXPECT_NE(listing.find("; verification: ok"), std::string::npos);
        std::ofstream(base + ".lst") << listing;
        // No --big here even for the big-endian module: the listing itself must carry the byte
        // order for the bytes to match.
        sh(q4test::tool_path("vobjasm") + " -o " + base + "2.vobj " + base + ".lst", &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(slurp(base + "2.vobj"), slurp(base + ".vobj")) << which;
    }
}

TEST_F(Tools, RunDumpsTheVariables) {
    int rc;
    std::string out = sh(q4test::tool_path("vobjrun") + " --dump " + dir + "/p.s", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "N f=0x101 int 10\nLIMIT f=0x101 int 10\nMSG f=0x404 str \"done\"\nexit 1\n");
    // The same program as a big-endian module must give the same dump as the source run directly.
    sh(q4test::tool_path("vobjasm") + " --big -o " + dir + "/b.vobj " + dir + "/p.s", &rc);
    out = sh(q4test::tool_path("vobjrun") + " --dump " + dir + "/b.vobj", &rc);
    EXPECT_EQ(out, "N f=0x101 int 10\nLIMIT f=0x101 int 10\nMSG f=0x404 str \"done\"\nexit 1\n");
}

TEST_F(Tools, RunRefusesADamagedModule) {
    int rc;
    sh(q4test::tool_path("vobjasm") + " -o " + dir + "/l.vobj " + dir + "/p.s", &rc);
    std::vector<char> m = slurp(dir + "/l.vobj");
    // Flipping one bit keeps the size, so the refusal comes from the contents and not from a short
    // file.
    m[256 + 4] ^= 0x10;   // an operand word of the first instruction
    std::ofstream(dir + "/bad.vobj", std::ios::binary).write(m.data(), (std::streamsize)m.size());
    std::string out = sh(q4test::tool_path("vobjrun") + " --dump " + dir + "/bad.vobj", &rc);
    EXPECT_NE(out.find("message 255 877"), std::string::npos) << out;
    // A completed run ends its dump with an exit line, so its absence shows the program did not
    // run.
    EXPECT_EQ(out.find("exit"), std::string::npos) << out;
    std::string listing = sh(q4test::tool_path("vobjdis") + " " + dir + "/bad.vobj", &rc);
    // The lister still succeeds on a damaged module; just the ok line is missing.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(listing.find("; verification: ok"), std::string::npos);
}

// vobjasm's refusals say why and where: a .sym line that is not one names what is wrong with it, and
// an instruction the loader would refuse is placed at its source line (the first instruction too,
// whose code byte is 0).
TEST_F(Tools, AsmRefusalsNameTheLineAndWhy) {
    struct refusal {
        const char* line;    // put as the source's line 4
        const char* said;    // what the message holds after "line 4: "
    };
    const refusal cases[] = {
        {".sym N 0x200", ".sym takes NAME FLAGS OFFSET, not 2 operand(s)"},
        {".sym N zz 0", ".sym FLAGS zz is no 32-bit number"},
        {".sym N 0 0", ".sym FLAGS 0 names no kind of symbol"},
        {".sym N 0x200 -1", ".sym OFFSET -1 is no 32-bit number"},
        {" let_di_2074 d7 #0", "let_di_2074 at code byte 0: "},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.line);
        std::ofstream(dir + "/r.s") << ".main\n.locals 3\n; a comment\n" << c.line << "\n exit_69\n";
        int rc = 0;
        // Standard error is merged in because popen captures standard output alone.
        const std::string out =
            sh(q4test::tool_path("vobjasm") + " -o " + dir + "/r.vobj " + dir + "/r.s 2>&1", &rc);
        EXPECT_EQ(1, rc) << out;
        // A substring match, so the last case leaves open the reason that follows the code byte.
        EXPECT_NE(std::string::npos, out.find(dir + "/r.s: line 4: " + c.said)) << out;
    }
}
