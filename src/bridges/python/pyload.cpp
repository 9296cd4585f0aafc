// Python library loading: the configuration file, the guarded dlopen, the interpreter's start, and
// one wrapper per C-API function the bridge uses (each looked up once by name).
#include <dlfcn.h>
#include <sys/stat.h>
#include <wchar.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridges/python/pyload.h"
#include "bridges/python/pyvalue.h"
#include "q4/paths.h"

// Opens the Python shared library on demand and gives the bridge one callable wrapper per C-API
// symbol. A wrapper's first call goes to DLLPYTHONFind, which on the first look-up reads the
// configuration, checks and opens the library file and starts the interpreter; later calls go
// through the pointer the wrapper kept. Starting the interpreter uses the same wrappers, so the
// library handle has to be set before W9_initpython runs. The configuration values, the handle and
// q4py_state are process-wide. The helpers at the end build type checks, method calls and code
// execution from the wrappers.
char q4py_home[256];
char q4py_lib[256];
int q4py_state = 0;
PyThreadState* q4py_main_thread = nullptr;

namespace {

constexpr char PY_CONFIG[] = ".pyconfig";
constexpr int PY_LINE = 256;
constexpr int PY_WARN_OPEN = 100109, PY_WARN_SYMBOL = 100110, PY_WARN_INIT = 100111;
// On a 64-bit machine this is 8: the type pointer follows an 8-byte reference count.
constexpr int PY_TYPE_OFFSET = sizeof(ptrdiff_t);   // after the reference count
// Bits Python sets in the type flags of int and str and of their subclasses, so one bit test
// replaces a walk through the base classes.
constexpr unsigned long PY_LONG_SUBCLASS = 1ul << 24, PY_UNICODE_SUBCLASS = 1ul << 28;

// Null until dlopen succeeds, which makes each look-up before that try the whole opening again. It
// is not closed here, because the wrappers keep addresses inside the library in their static
// pointers.
void* py_lib = nullptr;

// The same text goes to standard output and into the exception message. err may be null, as
// dlerror() returns null when it has nothing to report.
void warn(int code, const char* what, const char* err) {
    char text[PY_TEXT];
    std::snprintf(text, sizeof text, "\nPython library warning %d %s %s", code, what, err ? err : "");
    std::fputs(text, stdout);
    setExceptionMsg(text);
}

// Copies a value without the blanks around it; out must hold 256 bytes. From " /opt/py \n" the
// loops leave "/opt/py", the line end being dropped as white space.
void trim_value(const char* from, char* out) {
    while (*from == ' ' || *from == '\t') from++;
    size_t n = std::strlen(from);
    while (n > 0 && std::isspace(static_cast<unsigned char>(from[n - 1]))) n--;
    // Leaves room for the terminating zero in a 256-byte target.
    if (n >= 256) n = 255;
    std::memcpy(out, from, n);
    out[n] = 0;
}

// The library file runs inside the process: only a root-owned file nobody else may change.
bool lib_trusted(const struct stat& st) {
    // Mode 0755 with owner 0 passes; 0775 fails on the group's write bit, and a directory fails
    // the regular-file test whatever its mode.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Returns the library's path, or null with the exception message set. The configuration comes
// first because it fills q4py_lib, and the file's owner and mode are tested before dlopen, since
// opening already runs the library's initialisers.
const char* open_library() {
    // Drops an error left by earlier dl calls, so that a later dlerror() speaks of this opening.
    dlerror();
    if (q4py_read_config() != 0) return nullptr;
    struct stat st;
    char text[PY_TEXT];
    if (stat(q4py_lib, &st) != 0) {
        std::snprintf(text, sizeof text, "library file %s not found", q4py_lib);
        setExceptionMsg(text);
        return nullptr;
    }
    if (!lib_trusted(st)) {
        std::snprintf(text, sizeof text, "library file %s is not owned by root or is writable by others", q4py_lib);
        setExceptionMsg(text);
        return nullptr;
    }
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call.
    // RTLD_GLOBAL lets extension modules that Python loads find the C-API symbols in this library.
    py_lib = dlopen(q4py_lib, RTLD_NOW | RTLD_GLOBAL);
    if (!py_lib) {
        warn(PY_WARN_OPEN, q4py_lib, dlerror());
        return nullptr;
    }
    // W9_initpython looks its functions up through DLLPYTHONFind, which finds py_lib already set
    // and so does not come back here. A failed start is only a warning: the library stays open and
    // look-ups go on working.
    if (W9_initpython() == -1) warn(PY_WARN_INIT, q4py_lib, dlerror());
    return q4py_lib;
}

}  // namespace

extern "C" {

// An empty string is how q4py_read_config recognises a missing key, so clearing both first keeps a
// value of an earlier reading from hiding that the file no longer has it.
void q4py_forget_config(void) {
    q4py_home[0] = 0;
    q4py_lib[0] = 0;
}

int q4py_read_config(void) {
    q4py_forget_config();
    char path[1100], text[PY_TEXT];
    // The two parts are joined without a separator, so the folder must end in its own slash.
    std::snprintf(path, sizeof path, "%s%s", q4::libdir(), PY_CONFIG);
    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::snprintf(text, sizeof text, "Unable to open python configuration file %s, errno = %d\n", path, errno);
        setExceptionMsg(text);
        return -1;
    }
    char line[PY_LINE];
    while (std::fgets(line, sizeof line, f)) {
        char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        // Comments and empty lines are recognised after leading blanks are skipped.
        if (*p == '#' || *p == '\n' || *p == '\r' || *p == 0) continue;
        // Keys must match exactly, with no blank before the equals sign. When a key occurs twice,
        // the later line wins.
        if (std::strncmp(p, "PYHOME=", 7) == 0) trim_value(p + 7, q4py_home);
        else if (std::strncmp(p, "PYLIB=", 6) == 0) trim_value(p + 6, q4py_lib);
        else {
            // An unknown line leaves a message but does not end the reading; the result still
            // depends on the two required values.
            std::snprintf(text, sizeof text, "Invalid config parameter, %s. \n", line);
            setExceptionMsg(text);
        }
    }
    // Closed before the checks below, so their early returns have no file to release.
    std::fclose(f);
    if (!q4py_home[0]) {
        setExceptionMsg("Missing PYHOME in the python configuration file.");
        return -1;
    }
    if (!q4py_lib[0]) {
        setExceptionMsg("Missing PYLIB in the python configuration file.");
        return -1;
    }
    struct stat st;
    if (stat(q4py_home, &st) != 0) {
        std::snprintf(text, sizeof text, "python home %s not found", q4py_home);
        setExceptionMsg(text);
        return -1;
    }
    return 0;
}

// Failure is (void*)-1 and not null; the wrappers compare with exactly that value before they keep
// an address.
void* DLLPYTHONFind(const char* name) {
    void* fail = reinterpret_cast<void*>(-1);
    if (!py_lib && !open_library()) return fail;
    // Clears the old error state, so the warning below carries the reason for this name.
    dlerror();
    void* a = dlsym(py_lib, name);
    if (a) return a;
    warn(PY_WARN_SYMBOL, name, dlerror());
    return fail;
}

}  // extern "C"

