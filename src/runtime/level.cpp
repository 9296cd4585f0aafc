// Program levels: per-level arrays, memory with recovery from exhaustion, run-time errors and
// aborts, breaks and signals, the pending message, and the start and end of a level's run time.
#include "runtime/level.h"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include "monitor/gate/gate_calls.h"
#include "vmhost/vmhost.h"
#include "runtime/compare.h"
#include "runtime/cp.h"
#include "runtime/files.h"
#include "runtime/mathfn.h"
#include "runtime/hooks.h"
#include "runtime/numbers.h"
#include "runtime/value.h"

extern "C" {

void* __CPid[Q4_LEVELS];
level_state_t* __structure[Q4_LEVELS];
call_stack_t* __call_stack[Q4_LEVELS];
descr_t* __common[Q4_LEVELS];
int32_t __common_size[Q4_LEVELS];
void* __debugger[Q4_LEVELS];
sighndl_t __sighndl[Q4_LEVELS];
wrphndl_t __wrphndl[Q4_LEVELS];
int32_t __lineno[Q4_LEVELS];
int32_t __inmat[Q4_LEVELS];
void* m_pPyRT[Q4_LEVELS];

int32_t __break = 0;
int32_t __sig_num = 0;
int32_t __start_level = -1;
void* __statp = nullptr;
char* __modname = nullptr;
int32_t __wrappingup = 0;
int32_t __nobreak = 0;
}

rt_hooks_t rt_hooks = {};

extern "C" {

// ---- memory ----------------------------------------------------------------------------------

// The system allocator; a test can replace it to make allocations fail.
void* (*_P_sys_malloc)(size_t) = std::malloc;
void* (*_P_sys_calloc)(size_t, size_t) = std::calloc;
void* (*_P_sys_realloc)(void*, size_t) = std::realloc;
unsigned (*_P_sys_sleep)(unsigned) = ::sleep;

void _P_log_entry(void) {}
void _P_log_return(void) {}
void _P_mem_print_entries(void) {}

void _mem_error(int code, int size) {
    static const char oom[] = "\r\nOut of Memory.\r\n";
    ssize_t w = write(2, oom, 18);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "Size = %d; return code = %d\r\n", size, code);
    if (n > (int)sizeof buf - 1) n = (int)sizeof buf - 1;
    w = write(2, buf, (size_t)n);
    (void)w;
    logperr(33, n, buf);
}

void* _P_mem_alloc(size_t size) {
    void* p = _P_sys_malloc(size);
    if (p) return p;
    _P_free_str_tbl();
    if ((p = _P_sys_malloc(size))) return p;
    _P_sys_sleep(1);
    if ((p = _P_sys_malloc(size))) return p;
    _mem_error(0, (int)size);
    _P_wrapup(-1, 1);
}

void* _P_mem_calloc(size_t size) {
    void* p = _P_sys_calloc(1, size);
    if (p) return p;
    _P_free_str_tbl();
    if ((p = _P_sys_calloc(1, size))) return p;
    _P_sys_sleep(1);
    if ((p = _P_sys_calloc(1, size))) return p;
    _mem_error(0, (int)size);
    _P_wrapup(-1, 1);
}

void* _P_mem_realloc(void* old, size_t size) {
    size_t want = (size + 7) & ~(size_t)7;
    void* p = _P_sys_realloc(old, want);
    if (p) return p;
    _P_free_str_tbl();
    if ((p = _P_sys_realloc(old, want))) return p;
    _P_sys_sleep(1);
    if ((p = _P_sys_realloc(old, want))) return p;
    _mem_error(0, (int)size);
    _P_wrapup(-1, 1);
}

void _P_mem_free(void* p) { std::free(p); }

// ---- errors and aborts -----------------------------------------------------------------------

int _P_c_mod_name(char** name) {
    call_stack_t* cs = _P_cs();
    const char* n = cs && cs->modname ? cs->modname : "";
    *name = const_cast<char*>(n);
    return (int)std::strlen(n);
}

void _P_err_msg(int message, int argument, sdata_t* s) {
    level_state_t* ls = _P_ls();
    char* name;
    _P_c_mod_name(&name);
    sdata_t* nm = _cs_(name);
    int eval = ls ? ls->dbg_eval : 0;
    int mode = ls ? ls->mode_bits : 0;
    if (!eval && !(mode & lsm::NO_MESSAGES)) {
        int line = rt_get_line(_P_cs());
        gate::rt_message(__CPid[__level & 15], message, argument, line, &s, &nm);
    }
    if (s && s->f == sd::TMP) str_free(&s);
    if (nm && nm->f == sd::TMP) str_free(&nm);
    ls = _P_ls();
    if (ls && !ls->dbg_eval && (ls->mode_bits & lsm::ACT_ON_ERROR)) {
        if (ls->mode_bits & lsm::WRAP_ON_ERROR)
            _P_wrapup(argument, 1);
        else
            rt_debug_interrupt(argument);
    }
}

