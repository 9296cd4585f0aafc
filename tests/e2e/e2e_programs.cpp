// Assembled BASIC programs run in a booted machine: q4progrun logs a process on to a machine that
// q4mkmachine made and q4machine booted and runs the program on its level, so that every file and
// lock statement goes through the gate to the machine's monitor and the image's routines. A
// q4client slave beside it holds item locks and reads back what the program wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/request_codes.h"
#include "progrun_run.h"

using q4test::booted_machine;
using q4test::client;

namespace {

using namespace q4test::codes;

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
        return q4test::run_program(*m, consts, body, status);
    }
};
booted_machine* Programs::m = nullptr;

using q4test::expect_lines;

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

// Select lists and commands inside a program: the program makes a file with EXECUTE, writes 50
// items, SELECTs the file and READNEXTs every id; EXECUTE with CAPTURING and RTNLIST gives the
// command's output and the list it left; PASSLIST hands a list to the next command only; READNEXT of
// an unassigned variable takes the list a command left.
const char* kListConsts =
    ".str \"SEL\"\n.str \"\"\n.str \"S\"\n.str \"even\"\n.str \"odd\"\n"
    ".str \"CREATE-FILE SEL 1 7\"\n.str \"SELECT SEL WITH 1 = 'even'\"\n.str \"COUNT SEL\"\n.str \",\"\n"
    ".str \"SSELECT SEL\"\n.str \"SELECT SEL WITH 1 = 'odd'\"\n";
const char* kListBody =
    " capturing_370 d20\n execute_443 s5\n"
    " open_48 x0 d0 s1 s0\n cvt_id_1391 d21 x0\n"
    " let_di_2074 d1 #0\n let_di_2074 d2 #50\n let_di_2074 d4 #25\n"
    "wr:\n inc_i_2078 d1 #1\n cat_1121 d3 s2 d1\n lt_60 x2 d4 d1\n b_true_1002 @odd x2\n"
    " write_57 s3 d0 d3\n b_false_1007 @next x2\n"
    "odd:\n write_57 s4 d0 d3\n"
    "next:\n lt_60 x1 d1 d2\n b_true_1002 @wr x1\n"
    // SELECT the file and READNEXT every id, joined after commas in d8.
    " select_51 d0 d5\n let_di_2074 d7 #0\n let_ds_1426 d8 s1\n"
    "rn:\n readnext_55 x3 d6 d5\n b_false_1007 @done x3\n inc_i_2078 d7 #1\n"
    " cat_1121 d9 d8 s8\n cat_1121 d8 d9 d6\n b_true_1002 @rn x3\n"
    "done:\n"
    // EXECUTE ... CAPTURING d10 RTNLIST d11, then the returned list read to its end.
    " capturing_370 d10\n rtnlist_372 d11\n execute_443 s6\n let_di_2074 d12 #0\n"
    "rn2:\n readnext_55 x4 d13 d11\n b_false_1007 @done2 x4\n inc_i_2078 d12 #1\n b_true_1002 @rn2 x4\n"
    "done2:\n"
    // PASSLIST of the odd items: the next COUNT uses it, the one after counts the whole file.
    " rtnlist_372 d15\n execute_443 s10\n passlist_300 d15\n"
    " capturing_370 d16\n execute_443 s7\n capturing_370 d17\n execute_443 s7\n"
    // READNEXT of an unassigned variable takes the list SSELECT left.
    " capturing_370 d23\n execute_443 s9\n readnext_55 x5 d18 d19\n cvt_id_1391 d22 x5\n";

TEST_F(Programs, SelectsReadsEveryIdAndExecutesCommandsWithTheirLists) {
    int status = -1;
    const std::string out = run(kListConsts, kListBody, &status);
    expect_lines(out,
                 "logon 0\n"
                 "d20 f=0x404 str \"[403] File SEL created.\"\n"
                 "d21 f=0x101 int 1\n"                                   // OPEN SEL: THEN
                 "d7 f=0x101 int 50\n"                                   // 50 ids read
                 "d10 f=0x404 str \"[404] 25 items selected.\"\n"        // CAPTURING
                 "d12 f=0x101 int 25\n"                                  // RTNLIST's ids
                 "d16 f=0x404 str \"[407] 25 items counted.\"\n"         // after PASSLIST
                 "d17 f=0x404 str \"[407] 50 items counted.\"\n"         // the list went with it
                 "d23 f=0x404 str \"[404] 50 items selected.\"\n"
                 "d18 f=0x404 str \"S1\"\n"                              // the first id, by SSELECT
                 "d22 f=0x101 int 1\n"
                 "exit 1");
    // Every id once.
    const size_t at = out.find("\nd8 f=0x404 str \"");
    ASSERT_NE(std::string::npos, at) << out;
    const size_t b = out.find('"', at) + 1, e = out.find('"', b);
    std::set<std::string> ids;
    size_t count = 0;
    for (size_t k = b; k < e;) {
        const size_t comma = out.find(',', k + 1);
        const size_t end = comma < e ? comma : e;
        ids.insert(out.substr(k + 1, end - k - 1));
        ++count;
        k = end;
    }
    EXPECT_EQ(50u, count);
    EXPECT_EQ(50u, ids.size());
    for (int i = 1; i <= 50; ++i) EXPECT_TRUE(ids.count("S" + std::to_string(i))) << i;
}

}  // namespace