// One wrapper: look the name up once, keep it, call it; the failure value when it cannot be found.
#define W9_WRAP(ret, name, fail, params, args)                                  \
    extern "C" ret W9_##name params {                                           \
        using fn_t = ret(*) params;                                             \
        static fn_t fn = nullptr;                                               \
        if (!fn) {                                                              \
            void* a = DLLPYTHONFind(#name);                                     \
            if (a == reinterpret_cast<void*>(-1)) return fail;                  \
            fn = reinterpret_cast<fn_t>(a);                                     \
        }                                                                       \
        return fn args;                                                         \
    }
// A wrapper of a function without a result: 0 after the call.
#define W9_WRAP_VOID(name, params, args)                                        \
    extern "C" int W9_##name params {                                           \
        using fn_t = void(*) params;                                            \
        static fn_t fn = nullptr;                                               \
        if (!fn) {                                                              \
            void* a = DLLPYTHONFind(#name);                                     \
            if (a == reinterpret_cast<void*>(-1)) return -1;                    \
            fn = reinterpret_cast<fn_t>(a);                                     \
        }                                                                       \
        fn args;                                                                \
        return 0;                                                               \
    }
// A data object: its address.
#define W9_DATA(name)                                                           \
    extern "C" void* W9_##name(void) {                                          \
        static void* a = nullptr;                                               \
        if (!a) {                                                               \
            void* f = DLLPYTHONFind(#name);                                     \
            if (f == reinterpret_cast<void*>(-1)) return nullptr;               \
            a = f;                                                              \
        }                                                                       \
        return a;                                                               \
    }

