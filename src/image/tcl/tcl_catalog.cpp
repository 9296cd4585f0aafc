// CATALOG: puts compiled BASIC programs into the account's catalog, where CALL and a client's
// subroutine call find them (catalog.h, routines/load.cpp).
//
//   CATALOG file item [item ...]
//
// An item of the program file holds the object module as tools/vobjasm writes it, in hexadecimal
// (two digits a byte; attribute marks between pairs of digits are skipped, so the text may be kept
// in lines). The command reads it, checks that it is an object module (whole pairs of hex digits,
// a full header, the module's magic in either byte order and its format version, then the whole
// verification the interpreter makes at the program's first entry (image_module_fault): a module it
// would refuse is refused here, with the instruction and the reason) and writes the catalog item of
// the item's name into the master dictionary. An item of the master dictionary that is not a cataloged program (a
// file's D-pointer, an account's own item) is never replaced. A program cataloged anew has its old
// image marked obsolete through the loader's host slot: every process that holds it (a level that
// called it, the client's subroutine level) loads the new one at its next CALL, while a program
// running on the old one finishes on it.
#include <cstdlib>
#include <cstring>
#include "image/catalog.h"
#include "image/tcl/tcl.h"
#include "image/routines/common.h"
#include "image/routines.h"
#include "q4/objhdr.h"
#include "vmhost/hostfn.h"

const char* (*image_module_fault)(const uint8_t* module, size_t n, char* why, size_t why_n) = nullptr;

namespace tcl {

namespace {

// Reasons a program item is refused, shown after its name.
const char* const kNotHex = "not an object module in hexadecimal";
const char* const kNotModule = "not an object module";
const char* const kTooLarge = "too large to catalog";

constexpr size_t kModuleMax = 16u << 20;   // as the loader takes

int32_t swapped(int32_t v) { return int32_t(__builtin_bswap32(uint32_t(v))); }

// The module in the item's hexadecimal text (malloc'd into *m); null reason on success.
const char* decode_item(const uint8_t* t, size_t n, uint8_t** m, size_t* mn) {
    *m = static_cast<uint8_t*>(std::malloc(n / 2 + 1));
    if (!*m) return hf_strerror(HF_NOMEM);
    size_t k = 0;
    for (size_t i = 0; i < n;) {
        if (t[i] == mk::AM) {
            ++i;
            continue;
        }
        const int hi = catalog::hex_digit(t[i]);
        const int lo = i + 1 < n ? catalog::hex_digit(t[i + 1]) : -1;
        if (hi < 0 || lo < 0) return kNotHex;
        (*m)[k++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    *mn = k;
    return nullptr;
}

// The header of an object module in either byte order, at its format version.
const char* check_module(const uint8_t* m, size_t n) {
    if (n < size_t(VOBJ_HDR_BYTES)) return kNotModule;
    if (n > kModuleMax) return kTooLarge;
    objhdr_t h;
    std::memcpy(&h, m, sizeof h);
    const bool native = h.magic == VOBJ_MAGIC, other = h.magic == VOBJ_MAGIC_SWAPPED;
    if (!native && !other) return kNotModule;
    const int32_t version = native ? h.version : swapped(h.version);
    return version == interp_base_version ? nullptr : kNotModule;
}

// The catalog item of name may be written: none is there, or it is a cataloged program.
int may_write(const file_ref* md, vr::text name) {
    hf_text old{nullptr, 0};
    const int rc = vr::read_item(md, name, &old);
    if (rc == HF_NOTFOUND) return HF_OK;
    const bool program = rc == HF_OK && catalog::is_catalog_item(old.p, old.n);
    hf_text_free(&old);
    return rc != HF_OK ? rc : program ? HF_OK : HF_REFUSED;
}

// The old image of the program marked obsolete in this process's levels and in the program cache
// (the loader's host slot takes the cache key from the name's second byte).
void mark_obsolete(const char* name) {
    constexpr char kLead = ' ';
    char key[1 + 64];
    key[0] = kLead;
    vr::cache_key(name, key + 1, sizeof key - 1);
    const int64_t args[PX_MAXARGS] = {int64_t(key)};
    const unsigned number = unsigned(PXT_SV) << 12 | 1u << 8 | unsigned(PXU_OBSOLETE);
    int err = 0;
    px_call(px_tbl, number, args, &err);
}

// Catalogs one item of the program file; its message given.
void catalog_one(out* o, const file_ref* file, const char* fname, const char* name, size_t name_n) {
    const vr::text id{reinterpret_cast<const uint8_t*>(name), name_n};
    if (name_n > catalog::kNameMax || std::memchr(name, ' ', name_n))
        return msg(o, m::CATALOG_REFUSED, name, "not a program name");
    hf_text item{nullptr, 0};
    int rc = vr::read_item(file, id, &item);
    if (rc == HF_NOTFOUND) return msg(o, m::NO_ITEM, name, fname);
    if (rc != HF_OK) return msg(o, m::FILE_FAILED, fname, hf_strerror(rc));
    uint8_t* module = nullptr;
    size_t n = 0;
    const char* why = decode_item(item.p, item.n, &module, &n);
    hf_text_free(&item);
    if (!why) why = check_module(module, n);
    char fault[200];
    if (!why && image_module_fault) why = image_module_fault(module, n, fault, sizeof fault);
    uint8_t* text = why ? nullptr : static_cast<uint8_t*>(std::malloc(catalog::item_size(n)));
    if (!why && !text) why = hf_strerror(HF_NOMEM);
    const file_ref* md = vr::account();
    if (!why) {
        rc = md ? may_write(md, id) : HF_BADFILE;
        if (rc == HF_REFUSED) why = "the master dictionary holds an item of that name that is no program";
        else if (rc == HF_OK) rc = vr::item_write(md, id, vr::text{text, catalog::encode(module, n, text)});
        if (!why && rc != HF_OK) why = hf_strerror(rc);
    }
    std::free(module);
    std::free(text);
    if (why) return msg(o, m::CATALOG_REFUSED, name, why);
    char program[catalog::kNameMax + 1];
    std::memcpy(program, name, name_n);
    program[name_n] = 0;
    mark_obsolete(program);
    msg(o, m::CATALOGED, name);
}

}  // namespace

void v_catalog(out* o, const words* ws) {
    if (ws->n < 3) return msg(o, m::USAGE, "CATALOG file item [item ...]");
    file_ref file;
    if (open_file(ws->w[1], false, &file) != HF_OK) return msg(o, m::NO_FILE, ws->w[1]);
    for (int i = 2; i < ws->n; ++i) catalog_one(o, &file, ws->w[1], ws->w[i], ws->len[i]);
}

}  // namespace tcl
