// Assembled BASIC programs run in a booted machine: q4progrun logs a process on to a machine that
// q4mkmachine made and q4machine booted and runs the program on its level, so that every file and
// lock statement goes through the gate to the machine's monitor and the image's routines. A
// q4client slave beside it holds item locks and reads back what the program wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"

using q4test::booted_machine;
using q4test::client;

namespace {

constexpr int kOk = 0, kNoItem = 30001;

// The suite's machine, made and booted by the first test that needs it and stopped with the suite.
booted_machine* g_machine = nullptr;
bool g_tried = false;

class Programs : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        if (g_machine) g_machine->stop();
        delete g_machine;
        g_machine = nullptr;
    }
    void SetUp() override {
        if (!g_tried) {
            g_tried = true;
            g_machine = new booted_machine;
            if (!g_machine->make() || !g_machine->start()) TearDownTestSuite();
        }
        m = g_machine;
        ASSERT_NE(nullptr, m) << "the machine did not boot";
    }
    static booted_machine* m;

    // Runs the program (constants and body) logged on as the machine's user; q4progrun's output.
    static std::string run(const std::string& consts, const std::string& body, int* status) {
        const std::string src = m->dir + "program.s", pw = m->dir + "progrun.pw";
        std::ofstream(src) << ".main\n.locals 40\n.rtemps 4\n.itemps 20\n.stemps 4\n.refs 4\n.precision 4\n"
                           << consts << body << "\n exit_69\n";
        {
            std::ofstream p(pw);
            p << m->password << "\n";
        }
        chmod(pw.c_str(), 0600);
        std::string out;
        *status = m->run({Q4_PROGRUN, src, m->machine, m->user, pw, m->account}, &out);
        return out;
    }
};
booted_machine* Programs::m = nullptr;

// Every expected line is a line of the output.
void expect_lines(const std::string& out, const std::string& want) {
    std::istringstream lines(want);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << "no line \"" << line << "\" in\n"
                                                                            << out;
}

// The acceptance program: OPEN, 100 WRITEs and READs back, READU of an item another process holds
// (ELSE, and the LOCKED status) and of one it does not, WRITEU and RELEASE, READV, MATREAD, DELETE,
// LOCK n with ELSE, and an OPEN of a file that does not exist.
const char* kConsts =
    ".int 2\n.int 7\n"
    ".str \"DATA\"\n.str \"\"\n.str \"P\"\n.str \"body\"\n.str \"held\"\n.str \"free\"\n.str \"NOSUCH\"\n"
    ".str \"new\"\n.str \"multi\"\n"
    ".array 3 1 local:30\n";
const char* kBody =
    " open_48 x0 d0 s1 s0\n cvt_id_1391 d8 x0\n"
    " open_48 x9 d12 s1 s6\n cvt_id_1391 d13 x9\n"
    " let_di_2074 d1 #0\n let_di_2074 d2 #100\n"
    "wr:\n inc_i_2078 d1 #1\n cat_1121 d3 s2 d1\n cat_1121 d4 s3 d1\n write_57 d4 d0 d3\n"
    " lt_60 x1 d1 d2\n b_true_1002 @wr x1\n"
    " let_di_2074 d1 #0\n let_di_2074 d9 #0\n"
    "rd:\n inc_i_2078 d1 #1\n cat_1121 d3 s2 d1\n cat_1121 d4 s3 d1\n read_56 x2 - d5 d0 d3\n"
    " b_false_1007 @nx x2\n eq_61 x3 d5 d4\n b_false_1007 @nx x3\n inc_i_2078 d9 #1\n"
    "nx:\n lt_60 x1 d1 d2\n b_true_1002 @rd x1\n"
    // READU ... LOCKED ... ELSE of the item the client holds, then of a free one.
    " readu_52 x4 x5 d6 d0 s4\n cvt_id_1391 d10 x4\n cvt_id_1391 d11 x5\n"
    " readu_52 x6 x7 d7 d0 s5\n cvt_id_1391 d14 x6\n cvt_id_1391 d15 x7\n"
    " writeu_154 s7 d0 s5\n release_170 d0 s5\n"
    // READV of attribute 2, MATREAD of a three-attribute item into a vector of 3.
    " readv_53 x8 - d16 d0 s8 i0\n cvt_id_1391 d17 x8\n"
    " matread_62 x10 - A0 d0 s8 d18\n cvt_id_1391 d19 x10\n"
    // DELETE of P100, then READ of it fails.
    " delete_item_49 d0 d3\n read_56 x11 - d20 d0 d3\n cvt_id_1391 d21 x11\n"
    " lock_else_162 x12 i1\n cvt_id_1391 d22 x12\n unlock_166 i1\n";

