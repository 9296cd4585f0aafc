// Stands in for the slave: writes its argument list, one per line, to the descriptor named by its
// second argument, then copies what arrives on the first to that descriptor until end of file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 9;
    int in = atoi(argv[1]), out = atoi(argv[2]);
    char line[256];
    for (int i = 0; i < argc; i++) {
        int n = snprintf(line, sizeof line, "%s\n", argv[i]);
        if (write(out, line, (size_t)n) != n) return 8;
    }
    char b[256];
    ssize_t n;
    while ((n = read(in, b, sizeof b)) > 0)
        if (write(out, b, (size_t)n) != n) return 8;
    return 0;
}
