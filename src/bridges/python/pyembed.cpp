// The embedded interpreter: the host-function table px_bi_py, the control entry with the
// per-process sub-interpreter (created by the first acquire, ended by the wrap-up of its level),
// the redirection of Python's standard output and input to the BASIC terminal, and the entries.
//
// The look-up objects of a sub-interpreter (sys.modules.get, importlib.reload) live in its record
// and end with it: objects of an ended interpreter are never used again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridges/python/pybridge.h"
#include "q4/paths.h"

// Keeps one Python sub-interpreter per run-time record and lets callers enter and leave it through
// Q4_PyCtl. The first acquire creates the record and the interpreter and runs two start-up scripts
// in it; later acquires only take the lock, and each must be paired with a release. The record
// travels in the PYP_RT word of the control block, so a caller has to copy that word back after an
// acquire or a wrap-up. The wrap-up ends the interpreter and frees the record, after which the
// next acquire starts afresh.
char q4py_stderr_capture[1024];

namespace {

// This text is a printf format: both places take the same folder, and a literal percent sign would
// have to be doubled.
constexpr char INIT_SYSPATH[] =
    "import sys\n"
    "if '%s' not in sys.path:\n"
    "    sys.path.append('%s')\n";

// Also a printf format, filled with three handles, the two callback addresses and the thread
// state, in the order of redirect's parameters. Q4IO.write sends each newline as carriage return
// and line feed but returns the length of the text it was given.
constexpr char INIT_STDIO[] =
    "import sys, builtins, os, io\n"
    "from _q4pyIO import Q4_input as _q4_input, Q4_print as _q4_print\n"
    "_q4_in_cb = 0\n"
    "_q4_out_cb = 0\n"
    "_q4_ts = 0\n"
    "class Q4IO(io.TextIOWrapper):\n"
    "    def __init__(self, handle):\n"
    "        super().__init__(io.BytesIO(), encoding='latin-1', errors='replace')\n"
    "        self.handle = handle\n"
    "    def write(self, text):\n"
    "        _q4_print(str(text).replace('\\n', '\\r\\n'), _q4_out_cb)\n"
    "        return len(text)\n"
    "    def flush(self):\n"
    "        pass\n"
    "def Q4_input(prompt=''):\n"
    "    return _q4_input(str(prompt), _q4_in_cb, _q4_ts)\n"
    "def Q4_print(output):\n"
    "    _q4_print(str(output), _q4_out_cb)\n"
    "def Q4_abort():\n"
    "    Q4_input('Q4 embedded python abort!')\n"
    "def redirect(stdin, stdout, stderr, input_func, print_func, thread_state):\n"
    "    global _q4_in_cb, _q4_out_cb, _q4_ts\n"
    "    if not isinstance(sys.stdin, Q4IO):\n"
    "        sys.stdout = Q4IO(stdout)\n"
    "        sys.stderr = Q4IO(stderr)\n"
    "        _q4_in_cb = input_func\n"
    "        _q4_out_cb = print_func\n"
    "        _q4_ts = thread_state\n"
    "        builtins.input = Q4_input\n"
    "        os.abort = Q4_abort\n"
    "redirect(%llu, %llu, %llu, %llu, %llu, %llu)\n";

int64_t fail_msg(const char* m) {
    U_setPythonException(m);
    return -1;
}

// The library folder as a Python string literal's content; a folder whose name would need
// quoting is not added.
bool syspath_dir(char* out, size_t n) {
    std::snprintf(out, n, "%s", q4::libdir());
    size_t k = std::strlen(out);
    // One trailing slash is cut, so "/opt/lib/" becomes "/opt/lib", while a bare "/" stays.
    if (k > 1 && out[k - 1] == '/') out[k - 1] = 0;
    return std::strpbrk(out, "'\\\n\r") == nullptr;
}

int64_t run_scripts(Q4_PyRT* rt, int64_t* p) {
    char dir[1024], code[sizeof INIT_STDIO + 200];
    if (syspath_dir(dir, sizeof dir)) {
        std::snprintf(code, sizeof code, INIT_SYSPATH, dir, dir);
        // A failure here only leaves an exception text; the start-up goes on, unlike a failed
        // redirection below.
        if (W9_run_code(code) != PY_RUN_OK) {
            if (W9_PyErr_Occurred()) U_fetchPythonException();
            U_setPythonException("Unable to initialize sys.path");
        }
    }
    std::snprintf(code, sizeof code, INIT_STDIO, (unsigned long long)p[PYP_TERM_OR_LEVEL],
                  (unsigned long long)p[PYP_TERM_OR_LEVEL], (unsigned long long)p[PYP_TERM_OR_LEVEL],
                  (unsigned long long)p[PYP_INPUT], (unsigned long long)p[PYP_PRINT],
                  (unsigned long long)(uintptr_t)rt->pThreadState);
    if (W9_run_code(code) != PY_RUN_OK) {
        if (W9_PyErr_Occurred()) U_fetchPythonException();
        U_setPythonException("Unable to run I/O redirection module");
        // The caller acquired this thread state, so the error path has to give the lock back
        // before it returns.
        W9_PyEval_ReleaseThread(rt->pThreadState);
        return -1;
    }
    return 0;
}

int64_t new_interpreter(Q4_PyRT* rt, int64_t* p) {
    if (W9_PyGILState_Ensure() == -1) {
        U_addPythonException("\r\nUnable to set Python Global Interpreter Lock");
        return -1;
    }
    // Swapping in null and back again is how the current thread state is read without changing it.
    // It is needed because creating the sub-interpreter makes the new state current.
    PyThreadState* was = W9_PyThreadState_Swap(nullptr);
    W9_PyThreadState_Swap(was);
    PyThreadState* sub = W9_Py_NewInterpreter();
    W9_PyThreadState_Swap(was);
    W9_PyEval_SaveThread();
    if (!sub) return fail_msg("Unable to create new interpreter object.");
    rt->pThreadState = sub;
    // The level that created the interpreter is what wrapup later compares against.
    rt->level = static_cast<int>(p[PYP_NEW_LEVEL]);
    if (W9_PyEval_AcquireThread(sub) != 0) return fail_msg("Unable to get Python thread");
    if (run_scripts(rt, p) != 0) return -1;
    // The lock is given up here so that acquire takes it in one place, for a new interpreter and
    // an existing one alike.
    if (W9_PyEval_ReleaseThread(sub) != 0) return fail_msg("Unable to release Python thread after I/O redirection.");
    return 0;
}

int64_t acquire(int64_t* p) {
    Q4_PyRT* rt = reinterpret_cast<Q4_PyRT*>(p[PYP_RT]);
    if (!rt) {
        rt = static_cast<Q4_PyRT*>(std::calloc(1, sizeof(Q4_PyRT)));
        if (!rt) return fail_msg("Unable to allocate memory for Q4 Python runtime");
        // Stored at once, so the caller receives the record even when a later step fails.
        p[PYP_RT] = reinterpret_cast<int64_t>(rt);
        resetException();
        if (p[PYP_INIT_ONLY]) return 0;
    }
    if (!rt->pThreadState) {
        // The look-up answers -1 cast to a pointer, not null, when it fails; no interpreter is
        // attempted then.
        if (DLLPYTHONFind("Py_IsInitialized") == reinterpret_cast<void*>(-1)) return -1;
        if (new_interpreter(rt, p) != 0) return -1;
    }
    if (W9_PyEval_AcquireThread(rt->pThreadState) != 0)
        return fail_msg("Unable to get Python thread after I/O redirection.");
    // A flag and not a count: acquires do not nest, and one release ends the hold.
    rt->locked = 1;
    return 0;
}

int64_t release(int64_t* p) {
    Q4_PyRT* rt = reinterpret_cast<Q4_PyRT*>(p[PYP_RT]);
    if (!rt) return 0;
    // Without a record or a held lock this does nothing and answers 0, so a release just before a
    // wrap-up does no harm.
    if (rt->locked && W9_PyEval_ReleaseThread(rt->pThreadState) != 0) {
        rt->locked = 0;
        return fail_msg("Unable to release Python thread.");
    }
    rt->locked = 0;
    return 0;
}

void free_modules(Q4_PyRT* rt) {
    for (Q4_PyRTModules* m = rt->pModules; m;) {
        Q4_PyRTModules* next = m->next;
        std::free(m->moduleName);
        std::free(m);
        m = next;
    }
    rt->pModules = nullptr;
}

int64_t wrapup(int64_t* p) {
    Q4_PyRT* rt = reinterpret_cast<Q4_PyRT*>(p[PYP_RT]);
    // An interpreter made at level 2 survives the wrap-up of level 3 (2 < 3) and ends with that of
    // level 2 or 1.
    if (!rt || rt->level < p[PYP_TERM_OR_LEVEL]) return 0;
    free_modules(rt);
    if (rt->pThreadState) {
        // The objects dropped below need this interpreter to be current; a lock already held is
        // not taken twice.
        if (!rt->locked && W9_PyEval_AcquireThread(rt->pThreadState) != 0)
            return fail_msg("Unable to get Python thread after I/O redirection.");
        // Objects BASIC still refers to belong to this interpreter: they go with it.
        py_handles_clear();
        // Both cached objects must be dropped while their interpreter still exists.
        W9_Py_XDECREF(rt->modules_get);
        W9_Py_XDECREF(rt->reload);
        // Ending the interpreter leaves the lock held with no current thread state: the main
        // thread state takes it over and gives it up.
        W9_Py_EndInterpreter(rt->pThreadState);
        W9_PyThreadState_Swap(q4py_main_thread);
        W9_PyEval_SaveThread();
    }
    std::free(rt);
    p[PYP_RT] = 0;
    return 0;
}

}  // namespace

