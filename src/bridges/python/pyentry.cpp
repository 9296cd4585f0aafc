// The call entries of px_bi_py: import, attributes, calls of objects, module functions and methods,
// and code run from a string. Argument k of an entry is args[arg_idx[k]] with its descriptor
// arg_descr[arg_idx[k]]; args[0] is the argument count.
//
// What C code writes on standard error while a module is imported is caught through a pipe (never
// a file at a fixed name) and reported with that call only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridges/python/pybridge.h"

namespace {

// Carries out the Python operations a BASIC program can call, each entry reading its arguments
// through py_args. Calls of objects, methods and module functions all end in call_step, which
// builds the argument tuple, makes the call and converts the result; methods and module functions
// first pass function_step to look the name up. Module functions get their module from
// find_module, which imports it, reloads it or reuses it according to the list in the run-time
// record. The entries expect the sub-interpreter to be acquired already, and failures mostly leave
// exception texts and return -1.
struct py_args {
    int* idx;
    int64_t* v;
    descr_t* d;
    int count() const { return static_cast<int>(v[0]); }
    int64_t val(int k) const { return v[idx[k]]; }
    const descr_t* des(int k) const { return &d[idx[k]]; }
    // A value flagged both as string and as integer counts as an integer here.
    bool is_str(int k) const { return (des(k)->f & df::STR) && !(des(k)->f & df::INT); }
    // Handles are positive, so 0 or a negative value is no object even with the flag set.
    bool is_obj(int k) const { return (des(k)->f & df::PYOBJ) && val(k) > 0; }
    const char* str(int k) const {
        const char* s = reinterpret_cast<const char*>(val(k));
        return s ? s : "";
    }
};

long fail_msg(const char* m) {
    U_setPythonException(m);
    return -1;
}

long fetch_fail() {
    // Moves the pending Python exception into the bridge's texts, so it must run before anything
    // clears that exception.
    U_fetchPythonException();
    return -1;
}

// Calls the object with arguments from..count and converts the result.
long call_step(PyObject* callable, const py_args& a, int from, int* type) {
    PyObject* tuple = nullptr;
    // With 4 arguments and from 3, n is 2. When nothing is left the tuple stays null, which calls
    // the object without arguments.
    int n = a.count() - from + 1;
    if (n > 0) {
        tuple = W9_PyTuple_New(n);
        if (!tuple) return fetch_fail();
        for (int k = 0; k < n; k++) {
            PyObject* o = getExprValue(a.val(from + k), a.des(from + k));
            // Storing an item hands its reference to the tuple, so o is not released separately
            // and dropping the tuple drops the items.
            if (!o || W9_PyTuple_SetItem(tuple, k, o) != 0) {
                W9_Py_XDECREF(tuple);
                return fetch_fail();
            }
        }
    }
    PyObject* r = W9_PyObject_CallObject(callable, tuple);
    W9_Py_XDECREF(tuple);
    if (!r) return fetch_fail();
    // Texts left by earlier steps are cleared before the conversion, so whatever the conversion
    // itself reports is kept.
    resetException();
    long v = static_cast<long>(setReturnResult(r, type));
    W9_Py_XDECREF(r);
    return v;
}

long function_step(PyObject* obj, const char* name, const py_args& a, int from, int* type) {
    // Q4_PyCallMethod passes null when its first argument is no live object, and this check
    // answers for it.
    if (!obj) return fail_msg("Not a Python Object");
    if (!name) return fail_msg("Invalid function name");
    PyObject* f = W9_PyObject_GetAttrString(obj, name);
    if (!f) return fetch_fail();
    if (!W9_PyFunction_Check(f) && !W9_PyCFunction_Check(f) && !W9_PyCallable_Check(f)) {
        W9_Py_XDECREF(f);
        return fail_msg("No such function or method defined on the Python object");
    }
    long r = call_step(f, a, from, type);
    // The attribute look-up gave a reference of our own, which must last until the call is over.
    W9_Py_XDECREF(f);
    return r;
}

// The list names the modules that find_module has already imported or reloaded in this
// sub-interpreter; those are used again as they are.
bool listed(Q4_PyRT* rt, const char* name) {
    for (Q4_PyRTModules* m = rt->pModules; m; m = m->next)
        if (std::strcmp(m->moduleName, name) == 0) return true;
    return false;
}

void add_listed(Q4_PyRT* rt, const char* name) {
    if (listed(rt, name)) return;
    Q4_PyRTModules* n = static_cast<Q4_PyRTModules*>(std::calloc(1, sizeof *n));
    // Running out of memory is not reported: the name just stays unlisted, and the next call
    // through find_module reloads the module.
    if (!n) return;
    n->moduleName = strdup(name);
    if (!n->moduleName) {
        std::free(n);
        return;
    }
    Q4_PyRTModules** at = &rt->pModules;
    while (*at) at = &(*at)->next;
    *at = n;
}

// Imports the module with the descriptor of C's standard error on a pipe; what was written there
// lands in q4py_stderr_capture.
PyObject* import_captured(const char* name) {
    q4py_stderr_capture[0] = 0;
    int fds[2];
    int saved = -1;
    // Text buffered earlier goes to the real standard error first; otherwise it would be taken for
    // output of the import.
    std::fflush(stderr);
    // Nobody reads the pipe until the import is over, so a blocking pipe could hang the import
    // once it filled up. With O_NONBLOCK the surplus is lost instead.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        saved = dup(2);
        dup2(fds[1], 2);
    }
    PyObject* m = W9_PyImport_ImportModule(name);
    if (saved >= 0) {
        // Text still in the buffer must reach the pipe before descriptor 2 is switched back.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(fds[1]);
        // At most 1023 bytes are kept, leaving room for the NUL; an empty pipe or a failed read
        // gives an empty text.
        ssize_t n = read(fds[0], q4py_stderr_capture, sizeof q4py_stderr_capture - 1);
        q4py_stderr_capture[n > 0 ? n : 0] = 0;
        close(fds[0]);
    }
    return m;
}

