// Flow of control inside one program: GOSUB with its growing stack and its two returns, ON n
// GOTO/GOSUB, the FOR/NEXT step instructions with integer limits and steps, and the logical and
// string tests that feed the branches.
#include <gtest/gtest.h>
#include <string>
#include "prog_table.h"
#include "vobjlib/standin.h"

using prog_table::prog;

namespace {

// Each row gives a title, constants, assembled body, expected variables and expected error
// numbers. The expected text need not list every variable: the first row sets d2 and d3 but names
// neither. There sub calls itself while d0 < 20, so the 20th call skips to back and the 20 returns
// each add 1 to d1. In the second row return_to_28 drops the entry for s2 only, so the later
// return_82 still finds the one for s1 and resumes at d0 = 1. The values 9 and 8 would show up in
// d1 if control fell through either GOSUB or RETURN TO.
const prog kGosub[] = {
    {"twenty nested GOSUBs return in order (the stack grows by 8 past the built-in block)", "",
     " let_di_2074 d0 #0\n let_di_2074 d1 #0\n let_di_2074 d2 #20\n let_di_2074 d3 #0\n gosub_26 @sub\n"
     " branch_6 @end\nsub:\n inc_i_2078 d0 #1\n lt_60 x0 d0 d2\n b_false_1007 @back x0\n gosub_26 @sub\n"
     "back:\n inc_i_2078 d1 #1\n return_82\nend:\n",
     "d0 f=0x101 int 20\nd1 f=0x101 int 20\n", {}},
    {"RETURN TO discards exactly one entry", "",
     " gosub_26 @s1\n let_di_2074 d0 #1\n branch_6 @end\ns1:\n gosub_26 @s2\n let_di_2074 d1 #9\n"
     "s2:\n return_to_28 @x\n let_di_2074 d1 #8\nx:\n let_di_2074 d2 #3\n return_82\nend:\n",
     "d0 f=0x101 int 1\nd1 f=0x0 unassigned\nd2 f=0x101 int 3\n", {}},
    {"RETURN TO through the label table", ".label s1\n.label x\n",
     " gosub_1023 @s1\n let_di_2074 d0 #1\n branch_6 @end\ns1:\n return_to_1040 @x\n let_di_2074 d1 #9\n"
     "x:\n let_di_2074 d2 #3\nend:\n",
     "d0 f=0x0 unassigned\nd1 f=0x0 unassigned\nd2 f=0x101 int 3\n", {}},
};

TEST(Gosub, Table) { prog_table::check(kGosub, std::size(kGosub)); }

// Neither form has a GOSUB entry to take back here, so both must report 27 first and stop. The
// program is run directly instead of through the table check, because the test reads the error
// list and the two end flags itself.
TEST(Gosub, ReturnWithoutGosubInAMainProgramIsError27AndEndsTheLevel) {
    for (const char* ret : {" return_82\n", " return_to_28 @x\nx:\n"}) {
        prog p{"return", "", "", "", {}};
        // The failing instruction sits between two assignments, so there is valid code both before
        // and after it. The x label gives RETURN TO a real target, which means the error cannot
        // come from an unresolved label.
        std::string body = std::string(" let_di_2074 d0 #1\n") + ret + " let_di_2074 d0 #2\n";
        // p.body only points into this string, so body has to stay alive and unchanged until the
        // run is over.
        p.body = body.c_str();
        run_result r = prog_table::run(p);
        // This has to be an ASSERT: reading errors[0] from an empty vector would be undefined
        // behaviour, and a failure here leaves the whole test.
        ASSERT_FALSE(r.errors.empty()) << ret;
        EXPECT_EQ(r.errors[0], 27) << ret;
        EXPECT_TRUE(r.ended) << ret;
        EXPECT_FALSE(r.hook) << ret;   // the program did not go on past the RETURN
    }
}

// ON n GOTO a, b, c with n in and out of range; the list entry taken shows in d0.
std::string on_program(const char* op, const char* n) {
    // The three branch_6 lines after op are the list it selects from, and the code after them adds
    // 100. With n = 2 a GOTO form reaches b, adds 2 and jumps to end, leaving 2. A GOSUB form adds
    // 2, returns to the line after the list and adds 100, leaving 102. An n outside the list runs
    // only the 100. The value is placed in both d1 and x1 so that either operand form can use it.
    // The word "gosub" in op decides how the three targets finish, so a new GOSUB instruction must
    // contain it.
    return std::string(" let_di_2074 d0 #0\n let_di_2074 d1 #") + n + "\n cvt_di_2053 x1 d1\n" + op +
           "\n branch_6 @a\n branch_6 @b\n branch_6 @c\n inc_i_2078 d0 #100\n branch_6 @end\n"
           "a:\n inc_i_2078 d0 #1\n" + (std::string(op).find("gosub") != std::string::npos ? " return_82\n" : " branch_6 @end\n") +
           "b:\n inc_i_2078 d0 #2\n" + (std::string(op).find("gosub") != std::string::npos ? " return_82\n" : " branch_6 @end\n") +
           "c:\n inc_i_2078 d0 #3\n" + (std::string(op).find("gosub") != std::string::npos ? " return_82\n" : " branch_6 @end\n") +
           "end:\n";
}

TEST(OnGoto, EntriesAndOutOfRange) {
    // The values cover each entry plus 0 and -1 below the list and 4 just past it. For those three
    // both forms give 100, since no entry is taken and nothing returns.
    struct { const char* n; int go, gosub; } cases[] = {
        {"1", 1, 101}, {"2", 2, 102}, {"3", 3, 103}, {"0", 100, 100}, {"-1", 100, 100}, {"4", 100, 100}};
    // The i0 operand is the .int 3 constant supplied below and matches the three entries that
    // on_program writes. Changing the length of that list means changing the constant too.
    const char* gotos[] = {" ongoto_64 x1 i0", " ongoto_1127 d1 i0", " ongoto_1128 d1 i0"};
    const char* gosubs[] = {" ongosub_142 x1 i0", " ongosub_1302 d1 i0", " ongosub_1303 d1 i0"};
    for (auto& k : cases) {
        for (int g = 0; g < 2; ++g) {
            for (const char* op : g ? gosubs : gotos) {
                std::string body = on_program(op, k.n);
                std::string want = "d0 f=0x101 int " + std::to_string(g ? k.gosub : k.go) + "\n";
                // The prog keeps bare pointers into body and want, so both are named locals that
                // outlive the check rather than temporaries inside the initializer.
                prog p{op, ".int 3\n", body.c_str(), want.c_str(), {}};
                prog_table::check(&p, 1);
            }
        }
    }
}

// FOR/NEXT: the body counts its passes in d1; d0 is the loop variable.
const prog kForNext[] = {
    {"step 1 to 3 runs the pass at the limit", "",
     " let_di_2074 d1 #0\n let_di_2074 d0 #1\nbody:\n inc_i_2078 d1 #1\n fornext_219 @done d0 #3\n branch_6 @body\ndone:\n",
     "d0 f=0x101 int 4\nd1 f=0x101 int 3\n", {}},
    {"negative immediate step to -1", "",
     " let_di_2074 d1 #0\n let_di_2074 d0 #1\nbody:\n inc_i_2078 d1 #1\n fornext_1026 @done d0 #-1 #-1\n branch_6 @body\ndone:\n",
     "d0 f=0x101 int -2\nd1 f=0x101 int 3\n", {}},
    {"positive immediate step 0 never ends the loop by itself", "",
     " let_di_2074 d1 #0\n let_di_2074 d0 #1\nbody:\n inc_i_2078 d1 #1\n inc_i_2078 d0 #1\n fornext_27 @done d0 #3 #0\n"
     " branch_6 @body\ndone:\n",
     "d0 f=0x101 int 4\nd1 f=0x101 int 3\n", {}},
    {"step 0 held in a temporary ends at the first step", "",
     " let_di_2074 d1 #0\n let_di_2074 d0 #1\n let_di_2074 d2 #0\n cvt_di_2053 x2 d2\n let_di_2074 d2 #5\n cvt_di_2053 x3 d2\n"
     "body:\n inc_i_2078 d1 #1\n fornext_1030 @done d0 x3 x2\n branch_6 @body\ndone:\n",
     "d0 f=0x101 int 1\nd1 f=0x101 int 1\n", {}},
    {"temporary step 2, label table", ".label done\n",
     " let_di_2074 d1 #0\n let_di_2074 d0 #1\n let_di_2074 d2 #2\n cvt_di_2053 x2 d2\n let_di_2074 d2 #6\n cvt_di_2053 x3 d2\n"
     "body:\n inc_i_2078 d1 #1\n fornext_1031 @done d0 x3 x2\n branch_6 @body\ndone:\n",
     "d0 f=0x101 int 7\nd1 f=0x101 int 3\n", {}},
    {"negative temporary step", "",
     " let_di_2074 d1 #0\n let_di_2074 d0 #3\n let_di_2074 d2 #-2\n cvt_di_2053 x2 d2\n"
     "body:\n inc_i_2078 d1 #1\n fornext_1029 @done d0 #-1 x2\n branch_6 @body\ndone:\n",
     "d0 f=0x101 int -3\nd1 f=0x101 int 3\n", {}},
    {"integer form truncates 2.5 + 1 to 3", ".real 2.5\n",
     " let_dr_1421 d0 r0\n fornext_219 @done d0 #10\ndone:\n", "d0 f=0x101 int 3\n", {}},
    {"real form makes 2.5 + 1 the double 3.5", ".real 2.5\n.int 10\n",
     " let_dr_1421 d0 r0\n fornext_1386 @done d0 i0\ndone:\n", "d0 f=0x202 real 3.5\n", {}},
    {"real form makes an integer variable a double", ".int 10\n",
     " let_di_2074 d1 #0\n let_di_2074 d0 #4\n fornext_1386 @done d0 i0\ndone:\n", "d0 f=0x202 real 5\n", {}},
    {"a string with its integer cached steps as an integer and drops its text", ".str \"7\"\n",
     " let_ds_1426 d0 s0\n cvt_di_2053 x0 d0\n fornext_219 @done d0 #10\ndone:\n", "d0 f=0x101 int 8\n", {}},
    {"an unassigned variable starts from the step", "",
     " fornext_219 @done d0 #10\ndone:\n", "d0 f=0x101 int 1\n", {10}},
    {"a long number in a real form is stepped digit-wise", ".str \"12345678901234567890\"\n.int 5\n",
     " let_ds_1426 d0 s0\n fornext_1386 @done d0 i0\n let_di_2074 d1 #1\ndone:\n",
     "d0 f=0x404 str \"12345678901234567891\"\nd1 f=0x0 unassigned\n", {}},
    {"a multi-valued variable steps its first value and keeps the rest", ".str \"1\xFD" "7\"\n.int 5\n",
     " let_ds_1426 d0 s0\n fornext_1038 @done d0 i0 i0\n let_di_2074 d1 #1\ndone:\n",
     "d0 f=0x404 str \"6\\xFD" "7\"\nd1 f=0x0 unassigned\n", {}, 0},
    {"an integer sum beyond 64 bits falls back to a double", ".real 9.2e18\n.real 1e18\n",
     " let_dr_1421 d0 r0\n cvt_di_2053 x2 d0\n let_dr_1421 d2 r1\n cvt_di_2053 x3 d2\n"
     " fornext_1030 @done d0 x2 x3\n let_di_2074 d1 #1\ndone:\n",
     "d0 f=0x206 real 1.02e+19 str \"10200000000000000000\"\nd1 f=0x0 unassigned\n", {}},
};

// Each fornext adds the step first, then jumps to done if the variable has passed the limit, so
// the variable ends one step beyond: 1 to 3 makes three passes and leaves 4. A negative step turns
// the comparison round, so 1 down to -1 leaves -2. Immediate step 0 still compares with the limit,
// and the body's own increments end that loop at 4, while step 0 in a temporary leaves after one
// pass although 1 is below 5. Rows that set d1 right after the fornext expect it unassigned, which
// proves the exit was taken.
TEST(ForNext, Table) { prog_table::check(kForNext, std::size(kForNext)); }

// The value 2^32 has only zeros in its low 32 bits, so a truth test that looked at half the
// integer would wrongly see false. Likewise 0.5 must count as true although it truncates to 0.
// Equality goes by text, so "1" and "1.0" differ. Results left in x temporaries are moved to d
// variables, which are what the expected text names. COMPAREST puts the list without the common
// values in its first target and the common values in its second, and "-" leaves a target out.
// Literals are split after \xFE because a following b or c would be read as another hex digit.
const prog kLogic[] = {
    {"OR AND NOT over 2^32", ".real 4294967296\n",
     " let_dr_1421 d0 r0\n cvt_di_2053 x1 d0\n let_di_2074 d1 #0\n cvt_di_2053 x2 d1\n"
     " or_1041 x3 x2 x1\n and_1047 x4 x2 x1\n not_35 x5 x1\n cvt_id_1391 d2 x3\n cvt_id_1391 d3 x4\n"
     " cvt_id_1391 d4 x5\n not_1043 d5 x2\n or_33 d6 x1 x1\n and_38 d7 x1 x1\n",
     "d2 f=0x101 int 1\nd3 f=0x101 int 0\nd4 f=0x101 int 0\nd5 f=0x101 int 1\nd6 f=0x101 int 1\nd7 f=0x101 int 1\n", {}},
    {"truth-value forms", ".real 0.5\n.str \"\"\n",
     " let_dr_1421 d0 r0\n let_ds_1426 d1 s0\n or_1042 d2 d0 d1\n and_1048 d3 d0 d1\n not_1044 d4 d1\n"
     " not_1044 d5 d0\n",
     "d2 f=0x101 int 1\nd3 f=0x101 int 0\nd4 f=0x101 int 1\nd5 f=0x101 int 0\n", {}},
    {"string equality needs equal lengths", ".str \"1\"\n.str \"1.0\"\n.str \"abc\"\n",
     " let_ds_1426 d0 s0\n equals_1361 d1 d0 s1\n equals_1361 d2 d0 s0\n let_ds_1426 d3 s2\n"
     " equals_209 x0 d3 s2\n cvt_id_1391 d4 x0\n equals_1364 d5 d3 s1\n",
     "d1 f=0x101 int 0\nd2 f=0x101 int 1\nd4 f=0x101 int 1\nd5 f=0x101 int 0\n", {}},
    {"ASSIGNED", ".str \"\"\n",
     " assigned_203 d1 d0\n let_ds_1426 d0 s0\n assigned_203 d2 d0\n assigned_1359 x0 d0\n cvt_id_1391 d3 x0\n"
     " assigned_1360 d4 d0\n",
     "d1 f=0x101 int 0\nd2 f=0x101 int 1\nd3 f=0x101 int 1\nd4 f=0x101 int 1\n", {}},
    {"MATCH", ".str \"123\"\n.str \"3N\"\n.str \"2N\"\n",
     " let_ds_1426 d0 s0\n match_98 x0 d0 s1\n cvt_id_1391 d1 x0\n match_1181 d2 d0 s2\n",
     "d1 f=0x101 int 1\nd2 f=0x101 int 0\n", {}},
    {"COMPAREST fills its string targets", ".str \"a\xFE" "b\xFE" "c\"\n.str \"b\"\n",
     " let_di_2074 d0 #5\n comparest_1349 d0 d1 s0 s1\n comparest_315 - d2 s0 s1\n comparest_1348 d3 - s0 s1\n",
     "d0 f=0x404 str \"a\\xFE" "c\"\nd1 f=0x404 str \"b\"\nd2 f=0x404 str \"b\"\nd3 f=0x404 str \"a\\xFE" "c\"\n", {}},
};

TEST(Logic, Table) { prog_table::check(kLogic, std::size(kLogic)); }

}  // namespace

