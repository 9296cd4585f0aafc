// vobjdis: lists an object module as assembler text, with both checksums and the verification result.
//   vobjdis MODULE
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "vobjlib/vobj_asm.h"

// Reads a whole module file into memory, has the library turn it into text, and prints that text.
// The listing is built completely before any of it is printed, so a file that is refused leaves
// standard output empty and puts the reason on standard error.
int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::fputs("Usage: vobjdis MODULE\n"
                   "List an object module as assembler text (docs/vobjasm.md), with both\n"
                   "checksums and the verification result as comments; the text assembles back\n"
                   "to the same bytes with vobjasm.\n"
                   "Exit status: 0 listed, 1 the file could not be read or is no module, 2 bad\n"
                   "usage.\n",
                   stdout);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: vobjdis MODULE\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "vobjdis: cannot read %s\n", argv[1]);
        return 1;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. An empty file gives an empty vector, left to vobj_disassemble to judge.
    std::vector<uint8_t> m((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string out, err;
    if (!vobj_disassemble(m.data(), m.size(), out, err)) {
        std::fprintf(stderr, "vobjdis: %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
