// Arithmetic programs run by the interpreter loop in the three modes, at precisions 0, 4 and 9 and
// at the precisions the examples name: results as the variables' dump, and the run-time errors.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "interp/interp_fixture.h"
#include "interp/slots.h"

namespace {

// One program and everything it must leave behind. run_prog turns the first fields into source
// text, and check compares the outcome with the last two.
struct prog {
    const char* name;
    // The number of decimals p. It also sets where doubles give way to long-number texts, since a
    // value times 10^p has to stay below 2^52 = 4503599627370496: at p = 4 that leaves
    // 450359962737, at p = 9 only 4503599.
    int precision;
    // Reals and strings are numbered apart, each in order of appearance: r0, r1 and so on for
    // .real, s0, s1 for .str. In "multiply texts" the .str line stands between reals, yet the 1e15
    // after it is r2. Inserting a line therefore renumbers only the later constants of its own
    // kind.
    const char* consts;   // .real and .str lines
    // The result comes first and the operands follow, and the number that ends an instruction's
    // name is its slot. In the for/next instructions the label to leave by comes before the loop
    // variable. A body may end on a label such as done:, because run_prog puts the exit right
    // behind it.
    const char* body;     // instructions before the end
    // One line for each local, unused ones included. The flag word is part of the comparison:
    // 0x202 is a double, 0x404 a text, 0x101 an integer and 0x0 unassigned. So the same value in
    // another form fails: 450359962737 + 1 at four decimals is a double in truncating mode but a
    // text in program-precision mode.
    const char* dump;     // the locals d0.. at the end
    // The run-time errors in the order raised, empty for a program that must raise none. An error
    // does not end the program: in "divide guard" 5/0 gives error 24 and the result 0, and the
    // next division still runs and raises its own 24.
    std::vector<int64_t> errors;
};

// The default of four locals matches the tables, whose dumps all run from d0 to d3. Another count
// would change every dump.
run_result run_prog(const prog& p, int locals = 4) {
    // The sizes and the precision come before the constants, and the constants before the code.
    // The newline ahead of exit_69 keeps the exit on its own line even if a body lacks its last
    // newline.
    std::string src = ".main\n.locals " + std::to_string(locals) + "\n.rtemps 2\n.itemps 1\n.precision " +
                      std::to_string(p.precision) + "\n" + p.consts + p.body + "\n exit_69\n";
    return run_src(src);
}

// Takes a pointer and a count because the tables differ in length. The checks are EXPECTs, so one
// failing program does not hide the ones after it, and the name tells which it was.
void check(const prog* cases, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const prog& p = cases[k];
        run_result r = run_prog(p);
        // Required of the programs that raise errors too, not only of those that run without one.
        EXPECT_TRUE(r.hook) << p.name;
        // The text is compared to the last digit, so a double one unit off fails: 0.7071 is
        // expected as 0.70710000000000006.
        EXPECT_EQ(r.dump, p.dump) << p.name;
        EXPECT_EQ(r.errors, p.errors) << p.name;
    }
}

const char* U = "d3 f=0x0 unassigned\n";

