// Routines of neighbouring subsystems that the run-time core calls: the symbolic debugger, the
// Python bridge, select lists, file statements and the machine's error log. They are referenced
// weakly, so the core links and runs alone (tests, tools); each call is skipped while its owner is
// not linked in.
#pragma once
#include "runtime/level.h"

extern "C" {
int _debug_interrupt(int n) __attribute__((weak));
void _debug_on(void) __attribute__((weak));
int _P_get_line(call_stack_t* cs) __attribute__((weak));
int _P_pyfuncref(descr_t* d, int delta) __attribute__((weak));
int _P_pyfuncexit(int flag) __attribute__((weak));
void _P_clearselect(descr_t* d, int flag) __attribute__((weak));
void _P_close_d(descr_t* d) __attribute__((weak));
sdata_t* _P_get_str_lst(descr_t* d) __attribute__((weak));
void logperr(int code, int length, const void* data) __attribute__((weak));
}

inline int nb_debug_interrupt(int n) { return _debug_interrupt ? _debug_interrupt(n) : 0; }
inline void nb_debug_on() { if (_debug_on) _debug_on(); }
inline int nb_get_line(call_stack_t* cs) {
    if (_P_get_line) return _P_get_line(cs);
    if (!cs) return 999;
    return cs->lineno ? *cs->lineno : 0;
}
inline void nb_pyfuncref(descr_t* d, int delta) { if (_P_pyfuncref) _P_pyfuncref(d, delta); }
inline void nb_pyfuncexit(int flag) { if (_P_pyfuncexit) _P_pyfuncexit(flag); }
inline void nb_clearselect(descr_t* d) { if (_P_clearselect) _P_clearselect(d, 1); }
inline void nb_close_d(descr_t* d) { if (_P_close_d) _P_close_d(d); }
inline void nb_logperr(int code, int length, const void* data) { if (logperr) logperr(code, length, data); }