void _P_err_num(int n) { _P_err_msg(66, n, nullptr); }

void _P_abort_msg(int message, int n, sdata_t* s) {
    rt_pyfuncexit(1);
    _P_err_msg(message, n, s);
    level_state_t* ls = _P_ls();
    if (ls && ls->dbg_eval) return;
    if (!ls || !(ls->mode_bits & lsm::WRAP_ON_ERROR)) {
        rt_debug_interrupt(n);
        _P_err_num(883);
    }
    call_stack_t* cs = _P_cs();
    // The mark of an aborted program; a level that goes on (a host program's call comes back) keeps
    // its status word whole, since it calls the program again through it.
    if (cs && cs->ictx && __statp && !_P_host_call_on_level()) *(int32_t*)__statp = 2;
    _P_wrapup(n, 1);
}

void _P_abort(int n) { _P_abort_msg(66, n, nullptr); }

void _P_abort_not_loaded(int code, sdata_t* modname) { _P_abort_msg(66, code < 0 ? -code : code, modname); }

// ---- breaks and signals ----------------------------------------------------------------------

void _P_handle_sig(int n) {
    if (n == 2 || n == 3 || n == 12 || n == -1) {
        if (__sig_num >= -9) {
            __sig_num = n;
            __break++;
            rt_debug_on();
        }
        return;
    }
    __break = 0;
    rt_debug_interrupt(-n);
    __break = 0;
    _P_wrapup(0, 1);
}

void _P_do_break(void) {
    level_state_t* ls = _P_ls();
    int remembered = ls ? ls->dbg_eval : 0;
    __break = 0;
    void* ctx = __CPid[__level & 15];
    bool debug = false;
    if (__sig_num == 3 || __sig_num == 12) {
        gate::quit_signal(ctx);
        debug = (__sig_num == -1 && __break);
    } else if (__sig_num == -1) {
        debug = true;
    } else {
        if (gate::break_ask(ctx) == 0)
            debug = true;
        else {
            gate::break_routine(ctx, 0);
            debug = (__sig_num == -1 && __break);
        }
    }
    if (debug) {
        rt_debug_interrupt(0);
        __break = remembered ? 1 : 0;
    } else {
        __break = 0;
    }
}

// ---- messages --------------------------------------------------------------------------------

static sdata_t* var_of(sdata_t* s) {
    if (s->f == sd::TMP) {
        s->f = sd::VAR;
        return s;
    }
    sdata_t* c = str_alloc(s->l, sd::VAR);
    if (s->l) std::memcpy(c->s, s->s, (size_t)s->l);
    return c;
}

void _P_build_msg(sdata_t* s) {
    level_state_t* ls = _P_ls();
    if (!ls) {
        sd_release(s);
        return;
    }
    if (ls->new_msg || !ls->pending_msg) {
        if (ls->pending_msg) str_free(&ls->pending_msg);
        ls->pending_msg = var_of(s);
        ls->new_msg = 0;
        return;
    }
    sdata_t* old = ls->pending_msg;
    sdata_t* n = str_alloc(old->l + 1 + s->l, sd::VAR);
    std::memcpy(n->s, old->s, (size_t)old->l);
    n->s[old->l] = (char)mk::AM;
    if (s->l) std::memcpy(n->s + old->l + 1, s->s, (size_t)s->l);
    str_free(&old);
    sd_release(s);
    ls->pending_msg = n;
}

void _P_out_msg(void) {
    level_state_t* ls = _P_ls();
    if (!ls) return;
    // Without a pending message the monitor is handed the empty string.
    if (!ls->pending_msg) ls->pending_msg = _str_null;
    gate::msg_output(__CPid[__level & 15], &ls->pending_msg);
    ls->new_msg = 1;
    if (ls->pending_msg) str_free(&ls->pending_msg);
}

// ---- level start and end ---------------------------------------------------------------------

int _P_level_handler(int level, sighndl_t* handler) {
    int lv = level & 15;
    if (!__structure[lv]) return 0;
    *handler = __sighndl[lv];
    return 1;
}