namespace {

// Each conditional-branch form once taken and once not: d0 counts the branches not taken.
TEST(Branches, EveryForm) {
    // The operands are immediates, i constants, or d5 and d6, which the body sets to 2^32 and 0.
    // The b_true forms jump on a nonzero value and the b_false forms on zero. Forms that take
    // their target from the label table need the .label t line in their constants.
    struct { const char* ins; const char* consts; } forms[] = {
        {" b_true_10 @t #1\n b_true_10 @t #0\n", ""},
        {" b_true_1001 @t i1\n b_true_1001 @t i0\n", ".int 0\n.int 5\n"},
        {" b_true_1003 @t d5\n b_true_1003 @t d6\n", ""},
        {" b_true_1005 @t d5\n b_true_1005 @t d6\n", ".label t\n"},
        {" b_true_1004 @t i1\n b_true_1004 @t i0\n", ".label t\n.int 0\n.int 5\n"},
        {" b_false_11 @t #0\n b_false_11 @t #1\n", ""},
        {" b_false_1006 @t i0\n b_false_1006 @t i1\n", ".int 0\n.int 5\n"},
        {" b_false_1008 @t d6\n b_false_1008 @t d5\n", ""},
        {" b_false_1009 @t i0\n b_false_1009 @t i1\n", ".label t\n.int 0\n.int 5\n"},
        {" b_false_1010 @t d6\n b_false_1010 @t d5\n", ".label t\n"},
    };
    for (auto& f : forms) {
        // The first of each pair branches to t, which falls into the second (not taken).
        std::string body = std::string(" let_di_2074 d0 #0\n let_dr_1421 d5 r0\n let_di_2074 d6 #0\n") + " branch_6 @s\n"
                           "t:\n inc_i_2078 d0 #10\n branch_6 @e\ns:\n" + f.ins + " inc_i_2078 d0 #1\ne:\n";
        // No form defines a .real of its own, so this one is r0, the constant the body loads into
        // d5. A form that added a .real would shift that numbering.
        std::string consts = std::string(f.consts) + ".real 4294967296\n";
        // The expected 10 comes from the taken branch reaching t, which adds 10 and leaves through
        // e.
        prog p{f.ins, consts.c_str(), body.c_str(), "d0 f=0x101 int 10\n", {}};
        prog_table::check(&p, 1);
    }
}

// The FOR/NEXT forms not met above, each stepping 1 to 3 by 1 (or 3 down to 1): three passes.
TEST(ForNext, EveryForm) {
    // Limits and steps come from values the body prepares: x1 = 1, x3 = 3, d3 = 3 and d4 = 1, with
    // i0 = 3 from the constants. Forms with a single operand after d0 step by 1 on their own. The
    // downward rows start at 3 and pass at 3, 2 and 1, leaving when d0 falls below 1.
    struct { const char* start; const char* step; const char* consts; } forms[] = {
        {"#1", " fornext_1024 @done d0 #3 #1\n", ""},
        {"#1", " fornext_1025 @done d0 x3 #1\n", ""},
        {"#3", " fornext_1027 @done d0 #1 #-1\n", ""},
        {"#3", " fornext_1028 @done d0 x1 #-1\n", ""},
        {"#1", " fornext_1039 @done d0 d3 d4\n", ".label done\n"},
        {"#1", " fornext_1366 @done d0 #3\n", ""},
        {"#1", " fornext_1367 @done d0 i0\n", ".int 3\n"},
        {"#1", " fornext_1368 @done d0 x3\n", ""},
        {"#1", " fornext_1369 @done d0 x3\n", ".label done\n"},
        {"#1", " fornext_1370 @done d0 i0\n", ".label done\n.int 3\n"},
        {"#1", " fornext_1387 @done d0 d3\n", ".label done\n"},
    };
    for (auto& f : forms) {
        // All the registers are set for every form, whether it uses them or not, so one body
        // serves the whole list. They are loaded before the body label, so the loop never resets
        // them.
        std::string body = std::string(" let_di_2074 d1 #0\n let_di_2074 d3 #3\n let_di_2074 d4 #1\n let_di_2074 d2 #1\n"
                                       " cvt_di_2053 x1 d2\n cvt_di_2053 x3 d3\n let_di_2074 d0 ") +
                           f.start + "\nbody:\n inc_i_2078 d1 #1\n" + f.step + " branch_6 @body\ndone:\n";
        // Only the pass count in d1 is compared, so these rows say nothing about the value or type
        // d0 ends with.
        prog p{f.step, f.consts, body.c_str(), "d1 f=0x101 int 3\n", {}};
        prog_table::check(&p, 1);
    }
}

// The same instruction is tried at both levels: in a main program it ends the run without an
// error, and inside a called subroutine it must report 217.
TEST(Enter, InASubroutineIsError217) {
    prog p{"ENTER in a main program ends it", ".str \"OTHER\"\n", " enter_168 s0\n let_di_2074 d0 #1\n", "", {}};
    run_result r = prog_table::run(p);
    // A false hook shows that the assignment after ENTER was not reached, so control did not come
    // back.
    EXPECT_FALSE(r.hook);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.errors.empty());
    // The subroutine is registered by name in a map shared beyond this test, and the call finds it
    // through the matching "ENTERS" constant.
    vobj_standin_modules["ENTERS"] = assemble(".sub 0\n.locals 1\n.str \"OTHER\"\n enter_168 s0\n return_82\n");
    prog q{"ENTER in a subroutine", ".calls 1\n.str \"ENTERS\"\n", " call_124 #0 s0 #0 #-1 #-1\n", "", {}};
    run_result s = prog_table::run(q);
    // The entry is removed before the assertions, because a failing ASSERT returns at once and
    // would leave the module registered for later tests.
    vobj_standin_modules.erase("ENTERS");
    ASSERT_FALSE(s.errors.empty());
    EXPECT_EQ(s.errors[0], 217);
}

}  // namespace
