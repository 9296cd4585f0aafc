// Modules that program generators wrote and that faulted when run: a constant named as a result, a
// string temporary read where no path wrote it (or read again past a branch target), a reference slot
// beyond the arguments. vobjasm refuses each and CATALOG refuses it, both naming the instruction and
// the reason; what is valid (a constant read twice) is taken. A subroutine that faults anyway is
// answered as a fault, not as one that ended with STOP, and the session goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "catalog_module.h"
#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "execute_stream.h"
#include "module_check.h"

using q4test::client;

namespace {

constexpr int kOk = 0, kFault = 30108;

using q4test::bad_module;

const bad_module kBad[] = {
    {"CDATE", ".main\n.locals 1\n.int 5\n date_100 i0\n exit_69\n",
     "date_100 at code byte 0: a constant as the instruction's result"},
    {"CADD", ".main\n.locals 4\n.real 1.5\n let_di_2074 d3 #2\n add_1080 r0 d3 r0\n exit_69\n",
     "add_1080 at code byte 6: a constant as the instruction's result"},
    {"CSPACE", ".main\n.str \"x\"\n space_1158 s0 #3\n exit_69\n",
     "space_1158 at code byte 0: a constant as the instruction's result"},
    {"CICONV", ".main\n.str \"x\"\n iconv_1213 s0 s0 s0\n exit_69\n",
     "iconv_1213 at code byte 0: a constant as the instruction's result"},
    {"UCOUNT", ".main\n.locals 1\n.itemps 1\n.stemps 1\n let_di_2074 d0 #1\n count_1284 x0 d0 z0\n exit_69\n",
     "count_1284 at code byte 6: a string temporary read where a path did not write it"},
    {"UOCONV", ".main\n.stemps 1\n.str \"MCU\"\n oconv_1217 z0 s0 z0\n printcrlf_1157 z0\n exit_69\n",
     "oconv_1217 at code byte 0: a string temporary read where a path did not write it"},
    {"RMAIN", ".main\n.refs 1\n.stemps 1\n.str \"a\"\n cat_1120 z0 s0 s0\n let_ds_1427 &0 z0\n exit_69\n",
     "let_ds_1427 at code byte 8: a reference slot beyond the arguments, which no path binds before"},
    {"RSUB", ".sub 1\n.argkinds D\n.refs 2\n.locals 1\n.str \"a\"\n let_ds_1428 &1 s0\n return_82\n",
     "let_ds_1428 at code byte 0: a reference slot beyond the arguments, which no path binds before"},
    {"TLABEL",
     ".main\n.locals 2\n.stemps 1\n.str \"a\"\n cat_1120 z0 s0 s0\n let_ds_2076 d0 z0\n branch_6 @next\nnext:\n"
     " let_ds_2076 d1 z0\n exit_69\n",
     "let_ds_2076 at code byte 18: a string temporary read twice after one write"},
    {"TPATH",
     ".main\n.locals 4\n.itemps 1\n.stemps 1\n.str \"a\"\n lt_60 x0 d2 d3\n b_true_1002 @skip x0\n"
     " cat_1120 z0 s0 s0\nskip:\n let_ds_2076 d1 z0\n exit_69\n",
     "let_ds_2076 at code byte 22: a string temporary read where a path did not write it"},
};

// Valid modules the check once refused or must keep taking: a constant read twice, @AM read twice,
// a temporary written on every path to its one read, a reference slot bound before its use.
const char* const kGood[] = {
    ".main\n.locals 3\n.str \"a\"\n let_ds_1426 d0 s0\n let_ds_1426 d1 s0\n cat_1121 d2 s0 s0\n exit_69\n",
    ".main\n.locals 3\n.stemps 1\n am_282 z0\n let_ds_2076 d0 z0\n let_ds_2076 d1 z0\n cat_1121 d2 d0 d1\n exit_69\n",
    ".main\n.locals 4\n.itemps 1\n.stemps 1\n.str \"a\"\n.str \"b\"\n lt_60 x0 d2 d3\n b_true_1002 @two x0\n"
    " cat_1120 z0 s0 s0\n branch_6 @use\ntwo:\n cat_1120 z0 s1 s1\nuse:\n let_ds_2076 d1 z0\n exit_69\n",
    ".main\n.locals 2\n.refs 1\n getaddr_59 &0 d0\n let_dd_1410 d1 &0\n exit_69\n",
};

class Verifier : public q4test::machine_suite<Verifier> {
protected:
    static void SetUpTestSuite() { boot({"--system"}); }
    int vobjasm(const std::string& name, const std::string& source, std::string* log) const {
        return q4test::vobjasm(*m, name, source, {}, log);
    }
};

TEST_F(Verifier, TheAssemblerRefusesWhatWouldFaultAndTakesWhatIsValid) {
    for (const bad_module& b : kBad) {
        std::string log;
        EXPECT_EQ(1, vobjasm(b.name, b.source, &log)) << b.name;
        EXPECT_NE(std::string::npos, log.find(b.why)) << b.name << ": " << log;
    }
    int k = 0;
    for (const char* good : kGood) {
        std::string log;
        EXPECT_EQ(0, vobjasm("GOOD" + std::to_string(k++), good, &log)) << good << "\n" << log;
    }
}

// Written anyway (--unchecked) into BP, each is refused by CATALOG with the instruction and reason.
TEST_F(Verifier, CatalogRefusesWhatWouldFault) {
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    const int bp = c.open_file("BP");
    ASSERT_GT(bp, 0);
    for (const bad_module& b : kBad) {
        std::string log;
        ASSERT_EQ(0, q4test::vobjasm(*m, b.name, b.source, {"--unchecked"}, &log)) << log;
        ASSERT_EQ(kOk, c.write_item(bp, b.name, q4test::hex_lines(q4test::module_bytes(*m, b.name))));
        const q4test::stream s = q4test::execute(c, std::string("CATALOG BP ") + b.name);
        ASSERT_FALSE(s.out.empty()) << b.name;
        EXPECT_EQ(std::string("[424] ") + b.name + " not cataloged: " + b.why + ".", s.out[0]) << b.name;
    }
}

// A subroutine that faults (here its host call sends the slave SIGSEGV: the administrator holds the
// host right) is answered as a fault; the session goes on.
TEST_F(Verifier, ASubroutineThatFaultsIsAnsweredAsAFault) {
    auto code = [](int slot, int count) { return std::to_string(int64_t(count) << 16 | int64_t(slot) << 8); };
    const std::string faults = ".sub 1\n.argkinds D\n.refs 1\n.locals 4\n.itemps 4\n.int " + code(19, 0) + "\n.int " +
                               code(23, 2) + "\n.int 11\n"
                               " let_di_2074 d3 #0\n unix_bi_272 d0 i0\n let_di_1415 d1 i2\n"
                               " unix_param_2090 x1 d0 d3\n unix_param_2090 x2 d1 d3\n unix_bi_272 d2 i1\n"
                               " let_dd_1411 &0 d2\n return_82\n";
    const std::string fine = ".sub 1\n.argkinds D\n.refs 1\n.locals 1\n.str \"fine\"\n let_ds_1428 &0 s0\n return_82\n";
    client c;
    ASSERT_EQ(kOk, c.start(*m)) << c.log();
    ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "FAULTS", faults));
    ASSERT_TRUE(q4test::catalog_from_bp(*m, c, "FINE", fine));
    EXPECT_EQ(kFault, c.req("52 1 s:FAULTS s:x").code) << c.log();
    const q4test::reply r = c.req("52 1 s:FINE s:x");
    EXPECT_EQ(kOk, r.code) << c.log();
    EXPECT_EQ(std::vector<std::string>{"fine"}, r.v);
}

}  // namespace
