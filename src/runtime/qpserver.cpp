// The query processor's subroutine server: a native program level on which the query processor has
// cataloged subroutines called (call correlatives), one value at a time.
//
// Contract: the server is started through host slot 46 (_P_access_load describes its entry) and then
// loops for ever, ended only by its level's wrap-up. It keeps CACHE_SLOTS load requests addressed by
// the monitor's index (0 .. CACHE_SLOTS - 2; UNCACHED for a program loaded afresh every time); an
// index outside them is refused as a fatal run-time error instead of reaching past the cache. The
// control block records full 64-bit addresses. No object with a destructor lives in the server's
// frame: it runs subroutines that may end the level without returning. Whatever the frame's two
// variables hold when the level ends (the last request's name and result, or the value and name of a
// subroutine that ended the level) goes back in the level's exit: the starter reuses the level's
// stack, so nothing else would ever release it.
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/cp_gate.h"
#include "runtime/hooks.h"
#include "runtime/level.h"
#include "runtime/logon.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

namespace {

constexpr int CACHE_SLOTS = 84;
constexpr int UNCACHED_INDEX = 255;
constexpr int UNCACHED_SLOT = CACHE_SLOTS - 1;
constexpr int GOSUB_CAPACITY = 8;
constexpr int32_t SYM_SERVER_LOCAL = 0x8200;
constexpr int ERR_BAD_SLOT = 2;
constexpr int64_t INVALID_ADDRESS = -1;

struct sym_rec {
    int32_t flags, offset, name_off;
};
const sym_rec kServerSymbols[3] = {{SYM_SERVER_LOCAL, 0, 0}, {SYM_SERVER_LOCAL, int32_t(sizeof(descr_t)), 0}, {0, 0, 0}};

int32_t g_zero_line = 0;
int32_t g_zero_debug = 0;
char g_empty[1] = {0};

// The server's frame: its two variables N and V (in this order: the symbol table names them by
// offset), the cache, the GOSUB stack and the program record.
struct server_frame {
    descr_t vars[2];
    pload_req_t cache[CACHE_SLOTS];
    int16_t gosub[1 + GOSUB_CAPACITY];
    int16_t* gosub_base;
    int16_t* gosub_top;
    call_stack_t record;
};

// The frame each level's server runs on, for its exit to release; null on a level without a server.
server_frame* g_frames[Q4_LEVELS];

void setup(server_frame* f) {
    const int lv = __level & 15;
    g_frames[lv] = f;
    __sighndl[lv] = _P_handle_sig;
    __wrphndl[lv] = _P_cleanup_all;
    std::memset(f, 0, sizeof *f);
    f->gosub[0] = GOSUB_CAPACITY;
    _P_main_init();
    level_state_t* ls = _P_ls();
    if (ls) {
        ls->exit_routine = _P_access_exit;
        ls->host_started = 1;
    }
    __call_stack[lv] = nullptr;
    _P_adjust_common(0);
    call_stack_t* cs = &f->record;
    cs->modname = g_empty;
    cs->name2 = g_empty;
    cs->lineno = &g_zero_line;
    cs->debugger = &g_zero_debug;
    cs->symtab = const_cast<sym_rec*>(kServerSymbols);
    cs->locals = f->vars;
    f->gosub_base = &f->gosub[1];
    f->gosub_top = f->gosub_base;
    cs->gosub_base = &f->gosub_base;
    cs->gosub_top = &f->gosub_top;
    __call_stack[lv] = cs;
    int16_t* limit = f->gosub_base + GOSUB_CAPACITY;
    if (f->gosub_top >= limit) _P_gosub_grow(&f->gosub_base, &limit, &f->gosub_top);
    *f->gosub_top++ = 0;
    if (rt_hooks.debug_init) rt_hooks.debug_init();
    if (rt_hooks.debug_entry) rt_hooks.debug_entry();
}

descr_t* name_var(server_frame* f) { return &f->vars[0]; }
descr_t* value_var(server_frame* f) { return &f->vars[1]; }

void reset_name(server_frame* f) { _lets_tmp(name_var(f), _ccs_(mk::SVM)); }

// V becomes an assigned string again for the next request.
void reset_value(descr_t* v) {
    if ((v->f & (df::STR | df::SEL)) && v->p) {
        if (!(v->p->f & sd::STATIC)) v->p->r = 0;
    } else {
        v->p = _str_null;
    }
    v->f = df::V_STR;
}

void serve_one(server_frame* f, int index) {
    if (index != UNCACHED_INDEX && (index < 0 || index >= UNCACHED_SLOT)) {
        _P_abort(ERR_BAD_SLOT);
        return;
    }
    pload_req_t* slot = index == UNCACHED_INDEX ? &f->cache[UNCACHED_SLOT] : &f->cache[index];
    if (!slot->entry || index == UNCACHED_INDEX) {
        slot->name = name_var(f)->p;
        int r = rt_pload(cp_gate_ctx(), slot);
        slot->name = nullptr;
        if (r != 0) _P_abort_not_loaded(r, name_var(f)->p);
    }
    __statp = slot->statp;
    __modname = slot->modname;
    slot->entry(1, value_var(f), nullptr);
    descr_t* v = value_var(f);
    sdata_t* result = (v->f & df::STR) ? v->p : _s1_(v);
    gate::qp_result(cp_gate_ctx(), &result);
    if (result != v->p) sd_release(result);
    reset_name(f);
    reset_value(v);
}

}  // namespace

