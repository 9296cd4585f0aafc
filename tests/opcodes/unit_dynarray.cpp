// Dynamic-array and field handlers run as assembled programs: element functions and their in-place
// forms, var<a>, the extraction comparison, LOCATE, REMOVE, the marks, substring overlays, the
// write-back check, FIELD, FIELDSTORE and EFIELD; every scan stops at the first segment mark.
#include <gtest/gtest.h>
#include "prog_table.h"

namespace {

// d1 = A, AM, B1, VM, B2, AM, C; d7 = 2.
#define ARRAY3 ".str \"A\\xFE" "B1\\xFD" "B2\\xFE" "C\"\n"
// The array is copied from the constant into d1 so that the in-place forms have a variable to
// change. d7 serves as a position held in a variable, beside the immediate (#) and constant (i)
// positions. A row that uses this must put ARRAY3 first among its strings, because the array is
// read from s0.
#define SETUP " let_ds_1426 d1 s0\n let_di_2074 d7 #2\n"

// Positions run attribute, value, subvalue; 0 means the whole of the level above, and -1 in an
// insert appends, so X lands after B2. Replacing attribute 3 of the number 12 turns it into text
// and pads it: 12, two attribute marks, X. A real used as a position is rewritten in its variable,
// 2.7 becoming the integer 2. In the mark row, d3 grows to a mark plus x before d6 loads the same
// mark again, so a shared mark changed by the append would show in d6. Assigning xy over one
// character of ABCDE lengthens it to AxyCDE.
const prog_table::prog kElements[] = {
    {"element functions with immediate positions", ARRAY3 ".str \"X\"\n",
     SETUP " extract_147 d0 d1 d7 #1 #0\n insert_145 d2 d1 d7 #-1 #0 s1\n replace_146 d3 d1 d7 #2 #0 s1\n"
     " delete_148 d4 d1 d7 #1 #0\n",
     "d0 f=0x404 str \"B1\"\nd1 f=0x404 str \"A\\xFE" "B1\\xFD" "B2\\xFE" "C\"\n"
     "d2 f=0x404 str \"A\\xFE" "B1\\xFD" "B2\\xFDX\\xFE" "C\"\nd3 f=0x404 str \"A\\xFE" "B1\\xFDX\\xFE" "C\"\n"
     "d4 f=0x404 str \"A\\xFE" "B2\\xFE" "C\"\n", {}},
    {"element functions into temporaries and of any kind", ARRAY3 ".str \"X\"\n.int 0\n.int 3\n",
     SETUP " insert_1304 z0 d1 d7 #1 #0 s1\n let_ds_2076 d0 z0\n replace_1306 z1 d1 i1 #0 #0 s1\n"
     " let_ds_2076 d2 z1\n extract_1309 z2 d1 i1 #0 #0\n let_ds_2076 d3 z2\n delete_1311 z3 d1 d7 #0 #0\n"
     " let_ds_2076 d4 z3\n insert_1305 d5 s0 i1 i0 i0 s1\n replace_1307 d6 d1 d7 d7 i0 s1\n"
     " extract_1310 d8 s0 d7 d7 i0\n delete_1312 d9 d1 i1 i0 i0\n",
     "d0 f=0x404 str \"A\\xFEX\\xFD" "B1\\xFD" "B2\\xFE" "C\"\nd2 f=0x404 str \"A\\xFE" "B1\\xFD" "B2\\xFEX\"\n"
     "d3 f=0x404 str \"C\"\nd4 f=0x404 str \"A\\xFE" "C\"\nd5 f=0x404 str \"A\\xFE" "B1\\xFD" "B2\\xFEX\\xFE" "C\"\n"
     "d6 f=0x404 str \"A\\xFE" "B1\\xFDX\\xFE" "C\"\nd8 f=0x404 str \"B2\"\nd9 f=0x404 str \"A\\xFE" "B1\\xFD" "B2\"\n", {}},
    {"a double position is used truncated and stays an integer", ARRAY3 ".real 2.7\n.int 0\n",
     " let_ds_1426 d1 s0\n let_dr_1421 d6 r0\n extract_1310 d0 d1 d6 i0 i0\n",
     "d0 f=0x404 str \"B1\\xFD" "B2\"\nd6 f=0x101 int 2\n", {}},
    {"in-place replacement", ARRAY3 ".str \"X\"\n.int 3\n.int 0\n",
     SETUP " let_replace_2114 d1 d7 #1 #0 s1\n let_di_2074 d2 #12\n let_replace_1308 d2 i0 i1 i1 s1\n",
     "d1 f=0x404 str \"A\\xFEX\\xFD" "B2\\xFE" "C\"\nd2 f=0x404 str \"12\\xFE\\xFEX\"\n", {}},
    {"attribute extraction", ARRAY3 ".int 3\n.str \"ab\"\n",
     SETUP " len_1207 x0 s1\n extract_183 d0 d1 #1\n extract_1325 z0 d1 #3\n let_ds_2076 d2 z0\n extract_1326 d3 d1 x0\n"
     " extract_1327 z1 d1 x0\n let_ds_2076 d4 z1\n extract_1328 d5 s0 d7\n extract_1328 d6 d1 i0\n"
     " extract_183 d8 d1 #4\n",
     "d0 f=0x404 str \"A\"\nd2 f=0x404 str \"C\"\nd3 f=0x404 str \"B1\\xFD" "B2\"\nd4 f=0x404 str \"B1\\xFD" "B2\"\nd5 f=0x404 str \"B1\\xFD" "B2\"\nd6 f=0x404 str \"C\"\n"
     "d8 f=0x404 str \"\"\n", {}},
    {"comparison with an extracted element", ARRAY3 ".str \"B2\"\n.int 1\n.int 0\n.int 2\n.int 4\n",
     SETUP " let_ds_1426 d9 s1\n extract_204 x0 i0 i1 d1 i2 i2 i1 d9\n let_di_1414 d0 x0\n"
     " extract_204 x1 i0 i1 d1 i2 i0 i1 d9\n let_di_1414 d2 x1\n extract_204 x2 i3 i1 d1 i2 i2 i1 d9\n"
     " let_di_1414 d3 x2\n",
     "d0 f=0x101 int 1\nd2 f=0x101 int 0\nd3 f=0x101 int 0\n", {}},
    {"marks are copied, never changed", ".str \"x\"\n",
     " am_282 z0\n let_ds_2076 d0 z0\n vm_283 z1\n let_ds_2076 d1 z1\n svm_284 z2\n let_ds_2076 d2 z2\n"
     " am_1338 d3\n let_cat_2112 d3 s0\n vm_1339 d4\n let_cat_2112 d4 s0\n svm_1340 d5\n am_1338 d6\n",
     "d0 f=0x404 str \"\\xFE\"\nd1 f=0x404 str \"\\xFD\"\nd2 f=0x404 str \"\\xFC\"\nd3 f=0x404 str \"\\xFEx\"\n"
     "d4 f=0x404 str \"\\xFDx\"\nd5 f=0x404 str \"\\xFC\"\nd6 f=0x404 str \"\\xFE\"\n", {}},
    {"substring overlay and assignment", ".str \"ABCDE\"\n.str \"xy\"\n.int 2\n.int 4\n",
     " let_ds_1426 d1 s0\n ovly_subs_220 d0 i0 #2 d1 s1\n ovly_subs_1388 d2 i1 i0 s0 s1\n"
     " let_subs_2113 i0 #1 d1 s1\n let_ds_1426 d3 s0\n let_subs_1389 i1 i0 d3 d1\n",
     "d0 f=0x404 str \"AxyDE\"\nd2 f=0x404 str \"ABCxy\"\nd1 f=0x404 str \"AxyCDE\"\nd3 f=0x404 str \"ABCAxyCDE\"\n",
     {}},
};

// The targets are the found flag and the position, and "-" leaves the position out. A miss gives
// the place where the value would go: C in the values A, B gives 3, and a start of 5 beyond the
// end gives 5. With order AL, E among B, D, F belongs at 3. With DR, 3 among 10, 9, 2 also gives
// 3, which holds only for a numeric comparison, as text order would put 10 below 3. In the segment
// mark row only "a" counts as the array, so q is missed at position 2.
const prog_table::prog kLocate[] = {
    {"unordered search of the values of an attribute", ".str \"\"\n.str \"A\\xFD" "B\"\n.int 1\n.int 0\n.int 5\n"
     ".str \"C\"\n.str \"B\"\n",
     " locate_149 x0 x1 s0 s1 i0 i1 i0 s2\n let_di_1414 d0 x0\n let_di_1414 d1 x1\n"
     " locate_149 x2 x3 s0 s1 i0 i1 i0 s3\n let_di_1414 d2 x2\n let_di_1414 d3 x3\n"
     " locate_149 x4 x5 s0 s1 i0 i1 i2 s3\n let_di_1414 d4 x4\n let_di_1414 d5 x5\n"
     " locate_149 x6 - s0 s1 i0 i1 i0 s3\n let_di_1414 d6 x6\n",
     "d0 f=0x101 int 0\nd1 f=0x101 int 3\nd2 f=0x101 int 1\nd3 f=0x101 int 2\nd4 f=0x101 int 0\n"
     "d5 f=0x101 int 5\nd6 f=0x101 int 1\n", {}},
    {"the extended forms give the same answers", ".str \"\"\n.str \"A\\xFD" "B\"\n.int 1\n.int 0\n.int 5\n"
     ".str \"C\"\n.str \"B\"\n",
     " elocates1_339 x0 x1 s0 s1 i0 i1 i0 s2\n let_di_1414 d0 x0\n let_di_1414 d1 x1\n"
     " elocates2_340 x2 x3 s0 s1 i0 i1 i0 s3\n let_di_1414 d2 x2\n let_di_1414 d3 x3\n"
     " elocates2_340 x4 x5 s0 s1 i0 i1 i2 s3\n let_di_1414 d4 x4\n let_di_1414 d5 x5\n"
     " elocates1_339 x6 - s0 s1 i0 i1 i0 s3\n let_di_1414 d6 x6\n",
     "d0 f=0x101 int 0\nd1 f=0x101 int 3\nd2 f=0x101 int 1\nd3 f=0x101 int 2\nd4 f=0x101 int 0\n"
     "d5 f=0x101 int 5\nd6 f=0x101 int 1\n", {}},
    // A list that ends with a mark: plain LOCATE finds an empty value in its empty last element, the
    // extended search counts that element and does not find it there.
    {"the extended search counts an empty last element", ".str \"\"\n.str \"a\\xFE" "b\\xFE\"\n.int 0\n.int 1\n.str \"\"\n",
     " locate_149 x0 x1 s0 s1 i0 i0 i1 s2\n let_di_1414 d0 x0\n let_di_1414 d1 x1\n"
     " elocates1_339 x2 x3 s0 s1 i0 i0 i1 s2\n let_di_1414 d2 x2\n let_di_1414 d3 x3\n"
     " elocates2_340 x4 x5 s0 s1 i0 i0 i1 s2\n let_di_1414 d4 x4\n let_di_1414 d5 x5\n",
     "d0 f=0x101 int 1\nd1 f=0x101 int 3\nd2 f=0x101 int 0\nd3 f=0x101 int 4\nd4 f=0x101 int 0\n"
     "d5 f=0x101 int 4\n", {}},
    {"ordered searches stop at the insertion point", ".str \"AL\"\n.str \"B\\xFE" "D\\xFE" "F\"\n.int 0\n.int 1\n"
     ".str \"E\"\n.str \"DR\"\n.str \"10\\xFE" "9\\xFE" "2\"\n.str \"3\"\n",
     " locate_149 x0 x1 s0 s1 i0 i0 i1 s2\n let_di_1414 d0 x0\n let_di_1414 d1 x1\n"
     " locate_149 x2 x3 s3 s4 i0 i0 i1 s5\n let_di_1414 d2 x2\n let_di_1414 d3 x3\n",
     "d0 f=0x101 int 0\nd1 f=0x101 int 3\nd2 f=0x101 int 0\nd3 f=0x101 int 3\n", {}},
    {"a segment mark ends the array", ".str \"\"\n.str \"a\\xFFz\\xFEq\"\n.int 0\n.int 1\n.str \"q\"\n.int 2\n",
     " locate_149 x0 x1 s0 s1 i0 i0 i1 s2\n let_di_1414 d0 x0\n let_di_1414 d1 x1\n"
     " extract_1310 d2 s1 i2 i0 i0\n elocates1_339 x2 x3 s0 s1 i0 i0 i1 s2\n let_di_1414 d3 x2\n"
     " let_di_1414 d4 x3\n",
     "d0 f=0x101 int 0\nd1 f=0x101 int 2\nd2 f=0x404 str \"\"\nd3 f=0x101 int 0\nd4 f=0x101 int 2\n", {}},
};

// Operands are the element, the delimiter code, the column and the source. The column is left on
// the mark that ended the element, and the next call starts after it: AB stops at column 3 with
// code 3 for a value mark, C at column 5 with code 2 for an attribute mark, and D at 7, one past
// the six characters, with code 0. A further call gives an empty string and stays at 7. A column
// of 1.9 counts as 1, so the scan starts at B. When source and target are the same variable, the
// element has to be taken before the old text is released.
const prog_table::prog kRemove[] = {
    {"REMOVE walks the array element by element", ".str \"AB\\xFD" "C\\xFE" "D\"\n",
     " let_di_2074 d2 #0\n remove_319 d0 d1 d2 s0\n let_dd_2077 d3 d0\n let_dd_2077 d4 d1\n let_dd_2077 d5 d2\n"
     " remove_319 d0 d1 d2 s0\n let_dd_2077 d6 d0\n let_dd_2077 d7 d1\n let_dd_2077 d8 d2\n"
     " remove_319 d0 d1 d2 s0\n remove_319 d9 d10 d2 s0\n",
     "d3 f=0x404 str \"AB\"\nd4 f=0x101 int 3\nd5 f=0x101 int 3\nd6 f=0x404 str \"C\"\nd7 f=0x101 int 2\n"
     "d8 f=0x101 int 5\nd0 f=0x404 str \"D\"\nd1 f=0x101 int 0\nd9 f=0x404 str \"\"\nd10 f=0x101 int 0\n"
     "d2 f=0x101 int 7\n", {}},
    {"a negative column starts at the beginning; a number target becomes a plain string",
     ".str \"AB\\xFD" "C\"\n.real 1.9\n",
     " let_di_2074 d2 #-5\n let_di_2074 d0 #5\n remove_319 d0 d1 d2 s0\n let_dr_1421 d5 r0\n"
     " remove_319 d3 d4 d5 s0\n",
     "d0 f=0x404 str \"AB\"\nd1 f=0x101 int 3\nd2 f=0x101 int 3\nd3 f=0x404 str \"B\"\nd4 f=0x101 int 3\n"
     "d5 f=0x101 int 3\n", {}},
    {"REMOVE out of the target's own text", ".str \"x\\xFEy\"\n",
     " let_ds_1426 d0 s0\n let_di_2074 d2 #0\n remove_319 d0 d1 d2 d0\n",
     "d0 f=0x404 str \"x\"\nd1 f=0x101 int 2\nd2 f=0x101 int 2\n", {}},
};

// FIELD treats occurrences 0 and -1 as 1, and uses just the first character of the delimiter, so
// ",;" splits at commas. FIELDSTORE takes its start before the source and its count last: count 1
// replaces B, count 0 inserts before it, start 5 pads with an empty field, and -2 removes two
// fields and puts in all of X,Y,Z, where 2 would put in only X,Y. EFIELD takes a start and a
// count; -1 runs to the end, and 0 in either gives an empty string. AxBXC split by x gives B as
// field 2, so the delimiter matches in either case.
const prog_table::prog kFields[] = {
    {"FIELD", ".str \"A,B,C\"\n.str \",\"\n.str \",;\"\n.int 2\n",
     " let_ds_1426 d9 s0\n field_102 d0 d9 s1 #2\n field_102 d1 d9 s1 #0\n field_1186 z0 d9 s1 #4\n"
     " let_ds_2076 d2 z0\n let_ds_1426 d8 s2\n field_1187 d3 d9 d8 #3\n field_1188 d4 s0 s2 i0\n"
     " field_102 d5 d9 s1 #-1\n",
     "d0 f=0x404 str \"B\"\nd1 f=0x404 str \"A\"\nd2 f=0x404 str \"\"\nd3 f=0x404 str \"C\"\nd4 f=0x404 str \"B\"\n"
     "d5 f=0x404 str \"A\"\n", {}},
    {"FIELDSTORE", ".str \"A,B,C\"\n.str \",\"\n.str \"X\"\n.int 2\n.int 1\n.int 0\n.int 5\n.int -2\n.str \"X,Y,Z\"\n",
     " field_store_91 d0 s1 i0 s0 s2 i1\n field_store_91 d1 s1 i0 s0 s2 i2\n field_store_91 d2 s1 i3 s0 s2 i1\n"
     " field_store_91 d3 s1 i0 s0 s3 i4\n field_store_91 d4 s1 i0 s0 s3 i0\n",
     "d0 f=0x404 str \"A,X,C\"\nd1 f=0x404 str \"A,X,B,C\"\nd2 f=0x404 str \"A,B,C,,X\"\n"
     "d3 f=0x404 str \"A,X,Y,Z\"\nd4 f=0x404 str \"A,X,Y\"\n", {}},
    {"EFIELD", ".str \"A,B,C,D\"\n.str \",\"\n.int 2\n.int -1\n.int 0\n.str \"AxBXC\"\n.str \"x\"\n.int 1\n",
     " efield_332 d0 s0 s1 i0 i0\n efield_332 d1 s0 s1 i0 i1\n efield_332 d2 s0 s1 i2 i0\n"
     " efield_332 d3 s0 s1 i0 i2\n efield_332 d4 s2 s3 i0 i3\n field_1188 d5 s2 s3 i0\n",
     "d0 f=0x404 str \"B,C\"\nd1 f=0x404 str \"B,C,D\"\nd2 f=0x404 str \"\"\nd3 f=0x404 str \"\"\nd4 f=0x404 str \"B\"\n"
     "d5 f=0x404 str \"B\"\n", {}},
    {"EFIELD with an empty delimiter splits at the segment mark", ".str \"a,b\"\n.str \"\"\n.int 1\n"
     ".str \"a\\xFF" "b\"\n.int 2\n",
     " efield_332 d0 s0 s1 i0 i0\n efield_332 d1 s2 s1 i1 i0\n efield_332 d2 s2 s1 i0 i0\n",
     "d0 f=0x404 str \"a,b\"\nd1 f=0x404 str \"b\"\nd2 f=0x404 str \"a\"\n", {}},
};

}  // namespace

