// The symbolic debugger's state and hooks: the per-level state (__debugger), the module records, the
// interpreter's calls at a program's start, each line and each return, the interrupt entry and the
// breakpoint evaluation. The interpreter asks at every line only while a program's `fast` flag is
// clear, which _debug_on and _debug_off set for the whole call stack.
//
// Entry rule: the machine's configuration must allow the debugger ("debugger on"), as for the
// system debugger; a refused entry lets the program go on (a run-time error then ends it as without
// a debugger), and entries and refusals are logged.
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include "debug/bdb.h"
#include "debug/bdb_local.h"
#include "debug/sdb.h"
#include "interp/interp.h"
#include "q4/errlog_rec.h"
#include "q4/mpcb.h"
#include "q4/pinfo.h"
#include "runtime/compare.h"
#include "runtime/cp.h"
#include "runtime/hooks.h"
#include "runtime/level.h"
#include "runtime/logon.h"
#include "runtime/value.h"
#include "vmhost/vmhost.h"

namespace bdb {

namespace {

constexpr int kFirstBreaks = 4, kFirstTraces = 5;
constexpr int64_t kWindowLen = 999999;
// The symbolic debugger's error-log records: the entry's number and the process.
void log_entry(int code, int32_t number) {
    const int32_t data[2] = {number, int32_t(getpid())};
    logperr(code, sizeof data, data);
}

level_state_t* ls() { return __structure[level()]; }

bool has_terminal() { return gmpcb.ftty[0] >= 0 || pinfo.ftty_in >= 0; }
call_stack_t* running() { return __call_stack[level()]; }

void release_value(descr_t* d) {
    d_release(d);
    d->f = 0;
}

void free_info(info_t* in) {
    if (in->source) str_free(&in->source);
    for (int k = 1; k <= in->nbreak; ++k) release_value(&in->breaks[k].value);
    _P_mem_free(in->breaks);
    _P_mem_free(in->traces);
    _P_mem_free(in);
}

void set_fast(call_stack_t* cs, bool debug) {
    for (; cs; cs = cs->caller) {
        if (cs->debugger) *static_cast<int32_t*>(cs->debugger) = debug ? 1 : 0;
        if (cs->ictx) cs->ictx->fast = debug ? 0 : 1;
    }
}

void handle_break() {
    _P_do_break();
    state_t* s = st();
    if (s && s->exec_step == -1 && !s->return_target && !any_breaks(s)) _debug_off();
}

// The modal trace word: events count only while the trace is on; otherwise they are dropped so
// that a program entered under the debugger does not stop at every module.
int modal_reason(level_state_t* l) {
    if (!l) return 0;
    if (!(l->dbg_display & modal::ON)) {
        l->dbg_display = 0;
        return 0;
    }
    return l->dbg_display > modal::ON ? why::MODAL : 0;
}

// Whether the line hook stops here: a return target, the step count, or a breakpoint.
int line_check(state_t* s, call_stack_t* cs, int line) {
    if (s->reason != why::NONE && s->reason != why::BREAKPOINT) return do_debugger(line);
    if (cs == s->return_target) {
        s->return_target = nullptr;
        s->reason = why::STEP;
        return do_debugger(line);
    }
    if (s->steps_left < 0) return s->exec && s->exec->has_breaks ? eval_breaks(line) : 0;
    if (s->return_target || (s->step_only_in && s->step_only_in != cs)) return 0;
    if (s->steps_left > 0) --s->steps_left;
    if (s->steps_left != 0) return 0;
    s->step_only_in = nullptr;
    s->reason = why::STEP;
    return do_debugger(line);
}

bool compare(const brk_t* b, descr_t* v, descr_t* w) {
    switch (b->op) {
    case '#':
    case '~': return !_P_eq_(v, w);
    case '=': return _P_eq_(v, w) != 0;
    case '<': return _P_cmp_(v, w) < 0;
    case '>': return _P_cmp_(v, w) > 0;
    }
    return false;
}

// Whether breakpoint b holds now.
bool break_true(info_t* in, brk_t* b) {
    descr_t v{}, w{};
    if (!value_of(in, b->var, b->row, b->col, &v)) return false;
    bool hit;
    if (b->var2 != kNoSym) {
        if (!value_of(in, b->var2, b->row2, b->col2, &w)) {
            release_value(&v);
            return false;
        }
        hit = compare(b, &v, &w);
        release_value(&w);
    } else {
        hit = compare(b, &v, &b->value);
    }
    release_value(&v);
    return hit;
}

}  // namespace

int level() { return __level & 15; }
state_t* st() { return static_cast<state_t*>(__debugger[level()]); }

bool any_breaks(state_t* s) {
    for (info_t* in = s->infos; in; in = in->next)
        if (in->has_breaks) return true;
    return false;
}

void recount_breaks(info_t* in) {
    in->has_breaks = 0;
    for (int k = 1; k <= in->nbreak; ++k)
        if (in->breaks[k].used) in->has_breaks = 1;
}

// A program loaded by its name alone (a cataloged one) has no "file item" form: that name is the
// one it is shown and found by.
const char* program_name(const call_stack_t* cs) {
    if (cs->name2 && *cs->name2) return cs->name2;
    return cs->modname ? cs->modname : "";
}

info_t* get_info(call_stack_t* cs) {
    state_t* s = st();
    if (!s || !cs) return nullptr;
    const char* n1 = cs->modname ? cs->modname : "";
    const char* n2 = program_name(cs);
    info_t* in = s->infos;
    while (in && !(std::strcmp(in->name1, n1) == 0 && std::strcmp(in->name2, n2) == 0)) in = in->next;
    if (!in) {
        in = static_cast<info_t*>(_P_mem_calloc(sizeof(info_t)));
        std::snprintf(in->name1, sizeof in->name1, "%s", n1);
        std::snprintf(in->name2, sizeof in->name2, "%s", n2);
        in->nbreak = kFirstBreaks;
        in->breaks = static_cast<brk_t*>(_P_mem_calloc(sizeof(brk_t) * (kFirstBreaks + 1)));
        in->ntrace = kFirstTraces;
        in->traces = static_cast<trc_t*>(_P_mem_calloc(sizeof(trc_t) * (kFirstTraces + 1)));
        in->next = s->infos;
        s->infos = in;
    }
    in->cs = cs;
    in->syms = static_cast<vobj_sym_t*>(cs->symtab);
    in->hdr = cs->ictx ? cs->ictx->hdr : nullptr;
    in->options = cs->ival;
    return in;
}

void free_info_list(state_t* s) {
    while (info_t* in = s->infos) {
        s->infos = in->next;
        free_info(in);
    }
    s->view = s->exec = nullptr;
}

void update_breaks(info_t* in) {
    if (!in) return;
    for (int k = 1; k <= in->nbreak; ++k) {
        brk_t* b = &in->breaks[k];
        if (!b->used || b->op != '~') continue;
        descr_t v{};
        if (!value_of(in, b->var, b->row, b->col, &v)) continue;
        release_value(&b->value);
        b->value = v;
    }
}

int eval_breaks(int line) {
    state_t* s = st();
    info_t* in = s->exec;
    level_state_t* l = ls();
    l->dbg_eval = 1;
    int r = 0;
    for (int k = 1; in && k <= in->nbreak; ++k) {
        brk_t* b = &in->breaks[k];
        if (!b->used || !break_true(in, b)) continue;
        char head[32];
        std::snprintf(head, sizeof head, "*b%d %d", k, line);
        d_print(head);
        disp_trace_values();
        s->reason = why::BREAKPOINT;
        if (s->passes_left != 0) {
            --s->passes_left;
            update_breaks(in);
            break;
        }
        r = do_debugger(line);
        break;
    }
    l = ls();
    if (l) l->dbg_eval = 0;
    return r;
}

void display(int line) {
    state_t* s = st();
    char b[96];
    b[0] = 0;
    switch (s->reason) {
    case why::STEP: std::snprintf(b, sizeof b, "*E%d", line); break;
    case why::BREAK:
    case why::BREAK2: std::snprintf(b, sizeof b, "*I%d", line); break;
    case why::NONE:
    case why::BREAKPOINT: std::snprintf(b, sizeof b, "*%d", line); break;
    case why::MODAL: {
        level_state_t* l = ls();
        const int w = l ? l->dbg_display : 0;
        if (l) l->dbg_display = modal::ON;
        const char* ev = (w & modal::ENTERED) ? "MC " : (w & modal::RETURNED) ? "MR " : (w & modal::OTHER) ? "ME " : nullptr;
        if (!ev) return;
        std::snprintf(b, sizeof b, "*%s%s %d", ev, s->exec ? s->exec->name2 : "", line);
        break;
    }
    default: return;   // a run-time error shows no stop line
    }
    d_print("");
    d_print_n(b);
    if (s->exec && (s->exec->options & opt::MARK_C)) d_print_n(" C");
}

void disp_trace_values() {
    state_t* s = st();
    info_t* in = s->view;
    if (!s->trace_on || !in) return;
    for (int k = 1; k <= in->ntrace; ++k) {
        trc_t* t = &in->traces[k];
        if (!t->used) continue;
        d_print(" ");
        const int r = disp_var(in, t->var, t->row, t->col, true, t->dump != 0);
        if (r == 1) err_dundef();
        else if (r == 2) err_duninit();
    }
}

}  // namespace bdb

