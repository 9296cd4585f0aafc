// The interpreter loop: tesk_interp lays out an activation's frame, links it to the level, binds its
// arguments and runs the loop over interp_func (each step a function of its own), then ends it; the
// frame pool, the 32-bit operand decoder and the source line of a program record.
#include <pthread.h>
#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "interp/interp.h"
#include "monitor/gate/gate_calls.h"
#include "interp/hot.h"
#include "opcodes/hot_ops.h"
#include "runtime/conv.h"
#include "runtime/hooks.h"


// ---- scale tables ---------------------------------------------------------------------------

namespace {
constexpr double ulps(double x, int n) { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) + (uint64_t)n); }
}  // namespace

const double i_s_down[10] = {1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};
const double i_s_m_down[10] = {1e0,          1e-1,         1e-2,         ulps(1e-3, 1), ulps(1e-4, 1),
                               1e-5,         ulps(1e-6, 1), ulps(1e-7, 1), ulps(1e-8, 1), ulps(1e-9, 1)};
const double i_s_up[10] = {ulps(1e0, 4), ulps(1e1, 4), ulps(1e2, 4), ulps(1e3, 4), ulps(1e4, 4),
                           ulps(1e5, 4), ulps(1e6, 4), ulps(1e7, 4), ulps(1e8, 3), ulps(1e9, 4)};
const int32_t power[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

extern "C" {

descr_t tmp_descr;
int64_t (*interp_host_call)(unsigned number, const int64_t* args, int* err) = nullptr;
volatile sig_atomic_t tesk_interp_look_asked = 0;
int64_t (*interp_pyfunc)(interp_ctx_t* c) = nullptr;
void (*tesk_interp_end_hook)(interp_ctx_t* ctx) = nullptr;

}  // extern "C"

namespace {

int32_t g_no_line = -1;

// Every CALL recurses on the native stack (tesk_interp, the loop, the CALL's handler). A CALL that
// would leave less than kStackReserve of it for the callee's own deeper work (commands, the SQL
// engine) and for the error path is run-time error ERR_CALL_TOO_DEEP instead of an overflow.
constexpr uintptr_t kStackReserve = 1024 * 1024;
constexpr int ERR_CALL_TOO_DEEP = 918;
constexpr uintptr_t kUnknownFloor = 1;

// The lowest address of the stack this process runs on, found once (kUnknownFloor when it cannot be).
uintptr_t stack_floor() {
    static uintptr_t floor = 0;
    if (floor) return floor;
    floor = kUnknownFloor;
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return floor;
    void* lowest = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&a, &lowest, &size) == 0 && lowest) floor = (uintptr_t)lowest;
    pthread_attr_destroy(&a);
    return floor;
}

// Whether a CALL from here would eat into the stack's reserve.
bool stack_too_deep() {
    const uintptr_t floor = stack_floor(), here = (uintptr_t)__builtin_frame_address(0);
    return floor != kUnknownFloor && here > floor && here - floor < kStackReserve;
}

inline size_t a8(size_t v) { return (v + 7) & ~(size_t)7; }

// The array table entry k of the running module.
const vobj_array_t* array_rec(interp_ctx_t* ctx, int k) {
    return (const vobj_array_t*)((const char*)ctx->hdr + ctx->hdr->arr_off) + k;
}

// Arrays given a block of their own after the load (MAT A = MAT B re-dimensions its target): their
// elements are released and the block freed. An argument array is the caller's.
void release_own_arrays(interp_ctx_t* ctx) {
    for (int k = 0; k < ctx->hdr->narrs; ++k) {
        arr_entry_t* e = &ctx->arrays[k];
        if (!e->elems || e->elems == tesk_interp_array_home(ctx, k) || (array_rec(ctx, k)->loc >> 24) == vobj_loc::ARG)
            continue;
        for (int64_t i = 0; i < (int64_t)e->rows * e->cols; ++i) d_release(&e->elems[i]);
        _P_mem_free(e->elems);
        e->elems = nullptr;
    }
}

