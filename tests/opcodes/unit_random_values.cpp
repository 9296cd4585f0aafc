// Programs built from random sequences of the logic, number, date and system-value handlers and of
// the array-element, constant-store and quick-test operations, over random strings, numbers and
// arrays. Run under the sanitizers they show no memory error and no leak; after each run the
// module's string constants and the run time's static strings are what they were.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "interp/slots.h"
#include "prog_table.h"
#include "runtime/value.h"

namespace {

// The families exercised (the handler's symbol without its slot): every handler of them runs on
// values alone, without branching or calling.
const char* const kFamilies[] = {
    "_21_or", "_26_and", "_23_not", "_25_le", "_3c_lt", "_3d_eq", "_62_match", "_d1_equals", "_cb_assigned",
    "_c73b_comparest", "_41_abs", "_4e_negate", "_69_int", "_60_rnd", "_59_num", "_99_alpha",
    "_c734_maximum", "_c735_minimum", "_c736_summation", "_cf_sum", "_b5_dtx", "_b6_xtd", "_64_date",
    "_75_time", "_74_timedate", "_67_col1", "_68_col2", "_88_sysfunc", "_c76e_sysfuncnn", "_cvta_vect",
    "_cvta_vect_2", "_cvtb_vect", "_cvtb_vect_2", "_cvti_vect", "_cvti_vect_2", "_cvtr_vect", "_cvtr_vect_2",
    "_cvts_vect", "_cvts_vect_2", "_cvta_mat", "_cvtb_mat", "_cvti_mat", "_cvtr_mat", "_cvts_mat",
    "_letd_vect", "_letd_vect_2", "_leti_vect", "_leti_vect_2", "_letr_vect", "_letr_vect_2", "_lets_vect",
    "_lets_vect_2", "_clone_mat", "_let_dmat_i", "_let_dmat_r", "_let_dmat_s", "_let_dmat_d", "_let_dyn_dmat",
    "_let_dmat_dyn", "_let_ds_null", "_let_di_0", "_let_di_1", "_is_str_eq_1", "_is_str_null", "_int_eq",
    "_copy_sdata", "_free_temp",
};

// Both tests take their slots from here, so a family added to the list is covered by the single
// runs and by the random sequences.
std::vector<int> family_slots() { return prog_table::slots_of(kFamilies); }
using prog_table::family_of;

// The assembler's name of a slot: the symbol without its leading underscore (and its opcode).
std::string ins_name(int slot) {
    std::string h = interp_slot_name[slot];
    // An opcode prefix is two hex digits and an underscore, as in _21_or. A name such as
    // _copy_sdata_2111 has none and loses only its first underscore, becoming copy_sdata_2111.
    bool typed = !std::isxdigit((unsigned char)h[1]) || !std::isxdigit((unsigned char)h[2]) || h[3] != '_';
    // Four-digit opcodes such as _c73b_comparest fail the two-digit test above, so they are
    // recognised here by _c7 and an underscore at index 5.
    if (h.rfind("_c7", 0) == 0 && h.size() > 5 && h[5] == '_') typed = false;
    if (typed) return h.substr(1);
    return h.substr(h.find('_', 1) + 1);
}

// d0..d8 the program's variables, d9..d11 array A0 (3 x 1), d12..d15 array A1 (2 x 2); the string
// constants are copied into d16 onward at the end.
constexpr int NVARS = 9;
// source() reserves 16 + NSTRS locals, one for each constant that epilogue() copies.
constexpr int NSTRS = 8;

// Builds the text of one program. make_consts() writes the constants, prologue() gives every
// variable and array element a value, and each instruction() appends one handler with fitting
// operands; the tests then add epilogue() when they want the constants compared. All choices come
// from rng in call order, so a seed reproduces its program, and an extra pick() anywhere changes
// everything after it.
struct gen {
    std::mt19937 rng;
    std::string consts, code;
    int nref = 0;

    explicit gen(uint32_t seed) : rng(seed) {}
    // Gives 0 to n - 1; n must be above zero because it is the divisor.
    int pick(int n) { return (int)(rng() % (uint32_t)n); }
    std::string var() { return "d" + std::to_string(pick(NVARS)); }
    // Reaches d0 to d15: the nine variables, the three elements of A0 and the four of A1. It stops
    // short of d16, where the copies of the constants go.
    std::string d() { return "d" + std::to_string(pick(NVARS + 7)); }
    std::string s() { return "s" + std::to_string(pick(NSTRS)); }
    std::string i() { return "i" + std::to_string(pick(4)); }
    std::string sub() { return "#" + std::to_string(1 + pick(2)); }

