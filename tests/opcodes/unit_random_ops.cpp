// Programs built from random sequences of the string, dynamic-array, field, matrix and search
// handlers over random strings, numbers and arrays. Run under the sanitizers they show no memory
// error and no leak; after each run the module's string constants and the run time's static strings
// are what they were. Every slot of these families also runs once on its own.
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "interp/slots.h"
#include "prog_table.h"
#include "runtime/value.h"

namespace {

// The families exercised (the handler's symbol without its slot).
const char* const kFamilies[] = {
    "_3a_cat", "_10_multicat_02", "_10_multicat_03", "_10_multicat_04", "_10_multicat_05",
    "_10_multicat_06", "_10_multicat_07", "_let_cat", "_4f_tab", "_47_substr", "_c76f_rsubstr",
    "_53_space", "_63_char", "_6b_seq", "_6c_len", "_61_trim", "_c732_etrim", "_d6_fold", "_c731_scan",
    "_4a_format", "_6e_iconv", "_6f_oconv", "_c1_item_conv", "_73_str", "_71_ascii", "_72_ebcdic",
    "_bd_soundex", "_c733_squote", "_c737_dquote", "_91_insert", "_92_replace", "_let_replace",
    "_93_extract", "_94_delete", "_b7_extract", "_cc_extract", "_95_locate", "_c753_elocates1",
    "_c754_elocates2", "_c73f_remove", "_c71a_am", "_c71b_vm", "_c71c_svm", "_dc_ovly_subs",
    "_let_subs", "_cd_replace", "_66_field", "_5b_field_store", "_c74c_efield", "_1d_vector",
    "_ce_matrix", "_9d_dim", "_c701_dim_2", "_77_copymat", "_c707_matparse", "_c708_matbuild",
    "_c71d_inmatvar", "_c71e_inmat", "_78_index", "_87_count", "_9f_dcount", "_bf_occurs", "_be_sort",
    "_c74a_sortx", "_c730_swap", "_c738_convert_fn", "_c739_exchange", "_d5_convert",
};

std::vector<int> family_slots() { return prog_table::slots_of(kFamilies); }
using prog_table::family_of;

// The instruction's name as the assembler reads it: the symbol without its leading underscore and
// opcode (_3a_cat_58 -> cat_58).
std::string ins_name(int slot) {
    std::string h = interp_slot_name[slot];
    std::string fam = family_of(h.c_str());
    size_t u = fam.find('_', 1);
    bool typed = fam.size() > 1 && !std::isxdigit((unsigned char)fam[1]);
    return typed ? h.substr(1) : h.substr(u + 1);
}

// Locals d0..d8 are the program's variables; d9..d11 are the elements of array A0 (3 x 1); A1 has
// no storage in the module and is dimensioned 2 x 2 first. Constants: i0 = 2, then small integers;
// strings with marks; two reals.
constexpr int NVARS = 9;
constexpr int NSTRS = 10;
constexpr int NINTS = 6;

struct gen {
    std::mt19937 rng;
    std::string consts, code;

    explicit gen(uint32_t seed) : rng(seed) {}
    int pick(int n) { return (int)(rng() % (uint32_t)n); }
    std::string d() { return "d" + std::to_string(pick(NVARS + 3)); }
    std::string var() { return "d" + std::to_string(pick(NVARS)); }
    std::string s() { return "s" + std::to_string(pick(NSTRS)); }
    std::string i() { return "i" + std::to_string(pick(NINTS)); }
    std::string imm() { return "#" + std::to_string(pick(9) - 2); }

    std::string random_text() {
        static const char* const pieces[] = {"a", "B", "x", ",", " ", "ab", "AB", "1", "3", "\\xFE", "\\xFD",
                                             "\\xFC", "\\xFF", "'", "\\\"", "MCU", "R2"};
        std::string t;
        int n = pick(7);
        for (int k = 0; k < n; ++k) t += pieces[pick((int)std::size(pieces))];
        return t;
    }

    void make_consts() {
        consts = ".array 3 1 local:9\n.array 2 2 none\n.int 2\n";
        for (int k = 1; k < NINTS; ++k) consts += ".int " + std::to_string(pick(8) - 2) + "\n";
        for (int k = 0; k < NSTRS; ++k) consts += ".str \"" + random_text() + "\"\n";
        consts += ".real 2.5\n.real -1.7\n";
    }

    // A fresh TMP string in string temporary z (1 to 3) for a source of letter z.
    std::string zsrc(int z) {
        code += " cat_1120 z" + std::to_string(z) + " " + s() + " " + s() + "\n";
        return "z" + std::to_string(z);
    }