extern "C" {

level_start_rec* _P_access_load(level_start_rec* rec) {
    if ((int64_t)(intptr_t)rec->image == INVALID_ADDRESS) rec->image = nullptr;
    if ((int64_t)(intptr_t)rec->module == INVALID_ADDRESS) rec->module = nullptr;
    char* control = static_cast<char*>(rec->image);
    if (!control) control = static_cast<char*>(_P_mem_calloc(nec::CONTROL_SIZE));
    if (!rec->module) rec->module = static_cast<char*>(_P_mem_calloc(nec::STACK_SIZE)) + nec::STACK_SIZE;
    rec->image = control;
    rec->entry = _P_access_init;
    rec->loader3 = 0;
    rec->cpid_slot = nullptr;
    rec->statp = rec->module;
    rec->loader6 = 1;
    const int32_t kind = nec::KIND_NATIVE;
    std::memcpy(control + sizeof(int32_t), &kind, sizeof kind);
    // Full addresses: the entry and the stack may lie anywhere in the process.
    const int64_t entry = (int64_t)(intptr_t)rec->entry, top = (int64_t)(intptr_t)rec->module, w3 = rec->loader3;
    std::memcpy(control + nec::AT_ENTRY, &entry, sizeof entry);
    std::memcpy(control + nec::AT_STACK, &top, sizeof top);
    std::memcpy(control + nec::AT_WORD3, &w3, sizeof w3);
    return rec;
}

void _P_access_init(void) {
    server_frame f;
    setup(&f);
    _lets_null(value_var(&f));
    reset_name(&f);
    for (;;) {
        int32_t index = 0;
        gate::qp_wait(cp_gate_ctx(), &index, &value_var(&f)->p, &name_var(&f)->p);
        serve_one(&f, index);
    }
}

void _P_access_exit(int code) {
    const int lv = __level & 15;
    if (server_frame* f = g_frames[lv]) {
        // The frame still lies on the running level's stack: the exit is reached from inside it.
        d_release(name_var(f));
        d_release(value_var(f));
        g_frames[lv] = nullptr;
    }
    __wrphndl[lv] = nullptr;
    __sighndl[lv] = nullptr;
    rt_pld_cleansub();
    __structure[lv] = nullptr;
    gate::disconnect_level(cp_gate_ctx(), code);
}

}  // extern "C"
