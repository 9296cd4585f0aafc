// Program calls and ends, EXECUTE and TCL through the stand-in gate, and the host-function call.
#include <gtest/gtest.h>
#include <string>
#include "monitor/gate/gate_codes.h"
#include "prog_table.h"
#include "vobjlib/standin.h"

using prog_table::prog;

namespace {

// Subroutines the CALLs below load by name: each sets its one argument.
void register_subs() {
    // These containers are global and outlive a test, so both are emptied first; otherwise modules
    // or commands left by an earlier test would show up in the next one.
    vobj_standin_modules.clear();
    vobj_standin_commands.clear();
    vobj_standin_modules["SUB1"] = assemble(".sub 1\n.argkinds D\n.refs 1\n.locals 2\n let_di_1416 &0 #42\n return_82\n");
    // Differs from SUB1 in how it ends: return_82 goes back to the caller, while exit_69 ends the
    // whole run from inside the subroutine.
    vobj_standin_modules["SUB2"] = assemble(".sub 1\n.argkinds D\n.refs 1\n.locals 2\n let_di_1416 &0 #7\n exit_69\n");
    // SUB3 calls SUB4, which answers SYSTEM(33): its callers' names.
    vobj_standin_modules["SUB3"] = assemble(
        ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n.calls 1\n.str \"SUB4\"\n let_dd_1410 d0 &0\n"
        " call_124 #0 s0 #1 #0 #-1\n let_dd_1411 &0 d0\n return_82\n");
    // The answer travels back through two arguments: SUB4 writes it to &0, which is SUB3's d0, and
    // SUB3 copies that to its own &0. The table below expects SUB3 and then TESTPROG, nearest
    // caller first, without SUB4 itself.
    vobj_standin_modules["SUB4"] = assemble(
        ".sub 1\n.argkinds D\n.refs 1\n.locals 2\n let_di_2074 d0 #33\n sysfunc_136 d1 d0\n let_dd_1411 &0 d1\n return_82\n");
    vobj_standin_modules["ABORTS"] = assemble(".sub 0\n.locals 1\n abort_158\n");
}

// Counts the LOAD requests the run recorded at the gate; a call that reuses a program already
// loaded adds nothing, which is how the tests tell reuse from reloading.
int loads(const run_result& r) {
    int n = 0;
    for (const gate_call& g : r.calls) n += g.code == gate::LOAD;
    return n;
}

TEST(Calls, ByNameOncePerSiteAndAComputedNameReloads) {
    register_subs();
    // Setting d0 back to 0 between the two calls at site 0 makes the second call's store of 42
    // distinguishable from the first one's.
    prog p{"CALL", ".calls 2\n.str \"SUB1\"\n.str \"SUB2\"\n",
           " call_124 #0 s0 #1 #0 #-1\n let_di_2074 d0 #0\n call_124 #0 s0 #1 #0 #-1\n"
           " let_ds_1426 d2 s0\n call_124 #1 d2 #1 #1 #-1\n let_ds_1426 d2 s1\n call_124 #1 d2 #1 #3 #-1\n",
           "d0 f=0x101 int 42\nd1 f=0x101 int 42\nd3 f=0x0 unassigned\n", {}};
    // Run directly and not through check(), which requires the main program to reach its end.
    run_result r = prog_table::run(p);
    // SUB2 ends with END, which ends the whole run: the main program never reaches its end.
    EXPECT_FALSE(r.hook);
    EXPECT_EQ(loads(r), 3);   // SUB1 at site 0 once, SUB1 and then SUB2 at site 1
    EXPECT_TRUE(r.ended);
}

TEST(Calls, Table) {
    register_subs();
    const prog cases[] = {
        {"the same site loads once", ".calls 1\n.str \"SUB1\"\n",
         "loop:\n call_124 #0 s0 #1 #0 #-1\n inc_i_2078 d1 #1\n lt_60 x0 d1 d2\n b_true_1002 @loop x0\n",
         "d0 f=0x101 int 42\n", {10}},
        {"CALL @X of an empty name does nothing", ".str \"\"\n",
         " let_ds_1426 d0 s0\n call_indirect_123 #0 d0 #1 #1 #-1\n let_di_2074 d2 #1\n",
         "d1 f=0x0 unassigned\nd2 f=0x101 int 1\n", {}},
        {"CALL @X loads by the variable's name", ".str \"SUB1\"\n",
         " let_ds_1426 d0 s0\n call_indirect_123 #0 d0 #1 #1 #-1\n", "d1 f=0x101 int 42\n", {}},
        {"SYSTEM(33) two calls deep", ".calls 1\n.str \"SUB3\"\n",
         " call_124 #0 s0 #1 #0 #-1\n", "d0 f=0x404 str \"SUB3\\xFDTESTPROG\"\n", {}},
        {"small statements", "",
         " let_di_2074 d0 #5\n getaddr_59 &0 d3\n let_di_1416 &0 #6\n getaddr_1122 &1 d4\n let_di_1416 &1 #8\n"
         " onerror_30\n debug_160\n function_368 d0\n kolbase_464\n let_di_2074 d5 #28\n sysfunc_136 d6 d5\n",
         "d3 f=0x101 int 6\nd4 f=0x101 int 8\nd6 f=0x404 str \"\"\n", {}},
        {"CLEAR makes every local the integer 0", ".str \"x\"\n",
         " let_ds_1426 d0 s0\n let_di_2074 d1 #9\n clear_106\n", "d0 f=0x101 int 0\nd1 f=0x101 int 0\nd2 f=0x101 int 0\n", {}},
    };
    for (const prog& p : cases) {
        prog q = p;
        // Start values for the looping case: d1 counts up from 0 to the limit 3 in d2. After the
        // calls d1 is 1, 2 and 3, and 3 < 3 fails, so the site is called three times for a single
        // load.
        std::string body = std::string(" let_di_2074 d1 #0\n let_di_2074 d2 #3\n") + p.body;
        // The case is picked by its name, so the string here must change together with the one in
        // the table.
        if (std::string(p.name) == "the same site loads once") {
            // prog keeps only a pointer, so body has to stay alive until the run below has
            // assembled it.
            q.body = body.c_str();
            run_result r = prog_table::run(q);
            EXPECT_EQ(loads(r), 1);
            prog_table::expect_lines(r.dump, p.expect, p.name);
            continue;
        }
        // The other cases run with their own body, without the start values: the empty-name case
        // expects d1 to be unassigned, which a preset 0 would break.
        prog_table::check(&q, 1);
    }
}

TEST(Calls, MissingProgramAndAbortEndTheRun) {
    register_subs();
    {
        // NOSUCH is not among the modules register_subs() supplies, so the load fails with error 1
        // and the run ends before the statement after the call.
        prog p{"missing", ".calls 1\n.str \"NOSUCH\"\n", " call_124 #0 s0 #0 #-1 #-1\n let_di_2074 d0 #1\n", "", {}};
        run_result r = prog_table::run(p);
        ASSERT_FALSE(r.errors.empty());
        EXPECT_EQ(r.errors[0], 1);
        EXPECT_FALSE(r.hook);
        EXPECT_TRUE(r.ended);
    }
    {
        prog p{"abort in a subroutine", ".calls 1\n.str \"ABORTS\"\n", " call_124 #0 s0 #0 #-1 #-1\n let_di_2074 d0 #1\n", "", {}};
        run_result r = prog_table::run(p);
        EXPECT_FALSE(r.hook);
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(r.disconnect_code, -2);
        bool b1 = false;
        // rfind with position 0 can match only at the start, so this asks whether some output
        // begins with B1, wherever it stands in the list.
        for (const std::string& o : r.output) b1 |= o.rfind("B1", 0) == 0;
        EXPECT_TRUE(b1);
    }
}

TEST(Calls, StopShowsItsPartsAsOneMessage) {
    prog p{"STOP", ".str \"a\"\n.str \"b\"\n", " stop_138 s0\n stop_138 s1\n", "", {}};
    run_result r = prog_table::run(p);
    ASSERT_FALSE(r.output.empty());
    // The literal is split because a hex escape takes every hex digit that follows: written
    // together, the b would become part of the escape.
    EXPECT_EQ(r.output.back(), "a\xFE" "b");
    // Unlike an abort, error_265 lets the program go on: the statement after it is still there to
    // run, and hook must be true.
    prog e{"ERROR", ".str \"c\"\n", " stop_138 s0\n error_265\n let_di_2074 d0 #1\n", "d0 f=0x101 int 1\n", {}};
    run_result r2 = prog_table::run(e);
    ASSERT_FALSE(r2.output.empty());
    EXPECT_EQ(r2.output.front(), "c");
    EXPECT_TRUE(r2.hook);
}

TEST(Execute, TargetsBySelector) {
    vobj_standin_commands.clear();
    prog p{"EXECUTE", ".str \"LIST X\"\n.str \"WHO\"\n",
           " let_di_2074 d0 #5\n execute_1330 s0 d0 - #2\n let_ds_1426 d1 s1\n execute_1331 s1 - d1 #2\n"
           " execute_1332 s0 d2 d3 #3\n execute_187 s1 - - #0\n execute_443 s0\n tcl_sub_75 d4 s1\n tcl_sub_1145 s0\n"
           " chain_101 s1\n",
           "d0 f=0x404 str \"LIST X\"\nd1 f=0x404 str \"\"\nd2 f=0x404 str \"LIST X\"\nd3 f=0x404 str \"\"\n"
           "d4 f=0x404 str \"WHO\"\n", {}};
    run_result r = prog_table::run(p);
    EXPECT_FALSE(r.hook);   // CHAIN ends the program
    // One command for each of the eight executing instructions, in program order; the last WHO
    // comes from chain_101, so the command is handed over even though the program ends there.
    EXPECT_EQ(vobj_standin_commands,
              (std::vector<std::string>{"LIST X", "WHO", "LIST X", "WHO", "LIST X", "WHO", "LIST X", "WHO"}));
}

// The host's tables as the test sees them: table 15, slot 3 adds its two arguments.
int64_t g_last_number = -1;
int64_t test_host_call(unsigned number, const int64_t* a, int* err) {
    // Recorded before the number is looked at, so a refused number leaves a trace too, and -1 can
    // only mean that no call was made.
    g_last_number = number;
    // The number carries the argument count as well as table and slot: F is the table, 2 the count
    // and 03 the slot. The same slot asked for with one argument would be 0xF103 and would get
    // error 138.
    if (number == 0xF203) {
        *err = 0;
        return a[0] + a[1];
    }
    *err = 138;
    return -1;
}

TEST(HostCall, ArgumentsCountsAndMissingFunctions) {
    interp_host_call = test_host_call;
    // Code word: slot in bits 8-15, count in 16-19, table in 20-23; the other bits are not read.
    prog p{"host call", ".int 0x7F2037F\n",
           " let_di_2074 d0 #40\n let_di_2074 d1 #2\n let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n"
           " unix_param_2090 x2 d1 d2\n unix_bi_272 d3 i0\n",
           "d3 f=0x101 int 42\n", {}};
    prog_table::check(&p, 1);
    // The code word 0x7F2037F without its low eight bits is 0x7F203, and the low 16 bits of that
    // are 0xF203; the leading 7 and the trailing 7F are dropped.
    EXPECT_EQ(g_last_number, 0xF203);
    // Two arguments asked for, one prepared: refused before anything is called.
    g_last_number = -1;
    // The word asks for two arguments, but only x1 is prepared.
    prog q{"count above the prepared", ".int 0xF20300\n",
           " let_di_2074 d0 #40\n let_di_2074 d2 #0\n unix_param_2090 x1 d0 d2\n unix_bi_272 d3 i0\n", "", {}};
    run_result r = prog_table::run(q);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], 138);
    EXPECT_EQ(g_last_number, -1);
    // A slot the tables do not have.
    prog m{"missing", ".int 0xF00900\n", " unix_bi_272 d3 i0\n", "", {}};
    // Table 15, count 0, slot 9: with no arguments to prepare, the count check cannot be what
    // refuses it.
    r = prog_table::run(m);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], 138);
    // With no host function installed the same program must still report 138 instead of calling
    // through a null pointer. This also leaves the global pointer cleared for later tests.
    interp_host_call = nullptr;
    r = prog_table::run(m);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], 138);
}

}  // namespace
