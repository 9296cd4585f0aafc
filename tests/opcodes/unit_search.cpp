// Searching, counting, replacing and sorting handlers run as assembled programs: INDEX, COUNT,
// DCOUNT, OCCURS, SWAP, EXCHANGE, the CONVERT function and statement, SORT and SORTX.
#include <gtest/gtest.h>
#include "prog_table.h"

namespace {

// Each row is a small program: a title, its constants, its instructions, the variable lines
// expected in the dump, and a list that holds 10 only where an unassigned variable is read.
// Expected lines need not cover every variable or follow number order: INDEX omits d7 to d9 and
// CONVERT puts d9 before d1. INDEX and EXCHANGE expect case to be ignored: "b" is found at 2 in
// "ABCABC", and 41 replaces both "a" and "A". An empty search string gives INDEX 1, COUNT the
// length of the text (3 for "ABC") and DCOUNT 0.
const prog_table::prog kSearch[] = {
    {"INDEX", ".str \"ABCABC\"\n.str \"BC\"\n.str \"\"\n.str \"b\"\n.int 3\n",
     " let_ds_1426 d9 s0\n let_ds_1426 d8 s1\n let_di_2074 d7 #2\n index_120 d0 d9 d8 d7\n"
     " index_1226 x0 d9 d8 d7\n let_di_1414 d1 x0\n index_1227 x1 d9 s1 d7\n let_di_1414 d2 x1\n"
     " index_1228 x2 d9 s1 #0\n let_di_1414 d3 x2\n index_1229 d4 d9 s2 #1\n index_1230 d5 s0 s3 #1\n"
     " index_1231 d6 s0 s1 i0\n",
     "d0 f=0x101 int 5\nd1 f=0x101 int 5\nd2 f=0x101 int 5\nd3 f=0x101 int 0\nd4 f=0x101 int 1\n"
     "d5 f=0x101 int 2\nd6 f=0x101 int 0\n", {}},
    {"COUNT counts overlapping occurrences", ".str \"AAA\"\n.str \"AA\"\n.str \"ABC\"\n.str \"\"\n.str \"AB\"\n",
     " let_ds_1426 d9 s0\n let_ds_1426 d8 s1\n count_135 d0 d9 d8\n count_1281 d1 d9 s1\n count_1282 d2 s2 s3\n"
     " count_1283 x0 s4 s2\n let_di_1414 d3 x0\n count_1284 d4 s2 s4\n",
     "d0 f=0x101 int 2\nd1 f=0x101 int 2\nd2 f=0x101 int 3\nd3 f=0x101 int 0\nd4 f=0x101 int 1\n", {}},
    {"DCOUNT", ".str \"\"\n.str \",\"\n.str \"A,B,C\"\n.str \"ABC\"\n",
     " let_ds_1426 d9 s0\n let_ds_1426 d8 s1\n dcount_159 d0 d9 d8\n let_ds_1426 d9 s2\n dcount_1321 d1 d9 s1\n"
     " dcount_1322 d2 s3 s1\n dcount_1323 x0 s2 s1\n let_di_1414 d3 x0\n dcount_1324 d4 s2 s0\n",
     "d0 f=0x101 int 0\nd1 f=0x101 int 3\nd2 f=0x101 int 1\nd3 f=0x101 int 3\nd4 f=0x101 int 0\n", {}},
    {"OCCURS", ".str \"A\\xFD" "A\\xFD" "B\"\n.int 1\n.int 2\n.int 0\n",
     " occurs_191 d0 s0 i0\n occurs_191 d1 s0 i1\n occurs_191 d2 s0 i2\n",
     "d0 f=0x404 str \"A\\xFD" "B\"\nd1 f=0x404 str \"A\"\nd2 f=0x404 str \"\"\n", {}},
    {"SWAP", ".str \"AXAXAX\"\n.str \"X\"\n.str \"Y\"\n.int 1\n.int 2\n.int 0\n.str \"\"\n",
     " swap_304 d0 s0 s1 s2 i0 i1\n swap_304 d1 s0 s1 s2 i2 i0\n swap_304 d2 s0 s3 s2 i2 i0\n",
     "d0 f=0x404 str \"AXAYAX\"\nd1 f=0x404 str \"AYAYAY\"\nd2 f=0x404 str \"AXAXAX\"\n", {}},
    {"EXCHANGE", ".str \"a\\xFE" "b\\xFE" "A\"\n.str \"FE\"\n.str \"fd\"\n.str \"41\"\n.str \"2E\"\n",
     " exchange_313 d0 s0 s1 s2\n exchange_313 d1 s0 s3 s4\n",
     "d0 f=0x404 str \"a\\xFD" "b\\xFD" "A\"\nd1 f=0x404 str \".\\xFE" "b\\xFE.\"\n", {}},
    {"CONVERT function and statement", ".str \"abcabc\"\n.str \"ab\"\n.str \"x\"\n",
     " let_ds_1426 d9 s0\n convert_fn_312 d0 d9 s1 s2\n let_ds_1426 d1 s0\n convert_213 d1 s2 s1\n"
     " let_ds_1426 d2 s0\n convert_1365 d2 s2 s1\n let_ds_1426 d3 s0\n",
     "d0 f=0x404 str \"xcxc\"\nd9 f=0x404 str \"abcabc\"\nd1 f=0x404 str \"xcxc\"\nd2 f=0x404 str \"xcxc\"\n"
     "d3 f=0x404 str \"abcabc\"\n", {}},
    {"CONVERT of a number leaves its text alone", ".str \"1\"\n.str \"9\"\n",
     " let_di_2074 d0 #123\n convert_213 d0 s1 s0\n let_di_2074 d1 #5\n convert_213 d2 s1 s0\n",
     "d0 f=0x404 str \"923\"\nd1 f=0x101 int 5\nd2 f=0x0 unassigned\n", {10}},
    {"SORT and SORTX of nothing", ".str \"\"\n.int 0\n",
     " sort_190 d0 s0\n sortx_330 d1 s0 i0 i0 s0\n", "d0 f=0x404 str \"\"\nd1 f=0x404 str \"\"\n", {}},
};

}  // namespace

