// Main programs run by the interpreter loop: assignments, conversions and increments, with the
// variables dumped at the end.
#include <gtest/gtest.h>
#include "interp_fixture.h"

TEST(Programs, Smoke) {
    run_result r = run_src(R"(
.main
.locals 3
.itemps 1
.sym N 0x200 0
.sym LIMIT 0x200 24
.sym S 0x200 48
.str "abc"
    let_di_2074 d0 #0
    let_di_2074 d1 #10
top:
    inc_i_2078 d0 #1
    lt_60 x0 d0 d1
    b_true_1002 @top x0
    let_ds_1426 d2 s0
    exit_69
)");
    EXPECT_TRUE(r.hook);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.dump, "N f=0x101 int 10\nLIMIT f=0x101 int 10\nS f=0x404 str \"abc\"\n");
}

namespace {

struct prog_case {
    const char* name;
    int precision;
    const char* body;   // after the common header
    const char* dump;
    std::vector<int64_t> errors;   // run-time errors reported, in order
};

// Common header: 8 locals, 4 integer, 2 real and 2 string temporaries, constants i0..i2, r0..r3,
// s0..s7.
const char* kHeader = R"(.main
.locals 8
.refs 1
.itemps 4
.rtemps 2
.stemps 2
.int 70000
.int 7
.int 4294967
.real 2.5
.real 0.66666666666666663
.real 1234.56789
.real -2.7
.str "hello"
.str "12.5"
.str "12.00"
.str "12345678901234567890"
.str "41"
.str "45035996273705"
.str "12A"
.str "1\xFD5"
)";

const prog_case kCases[] = {
    {"assignments", 4, R"(
    let_di_2074 d0 #-1
    let_di_1415 d1 i0
    let_dr_1421 d2 r0
    let_ds_1426 d3 s0
    let_dd_2077 d4 d3
    let_dd_2077 d4 d4
    cvt_si_1406 x1 s4
    let_di_1414 d5 x1
    let_ds_1426 d6 s0
    let_ds_1426 d6 s4
    let_dd_2077 d7 d2
    exit_69
)",
     "d0 f=0x101 int -1\nd1 f=0x101 int 70000\nd2 f=0x202 real 2.5\nd3 f=0x404 str \"hello\"\n"
     "d4 f=0x404 str \"hello\"\nd5 f=0x101 int 41\nd6 f=0x404 str \"41\"\nd7 f=0x202 real 2.5\n", {}},
    {"conversions", 4, R"(
    cvt_si_1406 x0 s6
    cvt_id_1391 d0 x0
    let_ds_1426 d1 s4
    cvt_di_2053 x1 d1
    let_dr_1421 d2 r3
    cvt_di_2053 x2 d2
    cvt_id_1391 d3 x2
    cvt_di_2053 x3 d7
    cvt_id_1391 d4 x3
    cvt_ir_1392 y0 i1
    cvt_rd_2061 d5 y0
    cvt_is_1394 z0 i2
    cvt_sd_2065 d6 z0
    let_di_2074 d7 #-5
    cvt_db_2092 x0 d7
    cvt_id_1391 d7 x0
    exit_69
)",
     "d0 f=0x101 int 0\nd1 f=0x505 int 41 str \"41\"\nd2 f=0x101 int -2\nd3 f=0x101 int -2\n"
     "d4 f=0x101 int 0\nd5 f=0x202 real 7\nd6 f=0x404 str \"4294967\"\nd7 f=0x101 int -5\n", {16, 10}},
    {"increments", 4, R"(
    let_ds_1426 d0 s4
    inc_i_2078 d0 #1
    let_dr_1421 d1 r0
    inc_i_2078 d1 #1
    inc_i_2078 d2 #3
    let_di_2074 d3 #10
    inc_i_1433 d3 i0
    let_ds_1426 d4 s7
    cvt_sr_1408 y0 s4
    inc_r_2079 d4 y0
    let_ds_1426 d5 s3
    inc_r_1436 d5 r0
    let_di_2074 d6 #1
    inc_r_1436 d6 r0
    exit_69
)",
     "d0 f=0x101 int 42\nd1 f=0x101 int 3\nd2 f=0x101 int 3\nd3 f=0x101 int 70010\n"
     "d4 f=0x404 str \"42.0000\\xFD5\"\nd5 f=0x404 str \"12345678901234567892.5\"\nd6 f=0x202 real 3.5\n"
     "d7 f=0x0 unassigned\n", {10}},
};

}  // namespace

TEST(Programs, TableOfSmallPrograms) {
    for (const prog_case& c : kCases) {
        std::string src = std::string(kHeader) + ".precision " + std::to_string(c.precision) + "\n" + c.body;
        run_result r = run_src(src);
        EXPECT_TRUE(r.hook) << c.name;
        EXPECT_EQ(r.exit, 1) << c.name;
        EXPECT_EQ(r.dump, c.dump) << c.name;
        EXPECT_EQ(r.errors, c.errors) << c.name;
    }
}

