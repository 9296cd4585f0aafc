// vobjasm: assembles the text form of an object module into a module file.
//   vobjasm [--big|--little] [--unchecked] [-o OUT] SOURCE   (OUT defaults to SOURCE with .vobj; "-" reads
//   stdin). A module the loader would refuse is not written unless --unchecked asks for it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
#include "interp/interp.h"
#include "vobjlib/vobj_asm.h"

// Turns the text form of a module into bytes, asks the interpreter's own check whether they would
// load, and writes them to a file. main gathers the options, reads the whole source into one
// string, assembles it and passes the result with its source-line table to refused. Nothing is
// opened for writing until both steps have passed, so an error leaves an existing output file
// untouched. With --unchecked the check is skipped, but the source must still assemble.
static const char* const kHelp =
    "Usage: vobjasm [--big|--little] [--unchecked] [-o OUT] SOURCE\n"
    "Assemble the text form of a BASIC object module into a module file (there is\n"
    "no BASIC compiler: programs and subroutines are written in this text form).\n"
    "The language is described in docs/vobjasm.md; vobjdis lists a module back as\n"
    "text.\n"
    "  -o OUT          the module file [SOURCE with its extension made .vobj;\n"
    "                  a.vobj for '-']\n"
    "  --little, -l    write the module in little-endian byte order [as the source\n"
    "                  says with .order; little when it says nothing]\n"
    "  --big, -b       write it in big-endian byte order\n"
    "  --unchecked     write the module even when the loader would refuse it (to\n"
    "                  try the loader's refusal)\n"
    "  -h, --help      show this help\n"
    "SOURCE '-' reads standard input. To call the module from a client, put it in\n"
    "hexadecimal into an item of BP, catalog it (CATALOG BP NAME) and call it with\n"
    "KLSubCall: the README's recipe shows each step.\n"
    "A module that the machine's loader would refuse (an operand beyond the counts\n"
    "the source declares, a constant as a result, a string temporary that a path\n"
    "reads unwritten or reads twice after one write, a reference slot beyond the\n"
    "arguments used before a path binds it, a branch outside the code) is not\n"
    "written: the instruction, its source line and the reason are named.\n"
    "Exit status: 0 written, 1 the source has an error (its line or instruction is\n"
    "named) or a file could not be read or written, 2 bad usage.\n";

// The loader's verdict on the module, on a copy (verification converts a module of the other byte
// order in place); "" when it would load. An instruction refused is placed at its source line.
static std::string refused(const std::vector<uint8_t>& m, const std::vector<vobj_source_line>& lines) {
    // The caller writes m out afterwards, so it must keep the byte order it was assembled in.
    std::vector<uint8_t> copy(m);
    objhdr_t* hdr = reinterpret_cast<objhdr_t*>(copy.data());
    // Stays -1 unless the check places the fault at an instruction, which is how a fault of the
    // module as a whole is told apart below.
    int64_t word = -1;
    const int rc = tesk_interp_check_at(hdr, copy.size(), nullptr, &word);
    if (rc == vobj_err::OK) return "";
    char why[200];
    tesk_interp_fault_text(hdr, rc, word, why, sizeof why);
    const int line = word >= 0 ? vobj_line_of_word(lines, word) : 0;
    return line ? "line " + std::to_string(line) + ": " + why : why;
}

static int usage() {
    std::fprintf(stderr, "usage: vobjasm [--big|--little] [--unchecked] [-o OUT] SOURCE\nTry 'vobjasm --help'.\n");
    return 2;
}

int main(int argc, char** argv) {
    std::string src, out;
    int order = 0;  // 0 as the source says, 1 little, 2 big
    bool unchecked = false;
    // Arguments are handled from left to right: of several order options the last wins, and --help
    // ends the run unless a bad argument came before it.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--big" || a == "-b") order = 2;
        else if (a == "--little" || a == "-l") order = 1;
        else if (a == "--unchecked") unchecked = true;
        else if (a == "-o" && i + 1 < argc) out = argv[++i];
        else if (a.size() > 1 && a[0] == '-') return usage();
        else if (src.empty()) src = a;
        else return usage();
    }
    if (src.empty()) return usage();
    std::stringstream text;
    if (src == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream f(src);
        if (!f) {
            std::fprintf(stderr, "vobjasm: cannot read %s\n", src.c_str());
            return 1;
        }
        text << f.rdbuf();
    }
    std::string t = text.str();
    // The order is passed on as source text. The leading newline keeps it off a last line that has
    // no line end, and adding it at the end leaves the source's line numbers as they were.
    if (order == 1) t += "\n.order little\n";
    if (order == 2) t += "\n.order big\n";
    std::vector<uint8_t> m;
    std::vector<vobj_source_line> lines;
    std::string err;
    if (!vobj_assemble(t, m, err, &lines)) {
        std::fprintf(stderr, "vobjasm: %s: %s\n", src.c_str(), err.c_str());
        return 1;
    }
    // An empty reason means either that the check passed or that it was not asked for.
    const std::string why = unchecked ? "" : refused(m, lines);
    if (!why.empty()) {
        std::fprintf(stderr, "vobjasm: %s: %s\n", src.c_str(), why.c_str());
        return 1;
    }
    if (out.empty()) {
        out = src == "-" ? "a.vobj" : src;
        size_t dot = out.rfind('.');
        // A dot counts as the start of an extension only when no slash follows it: "src/prog.txt"
        // gives "src/prog.vobj", while "lib.d/prog" keeps its folder name and gives
        // "lib.d/prog.vobj".
        if (dot != std::string::npos && out.find('/', dot) == std::string::npos) out.erase(dot);
        out += ".vobj";
    }
    std::ofstream o(out, std::ios::binary);
    o.write((const char*)m.data(), (std::streamsize)m.size());
    // A failed open is caught here too: it leaves the stream in a failed state, and the write then
    // does nothing.
    if (!o) {
        std::fprintf(stderr, "vobjasm: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
