// The verifier's look at what each instruction reads and writes along the module's flow: a constant
// named as a result, a string temporary read where a path did not write it or read it already, a
// reference slot beyond the arguments used before a path bound it. The flow follows branches, the
// label table, GOSUB and its return and ON GOTO's lists; the cases below are the shapes that faulted
// when run, and the valid shapes around them that must still be taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interp/interp.h"
#include "vobjlib/vobj_asm.h"

namespace {

struct flow_case {
    const char* what;
    const char* source;
    int want;
    const char* text;   // the refusal as vobjasm and CATALOG show it ("" for an accepted module)
};

const char* const kMain = ".main\n.locals 4\n.itemps 2\n.stemps 2\n.refs 2\n.int 2\n.str \"a\"\n.str \"b\"\n";

const flow_case kCases[] = {
    // Constants as results.
    {"an integer constant", " date_100 i0\n exit_69\n", vobj_err::CONSTANT_RESULT,
     "date_100 at code byte 0: a constant as the instruction's result"},
    {"a string constant of an any-space result", " trim_1180 s0 s1\n exit_69\n", vobj_err::CONSTANT_RESULT,
     "trim_1180 at code byte 0: a constant as the instruction's result"},
    {"a constant read twice", " let_ds_1426 d0 s0\n cat_1121 d1 s0 s0\n exit_69\n", vobj_err::OK, ""},
    // String temporaries along the flow.
    {"read with no write", " printcrlf_1157 z0\n exit_69\n", vobj_err::UNWRITTEN,
     "printcrlf_1157 at code byte 0: a string temporary read where a path did not write it"},
    {"written on one branch only",
     " lt_60 x0 d2 d3\n b_true_1002 @join x0\n cat_1120 z0 s0 s1\njoin:\n printcrlf_1157 z0\n exit_69\n",
     vobj_err::UNWRITTEN, "printcrlf_1157 at code byte 22: a string temporary read where a path did not write it"},
    {"written on both branches",
     " lt_60 x0 d2 d3\n b_true_1002 @two x0\n cat_1120 z0 s0 s1\n branch_6 @join\ntwo:\n cat_1120 z0 s1 s0\n"
     "join:\n printcrlf_1157 z0\n exit_69\n",
     vobj_err::OK, ""},
    {"read again after a branch target", " cat_1120 z0 s0 s1\n printcrlf_1157 z0\n branch_6 @on\non:\n printcrlf_1157 z0\n exit_69\n",
     vobj_err::TEMPORARY, "printcrlf_1157 at code byte 16: a string temporary read twice after one write"},
    {"read in a loop that does not write it again",
     " cat_1120 z0 s0 s1\ntop:\n printcrlf_1157 z0\n lt_60 x0 d2 d3\n b_true_1002 @top x0\n exit_69\n",
     vobj_err::TEMPORARY, "printcrlf_1157 at code byte 8: a string temporary read twice after one write"},
    {"written again each time round a loop",
     "top:\n cat_1120 z0 s0 s1\n printcrlf_1157 z0\n lt_60 x0 d2 d3\n b_true_1002 @top x0\n exit_69\n", vobj_err::OK, ""},
    {"held across a GOSUB", " cat_1120 z0 s0 s1\n gosub_26 @sub\n printcrlf_1157 z0\n exit_69\nsub:\n return_82\n",
     vobj_err::UNWRITTEN, "printcrlf_1157 at code byte 12: a string temporary read where a path did not write it"},
    {"written and read inside a GOSUB", " gosub_26 @sub\n exit_69\nsub:\n cat_1120 z0 s0 s1\n printcrlf_1157 z0\n return_82\n",
     vobj_err::OK, ""},
    {"@AM read twice", " am_282 z0\n let_ds_2076 d0 z0\n let_ds_2076 d1 z0\n exit_69\n", vobj_err::OK, ""},
    {"@AM overwritten by a text, read twice",
     " am_282 z0\n cat_1120 z0 s0 s1\n let_ds_2076 d0 z0\n let_ds_2076 d1 z0\n exit_69\n", vobj_err::TEMPORARY,
     "let_ds_2076 at code byte 18: a string temporary read twice after one write"},
    // Reference slots.
    {"a main program's slot", " let_ds_1428 &0 s0\n exit_69\n", vobj_err::REFERENCE,
     "let_ds_1428 at code byte 0: a reference slot beyond the arguments, which no path binds before"},
    {"bound before its use", " getaddr_59 &1 d0\n let_ds_1428 &1 s0\n exit_69\n", vobj_err::OK, ""},
    {"bound on one branch only",
     " lt_60 x0 d2 d3\n b_true_1002 @use x0\n getaddr_59 &1 d0\nuse:\n let_ds_1428 &1 s0\n exit_69\n",
     vobj_err::REFERENCE, "let_ds_1428 at code byte 20: a reference slot beyond the arguments, which no path binds before"},
    {"bound before a GOSUB, used after it", " getaddr_59 &1 d0\n gosub_26 @sub\n let_ds_1428 &1 s0\n exit_69\nsub:\n return_82\n",
     vobj_err::OK, ""},
};

std::vector<uint8_t> assembled(const std::string& text) {
    std::vector<uint8_t> m;
    std::string err;
    EXPECT_TRUE(vobj_assemble(text, m, err)) << err << "\n" << text;
    return m;
}

TEST(VobjFlow, WhatWouldFaultIsRefusedAndTheValidShapesAreTaken) {
    for (const flow_case& c : kCases) {
        for (const char* order : {"", ".order big\n"}) {
            std::vector<uint8_t> m = assembled(kMain + std::string(c.source) + order);
            if (m.empty()) continue;
            int64_t word = -1;
            const int rc = tesk_interp_check_at((objhdr_t*)m.data(), m.size(), nullptr, &word);
            EXPECT_EQ(c.want, rc) << c.what << order;
            if (c.want == vobj_err::OK || rc != c.want) continue;
            char text[200];
            tesk_interp_fault_text((objhdr_t*)m.data(), rc, word, text, sizeof text);
            EXPECT_STREQ(c.text, text) << c.what << order;
        }
    }
}

// A subroutine's arguments are bound by its caller; a slot beyond them is not, and one beyond the
// argument kinds the module declares is not either.
TEST(VobjFlow, ASubroutineMayUseItsArgumentsOnly) {
    const struct {
        const char* source;
        int want;
    } subs[] = {
        {".sub 1\n.argkinds D\n.refs 1\n.str \"a\"\n let_ds_1428 &0 s0\n return_82\n", vobj_err::OK},
        {".sub 1\n.argkinds D\n.refs 2\n.str \"a\"\n let_ds_1428 &1 s0\n return_82\n", vobj_err::REFERENCE},
        {".sub 2\n.argkinds DD\n.refs 2\n.str \"a\"\n let_ds_1428 &1 s0\n return_82\n", vobj_err::OK},
    };
    for (const auto& s : subs) {
        std::vector<uint8_t> m = assembled(s.source);
        if (m.empty()) continue;
        EXPECT_EQ(s.want, tesk_interp_check((objhdr_t*)m.data(), m.size())) << s.source;
    }
}

// ON GOTO reaches each entry of its list: a temporary written before it may be read at one entry,
// not read at an entry after another reader left it.
TEST(VobjFlow, OnGotoReachesEveryEntry) {
    const std::string head = kMain + std::string(" let_di_2074 d0 #1\n cat_1120 z0 s0 s1\n ongoto_1127 d0 i0\n branch_6 @one\n branch_6 @two\n exit_69\n");
    std::vector<uint8_t> ok = assembled(head + "one:\n printcrlf_1157 z0\n exit_69\ntwo:\n printcrlf_1157 z0\n exit_69\n");
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(vobj_err::OK, tesk_interp_check((objhdr_t*)ok.data(), ok.size()));
    std::vector<uint8_t> bad = assembled(head + "one:\n printcrlf_1157 z0\ntwo:\n printcrlf_1157 z0\n exit_69\n");
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(vobj_err::TEMPORARY, tesk_interp_check((objhdr_t*)bad.data(), bad.size()));
}

}  // namespace