PyObject* cached(Q4_PyRT* rt, PyObject** slot, const char* module, const char* attr) {
    // The result belongs to the slot and callers must not release it; wrapup does. After a failure
    // the slot stays null, so the next call tries again.
    if (*slot) return *slot;
    PyObject* m = W9_PyImport_ImportModule(module);
    if (!m) return nullptr;
    PyObject* target = m;
    // For sys the attribute is wanted from the modules dictionary, not from the module itself, so
    // target moves one step down. Either way a single release of target follows.
    if (std::strcmp(module, "sys") == 0) {
        target = W9_PyObject_GetAttrString(m, "modules");
        W9_Py_XDECREF(m);
        if (!target) return nullptr;
    }
    *slot = W9_PyObject_GetAttrString(target, attr);
    W9_Py_XDECREF(target);
    (void)rt;
    return *slot;
}

PyObject* find_module(Q4_PyRT* rt, const char* name) {
    PyObject* get = cached(rt, &rt->modules_get, "sys", "get");
    PyObject* found = nullptr;
    // The get method of a dictionary is a built-in, hence the C function check; importlib.reload
    // is written in Python and is checked as a Python function below.
    if (get && W9_PyCFunction_Check(get)) {
        PyObject* args = W9_PyTuple_New(1);
        PyObject* key = U_cstringlen2unicode(name, static_cast<int64_t>(std::strlen(name)));
        if (args && key && W9_PyTuple_SetItem(args, 0, key) == 0) {
            // The tuple owns the key now; clearing the pointer keeps the release below from
            // dropping it a second time.
            key = nullptr;
            found = W9_PyObject_CallObject(get, args);
        }
        W9_Py_XDECREF(key);
        W9_Py_XDECREF(args);
        // For a name that is not loaded, get answers None, which is not a module and so counts as
        // not found.
        if (found && !W9_PyModule_Check(found)) {
            W9_Py_XDECREF(found);
            found = nullptr;
        }
    }
    // An error left by the look-up must not be mistaken for one of the import that follows.
    W9_PyErr_Clear();
    if (!found) {
        PyObject* m = import_captured(name);
        if (m) add_listed(rt, name);
        return m;
    }
    // A module that is loaded but not listed, for instance through Q4_PyImport, is reloaded once
    // on its first use here and listed after that.
    if (listed(rt, name)) return found;
    PyObject* reload = cached(rt, &rt->reload, "importlib", "reload");
    // Without a usable reload the module found is still returned and listed.
    if (!reload) {
        W9_PyErr_Clear();
        U_setPythonException("Unable to find importlib module");
    } else if (!W9_PyFunction_Check(reload)) {
        U_setPythonException("Unable to find importlib.reload function");
    } else {
        PyObject* args = W9_PyTuple_New(1);
        PyObject* again = nullptr;
        // The tuple takes over one reference, so an extra one is made and found stays ours for the
        // steps below.
        if (args && W9_PyTuple_SetItem(args, 0, W9_Py_XINCREF(found)) == 0) again = W9_PyObject_CallObject(reload, args);
        W9_Py_XDECREF(args);
        if (again && W9_PyModule_Check(again)) {
            W9_Py_XDECREF(found);
            found = again;
        } else {
            W9_Py_XDECREF(again);
            W9_PyErr_Clear();
            W9_Py_XDECREF(found);
            // After a failed reload a plain import is the fallback; it may return null, in which
            // case nothing is listed and the caller reports the failure.
            found = W9_PyImport_ImportModule(name);
        }
    }
    if (found) add_listed(rt, name);
    return found;
}

}  // namespace

