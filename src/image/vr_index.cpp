// The index routines of the image: ROOT and KEY. The image's hashed files carry no B-tree indexes,
// so ROOT answers for an existing file that it has no such index (the ELSE outcome of the
// statement), and for a name that opens no file that there is no file; KEY, which the run time
// sends only with a root ROOT gave, finds no index behind any root.
#include "image/routines.h"
#include "image/vr_common.h"

namespace vr {

namespace {
constexpr int NO_FILE = -8;
constexpr int NO_INDEX = -19;
}  // namespace

// (&file name, &index name, casing).
int r_root(const uint64_t* a, int, int) {
    file_ref fr{};
    sdata_t* no_section = nullptr;
    // The file is opened as OPEN opens it, with the data section.
    const uint64_t open_args[3] = {reinterpret_cast<uint64_t>(&fr), reinterpret_cast<uint64_t>(&no_section), a[0]};
    if (r_open(open_args, 3, 1) < 0) return NO_FILE;
    return NO_INDEX;
}

// (operation, root, &key, &id, &position).
int r_key(const uint64_t*, int, int) { return NO_INDEX; }

}  // namespace vr
