// Dimensioned-array handlers run as assembled programs: DIM and re-DIM, MAT assignments, MATPARSE,
// MATBUILD, both INMAT forms and the element search; an array that was never dimensioned ends the
// program with its error instead of being touched.
#include <gtest/gtest.h>
#include "prog_table.h"

namespace {

// An .array line gives rows, columns and where the elements start, so local:3 with five rows
// covers d3 to d7. Re-DIM from 3 by 4 to 4 by 3 keeps all twelve values in sequence, and 5 by 1
// keeps the first five. In the frame row, three elements have no value, d3 and the two added ones,
// which matches the three 0s and the three 10s. When a source has too many parts the last element
// takes the rest and the count is -1: "a,b,c,d" into three elements ends with "c,d". With too few,
// MAT assignment empties the remaining elements.
const prog_table::prog kMatrix[] = {
    {"DIM and re-DIM keep the storage order", ".array 0 0 none\n.int 3\n.int 4\n.str \"1,2,3,4,5,6,7,8,9,10,11,12\"\n"
     ".str \",\"\n.int 0\n",
     " dim_1320 A0 i0 i1\n inmatvar_285 d0 A0\n matparse_263 d1 A0 i2 i2 s0 s1\n let_di_2074 d9 #4\n"
     " dim_157 A0 d9 #3\n inmatvar_285 d2 A0\n matbuild_1336 d3 A0 s1\n let_di_2074 d9 #5\n"
     " dim_157 A0 d9 #1\n inmatvar_285 d4 A0\n matbuild_1336 d5 A0 s1\n\n"
     " len_1207 x0 s1\n dim_1319 A0 x0 #1\n matbuild_1337 d6 A0\n",
     "d0 f=0x404 str \"3\\xFD" "4\"\nd1 f=0x101 int 12\nd2 f=0x404 str \"4\\xFD" "3\"\n"
     "d3 f=0x404 str \"1,2,3,4,5,6,7,8,9,10,11,12\"\nd4 f=0x404 str \"5\"\nd5 f=0x404 str \"1,2,3,4,5\"\n"
     "d6 f=0x404 str \"1\"\n", {}},
    {"re-DIM of an array in the frame keeps its elements", ".array 3 1 local:1\n.str \"a\"\n.str \"b\"\n.str \",\"\n"
     ".int 5\n.int 1\n.int 2\n",
     " let_ds_1426 d1 s0\n let_ds_1426 d2 s1\n dim_1320 A0 i0 i1\n matbuild_1336 d4 A0 s2\n inmatvar_285 d5 A0\n"
     " dim_1320 A0 i2 i1\n matbuild_1336 d6 A0 s2\n",
     "d4 f=0x404 str \"a,b,0,0,0\"\nd5 f=0x404 str \"5\"\nd6 f=0x404 str \"a,b\"\nd1 f=0x0 unassigned\n", {10, 10, 10}},
    {"MAT A = dynamic array, fewer attributes", ".array 5 1 local:3\n.str \"a\\xFE" "b\\xFE" "c\"\n",
     " dim_2_257 A0 s0\n inmat_286 d0\n",
     "d0 f=0x101 int 3\nd3 f=0x404 str \"a\"\nd4 f=0x404 str \"b\"\nd5 f=0x404 str \"c\"\nd6 f=0x404 str \"\"\n"
     "d7 f=0x404 str \"\"\n", {}},
    {"MAT A = dynamic array, the last element takes the rest",
     ".array 5 1 local:3\n.str \"a\\xFE" "b\\xFE" "c\\xFE" "d\\xFE" "e\\xFE" "f\\xFE" "g\"\n",
     " dim_2_257 A0 s0\n inmat_286 x1\n let_di_1414 d0 x1\n",
     "d0 f=0x101 int -1\nd3 f=0x404 str \"a\"\nd7 f=0x404 str \"e\\xFE" "f\\xFE" "g\"\n", {}},
    {"MAT A = MAT B with more elements in B", ".array 2 1 local:1\n.array 4 1 local:3\n.str \"p\"\n.str \"q\"\n"
     ".str \"r\"\n.str \"s\"\n",
     " let_ds_1426 d3 s0\n let_ds_1426 d4 s1\n let_ds_1426 d5 s2\n let_ds_1426 d6 s3\n copymat_119 A0 A1\n",
     "d1 f=0x404 str \"p\"\nd2 f=0x404 str \"q\\xFEr\\xFEs\"\nd6 f=0x404 str \"s\"\n", {}},
    {"MAT A = MAT B with more elements in A", ".array 4 1 local:1\n.array 2 1 local:5\n.str \"p\"\n.str \"q\"\n",
     " let_ds_1426 d5 s0\n let_ds_1426 d6 s1\n let_di_2074 d4 #9\n copymat_119 A0 A1\n",
     "d1 f=0x404 str \"p\"\nd2 f=0x404 str \"q\"\nd3 f=0x404 str \"\"\nd4 f=0x404 str \"\"\n", {}},
    {"MATBUILD drops trailing empties, takes a delimiter for a start", ".array 4 1 local:1\n.str \"X\"\n.str \"Y\"\n"
     ".str \"\"\n.str \",\"\n.str \"2\"\n.str \"1\"\n",
     " let_ds_1426 d1 s0\n let_ds_1426 d2 s1\n let_ds_1426 d3 s2\n let_ds_1426 d4 s2\n matbuild_1337 d5 A0\n"
     " matbuild_1336 d6 A0 s3\n matbuild_264 d7 A0 s5 s4 s3\n matbuild_1335 d8 A0 s4 s3\n",
     "d5 f=0x404 str \"X\\xFEY\"\nd6 f=0x404 str \"X,Y\"\nd7 f=0x404 str \"X,Y\"\nd8 f=0x404 str \"Y\"\n", {}},
    {"MATPARSE", ".array 3 1 local:1\n.str \"a,b,c,d\"\n.str \",\"\n.int 0\n.int 2\n.str \"x\\xFEy\"\n",
     " matparse_263 d4 A0 i0 i0 s0 s1\n let_dd_2077 d5 d3\n matparse_1334 x0 A0 i1 i0 s2\n let_di_1414 d6 x0\n",
     "d4 f=0x101 int -1\nd5 f=0x404 str \"c,d\"\nd6 f=0x101 int 2\nd1 f=0x404 str \"a\"\nd2 f=0x404 str \"x\"\n"
     "d3 f=0x404 str \"y\"\n", {}},
    {"element search", ".array 3 1 local:1\n.str \"a\"\n.str \"b\"\n.str \"c\"\n.int 1\n.int 16\n.int 9\n.int 0\n.int 2\n",
     " let_ds_1426 d1 s0\n let_ds_1426 d2 s1\n let_ds_1426 d3 s2\n let_ds_1426 d9 s2\n"
     " vector_29 d4 i0 i1 A0 i0 i0 d9\n matrix_206 d5 i0 i3 A0 i2 i0 d9\n matrix_206 d6 i0 i3 A0 i3 i0 d9\n"
     " vector_29 d7 i2 i1 A0 i0 i0 d9\n let_ds_1426 d9 s1\n matrix_206 d8 i0 i3 A0 i4 i0 d9\n",
     "d4 f=0x101 int 1\nd5 f=0x101 int 0\nd6 f=0x101 int 0\nd7 f=0x101 int 0\nd8 f=0x101 int 1\n", {901}},
};

// Each of these ends the program with its run-time error.
struct failing {
    const char* name;
    const char* consts;
    const char* body;
    // This must be the first error number reported; later ones are not compared.
    int64_t error;
};
// A zero extent is rejected for rows and for columns separately. In the other rows it is the word
// none that makes an array undimensioned, even where the line also gives 3 by 1. The copy row has
// a usable target and an undimensioned source, so the error there must come from checking the
// source.
const failing kFailing[] = {
    {"DIM of no rows", ".array 0 0 none\n.int 0\n.int 1\n", " dim_1320 A0 i0 i1\n", 42},
    {"DIM of no columns", ".array 0 0 none\n.int 5\n.int 0\n", " dim_1320 A0 i0 i1\n", 42},
    {"MAT of an array never dimensioned", ".array 3 1 none\n.str \"a\"\n", " dim_2_257 A0 s0\n", 42},
    {"MAT copy from an array never dimensioned", ".array 3 1 local:1\n.array 0 0 none\n", " copymat_119 A0 A1\n", 42},
    {"MATBUILD of an array never dimensioned", ".array 0 0 none\n", " matbuild_1337 d0 A0\n", 42},
    {"MATPARSE into an array never dimensioned", ".array 0 0 none\n.int 0\n.str \"a\"\n",
     " matparse_1334 d0 A0 i0 i0 s0\n", 42},
};

}  // namespace

