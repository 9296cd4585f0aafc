// BASIC results that independent checks found wrong, each program run twice: by vobjrun, on a level
// of its own without a machine, and by q4progrun in a booted machine, where every statement goes
// through the machine's monitor. Subroutines are cataloged and called through q4api_slave.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"
#include "common/machine/client.h"
#include "common/machine/machine_suite.h"
#include "catalog_module.h"
#include "progrun_run.h"

using q4test::booted_machine;
using q4test::client;

namespace {

class BasicResults : public q4test::machine_suite<BasicResults> {
protected:
    // The program run by vobjrun (with the header q4progrun's programs get); its output.
    std::string vobjrun(const std::string& consts, const std::string& body) {
        const std::string src = m->dir + "vobjrun.s";
        std::ofstream(src) << ".main\n.locals 40\n.rtemps 4\n.itemps 20\n.stemps 4\n.refs 4\n.precision 4\n"
                           << consts << body << "\n exit_69\n";
        std::string out;
        m->run({Q4_VOBJRUN, "--dump", src}, &out);
        return out;
    }
    // The program run in the machine and by vobjrun: both outputs hold every expected line.
    void both(const std::string& consts, const std::string& body, const std::string& want) {
        {
            SCOPED_TRACE("vobjrun");
            q4test::expect_lines(vobjrun(consts, body), want);
        }
        SCOPED_TRACE("booted machine");
        int status = -1;
        q4test::expect_lines(q4test::run_program(*m, consts, body, &status), want);
    }
};

// The integers of the lines "dK f=0x101 int N" for K in ks.
std::vector<long> ints_of(const std::string& out, const std::vector<int>& ks) {
    std::vector<long> v;
    for (int k : ks) {
        const std::string key = "\nd" + std::to_string(k) + " f=0x101 int ";
        const size_t at = ("\n" + out).find(key);
        if (at == std::string::npos) continue;
        v.push_back(std::stol(out.substr(at + key.size() - 1)));
    }
    return v;
}

// Quotients of a text dividend at two decimals keep the dividend's decimals up to 2p; a remainder of
// a dividend smaller than the divisor is the dividend itself (in the truncating mode too); a text
// times a whole number keeps its decimals; one real temporary read as both operands is one number.
const char* kDecimalConsts =
    ".str \"12.3456\"\n.str \"1.999\"\n.str \"0.001\"\n.str \"1.23456\"\n.str \"12345678901234567890\"\n"
    ".str \"123456789012345678901234.5\"\n.str \"-0.5\"\n"
    ".real 0.5\n.real 7\n.real 5\n.real 1\n.real 3\n.precision 2\n";
const char* kDecimalBody =
    " let_ds_1426 d1 s0\n divide_1107 d0 d1 r0\n"
    " let_ds_1426 d3 s1\n divide_1107 d2 d3 r0\n"
    " let_ds_1426 d5 s2\n mod_1291 d4 d5 r1\n"
    " let_ds_1426 d7 s3\n let_ds_1426 d8 s4\n mod_1288 d6 d7 d8\n"
    " multiply_1056 d9 d5 r2\n"
    " let_ds_1426 d11 s5\n multiply_1062 y0 d11 r3\n subtract_1099 d10 y0 y0\n"
    " let_ds_1426 d13 s6\n mod_1290 d12 d13 r4\n";

TEST_F(BasicResults, DecimalQuotientsRemaindersAndProducts) {
    both(kDecimalConsts, kDecimalBody,
         "d0 f=0x202 real 24.69\n"     // "12.3456" / 0.5
         "d2 f=0x202 real 3.99\n"      // "1.999" / 0.5
         "d4 f=0x202 real 0.001\n"     // "0.001" MOD 7
         "d6 f=0x202 real 1.23456\n"   // "1.23456" MOD "12345678901234567890"
         "d9 f=0x404 str \"0.005\"\n"  // "0.001" * 5
         "d10 f=0x404 str \"0\"\n"     // y0 - y0
         "d12 f=0x202 real -0.5\n"     // "-0.5" MOD 3 in the truncating mode
         "exit 1");
}

// A row or column of 2147483647 that the flags do not widen matches nothing, and the search ends.
TEST_F(BasicResults, ElementSearchAtTheLargestRowOrColumn) {
    both(".array 3 1 local:1\n.str \"c\"\n.int 1\n.int 0\n.int 2147483647\n.int 16\n.int 8\n",
         " let_ds_1426 d1 s0\n let_ds_1426 d2 s0\n let_ds_1426 d3 s0\n let_ds_1426 d9 s0\n"
         " vector_29 d4 i0 i1 A0 i2 i0 d9\n matrix_206 d5 i0 i3 A0 i0 i2 d9\n matrix_206 d6 i0 i4 A0 i2 i0 d9\n"
         " matrix_206 d7 i0 i3 A0 i0 i0 d9\n",
         "d4 f=0x101 int 0\nd5 f=0x101 int 0\nd6 f=0x101 int 0\n"
         "d7 f=0x101 int 1\n"   // the same search over every row does find "c"
         "exit 1");
}

// On a list that ends with a mark the extended LOCATE counts the empty last element and does not
// find an empty value there; plain LOCATE does.
TEST_F(BasicResults, ExtendedLocateCountsAnEmptyLastElement) {
    both(".str \"\"\n.str \"a\\xFE" "b\\xFE\"\n.int 0\n.int 1\n",
         " locate_149 x0 x1 s0 s1 i0 i0 i1 s0\n cvt_id_1391 d0 x0\n cvt_id_1391 d1 x1\n"
         " elocates1_339 x2 x3 s0 s1 i0 i0 i1 s0\n cvt_id_1391 d2 x2\n cvt_id_1391 d3 x3\n",
         "d0 f=0x101 int 1\nd1 f=0x101 int 3\nd2 f=0x101 int 0\nd3 f=0x101 int 4\nexit 1");
}

// RND draws from a generator seeded when the level starts: eight draws are not all one number.
TEST_F(BasicResults, RndDrawsDifferentNumbers) {
    std::string body;
    for (int k = 0; k < 8; ++k) body += " rnd_1177 d" + std::to_string(k) + " r0\n";
    int status = -1;
    const std::vector<int> ks = {0, 1, 2, 3, 4, 5, 6, 7};
    for (const std::string& out : {vobjrun(".real 1000\n", body), q4test::run_program(*m, ".real 1000\n", body, &status)}) {
        std::vector<long> v = ints_of(out, ks);
        ASSERT_EQ(v.size(), 8u) << out;
        for (long x : v) EXPECT_TRUE(x >= 0 && x < 1000) << x;
        EXPECT_GT(std::set<long>(v.begin(), v.end()).size(), 1u) << out;
    }
}

// The statements that read the command that started the program: TCLREAD as a statement and as a
// function and SENTENCE() give one text; without a procedure PROCREAD takes its ELSE and leaves its
// target, and PROCWRITE writes nowhere; the program runs to its end.
TEST_F(BasicResults, TclreadSentenceProcreadAndProcwriteRunInAMachine) {
    int status = -1;
    const std::string out = q4test::run_program(
        *m, ".str \"kept\"\n.str \"out\"\n",
        " tclread_201 d0\n tclread_302 d1\n sentence_303 d2\n let_ds_1426 d3 s0\n procread_176 x0 d3\n"
        " cvt_id_1391 d4 x0\n procwrite_177 s1\n",
        &status);
    q4test::expect_lines(out, "d3 f=0x404 str \"kept\"\nd4 f=0x101 int 0\nexit 1");
    auto text_of = [&out](int k) {
        std::istringstream lines(out);
        const std::string key = "d" + std::to_string(k) + " f=0x404 str ";
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key, 0) == 0) return line.substr(key.size());
        return std::string("none");
    };
    EXPECT_NE("none", text_of(0)) << out;
    EXPECT_EQ(text_of(0), text_of(1));
    EXPECT_EQ(text_of(0), text_of(2));
}