// The row count comes from the array itself, so a new row is picked up without touching this call.
TEST(SearchPrograms, Operations) { prog_table::check(kSearch, std::size(kSearch)); }

// SORT and SORTX hand the array and the level's CASING flag to the sort routines behind the gate,
// which the stand-in answers with its own plain order (the marks stay where they were).
TEST(SearchPrograms, SortGoesThroughTheGate) {
    // The program is run directly instead of through the table check because the recorded gate
    // calls are needed afterwards; the expected text in the row therefore stays empty and the dump
    // is compared below.
    run_result r = run_src(prog_table::source(
        {"sort", ".str \"b\\xFE" "C\\xFE" "a\"\n.int 1\n",
         " sort_190 d0 s0\n sortx_330 d2 s0 i0 i0 s0\n", "", {}}));
    ASSERT_TRUE(r.hook);
    // Ascending order here is a, b, C, so case is ignored; plain byte order would put "C" first.
    // SORTX with both integers 1 gives the reverse.
    prog_table::expect_lines(r.dump, "d0 f=0x404 str \"a\\xFE" "b\\xFE" "C\"\nd2 f=0x404 str \"C\\xFE" "b\\xFE" "a\"\n",
                             "sort");
    int sorts = 0;
    // The whole "or" is evaluated before the addition, and one call can match only one code, so
    // each sorting call adds exactly 1.
    for (const gate_call& g : r.calls) sorts += g.code == 0x03013201 || g.code == 0x06015901;
    // One gate call is expected for each of the two sort instructions.
    EXPECT_EQ(sorts, 2);
}