// Truncating mode: whole parts on the fast paths, precision 0 in the long-number routines.
const prog kMode1[] = {
    {"add truncates", 0, ".real 2.7\n.real 1\n.real -2.7\n.real 0\n",
     " add_43 d0 r0 r1\n add_43 d1 r2 r1\n add_43 d2 r3 r0\n",
     "d0 f=0x202 real 3\nd1 f=0x202 real -1\nd2 f=0x202 real 2.7\nd3 f=0x0 unassigned\n", {}},
    {"add 2^52 bound", 0, ".real 2251799813685248\n.real 4503599627370494\n.real 1\n",
     " add_43 d0 r0 r0\n add_43 d1 r1 r2\n",
     "d0 f=0x404 str \"4503599627370496\"\nd1 f=0x202 real 4503599627370495\nd2 f=0x0 unassigned\n"
     "d3 f=0x0 unassigned\n", {}},
    {"subtract shortcut truncates", 4, ".real 2.7\n.real 0\n.real 5.9\n.real 1.9\n",
     " subtract_45 d0 r0 r1\n subtract_45 d1 r1 r0\n subtract_45 d2 r2 r3\n",
     "d0 f=0x202 real 2\nd1 f=0x202 real -2\nd2 f=0x202 real 4\nd3 f=0x0 unassigned\n", {}},
    {"multiply", 0, ".real 2.7\n.real 3\n.real -2.7\n.real 67108864\n",
     " multiply_42 d0 r0 r1\n multiply_42 d1 r2 r1\n multiply_42 d2 r3 r3\n",
     "d0 f=0x202 real 6\nd1 f=0x202 real -6\nd2 f=0x404 str \"4503599627370496\"\nd3 f=0x0 unassigned\n", {}},
    {"divide", 0, ".real 7\n.real 2\n.real -7\n.real 1\n.real 3\n.real 0\n",
     " divide_47 d0 r0 r1\n divide_47 d1 r2 r1\n divide_47 d2 r3 r4\n divide_47 d3 r0 r5\n",
     "d0 f=0x202 real 3\nd1 f=0x202 real -3\nd2 f=0x202 real 0\nd3 f=0x202 real 0\n", {24}},
    {"divide cuts at the precision on the fast path", 4, ".real 7\n.real 3\n",
     " divide_47 d0 r0 r1\n", "d0 f=0x202 real 2.3333\nd1 f=0x0 unassigned\nd2 f=0x0 unassigned\n"
     "d3 f=0x0 unassigned\n", {}},
    {"divide exact fall-back", 0, ".real 0.3\n.real 0.1\n.real 1e15\n",
     " divide_47 d0 r0 r1\n divide_47 d1 r2 r1\n",
     "d0 f=0x202 real 3\nd1 f=0x404 str \"10000000000000000\"\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    {"mod keeps the fraction of a double", 0, ".real 5.5\n.real 2\n.real -7\n.real 3\n.real -5.5\n",
     " mod_137 d0 r0 r1\n mod_137 d1 r2 r3\n mod_137 d2 r4 r1\n",
     "d0 f=0x202 real 1.5\nd1 f=0x202 real -1\nd2 f=0x202 real -1.5\nd3 f=0x0 unassigned\n", {}},
    {"mod of a long number", 0, ".real 4\n.str \"12345678901234567890.75\"\n",
     " let_ds_1426 d1 s0\n let_dr_1421 d2 r0\n mod_1287 d0 d1 d2\n",
     "d0 f=0x202 real 2\nd1 f=0x404 str \"12345678901234567890.75\"\nd2 f=0x202 real 4\nd3 f=0x0 unassigned\n", {}},
    {"functions round to whole numbers", 9, ".real 60\n.real 30\n.real 2\n.real 15.99\n",
     " tan_87 d0 r0\n sin_128 d1 r1\n cos_129 d2 r0\n sqrt_132 d3 r3\n",
     "d0 f=0x202 real 2\nd1 f=0x202 real 1\nd2 f=0x202 real 1\nd3 f=0x202 real 4\n", {}},
    {"ln exp pwr", 0, ".real 2\n.real 1\n.real 0.5\n.real -90\n",
     " ln_130 d0 r0\n exp_131 d1 r1\n pwr_133 d2 r0 r2\n tan_87 d3 r3\n",
     "d0 f=0x202 real 1\nd1 f=0x202 real 3\nd2 f=0x202 real 1.4142135623730951\n"
     "d3 f=0x404 str \"-16331239353195370\"\n", {}},
    {"for/next step 1 compares whole parts", 0, ".real 2.5\n",
     " let_di_2074 d0 #0\n let_di_2074 d1 #0\nloop:\n fornext_1371 @done d0 r0\n inc_i_2078 d1 #1\n branch_6 @loop\ndone:\n",
     "d0 f=0x202 real 3\nd1 f=0x101 int 2\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    {"for/next real step", 0, ".real 2.5\n.real 0.2\n",
     " let_dr_1421 d0 r0\n let_di_2074 d1 #0\nloop:\n fornext_1032 @done d0 r0 r1\n inc_i_2078 d1 #1\n branch_6 @loop\ndone:\n",
     "d0 f=0x202 real 3.1000000000000005\nd1 f=0x101 int 2\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    {"for/next down", 0, ".real 1\n.real -1\n",
     " let_di_2074 d0 #3\n let_di_2074 d1 #0\nloop:\n fornext_1035 @done d0 r0 r1\n inc_i_2078 d1 #1\n branch_6 @loop\n.label done\ndone:\n",
     "d0 f=0x202 real 0\nd1 f=0x101 int 2\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    {"marks and not numbers", 0, ".real 1\n.str \"1\xFD" "2\"\n.str \"abc\"\n.real 0\n",
     " let_ds_1426 d1 s0\n let_dr_1421 d2 r0\n add_1069 d0 d1 d2\n let_ds_1426 d3 s1\n add_1069 d2 d3 d2\n",
     "d0 f=0x202 real 0\nd1 f=0x404 str \"1\\xFD" "2\"\nd2 f=0x202 real 1\nd3 f=0x404 str \"abc\"\n", {16, 16}},
};