    std::string random_text() {
        // The doubled backslashes leave the mark escapes for the assembler to decode. The run of
        // twenty nines is larger than a 64-bit integer can hold, and drawing no piece at all gives
        // an empty string.
        static const char* const pieces[] = {"a", "B", "x", "12", "-3", ".5", "7", "FF", "1N", "\\xFE", "\\xFD",
                                             "\\xFC", "0", "99999999999999999999", " "};
        std::string t;
        int n = pick(5);
        for (int k = 0; k < n; ++k) t += pieces[pick((int)std::size(pieces))];
        return t;
    }

    void make_consts() {
        // The counts here are tied to the pickers: i() expects four integers and src() three
        // reals. The arrays lie over locals 9 to 11 and 12 to 15, so ordinary variable operands
        // also touch their elements.
        consts = ".array 3 1 local:9\n.array 2 2 local:12\n.int 1\n.int 2\n.int 0\n.int -4\n";
        for (int k = 0; k < NSTRS; ++k) consts += ".str \"" + random_text() + "\"\n";
        consts += ".real 2.5\n.real -1.75\n.real 12345678901234567\n";
    }

    // Returns the operand text for a format letter. For a temporary it first appends an
    // instruction that fills it, which works because instruction() appends its own line only after
    // all operands are made. The operand's position n numbers the temporary, so two in one
    // instruction never collide, and number 0 stays free for the result.
    std::string src(char L, int n) {
        std::string k = std::to_string(n);
        switch (L) {
        case 'r': return "r" + std::to_string(pick(3));
        case 'y': code += " cvt_sr_1408 y" + k + " " + s() + "\n"; return "y" + k;
        case 'z': code += " copy_sdata_2111 z" + k + " " + s() + "\n"; return "z" + k;
        case 'x': code += " cvt_di_2053 x" + k + " " + d() + "\n"; return "x" + k;
        case 'a': code += " getaddr_59 &" + k + " " + d() + "\n"; return "&" + k;
        case 'A': return "A" + std::to_string(pick(2));
        case 'o': return pick(2) ? "-" : "x9";
        case 's': return s();
        case 'i': return i();
        case 'c': return sub();
        case 'I': return pick(2) ? d() : i();
        case 'B': return pick(2) ? d() : src('x', n);
        // Nested picks give a y temporary, a variable and a real constant one chance in three
        // each.
        case 'R': return pick(3) == 0 ? src('y', n) : pick(2) ? d() : src('r', n);
        case 'S': return pick(3) == 0 ? src('z', n) : pick(2) ? d() : s();
        default: return d();   // d t u v D
        }
    }

    // Keeps a temporary result in a variable, so that a TMP value is owned.
    std::string dest(char L, std::string* after) {
        // A result goes to d0 to d8 directly, or to temporary 0 followed by a move, which the
        // caller places behind the instruction.
        std::string v = var();
        switch (L) {
        case 'x': *after = " let_di_1414 " + v + " x0\n"; return "x0";
        case 'y': *after = " let_dr_2075 " + v + " y0\n"; return "y0";
        case 'z': *after = " let_ds_2076 " + v + " z0\n"; return "z0";
        case 'a': *after = " let_dd_1410 " + v + " &0\n"; return "&0";
        default: return v;
        }
    }

    // A subscript inside both arrays (rows 1 or 2, column 1), by its letter.
    std::string subscript(char L, int n, bool column) {
        // The column is fixed at 1 because A0 has a single column; the row stays at 1 or 2 because
        // A1 has only two rows.
        int v = column ? 1 : 1 + pick(2);
        std::string k = std::to_string(n);
        if (L == 'c') return "#" + std::to_string(v);
        // Row and column both use d8. If both are read from it, the column's 1 is written last and
        // serves for both, which is still inside either array. An x subscript is copied out before
        // d8 is written again.
        std::string dv = "d" + std::to_string(NVARS - 1);
        code += " let_di_2074 " + dv + " #" + std::to_string(v) + "\n";
        if (L != 'x') return dv;
        code += " cvt_di_2053 x" + k + " " + dv + "\n";
        return "x" + k;
    }