TEST(MatrixPrograms, Operations) { prog_table::check(kMatrix, std::size(kMatrix)); }

// Each program has to stop at its first array instruction, so all three signs are checked: the end
// was not reached in the normal way, the program ended, and the expected number came first.
TEST(MatrixPrograms, Errors) {
    for (const failing& f : kFailing) {
        // The row is turned into program text and run directly, with the expected variables left
        // empty, because only the outcome of the run matters here.
        run_result r = run_src(prog_table::source({f.name, f.consts, f.body, "", {}}));
        EXPECT_FALSE(r.hook) << f.name;
        EXPECT_TRUE(r.ended) << f.name;
        // A program that reports nothing stops the whole test at this point, since errors[0] below
        // needs at least one element. Rows after it are then not run.
        ASSERT_FALSE(r.errors.empty()) << f.name;
        EXPECT_EQ(r.errors[0], f.error) << f.name;
    }
}

// The element search of a never-dimensioned array finds nothing and touches nothing.
TEST(MatrixPrograms, SearchOfNoElements) {
    // Unlike the failing rows above, a search is allowed on an array with no storage and simply
    // answers 0. The value sought, d1, is never assigned, yet no error number is expected.
    prog_table::prog p{"search", ".array 0 0 none\n.int 1\n.int 24\n", " vector_29 d0 i0 i1 A0 i0 i0 d1\n",
                       "d0 f=0x101 int 0\n", {}};
    // The check takes a pointer and a count, so a single program is passed as a table of one.
    prog_table::check(&p, 1);
}
