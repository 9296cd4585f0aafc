// The embedded-Python bridge: the host-function table px_bi_py that BASIC calls Python through,
// its control entry, the per-process run-time record and the BASIC side of a call.
//
// Contract: between calls a process does not hold the interpreter lock; every entry runs between
// an acquire (control code 1) and a release (code 2) of the process's own sub-interpreter. An entry
// returns its result and sets *pArgType (0 integer, 1 malloc'd double, 2 malloc'd string, 3 object
// handle holding one BASIC reference), or returns -1 with the exception texts set.
#pragma once
#include <cstdint>
#include "bridges/python/pyvalue.h"
#include "q4/descr.h"
#include "q4/interp_ctx.h"

struct Q4_PyRTModules {
    char* moduleName;
    Q4_PyRTModules* next;
};

struct Q4_PyRT {
    PyThreadState* pThreadState;
    Q4_PyRTModules* pModules;
    int level;
    int locked;
    PyObject* modules_get;   // sys.modules.get of this sub-interpreter
    PyObject* reload;        // importlib.reload of this sub-interpreter
};

// Words of the control block.
enum : int {
    PYP_THREAD = 0,
    PYP_RT = 1,
    PYP_TERM_OR_LEVEL = 2,
    PYP_HOST = 3,
    PYP_INPUT = 4,
    PYP_PRINT = 5,
    PYP_INIT_ONLY = 6,
    PYP_NEW_LEVEL = 7,
    PYP_OBJECT = 8,
    PYP_DELTA = 9,
    PYP_WORDS = 15,
};
typedef int64_t Q4_PyParams[PYP_WORDS];

// Control codes.
enum : int {
    PYC_ACQUIRE = 1,
    PYC_RELEASE = 2,
    PYC_TYPE = 3,
    PYC_MSG = 4,
    PYC_TRACE = 5,
    PYC_SAVE = 6,
    PYC_RESTORE = 7,
    PYC_REINIT = 8,
    PYC_WRAPUP = 12,
    PYC_PENDING = 13,
    PYC_REF = 14,
};

extern "C" {

typedef long (*py_entry)(int* arg_idx, int64_t* args, descr_t* arg_descr, int* pArgType, Q4_PyRT* rt);
typedef int64_t (*py_ctl)(int code, int64_t* params);

// Slot 0 is the control entry (a py_ctl), slots 1-7 the call entries, slot 8 empty.
constexpr int PX_BI_PY_SLOTS = 9;
extern void* const px_bi_py[PX_BI_PY_SLOTS];

int64_t Q4_PyCtl(int code, int64_t* params);
long Q4_PyImport(int* arg_idx, int64_t* args, descr_t* arg_descr, int* pArgType, Q4_PyRT* rt);
long Q4_PyGetAttr(int* arg_idx, int64_t* args, descr_t* arg_descr, int* pArgType, Q4_PyRT* rt);
long Q4_PySetAttr(int* arg_idx, int64_t* args, descr_t* arg_descr, int* pArgType, Q4_PyRT* rt);
long Q4_PyCall(int* arg_idx, int64_t* args, descr_t* arg_descr, int* pArgType, Q4_PyRT* rt);
long Q4_PyCallFunction(int* arg_idx, int64_t* args, descr_t* arg_descr, int* pArgType, Q4_PyRT* rt);
long Q4_PyCallMethod(int* arg_idx, int64_t* args, descr_t* arg_descr, int* pArgType, Q4_PyRT* rt);
long Q4_PyRun(int* arg_idx, int64_t* args, descr_t* arg_descr, int* pArgType, Q4_PyRT* rt);

// Text that C code wrote on standard error during the last import of Q4_PyCallFunction.
extern char q4py_stderr_capture[1024];

// The BASIC side. The process's run-time record (null until the first call).
extern Q4_PyRT* q4py_rt;
// Terminal callbacks Python reads and prints through.
char* _P_pyInput(const char* prompt);
void _P_pyPrint(const char* text);
// Where _P_pyPrint and _P_pyInput reach the user's terminal (replaceable; defaults write to
// standard output and read a line from standard input).
extern void (*q4py_term_out)(const char* text);
extern char* (*q4py_term_in)(void);

// The call of slot `slot` with the arguments as an entry reads them (argument k is temps[idx[k]]
// with its descriptor descs[idx[k]], temps[0] the count). Slot 0 is a control call made by a BASIC
// program (argument 1 the code); any other slot runs between an acquire and a release of the
// process's sub-interpreter. *type gets the result's type (PYR_*); -1 with the exception texts set
// on failure.
int64_t q4py_dispatch(int slot, int* idx, int64_t* temps, descr_t* descs, int* type);
// Makes *result hold an entry's result r of the given type, its old contents released first.
void q4py_store(descr_t* result, int64_t r, int type);
// A call of slot `slot` with the BASIC arguments args[0..argc-1]; the result goes to *result with
// the descriptor rules of an assignment. Returns the integer result of the call (tests and tools;
// a program's call is _P_pyfunc).
int64_t q4py_call(int slot, int argc, descr_t* args, descr_t* result);
// The host-function call of table 12 from a running program (the interpreter's interp_pyfunc).
int64_t _P_pyfunc(interp_ctx_t* c);
// Hands the interpreter and the run time the bridge's entries: interp_pyfunc and the run time's
// reference and level-end hooks. Called by the product's start-up.
void q4py_install(void);
// Reference counting of descriptors holding Python objects, and the end of a program level.
int q4py_funcref(descr_t* d, int delta);
int q4py_funcexit(int wrapup);

}  // extern "C"
