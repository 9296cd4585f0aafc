// Fuzz target: random programs, as a program generator writes them, through the assembler, the
// verifier and the interpreter. The input drives a generator of assembler text: a main program or a
// subroutine with a few variables, temporaries, constants and labels, and a run of instructions
// drawn from the computing families (strings, numbers, dynamic arrays, conversions, comparisons,
// branches, GOSUB), each operand any name the module declares, of any space its letter allows. What
// the assembler takes and the verifier accepts runs as the main program of level 0 against a
// stand-in gate until it ends, or until a look asked after kRunMs stops it. Whatever the verifier
// accepts must run without a fault: a module that would write a constant, read a string temporary
// no path wrote (or one read already) or use a reference slot nothing bound is the verifier's to
// refuse.
//
// Leaks are not looked for: a temporary a module writes and never reads is the module's leak.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fakes/level0_run.h"
#include "interp/interp.h"
#include "vobjlib/vobj_asm.h"

extern "C" int __lsan_is_turned_off(void) { return 1; }

namespace {

constexpr long kRunMs = 20;
constexpr int kLocals = 4, kItemps = 3, kRtemps = 2, kStemps = 4, kLabels = 4, kMaxInstr = 24;

// The families a generated program draws from: what computes, without files, commands or input.
const char* const kFamilies[] = {
    "abs", "add", "alpha", "am", "and", "ascii", "assigned", "cat", "char", "col1", "col2", "convert",
    "convert_fn", "cos", "count", "cvt_ab", "cvt_ai", "cvt_as", "cvt_db", "cvt_di", "cvt_ds", "cvt_id",
    "cvt_ir", "cvt_is", "cvt_rb", "cvt_rd", "cvt_ri", "cvt_rs", "cvt_sb", "cvt_sd", "cvt_si", "cvt_sr",
    "date", "dcount", "delete", "divide", "dquote", "eq", "equals", "etrim", "exchange", "exp",
    "extract", "field", "field_store", "fold", "format", "iconv", "inc_i", "inc_r", "index", "insert",
    "int", "int_eq", "is_str_eq_1", "is_str_null", "le", "len", "let_cat", "let_dd", "let_di",
    "let_di_0", "let_di_1", "let_dr", "let_ds", "let_ds_null", "let_replace", "ln", "lt", "match",
    "maximum", "minimum", "mod", "multicat_02", "multicat_03", "multiply", "negate", "not", "num",
    "occurs", "oconv", "or", "replace", "rnd", "rsubstr", "scan", "seq", "sin", "soundex", "space",
    "sqrt", "squote", "str", "substr", "subtract", "sum", "summation", "svm", "swap", "time", "trim",
    "vm", "b_false", "b_true", "branch", "gosub", "return", "getaddr"};

// Operand letters the generator can name (the others need tables it does not make).
bool usable(const char* fmt) {
    for (const char* f = fmt; *f; ++f)
        if (!strchr("nxyztuvdIBRSirsDaclmp", *f)) return false;
    return true;
}

std::vector<uint32_t>& slots() {
    static std::vector<uint32_t> s;
    return s;
}

// The assembler's name of a slot: its handler's name without the leading '_' and the opcode
// ("_0b_b_false_11" is b_false_11, "_cvt_ab_2091" is cvt_ab_2091).
std::string asm_name(uint32_t slot) {
    std::string n = interp_slot_name[slot] ? interp_slot_name[slot] : "";
    if (!n.empty() && n[0] == '_') n.erase(0, 1);
    const size_t u = n.find('_');
    const bool hex = (u == 2 || u == 4) && n.find_first_not_of("0123456789abcdef") >= u;
    return hex ? n.substr(u + 1) : n;
}

bool of_family(uint32_t slot, const char* family) {
    return asm_name(slot) == std::string(family) + "_" + std::to_string(slot);
}

void find_slots() {
    for (uint32_t s = 0; s < INTERP_SLOTS; ++s) {
        if (!interp_slot_filled(s) || !usable(interp_format(s))) continue;
        for (const char* f : kFamilies)
            if (of_family(s, f)) {
                slots().push_back(s);
                break;
            }
    }
}

// The input as a stream of choices (0 once it is used up).
struct choices {
    const uint8_t* d;
    size_t n, at = 0;
    unsigned next(unsigned range) { return range ? (at < n ? d[at++] : 0) % range : 0; }
};

struct shape {
    int nargs;    // -1: a main program
    int nrefs;
};

std::string operand(choices& c, char letter, const shape& s) {
    auto pick = [&](const char* p, int n) { return std::string(p) + std::to_string(c.next(unsigned(n))); };
    switch (letter) {
    case 'x': return pick("x", kItemps);
    case 'y': return pick("y", kRtemps);
    case 'z': return pick("z", kStemps);
    case 't': case 'u': case 'v': case 'd': return pick("d", kLocals);
    case 'i': return pick("i", 3);
    case 'r': return pick("r", 2);
    case 's': return pick("s", 4);
    case 'I': case 'B': { const unsigned k = c.next(3); return k == 0 ? pick("x", kItemps) : k == 1 ? pick("i", 3) : pick("d", kLocals); }
    case 'R': { const unsigned k = c.next(3); return k == 0 ? pick("y", kRtemps) : k == 1 ? pick("r", 2) : pick("d", kLocals); }
    case 'S': { const unsigned k = c.next(3); return k == 0 ? pick("z", kStemps) : k == 1 ? pick("s", 4) : pick("d", kLocals); }
    case 'D': return s.nrefs > 0 && c.next(2) ? pick("&", s.nrefs) : pick("d", kLocals);
    case 'a': return s.nrefs > 0 ? pick("&", s.nrefs) : "&0";
    case 'c': case 'm': case 'p': return "#" + std::to_string(c.next(6));
    case 'l': return pick("@L", kLabels);
    }
    return "-";
}

// The program's text: a header, the instructions with the labels placed among them, and an end
// that every label reaches.
std::string program(choices& c) {
    shape s;
    s.nargs = int(c.next(4)) - 1;
    s.nrefs = (s.nargs > 0 ? s.nargs : 0) + int(c.next(3));
    std::string t = s.nargs < 0 ? ".main\n" : ".sub " + std::to_string(s.nargs) + "\n";
    if (s.nargs > 0) t += ".argkinds " + std::string(size_t(s.nargs), 'D') + "\n";
    t += ".refs " + std::to_string(s.nrefs) + "\n.locals " + std::to_string(kLocals) + "\n.itemps " +
         std::to_string(kItemps) + "\n.rtemps " + std::to_string(kRtemps) + "\n.stemps " + std::to_string(kStemps) + "\n";
    t += ".int 0\n.int 1\n.int 3\n.real 1.5\n.real -2\n.str \"\"\n.str \"ab\"\n.str \"MCU\"\n.str \"12\"\n";
    const int count = 1 + int(c.next(kMaxInstr));
    std::vector<int> label_at(kLabels);
    for (int& a : label_at) a = int(c.next(unsigned(count + 1)));
    for (int i = 0; i <= count; ++i) {
        for (int k = 0; k < kLabels; ++k)
            if (label_at[k] == i) t += "L" + std::to_string(k) + ":\n";
        if (i == count) break;
        const uint32_t slot = slots()[c.next(unsigned(slots().size()))];
        t += " " + asm_name(slot);
        for (const char* f = interp_format(slot); *f; ++f)
            if (*f != 'n') t += " " + operand(c, *f, s);
        t += "\n";
    }
    t += s.nargs < 0 ? " exit_69\n" : " return_82\n";
    return t;
}

char g_name[] = "FUZZGEN";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    level0_run::install();
    find_slots();
    if (slots().empty()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    choices c{d, n};
    const std::string text = program(c);
    std::vector<uint8_t> module;
    std::string err;
    if (!vobj_assemble(text, module, err)) return 0;
    std::vector<uint8_t> checked = module;
    if (tesk_interp_check((objhdr_t*)checked.data(), checked.size()) != vobj_err::OK) return 0;
    // A subroutine is verified only: level 0 runs main programs (a subroutine's refused there).
    if (((objhdr_t*)checked.data())->nargs >= 0) return 0;
    static std::vector<uint8_t> image;
    level0_run::lay_out(module.data(), module.size(), g_name, image);
    level0_run::run(image, g_name, kRunMs);
    return 0;
}