extern "C" {

long Q4_PyImport(int* idx, int64_t* args, descr_t* d, int* type, Q4_PyRT*) {
    *type = PYR_INT;
    resetException();
    py_args a{idx, args, d};
    if (a.count() != 1) return fail_msg("Incorrect number of arguments");
    // This path bypasses find_module, so the module is not added to the list.
    PyObject* m = W9_PyImport_ImportModule(a.str(1));
    // A failed import answers 0 with the exception texts set (never an object's address).
    if (!m) return fetch_fail() + 1;
    *type = PYR_OBJECT;
    return static_cast<long>(py_handle_new(m));
}

long Q4_PyGetAttr(int* idx, int64_t* args, descr_t* d, int* type, Q4_PyRT*) {
    *type = PYR_INT;
    resetException();
    py_args a{idx, args, d};
    if (a.count() < 1 || a.val(1) <= 0) return fail_msg("Invalid Python object");
    if (!(a.des(1)->f & df::PYOBJ)) return fail_msg("Not a Python Object");
    if (a.count() != 2) return fail_msg("Invalid number of arguments");
    if (!(a.des(2)->f & df::STR)) return fail_msg("Invalid attribute name");
    PyObject* o = py_obj(a.val(1));
    // A positive, flagged value can still fail to lead to an object, so the result is checked as
    // well.
    if (!o) return fail_msg("Invalid Python object");
    PyObject* r = W9_PyObject_GetAttrString(o, a.str(2));
    if (!r) return fetch_fail();
    long v = static_cast<long>(setReturnResult(r, type));
    W9_Py_XDECREF(r);
    return v;
}

long Q4_PySetAttr(int* idx, int64_t* args, descr_t* d, int* type, Q4_PyRT*) {
    *type = PYR_INT;
    resetException();
    py_args a{idx, args, d};
    if (a.count() != 3) return fail_msg("Unexpected number of arguments passed to PySetAttr function");
    if (a.val(1) <= 0) return fail_msg("Invalid Python object");
    if (!(a.des(1)->f & df::PYOBJ) || !py_obj(a.val(1))) return fail_msg("Not a Python Object");
    PyObject* v = getExprValue(a.val(3), a.des(3));
    if (!v) return fetch_fail();
    int rc = W9_PyObject_SetAttrString(py_obj(a.val(1)), a.str(2), v);
    // Setting an attribute takes a reference of its own, so ours is dropped whether or not it
    // worked.
    W9_Py_XDECREF(v);
    return rc == 0 ? 0 : fetch_fail();
}

long Q4_PyCall(int* idx, int64_t* args, descr_t* d, int* type, Q4_PyRT*) {
    *type = PYR_INT;
    resetException();
    py_args a{idx, args, d};
    PyObject* o = a.count() >= 1 && a.is_obj(1) ? py_obj(a.val(1)) : nullptr;
    if (!o) return fail_msg("Not a Python Object");
    if (!W9_PyCallable_Check(o)) return fail_msg("Not a Python callable object");
    // Argument 1 is the object itself, so the call's arguments start at 2.
    return call_step(o, a, 2, type);
}

long Q4_PyCallFunction(int* idx, int64_t* args, descr_t* d, int* type, Q4_PyRT* rt) {
    *type = PYR_INT;
    resetException();
    py_args a{idx, args, d};
    if (a.count() <= 1 || !a.is_str(1) || !a.is_str(2))
        return fail_msg("Invalid module or function name used for Call function.");
    PyObject* m = find_module(rt, a.str(1));
    // The captured text is added only after this step, because a successful call clears the
    // exception texts on its way.
    long r = m ? function_step(m, a.str(2), a, 3, type) : fetch_fail();
    W9_Py_XDECREF(m);
    // What the import wrote on standard error belongs to this call only.
    if (q4py_stderr_capture[0]) U_addPythonException(q4py_stderr_capture);
    // The buffer outlives the call: without this, a later call that finds its module already
    // listed would report the same text again.
    q4py_stderr_capture[0] = 0;
    return r;
}

long Q4_PyCallMethod(int* idx, int64_t* args, descr_t* d, int* type, Q4_PyRT*) {
    *type = PYR_INT;
    py_args a{idx, args, d};
    if (a.count() <= 1 || !a.is_str(2)) return fail_msg("Invalid method name used for Call function.");
    PyObject* o = a.is_obj(1) ? py_obj(a.val(1)) : nullptr;
    return function_step(o, a.str(2), a, 3, type);
}

// Code run from a string: an error is printed where Python prints (the program's terminal) and
// the call goes on; an exit asked for by the code is this call's error, never the process's end.
long Q4_PyRun(int* idx, int64_t* args, descr_t* d, int* type, Q4_PyRT*) {
    *type = PYR_INT;
    resetException();
    py_args a{idx, args, d};
    if (a.count() < 1) return 0;
    const int rc = W9_run_code(a.str(1));
    // Tested apart from other errors, since an exit has to reach the caller as -1, while an
    // ordinary error is printed and answers 0.
    if (rc == PY_RUN_EXIT) return fetch_fail();
    if (rc == PY_RUN_FAILED) {
        if (W9_PyErr_Occurred()) W9_PyErr_Print();
        W9_PyErr_Clear();
    }
    return 0;
}

}  // extern "C"
