// COMMON: the unnamed COMMON block of each program level and the process's named COMMON blocks; the
// release of a program frame's variables; the GOSUB stack of a host-started level.
//
// Contract: unnamed COMMON lives as long as its level (sized by the largest program that uses it,
// what it drops released); named COMMON lives for the process until the monitor frees it (host slot
// 45). A named block is found by its name through the level's comparison and always has the count
// it was made with: another count is fatal run-time error 41. Every descriptor dropped has its
// file closed, select list released, string freed and Python reference dropped.
#include <cstring>
#include "q4/file_ref.h"
#include "q4/interp_ctx.h"
#include "runtime/compare.h"
#include "runtime/level.h"
#include "runtime/value.h"

namespace {

constexpr int ERR_NCOMMON_REDEFINED = 41;
constexpr int32_t RELEASE_ALL = df::HELD;
constexpr int32_t RFD_MARK = 0x20000000;   // a named COMMON file already counted by _P_ncom_rfd
constexpr unsigned char MARKED_END = 0xFF;
constexpr int GOSUB_STEP = 8;

// Symbol-record flags.
constexpr int32_t SYM_LOCAL = 0x200;
constexpr int32_t SYM_ARRAY = 0x4000;
constexpr int32_t SYM_OWN_ELEMS = 0x2000;

struct ncom_node {
    sdata_t* name;
    int64_t count;
    descr_t* block;
    ncom_node* next;
};

struct sym_rec {
    int32_t flags, offset, name_off;
};

// The array header a symbol record of an array addresses.
struct arr_hdr {
    int32_t rows, cols;
    descr_t* elems;
};

void release_all(descr_t* d, int64_t n) {
    for (int64_t k = 0; k < n; ++k) _P_release_held(&d[k], RELEASE_ALL);
}

file_ref* ref_of(descr_t* d) { return reinterpret_cast<file_ref*>(&d->rf); }

}  // namespace