// Releases what an activation holds outside its frame: a GOSUB block grown into the heap, arrays
// that moved into blocks of their own, and the values of its variables. The frame itself goes back
// through tesk_interp_pop_stack.
void release_activation(call_stack_t* cs, interp_ctx_t* ctx) {
    if (ctx->gosub_block != &ctx->gosub_cap) {
        _P_mem_free(ctx->gosub_block);
        ctx->gosub_block = &ctx->gosub_cap;
    }
    release_own_arrays(ctx);
    _P_free_symbols(cs);
}

template <class T>
T* biased(T* base, uintptr_t slots) {
    return (T*)((uintptr_t)base - slots * sizeof(T));
}

}  // namespace

extern "C" {

descr_t* tesk_interp_array_home(interp_ctx_t* ctx, int k) {
    const vobj_array_t* ar = array_rec(ctx, k);
    uint32_t top = ar->loc >> 24, low = ar->loc & 0xFFFFFF;
    if (top < 0x80) return ctx->ncom[top] + low / 24;
    if (top == vobj_loc::COMMON) return ctx->common + low / 24;
    if (top == vobj_loc::LOCAL) return ctx->locals + low / 24;
    return nullptr;
}

void _P_debug(void) { rt_debug_interrupt(0); }

void interp_empty_slot(interp_ctx_t* ctx) {
    _P_abort(2);
    h_exit(ctx, 2);
}

void* tesk_interp_push_stack(void** holder, size_t size) {
    if (!holder) return nullptr;
    size = a8(size);
    int64_t* pool = (int64_t*)*holder;
    if (!pool) {
        pool = (int64_t*)_P_mem_alloc(tesk_interp_stack_size + size + 16);
        int32_t* h0 = (int32_t*)pool;
        h0[0] = 16;
        h0[1] = (int32_t)(tesk_interp_stack_size + size);
        h0[2] = 0;
        h0[3] = 0;
        *holder = pool;
    }
    int32_t* h = (int32_t*)pool;   // used offset, free bytes, high-water mark, overflow count
    if ((int64_t)size >= h[1]) {
        h[3]++;
        return nullptr;
    }
    char* frame = (char*)pool + h[0];
    h[0] += (int32_t)size;
    h[1] -= (int32_t)size;
    if (h[0] > h[2]) h[2] = h[0];
    return frame;
}

void tesk_interp_pop_stack(void** holder, void* frame) {
    if (!frame) return;
    char* pool = holder ? (char*)*holder : nullptr;
    if (pool) {
        int32_t* h = (int32_t*)pool;
        char* end = pool + h[0] + h[1];
        if ((char*)frame >= pool + 16 && (char*)frame < end) {
            int32_t start = (int32_t)((char*)frame - pool);
            h[1] += h[0] - start;
            h[0] = start;
            return;
        }
    }
    _P_mem_free(frame);
}

descr_t* _P_get_arg_W(uint16_t* pc, int word, interp_ctx_t* ctx) {
    uint32_t v = (uint32_t)pc[word] | (uint32_t)pc[word + 1] << 16;
    uint32_t top = v >> 24, idx = v & 0xFFFFFF;
    if (top < 0x80) {
        descr_t* d = ctx->ncom[top] + idx;
        d->f |= df::NCOM;
        return d;
    }
    switch (top) {
    case 0x81: return ctx->common + idx;
    case 0x82: return ctx->locals + idx;
    case 0x84:
        d_release(&tmp_descr);
        tmp_descr.i = ctx->ints[idx];
        tmp_descr.f = df::V_INT;
        return &tmp_descr;
    case 0x85:
        d_release(&tmp_descr);
        tmp_descr.r = ctx->reals[idx];
        tmp_descr.f = df::V_FLT;
        return &tmp_descr;
    case 0x86:
        // String constants are STATIC: shared, never taken over or freed.
        d_release(&tmp_descr);
        tmp_descr.p = ctx->strs[idx];
        tmp_descr.f = df::V_STR;
        return &tmp_descr;
    }
    _P_abort(14);
    d_release(&tmp_descr);
    tmp_descr.f = 0;
    return &tmp_descr;
}

int _P_get_line(call_stack_t* cs) {
    if (!cs) return 999;
    interp_ctx_t* ctx = cs->ictx;
    if (!ctx) return cs->lineno ? *cs->lineno : 0;
    objhdr_t* h = ctx->hdr;
    if (h->nlines <= 0) return 0;
    const char* base = (const char*)h;
    uint16_t* code = (uint16_t*)(base + h->code_off);
    int64_t wo = ctx->pc - code;
    if (wo < 0) return 0;
    int pages = (h->code_len >> 17) + 1;
    const int32_t* first = (const int32_t*)(base + h->line_off);
    const uint16_t* ent = (const uint16_t*)(first + pages);
    int64_t page = wo >> 16;
    if (page >= pages) page = pages - 1;
    int lo = first[page];
    int hi = page + 1 < pages ? first[page + 1] : h->nlines;
    if (hi > h->nlines) hi = h->nlines;
    int line = lo - 1;
    for (int k = lo; k < hi && ent[k] <= (uint16_t)(wo & 0xFFFF); ++k) line = k;
    if (line < 0) return 0;
    // The line's code range, so that the loop asks the debugger again only when pc leaves it.
    auto at = [&](int k) {
        int p = 0;
        while (p + 1 < pages && first[p + 1] <= k) ++p;
        return code + ((int64_t)p << 16) + ent[k];
    };
    ctx->step_from = at(line);
    ctx->step_to = line + 1 < h->nlines ? at(line + 1) : code + h->code_len / 2;
    return line;
}

void tesk_interp_release(int level, call_stack_t* keep) {
    int lv = level & 15;
    level_state_t* ls = __structure[lv];
    for (call_stack_t* cs; (cs = __call_stack[lv]) && cs != keep;) {
        __call_stack[lv] = cs->caller;
        interp_ctx_t* ctx = cs->ictx;
        // Only records that head one of this file's frames are ours; the run time's own entries
        // and the refusal record of an entry keep theirs elsewhere.
        if (!ctx || (char*)ctx != (char*)cs + a8(sizeof(call_stack_t))) continue;
        release_activation(cs, ctx);
        tesk_interp_pop_stack(ls ? &ls->frame_pool : nullptr, cs);
    }
}

void tesk_interp_look(void) {
    tesk_interp_look_asked = 1;
    for (call_stack_t* cs = __call_stack[__level & 15]; cs; cs = cs->caller)
        if (cs->ictx) cs->ictx->fast = 0;
}

void tesk_interp_init(void) {
    rt_hooks.interp_release = tesk_interp_release;
    rt_hooks.get_line = _P_get_line;
    rt_hooks.pload = Pload;
    rt_hooks.pld_cleansub = pld_cleansub;
    rt_hooks.module_args = pld_module_args;
}

}  // extern "C"

