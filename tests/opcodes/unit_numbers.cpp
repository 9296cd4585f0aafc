// Numeric functions (ABS, unary minus, INT, RND, NUM, ALPHA, the list functions, SUM, DTX, XTD) and
// the values of the system (DATE, TIME, TIMEDATE, COL1, COL2, SYSTEM), as assembled programs see
// them without a machine.
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include "prog_table.h"
#include "vobjlib/standin.h"

using prog_table::prog;

namespace {


// Each row holds a title, the constants, the instructions, the dump lines expected and the error
// numbers expected. Constants are numbered by kind in the order they are declared, so the second
// .str is s1. The expected lines may be a selection: the second row sets d0 but lists only d1 and
// d2. In the dump f=0x101 goes with an integer, 0x202 with a real and 0x404 with a string.
// Literals such as "1\xFD" "2" are split because a C++ hex escape takes in every hex digit after
// it, so an unsplit 2 would become part of the escape.
const prog kUnary[] = {
    {"ABS of a long number drops its sign and leaves the source", ".str \"-123456789012345678901\"\n",
     " let_ds_1426 d0 s0\n abs_65 d1 d0\n",
     "d0 f=0x404 str \"-123456789012345678901\"\nd1 f=0x404 str \"123456789012345678901\"\n", {}},
    {"ABS and minus of 1.5 at precision 4 are doubles", ".str \"1.5\"\n",
     " let_ds_1426 d0 s0\n abs_65 d1 d0\n negate_1148 d2 d0\n",
     "d1 f=0x202 real 1.5\nd2 f=0x202 real -1.5\n", {}},
    {"minus of a multi-valued text is error 16 and the negated first value", ".str \"1\xFD" "2\"\n",
     " let_ds_1426 d0 s0\n negate_1148 d1 d0\n abs_1132 d2 d0\n",
     "d1 f=0x202 real -1\nd2 f=0x202 real 1\n", {16}},
    {"INT cuts toward zero and keeps long numbers", ".str \"-12.75\"\n.str \"12345678901234567890.5\"\n.str \"4503599627370496\"\n",
     " let_ds_1426 d0 s0\n int_1195 d1 d0\n let_ds_1426 d0 s1\n int_1195 d2 d0\n let_ds_1426 d0 s2\n int_1195 d3 d0\n"
     " abs_65 d4 d0\n",
     "d1 f=0x202 real -12\nd2 f=0x404 str \"12345678901234567890\"\nd3 f=0x404 str \"4503599627370496\"\n"
     "d4 f=0x202 real 4503599627370496\n", {}},
    {"INT of an integer variable stores a double and makes the variable one", "",
     " let_di_2074 d0 #7\n int_1195 d1 d0\n", "d0 f=0x202 real 7\nd1 f=0x202 real 7\n", {}},
    {"constant forms", ".real -2.5\n",
     " negate_78 d0 r0\n int_105 d1 r0\n negate_1147 d2 r0\n int_1194 d3 r0\n negate_1146 y0 r0\n int_1193 y1 r0\n"
     " let_dr_2075 d4 y0\n let_dr_2075 d5 y1\n",
     "d0 f=0x202 real 2.5\nd1 f=0x202 real -2\nd2 f=0x202 real 2.5\nd3 f=0x202 real -2\nd4 f=0x202 real 2.5\n"
     "d5 f=0x202 real -2\n", {}},
    {"a temporary holding a long number gives its text to y forms, once", ".str \"1.5\"\n.str \"12345678901234567890\"\n",
     " cvt_sr_1408 y0 s0\n abs_1131 y1 y0\n let_dr_2075 d0 y1\n cvt_sr_1408 y0 s1\n negate_1151 y1 y0\n"
     " let_dr_2075 d1 y1\n negate_1151 y2 y0\n let_dr_2075 d2 y2\n cvt_sr_1408 y0 s0\n abs_1132 y1 y0\n"
     " let_dr_2075 d3 y1\n cvt_sr_1408 y0 s1\n int_1198 y1 y0\n let_dr_2075 d4 y1\n",
     "d0 f=0x404 str \"1.5\"\nd1 f=0x404 str \"-12345678901234567890\"\nd2 f=0x202 real -1.2345678901234567e+19\n"
     "d3 f=0x202 real 1.5\nd4 f=0x404 str \"12345678901234567890\"\n", {}},
    {"u and y mixed forms", ".real 3.25\n",
     " let_dr_1421 d0 r0\n abs_1129 y0 d0\n abs_1130 d1 y0\n negate_1149 y1 d0\n negate_1150 d2 y1\n"
     " int_1196 y2 d0\n int_1197 d3 y2\n",
     "d1 f=0x202 real 3.25\nd2 f=0x202 real 3.25\nd3 f=0x202 real 3\n", {}},
};

// The row count comes from the array itself, so a row added to kUnary runs without any change
// here.
TEST(Unary, Table) { prog_table::check(kUnary, std::size(kUnary)); }

TEST(Unary, PrecisionZeroScanRoundsBeforeInt) {
    // The last field is the precision. At 0 the text -12.75 is rounded to -13 when it is read as a
    // number, and INT then has no fraction left to cut. The same text in kUnary gives -12, so the
    // pair shows that rounding comes before cutting.
    prog p{"INT at precision 0", ".str \"-12.75\"\n", " let_ds_1426 d0 s0\n int_1195 d1 d0\n",
           "d1 f=0x202 real -13\n", {}, 0};
    prog_table::check(&p, 1);
}

// The less obvious rows work like this. SUM adds 1 and 2 across the \xFD mark and leaves the \xFE
// mark standing, which gives 3\xFE3. DTX writes -1 as twelve F digits, which is 48 bits, yet 2 to
// the 48th keeps its thirteenth digit. XTD reads twelve F digits back as -1, stops at the first
// character that is not hex (12G4 gives 0x12, or 18), and takes only the F, 15, from the overlong
// AB00000000000F. MAXIMUM of an integer variable leaves its text beside the number, hence f=0x105.
const prog kFunctions[] = {
    {"RND of 0 and 0.9 is 0", ".real 0\n.real 0.9\n",
     " rnd_96 d0 r0\n rnd_1177 d1 r1\n rnd_1178 d2 r1\n", "d0 f=0x101 int 0\nd1 f=0x101 int 0\nd2 f=0x101 int 0\n", {}},
    {"NUM", ".str \"\"\n.str \"+\"\n.str \".\"\n.str \"1-2\"\n.str \"1.2.3\"\n.str \"1 2\"\n.str \"-12.5\"\n",
     " num_1173 d0 s0\n num_1173 d1 s1\n num_1173 d2 s2\n num_1173 d3 s3\n num_1173 d4 s4\n num_1173 d5 s5\n"
     " let_ds_1426 d6 s6\n num_89 x0 d6\n cvt_id_1391 d7 x0\n num_1171 d8 d6\n",
     "d0 f=0x101 int 1\nd1 f=0x101 int 1\nd2 f=0x101 int 1\nd3 f=0x101 int 0\nd4 f=0x101 int 0\nd5 f=0x101 int 0\n"
     "d7 f=0x101 int 1\nd8 f=0x101 int 1\n", {}},
    {"ALPHA", ".str \"\"\n.str \"abC\"\n.str \"ab1\"\n",
     " alpha_1318 d0 s0\n alpha_1318 d1 s1\n alpha_1318 d2 s2\n let_ds_1426 d3 s1\n alpha_1315 x0 d3\n cvt_id_1391 d4 x0\n"
     " alpha_1317 d5 d3\n",
     "d0 f=0x101 int 0\nd1 f=0x101 int 1\nd2 f=0x101 int 0\nd4 f=0x101 int 1\nd5 f=0x101 int 1\n", {}},
    {"list functions skip what is not numeric", ".str \"3\xFE" "x\xFE" "7\"\n.str \"a\xFE" "b\"\n",
     " maximum_308 d0 s0\n minimum_309 d1 s0\n summation_310 d2 s0\n maximum_308 d3 s1\n let_di_2074 d4 #5\n"
     " maximum_308 d5 d4\n",
     "d0 f=0x202 real 7\nd1 f=0x202 real 3\nd2 f=0x202 real 10\nd3 f=0x202 real 0\nd4 f=0x105 int 5 str \"5\"\n"
     "d5 f=0x202 real 5\n", {}},
    {"SUM sums the lowest mark level away", ".str \"1\xFD" "2\xFE" "3\"\n.str \"\"\n",
     " sum_207 d0 s0\n sum_207 d1 s1\n", "d0 f=0x404 str \"3\\xFE" "3\"\nd1 f=0x404 str \"0\"\n", {}},
    {"DTX", ".real 255\n.real -1\n.real 0.9\n.real 281474976710656\n",
     " dtx_181 d0 r0\n dtx_181 d1 r1\n dtx_181 d2 r2\n dtx_181 d3 r3\n",
     "d0 f=0x404 str \"FF\"\nd1 f=0x404 str \"FFFFFFFFFFFF\"\nd2 f=0x404 str \"0\"\nd3 f=0x404 str \"1000000000000\"\n", {}},
    {"XTD", ".str \"ff\"\n.str \"FFFFFFFFFFFF\"\n.str \"-1\"\n.str \"12G4\"\n.str \"AB00000000000F\"\n.str \"\"\n",
     " xtd_182 d0 s0\n xtd_182 d1 s1\n xtd_182 d2 s2\n xtd_182 d3 s3\n xtd_182 d4 s4\n xtd_182 d5 s5\n",
     "d0 f=0x202 real 255\nd1 f=0x202 real -1\nd2 f=0x202 real -1\nd3 f=0x202 real 18\nd4 f=0x202 real 15\n"
     "d5 f=0x202 real 0\n", {}},
};

TEST(Functions, Table) { prog_table::check(kFunctions, std::size(kFunctions)); }

// RND draws from a generator seeded when the level starts: every draw lies below the bound, and
// eight draws of one run are not all one number.
TEST(Functions, RndStaysBelowItsBoundAndVaries) {
    // Even-numbered variables draw with r0, the bound -10, and odd ones with r1, the bound 1e10,
    // so the parity of k tells later which range applies.
    std::string body;
    for (int k = 0; k < 8; ++k) body += " rnd_1177 d" + std::to_string(k) + " r" + std::to_string(k % 2) + "\n";
    // The expected text stays empty because the draws can't be known beforehand; the program goes
    // through run instead of check, and the dump is examined below.
    prog p{"RND(-10), RND(1e10)", ".real -10\n.real 1e10\n", body.c_str(), "", {}};
    run_result r = prog_table::run(p);
    std::set<long long> small, large;
    std::istringstream lines(r.dump);
    std::string line;
    // Counts the lines that were really parsed. The range checks sit inside the loop and would
    // pass silently if no line matched, so the total of 8 is asserted afterwards.
    int seen = 0;
    while (std::getline(lines, line)) {
        int k = -1;
        long long v = -1;
        // Both conversions must succeed, so a line for a variable that does not hold a plain
        // integer is skipped and then missed in the count.
        if (std::sscanf(line.c_str(), "d%d f=0x101 int %lld", &k, &v) != 2) continue;
        ++seen;
        if (k % 2 == 0) {
            // The sign of the bound does not matter: -10 gives 0 to 9, as 10 would.
            EXPECT_TRUE(v >= 0 && v <= 9) << v;
            small.insert(v);
        } else {
            // A bound of 1e10 does not fit a 32-bit integer. The highest draw allowed is
            // 2147483646, one below the largest such integer, so the bound acts as 2147483647.
            EXPECT_TRUE(v >= 0 && v <= 2147483646) << v;
            large.insert(v);
        }
    }
    EXPECT_EQ(seen, 8);
    // Variation is asserted on the four draws with the large bound, where four equal numbers are
    // next to impossible. Four even draws from 0 to 9 would agree about once in a thousand runs.
    EXPECT_GT(large.size(), 1u) << r.dump;
}

TEST(SystemValues, DateTimeAndTimedateComeFromTheMonitor) {
    // The clock counts seconds from 1 January 1970. 100 days later is 11 April, and 3661 is one
    // hour, one minute and one second.
    vobj_standin_now = 100 * 86400 + 3661;   // 11 April 1970, 01:01:01
    // DATE counts days from 31 December 1967, which makes 1 January 1970 day 732 and this date 732
    // + 100 = 832. The second date instruction delivers through the temporary x0 and must agree
    // with the direct one.
    prog p{"dates", "",
           " date_100 d0\n time_117 d1\n timedate_116 d2\n date_100 x0\n cvt_id_1391 d3 x0\n",
           "d0 f=0x101 int 832\nd1 f=0x101 int 3661\nd2 f=0x404 str \"01:01:01 11 APR 1970\"\nd3 f=0x101 int 832\n", {}};
    prog_table::check(&p, 1);
    // The clock is a global shared by the tests in this process, so it is set back to keep the
    // fixed time from reaching a later one.
    vobj_standin_now = 0;
}

// The COL rows try the handlers that store straight into a variable and those that go through an x
// temporary. In the SYSTEM row d0 is loaded again before each call, so every result needs a
// variable of its own. The results are strings even where they look like numbers, and the unknown
// value 99 gives an empty string rather than an error.
const prog kSystem[] = {
    {"COL1 and COL2 before any FIELD", "",
     " col1_103 d0\n col2_104 d1\n col1_1189 x0\n col2_1191 x1\n cvt_id_1391 d2 x0\n cvt_id_1391 d3 x1\n"
     " col1_1190 d4\n col2_1192 d5\n",
     "d0 f=0x101 int 0\nd1 f=0x101 int 0\nd2 f=0x101 int 0\nd3 f=0x101 int 0\nd4 f=0x101 int 0\nd5 f=0x101 int 0\n", {}},
    {"SYSTEM values of the run time", "",
     " let_di_2074 d0 #33\n sysfunc_136 d1 d0\n let_di_2074 d0 #36\n sysfunc_136 d2 d0\n let_di_2074 d0 #45\n"
     " sysfunc_136 d3 d0\n let_di_2074 d0 #28\n let_di_2074 d5 #-1\n sysfuncnn_366 d4 d0 d5\n"
     " let_di_2074 d0 #99\n sysfunc_136 d6 d0\n",
     "d1 f=0x404 str \"\"\nd2 f=0x404 str \"2\"\nd3 f=0x404 str \"TESTPROG\"\nd4 f=0x404 str \"0\"\nd6 f=0x404 str \"\"\n", {}},
};

TEST(SystemValues, Table) { prog_table::check(kSystem, std::size(kSystem)); }

}  // namespace
