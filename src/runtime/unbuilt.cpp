// UNBUILT: services of the run time whose real code is not written yet. Each stand-in does the least
// its callers rely on, so that programs that do not use the service run as they will with it, and
// those that do fail cleanly. Landing a real service means deleting its stand-in here.
//
// The host-program interface calls that are not built yet are in unbuilt_cp.cpp: a test replaces
// that interface as a whole with a fake, which must not meet these.
#include <cstring>
#include "q4/interp_ctx.h"
#include "q4/objhdr.h"
#include "runtime/level.h"
#include "runtime/value.h"

extern "C" {

// ---- select lists: none exist yet ------------------------------------------------------------

// The target gets its own copy of the text of the source's list (the ids), without a list behind it.
int _P_select_d(descr_t* from, sdata_t** list, int flags) {
    (void)flags;
    sdata_t* text = (from->f & df::SEL) && from->p ? from->p : _str_null;
    sdata_t* old = *list;
    *list = _copy_sdata(text);
    if (!((*list)->f & sd::STATIC)) (*list)->f |= sd::VAR;
    if (old) str_free(&old);
    return 0;
}

// No list has a holder count to drop; the caller frees the list's string itself.
void _P_clearselect(descr_t* d, int release) {
    (void)d;
    (void)release;
}

// No ids are left to read.
sdata_t* _P_get_str_lst(descr_t* d) {
    (void)d;
    return _str_null;
}

// ---- COMMON blocks and frame variables: the least the interpreter needs ------------------------

int _P_adjust_common(int bytes) {
    int lv = __level & 15;
    int old = __common_size[lv];
    if (bytes == old) return 0;
    if (bytes <= 0) {
        if (__common[lv]) _P_mem_free(__common[lv]);
        __common[lv] = nullptr;
        __common_size[lv] = 0;
        return 0;
    }
    descr_t* n = (descr_t*)_P_mem_calloc((size_t)bytes);
    if (__common[lv]) {
        std::memcpy((void*)n, __common[lv], (size_t)(old < bytes ? old : bytes));
        int kept = bytes / (int)sizeof(descr_t), had = old / (int)sizeof(descr_t);
        for (int k = kept; k < had; ++k) d_release(&__common[lv][k]);
        _P_mem_free(__common[lv]);
    }
    __common[lv] = n;
    __common_size[lv] = bytes;
    return 0;
}

namespace {
// Named COMMON blocks of the process, newest first; names compared byte by byte.
struct ncom_block {
    ncom_block* next;
    int count;
    descr_t* d;
    int len;
    char name[1];
};
ncom_block* g_ncom = nullptr;
}  // namespace

descr_t* _P_ncommon_get(sdata_t* name, int count) {
    for (ncom_block* b = g_ncom; b; b = b->next) {
        if (b->len == name->l && std::memcmp(b->name, name->s, (size_t)name->l) == 0) {
            if (b->count != count) _P_abort(41);
            return b->d;
        }
    }
    ncom_block* b = (ncom_block*)_P_mem_calloc(sizeof(ncom_block) + (size_t)name->l);
    b->count = count;
    b->len = name->l;
    std::memcpy(b->name, name->s, (size_t)name->l);
    b->d = (descr_t*)_P_mem_calloc((size_t)(count > 0 ? count : 1) * sizeof(descr_t));
    b->next = g_ncom;
    g_ncom = b;
    return b->d;
}

// Releases every local of an interpreted frame (not yet by its symbol records).
void _P_free_symbols(call_stack_t* cs) {
    interp_ctx_t* ctx = cs ? cs->ictx : nullptr;
    if (!ctx || !ctx->locals) return;
    for (int k = 0; k < ctx->hdr->nlocals; ++k) d_release(&ctx->locals[k]);
}

}  // extern "C"