// In each entry the third argument is what the caller gets when the symbol can't be found. For
// number conversions that is 0, which looks like a converted zero; functions without a result give
// -1 instead of 0. W9_DATA entries return the symbol's address: for a type that is the type object
// itself, for PyExc_SystemExit a variable pointing to the class.
W9_WRAP(PyObject*, PyRun_StringFlags, nullptr, (const char* c, int st, PyObject* g, PyObject* l, void* f),
        (c, st, g, l, f))
W9_WRAP(PyObject*, PyImport_AddModule, nullptr, (const char* n), (n))
W9_WRAP(PyObject*, PyModule_GetDict, nullptr, (PyObject * m), (m))
W9_WRAP(int, PyErr_ExceptionMatches, 0, (PyObject * e), (e))
W9_WRAP_VOID(PyErr_Print, (void), ())
W9_DATA(PyExc_SystemExit)
W9_WRAP(int, Py_IsInitialized, -1, (void), ())
W9_WRAP_VOID(PyEval_AcquireThread, (PyThreadState * t), (t))
W9_WRAP_VOID(PyEval_ReleaseThread, (PyThreadState * t), (t))
W9_WRAP_VOID(Py_EndInterpreter, (PyThreadState * t), (t))
W9_WRAP(int, PyTuple_SetItem, -1, (PyObject * t, ptrdiff_t i, PyObject* o), (t, i, o))
W9_WRAP(int, PyObject_SetAttrString, -1, (PyObject * o, const char* n, PyObject* v), (o, n, v))
W9_WRAP(int, PyGILState_Ensure, -1, (void), ())
W9_WRAP_VOID(PyGILState_Release, (int s), (s))
W9_WRAP_VOID(PyErr_Fetch, (PyObject * *t, PyObject** v, PyObject** tb), (t, v, tb))
W9_WRAP(PyThreadState*, PyEval_SaveThread, reinterpret_cast<PyThreadState*>(-1), (void), ())
W9_WRAP_VOID(PyEval_RestoreThread, (PyThreadState * t), (t))
W9_WRAP(PyThreadState*, PyThreadState_Swap, nullptr, (PyThreadState * t), (t))
W9_WRAP(PyThreadState*, Py_NewInterpreter, nullptr, (void), ())
W9_WRAP(PyObject*, PyUnicode_Join, nullptr, (PyObject * s, PyObject* q), (s, q))
W9_WRAP(PyObject*, PyUnicode_Replace, nullptr, (PyObject * s, PyObject* a, PyObject* b, ptrdiff_t n),
        (s, a, b, n))
W9_WRAP(PyObject*, PyUnicode_FromString, nullptr, (const char* s), (s))
W9_WRAP(PyObject*, PyImport_ImportModule, nullptr, (const char* n), (n))
W9_WRAP(PyObject*, PyObject_Str, nullptr, (PyObject * o), (o))
W9_WRAP(PyObject*, PyObject_Bytes, nullptr, (PyObject * o), (o))
W9_WRAP(char*, PyBytes_AsString, nullptr, (PyObject * o), (o))
W9_WRAP(ptrdiff_t, PyBytes_Size, -1, (PyObject * o), (o))
W9_WRAP(PyObject*, PyErr_Occurred, nullptr, (void), ())
W9_WRAP(PyObject*, PyUnicode_AsEncodedString, nullptr, (PyObject * s, const char* e, const char* r), (s, e, r))
W9_WRAP(PyObject*, PyUnicode_Decode, nullptr, (const char* s, ptrdiff_t n, const char* e, const char* r),
        (s, n, e, r))
