// Dimensioned-array elements read and stored one at a time, whole-array assignments, and the short
// forms: constant stores, quick tests, host-call parameters and string temporaries.
#include <gtest/gtest.h>
#include <string>
#include "prog_table.h"

using prog_table::prog;

namespace {

// A0: a vector of 3 at d10..d12; A1: 3 rows of 4 at d12.. would overlap, so A1 lies at d13..d24 of a
// larger frame: the programs below use A1 = 2 x 2 at d13..d16 and A2, never dimensioned.
const char* kArrays = ".array 3 1 local:10\n.array 2 2 local:13\n.array 3 1 none\n.array 3 4 local:17\n";

// A3 has rows of four starting at d17, so element (2, 1) is d17 + 4 = d21 and holds 7. The vect_2
// form with index 2 means the first column of row 2, again d21, while plain vect counts straight
// through and reads d18, which holds 3. Reading 7.9 as an integer rewrites d11 itself. In the last
// row, row 2 of A1 starts at d15, which was never assigned: the read reports error 10, gives "0"
// and lets the program go on.
const prog kReads[] = {
    {"mat (2, 1), vect_2 2 and vect 2 of a 3 x 4 array", "",
     " let_di_2074 d21 #7\n let_di_2074 d18 #3\n let_di_2074 d0 #2\n let_di_2074 d1 #1\n"
     " cvti_mat_1486 x0 A3 d0 d1\n cvti_vect_2_1462 x1 A3 d0\n cvti_vect_1459 x2 A3 d0\n"
     " cvt_id_1391 d2 x0\n cvt_id_1391 d3 x1\n cvt_id_1391 d4 x2\n",
     "d2 f=0x101 int 7\nd3 f=0x101 int 7\nd4 f=0x101 int 3\n", {}},
    {"an element holding 7.9 read as an integer becomes the integer 7", ".real 7.9\n",
     " let_dr_1421 d11 r0\n let_di_2074 d0 #2\n cvt_di_2053 x1 d0\n cvti_vect_2119 x0 A0 x1\n", "d11 f=0x101 int 7\n", {}},
    {"a reference to an element assigns the element itself", "",
     " let_di_2074 d0 #3\n cvt_di_2053 x1 d0\n cvta_vect_2115 &0 A0 x1\n let_di_1416 &0 #5\n"
     " cvta_mat_1476 &1 A1 d0 d0\n",
     "d12 f=0x101 int 5\n", {17}},
    {"copies, truth values, reals and strings of elements", ".str \"12.5\"\n.str \"abc\"\n",
     " let_ds_1426 d13 s0\n let_ds_1426 d14 s1\n let_di_2074 d0 #1\n let_di_2074 d1 #2\n"
     " cvta_mat_1477 d2 A1 d0 d1\n cvtr_mat_1490 y0 A1 d0 d0\n let_dr_2075 d3 y0\n cvts_mat_1494 z0 A1 d0 d1\n"
     " let_ds_2076 d4 z0\n cvtb_mat_1482 x0 A1 d0 d0\n cvt_id_1391 d5 x0\n cvts_vect_2_1472 z1 A1 d1\n"
     " let_ds_2076 d6 z1\n",
     "d2 f=0x404 str \"abc\"\nd3 f=0x404 str \"12.5\"\nd4 f=0x404 str \"abc\"\nd5 f=0x101 int 1\n"
     "d6 f=0x404 str \"0\"\n", {10}},
};

TEST(ElementReads, Table) {
    for (const prog& p : kReads) {
        std::string consts = std::string(kArrays) + p.consts;
        prog q = p;
        // The row keeps a bare pointer, so the joined text must live until the run below is over.
        // The arrays come first in every program, which keeps the numbers A0 to A3 the same for
        // all rows.
        q.consts = consts.c_str();
        // Only the row that expects exactly error 17 takes this path. The row with error 10 runs
        // to its end and goes through the ordinary check.
        if (p.errors == std::vector<int64_t>{17}) {
            // The last read is out of range: the program stops there with error 17.
            run_result r = prog_table::run(q);
            ASSERT_FALSE(r.errors.empty()) << p.name;
            EXPECT_EQ(r.errors[0], 17) << p.name;
            EXPECT_FALSE(r.hook) << p.name;
            continue;
        }
        prog_table::check(&q, 1);
    }
}

// Each program ends with one access that is out of range: error 17 (42 for MAT of an array never
// dimensioned), and nothing after it runs.
TEST(ElementReads, OutOfRangeStopsTheProgram) {
    // The indexes sit just outside the limits: 0 and -1 below, 4 above a vector of three. Element
    // (1, 5) of A3 would still fall inside its twelve elements if counted straight through, so the
    // column has to be checked by itself. In the store case index 3 succeeds before 4 fails.
    struct { const char* body; int64_t err; } cases[] = {
        {" cvti_vect_2_2120 x0 A0 #0\n", 17},
        {" cvti_vect_2_2120 x0 A0 #-1\n", 17},
        {" let_di_2074 d0 #4\n cvti_vect_1459 x0 A0 d0\n", 17},
        {" let_di_2074 d0 #1\n let_di_2074 d1 #5\n cvti_mat_1486 x0 A3 d0 d1\n", 17},
        {" let_di_2074 d0 #1\n cvts_vect_1469 z0 A2 d0\n", 17},
        {" let_di_2074 d0 #3\n leti_vect_1502 A0 d0 d0\n let_di_2074 d0 #4\n leti_vect_1502 A0 d0 d0\n", 17},
        {" let_di_2074 d0 #4\n lets_vect_2_2137 A0 #4 s0\n", 17},
        {" let_dmat_s_2082 A2 s0\n", 42},
        {" let_dyn_dmat_2085 d0 A2\n", 42},
        {" clone_mat_2088 A0 A2\n", 42},
    };
    for (auto& k : cases) {
        std::string consts = std::string(kArrays) + ".str \"x\"\n";
        // The added assignment gives every program a statement after the bad access, so stopping
        // there differs from merely reaching the end.
        std::string body = std::string(k.body) + " let_di_2074 d9 #1\n";
        prog p{k.body, consts.c_str(), body.c_str(), "", {}};
        run_result r = prog_table::run(p);
        // A failure here leaves the whole test, so the remaining cases are not run.
        ASSERT_FALSE(r.errors.empty()) << k.body;
        EXPECT_EQ(r.errors[0], k.err) << k.body;
        EXPECT_FALSE(r.hook) << k.body;
        EXPECT_TRUE(r.ended) << k.body;
    }
}

// The C++ literals break after \xFE because a following b, c, d or e would be read as more hex
// digits. Five attributes into three elements leave c, d and e with their marks in the last one;
// two attributes empty it. Unassigned elements inside an array become empty attributes, and
// trailing ones are dropped. After the clone, A3 has rows of two, so (2, 2) is the fourth element;
// with rows of four it would be the sixth, beyond the four copied. 4294967303 is 2^32 + 7, so a
// 32-bit store would show 7.
const prog kMat[] = {
    {"MAT = string gives separate copies", ".str \"AB\"\n.str \"x\"\n",
     " let_dmat_s_2082 A1 s0\n let_di_2074 d0 #1\n lets_vect_2136 A0 d0 s1\n lets_vect_2_1520 A1 d0 s1\n",
     "d13 f=0x404 str \"x\"\nd14 f=0x404 str \"AB\"\nd15 f=0x404 str \"AB\"\nd16 f=0x404 str \"AB\"\n", {}},
    {"MAT = dynamic array of five attributes into three elements",
     ".str \"a\xFE" "b\xFE" "c\xFE" "d\xFE" "e\"\n.str \"a\xFE" "b\"\n",
     " let_dmat_dyn_2086 A0 s0\n let_dd_2077 d0 d10\n let_dd_2077 d1 d12\n let_dmat_dyn_2086 A0 s1\n",
     "d1 f=0x404 str \"c\\xFE" "d\\xFE" "e\"\nd10 f=0x404 str \"a\"\nd11 f=0x404 str \"b\"\nd12 f=0x404 str \"\"\n", {}},
    {"dynamic array = MAT drops trailing unassigned elements", ".str \"a\"\n.str \"c\"\n",
     " let_ds_1426 d13 s0\n let_ds_1426 d15 s1\n let_di_2074 d0 #9\n let_dyn_dmat_2085 d0 A1\n",
     "d0 f=0x404 str \"a\\xFE\\xFE" "c\"\n", {}},
    {"MAT = MAT takes the source's shape", ".str \"AB\"\n",
     " let_di_2074 d0 #2\n let_dmat_s_2082 A1 s0\n clone_mat_2088 A3 A1\n cvts_mat_1494 z0 A3 d0 d0\n"
     " let_ds_2076 d1 z0\n",
     "d1 f=0x404 str \"AB\"\n", {}},
    {"MAT = integer keeps all 64 bits", ".real 4294967303\n",
     " let_dr_1421 d0 r0\n let_dmat_i_2080 A0 d0\n let_dmat_r_2081 A1 r0\n",
     "d10 f=0x101 int 4294967303\nd12 f=0x101 int 4294967303\nd16 f=0x202 real 4294967303\n", {}},
    {"MAT = descriptor", ".str \"q\"\n",
     " let_ds_1426 d0 s0\n let_dmat_d_2083 A0 d0\n", "d10 f=0x404 str \"q\"\nd12 f=0x404 str \"q\"\n", {}},
};

TEST(ElementStores, Mat) {
    for (const prog& p : kMat) {
        std::string consts = std::string(kArrays) + p.consts;
        prog q = p;
        q.consts = consts.c_str();
        prog_table::check(&q, 1);
    }
}

// The stores follow one another on purpose: A1 row 1 first receives -4 in d13, then the descriptor
// store replaces it with d0's 3. Row 2 of A1 begins at d15, which takes 2.5. The long decimal text
// goes through a real and so keeps only double precision.
TEST(ElementStores, ByClass) {
    std::string consts = std::string(kArrays) + ".str \"abc\"\n.real 2.5\n.str \"12345678901234567890.5\"\n";
    prog p{"element stores", consts.c_str(),
           " let_di_2074 d0 #3\n leti_vect_1502 A0 d0 d0\n let_di_2074 d1 #1\n lets_vect_2136 A0 d1 s0\n"
           " cvt_sr_1408 y1 s1\n let_di_2074 d2 #2\n letr_vect_1508 A0 d2 y1\n letr_vect_2_2135 A1 #2 r0\n"
           " leti_vect_2_2133 A1 #1 #-4\n letd_vect_1496 A1 d1 d0\n",
           "d10 f=0x404 str \"abc\"\nd11 f=0x202 real 1.2345678901234567e+19\nd12 f=0x101 int 3\n"
           "d13 f=0x101 int 3\nd15 f=0x202 real 2.5\n", {}};
    prog_table::check(&p, 1);
}

// The one-character test ignores case but needs the full length, so a equals A and AB does not. An
// unassigned variable is not the empty string: the test gives 0 with error 10. Text 007 equals 7
// but not 4294967303, which a comparison cut to 32 bits would confuse with 7. The wild row finds b
// in the second of three rows. Byte E9 is 233 unsigned and 233 - 256 = -23 signed.
const prog kQuick[] = {
    {"let_ds_null empties a string in place; let_di_0 and let_di_1", ".str \"hello\"\n",
     " let_ds_1426 d0 s0\n let_ds_null_2140 d0\n let_ds_null_2140 d1\n let_di_0_2141 d2\n let_di_1_2142 d3\n"
     " let_ds_null_1522 d4\n",
     "d0 f=0x404 str \"\"\nd1 f=0x404 str \"\"\nd2 f=0x101 int 0\nd3 f=0x101 int 1\nd4 f=0x404 str \"\"\n", {}},
    {"one-character and empty-string tests", ".str \"a\"\n.str \"A\"\n.str \"AB\"\n.str \"\"\n",
     " let_ds_1426 d0 s0\n is_str_eq_1_1527 d1 d0 s1\n let_ds_1426 d0 s2\n is_str_eq_1_1527 d2 d0 s1\n"
     " is_str_null_1531 d3 d9\n let_ds_1426 d0 s3\n is_str_null_1531 d4 d0\n is_str_null_1534 d5 s3\n",
     "d1 f=0x101 int 1\nd2 f=0x101 int 0\nd3 f=0x101 int 0\nd4 f=0x101 int 1\nd5 f=0x101 int 1\n", {10}},
    {"int_eq compares a numeric text numerically", ".str \"007\"\n.real 4294967303\n",
     " let_ds_1426 d0 s0\n int_eq_2096 x0 d0 #7\n cvt_id_1391 d1 x0\n let_dr_1421 d2 r0\n cvt_di_2053 x1 d2\n"
     " int_eq_1439 d3 d2 x1\n int_eq_1439 d4 d0 x1\n",
     "d1 f=0x101 int 1\nd3 f=0x101 int 1\nd4 f=0x101 int 0\n", {}},
    {"wild searches every row", ".array 3 1 local:10\n.str \"b\"\n.str \"a\"\n.str \"z\"\n",
     " let_ds_1426 d10 s1\n let_ds_1426 d11 s0\n let_ds_1426 d12 s1\n let_ds_1426 d0 s0\n let_di_2074 d1 #1\n let_di_2074 d2 #16\n"
     " let_di_2074 d3 #0\n wild_2095 d4 d1 d2 A0 d3 d1 d3 d3 d3 d0\n let_ds_1426 d0 s2\n"
     " wild_2095 d5 d1 d2 A0 d3 d1 d3 d3 d3 d0\n",
     "d4 f=0x101 int 1\nd5 f=0x101 int 0\n", {}},
    {"unix_param passes a byte signed or unsigned, and a constant's text is copied first", ".str \"\xE9x\"\n",
     " let_ds_1426 d0 s0\n let_di_2074 d1 #17\n unix_param_2090 x1 d0 d1\n let_di_2074 d1 #1\n"
     " unix_param_2090 x2 d0 d1\n cvt_id_1391 d2 x1\n cvt_id_1391 d3 x2\n let_di_2074 d4 #2\n"
     " let_di_2074 d1 #0\n unix_param_2090 x3 d4 d1\n cvt_id_1391 d5 x3\n",
     "d2 f=0x101 int 233\nd3 f=0x101 int -23\nd5 f=0x101 int 2\nd4 f=0x101 int 2\n", {}},
    {"copy_sdata and free_temp", ".str \"abc\"\n",
     " copy_sdata_2111 z0 s0\n let_ds_2076 d0 z0\n copy_sdata_1440 d1 s0\n copy_sdata_2111 z1 s0\n free_temp_2110 z1\n"
     " free_temp_1441 d1\n",
     "d0 f=0x404 str \"abc\"\nd1 f=0x404 str \"abc\"\n", {}},
    {"cvt_is keeps all 64 bits", ".real 4294967303\n",
     " let_dr_1421 d0 r0\n cvt_di_2053 x0 d0\n cvt_is_2059 z0 x0\n let_ds_2076 d1 z0\n",
     "d1 f=0x404 str \"4294967303\"\n", {}},
};

TEST(QuickForms, Table) { prog_table::check(kQuick, std::size(kQuick)); }

}  // namespace
