// Fuzz target over object modules through the loader to a running program: the input is a module,
// any bytes, as a user's hand writes it. It is cataloged (the catalog item the loader reads, split
// and decoded again), laid out as the loader lays out an image (its loading flag set, its size
// known), and the program entry verifies, relocates and runs it as the main program of level 0
// against a stand-in gate (every call answered as a program without a machine sees it). A module the
// verifier refuses must end its level with the refusal; an accepted one runs until it ends, or
// until a look asked after kRunMs stops it as a request to end would: at its next gate call.
//
// Leaks are not looked for: a temporary a module writes and never reads is the module's leak (the
// interpreter's README), not a fault of the loader or of a handler.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fakes/level0_run.h"
#include "image/catalog.h"

extern "C" int __lsan_is_turned_off(void) { return 1; }

namespace {

constexpr long kRunMs = 20;

char g_name[] = "FUZZPROG";

// The module as the loader has it from the catalog: encoded into an item, split and decoded back
// (it must come back whole), in an image of the loader's layout.
bool load_image(const uint8_t* d, size_t n, std::vector<uint8_t>& image) {
    std::vector<uint8_t> item(catalog::item_size(n));
    item.resize(catalog::encode(d, n, item.data()));
    catalog::parts p;
    if (!catalog::split(item.data(), item.size(), &p) || p.module_n != n) abort();
    std::vector<uint8_t> decoded(n);
    if (!catalog::decode(p, decoded.data())) abort();
    if (memcmp(decoded.data(), d, n) != 0) abort();
    level0_run::lay_out(decoded.data(), n, g_name, image);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    level0_run::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n == 0) return 0;   // a size of 0 means "unknown" to the verifier
    static std::vector<uint8_t> image;
    load_image(d, n, image);
    level0_run::run(image, g_name, kRunMs);
    return 0;
}