using namespace bdb;

extern "C" {

void _P_debug_init(void) {
    const int lv = level();
    state_t* s = st();
    if (!s) s = static_cast<state_t*>(__debugger[lv] = _P_mem_calloc(sizeof(state_t)));
    s->view = nullptr;
    s->steps_left = s->exec_step = -1;
    s->break_pass = s->passes_left = 0;
    s->win_start = 1;
    s->win_len = kWindowLen;
    s->trace_on = 1;
    s->display_mode = 0;
    s->leave = 0;
    s->step_only_in = nullptr;
    s->return_target = nullptr;
    s->err_num = 0;
    release_value(&s->line_descr);
    s->line_descr.f = df::V_INT;
    s->line_descr.i = 0;
    s->reason = why::NONE;
    level_state_t* l = __structure[lv];
    if (!l) return;
    l->dbg_eval = 0;
    call_stack_t* cs = __call_stack[lv];
    if (!(l->mode_bits & kStartInDebugger) || (cs && (cs->ival & opt::NO_DEBUG_START)) || !has_terminal()) return;
    if (!sdb_allowed()) {
        log_entry(q4::kLogSymDebugRefused, q4::kSymDebugAtStart);
        return;
    }
    log_entry(q4::kLogSymDebugEntry, q4::kSymDebugAtStart);
    s->reason = why::STEP;
    l->debugging_on = 1;
    if (cs && cs->debugger) *static_cast<int32_t*>(cs->debugger) = 1;
    if (cs && cs->ictx) cs->ictx->fast = 0;
}

int _P_debug_entry(void) {
    state_t* s = st();
    if (!s) {
        _P_debug_init();
        s = st();
    }
    info_t* in = get_info(running());
    s->view = s->exec = in;
    level_state_t* l = ls();
    return l ? l->dbg_eval : 0;
}

void _debug_update(void) {
    state_t* s = st();
    if (!s) return;
    for (call_stack_t* cs = running(); cs; cs = cs->caller)
        if (cs->ictx) get_info(cs);
    s->exec = s->view = get_info(running());
}

int _P_debug_line(void) {
    state_t* s = st();
    call_stack_t* cs = running();
    if (!s || !cs) return 0;
    if (__break) {
        handle_break();
        return 0;
    }
    const int line = _P_get_line(cs);
    s->view = s->exec;
    if (modal_reason(ls())) s->reason = why::MODAL;
    if (!s->view || s->view->cs != cs || std::strcmp(s->view->name1, cs->modname ? cs->modname : "") != 0)
        _debug_update();
    release_value(&s->line_descr);
    s->line_descr.f = df::V_INT;
    s->line_descr.i = line;
    const int r = line_check(s, cs, line);
    if (cs->ictx && ls()) cs->ictx->step = ls()->dbg_display;
    return r;
}

void _P_debug_return(void) {
    state_t* s = st();
    if (!s) return;
    if (__break) {
        handle_break();
        return;
    }
    call_stack_t* cs = running();
    if (s->step_only_in == cs) s->step_only_in = nullptr;
    // The returning program's frame goes back: its record no longer reads it.
    if (s->exec) {
        s->exec->cs = nullptr;
        s->exec->syms = nullptr;
    }
    if (cs && cs->caller) s->exec = get_info(cs->caller);
}

void _debug_on(void) {
    level_state_t* l = ls();
    state_t* s = st();
    if (__nobreak && !(s && s->exec_step > 0)) return;
    if (!l) return;
    l->debugging_on = 1;
    set_fast(running(), true);
}

void _debug_off(void) {
    level_state_t* l = ls();
    if (l) l->debugging_on = 0;
    set_fast(running(), false);
}

int _debug_interrupt(int n) {
    if (n < 0) {
        // An unrecoverable state. Nobody may be at a terminal (a client's slave has none), so the
        // process does not wait for an answer: the state is logged and the level ends.
        __break = 0;
        log_entry(q4::kLogSymDebugEntry, n);
        call_stack_t* cs = running();
        char b[200];
        if (cs) std::snprintf(b, sizeof b, "\r\n*I Workspace Inconsistency - Exit from line recommended\r\n %s L %d\r\n",
                              cs->name2 ? cs->name2 : "", _P_get_line(cs));
        else std::snprintf(b, sizeof b, "\r\n*I Workspace Inconsistency - Exit from line recommended\r\n no info\r\n");
        ssize_t w = write(2, b, std::strlen(b));
        (void)w;
        if (ls() && __sig_num >= -9) _P_wrapup(-1, 1);
        return -1;
    }
    level_state_t* l = ls();
    state_t* s = st();
    if (l && l->dbg_eval && s) {
        s->reason = why::BREAK;
        if (s->line_descr.f & df::FLT) {
            s->line_descr.i = int64_t(s->line_descr.r);
            s->line_descr.f = df::V_INT;
        }
        display(int(s->line_descr.i));
        return 0;
    }
    // Only a process with a terminal stops (a client's slave has none: a DEBUG statement goes on
    // and an error ends the program as without a debugger), and only on a machine that allows the
    // debugger; an error is no request, so only a refused request is logged.
    if (!has_terminal()) return 0;
    if (!sdb_allowed()) {
        if (n == 0) log_entry(q4::kLogSymDebugRefused, n);
        __break = 0;
        return 0;
    }
    if (!running() || !l) return 0;
    log_entry(q4::kLogSymDebugEntry, n);
    if (!s || !s->exec) {
        _P_debug_entry();
        s = st();
        if (!s) _P_wrapup(-1, 1);
    }
    s->reason = n == 0 ? why::BREAK : why::ERROR;
    s->err_num = n > 0 ? n : 0;
    const int r = _P_debug_line();
    s = st();
    if (s) s->err_num = 0;
    l = ls();
    if (l) l->dbg_eval = 0;
    __break = 0;
    return r;
}

int _CP_debug(int line) {
    _CP_debug_set(line);
    _debug_interrupt(0);
    return 0;
}

void _P_debug_cleanup(void) {
    const int lv = level();
    state_t* s = st();
    if (!s) return;
    free_info_list(s);
    release_value(&s->line_descr);
    _P_mem_free(s);
    __debugger[lv] = nullptr;
}

static void line_hook(void) { _P_debug_line(); }

void bdb_install(void) {
    rt_hooks.debug_interrupt = _debug_interrupt;
    rt_hooks.debug_on = _debug_on;
    rt_hooks.debug_init = _P_debug_init;
    rt_hooks.debug_entry = _P_debug_entry;
    rt_hooks.debug_line = line_hook;
    rt_hooks.debug_return = _P_debug_return;
    rt_hooks.debug_cleanup = _P_debug_cleanup;
}

}  // extern "C"
