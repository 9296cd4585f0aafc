// UNBUILT: the loader and the shared program cache of the interpreter, not written yet. Programs are
// started from an image their caller already holds (__statp), so the stand-ins do the least a start
// needs: the name comes from the start line, and there is no cache to leave. (The host's slot for
// the cache's set-up, vm_up.pld_mem_init, stays empty until the cache exists.) Landing the real
// loader or cache means deleting its stand-in here.
//
// Pload has no module list yet: every load is the gate's load request, which a gate without a
// machine answers from the modules it has (vobjrun's module folder, the tests' modules) with the
// image's address in the result block's first word. Each name keeps one holder for its image, so
// that statp stays valid while the process runs.
#include <cstring>
#include "interp/interp.h"
#include "monitor/gate.h"
#include "monitor/gate_codes.h"
#include "runtime/level.h"

namespace {

constexpr size_t NAME_MAX_BYTES = 255;

struct image_holder {
    image_holder* next;
    char* image;
    char name[NAME_MAX_BYTES + 1];
};
image_holder* g_images = nullptr;

image_holder* holder_for(const sdata_t* name) {
    size_t n = name->l > 0 ? (size_t)name->l : 0;
    if (n > NAME_MAX_BYTES) n = NAME_MAX_BYTES;
    for (image_holder* h = g_images; h; h = h->next)
        if (std::strlen(h->name) == n && std::memcmp(h->name, name->s, n) == 0) return h;
    image_holder* h = (image_holder*)_P_mem_calloc(sizeof(image_holder));
    std::memcpy(h->name, name->s, n);
    h->next = g_images;
    g_images = h;
    return h;
}

}  // namespace

extern "C" {

void pld_cleansub(void) {}

int Pload(void* cpid, pload_req_t* req) {
    sdata_t* name = req->name;
    if (!name || name->l <= 0) return -1;
    int64_t block[7] = {};
    void* node = nullptr;
    call_stack_t* cs = __call_stack[__level & 15];
    char* caller = cs && cs->modname ? cs->modname : nullptr;
    int r = tesk(cpid, gate::LOAD, name, block, caller, (int64_t)0, &node);
    if (r < 0) return r;
    if (!block[0]) return -1;
    image_holder* h = holder_for(name);
    h->image = (char*)(uintptr_t)block[0];
    req->entry = _P_vm_interp_sub;
    req->statp = &h->image;
    req->modname = h->name;
    __modname = h->name;
    return 0;
}

// The start line (__modname) split at its first blank into the program's name and the rest.
void _P_get_load_info(char** name, char** rest) {
    static char n[256], r[256];
    const char* full = __modname ? __modname : "";
    const char* blank = std::strchr(full, ' ');
    size_t len = blank ? (size_t)(blank - full) : std::strlen(full);
    if (len >= sizeof n) len = sizeof n - 1;
    std::memcpy(n, full, len);
    n[len] = 0;
    r[0] = 0;
    if (blank) {
        std::strncpy(r, blank + 1, sizeof r - 1);
        r[sizeof r - 1] = 0;
    }
    *name = n;
    *rest = r;
}

}  // extern "C"