namespace {

// Fills the context from its module: the constants (integers widened), labels, the biased bases,
// the symbols rescaled to 48-byte descriptors, the precision's scale, the GOSUB stack with its
// sentinel, and pc at the first instruction.
void fill_from_module(interp_ctx_t* ctx, int64_t* wide, vobj_sym_t* syms) {
    objhdr_t* h = ctx->hdr;
    char* base = (char*)h;
    ctx->ints = (int32_t*)(base + h->int_off);
    ctx->reals = (double*)(base + h->real_off);
    for (int k = 0; k < h->nints; ++k) wide[k] = ctx->ints[k];
    int64_t str_end = (int64_t)h->str_off + 4 * (int64_t)h->nstrs;
    const uint32_t* str_tab = (const uint32_t*)(base + h->str_off);
    for (int k = 0; k < h->nstrs; ++k) {
        sdata_t* s = (sdata_t*)(base + str_end + str_tab[k]);
        // String constants are read in place in a possibly shared image: never freed or taken over.
        if (!(s->f & sd::STATIC)) s->f = (int16_t)(s->f | sd::STATIC);
        ctx->strs[k] = s;
    }
    uint16_t* code = (uint16_t*)(base + h->code_off);
    const uint32_t* lab = (const uint32_t*)(base + h->label_off);
    for (int k = 0; k < h->nlabels; ++k) ctx->labels[k] = code + lab[k] / 2;
    ctx->locals_b = biased(ctx->locals, opw::LOCAL);
    ctx->ci_b = biased(wide, opw::CONST);
    ctx->cr_b = biased(ctx->reals, opw::CONST);
    ctx->cs_b = biased(ctx->strs, opw::CONST);
    ctx->ibase[0] = ctx->itemps;
    ctx->ibase[1] = ctx->ci_b;
    ctx->rbase[0] = ctx->rtemps;
    ctx->rbase[1] = ctx->cr_b;
    ctx->sbase[0] = ctx->stemps;
    ctx->sbase[1] = ctx->cs_b;
    ctx->dbase[2] = ctx->locals_b;

    // Symbols, offsets rescaled to 48-byte descriptors.
    if (h->nsyms > 0) std::memcpy(syms, base + h->sym_off, 12 * (size_t)h->nsyms);
    for (int k = 0; k < h->nsyms; ++k) {
        vobj_sym_t* s = &syms[k];
        if (!(s->flags & vobj_sym::DIM))
            s->offset = s->offset / 24 * 48;
        else if (s->offset && !((s->flags & vobj_sym::ARRATTR) && (s->flags & vobj_sym::ARG)))
            s->offset = s->offset + 24 * (uint32_t)h->nlocals;
    }

    ctx->precision = h->precision;
    ctx->p_down = i_s_down[h->precision];
    ctx->p_m_down = i_s_m_down[h->precision];
    ctx->p_up = i_s_up[h->precision];
    ctx->p_pow = (double)power[h->precision];
    ctx->p_inv = 1.0 / ctx->p_pow;
    ctx->gosub_cap = 8;
    ctx->gosub_block = &ctx->gosub_cap;
    ctx->gosub_limit = ctx->gosub_slots + 8;
    ctx->gosub_top = ctx->gosub_slots;
    *ctx->gosub_top++ = 0;
    ctx->pc = code;
}

// Lays out an activation's frame (its call-stack record, the context, then the areas in their
// order, the names last) and fills the context from the module. The record is not linked to the
// level yet.
call_stack_t* layout_frame(objhdr_t* h, char* name1, char* name2, bool sub, int lv, int need_common) {
    size_t n1 = std::strlen(name1 ? name1 : ""), n2 = std::strlen(name2 ? name2 : "");
    size_t fixed = a8(sizeof(call_stack_t)) + sizeof(interp_ctx_t);
    int64_t formula = (int64_t)fixed + h->frame_bytes + 24LL * h->nlocals +
                      8LL * ((int64_t)h->nrefs + h->nitemps + h->nrtemps + h->nstemps + h->nints + h->nncom +
                             h->nlabels + h->nstrs) +
                      40LL * h->ncalls + 12LL * h->nsyms -
                      ((int64_t)h->refs_bytes + h->itemps_bytes + h->stemps_bytes + h->calls_bytes) -
                      (h->nrefs >= 1 ? (int64_t)(h->refs_bytes / h->nrefs) * h->nncom : 0);
    size_t arr_area = a8((size_t)(h->arr_bytes > 16 * h->narrs ? h->arr_bytes : 16 * h->narrs));
    size_t need = fixed + 24 * (size_t)h->nrtemps + 48 * (size_t)h->nlocals + arr_area +
                  8 * ((size_t)h->nrefs + h->nitemps + h->nstemps + h->nncom + h->nints + h->nstrs + h->nlabels) +
                  40 * (size_t)h->ncalls + a8(12 * (size_t)h->nsyms + 12) + a8(n1 + 1) + a8(n2 + 1);
    size_t size = a8(formula > (int64_t)need ? (size_t)formula : need);
    level_state_t* ls = __structure[lv];
    // A subroutine that reads more unnamed COMMON than the level has is refused before it has
    // a frame (a host-started level grows its COMMON instead).
    if (sub && __common_size[lv] < need_common && !(ls && ls->host_started)) _P_abort(2);
    char* frame = nullptr;
    if (sub && ls) frame = (char*)tesk_interp_push_stack(&ls->frame_pool, size);
    if (!frame) frame = (char*)_P_mem_alloc(size);
    std::memset(frame, 0, size);
    call_stack_t* cs = (call_stack_t*)frame;
    interp_ctx_t* ctx = (interp_ctx_t*)(frame + a8(sizeof(call_stack_t)));
    char* v = frame + fixed;
    ctx->hdr = h;
    ctx->vars = v;
    ctx->rtemps = (double*)v;
    v += 8 * (size_t)h->nrtemps;
    ctx->rtemp_str = (sdata_t**)v;
    v += 8 * (size_t)h->nrtemps;
    ctx->rtemp_flag = (int64_t*)v;
    v += 8 * (size_t)h->nrtemps;
    ctx->locals = (descr_t*)v;
    v += 48 * (size_t)h->nlocals;
    ctx->arrays = (arr_entry_t*)v;
    v += arr_area;
    ctx->refs = (descr_t**)v;
    v += 8 * (size_t)h->nrefs;
    ctx->itemps = (int64_t*)v;
    v += 8 * (size_t)h->nitemps;
    ctx->stemps = (sdata_t**)v;
    v += 8 * (size_t)h->nstemps;
    ctx->calls = (pload_req_t*)v;
    v += 40 * (size_t)h->ncalls;
    ctx->ncom = (descr_t**)v;
    v += 8 * (size_t)h->nncom;
    int64_t* wide = (int64_t*)v;
    v += 8 * (size_t)h->nints;
    ctx->strs = (sdata_t**)v;
    v += 8 * (size_t)h->nstrs;
    ctx->labels = (uint16_t**)v;
    v += 8 * (size_t)h->nlabels;
    vobj_sym_t* syms = (vobj_sym_t*)v;
    v += a8(12 * (size_t)h->nsyms + 12);
    char* nm1 = v;
    std::memcpy(nm1, name1 ? name1 : "", n1 + 1);
    v += a8(n1 + 1);
    char* nm2 = v;
    std::memcpy(nm2, name2 ? name2 : "", n2 + 1);

    fill_from_module(ctx, wide, syms);

    cs->modname = nm1;
    cs->name2 = nm2;
    cs->symtab = syms;
    cs->ictx = ctx;
    return cs;
}

// Sets the level up for a main program (or grows its COMMON for a subroutine), links the record
// to the level's call stack and binds the unnamed and named COMMON blocks.
void link_activation(call_stack_t* cs, interp_ctx_t* ctx, bool sub, int lv, int need_common) {
    objhdr_t* h = ctx->hdr;
    const char* base = (const char*)h;
    if (!sub) {
        __sighndl[lv] = _P_handle_sig;
        __wrphndl[lv] = _P_cleanup_all;
        if (!__structure[lv]) _P_main_init();
        __structure[lv]->exit_routine = _P_vm_interp_exit;
        __call_stack[lv] = nullptr;
        _P_adjust_common(need_common);
    } else if (__common_size[lv] < need_common) {
        _P_adjust_common(need_common);
    }

    // The record goes on the level's call stack as soon as the level is set up: from here on
    // an abort finds the frame there and the level's clean-up gives it back.
    cs->caller = __call_stack[lv];
    cs->lineno = &g_no_line;
    cs->precision = h->precision;
    cs->debugger = &ctx->dbg;
    cs->ival = h->options;
    cs->locals = ctx->locals;
    cs->ncom_bases = ctx->ncom;
    cs->args = sub ? ctx->refs : nullptr;
    __call_stack[lv] = cs;

    ctx->common = __common[lv];
    ctx->dbase[3] = biased(ctx->common, opw::COMMON);
    const vobj_ncom_t* nc = (const vobj_ncom_t*)(base + h->ncom_off);
    for (int k = 0; k < h->nncom; ++k) ctx->ncom[k] = _P_ncommon_get(ctx->strs[nc[k].name_str], nc[k].count);

}

// Binds the caller's argument descriptors and array entries to the reference slots (error 40 for a
// count or kind that does not match), then fills the array table.
void bind_args(interp_ctx_t* ctx, int nargs, descr_t* args, arr_entry_t* arrs) {
    objhdr_t* h = ctx->hdr;
    const char* base = (const char*)h;
    if (h->nargs < 1) {
        if (nargs > 0) _P_abort(40);
    } else {
        if (nargs != h->nargs) _P_abort(40);
        const char* kinds = base + h->argkinds_off;
        int di = 0, ai = 0;
        for (int k = 0; k < nargs && k < h->nrefs; ++k) {
            if (kinds[k] == 'D') {
                descr_t* d = args ? &args[di++] : nullptr;
                if (!d || (d->f & df::ARRAY)) _P_abort(40);
                ctx->refs[k] = d;
            } else if (kinds[k] == 'A') {
                if (!arrs) _P_abort(40);
                ctx->refs[k] = (descr_t*)&arrs[ai++];
            } else {
                break;
            }
        }
    }
    // The array table.
    const vobj_array_t* ar = (const vobj_array_t*)(base + h->arr_off);
    for (int k = 0; k < h->narrs; ++k) {
        arr_entry_t* e = &ctx->arrays[k];
        uint32_t top = ar[k].loc >> 24, low = ar[k].loc & 0xFFFFFF;
        e->rows = ar[k].rows;
        e->cols = ar[k].cols;
        if (top == vobj_loc::ARG)
            *e = ctx->refs[low] ? *(arr_entry_t*)ctx->refs[low] : arr_entry_t{0, 0, nullptr};
        else
            e->elems = tesk_interp_array_home(ctx, k);
    }
}

// Whether an activation has no reason to stop between instructions: it has not ended and neither
// the debugger nor a step asks for it.
bool may_run_fast(const interp_ctx_t* ctx, const level_state_t* ls) {
    return !ctx->exit && !ctx->dbg && !ctx->step && !(ls && (ls->debugging_on == 1 || ls->dbg_display != 0));
}

// A look that tesk_interp_look asked for: the machine is entered once (any gate call serves a
// request to end there, and the process leaves through the dispatcher as a program doing I/O
// would), then the level's programs run on as they did. A look asked again meanwhile is served too.
__attribute__((noinline, cold)) void serve_look(int lv) {
    do {
        tesk_interp_look_asked = 0;
        _P_time_();
        level_state_t* ls = __structure[lv];
        for (call_stack_t* cs = __call_stack[lv]; cs; cs = cs->caller)
            if (cs->ictx && may_run_fast(cs->ictx, ls)) cs->ictx->fast = 1;
    } while (tesk_interp_look_asked);
}

// Enters the debugger when the level debugs; false when the debugger ends a subroutine at its
// entry.
bool debug_setup(interp_ctx_t* ctx, bool sub, int lv) {
    level_state_t* ls = __structure[lv];
    if (ls && (ls->debugging_on == 1 || ls->dbg_display != 0)) {
        ctx->dbg = 1;
        ctx->fast = 0;
        ls->dbg_display |= 2;
    } else {
        // A look asked while the frame was being linked: the handler may have found it already, or
        // not yet; either way the first instruction looks.
        ctx->fast = 1;
        if (tesk_interp_look_asked) ctx->fast = 0;
    }
    if (!sub) {
        if (rt_hooks.debug_init) rt_hooks.debug_init();
        if (ctx->dbg) {
            if (rt_hooks.debug_entry) rt_hooks.debug_entry();
            if (rt_hooks.debug_line) rt_hooks.debug_line();
        }
    } else if (ctx->dbg) {
        if (rt_hooks.debug_entry && rt_hooks.debug_entry()) return false;
        if (rt_hooks.debug_line) rt_hooks.debug_line();
    }
    return true;
}

// The code address of every slot, from the addresses of the kinds.
struct slot_labels {
    const void* of[INTERP_SLOTS];
};
slot_labels labels_by_slot(const void* const* by_kind) {
    slot_labels t;
    for (int s = 0; s < INTERP_SLOTS; ++s) t.of[s] = by_kind[hot::kinds.of[s]];
    return t;
}

// The operand letters of a hot kind's slots, packed.
template <hot::kind K>
constexpr uint64_t letters_of = sop::form(hot::letters(K));

// Instructions straight on while fast is set, threaded: each one ends by testing fast (the one word
// tesk_interp_look, the debugger and an exit clear) and jumping to the next one's code, a hot slot's
// body inline (interp/hot.h) and any other through interp_func; the jump is one load by the opcode
// word from a table of every slot's code. Returns at the first instruction
// met with fast clear, not yet run. Neither inlined nor cloned: the labels' addresses in its tables
// are this one body's.
#if defined(__clang__)
#define Q4_ONE_BODY __attribute__((noinline))
#else
#define Q4_ONE_BODY __attribute__((noinline, noclone))
#endif
Q4_ONE_BODY void run_fast(interp_ctx_t* c) {
    // By kind, in the order of hot::kind; then by slot, made once from the kinds.
    static const void* const by_kind[] = {&&generic,  &&inc_i,  &&lt,    &&le,    &&eq,          &&b_true_x,
                                          &&b_false_x, &&branch, &&cat_z, &&cat_v, &&extract_att, &&let_replace};
    static_assert(sizeof by_kind / sizeof by_kind[0] == hot::KINDS);
    static const slot_labels at = labels_by_slot(by_kind);
    uint16_t* pc;
#define Q4_NEXT                                      \
    do {                                             \
        if (__builtin_expect(!c->fast, 0)) return;   \
        pc = c->pc;                                  \
        goto* at.of[*pc];                            \
    } while (0)
    Q4_NEXT;
generic:
    interp_func[*pc](c);
    Q4_NEXT;
inc_i:
    inc_int(c, &c->locals_b[pc[1]], (int16_t)pc[2]);
    Q4_NEXT;
lt:
    cmp_x(c, pc[1], &c->locals_b[pc[2]], &c->locals_b[pc[3]], CMP_LT);
    Q4_NEXT;
le:
    cmp_x(c, pc[1], &c->locals_b[pc[2]], &c->locals_b[pc[3]], CMP_LE);
    Q4_NEXT;
eq:
    cmp_x(c, pc[1], &c->locals_b[pc[2]], &c->locals_b[pc[3]], CMP_EQ);
    Q4_NEXT;
b_true_x:
    branch_if(c, c->itemps[pc[2]] != 0, pc + (int16_t)pc[1]);
    Q4_NEXT;
b_false_x:
    branch_if(c, c->itemps[pc[2]] == 0, pc + (int16_t)pc[1]);
    Q4_NEXT;
branch:
    c->pc = pc + (int16_t)pc[1];
    Q4_NEXT;
cat_z:
    sop::cat<letters_of<hot::CAT_Z>>(c);
    Q4_NEXT;
cat_v:
    sop::cat<letters_of<hot::CAT_V>>(c);
    Q4_NEXT;
extract_att:
    sop::extract_att<letters_of<hot::EXTRACT_ATT>>(c);
    Q4_NEXT;
let_replace:
    sop::let_replace<letters_of<hot::LET_REPLACE>>(c);
    Q4_NEXT;
#undef Q4_NEXT
}
#undef Q4_ONE_BODY

// The loop alone: instructions straight on while fast is set; between them, when it is not, a look
// that a signal asked for, the debugger's line test and the exit test.
void run_loop(interp_ctx_t* ctx, int lv) {
for (;;) {
    run_fast(ctx);
    if (tesk_interp_look_asked) serve_look(lv);
    if (ctx->dbg) {
        level_state_t* ls = __structure[lv];
        if (__break || ctx->pc < ctx->step_from || ctx->pc >= ctx->step_to || ctx->step >= 2) {
            if (ctx->step >= 2 && ls) ls->dbg_display |= 4;
            if (rt_hooks.debug_line) rt_hooks.debug_line();
        }
    }
    if (ctx->exit) break;
    interp_func[*ctx->pc](ctx);
}
}

// The most of an ABORT's own text that its report names again.
constexpr size_t kAbortSaidMax = 200;

// An ABORT's own message (what STOP-style parts gathered before it) is shown as the program ends,
// and its text, parts joined by blanks, is kept in said (empty when it had none) for the abort's
// report, which reaches the error log as well: a session without a terminal still finds it there.
void abort_message(interp_ctx_t* ctx, int lv, char* said) {
    said[0] = 0;
    if (!ctx->msg_pending) return;
    const level_state_t* ls = __structure[lv];
    if (ls && ls->pending_msg && !ls->new_msg) {
        const size_t n = std::min(size_t(ls->pending_msg->l), kAbortSaidMax);
        for (size_t i = 0; i < n; ++i) {
            const char b = ls->pending_msg->s[i];
            said[i] = b == char(mk::AM) || b == 0 ? ' ' : b;
        }
        said[n] = 0;
    }
    ctx->msg_pending = 0;
    _P_out_msg();
}

// Gives back what the activation holds and unlinks its record.
int end_activation(call_stack_t* cs, interp_ctx_t* ctx, int lv) {
    if (ctx->dbg && rt_hooks.debug_return) rt_hooks.debug_return();
    release_activation(cs, ctx);
    __call_stack[lv] = cs->caller;
    {
        level_state_t* ls = __structure[lv];
        tesk_interp_pop_stack(ls ? &ls->frame_pool : nullptr, cs);
    }
    return 2;
}

}  // namespace

