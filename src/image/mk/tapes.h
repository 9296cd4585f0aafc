// The tape units a new machine gets besides its own unit 0 (the sink /dev/null): q4mkmachine's
// "--tape TYPE:DEVICE[:SIZE]" options, each a "tape" line of the configuration. Tool code of
// q4mkmachine.
#pragma once
#include <cstddef>
#include <cstdint>

struct mk_tape {
    char type;            // the configuration's type letter: 'f' file, 'c' stream, 'p' compressed
    char device[64];      // as given; a relative path is taken in the machine's folder
    uint32_t size;        // the configuration line's size (default 512)
};
constexpr int kMkTapesMax = 47;   // the machine holds 48 units, unit 0 its own

// Adds "TYPE:DEVICE[:SIZE]" (TYPE file, stream or compressed) to the n tapes (kMkTapesMax at most);
// 0, or -1 with a message in err.
int mk_add_tape(mk_tape* tapes, int* n, const char* spec, char* err, size_t errn);
// Appends the tapes' lines to the configuration text at out (n bytes written so far, cap in all) and
// makes a missing device (a relative path is taken in the machine's folder dir): an empty file for
// a file tape, a FIFO for a stream. The new length, or -1 with a message in err (a device path that
// does not fit the configuration).
int mk_tape_lines(const char* dir, const mk_tape* tapes, int ntapes, char* out, int n, size_t cap, char* err,
                  size_t errn);
