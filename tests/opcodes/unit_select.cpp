// The select-list statements in assembled programs: SELECT of a string of ids and READNEXT to its
// end, value positions, a list copied by the second SELECT form, CLEARSELECT of a variable holding no
// list (the default list) and of a list, PASSLIST, RTNLIST, and READNEXT of an unassigned variable
// (which asks the monitor for the default list).
#include <gtest/gtest.h>
#include <string>
#include "fakes/tesk_fake.h"
#include "monitor/gate/gate_codes.h"
#include "prog_table.h"

using prog_table::prog;

namespace {

// READNEXT d2 FROM d1 until the end, each id appended to d3; d4 counts the ids.
#define READ_ALL(rn)                                                                                        \
    " let_ds_1426 d3 s1\n let_di_2074 d4 #0\n"                                                              \
    "rd:\n " rn " x0 d2 d1\n b_false_1007 @done x0\n cat_58 d3 d3 d2\n inc_i_2078 d4 #1\n branch_6 @rd\n" \
    "done:\n"

const prog kLists[] = {
    {"SELECT of a string, READNEXT to its end", ".str \"A\\xFE" "BB\\xFE" "C\"\n.str \"\"\n",
     " let_ds_1426 d0 s0\n select_51 d0 d1\n" READ_ALL("readnext_55"),
     "d3 f=0x404 str \"ABBC\"\nd4 f=0x101 int 3\nd1 f=0x0 unassigned\nd2 f=0x404 str \"C\"\n", {}},
    {"the second form and the second READNEXT mode read the same", ".str \"x\\xFE" "y\"\n.str \"\"\n",
     " let_ds_1426 d0 s0\n select_259 d0 d1\n" READ_ALL("readnext_218"),
     "d3 f=0x404 str \"xy\"\nd4 f=0x101 int 2\nd1 f=0x0 unassigned\n", {}},
    {"a list copied by SELECT reads on its own", ".str \"p\\xFE" "q\"\n.str \"\"\n",
     " let_ds_1426 d0 s0\n select_51 d0 d5\n select_51 d5 d1\n" READ_ALL("readnext_55")
     " readnext_55 x1 d6 d5\n cvt_id_1391 d7 x1\n",
     "d3 f=0x404 str \"pq\"\nd6 f=0x404 str \"p\"\nd7 f=0x101 int 1\n", {}},
    {"READNEXT with a value position", ".str \"A\\xFD" "1A\\xFE" "B\"\n",
     " let_ds_1426 d0 s0\n select_51 d0 d1\n readnext_vc_152 x0 d2 d1 d3\n let_di_2074 d5 #9\n"
     " readnext_vc_217 x1 d4 d1 d5\n cvt_id_1391 d6 x1\n",
     "d2 f=0x404 str \"A\"\nd3 f=0x101 int 26\nd4 f=0x404 str \"B\"\nd5 f=0x101 int 0\nd6 f=0x101 int 1\n", {}},
    {"READNEXT from a variable holding a number reads nothing", ".str \"keep\"\n",
     " let_di_2074 d1 #5\n let_ds_1426 d2 s0\n readnext_55 x0 d2 d1\n cvt_id_1391 d3 x0\n",
     "d3 f=0x101 int 0\nd2 f=0x404 str \"keep\"\nd1 f=0x101 int 5\n", {}},
    {"CLEARSELECT of a list and of a number leaves both unassigned", ".str \"a\"\n",
     " let_ds_1426 d0 s0\n select_51 d0 d1\n clearselect_287 d1\n let_di_2074 d2 #7\n clearselect_287 d2\n",
     "d1 f=0x0 unassigned\nd2 f=0x0 unassigned\n", {}},
};

TEST(SelectStatements, ListsOfIdsInPrograms) { prog_table::check(kLists, std::size(kLists)); }

// The gate codes behind the statements that reach the monitor's lists.
TEST(SelectStatements, DefaultListClearPassAndReturn) {
    prog p{"gate codes", ".str \"a\\xFE" "b\"\n",
           " readnext_55 x0 d2 d1\n cvt_id_1391 d3 x0\n"         // the default list: a fetch
           " let_di_2074 d4 #1\n clearselect_287 d4\n"            // no list: the default list
           " let_ds_1426 d0 s0\n select_51 d0 d5\n passlist_300 d5\n clearselect_287 d5\n"
           " rtnlist_301 d6\n rtnlist_372 d7\n",
           "d3 f=0x101 int 0\nd1 f=0x0 unassigned\nd6 f=0x1010 sel \"\"\n", {}};
    run_result r = prog_table::run(p);
    prog_table::expect_lines(r.dump, p.expect, p.name);
    std::vector<uint32_t> codes;
    for (const auto& c : r.calls)
        if (c.code == gate::SELECT_FETCH || c.code == gate::CLEARSELECT || c.code == gate::SELECT_DISCARD ||
            c.code == gate::PASSLIST || c.code == gate::SELECT)
            codes.push_back(c.code);
    // The last discard is the end of the program releasing d6, the list RTNLIST filled.
    EXPECT_EQ((std::vector<uint32_t>{gate::SELECT_FETCH, gate::CLEARSELECT, gate::PASSLIST, gate::SELECT_DISCARD,
                                     gate::SELECT, gate::SELECT_DISCARD}),
              codes);
}

}  // namespace
