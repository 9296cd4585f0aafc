// Modules the interpreter's check must refuse, assembled as a user assembles them: a module's
// source, the refusal expected (the instruction and the reason), and vobjasm run over it in the
// machine's folder. Shared by the suites of the assembler's and the loader's refusals.
#pragma once
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/machine/booted_machine.h"

namespace q4test {

struct bad_module {
    const char* name;
    const char* source;
    const char* why;   // the refusal: the instruction and the reason
};

// vobjasm (extra arguments first) over source, written to DIR/name.s, into DIR/name.vobj: its exit
// status, its messages in *log.
inline int vobjasm(const booted_machine& m, const std::string& name, const std::string& source,
                   const std::vector<std::string>& extra, std::string* log) {
    const std::string src = m.dir + name + ".s";
    std::ofstream(src) << source;
    std::vector<std::string> argv{Q4_VOBJASM};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-o", m.dir + name + ".vobj", src});
    return m.run(argv, log);
}

// What vobjasm wrote for name (empty when it wrote nothing).
inline std::string module_bytes(const booted_machine& m, const std::string& name) {
    std::ifstream f(m.dir + name + ".vobj", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace q4test