W9_WRAP(PyObject*, PyObject_CallObject, nullptr, (PyObject * f, PyObject* a), (f, a))
W9_WRAP(PyObject*, PyTuple_New, nullptr, (ptrdiff_t n), (n))
W9_WRAP(PyObject*, PyObject_GetAttrString, nullptr, (PyObject * o, const char* n), (o, n))
W9_WRAP(PyObject*, PyFloat_FromDouble, nullptr, (double d), (d))
W9_WRAP(PyObject*, PyLong_FromLong, nullptr, (long v), (v))
W9_WRAP(double, PyFloat_AsDouble, 0, (PyObject * o), (o))
W9_WRAP(long, PyLong_AsLong, 0, (PyObject * o), (o))
W9_WRAP(long long, PyLong_AsLongLong, 0, (PyObject * o), (o))
W9_WRAP(int, PyCallable_Check, 0, (PyObject * o), (o))
W9_WRAP_VOID(PyErr_Clear, (void), ())
W9_WRAP_VOID(PyErr_NormalizeException, (PyObject * *t, PyObject** v, PyObject** tb), (t, v, tb))
W9_WRAP_VOID(Py_Finalize, (void), ())
W9_WRAP(int, PyType_IsSubtype, -1, (void* a, void* b), (a, b))
W9_WRAP(unsigned long, PyType_GetFlags, 0, (void* t), (t))
W9_WRAP_VOID(Py_IncRef, (PyObject * o), (o))
W9_WRAP_VOID(Py_DecRef, (PyObject * o), (o))
W9_WRAP_VOID(Py_SetPythonHome, (const wchar_t* h), (h))
W9_WRAP(wchar_t*, Py_DecodeLocale, nullptr, (const char* s, size_t* n), (s, n))
W9_DATA(PyFloat_Type)
W9_DATA(PyFunction_Type)
W9_DATA(PyCFunction_Type)
W9_DATA(PyModule_Type)
W9_DATA(_Py_NoneStruct)

