// Tables of small assembled main programs for the opcode suites: each case is run by the interpreter
// loop and its named locals and the run-time errors it reported are compared with the case's.
#pragma once
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "interp/interp_fixture.h"
#include "interp/slots.h"

namespace prog_table {

struct prog {
    const char* name;
    const char* consts;   // directives before the code (.int, .real, .str, .array ...)
    const char* body;     // instructions; the program ends after them
    const char* expect;   // lines of the variables' dump that must appear ("d0 f=0x101 int 3")
    std::vector<int64_t> errors;
    int precision = 4;
};

inline std::string source(const prog& p, int locals = 32) {
    return ".main\n.locals " + std::to_string(locals) + "\n.rtemps 4\n.itemps 20\n.stemps 4\n.refs 4\n.precision " +
           std::to_string(p.precision) + "\n" + p.consts + p.body + "\n exit_69\n";
}

// Every expected line is a line of the dump.
inline void expect_lines(const std::string& dump, const char* expect, const char* name) {
    std::istringstream want(expect);
    std::string line;
    while (std::getline(want, line)) {
        if (line.empty()) continue;
        EXPECT_NE(("\n" + dump).find("\n" + line + "\n"), std::string::npos) << name << ": no line \"" << line
                                                                             << "\" in\n" << dump;
    }
}

inline run_result run(const prog& p) { return run_src(source(p)); }

// Runs each case to its end and checks its variables and errors.
inline void check(const prog* cases, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const prog& p = cases[k];
        run_result r = run(p);
        EXPECT_TRUE(r.hook) << p.name << " did not run to its end";
        expect_lines(r.dump, p.expect, p.name);
        EXPECT_EQ(r.errors, p.errors) << p.name;
    }
}

// A handler's family: its symbol without the trailing slot number (_3a_cat_58 -> _3a_cat).
inline std::string family_of(const char* handler) {
    std::string h = handler;
    return h.substr(0, h.rfind('_'));
}

// Every written slot whose handler belongs to one of the families.
template <size_t N>
std::vector<int> slots_of(const char* const (&families)[N]) {
    std::set<std::string> fams(std::begin(families), std::end(families));
    std::vector<int> out;
    for (int s = 0; s < INTERP_SLOTS; ++s)
        if (interp_slot_name[s] && fams.count(family_of(interp_slot_name[s]))) out.push_back(s);
    return out;
}

}  // namespace prog_table