// One program at the three precisions: formatting, the decimal-text decision and long numbers.
TEST(Programs, PrecisionsZeroFourNine) {
    const char* body = R"(
    cvt_rs_1401 z0 r1
    cvt_sd_2065 d0 z0
    cvt_rs_1402 d1 r2
    cvt_sr_1408 y0 s5
    let_dr_2075 d2 y0
    cvt_sr_1408 y1 s1
    let_dr_2075 d3 y1
    cvt_sr_1408 y1 s2
    let_dr_2075 d4 y1
    cvt_sr_1408 y0 s3
    cvt_rs_2063 z1 y0
    cvt_sd_2065 d5 z1
    cvt_ri_2062 x0 y0
    cvt_id_1391 d6 x0
    let_ds_1426 d7 s5
    inc_r_1436 d7 r0
    exit_69
)";
    struct { int p; const char* dump; } want[] = {
        {0, "d0 f=0x404 str \"0\"\nd1 f=0x404 str \"1234\"\nd2 f=0x202 real 45035996273705\n"
            "d3 f=0x404 str \"12.5\"\nd4 f=0x202 real 12\nd5 f=0x404 str \"12345678901234567168\"\n"
            "d6 f=0x101 int -9223372036854775808\nd7 f=0x202 real 45035996273707.5\n"},
        {4, "d0 f=0x404 str \"0.6666\"\nd1 f=0x404 str \"1234.5678\"\nd2 f=0x404 str \"45035996273705\"\n"
            "d3 f=0x404 str \"12.5\"\nd4 f=0x202 real 12\nd5 f=0x404 str \"12345678901234567168\"\n"
            "d6 f=0x101 int -9223372036854775808\nd7 f=0x404 str \"45035996273707.5\"\n"},
        {9, "d0 f=0x404 str \"0.666666666\"\nd1 f=0x404 str \"1234.56789\"\nd2 f=0x404 str \"45035996273705\"\n"
            "d3 f=0x404 str \"12.5\"\nd4 f=0x202 real 12\nd5 f=0x404 str \"12345678901234567168\"\n"
            "d6 f=0x101 int -9223372036854775808\nd7 f=0x404 str \"45035996273707.5\"\n"},
    };
    for (auto& w : want) {
        std::string src = std::string(kHeader) + ".precision " + std::to_string(w.p) + "\n" + body;
        run_result r = run_src(src);
        EXPECT_TRUE(r.hook) << "precision " << w.p;
        EXPECT_EQ(r.dump, w.dump) << "precision " << w.p;
        EXPECT_TRUE(r.errors.empty()) << "precision " << w.p;
    }
}

// The 32-bit operand forms: W after the value (_l) or before it (_lx), as target or as source.
TEST(Programs, LongOperandForms) {
    run_result r = run_src(R"(
.main
.locals 9
.refs 1
.itemps 2
.rtemps 2
.stemps 2
.int 31
.real 0.75
.str "text"
    let_di_lx_2163 W:local:0 i0
    let_dr_lx_2165 W:local:1 r0
    let_ds_lx_2167 W:local:2 s0
    let_dd_lx_2161 W:local:3 d2
    cvt_di_lx_2153 W:local:0 x0
    cvt_id_1391 d4 x0
    cvt_ds_lx_2159 W:local:2 z0
    cvt_sd_2065 d5 z0
    cvt_dr_lx_2157 W:local:1 y0
    cvt_rd_2061 d6 y0
    cvt_da_lx_1537 W:local:3 d7
    cvt_db_lx_2155 W:local:1 x1
    cvt_id_1391 d8 x1
    cvt_da_lx_2151 W:local:0 &0
    let_di_1416 &0 #99
    cvt_ri_2062 x1 y0
    let_di_l_1539 x1 W:local:1
    exit_69
)");
    EXPECT_TRUE(r.hook);
    EXPECT_EQ(r.dump,
              "d0 f=0x101 int 99\nd1 f=0x101 int 0\nd2 f=0x404 str \"text\"\nd3 f=0x404 str \"text\"\n"
              "d4 f=0x101 int 31\nd5 f=0x404 str \"text\"\nd6 f=0x202 real 0.75\nd7 f=0x404 str \"text\"\n"
              "d8 f=0x101 int 1\n");
    EXPECT_TRUE(r.errors.empty());
}

// The string slots the loop runs inline, in a loop so that each is dispatched again and again, with
// their operands in every space they take: constants, temporaries, locals holding numbers, and a
// result that is also its own source (a local, and a temporary). A string temporary's block is its
// one reader's to free, so each one written here is read once, as compiled code does: a block left
// unread would be a fault of the program, not of the slots.
TEST(Programs, InlineStringSlotsInEveryOperandSpace) {
    run_result r = run_src(R"(
.main
.locals 8
.itemps 1
.stemps 2
.int 3
.int 0
.str "X"
.str "Y"
.str "2"
    let_di_2074 d1 #1
    let_ds_1426 d5 s2
    let_di_1415 d6 i0
top:
    cat_1120 z0 s0 s1
    let_replace_1308 d0 d1 i1 i1 z0
    multicat_02_1013 z1 d1 s0
    extract_1328 d2 d0 d5
    cat_58 d3 d2 d2
    cat_58 d3 d3 d3
    extract_1328 z0 d0 d1
    cat_1120 z1 z1 z0
    let_replace_1308 d7 d1 i1 i1 z1
    cat_58 d4 d1 d3
    inc_i_2078 d1 #1
    le_37 x0 d1 d6
    b_true_1002 @top x0
    exit_69
)");
    EXPECT_TRUE(r.hook);
    EXPECT_EQ(r.dump,
              "d0 f=0x404 str \"XY\\xFEXY\\xFEXY\"\nd1 f=0x101 int 4\nd2 f=0x404 str \"XY\"\n"
              "d3 f=0x404 str \"XYXYXYXY\"\nd4 f=0x404 str \"3XYXYXYXY\"\nd5 f=0x505 int 2 str \"2\"\n"
              "d6 f=0x101 int 3\nd7 f=0x404 str \"1XXY\\xFE2XXY\\xFE3XXY\"\n");
    EXPECT_TRUE(r.errors.empty());
}