extern "C" {

// Written out instead of using W9_WRAP_VOID because the lock must be released right after the
// start. With sigs 0 Python installs no signal handlers, leaving the host program's own in place.
int W9_Py_InitializeEx(int sigs) {
    using fn_t = void (*)(int);
    static fn_t fn = nullptr;
    if (!fn) {
        void* a = DLLPYTHONFind("Py_InitializeEx");
        if (a == reinterpret_cast<void*>(-1)) return -1;
        fn = reinterpret_cast<fn_t>(a);
    }
    fn(sigs);
    // The initialising thread gives the interpreter lock up; each call takes it through its own
    // sub-interpreter's thread state.
    q4py_main_thread = W9_PyEval_SaveThread();
    return 0;
}

// Does nothing once q4py_state is set. On failure the state stays 0, so a later call tries again.
int W9_initpython(void) {
    if (q4py_state != 0) return 0;
    // Compared with 1 because the wrapper gives -1 when its look-up fails, which must not count as
    // initialised.
    if (W9_Py_IsInitialized() == 1) {
        q4py_state = 2;
        return 0;
    }
    struct stat st;
    if (stat(q4py_home, &st) != 0) {
        char text[PY_TEXT];
        std::snprintf(text, sizeof text, "python home %s not found", q4py_home);
        setExceptionMsg(text);
        return -1;
    }
    // The home must outlive the interpreter: Python keeps the pointer.
    static wchar_t* home = nullptr;
    if (!home) home = W9_Py_DecodeLocale(q4py_home, nullptr);
    // Has to precede the start, which computes Python's search paths from the home. If decoding
    // failed, Python starts with its own default home.
    if (home) W9_Py_SetPythonHome(home);
    if (W9_Py_InitializeEx(0) != 0) return -1;
    q4py_state = 1;
    return 0;
}

// Restarts only an interpreter recorded as started here (state 1); in states 0 and 2 it returns 0
// untouched. The state must go back to 0 first, or W9_initpython would return at once.
int W9_reinitpython(void) {
    if (q4py_state != 1) return 0;
    if (W9_Py_IsInitialized() == 1) W9_Py_Finalize();
    q4py_state = 0;
    return W9_initpython();
}

// None is the exported structure itself, so its address is the object. The reference is borrowed:
// take one with W9_Py_XINCREF before handing it to something that releases it.
PyObject* W9_Py_None(void) { return static_cast<PyObject*>(W9__Py_NoneStruct()); }

PyObject* W9_Py_XINCREF(PyObject* o) {
    if (o) W9_Py_IncRef(o);
    return o;
}

void W9_Py_XDECREF(PyObject* o) {
    if (o) W9_Py_DecRef(o);
}

// Reads the pointer straight from the object's memory, so o must not be null; the same holds for
// the type checks below.
void* W9_Py_TYPE(PyObject* o) {
    void* t;
    std::memcpy(&t, reinterpret_cast<char*>(o) + PY_TYPE_OFFSET, sizeof t);
    return t;
}

// Subclasses pass too: Python's bool derives from int, so True counts as an integer here. Callers
// that treat booleans differently must test for them first.
int W9_PyLong_Check(PyObject* o) { return (W9_PyType_GetFlags(W9_Py_TYPE(o)) & PY_LONG_SUBCLASS) != 0; }
int W9_PyUnicode_Check(PyObject* o) { return (W9_PyType_GetFlags(W9_Py_TYPE(o)) & PY_UNICODE_SUBCLASS) != 0; }
// Comparing the exact type is enough, since Python doesn't allow subclasses of its function types.
int W9_PyFunction_Check(PyObject* o) { return W9_Py_TYPE(o) == W9_PyFunction_Type(); }
int W9_PyCFunction_Check(PyObject* o) { return W9_Py_TYPE(o) == W9_PyCFunction_Type(); }
int W9_PyObject_TypeCheck(PyObject* o, void* type) {
    // An exact match saves the call into Python. Comparing with 1 keeps the wrapper's -1 from
    // reading as a match.
    return W9_Py_TYPE(o) == type || W9_PyType_IsSubtype(W9_Py_TYPE(o), type) == 1;
}
int W9_PyFloat_Check(PyObject* o) { return W9_PyObject_TypeCheck(o, W9_PyFloat_Type()); }
int W9_PyModule_Check(PyObject* o) { return W9_PyObject_TypeCheck(o, W9_PyModule_Type()); }

// args is a tuple, or null for a call without arguments, and stays the caller's to release. The
// result is a new reference; null means the attribute is missing, isn't callable, or the call
// failed.
PyObject* W9_PyObject_CallMethod(PyObject* o, const char* name, PyObject* args) {
    PyObject* m = W9_PyObject_GetAttrString(o, name);
    if (!m) return nullptr;
    PyObject* r = W9_PyCallable_Check(m) ? W9_PyObject_CallObject(m, args) : nullptr;
    W9_Py_XDECREF(m);
    return r;
}

// Python's start symbol of a sequence of statements (a module's body).
constexpr int PY_FILE_INPUT = 257;

// Globals also serve as locals, so names persist in __main__: after "x = 1", a later run can read
// x. The two borrowed references must not be released.
int W9_run_code(const char* code) {
    PyObject* main = W9_PyImport_AddModule("__main__");   // borrowed
    PyObject* globals = main ? W9_PyModule_GetDict(main) : nullptr;   // borrowed
    if (!globals) return PY_RUN_FAILED;
    PyObject* r = W9_PyRun_StringFlags(code, PY_FILE_INPUT, globals, globals, nullptr);
    if (r) {
        W9_Py_XDECREF(r);
        return PY_RUN_OK;
    }
    void* exit_class = W9_PyExc_SystemExit();
    // The symbol is a variable holding the class, hence one more load. The match only inspects the
    // pending exception and leaves it set for the caller to fetch.
    PyObject* cls = exit_class ? *static_cast<PyObject**>(exit_class) : nullptr;
    return cls && W9_PyErr_ExceptionMatches(cls) ? PY_RUN_EXIT : PY_RUN_FAILED;
}

}  // extern "C"