TEST_F(Programs, OpensWritesReadsBackAndMeetsAnotherProcessLock) {
    client holder;
    ASSERT_EQ(kOk, holder.start(*m)) << holder.log();
    const int f = holder.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, holder.write_item(f, "held", "mine"));
    ASSERT_EQ(kOk, holder.write_item(f, "free", "old"));
    ASSERT_EQ(kOk, holder.write_item(f, "multi", "a\xFE" "b\xFE" "c"));
    ASSERT_EQ(kOk, holder.read_item(f, "held", nullptr, 2));   // READU: the holder keeps the lock

    int status = -1;
    const std::string out = run(kConsts, kBody, &status);
    expect_lines(out,
                 "logon 0\n"
                 "d8 f=0x101 int 1\n"          // OPEN "DATA": THEN
                 "d13 f=0x101 int 0\n"         // OPEN "NOSUCH": ELSE
                 "d12 f=0x0 unassigned\n"      // ... and the variable untouched
                 "d9 f=0x101 int 100\n"        // every item read back as written
                 "d10 f=0x101 int 0\n"         // READU of the held item: ELSE
                 "d11 f=0x101 int 0\n"         // ... with the LOCKED status
                 "d14 f=0x101 int 1\n"         // READU of the free item: THEN
                 "d15 f=0x101 int 1\n"
                 "d7 f=0x404 str \"old\"\n"
                 "d16 f=0x404 str \"b\"\n"     // READV attribute 2
                 "d17 f=0x101 int 1\n"
                 "d19 f=0x101 int 1\n"         // MATREAD
                 "d30 f=0x404 str \"a\"\n"
                 "d32 f=0x404 str \"c\"\n"
                 "d21 f=0x101 int 0\n"         // READ after DELETE: ELSE
                 "d22 f=0x101 int 1\n"        // LOCK 7 ELSE: nobody holds it
                 "exit 1");                    // the program ran to its end

    // What the program wrote is in the machine: the client reads it back.
    std::string t;
    EXPECT_EQ(kOk, holder.read_item(f, "P1", &t));
    EXPECT_EQ("body1", t);
    EXPECT_EQ(kOk, holder.read_item(f, "P99", &t));
    EXPECT_EQ("body99", t);
    EXPECT_EQ(kNoItem, holder.read_item(f, "P100", &t));
    EXPECT_EQ(kOk, holder.read_item(f, "free", &t));
    EXPECT_EQ("new", t);
    // The program's process has gone and left no lock: the client may lock what it released.
    EXPECT_EQ(kOk, holder.read_item(f, "free", nullptr, 2));
    EXPECT_EQ(0, holder.finish());
}

// ROOT of an index the image does not keep: ELSE with the monitor's answer in the root variable,
// and KEY on that root asks nothing and answers ELSE. FILELOCK with a LOCKED clause on a file another
// process has locked, and on the same file once it is free.
TEST_F(Programs, IndexRootsAndFileLocks) {
    client holder;
    ASSERT_EQ(kOk, holder.start(*m)) << holder.log();
    const int f = holder.open_file("DATA");
    ASSERT_GT(f, 0);
    ASSERT_EQ(kOk, holder.req("20 " + std::to_string(f)).code);   // the file locked by the client

    const char* consts = ".str \"DATA\"\n.str \"\"\n.str \"IX\"\n.str \"N\"\n";
    const char* body =
        " load_rootfid_34 x0 s2 s0 d0\n cvt_id_1391 d1 x0\n"
        " key_184 x1 s3 d0 d2 d3\n cvt_id_1391 d4 x1\n"
        " open_48 x2 d5 s1 s0\n filelk_342 d6 d5\n";
    int status = -1;
    std::string out = run(consts, body, &status);
    expect_lines(out,
                 "logon 0\n"
                 "d0 f=0x101 int -19\n"   // no such index
                 "d1 f=0x101 int 0\n"     // ROOT: ELSE
                 "d4 f=0x101 int 0\n"     // KEY on that root: ELSE
                 "d2 f=0x404 str \"\"\n"  // ... its variables made strings
                 "d6 f=0x101 int 1");      // FILELOCK: LOCKED

    ASSERT_EQ(kOk, holder.req("21 " + std::to_string(f)).code);
    out = run(consts, " open_48 x2 d5 s1 s0\n filelk_342 d6 d5\n fileunlk_343 d5\n", &status);
    expect_lines(out, "d6 f=0x101 int 0");
    // The program's FILEUNLOCK and the end of its session left the file free for the client.
    EXPECT_EQ(kOk, holder.req("20 " + std::to_string(f)).code);
    EXPECT_EQ(0, holder.finish());
}

}  // namespace