namespace {

// A run-time error in a machine is reported as one line of the message file, on the program's
// terminal and in the machine's error log: an OPEN without ELSE of a file the account does not have
// ends the program with its message.
TEST_F(Programs, ARunTimeErrorIsReportedFromTheMessageFile) {
    const std::string log = m->dir + "yx.log";   // the log takes records once it exists
    std::ofstream(log).close();
    int status = -1;
    const std::string out =
        run(".str \"\"\n.str \"NOSUCH\"\n", " open_122 d0 s0 s1\n let_di_2074 d1 #1\n", &status);
    EXPECT_EQ(std::string::npos, out.find("d1 f=0x101 int 1")) << out;   // the program ended there
    std::ifstream in(log, std::ios::binary);
    const std::string records((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, records.find("[427] File NOSUCH cannot be opened (201) in program")) << records;
}

}  // namespace

// BASIC's host-function call reaches the bridges' tables through the host's: slot 88 of table 0
// answers the outside-file driver table's address, which the product's start-up hands the host.
TEST_F(Programs, HostFunctionCallReachesTheBridgesTables) {
    int status = -1;
    const std::string out = run(".int 22528\n", " unix_bi_272 d3 i0\n", &status);   // 0x5800: table 0, slot 88
    const size_t at = out.find("\nd3 f=0x101 int ");
    ASSERT_NE(at, std::string::npos) << out;
    const long long address = std::atoll(out.c_str() + at + 17);
    EXPECT_GT(address, 0) << out;
    expect_lines(out, "exit 1");
}

// DATE(), TIME() and TIMEDATE() read the machine's clock: today's day number and the seconds past
// midnight of the host's local time (the machine's clock offset is 0), and their text.
TEST_F(Programs, DateTimeAndTimedateReadTheMachinesClock) {
    int status = -1;
    const time_t before = time(nullptr);
    const std::string out = run("", " date_100 d0\n time_117 d1\n timedate_116 d2\n", &status);
    const time_t after = time(nullptr);
    // The day number and seconds of a host time, as the machine keeps them.
    auto day_secs = [](time_t t, long* day, long* secs) {
        struct tm l{};
        localtime_r(&t, &l);
        const long local = long(t) + l.tm_gmtoff + 732L * 86400;
        *day = local / 86400;
        *secs = local % 86400;
    };
    long d0, s0, d1, s1;
    day_secs(before, &d0, &s0);
    day_secs(after, &d1, &s1);
    auto int_of = [&](const char* var) {
        const size_t at = out.find(std::string("\n") + var + " f=0x101 int ");
        return at == std::string::npos ? -1L : std::atol(out.c_str() + at + std::strlen(var) + 14);
    };
    const long day = int_of("d0"), secs = int_of("d1");
    EXPECT_TRUE(day == d0 || day == d1) << out;
    if (d0 == d1) {
        EXPECT_GE(secs, s0) << out;
        EXPECT_LE(secs, s1) << out;
    }
    static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    struct tm l{};
    localtime_r(&after, &l);
    char date[32];
    std::snprintf(date, sizeof date, " %02d %s %04d\"", l.tm_mday, kMonths[l.tm_mon], l.tm_year + 1900);
    const size_t at = out.find("\nd2 f=0x404 str \"");
    ASSERT_NE(std::string::npos, at) << out;
    const std::string text = out.substr(at + 17, 21);
    EXPECT_EQ(':', text[2]) << out;
    EXPECT_EQ(':', text[5]) << out;
    if (d0 == d1) {
        EXPECT_EQ(std::string(date), text.substr(8)) << out;
    }
    expect_lines(out, "exit 1");
}