extern "C" {

void* __ncommon = nullptr;

int _P_adjust_common(int bytes) {
    const int lv = __level & 15;
    const int old = __common[lv] ? __common_size[lv] : 0;
    if (bytes < 0) bytes = 0;
    const int per = int(sizeof(descr_t));
    if (bytes == old) {
    } else if (bytes == 0) {
        release_all(__common[lv], old / per);
        _P_mem_free(__common[lv]);
        __common[lv] = nullptr;
    } else if (old == 0) {
        __common[lv] = static_cast<descr_t*>(_P_mem_calloc(size_t(bytes)));
    } else if (old < bytes) {
        __common[lv] = static_cast<descr_t*>(_P_mem_realloc(__common[lv], size_t(bytes)));
        std::memset(reinterpret_cast<char*>(__common[lv]) + old, 0, size_t(bytes - old));
    } else {
        release_all(__common[lv] + bytes / per, old / per - bytes / per);
        __common[lv] = static_cast<descr_t*>(_P_mem_realloc(__common[lv], size_t(bytes)));
    }
    __common_size[lv] = bytes;
    return 0;
}

descr_t* _P_ncommon_get(sdata_t* name, int count) {
    // The name is compared many times: a temporary is kept until the end.
    const bool tmp = name->f == sd::TMP;
    if (tmp) name->f = sd::VAR;
    if (!__ncommon) __ncommon = _P_mem_calloc(sizeof(ncom_node));
    ncom_node* last = static_cast<ncom_node*>(__ncommon);
    descr_t* found = nullptr;
    bool mismatch = false;
    for (ncom_node* n = last->next; n; last = n, n = n->next) {
        if (_P_compare(n->name, name) != 0) continue;
        if (n->count == count) found = n->block; else mismatch = true;
        break;
    }
    if (!found && !mismatch) {
        ncom_node* n = static_cast<ncom_node*>(_P_mem_alloc(sizeof(ncom_node)));
        n->name = _copy_sdata(name);
        if (!(n->name->f & sd::STATIC)) n->name->f = sd::VAR;
        n->count = count;
        n->block = static_cast<descr_t*>(_P_mem_calloc(sizeof(descr_t) * size_t(count > 0 ? count : 1)));
        n->next = nullptr;
        last->next = n;
        found = n->block;
    }
    if (tmp) str_free(&name);
    if (mismatch) _P_abort(ERR_NCOMMON_REDEFINED);
    return found;
}

void _P_ncommon_free(void) {
    if (!__ncommon) return;
    ncom_node* head = static_cast<ncom_node*>(__ncommon);
    for (ncom_node* n = head->next; n;) {
        ncom_node* next = n->next;
        str_free(&n->name);
        for (int64_t k = 0; k < n->count; ++k)
            if ((n->block[k].f & (df::STR | df::SEL)) && n->block[k].p) str_free(&n->block[k].p);
        _P_mem_free(n->block);
        _P_mem_free(n);
        n = next;
    }
    _P_free_str_tbl();
    _P_mem_free(head);
    __ncommon = nullptr;
}

int _P_is_ncommon(void* p) {
    if (!__ncommon || !p) return 0;
    for (ncom_node* n = static_cast<ncom_node*>(__ncommon)->next; n; n = n->next) {
        if (p == n->name || p == n->block) return 1;
        for (int64_t k = 0; k < n->count; ++k)
            if ((n->block[k].f & df::STR) && p == n->block[k].p) return 1;
    }
    return 0;
}

int _P_ncom_rfd(int k) {
    if (!__ncommon) return 0;
    int seen = 0;
    for (ncom_node* n = static_cast<ncom_node*>(__ncommon)->next; n; n = n->next)
        for (int64_t i = 0; i < n->count; ++i) {
            descr_t* d = &n->block[i];
            if (!(d->f & df::FILE) || ref_of(d)->base >= 0 || (ref_of(d)->base & RFD_MARK)) continue;
            if (++seen == k) {
                ref_of(d)->base |= RFD_MARK;
                return ref_of(d)->base;
            }
        }
    return 0;
}

int _P_ncommon_assign(const char* name, unsigned i, const char* value) {
    static const char kDefault[] = {' ', '@', char(MARKED_END), 0};
    if (!__ncommon) return -1;
    if (!name) name = kDefault;
    size_t n = std::strlen(name);
    const char* end = static_cast<const char*>(std::memchr(name + 1, MARKED_END, n > 0 ? n - 1 : 0));
    size_t name_len = end ? size_t(end - name - 1) : (n > 0 ? n - 1 : 0);
    for (ncom_node* node = static_cast<ncom_node*>(__ncommon)->next; node; node = node->next) {
        if (size_t(node->name->l) < name_len || std::strncmp(node->name->s, name + 1, name_len) != 0) continue;
        if (int64_t(i) >= node->count) return -1;
        const char* v = value ? value + 1 : "";
        const char* vend = value ? std::strchr(v, char(MARKED_END)) : nullptr;
        size_t vlen = vend ? size_t(vend - v) : std::strlen(v);
        descr_t* d = &node->block[i];
        _P_release_held(d, RELEASE_ALL);
        sdata_t* s = str_alloc(int(vlen), sd::VAR);
        if (vlen) std::memcpy(s->s, v, vlen);
        d->p = s;
        d->f = df::V_STR;
        return 0;
    }
    return -1;
}

void* _P_make_symbols(void* a, void* b, int n) {
    (void)b;
    (void)n;
    return a;
}

void _P_make_ncommon_symbols(void* a, void* b, int n) {
    (void)a;
    (void)b;
    (void)n;
}

// An interpreted frame releases every local (its context knows them); a native frame the locals its
// symbol records name.
void _P_free_symbols(call_stack_t* cs) {
    if (!cs) return;
    interp_ctx_t* ctx = cs->ictx;
    if (ctx) {
        if (ctx->locals) release_all(ctx->locals, ctx->hdr->nlocals);
        return;
    }
    if (!cs->symtab || !cs->locals) return;
    char* base = reinterpret_cast<char*>(cs->locals);
    for (const sym_rec* r = static_cast<const sym_rec*>(cs->symtab); r->flags; ++r) {
        if (!(r->flags & SYM_LOCAL)) continue;
        if (r->flags & SYM_ARRAY) {
            arr_hdr* a = reinterpret_cast<arr_hdr*>(base + r->offset);
            if (a->elems) release_all(a->elems, int64_t(a->rows) * a->cols);
            if (a->elems && (r->flags & SYM_OWN_ELEMS)) _P_mem_free(a->elems);
            a->elems = nullptr;
        } else {
            _P_release_held(reinterpret_cast<descr_t*>(base + r->offset), RELEASE_ALL);
        }
    }
}

void _P_gosub_grow(int16_t** base, int16_t** limit, int16_t** top) {
    int16_t* old = *base;
    int n = uint16_t(old[0]);
    int16_t* b = static_cast<int16_t*>(_P_mem_calloc(sizeof(int16_t) * size_t(n + 1 + GOSUB_STEP)));
    std::memcpy(b + 1, old + 1, sizeof(int16_t) * size_t(n));
    if (n != GOSUB_STEP) _P_mem_free(old);
    b[0] = int16_t(n + GOSUB_STEP);
    *base = b;
    *limit = b + n + 1 + GOSUB_STEP;
    *top = b + n + 1;
}

}  // extern "C"