extern "C" {

int tesk_interp(interp_result_t* res, objhdr_t* hdr, char* name1, char* name2, int nargs, descr_t* args,
                arr_entry_t* arrs) {
    int lv = __level & 15;
    // Every interpreted frame is made here, so the run time knows how to give frames back before
    // a level that holds one can end.
    tesk_interp_init();
    if (hdr->magic == VOBJ_MAGIC_SWAPPED) {
        // Never verified: convert and check it now rather than run it unconverted.
        if (tesk_interp_check(hdr, 0) != vobj_err::OK) _P_abort(2);
    }
    if (hdr->magic != VOBJ_MAGIC) _P_abort(2);
    bool sub = hdr->nargs >= 0;
    if (sub && !res->resume && stack_too_deep()) _P_abort(ERR_CALL_TOO_DEEP);
    call_stack_t* cs;
    interp_ctx_t* ctx;
    if (res->resume) {
        res->resume = 0;
        cs = __call_stack[lv];
        ctx = cs->ictx;
    } else {
        if (hdr->nstemps < hdr->nrtemps) {
            hdr->frame_bytes += 8 * (hdr->nrtemps - hdr->nstemps);
            hdr->nstemps = hdr->nrtemps;
            hdr->stemps_bytes = 8 * hdr->nstemps;
        }
        int need_common = 48 * hdr->common_size;
        cs = layout_frame(hdr, name1, name2, sub, lv, need_common);
        ctx = cs->ictx;
        ctx->result = res;
        link_activation(cs, ctx, sub, lv, need_common);
        bind_args(ctx, nargs, args, arrs);
        if (!debug_setup(ctx, sub, lv)) return end_activation(cs, ctx, lv);
    }
    gate::interp_start(__CPid[lv]);
    if (!sub) _P_init_shell_variables(ctx);
    run_loop(ctx, lv);
    res->exit = ctx->exit;
    if (ctx->exit == 2) {
        char said[kAbortSaidMax + 1];
        abort_message(ctx, lv, said);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%d", _P_get_line(cs));
        _P_build_msg(_cs_("B1"));
        _P_build_msg(_cs_(buf));
        if (said[0]) _P_build_msg(_cs_(said));
        ctx->msg_pending = 0;
        _P_out_msg();
        if (sub) _P_wrapup(-2, 1);
    }
    if ((tmp_descr.f & (df::STR | df::SEL)) && tmp_descr.p) {
        str_free(&tmp_descr.p);
        tmp_descr.f = 0;
    }
    if (!sub) {
        if (tesk_interp_end_hook) tesk_interp_end_hook(ctx);
        _P_wrapup(ctx->exit == 2 ? -2 : 0, 1);
    }
    return end_activation(cs, ctx, lv);
}

}  // extern "C"
