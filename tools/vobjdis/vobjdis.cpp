// vobjdis: lists an object module as assembler text, with both checksums and the verification result.
//   vobjdis MODULE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "vobjlib/vobj_asm.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vobjdis MODULE\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "vobjdis: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> m((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string out, err;
    if (!vobj_disassemble(m.data(), m.size(), out, err)) {
        std::fprintf(stderr, "vobjdis: %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
