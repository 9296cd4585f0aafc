// Fuzz target over object-module verification, relocation and the lister.
// Input: a whole object module, any bytes and any length (either byte order). It is copied into a
// buffer of exactly its size, so that any read or write past the module's end is caught; the
// verifier converts it in place when it is of the other byte order. An accepted module is relocated
// and listed; every input is also listed as it came.
// A second pass runs the same on a copy whose two checksums are made right first (the object
// checksum only once the verifier has found every table inside the module), so that damage behind
// the checksums reaches the later checks instead of stopping at the first comparison.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "interp/interp.h"
#include "vobjlib/vobj_asm.h"

volatile size_t fuzz_sink;

namespace {

void list(const uint8_t* m, size_t n) {
    std::string text, err;
    vobj_disassemble(m, n, text, err);
    fuzz_sink = fuzz_sink + text.size();
}

// An accepted module is native now: verifying it again accepts it and changes nothing; relocation
// marks it; the lister reads the relocated module.
void accepted(uint8_t* buf, size_t n) {
    objhdr_t* hdr = (objhdr_t*)buf;
    std::vector<uint8_t> native(buf, buf + n);
    if (tesk_interp_check(hdr, n) != vobj_err::OK || memcmp(buf, native.data(), n) != 0) abort();
    if (tesk_interp_reloc_n(hdr, n) != 1 || hdr->relocated != 1) abort();
    std::string text, err;
    if (!vobj_disassemble(buf, n, text, err)) abort();
    fuzz_sink = fuzz_sink + text.size();
}

// The header checksum of a module of either byte order, stored in that order.
void mend_header_sum(uint8_t* buf, size_t n) {
    if (n < (size_t)VOBJ_HDR_BYTES) return;
    objhdr_t h;
    memcpy(&h, buf, sizeof h);
    bool swapped = h.magic == VOBJ_MAGIC_SWAPPED;
    if (!swapped && h.magic != VOBJ_MAGIC) return;
    if (swapped) {
        uint32_t* w = (uint32_t*)&h;
        for (int k = 0; k < 64; ++k) w[k] = __builtin_bswap32(w[k]);
    }
    uint32_t sum = (uint32_t)gen_interp_sum_hdr(&h);
    if (swapped) sum = __builtin_bswap32(sum);
    memcpy(buf + offsetof(objhdr_t, hdr_sum), &sum, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n == 0) return 0;   // a size of 0 means "unknown" to the verifier
    list(d, n);

    // As it came.
    uint8_t* buf = (uint8_t*)malloc(n);
    if (!buf) return 0;
    memcpy(buf, d, n);
    if (tesk_interp_check((objhdr_t*)buf, n) == vobj_err::OK) accepted(buf, n);

    // With the checksums made right.
    memcpy(buf, d, n);
    mend_header_sum(buf, n);
    list(buf, n);
    objhdr_t* hdr = (objhdr_t*)buf;
    int inside = 0;
    int rc = tesk_interp_check_ex(hdr, n, &inside);
    if (rc == vobj_err::OBJ_SUM && inside) {
        hdr->obj_sum = gen_interp_sum_total(hdr, buf + hdr->code_off);
        rc = tesk_interp_check(hdr, n);
    }
    if (rc == vobj_err::OK) accepted(buf, n);
    free(buf);
    return 0;
}
