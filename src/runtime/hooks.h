// Upward calls of the run time: the interpreter's part of a level's clean-up and its source line,
// the symbolic debugger and the Python bridge. They live in libraries above the run time (or are not
// built yet), so the run time reaches them through this table, which the libraries above fill when
// they start (the interpreter in tesk_interp_init). A null entry is skipped: the run time then does
// what it does without that part (no debugger stop, no Python reference to count).
#pragma once
#include "q4/call_stack.h"
#include "q4/descr.h"
#include "q4/pload_req.h"

// What module_args answers for a module that takes no call's arguments.
constexpr int RT_MODULE_UNKNOWN = -1;
constexpr int RT_MODULE_MAIN = -2;

struct rt_hooks_t {
    // Interpreter: gives back the frames of a level's interpreted programs (those above record
    // keep, which stays linked; null: all of them); the source line of a program record.
    void (*interp_release)(int level, call_stack_t* keep);
    int (*get_line)(call_stack_t* cs);
    // Loader: a program found or loaded by name for a level (Pload), and the release of every module
    // a level loaded (pld_cleansub).
    int (*pload)(void* cpid, pload_req_t* req);
    void (*pld_cleansub)(void);
    // The number of arguments the loaded module behind a load request's status pointer takes (0 for
    // one that takes none), RT_MODULE_MAIN for a main program (which no CALL may run), or
    // RT_MODULE_UNKNOWN when its header is not one the interpreter knows.
    int (*module_args)(void* statp);
    // Symbolic debugger: a stop for a run-time error or a break, the break key, and the
    // interpreter's calls at a program's start, each line and its return.
    int (*debug_interrupt)(int n);
    void (*debug_on)(void);
    void (*debug_init)(void);
    int (*debug_entry)(void);
    void (*debug_line)(void);
    void (*debug_return)(void);
    // Gives back the level's debugger state (__debugger) with everything it holds.
    void (*debug_cleanup)(void);
    // Python bridge: a reference counted up or down, and the end of the level's Python calls.
    int (*pyfuncref)(descr_t* d, int delta);
    int (*pyfuncexit)(int flag);
};

extern rt_hooks_t rt_hooks;

inline int rt_debug_interrupt(int n) { return rt_hooks.debug_interrupt ? rt_hooks.debug_interrupt(n) : 0; }
inline void rt_debug_on() { if (rt_hooks.debug_on) rt_hooks.debug_on(); }
// Source line of a program record: the interpreter's when it is there, else the record's own line
// pointer (999 for no record at all).
inline int rt_get_line(call_stack_t* cs) {
    if (rt_hooks.get_line) return rt_hooks.get_line(cs);
    if (!cs) return 999;
    return cs->lineno ? *cs->lineno : 0;
}
// Pload of the interpreter; -1 while there is none.
inline int rt_pload(void* cpid, pload_req_t* req) { return rt_hooks.pload ? rt_hooks.pload(cpid, req) : -1; }
inline void rt_pld_cleansub() { if (rt_hooks.pld_cleansub) rt_hooks.pld_cleansub(); }
inline void rt_pyfuncref(descr_t* d, int delta) { if (rt_hooks.pyfuncref) rt_hooks.pyfuncref(d, delta); }
inline void rt_pyfuncexit(int flag) { if (rt_hooks.pyfuncexit) rt_hooks.pyfuncexit(flag); }