// A level's state may outlive a run on it: what one run left in the columns, the debugger flags,
// the pending message and the terminal program is not the next run's.
static void reset_level_fields(level_state_t* ls) {
    if (ls->pending_msg) str_free(&ls->pending_msg);
    ls->col1 = 0;
    ls->col2 = 0;
    ls->dbg_eval = 0;
    ls->debugging_on = 0;
    if (ls->term_prog.name) str_free(&ls->term_prog.name);
    std::memset(&ls->term_prog, 0, sizeof ls->term_prog);
}

void _P_main_init(void) {
    std::signal(SIGFPE, SIG_IGN);
    __sig_num = 0;
    // A break pending on the outermost level has no program left to interrupt; a deeper level
    // serves it in its caller's name.
    if (__level == 0)
        __break = 0;
    else if (__break)
        _P_do_break();
    srandom_ma((uint32_t)std::time(nullptr));
    _P_find_udeci();
    int lv = __level & 15;
    level_state_t* ls = __structure[lv];
    if (!ls) ls = __structure[lv] = (level_state_t*)_P_mem_calloc(sizeof(level_state_t));
    if (__start_level < 0) __start_level = lv;
    ls->std_tbl = _chars_std;
    ls->flp_tbl = _chars_flp;
    ls->upr_tbl = _chars_upr;
    ls->prompt = '?';
    ls->new_msg = 1;
    reset_level_fields(ls);
    if (__CPid[lv]) {
        gate::level_settings(__CPid[lv], &ls->mode_bits, &ls->casing, &_P_nls[2], &_P_nls[1], &_P_nls[0],
                             &ls->printer_page);
    }
    _P_casing(ls->casing);
}

level_exit_t _P_cleanup_all(int flag) {
    int lv = __level & 15;
    level_state_t* ls = __structure[lv];
    __sig_num = -10;
    if (__debugger[lv]) {
        // The debugger's state holds blocks of its own; only the debugger knows them.
        if (rt_hooks.debug_cleanup) rt_hooks.debug_cleanup();
        else _P_mem_free(__debugger[lv]);
        __debugger[lv] = nullptr;
    }
    // The interpreter's records live in its frames: it unlinks them and gives the frames back.
    if (rt_hooks.interp_release) rt_hooks.interp_release(lv, nullptr);
    __call_stack[lv] = nullptr;
    if (flag && __common[lv]) {
        int n = __common_size[lv] / (int)sizeof(descr_t);
        for (int i = 0; i < n; ++i) {
            descr_t* d = &__common[lv][i];
            _P_release_held(d, df::FILE | df::STR | df::SEL);
        }
        _P_mem_free(__common[lv]);
        __common[lv] = nullptr;
        __common_size[lv] = 0;
    }
    level_exit_t ex = nullptr;
    if (ls) {
        if (ls->term_prog.name) str_free(&ls->term_prog.name);
        if (ls->pending_msg) str_free(&ls->pending_msg);
        ex = ls->exit_routine;
    }
    if (lv == __start_level) {
        __start_level = -1;
        _P_free_str_tbl();
    }
    if (ls) {
        if (ls->frame_pool) _P_mem_free(ls->frame_pool);
        if (ls->cleanup_block) _P_mem_free(ls->cleanup_block);
        _P_mem_free(ls);
        __structure[lv] = nullptr;
    }
    __break = 0;
    __sig_num = 0;
    rt_pyfuncexit(1);
    return ex;
}

void _P_wrapup(int exit_code, int flag) {
    if (__break) _P_do_break();
    // A subroutine that a host program called on this level ends alone: back to the call.
    _P_host_call_end(exit_code);
    // A transaction boundary opened on this level or a deeper one ends with it; a shallower
    // level's stays.
    if (__tbon > __level) {
        __tbcache = 0;
        __tbon = 0;
    }
    __wrappingup = 1;
    level_exit_t ex = _P_cleanup_all(flag);
    if (ex) ex(exit_code);
    __break = 0;
    // The exit routine leaves the level through the monitor and does not come back; without one
    // there is nothing left to run on this level. The process still leaves through the log-off (once:
    // a wrap-up during it ends the process at once), so that its line, locks and queues go back to
    // the machine instead of staying with a process that is gone.
    static int leaving = 0;
    if (!leaving && __CPid[__level & 15]) {
        leaving = 1;
        _CP_logoff();
    }
    _exit(exit_code & 0xff);
}

}  // extern "C"
