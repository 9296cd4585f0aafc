// sdbsym: writes the system debugger's symbol file of this build (sdbsym_file.cpp) to OUT.
//   sdbsym OUT
#include <cstdint>
#include <cstdio>
#include <vector>
#include "sdbsym.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sdbsym OUT\n");
        return 2;
    }
    std::vector<uint8_t> file;
    sdb_sym_file(&file);
    FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "sdbsym: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
