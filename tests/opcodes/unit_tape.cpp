// The tape statements: assembled programs write records and file marks, rewind and read them back
// through the stand-in gate's tape; the gate codes of each form with and without a pending ON ERROR
// marker, the marker consumed by one statement, and the read target left a string.
#include <gtest/gtest.h>
#include <string>
#include "fakes/tesk_fake.h"
#include "monitor/gate/gate_codes.h"
#include "prog_table.h"
#include "runtime/level.h"
#include "runtime/system.h"
#include "runtime/value.h"
#include "vobjlib/standin.h"

using prog_table::prog;

namespace {

void blank_tape() {
    vobj_standin_tape.clear();
    vobj_standin_tape_pos = 0;
}

// 1,000 records of growing size ("ab", "abab", ...) with a file mark after them, rewound and read
// back: d9 counts the reads that gave the expected text, d8 is set when the read after the last
// record met the mark.
const char* kThousand =
    " let_di_2074 d0 #0\n let_di_2074 d2 #1000\n let_ds_1426 d3 s1\n"
    "wr:\n cat_1119 d3 d3 s0\n writet_172 x0 d3\n inc_i_2078 d0 #1\n lt_60 x1 d0 d2\n b_true_1002 @wr x1\n"
    " weof_127 x2\n rewind_173 x3\n"
    " let_di_2074 d0 #0\n let_ds_1426 d7 s1\n let_di_2074 d9 #0\n"
    "rd:\n cat_1119 d7 d7 s0\n readt_171 x4 d5\n b_false_1007 @next x4\n eq_61 x5 d5 d7\n b_false_1007 @next x5\n"
    " inc_i_2078 d9 #1\nnext:\n inc_i_2078 d0 #1\n lt_60 x1 d0 d2\n b_true_1002 @rd x1\n"
    " readt_171 x6 d5\n cvt_id_1391 d8 x6\n cvt_id_1391 d10 x2\n cvt_id_1391 d11 x3\n";

TEST(TapeStatements, ThousandRecordsWrittenRewoundAndReadBack) {
    blank_tape();
    prog p{"thousand records", ".str \"ab\"\n.str \"\"\n", kThousand,
           "d9 f=0x101 int 1000\nd8 f=0x101 int 0\nd10 f=0x101 int 1\nd11 f=0x101 int 1\n", {}};
    prog_table::check(&p, 1);
    ASSERT_EQ(1001u, vobj_standin_tape.size());
    EXPECT_EQ(2000u, vobj_standin_tape[999].text.size());
    EXPECT_TRUE(vobj_standin_tape[1000].mark);
}

TEST(TapeStatements, ReadTargetIsAStringWhateverTheOutcome) {
    blank_tape();
    prog p{"read of an empty tape into a number", "",
           " let_di_2074 d0 #42\n readt_171 x0 d0\n cvt_id_1391 d1 x0\n readtx_169 x1 d2\n cvt_id_1391 d3 x1\n",
           "d0 f=0x404 str \"\"\nd1 f=0x101 int 0\nd2 f=0x404 str \"\"\nd3 f=0x101 int 0\n", {}};
    prog_table::check(&p, 1);
}

TEST(TapeStatements, WriteTxAndReadTxUseTheirOwnCodes) {
    blank_tape();
    prog p{"x forms", ".str \"rec\"\n",
           " writetx_373 x0 s0\n rewind_173 x1\n readtx_169 x2 d0\n cvt_id_1391 d1 x2\n",
           "d0 f=0x404 str \"rec\"\nd1 f=0x101 int 1\n", {}};
    run_result r = prog_table::run(p);
    prog_table::expect_lines(r.dump, p.expect, p.name);
    std::vector<uint32_t> codes;
    for (const auto& c : r.calls)
        if ((c.code & 0xFF00) >= 0x3400 && (c.code & 0xFF00) <= 0x3700) codes.push_back(c.code);
    EXPECT_EQ((std::vector<uint32_t>{gate::TAPE_WRITETX, gate::TAPE_REWIND, gate::TAPE_READTX}), codes);
}

// The handlers called directly with a pending ON ERROR marker.
struct direct_ctx {
    interp_ctx_t c{};
    uint16_t code[4] = {};
    int64_t itemps[8] = {};
    descr_t locals[4] = {};
    direct_ctx() {
        c.pc = code;
        c.itemps = itemps;
        // Descriptor words carry the top bit: the bases are biased by 0x8000.
        c.locals_b = locals - 0x8000;
        c.dbase[2] = c.locals_b;
    }
};

extern "C" {
void _ab_readt_171(interp_ctx_t*);
void _a9_readtx_169(interp_ctx_t*);
void _ac_writet_172(interp_ctx_t*);
void _c775_writetx_373(interp_ctx_t*);
void _ad_rewind_173(interp_ctx_t*);
void _7f_weof_127(interp_ctx_t*);
}

TEST(TapeStatements, OnErrorChoosesTheSecondCodeForOneStatement) {
    struct { void (*h)(interp_ctx_t*); int words; uint32_t plain, on_error; } cases[] = {
        {_ab_readt_171, 2, gate::TAPE_READT, gate::TAPE_READT_ERR},
        {_a9_readtx_169, 2, gate::TAPE_READTX, gate::TAPE_READTX_ERR},
        {_ac_writet_172, 2, gate::TAPE_WRITET, gate::TAPE_WRITET_ERR},
        {_c775_writetx_373, 2, gate::TAPE_WRITETX, gate::TAPE_WRITETX_ERR},
        {_ad_rewind_173, 1, gate::TAPE_REWIND, gate::TAPE_REWIND_ERR},
        {_7f_weof_127, 1, gate::TAPE_WEOF, gate::TAPE_WEOF_ERR},
    };
    static char ctx_word;
    for (auto& k : cases) {
        for (int pending : {1, 0}) {
            tesk_fake::reset();
            tesk_fake::push_result(pending ? -1 : 0);
            __CPid[__level & 15] = &ctx_word;
            direct_ctx d;
            d.code[1] = 3;        // x3
            d.code[2] = 0x8001;   // d1
            d.locals[1].f = df::V_STR;
            d.locals[1].p = _str_null;
            d.c.onerror = pending;
            k.h(&d.c);
            ASSERT_EQ(1u, tesk_fake::calls().size());
            EXPECT_EQ(pending ? k.on_error : k.plain, tesk_fake::calls()[0].code);
            EXPECT_EQ(0, d.c.onerror);                           // consumed
            EXPECT_EQ(pending ? 0 : 1, d.itemps[3]);              // the success flag
            EXPECT_EQ(d.code + 1 + k.words, d.c.pc);
        }
    }
    tesk_fake::reset();
}

}  // namespace