extern "C" {

int64_t Q4_PyCtl(int code, int64_t* p) {
    switch (code) {
    case PYC_ACQUIRE: return acquire(p);
    case PYC_RELEASE: return release(p);
    // The three text codes return the address of the bridge's own text, not a copy, so the
    // receiver must not free it.
    case PYC_TYPE: return reinterpret_cast<int64_t>(getExceptionType());
    case PYC_MSG: return reinterpret_cast<int64_t>(getExceptionMsg());
    case PYC_TRACE: return reinterpret_cast<int64_t>(getExceptionTrace());
    case PYC_SAVE: return reinterpret_cast<int64_t>(W9_PyEval_SaveThread());
    case PYC_RESTORE: W9_PyEval_RestoreThread(reinterpret_cast<PyThreadState*>(p[PYP_THREAD])); return 0;
    case PYC_REINIT: W9_reinitpython(); return 0;
    case PYC_WRAPUP: return wrapup(p);
    case PYC_PENDING: return getExceptionMsg()[0] != 0;
    // Any change that is not positive counts as -1, zero included.
    case PYC_REF: py_handle_ref(p[PYP_OBJECT], p[PYP_DELTA] > 0 ? 1 : -1); return 0;
    default: return -1;
    }
}

// The position is the slot number that q4py_dispatch uses, so the order is fixed. Slot 0 has a
// different signature from the others, and the null in slot 8 makes a call of it be refused.
void* const px_bi_py[PX_BI_PY_SLOTS] = {
    reinterpret_cast<void*>(&Q4_PyCtl),          reinterpret_cast<void*>(&Q4_PyImport),
    reinterpret_cast<void*>(&Q4_PyGetAttr),      reinterpret_cast<void*>(&Q4_PySetAttr),
    reinterpret_cast<void*>(&Q4_PyCall),         reinterpret_cast<void*>(&Q4_PyCallFunction),
    reinterpret_cast<void*>(&Q4_PyCallMethod),   reinterpret_cast<void*>(&Q4_PyRun),
    nullptr,
};

}  // extern "C"