// Program-precision mode: cut to p decimals, long numbers at p.
const prog kMode2[] = {
    {"add", 2, ".real 0.1\n.real 0.2\n.real 1.235\n.real 1\n.real 0\n.real -2.5\n.real 2.5\n",
     " add_1067 d0 r0 r1\n add_1067 d1 r2 r3\n add_1067 d2 r2 r4\n add_1067 d3 r6 r5\n",
     "d0 f=0x202 real 0.3\nd1 f=0x202 real 2.23\nd2 f=0x202 real 1.235\nd3 f=0x202 real 0\n", {}},
    {"add beyond the exact range", 2, ".real 1e16\n.real 1\n.real 45035996273704\n",
     " add_1067 d0 r0 r1\n add_1067 d1 r2 r1\n",
     "d0 f=0x404 str \"10000000000000001\"\nd1 f=0x404 str \"45035996273705\"\nd2 f=0x0 unassigned\n"
     "d3 f=0x0 unassigned\n", {}},
    {"subtract", 2, ".real 1.235\n.real 0\n.real 0.3\n.real 0.1\n.real 1e14\n.real 0.5\n",
     " subtract_1084 d0 r0 r1\n subtract_1084 d1 r2 r3\n subtract_1084 d2 r4 r5\n subtract_1084 d3 r1 r0\n",
     "d0 f=0x202 real 1.23\nd1 f=0x202 real 0.2\nd2 f=0x202 real 99999999999999.5\nd3 f=0x202 real -1.23\n", {}},
    {"multiply", 2, ".real 0.1\n.real 3\n.real 0.29\n.real 1\n.real 0.07\n.real -0.001\n.real 1e15\n.real 10\n",
     " multiply_1050 d0 r0 r1\n multiply_1050 d1 r2 r3\n multiply_1050 d2 r4 r4\n multiply_1050 d3 r5 r1\n",
     "d0 f=0x202 real 0.3\nd1 f=0x202 real 0.29\nd2 f=0x202 real 0\nd3 f=0x202 real -0\n", {}},
    {"multiply texts, a long number through a temporary", 2,
     ".real 2\n.real 0\n.str \"1.5\"\n.real 1e15\n.real 10\n",
     " let_ds_1426 d1 s0\n let_dr_1421 d2 r0\n multiply_1053 d0 d1 d2\n"
     " multiply_1062 y0 d1 r0\n add_1079 d3 y0 r1\n multiply_1050 d2 r2 r3\n",
     "d0 f=0x404 str \"3\"\nd1 f=0x404 str \"1.5\"\nd2 f=0x404 str \"10000000000000000\"\nd3 f=0x404 str \"3\"\n", {}},
    {"divide", 2, ".real 1\n.real 3\n.real -2\n.real 8\n.real 1e12\n.real 0.01\n",
     " divide_1101 d0 r0 r1\n divide_1101 d1 r2 r1\n divide_1101 d2 r0 r3\n divide_1101 d3 r4 r5\n",
     "d0 f=0x202 real 0.33\nd1 f=0x202 real -0.66\nd2 f=0x202 real 0.12\nd3 f=0x404 str \"100000000000000\"\n", {}},
    {"divide guard", 1, ".real 3.3\n.real 1.1\n.real 0\n.real 5\n",
     " divide_1101 d0 r0 r1\n divide_1101 d1 r3 r2\n divide_1101 d2 r2 r2\n",
     "d0 f=0x202 real 3\nd1 f=0x202 real 0\nd2 f=0x202 real 0\nd3 f=0x0 unassigned\n", {24, 24}},
    {"mod", 2, ".real 7\n.real 3\n.real -7\n.real -3\n.real 4\n.str \"12345678901234567890.75\"\n",
     " mod_1285 d0 r2 r1\n mod_1285 d1 r0 r3\n let_ds_1426 d3 s0\n mod_1291 d2 d3 r4\n",
     "d0 f=0x202 real -1\nd1 f=0x202 real 1\nd2 f=0x202 real 2.75\nd3 f=0x404 str \"12345678901234567890.75\"\n", {}},
    {"functions", 4, ".real 60\n.real 45\n.real 2\n.real 1\n",
     " tan_1162 d0 r0\n sin_1235 d1 r1\n ln_1251 d2 r2\n exp_1259 d3 r3\n",
     "d0 f=0x202 real 1.7321\nd1 f=0x202 real 0.70710000000000006\nd2 f=0x202 real 0.6931\n"
     "d3 f=0x202 real 2.7183\n", {}},
    {"sqrt and pwr", 2, ".real 15.99\n.real 0.0001\n.real 10\n.real 20\n.real -4\n",
     " sqrt_1267 d0 r0\n sqrt_1267 d1 r1\n pwr_1275 d2 r2 r3\n sqrt_1267 d3 r4\n",
     "d0 f=0x202 real 3.99\nd1 f=0x202 real 0.01\nd2 f=0x404 str \"100000000000000000000\"\n"
     "d3 f=0x202 real 0\n", {66}},
    {"for/next at the precision", 2, ".real 1\n.real 0.001\n",
     " let_dr_1421 d0 r1\n let_di_2074 d1 #0\nloop:\n fornext_1372 @done d0 r0\n inc_i_2078 d1 #1\n branch_6 @loop\ndone:\n",
     "d0 f=0x202 real 2.001\nd1 f=0x101 int 1\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    {"for/next by a fraction", 2, ".real 0.3\n.real 0.1\n.real 0\n",
     " let_dr_1421 d0 r2\n let_di_2074 d1 #0\nloop:\n fornext_1033 @done d0 r0 r1\n inc_i_2078 d1 #1\n branch_6 @loop\ndone:\n",
     "d0 f=0x202 real 0.4\nd1 f=0x101 int 3\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    {"for/next of texts", 2, ".real 10\n.str \"5\xFD" "7\"\n.str \"1.5\"\n",
     " let_ds_1426 d0 s0\n fornext_1375 @done d0 r0\n let_ds_1426 d1 s1\n fornext_1375 @done d1 r0\ndone:\n",
     "d0 f=0x404 str \"6.00\\xFD" "7\"\nd1 f=0x404 str \"2.5\"\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
};

// Floating-point mode: IEEE doubles.
const prog kMode3[] = {
    {"add subtract multiply divide", 4, ".real 0.1\n.real 0.2\n.real 0.3\n.real 1e200\n.real 3\n",
     " add_1068 d0 r0 r1\n subtract_1085 d1 r2 r0\n multiply_1051 d2 r3 r3\n divide_1102 d3 r0 r4\n",
     "d0 f=0x202 real 0.30000000000000004\nd1 f=0x202 real 0.19999999999999998\nd2 f=0x202 real inf\n"
     "d3 f=0x202 real 0.033333333333333333\n", {}},
    {"zero rules", 4, ".real 5\n.real 0\n.real -5\n",
     " divide_1102 d0 r0 r1\n divide_1102 d1 r1 r2\n multiply_1051 d2 r2 r1\n add_1068 d3 r1 r2\n",
     "d0 f=0x202 real 0\nd1 f=0x202 real 0\nd2 f=0x202 real 0\nd3 f=0x202 real -5\n", {24}},
    {"mod", 4, ".real 5.3\n.real 2\n.str \"5.25\"\n",
     " mod_1286 d0 r0 r1\n let_ds_1426 d2 s0\n mod_1292 d1 d2 r1\n",
     "d0 f=0x202 real 1.2999999999999998\nd1 f=0x202 real 1.25\nd2 f=0x404 str \"5.25\"\nd3 f=0x0 unassigned\n", {}},
    {"functions", 4, ".real 180\n.real 2\n.real 1000\n.real -4\n",
     " sin_1236 d0 r0\n ln_1252 d1 r1\n exp_1260 d2 r2\n sqrt_1268 d3 r3\n",
     "d0 f=0x202 real 1.2246467991473532e-16\nd1 f=0x202 real 0.69314718055994529\nd2 f=0x202 real inf\n"
     "d3 f=0x202 real 0\n", {66}},
    {"pwr beyond the exact range", 0, ".real 2\n.real 52\n.real 51\n",
     " pwr_1276 d0 r0 r1\n pwr_1276 d1 r0 r2\n",
     "d0 f=0x404 str \"4503599627370496\"\nd1 f=0x202 real 2251799813685248\nd2 f=0x0 unassigned\n"
     "d3 f=0x0 unassigned\n", {}},
    {"for/next compares doubles", 4, ".real 1\n.real 0.1\n.real 0\n",
     " let_dr_1421 d0 r2\n let_di_2074 d1 #0\nloop:\n fornext_1034 @done d0 r0 r1\n inc_i_2078 d1 #1\n branch_6 @loop\ndone:\n",
     "d0 f=0x202 real 1.0999999999999999\nd1 f=0x101 int 10\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
};

// Each mode at precisions 0, 4 and 9: the exactness bound moves with the precision (the largest
// exact whole number is 4503599627370495, 450359962737 and 4503599), and so do the cuts.
const prog kModesByPrecision[] = {
    // Truncating mode: the bound scales by the precision, the long-number routines work at 0.
    {"mode 1 p0 (SQRT rounds by a hundredth: 2.6457 gives 2)", 0, ".real 7\n.real 2\n.real -7\n.real 5.5\n",
     " divide_47 d0 r0 r1\n divide_47 d1 r2 r1\n mod_137 d2 r3 r1\n sqrt_132 d3 r0\n",
     "d0 f=0x202 real 3\nd1 f=0x202 real -3\nd2 f=0x202 real 1.5\nd3 f=0x202 real 2\n", {}},
    {"mode 1 p4", 4, ".real 450359962737\n.real 1\n.real 0.3\n.real 0.1\n.real 450359962736\n",
     " add_43 d0 r0 r1\n add_43 d1 r4 r1\n divide_47 d2 r2 r3\n divide_47 d3 r1 r0\n",
     "d0 f=0x202 real 450359962738\nd1 f=0x202 real 450359962737\nd2 f=0x202 real 3\n"
     "d3 f=0x202 real 0\n", {}},
    {"mode 1 p9", 9, ".real 4503599\n.real 1\n.real 3\n.real 67108864\n.real 67\n.real 4503599627370495\n",
     " add_43 d0 r0 r1\n divide_47 d1 r1 r2\n multiply_42 d2 r3 r4\n subtract_45 d3 r5 r1\n",
     "d0 f=0x202 real 4503600\nd1 f=0x202 real 0.333333333\nd2 f=0x202 real 4496293888\n"
     "d3 f=0x202 real 4503599627370494\n", {}},
    // Program-precision mode: operands and results cut to p decimals.
    {"mode 2 p0", 0, ".real 2.7\n.real 1\n.real 0.1\n.real 4503599627370494\n.real 4503599627370495\n",
     " add_1067 d0 r0 r1\n add_1067 d1 r2 r2\n add_1067 d2 r3 r1\n add_1067 d3 r4 r1\n",
     "d0 f=0x202 real 3\nd1 f=0x202 real 0\nd2 f=0x202 real 4503599627370495\n"
     "d3 f=0x404 str \"4503599627370496\"\n", {}},
    {"mode 2 p0 multiply divide mod", 0, ".real 2.5\n.real 7\n.real 2\n.real -7\n",
     " multiply_1050 d0 r0 r0\n divide_1101 d1 r1 r2\n divide_1101 d2 r3 r2\n mod_1285 d3 r3 r2\n",
     "d0 f=0x202 real 4\nd1 f=0x202 real 3\nd2 f=0x202 real -3\nd3 f=0x202 real -1\n", {}},
    {"mode 2 p4", 4, ".real 1.23456\n.real 1\n.real 450359962736\n.real 450359962737\n",
     " add_1067 d0 r0 r1\n add_1067 d1 r2 r1\n add_1067 d2 r3 r1\n subtract_1084 d3 r1 r0\n",
     "d0 f=0x202 real 2.2345\nd1 f=0x202 real 450359962737\nd2 f=0x404 str \"450359962738\"\n"
     "d3 f=0x202 real -0.2345\n", {}},
    {"mode 2 p4 multiply divide", 4, ".real 0.07\n.real 1\n.real 3\n.real 2\n.real 0.0006\n.real -0.0004\n",
     " multiply_1050 d0 r0 r0\n divide_1101 d1 r1 r2\n divide_1101 d2 r3 r2\n divide_1101 d3 r4 r5\n",
     "d0 f=0x202 real 0.0049\nd1 f=0x202 real 0.3333\nd2 f=0x202 real 0.6666\nd3 f=0x202 real -1.5\n", {}},
    {"mode 2 p9", 9, ".real 4503598\n.real 1\n.real 4503599\n.real 0.0000000015\n.real 0\n",
     " add_1067 d0 r0 r1\n add_1067 d1 r2 r1\n add_1067 d2 r3 r4\n multiply_1050 d3 r2 r2\n",
     "d0 f=0x202 real 4503599\nd1 f=0x404 str \"4503600\"\nd2 f=0x202 real 1.5e-09\n"
     "d3 f=0x404 str \"20282403952801\"\n", {}},
    {"mode 2 p9 divide sqrt", 9, ".real 1\n.real 3\n.real 2\n.real 0.000000001\n",
     " divide_1101 d0 r0 r1\n divide_1101 d1 r2 r1\n sqrt_1267 d2 r2\n multiply_1050 d3 r3 r1\n",
     "d0 f=0x202 real 0.333333333\nd1 f=0x202 real 0.666666666\n"
     "d2 f=0x202 real 1.414213562\nd3 f=0x202 real 3e-09\n", {}},
    {"mode 2 for/next at p0: the scale a few units above 1 ends the loop at 0.99999999999999989", 0, ".real 0.3\n.real 0.1\n.real 0\n",
     " let_dr_1421 d0 r2\n let_di_2074 d1 #0\nloop:\n fornext_1033 @done d0 r0 r1\n inc_i_2078 d1 #1\n branch_6 @loop\ndone:\n",
     "d0 f=0x202 real 0.99999999999999989\nd1 f=0x101 int 9\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    {"mode 2 for/next at p9", 9, ".real 0.3\n.real 0.1\n.real 0\n",
     " let_dr_1421 d0 r2\n let_di_2074 d1 #0\nloop:\n fornext_1033 @done d0 r0 r1\n inc_i_2078 d1 #1\n branch_6 @loop\ndone:\n",
     "d0 f=0x202 real 0.4\nd1 f=0x101 int 3\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    // Floating-point mode: plain doubles at every precision; only the exact-range test of PWR and
    // the cut of MOD's fast path depend on it.
    {"mode 3 p0", 0, ".real 0.1\n.real 0.2\n.real 5.5\n.real 2\n.real 52\n",
     " add_1068 d0 r0 r1\n mod_1286 d1 r2 r3\n pwr_1276 d2 r3 r4\n sqrt_1268 d3 r3\n",
     "d0 f=0x202 real 0.30000000000000004\nd1 f=0x202 real 1.5\nd2 f=0x404 str \"4503599627370496\"\n"
     "d3 f=0x202 real 1.4142135623730951\n", {}},
    {"mode 3 p4", 4, ".real 2\n.real 38\n.real 39\n.real 1\n.real 3\n",
     " pwr_1276 d0 r0 r1\n pwr_1276 d1 r0 r2\n divide_1102 d2 r3 r4\n subtract_1085 d3 r3 r3\n",
     "d0 f=0x202 real 274877906944\nd1 f=0x404 str \"549755813888\"\nd2 f=0x202 real 0.33333333333333331\n"
     "d3 f=0x202 real 0\n", {}},
    {"mode 3 p9", 9, ".real 2\n.real 22\n.real 23\n.real 5.3\n",
     " pwr_1276 d0 r0 r1\n pwr_1276 d1 r0 r2\n mod_1286 d2 r3 r0\n multiply_1051 d3 r3 r3\n",
     "d0 f=0x202 real 4194304\nd1 f=0x404 str \"8388608\"\nd2 f=0x202 real 1.2999999999999998\n"
     "d3 f=0x202 real 28.09\n", {}},
};

// Where two descriptions of a result differ, the one this code keeps.
const prog kSettled[] = {
    // A decimal sum that cuts to zero keeps the first operand's sign, as the digit routines give it;
    // two whole numbers add as doubles.
    {"zero sums take the first sign", 2, ".real -2.5\n.real 2.5\n.real -0.001\n.real 0.001\n.real -3\n.real 3\n",
     " add_1067 d0 r0 r1\n add_1067 d1 r1 r0\n add_1067 d2 r2 r3\n add_1067 d3 r4 r5\n",
     "d0 f=0x202 real -0\nd1 f=0x202 real 0\nd2 f=0x202 real -0\nd3 f=0x202 real 0\n", {}},
    {"zero differences take the first sign", 2, ".real -2.5\n.real 2.5\n",
     " subtract_1084 d0 r0 r0\n subtract_1084 d1 r1 r1\n",
     "d0 f=0x202 real -0\nd1 f=0x202 real 0\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    // A whole factor adds no decimals: the digit-string product keeps every decimal of the text, even
    // beyond the precision (the text 0.001 times 5 at two decimals is the text 0.005).
    {"a text times a whole number keeps its decimals", 2, ".str \"0.001\"\n.real 5\n.str \"0.125\"\n",
     " let_ds_1426 d1 s0\n multiply_1056 d0 d1 r0\n let_ds_1426 d3 s1\n multiply_1056 d2 d3 r0\n",
     "d0 f=0x404 str \"0.005\"\nd1 f=0x404 str \"0.001\"\nd2 f=0x404 str \"0.625\"\nd3 f=0x404 str \"0.125\"\n", {}},
    // A quotient of a text dividend keeps 2p of its decimals, enough for the p-th of the quotient.
    {"a text dividend keeps its decimals up to twice the precision", 2,
     ".str \"12.3456\"\n.real 0.5\n.str \"1.999\"\n",
     " let_ds_1426 d1 s0\n divide_1107 d0 d1 r0\n let_ds_1426 d3 s1\n divide_1107 d2 d3 r0\n",
     "d0 f=0x202 real 24.69\nd1 f=0x404 str \"12.3456\"\nd2 f=0x202 real 3.99\nd3 f=0x404 str \"1.999\"\n", {}},
    {"a text dividend at one decimal", 1, ".str \"0.19\"\n.str \"0.2\"\n",
     " let_ds_1426 d1 s0\n let_ds_1426 d2 s1\n divide_1104 d0 d1 d2\n",
     "d0 f=0x202 real 0.9\nd1 f=0x404 str \"0.19\"\nd2 f=0x404 str \"0.2\"\nd3 f=0x0 unassigned\n", {}},
    // A dividend smaller than the divisor is the remainder as it stands, every decimal kept.
    {"a remainder of a smaller dividend is the dividend", 2,
     ".str \"0.001\"\n.real 7\n.str \"1.23456\"\n.str \"12345678901234567890\"\n",
     " let_ds_1426 d1 s0\n mod_1291 d0 d1 r0\n let_ds_1426 d2 s1\n let_ds_1426 d3 s2\n mod_1288 d1 d2 d3\n",
     "d0 f=0x202 real 0.001\nd1 f=0x202 real 1.23456\nd2 f=0x404 str \"1.23456\"\n"
     "d3 f=0x404 str \"12345678901234567890\"\n", {}},
    {"a remainder of a smaller dividend in the truncating mode", 0, ".str \"-0.5\"\n.real 3\n",
     " let_ds_1426 d1 s0\n mod_1290 d0 d1 r0\n",
     "d0 f=0x202 real -0.5\nd1 f=0x404 str \"-0.5\"\nd2 f=0x0 unassigned\nd3 f=0x0 unassigned\n", {}},
    // One real temporary read as both operands is one number, its text in both.
    {"a temporary read twice in one instruction", 2, ".str \"123456789012345678901234.5\"\n.real 1\n",
     " let_ds_1426 d1 s0\n multiply_1062 y0 d1 r0\n subtract_1099 d0 y0 y0\n multiply_1062 y0 d1 r0\n"
     " add_1082 d2 y0 y0\n",
     "d0 f=0x404 str \"0\"\nd1 f=0x404 str \"123456789012345678901234.5\"\n"
     "d2 f=0x404 str \"246913578024691357802469\"\nd3 f=0x0 unassigned\n", {}},
};

}  // namespace

// Shows results on both sides of the bound. At nine decimals 4503598 + 1 stays a double, while
// 4503599 + 1 becomes the text "4503600"; in floating mode at four decimals 2^38 is a double and
// 2^39 a text. The cut of the operands shows as well: in mode 2 at precision 0, 2.5 * 2.5 is 2 * 2
// = 4, not 6.25 cut to 6, and 0.1 + 0.1 is 0.
TEST(ArithPrograms, EachModeAtPrecisions0And4And9) { check(kModesByPrecision, std::size(kModesByPrecision)); }
TEST(ArithPrograms, SettledDifferences) { check(kSettled, std::size(kSettled)); }

// Operands lose their fraction first: 2.7 * 3 is 2 * 3 = 6, not 8. Adding 0 returns the other
// operand whole, 2.7, yet subtracting 0 from 2.7 gives 2. The double quotient 0.3 / 0.1 falls just
// below 3, and the expected 3 shows that the exact routine takes over. Functions round instead of
// cutting, so the sine of 30 degrees, 0.5, becomes 1. The loop to 2.5 compares whole parts: it
// runs for 1 and 2 and leaves with 3.
TEST(ArithPrograms, TruncatingMode) { check(kMode1, std::size(kMode1)); }
// Results are cut, not rounded: 1.235 + 1 is 2.23 and 1 / 8 is 0.12. Adding 0 keeps 1.235 whole,
// while subtracting 0 cuts it to 1.23. The loop from 0.001 up to 1 compares at two decimals, so
// 1.001 counts as 1.00 and the body runs once; 2.001 then ends it, the variable itself staying
// uncut. A square root of a negative number raises error 66 and gives 0.
TEST(ArithPrograms, PrecisionMode) { check(kMode2, std::size(kMode2)); }
// Results keep the rounding noise of doubles, as in 0.1 + 0.2, and an overflow gives inf without
// an error. Zeros depart from plain IEEE: 5 / 0 raises 24 and gives 0, and 0 / -5 and -5 * 0 give
// 0 rather than -0. In the loop ten steps of 0.1 add up to just under 1, so the body runs a tenth
// time and the variable ends at 1.0999999999999999.
TEST(ArithPrograms, FloatingMode) { check(kMode3, std::size(kMode3)); }

// Every slot of the table that arith owns runs its handler: no arithmetic slot is left empty.
TEST(ArithPrograms, EverySlotRuns) {
    int ran = 0;
    for (int s = 0; s < INTERP_SLOTS; ++s) {
        // Slots with another owner are passed over, so a slot missing from the owner table would
        // go unnoticed here; the total at the end catches that.
        if (interp_slot_owner[s] != 'a') continue;
        // An ASSERT, since there is no point in building and running an instruction whose slot has
        // no handler.
        ASSERT_NE(interp_func[s], interp_empty_slot) << s;
        std::string name = interp_slot_name[s];
        // The search starts at 1 to step over the leading underscore. In "_2b_add_1067" it finds
        // the one at index 3, and the name starts at 4.
        name = name.substr(name.find('_', 1) + 1);   // _2b_add_1067 -> add_1067
        std::string ins = " " + name;
        // The format holds one letter for each operand word; the loop turns each letter into an
        // operand of the right kind until the closing zero.
        const char* f = interp_format((uint32_t)s);
        for (int k = 0; f[k]; ++k) {
            char c = f[k];
            // The result is the first operand, or the second when a jump label comes first, as in
            // the for/next instructions.
            bool result = k == 0 || (k == 1 && (f[0] == 'l' || f[0] == 'L'));
            // The label is the line right after the instruction, so the program reaches the exit
            // whether or not the jump is taken.
            if (c == 'l' || c == 'L') ins += " @done";
            else if (c == 'r') ins += " r0";
            else if (c == 'R') ins += result ? " y0" : " r0";
            else ins += result ? " d0" : " d1";
        }
        // Both locals are set to 3 before the instruction, the same value as r0. No operand is
        // unassigned, no divisor is zero and no root is taken of a negative number, so any error
        // comes from the handler itself. One real temporary is declared because a result may go to
        // y0.
        std::string src = ".main\n.locals 2\n.rtemps 1\n.precision 4\n.real 3\n let_dr_1421 d1 r0\n"
                          " let_dr_1421 d0 r0\n" + ins + "\n.label done\ndone:\n exit_69\n";
        run_result r = run_src(src);
        EXPECT_TRUE(r.hook) << ins;
        // Only a run without errors is asked for here; the values are left to the tables above.
        EXPECT_TRUE(r.errors.empty()) << ins;
        ++ran;
    }
    // The number of slots marked 'a' in the owner table. It has to be changed along with the table
    // when an arithmetic slot is added or removed.
    EXPECT_EQ(ran, 171);
}
