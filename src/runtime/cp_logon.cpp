// Log-on, log-off and the SQL entry (see runtime/logon.h for the hand-over with the machine).
//
// One process-wide return point, _P_context, serves the log-on and the log-off; from_logoff says
// whether it is live (1), or the monitor logged the process off while it was (2). Only one log-on or
// log-off is in progress at a time, and a return point is resumed only while from_logoff says it is
// live. No object with a destructor lives across _P_setjmp or a gate call in this file.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include "monitor/gate/gate_calls.h"
#include "runtime/cp.h"
#include "runtime/commands.h"
#include "runtime/cp_gate.h"
#include "runtime/level.h"
#include "runtime/logon.h"
#include "runtime/hooks.h"
#include "runtime/value.h"
#include "vmhost/vmhost.h"

rt_sql_entry rt_sql = {nullptr, nullptr};
int rt_sql_answer = 0;

namespace {

P_jmpbuf _P_context;

// Program record, locals and GOSUB stack of the log-on level (the SQL entry keeps its own).
constexpr int GOSUB_CAPACITY = 8;
struct host_level {
    call_stack_t node;
    descr_t L[2];
    int16_t sub_stack[1 + GOSUB_CAPACITY];
    int16_t* sub_base;
    int16_t* sub_sp;
};
host_level g_logon_level;

// The control block and stack that each level's load handed out (see _P_logon_load).
struct level_blocks {
    char* control;
    char* stack;
};
level_blocks g_level_blocks[Q4_LEVELS];

int32_t lineno = 0;
int32_t debug_local = 0;
int32_t _symbols[3] = {0, 0, 0};
char empty_name[1] = {0};
char main_name[] = "main()";

// Process kinds and flags of the start-up.
constexpr int KIND_HOST = 4;
constexpr int FLAG_PRINTER = 0x8000;
constexpr int FLAG_RETURN_ON_FAILURE = 0x1;
constexpr int LINE_ANY = -13;
constexpr double HOST_LEVEL_DVAL = -10000.0;
constexpr int HOST_PRECISION = 4;

// Signals of the break and quit services.
constexpr int SIG_BREAK = 2, SIG_QUIT = 3, SIG_USER = 12;

bool field_ok(CPSTR f) {
    if (std::memchr(f->s, 0, (size_t)f->l)) return false;
    for (int i = 0; i + 1 < f->l; ++i)
        if (f->s[i] == LOGON_SEPARATOR[0] && f->s[i + 1] == LOGON_SEPARATOR[1]) return false;
    return true;
}

char* put_field(char* p, CPSTR f) {
    std::memcpy(p, f->s, (size_t)f->l);
    p += f->l;
    std::memcpy(p, LOGON_SEPARATOR, 2);
    return p + 2;
}

// The passwords of the stacked input are not kept once the dialogue has read them.
void wipe_script() {
    if (_P_logon_script && _P_logon_script != _str_null)
        explicit_bzero(_P_logon_script->s, (size_t)_P_logon_script->l);
}

void terminate_exit(int) { _CP_terminate(); }

// The level's program record, locals and GOSUB stack for a host-program caller (steps shared by the
// log-on entry and the SQL entry).
void setup_host_level(host_level* h, sighndl_t handler) {
    int lv = __level & 15;
    __sighndl[lv] = handler;
    __wrphndl[lv] = _P_cleanup_all;
    std::memset(h, 0, sizeof *h);
    h->sub_stack[0] = GOSUB_CAPACITY;
    h->sub_base = &h->sub_stack[1];
    h->sub_sp = h->sub_base;
    _P_main_init();
    lv = __level & 15;
    call_stack_t* cs = &h->node;
    cs->modname = empty_name;
    cs->name2 = main_name;
    cs->lineno = &lineno;
    cs->symtab = _symbols;
    cs->precision = HOST_PRECISION;
    cs->dval = HOST_LEVEL_DVAL;
    cs->debugger = &debug_local;
    cs->locals = h->L;
    cs->gosub_base = &h->sub_base;
    cs->gosub_top = &h->sub_sp;
    cs->caller = __call_stack[lv];
    __call_stack[lv] = cs;
    *h->sub_sp++ = 0;
    h->L[1].f = df::V_STR;
    h->L[1].p = _str_null;
    h->L[0].f = df::V_STR;
    h->L[0].p = _ccs_(mk::SVM);
    h->L[0].p->f = sd::VAR;
}

// Frees the string setup_host_level made for the level's locals (the subvalue mark); the locals
// hold the empty string afterwards.
void release_locals(host_level* h) {
    sdata_t*& svm = h->L[0].p;
    if (h->L[0].f == df::V_STR && svm && svm != _str_null && !(svm->f & sd::STATIC)) str_free(&svm);
    h->L[0].p = _str_null;
}

void mark_host_started(level_exit_t exit_routine, bool wrap_on_error) {
    level_state_t* ls = _P_ls();
    if (!ls) return;
    ls->exit_routine = exit_routine;
    ls->host_started = 1;
    if (wrap_on_error) ls->mode_bits |= lsm::WRAP_ON_ERROR;
}

void release_handles() {
    for (int32_t i = 0; i < CPmaxfd; ++i) {
        if (CPfd[i].state == CP_FD_SELECT && CPfdP[i].p0) {
            CPSTR list = static_cast<CPSTR>(CPfdP[i].p0);
            _CP_str_free(list);
            CPfdP[i].p0 = nullptr;
        }
        CPfd[i].state = CP_FD_FREE;
    }
}

// The part after the next blank from p (the blank stepped over), or null when the line ends first.
const char* after_blank(const char* p) {
    while (*p && *p != ' ') ++p;
    return *p ? p + 1 : nullptr;
}

// The flags: leading white space, an optional sign, then digits up to the first other byte.
long sql_flags(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long v = 0;
    while (*p >= '0' && *p <= '9' && v < (1L << 40)) v = v * 10 + (*p++ - '0');
    return neg ? -v : v;
}

// Fills rec for a native entry of the current level: fresh zeroed control block and stack from the
// system allocator, the control block's words for the monitor.
level_start_rec* native_load(level_start_rec* rec, void (*start)(void)) {
    char* control = static_cast<char*>(std::calloc(1, nec::CONTROL_SIZE));
    char* stack = static_cast<char*>(std::calloc(1, nec::STACK_SIZE));
    if (!control || !stack) {
        std::free(control);
        std::free(stack);
        return nullptr;
    }
    // The blocks live as long as the level; a new load at the same level replaces those of a level
    // that has ended there, so a process that logs on again does not gather them.
    const int lv = __level & 15;
    std::free(g_level_blocks[lv].control);
    std::free(g_level_blocks[lv].stack);
    g_level_blocks[lv] = {control, stack};
    rec->image = control;
    rec->entry = start;
    rec->module = stack + nec::STACK_SIZE;
    rec->loader3 = 0;
    rec->cpid_slot = nullptr;
    rec->statp = rec->module;
    rec->loader6 = 1;
    int32_t kind = nec::KIND_NATIVE;
    std::memcpy(control + sizeof(int32_t), &kind, sizeof kind);
    // Full addresses: the native entry and its stack lie anywhere in the process.
    int64_t entry = (int64_t)(intptr_t)rec->entry, top = (int64_t)(intptr_t)rec->module, w3 = rec->loader3;
    std::memcpy(control + nec::AT_ENTRY, &entry, sizeof entry);
    std::memcpy(control + nec::AT_STACK, &top, sizeof top);
    std::memcpy(control + nec::AT_WORD3, &w3, sizeof w3);
    return rec;
}

}  // namespace

