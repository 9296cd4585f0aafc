// The image's loader of BASIC programs (gate::LOAD): the routine behind a CALL of a program that the
// level has not loaded yet. It reads the program from the account's catalog (catalog.h), takes
// memory for its image from the program cache (shared when it can, else private) and answers the
// seven result words from which the interpreter's Pload makes the module's list node. The cache is
// reached through its host slot (the image links no interpreter code; only its image layout).
//
// Contract: operands as Pload sends them (name, result block, caller's name, 0, &node). Results: 0
// with the block filled; LOAD_NOT_CATALOGED when the account has no catalog item of that name (or
// the name is empty or has the form "file item", which this image does not load); LOAD_DAMAGED for
// an item that is not a well-formed catalog item or a module too large; LOAD_NO_MEMORY when no image
// could be had. A shared image that another process has loaded is used as it is (only its user
// count rises); a new one gets the module copied in and is verified by the program's first entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "image/catalog.h"
#include "image/store/vmstore.h"
#include "image/routines/common.h"
#include "interp/interp.h"
#include "runtime/level.h"
#include "vmhost/hostfn.h"

namespace vr {

namespace {

constexpr int LOAD_NOT_CATALOGED = -1;
constexpr int LOAD_DAMAGED = -2;
constexpr int LOAD_NO_MEMORY = -3;
constexpr size_t kModuleMax = 16u << 20;
constexpr int KEY_PREFIX = pld_img::ITEM - pld_img::KEY;   // the account's part of the cache key
constexpr size_t kKeyMax = 63;
constexpr size_t kNameField = 63;
// Where the status word lies in the node's room: past the node's record, 8-byte aligned.
constexpr size_t kStatusAt = (sizeof(pld_node_t) + 7) / 8 * 8;
static_assert(kStatusAt + sizeof(char*) <= size_t(PLD_NODE_ROOM));

// The program's name from the request: its text without one leading "_"; false when it is empty,
// too long for the cache key, or names a file and an item.
bool program_name(const sdata_t* s, char* out, size_t room) {
    if (!s || s->l <= 0) return false;
    const char* p = s->s;
    size_t n = size_t(s->l);
    if (p[0] == '_') ++p, --n;
    if (n == 0 || n >= room || n > catalog::kNameMax || std::memchr(p, ' ', n) || std::memchr(p, 0, n)) return false;
    std::memcpy(out, p, n);
    out[n] = 0;
    return true;
}

// Copies a freshly allocated image's contents: name, module, size.
void fill_image(char* img, const char* name, const uint8_t* module, size_t n) {
    std::strncpy(img + pld_img::NAME, name, kNameField);
    std::memcpy(img + pld_img::OBJECT, module, n);
    *reinterpret_cast<uint32_t*>(img + pld_img::OBJ_SIZE) = uint32_t(n);
}

// Memory for the image from the program cache, through its host slot as the machine's loader asks
// for it; null when the slot is empty or answers none.
char* cache_memory(const char* key, long size, int* mode, uint32_t stamp, long* shared) {
    const int64_t args[PX_MAXARGS] = {int64_t(key), size, PLD_KIND_SUB, int64_t(mode), int64_t(int32_t(stamp)),
                                      int64_t(shared)};
    const unsigned number = unsigned(PXT_SV) << 12 | 6u << 8 | unsigned(PXU_PLD_MCHK);
    int err = 0;
    int64_t r = px_call(px_tbl, number, args, &err);
    return err || r == -1 ? nullptr : reinterpret_cast<char*>(r);
}

int load_module(const char* name, const uint8_t* module, size_t n, uint32_t stamp, int64_t* block) {
    char key[kKeyMax + 1];
    cache_key(name, key, sizeof key);
    int mode = PLD_MODE_NEW;
    long shared = 0;
    long size = long(pld_img::OBJECT + n + 8);
    char* img = cache_memory(key, size, &mode, stamp, &shared);
    if (!img) return LOAD_NO_MEMORY;
    if (mode == PLD_MODE_PRIVATE) *reinterpret_cast<int32_t*>(img + pld_img::FLAGS) |= IMG_PRIVATE_NODE;
    if (mode != PLD_MODE_LOADED) {
        fill_image(img, name, module, n);
        std::memcpy(img + pld_img::KEY, key, std::strlen(key) + 1);   // the key field holds 63 and a NUL
    }
    char* node = static_cast<char*>(_P_mem_calloc(PLD_NODE_ROOM));
    // The status word: the program's entry finds its image there, and the run time marks an
    // aborted program by storing into it; a word of its own beyond the node's record, so that the
    // mark never lands on the node's image, which the module's release reads.
    char** status = reinterpret_cast<char**>(node + kStatusAt);
    *status = img;
    block[0] = int64_t(img);
    block[1] = *reinterpret_cast<int64_t*>(img + pld_img::ENTRY);
    block[2] = int64_t(node + PLD_NODE_ROOM);
    block[3] = 0;
    block[4] = 0;
    block[5] = int64_t(status);
    block[6] = 0;
    return 0;
}

}  // namespace

void cache_key(const char* name, char* out, size_t room) {
    const file_ref* md = account();
    std::snprintf(out, room, "%08X%s", md ? unsigned(md->base) : 0u, name);
}

int r_load(gate::load_view v, int count, int op) {
    (void)op;
    if (count < 2 || !v.block()) return LOAD_NOT_CATALOGED;
    char name[kKeyMax + 1];
    if (!program_name(v.name(), name, sizeof name)) return LOAD_NOT_CATALOGED;
    return load_cataloged(name, v.block());
}

int load_cataloged(const char* name, int64_t* block) {
    const file_ref* md = account();
    if (!md || !*name || std::strlen(name) > catalog::kNameMax) return LOAD_NOT_CATALOGED;
    hf_text item{nullptr, 0};
    const int rc = read_item(md, text{reinterpret_cast<const uint8_t*>(name), std::strlen(name)}, &item);
    if (rc != HF_OK) return rc == HF_NOTFOUND ? LOAD_NOT_CATALOGED : LOAD_DAMAGED;
    catalog::parts p;
    int result = catalog::is_catalog_item(item.p, item.n) ? LOAD_DAMAGED : LOAD_NOT_CATALOGED;
    if (catalog::split(item.p, item.n, &p) && p.module_n <= kModuleMax) {
        uint8_t* module = static_cast<uint8_t*>(std::malloc(p.module_n));
        if (!module)
            result = LOAD_NO_MEMORY;
        else if (catalog::decode(p, module))
            result = load_module(name, module, p.module_n, p.stamp, block);
        std::free(module);
    }
    hf_text_free(&item);
    return result;
}

}  // namespace vr