    // One instruction of the slot with random operands, and what keeps its results: a temporary
    // result is moved into a variable, a string variable is cut to 40 bytes so that nothing grows
    // without bound.
    void instruction(int slot) {
        const char* f = interp_format((uint32_t)slot);
        std::string ins = " " + ins_name(slot), after;
        int nz = 1, nx = 1;
        bool has_result = f[0] != 'n' && f[0] != 'w';
        for (int k = has_result ? 0 : 1; f[k]; ++k) {
            char L = f[k];
            bool result = k == 0;
            std::string o;
            if (L == 'A') {
                o = "A" + std::to_string(pick(2));
            } else if (result) {
                std::string v = var();
                if (L == 'z') {
                    o = "z0";
                    after += " let_ds_2076 " + v + " z0\n";
                } else if (L == 'x') {
                    o = "x0";
                    after += " let_di_1414 " + v + " x0\n";
                } else {
                    o = v;
                }
                if (L == 'z' || L == 'v' || L == 'S') after += " substr_71 " + v + " " + v + " #1 #40\n";
            } else if (L == 'o') {
                o = pick(2) ? "-" : "x9";
                if (o != "-") after += " let_di_1414 " + var() + " x9\n";
            } else if (L == 'v' || L == 'd' || L == 't' || L == 'D') {
                o = d();
            } else if (L == 's') {
                o = s();
            } else if (L == 'z') {
                o = zsrc(nz++);
            } else if (L == 'S') {
                int r = pick(3);
                o = r == 0 ? d() : r == 1 ? s() : zsrc(nz++);
            } else if (L == 'c') {
                o = imm();
            } else if (L == 'i') {
                o = i();
            } else if (L == 'x') {
                std::string x = "x" + std::to_string(nx++);
                code += " len_1207 " + x + " " + s() + "\n";
                o = x;
            } else if (L == 'I') {
                o = pick(2) ? d() : i();
            }
            ins += " " + o;
        }
        code += ins + "\n" + after;
    }

    // Variables given random values of every kind first.
    void prologue() {
        code = " dim_1320 A1 i0 i0\n";
        for (int v = 0; v < NVARS + 3; ++v) {
            int k = pick(3);
            std::string d = "d" + std::to_string(v);
            if (k == 0) code += " let_ds_1426 " + d + " " + s() + "\n";
            else if (k == 1) code += " let_di_2074 " + d + " " + imm() + "\n";
            else code += " let_dr_1421 " + d + " r" + std::to_string(pick(2)) + "\n";
        }
    }

    // The string constants copied into d12 onward, for the comparison after the run.
    std::string epilogue() const {
        std::string e;
        for (int k = 0; k < NSTRS; ++k) e += " let_ds_1426 d" + std::to_string(12 + k) + " s" + std::to_string(k) + "\n";
        return e;
    }
};

// Slots whose random operands would only end the program: the write-back needs an open file, and a
// DIM of a count below 1 is error 42 (DIM has its own table of programs).
bool random_ok(int slot) {
    std::string fam = family_of(interp_slot_name[slot]);
    return fam != "_cd_replace" && fam != "_9d_dim";
}

std::string source(const std::string& consts, const std::string& code) {
    return ".main\n.locals " + std::to_string(12 + NSTRS) + "\n.rtemps 4\n.itemps 20\n.stemps 12\n.refs 4\n.precision 4\n" +
           consts + code + "\n exit_69\n";
}

// The dump's lines of the variables d12 onward.
std::string tail_lines(const std::string& dump) {
    size_t at = dump.find("\nd12 ");
    return at == std::string::npos ? std::string() : dump.substr(at + 1);
}

void expect_statics_intact() {
    EXPECT_EQ(_str_null->l, 0);
    EXPECT_EQ(_str_zero->l, 1);
    EXPECT_EQ(_str_zero->s[0], '0');
    EXPECT_EQ(_str_am->l, 1);
    EXPECT_EQ((unsigned char)_str_am->s[0], mk::AM);
    EXPECT_EQ((unsigned char)_str_vm->s[0], mk::VM);
    EXPECT_EQ((unsigned char)_str_svm->s[0], mk::SVM);
}

}  // namespace

// Every slot of the families runs on its own, to its end.
TEST(RandomOps, EverySlotRuns) {
    std::vector<int> slots = family_slots();
    EXPECT_EQ(slots.size(), 174u);
    int ran = 0;
    for (int slot : slots) {
        ASSERT_NE(interp_func[slot], interp_empty_slot) << slot;
        if (!random_ok(slot)) continue;
        gen g(1000u + (uint32_t)slot);
        g.make_consts();
        g.prologue();
        g.instruction(slot);
        run_result r = run_src(source(g.consts, g.code));
        EXPECT_TRUE(r.hook) << interp_slot_name[slot] << "\n" << g.code;
        ++ran;
    }
    EXPECT_EQ(ran, 170);
}

// Random sequences: the only way a program may end early is the length limit (a count computed from
// a text can ask for more than a string holds); the constants are unchanged after every run.
TEST(RandomOps, RandomSequences) {
    std::vector<int> slots;
    for (int s : family_slots())
        if (random_ok(s)) slots.push_back(s);
    int completed = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        gen g(seed);
        g.make_consts();
        g.prologue();
        for (int n = 0; n < 60; ++n) g.instruction(slots[(size_t)g.pick((int)slots.size())]);
        run_result r = run_src(source(g.consts, g.code + g.epilogue()));
        if (!r.hook) {
            EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), 907), r.errors.end())
                << "seed " << seed << "\n" << g.code;
        } else {
            ++completed;
            run_result fresh = run_src(source(g.consts, g.epilogue()));
            EXPECT_EQ(tail_lines(r.dump), tail_lines(fresh.dump)) << "seed " << seed;
        }
        expect_statics_intact();
    }
    EXPECT_GE(completed, 45);
}