extern "C" {

CPSTR _P_logon_script = nullptr;
int32_t from_logoff = 0;

int _CP_logon_script(CPSTR* out, CPSTR user, CPSTR password, CPSTR account, CPSTR account_password) {
    CPSTR f[4] = {user, password, account, account_password};
    int n = 0;
    for (CPSTR s : f) {
        if (!field_ok(s)) return -1;
        n += s->l + 2;
    }
    CPSTR r = str_alloc(n + 1, sd::VAR);
    char* p = r->s;
    for (CPSTR s : f) p = put_field(p, s);
    *p = 0;
    r->l = n;
    *out = r;
    return 0;
}

int _CP_logon(CPSTR machine, CPSTR user, CPSTR password, CPSTR account, CPSTR account_password,
              int line, int flags) {
    if (__CPid[__level & 15]) _CP_logoff();
    static volatile int kind, printer, result;
    kind = 0;
    printer = 0;
    if (flags < 0) {
        flags = -flags;
        kind = KIND_HOST;
    }
    if (flags & FLAG_PRINTER) printer = 1;
    flags |= FLAG_RETURN_ON_FAILURE;
    machine->s[machine->l] = 0;
    if (line < 0) line = LINE_ANY;
    if (machine->l == 0 || user->l == 0) return -1;
    CPSTR script = nullptr;
    if (_CP_logon_script(&script, user, password, account, account_password) < 0) return -1;
    if (_P_logon_script) {
        wipe_script();
        _CP_str_free(_P_logon_script);
    }
    _P_logon_script = script;
    from_logoff = 1;
    result = 0;
    if (_P_setjmp(_P_context) == 0) {
        static char no_stty[1] = {0};
        int r = tesk_init(machine->s, line, "", 0, kind, printer, 0, nullptr, _P_logon_script->s, no_stty,
                          0, 0, 1, flags);
        if (r != 0) {
            _CP_errno = r;
            result = -1;
        }
    } else if (from_logoff == 2) {
        // Refused: the process left the machine; what it attached goes too, so that it can log on
        // again.
        result = -1;
        from_logoff = 0;
        _CP_cleanup();
    }
    wipe_script();
    from_logoff = 0;
    return result;
}

void _CP_logoff(void) {
    from_logoff = 1;
    if (_P_setjmp(_P_context) == 0) {
        int lv = __level & 15;
        _P_cleanup_all(1);
        __wrphndl[lv] = nullptr;
        __sighndl[lv] = nullptr;
        rt_pld_cleansub();
        gate::disconnect_logoff(cp_gate_ctx());
    }
    from_logoff = 0;
    _CP_cleanup();
    __CPid[__level & 15] = nullptr;
}

void _CP_terminate(void) {
    _CP_logoff();
    std::exit(-1);
}

void _CP_cleanup(void) {
    sigset(SIGINT, SIG_IGN);
    sigset(SIGQUIT, SIG_IGN);
    sigset(SIGTERM, SIG_IGN);
    sigset(SIGUSR2, SIG_IGN);
    if (_P_logon_script) {
        wipe_script();
        _CP_str_free(_P_logon_script);
        _P_logon_script = nullptr;
    }
    release_handles();
    _CP_unix_env();
    detach_allmem();
}

int _CP_debug_set(int n) {
    lineno = n;
    return 0;
}

void _CP_handle_sig(int n) {
    if (n == SIG_QUIT || n == SIG_USER) {
        gate::quit_signal(cp_gate_ctx());
    } else if (n == SIG_BREAK) {
        gate::break_routine(cp_gate_ctx(), 0);
        gate::quit_signal(cp_gate_ctx());
    } else {
        __break = 0;
        rt_debug_interrupt(-n);
        __break = 0;
        _CP_logoff();
    }
    __sig_num = n;
}

level_start_rec* _P_logon_load(level_start_rec* rec) {
    return native_load(rec, _P_logon_script ? _P_logon_init : _P_sql_init);
}

level_start_rec* _P_sql_load(level_start_rec* rec) { return native_load(rec, _P_sql_init); }

void _CP_logon_refuse(void) { wipe_script(); }

void _P_logoff(int exit_code) {
    if (from_logoff) {
        from_logoff = 2;
        _P_longjmp(_P_context, 1);
    }
    _CP_cleanup();
    std::exit(-exit_code);
}

// A second load through slot 47 while no log-on waits for it must not resume a return point that
// has gone: the level then ends at once.
void _P_logon_init(void) {
    if (from_logoff != 1) _P_wrapup(0, 1);
    // A later log-on of the process reuses the record: the string the last one made goes first.
    release_locals(&g_logon_level);
    setup_host_level(&g_logon_level, _CP_handle_sig);
    mark_host_started(terminate_exit, true);
    _P_longjmp(_P_context, 1);
}

// The SQL entry: the TCL line that started the level is "verb flags text". The statement runs
// through the engine's entry (rt_sql, filled by the product) under the procedure name "ISQL",
// which is removed afterwards; a line without the flags word or the text runs nothing. The engine's
// answer is kept for the command that started the level (rt_sql_answer). The line is
// copied with a NUL after it (the run time's text is counted, not terminated).
void _P_sql_init(void) {
    host_level h;
    setup_host_level(&h, _P_handle_sig);
    mark_host_started(_P_sql_exit, false);
    sdata_t* line = _str_null;
    _P_tclread(&line);
    char* text = static_cast<char*>(std::malloc(line ? size_t(line->l) + 1 : 1));
    if (text) {
        if (line && line->l) std::memcpy(text, line->s, size_t(line->l));
        text[line ? line->l : 0] = 0;
    }
    if (line && !sd_static(line)) str_free(&line);
    const char* flags = text ? after_blank(text) : nullptr;
    const char* sql = flags ? after_blank(flags) : nullptr;
    rt_sql_answer = 0;
    if (sql && rt_sql.execute_direct) {
        rt_sql_answer = rt_sql.execute_direct(sql, (int)sql_flags(flags), "ISQL");
        if (rt_sql.remove_statement) rt_sql.remove_statement("ISQL");
    }
    std::free(text);
    // The locals live in this frame, which the wrap-up leaves for good.
    release_locals(&h);
    _P_wrapup(0, 1);
}

void _P_sql_exit(int exit_code) {
    int lv = __level & 15;
    __wrphndl[lv] = nullptr;
    __sighndl[lv] = nullptr;
    rt_pld_cleansub();
    __structure[lv] = nullptr;
    gate::disconnect_level(cp_gate_ctx(), exit_code);
    std::exit(exit_code);
}

}  // extern "C"