TEST(DynArrayPrograms, Elements) { prog_table::check(kElements, std::size(kElements)); }
TEST(DynArrayPrograms, Locate) { prog_table::check(kLocate, std::size(kLocate)); }
TEST(DynArrayPrograms, Remove) { prog_table::check(kRemove, std::size(kRemove)); }
TEST(DynArrayPrograms, Fields) { prog_table::check(kFields, std::size(kFields)); }

// The write-back through a variable without an open file ends the program with error 12.
TEST(DynArrayPrograms, WriteBackNeedsAnOpenFile) {
    // d0 holds ordinary text here, so the write-back finds no file in its first operand. The
    // expected dump stays empty because the run is judged by its flags and errors instead.
    run_result r = run_src(prog_table::source(
        {"write-back", ".str \"item\"\n.str \"id\"\n", " let_ds_1426 d0 s0\n replace_205 d0 s0 s1\n", "", {}}));
    // The two flags together tell a program stopped by an error from one that reported an error
    // and ran on, as the conversions with error 13 do.
    EXPECT_FALSE(r.hook);
    EXPECT_TRUE(r.ended);
    // The check for an empty list must stop the test, since the next line reads element 0.
    ASSERT_FALSE(r.errors.empty());
    // Only the first number is compared, so whatever is reported while the program is being ended
    // does not matter.
    EXPECT_EQ(r.errors[0], 12);
}