    void instruction(int slot) {
        const char* f = interp_format((uint32_t)slot);
        std::string name = interp_slot_name[slot];
        // Element handlers need subscripts within the array. clone_mat also has _mat_ in its name
        // but is excluded, so its operands are drawn like ordinary ones.
        bool element = (name.find("_vect") != std::string::npos || name.find("_mat_") != std::string::npos) &&
                       name.find("dmat") == std::string::npos && name.find("clone") == std::string::npos;
        int nsubs = name.find("_mat_") != std::string::npos ? 2 : 1;
        std::string ins = " " + ins_name(slot), after;
        // A format starting with n or w has no result operand, so the operands begin at index 1.
        bool has_result = f[0] != 'n' && f[0] != 'w';
        int after_a = -1;
        for (int k = has_result ? 0 : 1; f[k]; ++k) {
            std::string o;
            // With the array at index 1 of a _mat_ format, index 2 becomes the row and index 3 the
            // column. Operands beyond the subscripts are drawn freely by src().
            if (k == 0) o = dest(f[k], &after);
            else if (element && after_a >= 0 && k - after_a <= nsubs) o = subscript(f[k], k, k - after_a == 2);
            else o = src(f[k], k);
            if (f[k] == 'A' && after_a < 0) after_a = k;
            ins += " " + o;
        }
        // The instructions that load the operands are already in code, so the order is load,
        // operate, then save the result.
        code += ins + "\n" + after;
    }

    void prologue() {
        // NVARS + 7 is 16, so the array elements receive values as well as the variables.
        for (int v = 0; v < NVARS + 7; ++v) {
            std::string dv = "d" + std::to_string(v);
            int k = pick(3);
            if (k == 0) code += " let_ds_1426 " + dv + " " + s() + "\n";
            else if (k == 1) code += " let_di_2074 " + dv + " #" + std::to_string(pick(5)) + "\n";
            else code += " let_dr_1421 " + dv + " r" + std::to_string(pick(3)) + "\n";
        }
    }

    std::string epilogue() const {
        std::string e;
        // The random instructions cannot name d16 and above, so a difference there points to a
        // constant changed in place.
        for (int k = 0; k < NSTRS; ++k) e += " let_ds_1426 d" + std::to_string(16 + k) + " s" + std::to_string(k) + "\n";
        return e;
    }
};

std::string source(const std::string& consts, const std::string& code) {
    // The temporary counts must cover the names gen uses: x9 needs more than nine integer
    // temporaries, and the others are numbered by operand position.
    return ".main\n.locals " + std::to_string(16 + NSTRS) + "\n.rtemps 4\n.itemps 12\n.stemps 4\n.refs 4\n.precision 4\n" +
           consts + code + "\n exit_69\n";
}

std::string tail_lines(const std::string& dump) {
    // The newline and the space around d16 make it match only a whole name at the start of a line.
    // The result runs to the end of the dump.
    size_t at = dump.find("\nd16 ");
    return at == std::string::npos ? std::string() : dump.substr(at + 1);
}

void expect_statics_intact() {
    // These strings are shared by every program in the process, so a handler that wrote into one
    // would affect all later runs.
    EXPECT_EQ(_str_null->l, 0);
    EXPECT_EQ(_str_zero->l, 1);
    EXPECT_EQ(_str_zero->s[0], '0');
    EXPECT_EQ((unsigned char)_str_am->s[0], mk::AM);
    EXPECT_EQ((unsigned char)_str_vm->s[0], mk::VM);
}

}  // namespace

TEST(RandomValues, EverySlotRuns) {
    std::vector<int> slots = family_slots();
    // Guards against a family list that matches too few slots, which would let the loop pass while
    // testing little.
    EXPECT_GE(slots.size(), 200u);
    for (int slot : slots) {
        ASSERT_NE(interp_func[slot], interp_empty_slot) << slot;
        // The seed depends on the slot alone, so a failing slot gets the same program when it is
        // run again.
        gen g(7000u + (uint32_t)slot);
        g.make_consts();
        g.prologue();
        g.instruction(slot);
        run_result r = run_src(source(g.consts, g.code));
        EXPECT_TRUE(r.hook) << interp_slot_name[slot] << "\n" << g.code;
    }
    expect_statics_intact();
}

TEST(RandomValues, RandomSequences) {
    std::vector<int> slots = family_slots();
    int completed = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        gen g(seed);
        g.make_consts();
        g.prologue();
        for (int n = 0; n < 60; ++n) g.instruction(slots[(size_t)g.pick((int)slots.size())]);
        run_result r = run_src(source(g.consts, g.code + g.epilogue()));
        // The copies are made at the end of the program, so only a run that reached it has them to
        // compare. The fresh run has the same constants and nothing but the copying.
        if (r.hook) {
            ++completed;
            run_result fresh = run_src(source(g.consts, g.epilogue()));
            EXPECT_EQ(tail_lines(r.dump), tail_lines(fresh.dump)) << "seed " << seed;
        }
        expect_statics_intact();
    }
    // Up to ten of the sixty programs may end early; more would mean that too few reach the
    // comparison.
    EXPECT_GE(completed, 50);
}