// ACCESS(n) reads and ACCESS(n) = value sets the query processor's working values in a machine: a
// string, a number given as text, a number handed over as a number; the program runs to its end.
TEST_F(BasicResults, AccessReadsAndSetsTheQueryProcessorsValues) {
    int status = -1;
    const std::string out = q4test::run_program(
        *m, ".int 3\n.int 4\n.int 20\n.str \"abc\"\n.str \"7\"\n.str \"12\"\n",
        " store_access_25 i0 s0\n access_188 d0 i0\n store_access_25 i1 s1\n access_188 d1 i1\n"
        " store_access_25 i2 s2\n access_188 d2 i2\n",
        &status);
    q4test::expect_lines(out, "d0 f=0x404 str \"abc\"\nd1 f=0x101 int 7\nd2 f=0x101 int 12\nexit 1");
}

constexpr int KL_SUBCALL = 52;

// A cataloged subroutine called through the slave: its three RND(1000) are not all one number.
TEST_F(BasicResults, RndInASubroutineCalledThroughTheSlave) {
    client c;
    ASSERT_EQ(c.start(*m), 0) << c.log();
    const std::vector<uint8_t> module =
        q4test::assemble(*m, ".sub 3\n.argkinds DDD\n.refs 3\n.locals 1\n.real 1000\n"
                     " rnd_1177 d0 r0\n let_dd_1411 &0 d0\n rnd_1177 d0 r0\n let_dd_1411 &1 d0\n"
                     " rnd_1177 d0 r0\n let_dd_1411 &2 d0\n return_82\n");
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(q4test::catalog_module(c, "RNDS", module));
    std::set<std::string> seen;
    for (int call = 0; call < 2; ++call) {
        q4test::reply r = c.req(std::to_string(KL_SUBCALL) + " 3 \"RNDS\" \"\" \"\" \"\"");
        ASSERT_EQ(r.code, 0) << c.log();
        ASSERT_EQ(r.v.size(), 3u);
        seen.insert(r.v.begin(), r.v.end());
    }
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
